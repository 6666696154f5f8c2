// The signal queue: one pending signal at most, the watching task, the
// once-only start, and the process's own handler loop.
//
// Signals reach only the watching task (SignalWatch::Raise), which blocks
// them from birth: a signal sent to the whole test process could end it.
#include "core/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/task.h"
#include "support/testsupport.h"

namespace qz::core {
namespace {

using qz::testing::kPatience;
using qz::testing::WaitUntil;

Clock::time_point patience() { return Clock::now() + kPatience; }

TEST(SignalWatch, HoldsOnePendingSignal) {
  SignalWatch w;
  EXPECT_TRUE(w.Offer(SIGHUP));
  EXPECT_FALSE(w.Offer(SIGTERM));  // dropped: one is pending
  EXPECT_EQ(w.Next(patience()), SIGHUP);
  EXPECT_EQ(w.Next(Clock::now()), std::nullopt);
  EXPECT_TRUE(w.Offer(SIGTERM));
  EXPECT_EQ(w.Next(patience()), SIGTERM);
  w.Stop();
  EXPECT_FALSE(w.Offer(SIGINT));
}

TEST(SignalWatch, StartsOnce) {
  SignalWatch w;
  EXPECT_FALSE(w.Raise(SIGHUP));  // no watcher yet
  w.Start();
  try {
    w.Start();
    ADD_FAILURE() << "a second start must panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "HandleStandardSignals called twice");
  }
}

// Each standard signal the process receives reaches the handler, in order;
// Stop ends the loop and the watcher.
TEST(SignalWatch, HandlerGetsEachSignal) {
  SignalWatch w;
  std::mutex mu;
  std::vector<int> got;
  std::thread loop([&] {
    w.Handle([&](int sig) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(sig);
    });
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return w.Raise(SIGHUP); }));
  // One at a time: a signal raised while another is pending is dropped.
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  ASSERT_TRUE(w.Raise(SIGINT));
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
  ASSERT_TRUE(w.Raise(SIGTERM));
  ASSERT_TRUE(WaitUntil([&] { return count() == 3; }));
  w.Stop();
  loop.join();
  EXPECT_EQ(got, (std::vector<int>{SIGHUP, SIGINT, SIGTERM}));
  EXPECT_FALSE(w.Raise(SIGHUP));
}

TEST(SignalWatch, FatalExitMessage) {
  SignalWatch w;
  EXPECT_EQ(w.FatalExitMsg(), "");
  w.SetFatalExitMsg("disk full");
  EXPECT_EQ(w.FatalExitMsg(), "disk full");
}

// The process's loop: SelfInterrupt feeds it, a second pending one is
// refused, and a second HandleStandardSignals panics.
TEST(ProcessSignals, SelfInterruptAndSecondHandler) {
  EXPECT_EQ(GetFatalExitMsg(), "");
  auto got = std::make_shared<Channel<int>>(8);
  auto release = std::make_shared<Channel<int>>(8);
  Go("handler", [got, release] {
    HandleStandardSignals([got, release](int sig) {
      got->Send(sig);
      release->Recv();  // holds the loop so that the next signal stays pending
    });
  });
  ASSERT_TRUE(WaitUntil([] { return SelfInterrupt(); }));
  int sig = 0;
  ASSERT_EQ(got->RecvUntil(sig, patience()), RecvStatus::kOk);
  EXPECT_EQ(sig, SIGINT);
  // The loop is inside the handler: this one waits in the queue...
  EXPECT_TRUE(SelfInterrupt());
  // ...and this one finds it full.
  EXPECT_FALSE(SelfInterrupt());
  release->Send(1);
  ASSERT_EQ(got->RecvUntil(sig, patience()), RecvStatus::kOk);
  EXPECT_EQ(sig, SIGINT);
  release->Send(1);

  try {
    HandleStandardSignals([](int) {});
    ADD_FAILURE() << "a second call must panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "HandleStandardSignals called twice");
  }
}

}  // namespace
}  // namespace qz::core
