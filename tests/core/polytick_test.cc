// The shared ticker: delivery and drops, the shutdown barrier, and the clock.
#include "core/polytick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"

namespace qz::core::polytick {
namespace {

using namespace std::chrono_literals;
using Drops = std::map<std::string, std::int64_t>;

// Generous: only a broken ticker ever waits this long.
constexpr auto kPatience = 60s;

Tick at(int seconds) { return Tick{} + std::chrono::seconds(seconds); }

// Reads one tick without waiting.
RecvStatus take(Subscriber& s, Tick& out) { return s.C().TryRecv(out); }

bool finished(Ticker& t) {
  Empty e;
  return t.FinishCh().TryRecv(e) == RecvStatus::kClosed;
}

// Drains `ch` until it closes; false when it stays open past kPatience.
template <class T>
bool closesSoon(Channel<T>& ch) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    T v;
    switch (ch.RecvUntil(v, deadline)) {
      case RecvStatus::kClosed:
        return true;
      case RecvStatus::kEmpty:
        return false;
      case RecvStatus::kOk:
        break;
    }
  }
}

// A ticker whose own clock never fires during a test (one-hour period, no
// first tick); ticks are delivered by hand. Everything still subscribed is
// unsubscribed afterwards so that ticker and subscribers are released.
class ManualTicker : public ::testing::Test {
 protected:
  void TearDown() override {
    ticker->Stop();
    for (auto& s : subs) s->Unsubscribe();
  }
  std::shared_ptr<Subscriber> sub(const std::string& name) { return keep(ticker->Subscribe(name)); }
  std::shared_ptr<Subscriber> dry(const std::string& name) { return keep(ticker->DrySubscribe(name)); }
  std::shared_ptr<Subscriber> keep(std::shared_ptr<Subscriber> s) {
    subs.push_back(s);
    return s;
  }
  void deliver(int from, int to) {
    for (int i = from; i <= to; ++i) ticker->Deliver(at(i));
  }

  std::shared_ptr<Ticker> ticker = Ticker::New(1h, -1ns);
  std::vector<std::shared_ptr<Subscriber>> subs;
};

TEST_F(ManualTicker, OnlyStartedSubscribersReceiveTicks) {
  auto idle = sub("idle");
  auto busy = sub("busy");
  busy->C();
  deliver(1, 3);
  EXPECT_EQ(ticker->DroppedDetails(), (Drops{{"idle", 0}, {"busy", 2}, {"ticker", 2}}));

  // Nothing was kept back for it; it starts with the next tick.
  Tick t;
  EXPECT_EQ(take(*idle, t), RecvStatus::kEmpty);
  ticker->Deliver(at(4));
  ASSERT_EQ(take(*idle, t), RecvStatus::kOk);
  EXPECT_EQ(t, at(4));
}

TEST_F(ManualTicker, SlowReaderFindsOnlyTheNewestTick) {
  auto s = sub("SampleMetrics");
  s->C();
  Tick t;
  ticker->Deliver(at(1));
  ASSERT_EQ(take(*s, t), RecvStatus::kOk);
  EXPECT_EQ(t, at(1));

  deliver(2, 6);  // five ticks, none read
  ASSERT_EQ(take(*s, t), RecvStatus::kOk);
  EXPECT_EQ(t, at(6));
  EXPECT_EQ(take(*s, t), RecvStatus::kEmpty);
  EXPECT_EQ(ticker->DroppedDetails(), (Drops{{"SampleMetrics", 4}, {"ticker", 4}}));
}

TEST_F(ManualTicker, TickerTotalKeepsDropsOfSubscribersThatLeft) {
  auto a = sub("a");
  auto b = sub("b");
  auto gone = sub("gone");
  a->C();
  gone->C();
  deliver(1, 3);  // a and gone drop 2 each
  gone->Unsubscribe();
  b->C();
  deliver(4, 5);  // a drops 2 more, b 1
  EXPECT_EQ(ticker->DroppedDetails(), (Drops{{"a", 4}, {"b", 1}, {"ticker", 7}}));
}

TEST_F(ManualTicker, FinishWaitsForEverySubscriber) {
  auto a = sub("a");
  auto b = sub("b");
  a->C();
  ticker->Deliver(at(1));
  ticker->Stop();
  EXPECT_FALSE(finished(*ticker));
  // The clock closes the queues; a pending tick is still read first.
  EXPECT_TRUE(closesSoon(a->C()));
  EXPECT_TRUE(closesSoon(b->C()));

  a->Unsubscribe();
  EXPECT_FALSE(finished(*ticker));
  b->Unsubscribe();
  EXPECT_TRUE(finished(*ticker));
  b->Unsubscribe();  // again: harmless
  EXPECT_TRUE(finished(*ticker));
}

TEST_F(ManualTicker, StopWithoutSubscribersFinishesAtOnce) {
  EXPECT_FALSE(finished(*ticker));
  ticker->Stop();
  EXPECT_TRUE(finished(*ticker));
  ticker->Stop();
  EXPECT_TRUE(finished(*ticker));
}

TEST_F(ManualTicker, DrySubscriberHoldsTheBarrierWithoutTicks) {
  auto x = dry("sniffer.Run.eth0");
  Tick t;
  EXPECT_EQ(take(*x, t), RecvStatus::kClosed);
  ticker->Deliver(at(1));
  EXPECT_EQ(take(*x, t), RecvStatus::kClosed);

  ticker->Stop();
  EXPECT_FALSE(finished(*ticker));
  x->Unsubscribe();
  EXPECT_TRUE(finished(*ticker));
}

TEST_F(ManualTicker, SubscribingAfterStopGivesAClosedQueue) {
  auto early = sub("early");
  ticker->Stop();
  auto late = sub("late");
  Tick t;
  EXPECT_EQ(take(*late, t), RecvStatus::kClosed);
  ticker->Deliver(at(1));
  EXPECT_EQ(take(*late, t), RecvStatus::kClosed);
  early->Unsubscribe();
  EXPECT_FALSE(finished(*ticker));
  late->Unsubscribe();
  EXPECT_TRUE(finished(*ticker));
}

TEST_F(ManualTicker, ResubscribingReplacesTheOldSubscriber) {
  for (bool oldDry : {false, true}) {
    SCOPED_TRACE(oldDry ? "old subscription dry" : "old subscription open");
    const std::string name = oldDry ? "dry" : "open";
    auto old = oldDry ? dry(name) : sub(name);
    old->C();
    deliver(1, 3);
    const std::int64_t oldDrops = oldDry ? 0 : 2;

    auto fresh = sub(name);
    EXPECT_TRUE(closesSoon(old->C()));
    EXPECT_EQ(ticker->DroppedDetails().at(name), oldDrops);

    // The old task's clean-up must not take the name from the new one.
    old->Unsubscribe();
    ASSERT_EQ(ticker->DroppedDetails().count(name), 1u);
    fresh->C();
    deliver(4, 5);
    EXPECT_EQ(ticker->DroppedDetails().at(name), oldDrops + 1);
    Tick t;
    ASSERT_EQ(take(*fresh, t), RecvStatus::kOk);
    EXPECT_EQ(t, at(5));
  }
}

TEST_F(ManualTicker, StringListsSubscribersSortedAsText) {
  sub("a");
  dry("a!");  // '!' sorts before '(': entries are sorted as whole texts
  auto b = sub("b");
  b->C();
  deliver(1, 2);
  EXPECT_EQ(ticker->String(),
            "polytick.ticker{subscribers:{a!(chClosed:true),a(chClosed:false),b(chClosed:false)}, "
            "stopChClosed:false, finishChClosed:false, dropped:1}");

  ticker->Stop();
  for (auto& s : subs) s->Unsubscribe();
  EXPECT_EQ(ticker->String(), "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:1}");
}

TEST(PolytickTest, NonPositiveIntervalPanics) {
  EXPECT_THROW(Ticker::New(0ns, 0ns), Panic);
  EXPECT_THROW(Ticker::New(-1s, -1ns), Panic);
}

TEST(PolytickTest, AlignWaitReachesTheOffset) {
  struct Case {
    std::int64_t nowMs, offsetMs, waitMs;
  };
  const Case cases[] = {
      {5000, 0, 0},       // on the second already
      {5300, 0, 700},     // next whole second
      {5250, 500, 250},   // later in this interval
      {5750, 500, 750},   // the offset of the next interval
      {5500, 500, 0},     // exactly at the offset
      {5999, 1000, 1},    // an offset of a whole interval
  };
  for (const auto& c : cases) {
    const auto wait = AlignWait(c.nowMs * 1'000'000, 1s, std::chrono::milliseconds(c.offsetMs));
    EXPECT_EQ(wait, std::chrono::milliseconds(c.waitMs)) << "now " << c.nowMs << " offset " << c.offsetMs;
  }
}

std::int64_t unixNanos(Tick t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(PolytickTest, FirstAlignedTickComesAtTheOffsetNotAnIntervalLater) {
  // Align to a moment half a second ahead within a long period: the first
  // tick must come then, far earlier than one period.
  const auto interval = std::chrono::nanoseconds(60s);
  const std::int64_t offset = (unixNanos(std::chrono::system_clock::now()) + 500'000'000) % interval.count();
  auto ticker = Ticker::New(interval, std::chrono::nanoseconds(offset));
  auto s = ticker->Subscribe("first");
  Tick t;
  ASSERT_EQ(s->C().RecvUntil(t, Clock::now() + kPatience), RecvStatus::kOk);
  // Never before the aligned moment; lateness only from scheduling.
  const std::int64_t late = (unixNanos(t) % interval.count()) - offset;
  EXPECT_GE(late, 0);
  EXPECT_LT(late, std::chrono::nanoseconds(kPatience).count());
  ticker->Stop();
  EXPECT_TRUE(closesSoon(s->C()));
  s->Unsubscribe();
  EXPECT_TRUE(finished(*ticker));
}

TEST(PolytickTest, TasksReadTicksUntilStopThenFinish) {
  // The agent's pattern: tasks read ticks until their queue closes, clean up
  // and unsubscribe; the main routine stops the ticker and waits for finish.
  auto ticker = Ticker::New(2ms, -1ns);
  constexpr int kTasks = 3;
  std::atomic<int> enough{0};
  std::vector<Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto s = ticker->Subscribe("task" + std::to_string(i));
    tasks.emplace_back(s->Name(), [s, &enough] {
      int n = 0;
      while (s->C().Recv()) {
        if (++n == 3) ++enough;
      }
      s->Unsubscribe();
    });
  }
  auto barrier = ticker->DrySubscribe("sniffer.Run.lo");
  tasks.emplace_back("dry", [barrier] { barrier->Unsubscribe(); });

  const auto deadline = Clock::now() + kPatience;
  while (enough.load() < kTasks && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(enough.load(), kTasks);

  ticker->Stop();
  Empty e;
  EXPECT_EQ(ticker->FinishCh().RecvUntil(e, Clock::now() + kPatience), RecvStatus::kClosed);
  for (auto& t : tasks) t.Join();
  EXPECT_THAT(ticker->DroppedDetails(), ::testing::ElementsAre(::testing::Key("ticker")));
}

}  // namespace
}  // namespace qz::core::polytick
