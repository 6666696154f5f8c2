/*
 * Tests a channel that passes items between threads, either through a bounded queue or, at
 * capacity 0, by direct handover. Small tests first fix what each call returns when the channel is
 * full, empty or closed, and that a close still delivers what was queued. The stress tests then
 * mix the sending and receiving calls on one channel and compare what was accepted with what
 * arrived. The last group covers Select, which waits on several channels and reports which one
 * fired. Worker threads write plain variables that the test reads only after joining them.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::core {
namespace {

using namespace std::chrono_literals;

// Long enough for another thread to reach its blocking call, short enough to
// keep the tests quick (also under ThreadSanitizer).
constexpr auto kSettle = 30ms;

// Polls `cond` until it holds or a generous limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  // Stops at the first true result, so a condition with an effect, such as a TrySend that
  // succeeds, takes effect only once.
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Channel, SendRecvClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_EQ(ch.TrySend(2), SendStatus::kOk);
  int v = 3;
  // Capacity 2 is used up, so the third item is refused at once instead of blocking.
  EXPECT_EQ(ch.TrySend(std::move(v)), SendStatus::kFull);
  ch.Close();
  // Closing stops senders immediately, while the two queued items remain readable before nullopt
  // reports the end.
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, TryStatusesAndValueKeptOnFailure) {
  // A move-only item makes ownership visible: a pointer that was moved from is null.
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TrySend(std::move(a)), SendStatus::kOk);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.TrySend(std::move(b)), SendStatus::kFull);
  ASSERT_NE(b, nullptr) << "a refused item must stay with the caller";
  EXPECT_EQ(*b, 2);

  std::unique_ptr<int> out;
  EXPECT_EQ(ch.TryRecv(out), RecvStatus::kOk);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(ch.TryRecv(out), RecvStatus::kEmpty);

  // The item refused earlier is sent again, which works only because the refusal left it intact.
  EXPECT_EQ(ch.TrySend(std::move(b)), SendStatus::kOk);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  auto c = std::make_unique<int>(3);
  EXPECT_EQ(ch.TrySend(std::move(c)), SendStatus::kClosed);
  EXPECT_NE(c, nullptr);
  // What was queued before the close is still delivered.
  std::optional<std::unique_ptr<int>> opt;
  EXPECT_EQ(ch.TryRecv(opt), RecvStatus::kOk);
  ASSERT_TRUE(opt && *opt);
  EXPECT_EQ(**opt, 2);
  EXPECT_EQ(ch.TryRecv(opt), RecvStatus::kClosed);
  EXPECT_EQ(ch.TryRecv(out), RecvStatus::kClosed);
}

TEST(Channel, RecvUntil) {
  Channel<int> ch(1);
  int out = 0;

  const auto start = Clock::now();
  EXPECT_EQ(ch.RecvUntil(out, start + 20ms), RecvStatus::kEmpty);
  // A timed wait may end late but never early.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(ch.RecvFor(out, 0ms), RecvStatus::kEmpty);

  ASSERT_TRUE(ch.Send(4));
  EXPECT_EQ(ch.RecvUntil(out, Clock::now() - 1s), RecvStatus::kOk) << "a ready item wins over a past deadline";
  EXPECT_EQ(out, 4);

  std::thread sender([&] {
    std::this_thread::sleep_for(kSettle);
    ch.Send(5);
  });
  // The 10s is only an upper bound; the item sent after about 30ms ends the wait.
  EXPECT_EQ(ch.RecvFor(out, 10s), RecvStatus::kOk);
  EXPECT_EQ(out, 5);
  sender.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(kSettle);
    ch.Close();
  });
  const auto before = Clock::now();
  EXPECT_EQ(ch.RecvFor(out, 10s), RecvStatus::kClosed);
  // The 5s bound lies well below the 10s timeout, which separates being woken by the close from
  // waiting until the deadline.
  EXPECT_LT(Clock::now() - before, 5s) << "the close must wake the receiver";
  closer.join();
}

// Every kind of blocked call wakes on Close with the right answer, and items
// queued before the close are still delivered.
TEST(Channel, CloseWakesEveryBlockedCall) {
  // One channel per way of blocking: a full queue, an empty one shared by three receivers, and a
  // rendezvous without a partner. `other` stays open and empty, so the Select can fire only on
  // `empty`.
  Channel<int> full(1), empty(4), rendezvous(0), other(1);
  ASSERT_TRUE(full.Send(7));

  // Each result starts at a value the close must change, so a call that never reported back would
  // show up.
  bool sendOnFull = true, sendOnRendezvous = true;
  std::optional<int> recvResult = 99;
  RecvStatus untilResult = RecvStatus::kOk;
  int selectFired = kSelectTimeout;
  std::optional<int> selectOut = 99, otherOut;

  std::vector<std::thread> blocked;
  blocked.emplace_back([&] { sendOnFull = full.Send(8); });
  blocked.emplace_back([&] { sendOnRendezvous = rendezvous.Send(9); });
  blocked.emplace_back([&] { recvResult = empty.Recv(); });
  blocked.emplace_back([&] {
    int v;
    untilResult = empty.RecvFor(v, 10s);
  });
  blocked.emplace_back([&] { selectFired = Select(OnRecv(other, otherOut), OnRecv(empty, selectOut)); });
  // Gives the threads time to block. One that is late finds the channel already closed and must
  // return the same answer, so slowness cannot fail the test.
  std::this_thread::sleep_for(kSettle);

  full.Close();
  empty.Close();
  rendezvous.Close();
  for (auto& t : blocked) t.join();

  EXPECT_FALSE(sendOnFull);
  EXPECT_FALSE(sendOnRendezvous);
  EXPECT_EQ(recvResult, std::nullopt);
  EXPECT_EQ(untilResult, RecvStatus::kClosed);
  EXPECT_EQ(selectFired, 1);
  EXPECT_EQ(selectOut, std::nullopt);
  // Only the 7 queued before the close comes out; the 8 whose Send returned false must not.
  EXPECT_EQ(full.Recv(), 7);
  EXPECT_EQ(full.Recv(), std::nullopt);
  int v;
  EXPECT_EQ(rendezvous.TryRecv(v), RecvStatus::kClosed) << "a failed rendezvous send must not leave its item behind";
}

TEST(Rendezvous, SendCompletesOnlyWhenTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    // Set only after Send has returned, so it shows whether the sender is still waiting.
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent);
  // An item offered by a waiting rendezvous sender is not counted as queued.
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.Recv(), 5);
  // Recv can return before the sender has set its flag, so `sent` is checked only after the join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Rendezvous, TryCallsNeedAPartner) {
  Channel<std::unique_ptr<int>> ch(0);
  auto item = std::make_unique<int>(1);
  // At capacity 0 there is nowhere to put an item, so "full" means that no receiver is waiting.
  EXPECT_EQ(ch.TrySend(std::move(item)), SendStatus::kFull) << "nobody is receiving";
  ASSERT_NE(item, nullptr);
  std::unique_ptr<int> out;
  EXPECT_EQ(ch.TryRecv(out), RecvStatus::kEmpty) << "nobody is sending";

  // A blocked receiver makes TrySend succeed, and it gets the item.
  std::unique_ptr<int> received;
  std::thread receiver([&] {
    auto got = ch.Recv();
    if (got) received = std::move(*got);
  });
  // Retried until the receiver is blocked in Recv. Moving `item` on each attempt works because a
  // refused send leaves it in place.
  EXPECT_TRUE(eventually([&] { return ch.TrySend(std::move(item)) == SendStatus::kOk; }));
  receiver.join();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(*received, 1);

  // A blocked sender makes TryRecv succeed.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(std::make_unique<int>(2))); });
  // The polling bridges the time until the sender thread has reached its Send; before that the
  // answer is kEmpty.
  EXPECT_TRUE(eventually([&] { return ch.TryRecv(out) == RecvStatus::kOk; }));
  sender.join();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 2);
}

TEST(Rendezvous, CloseWithdrawsTheWaitingItem) {
  Channel<int> ch(0);
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(kSettle);
  ch.Close();
  sender.join();
  // The item of the failed Send is gone. Delivering it as well would let the sender count as lost
  // something that did arrive.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.TrySend(3), SendStatus::kClosed);
}

TEST(Channel, RecvBatch) {
  Channel<int> ch(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ch.Send(i));
  // A sender blocked on the full queue is let in once a batch made room.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(5)); });
  std::this_thread::sleep_for(kSettle);
  std::vector<int> got = {0};  // appended to, never cleared
  // At most 3 are taken, leaving 4 in the queue and room for the blocked sender's 5.
  EXPECT_EQ(ch.RecvBatch(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  // Joining first guarantees that 5 is queued, so the next batch holds exactly 4 and 5.
  sender.join();
  EXPECT_EQ(ch.RecvBatch(got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // An empty queue blocks until an item comes.
  std::thread late([&] {
    std::this_thread::sleep_for(kSettle);
    ch.Send(6);
  });
  got.clear();
  // Asking for 10 returns as soon as one item is there; a batch never waits to fill up.
  EXPECT_EQ(ch.RecvBatch(got, 10), 1u);
  EXPECT_EQ(got, std::vector<int>{6});
  late.join();

  // Closed: what is left is drained, then 0.
  ASSERT_TRUE(ch.Send(7));
  ch.Close();
  got.clear();
  EXPECT_EQ(ch.RecvBatch(got, 10), 1u);
  EXPECT_EQ(ch.RecvBatch(got, 10), 0u);
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Channel, RecvBatchBigBatchesKeepOrderAndRoom) {
  // Full-queue batches over and over: every item once, in order, and a
  // blocked sender is let in each time.
  Channel<int> ch(64);
  std::vector<int> got;
  int next = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(ch.Send(next++));
    std::thread sender([&] { EXPECT_TRUE(ch.Send(-1)); });
    std::this_thread::sleep_for(kSettle);
    // Exactly the 64 queued items, although 1000 were allowed: the blocked sender's -1 enters only
    // after the batch has made room.
    EXPECT_EQ(ch.RecvBatch(got, 1000), 64u);
    sender.join();
    EXPECT_EQ(ch.RecvBatch(got, 1000), 1u);
    EXPECT_EQ(got.back(), -1);
    // Removes the marker, so `got` ends up holding just the sequence 0 to 319 from the five
    // rounds.
    got.pop_back();
  }
  std::vector<int> want(static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, want);
  // A batch bigger than asked for is still cut at `max`.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ch.Send(i));
  got.clear();
  EXPECT_EQ(ch.RecvBatch(got, 35), 35u);
  EXPECT_EQ(ch.RecvBatch(got, 35), 5u);
  EXPECT_EQ(got.back(), 39);
}

// ---- Many producers and consumers, every take path at once ----

enum class Producer { kSend, kTrySend, kSendBatch, kTrySendBatch };
// Each value names one way to take items; `consume` maps it to the matching call and to that
// call's own sign that the channel has ended.
enum class Consumer { kRecv, kRecvFor, kSelect, kTryRecv, kRecvBatch, kRecvBigBatch, kTryRecvBatch };
// The position in this array is the producer's number and becomes part of each item it sends.
constexpr Producer kProducers[] = {Producer::kSend, Producer::kTrySend, Producer::kSend, Producer::kSendBatch,
                                   Producer::kTrySendBatch};
// Two big-batch takers compete with each other and the rest.
constexpr Consumer kConsumers[] = {Consumer::kRecv,      Consumer::kRecvFor,      Consumer::kSelect,
                                   Consumer::kTryRecv,   Consumer::kRecvBatch,    Consumer::kRecvBigBatch,
                                   Consumer::kRecvBigBatch, Consumer::kTryRecvBatch};
// 1048576, so item 5 of producer 3 is 3145733; division gives back the 3 and the remainder the 5.
// Sequence numbers must stay below the stride, or two producers' items would collide.
constexpr std::int64_t kStride = 1 << 20;  // item = producer * kStride + sequence

// Sends p*kStride + 0, 1, 2, ... until `count` items are accepted or the
// channel closes; returns how many were accepted.
std::int64_t produce(Channel<std::int64_t>& ch, Producer kind, std::int64_t p, std::int64_t count) {
  // Both the next sequence number and the count of accepted items, which is why each exit can
  // return it.
  std::int64_t i = 0;
  if (kind == Producer::kSendBatch || kind == Producer::kTrySendBatch) {
    // Batches of 7: what is not accepted stays at the front of the batch
    // and goes again, so the order holds.
    std::vector<std::int64_t> batch;
    while (i < count) {
      // The last batch may be shorter: 1500 items make 214 batches of 7 and one of 2.
      const std::int64_t n = std::min<std::int64_t>(7, count - i);
      batch.clear();
      for (std::int64_t k = 0; k < n; ++k) batch.push_back(p * kStride + i + k);
      if (kind == Producer::kSendBatch) {
        const std::size_t took = ch.SendBatch(batch);
        i += static_cast<std::int64_t>(took);
        // SendBatch blocks while the queue is full, so a short count can only mean a close. The
        // items before it were accepted and are already in `i`.
        if (took < batch.size()) break;  // closed
        continue;
      }
      // Never blocks: whatever is left goes again until the channel closes.
      while (!batch.empty()) {
        const std::size_t took = ch.TrySendBatch(batch);
        i += static_cast<std::int64_t>(took);
        // Drops only the accepted front. With 3 of 7 taken, the other 4 are offered next, before
        // any newer item.
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(took));
        if (took == 0) {
          // Zero can mean full or closed, and only a close ends the attempts.
          if (ch.Closed()) return i;
          std::this_thread::yield();
        }
      }
    }
    return i;
  }
  for (; i < count; ++i) {
    const std::int64_t item = p * kStride + i;
    if (kind == Producer::kSend) {
      if (!ch.Send(item)) break;
      continue;
    }
    // kFull is retried with the same item; the status left after the loop is either accepted or
    // closed.
    SendStatus st;
    while ((st = ch.TrySend(item)) == SendStatus::kFull) std::this_thread::yield();
    if (st == SendStatus::kClosed) break;
  }
  return i;
}

// Receives until the channel is closed and drained. Checks that each
// producer's items arrive in order; `total` counts items as they arrive.
std::vector<std::int64_t> consume(Channel<std::int64_t>& ch, Consumer kind, std::atomic<std::int64_t>& total) {
  std::vector<std::int64_t> got;
  // Highest sequence number seen from each producer. It starts at -1 so that sequence 0 passes the
  // greater-than check.
  std::vector<std::int64_t> last(std::size(kProducers), -1);
  // Never receives anything; it gives the Select consumer a second channel to wait on.
  Channel<std::int64_t> idle(1);
  auto take = [&](std::int64_t v) {
    const std::size_t p = static_cast<std::size_t>(v / kStride);
    EXPECT_LT(p, last.size());
    // EXPECT_LT does not stop the function, so this check keeps a bad item from indexing past the
    // end.
    if (p < last.size()) {
      // Gaps are normal, as other consumers take the items between; a repeat or a step back is
      // not.
      EXPECT_GT(v % kStride, last[p]) << "items of one producer arrived out of order";
      last[p] = v % kStride;
    }
    got.push_back(v);
    // Relaxed order is enough because the counter only decides when to close. The items themselves
    // are read after the threads are joined.
    total.fetch_add(1, std::memory_order_relaxed);
  };
  for (;;) {
    switch (kind) {
      case Consumer::kRecv: {
        auto v = ch.Recv();
        if (!v) return got;
        take(*v);
        break;
      }
      case Consumer::kRecvFor: {
        std::int64_t v;
        // The short timeout makes waits expire often, mixing withdrawn waits with arriving items.
        // kEmpty simply goes round again.
        const RecvStatus st = ch.RecvFor(v, 1ms);
        if (st == RecvStatus::kClosed) return got;
        if (st == RecvStatus::kOk) take(v);
        break;
      }
      case Consumer::kSelect: {
        std::optional<std::int64_t> v, unused;
        const int fired = Select(OnRecv(idle, unused), OnRecv(ch, v));
        EXPECT_EQ(fired, 1);
        // The case also fires for a closed channel, and the missing value is what tells the two
        // apart.
        if (!v) return got;
        take(*v);
        break;
      }
      case Consumer::kTryRecv: {
        std::int64_t v;
        const RecvStatus st = ch.TryRecv(v);
        if (st == RecvStatus::kClosed) return got;
        if (st == RecvStatus::kOk) take(v);
        if (st == RecvStatus::kEmpty) std::this_thread::yield();
        break;
      }
      case Consumer::kRecvBatch: {
        std::vector<std::int64_t> batch;
        if (ch.RecvBatch(batch, 3) == 0) return got;
        EXPECT_LE(batch.size(), 3u);
        for (auto v : batch) take(v);
        break;
      }
      case Consumer::kRecvBigBatch: {
        std::vector<std::int64_t> batch;
        // 4096 is above the largest tested capacity of 1024, so the queue's content limits the
        // batch, not the maximum.
        if (ch.RecvBatch(batch, 4096) == 0) return got;
        for (auto v : batch) take(v);
        break;
      }
      case Consumer::kTryRecvBatch: {
        std::vector<std::int64_t> batch;
        if (ch.TryRecvBatch(batch, 5) == 0) {
          // A zero from TryRecvBatch does not say whether the channel ended. Closed is asked
          // first: after a close nothing more is queued, so a size of 0 read afterwards is final.
          if (ch.Closed() && ch.Size() == 0) return got;
          std::this_thread::yield();
        }
        EXPECT_LE(batch.size(), 5u);
        for (auto v : batch) take(v);
        break;
      }
    }
  }
}

class ChannelStress : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Runs all producers and consumers; `closeWhenReceived` > 0 closes the
  // channel once that many items arrived, while producers are still busy.
  // Checks that exactly the accepted items were delivered, each once.
  void run(std::int64_t perProducer, std::int64_t closeWhenReceived) {
    Channel<std::int64_t> ch(GetParam());
    std::atomic<std::int64_t> total{0};
    // Sized before the threads start. Each thread writes only its own slot and the vector never
    // reallocates, so no lock is needed.
    std::vector<std::int64_t> accepted(std::size(kProducers));
    std::vector<std::vector<std::int64_t>> received(std::size(kConsumers));

    std::vector<std::thread> consumers, producers;
    for (std::size_t c = 0; c < std::size(kConsumers); ++c) {
      // The index is captured by value because the loop variable changes while the thread runs.
      consumers.emplace_back([&, c] { received[c] = consume(ch, kConsumers[c], total); });
    }
    for (std::size_t p = 0; p < std::size(kProducers); ++p) {
      producers.emplace_back([&, p] { accepted[p] = produce(ch, kProducers[p], std::int64_t(p), perProducer); });
    }
    if (closeWhenReceived > 0) {
      EXPECT_TRUE(eventually([&] { return total.load() >= closeWhenReceived; }));
      ch.Close();
    }
    // Producers are joined before the final close, so in a run without an early close each of them
    // gets its full count accepted. The consumers finish only once the channel is closed, so the
    // close must come before their join. After an early close the second one does nothing.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();

    // `want` is built in ascending order, by producer and then by sequence, so only `all` needs
    // sorting before the two are compared.
    std::vector<std::int64_t> want, all;
    for (std::size_t p = 0; p < accepted.size(); ++p) {
      for (std::int64_t i = 0; i < accepted[p]; ++i) want.push_back(std::int64_t(p) * kStride + i);
    }
    for (const auto& r : received) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), want.size());
    EXPECT_TRUE(all == want) << "lost or duplicated items";
    if (closeWhenReceived > 0) {
      // Shows that the close cut the sending short. If all items had been accepted, the run would
      // not have tested the race.
      EXPECT_LT(std::accumulate(accepted.begin(), accepted.end(), std::int64_t{0}),
                perProducer * std::int64_t(std::size(kProducers)))
          << "the close came too late to race with the producers";
    }
  }
};

// Five producers with 1500 items each: 7500 items must arrive exactly once.
TEST_P(ChannelStress, NoItemLostOrDuplicated) { run(1500, 0); }

// The largest count that keeps sequence numbers inside the stride, far more than can be sent
// before the close at 1000 received items.
TEST_P(ChannelStress, CloseRacesWithProducersAndConsumers) { run(kStride - 1, 1000); }

// Covers direct handover, a single slot that is nearly always contended, a small queue and a large
// one.
INSTANTIATE_TEST_SUITE_P(Capacities, ChannelStress, ::testing::Values(0, 1, 16, 1024),
                         [](const auto& info) { return "cap" + std::to_string(info.param); });

// ---- Select ----

TEST(Select, ReportsWhichCaseFired) {
  enum class Arrival { kBeforeSelect, kWhileBlocked };
  for (Arrival arrival : {Arrival::kBeforeSelect, Arrival::kWhileBlocked}) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(::testing::Message() << "case " << k << " arrival " << int(arrival));
      Channel<int> a(1), c(0);
      Channel<std::string> b(1);
      std::optional<int> oa, oc;
      std::optional<std::string> ob;
      auto send = [&] {
        if (k == 0) a.Send(10);
        if (k == 1) b.Send("ten");
        if (k == 2) c.Send(12);  // rendezvous: completes when the select takes it
      };
      std::thread sender;
      // A rendezvous Send blocks until the Select takes its item, so sending case 2 from this
      // thread would deadlock. It always gets its own thread.
      if (arrival == Arrival::kBeforeSelect && k != 2) {
        send();
      } else {
        sender = std::thread([&] {
          if (arrival == Arrival::kWhileBlocked) std::this_thread::sleep_for(kSettle);
          send();
        });
      }
      // The result is the position of the case in the argument list, whatever the item type.
      EXPECT_EQ(Select(OnRecv(a, oa), OnRecv(b, ob), OnRecv(c, oc)), k);
      if (sender.joinable()) sender.join();
      // Only the case that fired may write its output; the others stay empty.
      EXPECT_EQ(oa, k == 0 ? std::optional<int>(10) : std::nullopt);
      EXPECT_EQ(ob, k == 1 ? std::optional<std::string>("ten") : std::nullopt);
      EXPECT_EQ(oc, k == 2 ? std::optional<int>(12) : std::nullopt);
    }
  }
}

TEST(Select, ClosedChannelFiresAfterDraining) {
  Channel<int> a(2), b(1);
  a.Send(1);
  a.Close();
  std::optional<int> oa, ob;
  EXPECT_EQ(Select(OnRecv(a, oa), OnRecv(b, ob)), 0);
  EXPECT_EQ(oa, 1);
  for (int i = 0; i < 2; ++i) {  // stays ready
    // Preset to a value so the check proves that firing on a closed channel clears the output.
    oa = 5;
    EXPECT_EQ(Select(OnRecv(a, oa), OnRecv(b, ob)), 0);
    EXPECT_EQ(oa, std::nullopt);
  }
}

TEST(Select, Deadline) {
  Channel<int> a(1), b(0);
  std::optional<int> oa, ob;

  auto start = Clock::now();
  EXPECT_EQ(SelectUntil(start + 30ms, OnRecv(a, oa), OnRecv(b, ob)), kSelectTimeout);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(oa, std::nullopt);
  // With nothing ready, a deadline in the past returns at once instead of blocking.
  EXPECT_EQ(SelectUntil(Clock::now() - 1s, OnRecv(a, oa), OnRecv(b, ob)), kSelectTimeout);

  a.Send(3);
  EXPECT_EQ(SelectUntil(Clock::now() - 1s, OnRecv(a, oa), OnRecv(b, ob)), 0) << "a ready item wins over a past deadline";
  EXPECT_EQ(oa, 3);

  std::thread sender([&] {
    std::this_thread::sleep_for(kSettle);
    b.Send(4);
  });
  // The rendezvous channel fires too: the waiting Select acts as the receiver that Send needs.
  EXPECT_EQ(SelectUntil(Clock::now() + 10s, OnRecv(a, oa), OnRecv(b, ob)), 1);
  EXPECT_EQ(ob, 4);
  sender.join();
}

// Two always-ready channels share the picks. The second select in the loop
// catches a start position that repeats between consecutive selects.
TEST(Select, Fairness) {
  constexpr int kRounds = 2000;
  Channel<int> a(1), b(1), c(1), d(1);
  std::optional<int> oa, ob, oc, od;
  int picks[2] = {0, 0};
  // Each channel starts with one item and is refilled after each pick, so both cases are ready at
  // every Select.
  for (auto* ch : {&a, &b, &c, &d}) ch->Send(0);
  for (int i = 0; i < kRounds; ++i) {
    const int first = Select(OnRecv(a, oa), OnRecv(b, ob));
    ASSERT_GE(first, 0);
    ++picks[first];
    (first == 0 ? a : b).Send(0);
    // If the start position merely alternated, the first Select would see the same one in every
    // round, and the picks would be 2000 and 0.
    const int second = Select(OnRecv(c, oc), OnRecv(d, od));
    ASSERT_GE(second, 0);
    (second == 0 ? c : d).Send(0);
  }
  // Each side needs more than 600 of the 2000 picks, which leaves wide room for random variation.
  EXPECT_GT(picks[0], kRounds * 3 / 10);
  EXPECT_GT(picks[1], kRounds * 3 / 10);
}

// Rendezvous senders feeding a select loop: each Send returns only once its
// item was taken, so a sender is never more than one item ahead.
TEST(Select, RendezvousSenders) {
  constexpr int kItems = 300;
  Channel<int> ch0(0), ch1(0);
  std::atomic<int> sent[2] = {0, 0};
  std::vector<std::thread> senders;
  for (int c = 0; c < 2; ++c) {
    senders.emplace_back([&, c] {
      Channel<int>& ch = c == 0 ? ch0 : ch1;
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(ch.Send(i));
        // Counted after Send has returned, so the value may lag behind the receiver for a moment.
        sent[c].fetch_add(1);
      }
    });
  }
  int next[2] = {0, 0};
  std::optional<int> o0, o1;
  while (next[0] + next[1] < 2 * kItems) {
    const int fired = Select(OnRecv(ch0, o0), OnRecv(ch1, o1));
    ASSERT_TRUE(fired == 0 || fired == 1);
    const std::optional<int>& got = fired == 0 ? o0 : o1;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, next[fired]);
    // When item n has just been taken, `sent` is n or n + 1, depending on whether that Send has
    // returned yet. Anything higher means that a Send finished before its item was taken.
    EXPECT_LE(sent[fired].load(), next[fired] + 1) << "a rendezvous sender ran ahead of its receiver";
    ++next[fired];
  }
  for (auto& t : senders) t.join();
}

TEST(Select, RendezvousTrySendHandsItemToBlockedSelect) {
  Channel<int> a(0), b(0);
  std::optional<int> oa, ob;
  int fired = kSelectTimeout;
  std::thread selector([&] { fired = Select(OnRecv(a, oa), OnRecv(b, ob)); });
  // Refused until the other thread is blocked in Select; the first accepted item goes straight to
  // it.
  EXPECT_TRUE(eventually([&] { return b.TrySend(8) == SendStatus::kOk; }));
  selector.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(ob, 8);
  EXPECT_EQ(oa, std::nullopt);
  // The finished Select must no longer count as a waiting receiver, or this item would be accepted
  // with nobody to take it.
  EXPECT_EQ(b.TrySend(9), SendStatus::kFull) << "the select is gone";
}

// A select that fires on another case must not leave a rendezvous TrySend's
// item behind: every accepted item reaches the consumer.
TEST(Select, RendezvousTrySendNeverStrandsAnItem) {
  for (int round = 0; round < 40; ++round) {
    // `stop` has one slot, so sending to it never waits for the consumer, which may be busy with
    // `data`.
    Channel<int> stop(1), data(0);
    std::atomic<int> count{0};
    std::vector<int> got, accepted;
    std::thread consumer([&] {
      std::optional<int> s, v;
      // Ends when case 0 fires. From then on nobody receives from `data`, so an item accepted
      // after that would be stranded.
      while (Select(OnRecv(stop, s), OnRecv(data, v)) == 1) {
        got.push_back(*v);
        count.fetch_add(1);
      }
    });
    std::atomic<bool> done{false};
    std::thread producer([&] {
      for (int i = 0; !done.load(); ++i) {
        if (data.TrySend(i) == SendStatus::kOk) {
          accepted.push_back(i);
        } else {
          std::this_thread::yield();
        }
      }
    });
    EXPECT_TRUE(eventually([&] { return count.load() >= 3; }));
    stop.Send(0);
    // The producer keeps trying until the consumer has left, so its sends overlap the moment the
    // Select fires on `stop`.
    consumer.join();
    done = true;
    producer.join();
    ASSERT_EQ(got.size(), accepted.size()) << "round " << round;
    // Refused numbers are skipped, so both lists may have gaps, but they must have the same ones
    // in the same order.
    ASSERT_TRUE(got == accepted) << "round " << round;
    int left;
    ASSERT_EQ(data.TryRecv(left), RecvStatus::kEmpty) << "an accepted item was left in the channel";
  }
}

// Items sent right before the close all reach a select loop, then the close.
TEST(Select, NoItemLostWhenRacingClose) {
  // More items than the largest capacity of 4, so the producer cannot queue them all ahead of the
  // receiver.
  constexpr int kItems = 8;
  for (std::size_t capacity : {0, 1, 4}) {
    for (int round = 0; round < 100; ++round) {
      Channel<int> ch(capacity), idle(0);
      std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) ch.Send(i);
        // Follows the last Send directly, so the close may come while items are still queued or
        // the Select is just waking.
        ch.Close();
      });
      std::vector<int> got;
      std::optional<int> v, unused;
      for (;;) {
        ASSERT_EQ(Select(OnRecv(idle, unused), OnRecv(ch, v)), 1);
        // An empty value means closed and drained, so seeing it before all 8 items would be a
        // loss.
        if (!v) break;
        got.push_back(*v);
      }
      producer.join();
      std::vector<int> want(kItems);
      std::iota(want.begin(), want.end(), 0);
      ASSERT_EQ(got, want) << "capacity " << capacity << " round " << round;
    }
  }
}

}  // namespace
}  // namespace qz::core
