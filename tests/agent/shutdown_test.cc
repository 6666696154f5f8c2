// The summary a signal-triggered shutdown ends with, for each way the event
// and the clean-up can go, with a short bound and the exit observed.
#include "agent/shutdown.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/signals.h"
#include "support/log_capture.h"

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
  std::atomic<int> exits{0}, code{-1};
  std::atomic<bool> release{false};
  SignalShutdown::Options o;
  o.bound = 300ms;
  o.exit = [&](int status) {
    code = status;
    ++exits;
  };
  if (c.event != Event::kNone) {
    o.sendEvent = [&, hang = c.event == Event::kHangs](const std::string& message) {
      EXPECT_EQ(message, "qz-mongo-query 1.2.3 stopped: signal received (terminated)");
      while (hang && !release) std::this_thread::sleep_for(5ms);
    };
  }
  SignalShutdown sd(o);
  sd.SetIdentity("qz-mongo-query", "1.2.3", 7, nullptr);
  if (c.extra != Extra::kNone) {
    sd.SetCleanup([&, extra = c.extra](int sig, CleanupState& state) {
      EXPECT_EQ(sig, SIGTERM);
      state.Set("draining");
      if (extra == Extra::kPanic) throw std::runtime_error("boom");
      while (extra == Extra::kHangs && !release) std::this_thread::sleep_for(5ms);
      return extra == Extra::kClean;
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  sd.Handle(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - t0;
  sd.Handle(SIGTERM);  // the second signal is not acted on
  release = true;
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(sd.InProgress());
  EXPECT_EQ(logs.Count(std::string("qz-mongo-query version 1.2.3 exiting on terminated ") + c.summary), 1)
      << logs.Text();
  const bool hangs = c.event == Event::kHangs || c.extra == Extra::kHangs;
  if (hangs) {
    EXPECT_GE(took, 300ms);
  } else {
    EXPECT_LT(took, 300ms);  // nothing waits for the bound when both are done
  }
  if (c.extra == Extra::kPanic) EXPECT_EQ(logs.Count("EXIT CLEANUP PANIC: boom"), 1);
  std::this_thread::sleep_for(20ms);  // let released side tasks end before the captures go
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
  o.bound = 100ms;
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
