/*
 * Runs tasks on real threads and checks their names, joining, detaching and what happens when a
 * function throws. Results come back through captured variables read after Join, through channels
 * when nobody joins, or through a list filled by a replacement panic handler. That handler is
 * process-wide state, so the fixture installs it before each of its tests and puts the default
 * back afterwards. The last test lets the default handler end a child process.
 */
#include "core/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/channel.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  // Zero-filled, so a failed name lookup yields an empty string rather than stray bytes.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct PanicRecord {
  std::string task, what;
  bool operator==(const PanicRecord&) const = default;
};

// Records panics instead of ending the process; restores the default after.
class TaskPanics : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lk(mu);
    // The list is static and outlives each fixture object, so records of an earlier test must go
    // before the handler is installed.
    panics.clear();
    SetPanicHandler(&record);
  }
  void TearDown() override { SetPanicHandler(nullptr); }

  static void record(const std::string& task, const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    panics.push_back({task, what});
  }
  // Returns a copy made under the lock, because a detached task may still be adding a record while
  // a test polls.
  static std::vector<PanicRecord> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return panics;
  }

  static inline std::mutex mu;
  static inline std::vector<PanicRecord> panics;
};

TEST(Task, NameAndThreadName) {
  struct Case {
    std::string name, threadName;
  };
  const Case cases[] = {
      {"SampleStats", "SampleStats"},
      {"SamplePacketStats-eth0", "SamplePacketSta"},  // the kernel keeps 15 bytes
  };
  for (const auto& c : cases) {
    std::string seen;
    Task t(c.name, [&] { seen = currentThreadName(); });
    EXPECT_EQ(t.Name(), c.name);
    // The task writes `seen` without a lock; only Join makes it right to read it below.
    t.Join();
    EXPECT_EQ(seen, c.threadName);
  }
}

TEST(Task, JoinWaitsForTheFunction) {
  std::atomic<bool> done{false};
  Task t("worker", [&] {
    // The delay gives a Join that returns too early the chance to be caught, with `done` still
    // false.
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(t.Joinable());
  t.Join();  // a second Join is harmless

  Task moved;
  EXPECT_FALSE(moved.Joinable());
  // The first task left `done` true, so finding it false after the join proves that this second
  // function ran.
  moved = Task("second", [&] { done = false; });
  EXPECT_EQ(moved.Name(), "second");
  moved.Join();
  EXPECT_FALSE(done);
}

TEST(Task, DetachedTasksRun) {
  // Shared, because nobody waits for the tasks to end.
  auto names = std::make_shared<Channel<std::string>>(2);
  Go("detached-go", [names] { names->Send(currentThreadName()); });
  {
    Task dropped("dropped-task", [names] { names->Send(currentThreadName()); });
  }  // destroyed without Join: keeps running
  std::vector<std::string> got;
  // The two tasks race, so the names are collected first and compared without regard to order.
  for (int i = 0; i < 2; ++i) {
    std::string n;
    ASSERT_EQ(names->RecvFor(n, 10s), RecvStatus::kOk);
    got.push_back(n);
  }
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("detached-go", "dropped-task"));
}

TEST_F(TaskPanics, HandlerGetsTaskNameAndMessage) {
  struct Case {
    std::string name;
    std::function<void()> fn;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"decoder", [] { throw Panic("index out of range"); }, "index out of range"},
      {"fanout", [] { throw std::logic_error("bad state"); }, "bad state"},
      {"odd", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    Task t(c.name, c.fn);
    // Joining inside the loop finishes one panic before the next task starts, which is why the
    // records can be compared in order.
    t.Join();
  }
  Task fine("fine", [] {});
  fine.Join();
  EXPECT_THAT(taken(), ::testing::ElementsAre(PanicRecord{"decoder", "index out of range"},
                                              PanicRecord{"fanout", "bad state"},
                                              PanicRecord{"odd", "unknown exception"}));
}

TEST_F(TaskPanics, GoTasksPanicToo) {
  Channel<int> started(1);
  Go("go-panics", [&] {
    started.Send(1);
    throw Panic("boom");
  });
  ASSERT_EQ(started.Recv(), 1);
  // Go returns nothing to join here, so this polls up to 5000 times with 1 ms sleeps, at least
  // five seconds in all, before giving up.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 5000; ++i) {
      if (!taken().empty()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  EXPECT_THAT(taken(), ::testing::ElementsAre(PanicRecord{"go-panics", "boom"}));
}

TEST(TaskDeathTest, DefaultHandlerEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetPanicHandler(nullptr);
        Task t("doomed", [] { throw Panic("invariant broken"); });
        t.Join();
      },
      ::testing::ExitedWithCode(125), "panic in task doomed: invariant broken");
}

}  // namespace
}  // namespace qz::core
