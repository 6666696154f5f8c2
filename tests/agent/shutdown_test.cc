// The summary a signal-triggered shutdown ends with, for each way the event
// and the clean-up can go, with a short bound and the exit observed.
#include "agent/shutdown.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/channel.h"
#include "core/signals.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using namespace std::chrono_literals;

enum class Event { kNone, kQuick, kHangs };
enum class Extra { kNone, kClean, kDirty, kPanic, kHangs };

struct Case {
  const char* name;
  Event event;
  Extra extra;
  const char* summary;
};

class ShutdownSummary : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownSummary, SaysHowEachSideEnded) {
  const Case& c = GetParam();
  qz::testing::LogCapture logs;
  // What the side tasks share with the test; they may outlive Handle (a
  // hanging side is left behind at the bound), so they hold it themselves.
  struct Sides {
    core::Channel<int> gate{0};  // closed: a hanging side goes on
    std::atomic<int> running{0};
  };
  auto sides = std::make_shared<Sides>();
  std::atomic<int> exits{0}, code{-1};
  const bool hangs = c.event == Event::kHangs || c.extra == Extra::kHangs;
  SignalShutdown::Options o;
  // Without a hanging side the bound is never reached, however slow the
  // machine; with one, it is long enough for the other side (and the
  // cleanup's "draining") to come first on a busy machine.
  o.bound = hangs ? 2s : 30s;
  o.exit = [&](int status) {
    code = status;
    ++exits;
  };
  if (c.event != Event::kNone) {
    o.sendEvent = [sides, hang = c.event == Event::kHangs](const std::string& message) {
      ++sides->running;
      EXPECT_EQ(message, "qz-mongo-query 1.2.3 stopped: signal received (terminated)");
      if (hang) (void)sides->gate.Recv();
      --sides->running;
    };
  }
  SignalShutdown sd(o);
  sd.SetIdentity("qz-mongo-query", "1.2.3", 7, nullptr);
  if (c.extra != Extra::kNone) {
    sd.SetCleanup([sides, extra = c.extra](int sig, CleanupState& state) {
      ++sides->running;
      struct Leave {
        Sides& s;
        ~Leave() { --s.running; }
      } leave{*sides};
      EXPECT_EQ(sig, SIGTERM);
      state.Set("draining");
      if (extra == Extra::kPanic) throw std::runtime_error("boom");
      if (extra == Extra::kHangs) (void)sides->gate.Recv();
      return extra == Extra::kClean;
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  sd.Handle(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - t0;
  sd.Handle(SIGTERM);  // the second signal is not acted on
  sides->gate.Close();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(sd.InProgress());
  EXPECT_EQ(logs.Count(std::string("qz-mongo-query version 1.2.3 exiting on terminated ") + c.summary), 1)
      << logs.Text();
  if (hangs) {
    EXPECT_GE(took, o.bound);
  } else {
    EXPECT_LT(took, 30s);  // both sides done: no wait for the bound
  }
  if (c.extra == Extra::kPanic) EXPECT_EQ(logs.Count("EXIT CLEANUP PANIC: boom"), 1);
  // The released sides end before the log capture goes.
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return sides->running == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ShutdownSummary,
    ::testing::Values(Case{"sent", Event::kQuick, Extra::kNone, "[event:sent]"},
                      Case{"timeout", Event::kHangs, Extra::kNone, "[event:timeout]"},
                      Case{"noClient", Event::kNone, Extra::kNone, "[event:none]"},
                      Case{"clean", Event::kQuick, Extra::kClean, "[event:sent] [extra:clean]"},
                      Case{"dirty", Event::kQuick, Extra::kDirty, "[event:sent] [extra:dirty]"},
                      Case{"panic", Event::kQuick, Extra::kPanic, "[event:sent] [extra:panic]"},
                      Case{"cleanupHangs", Event::kQuick, Extra::kHangs, "[event:sent] [extra:timeout:draining]"},
                      Case{"bothHang", Event::kHangs, Extra::kHangs, "[event:timeout] [extra:timeout:draining]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fatal-exit message set by some module turns the orderly exit into a
// fatal one (status 1).
TEST(ShutdownSummary, AFatalExitMessageMakesItFatal) {
  qz::testing::LogCapture logs;
  std::atomic<int> code{-1};
  SignalShutdown::Options o;
  o.bound = 30s;  // nothing hangs: the event is sent long before
  o.exit = [&](int status) { code = status; };
  o.sendEvent = [](const std::string&) {};
  SignalShutdown sd(o);
  sd.SetIdentity("qz-mongo-query", "1.2.3", 7, nullptr);
  core::SetFatalExitMsg("disk gone");
  sd.Handle(SIGHUP);
  core::SetFatalExitMsg("");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(logs.Count("disk gone;\nqz-mongo-query version 1.2.3 exiting on FATAL [event:sent]"), 1) << logs.Text();
}

}  // namespace
}  // namespace qz::agent
