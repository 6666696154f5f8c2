// ASYNC mode: connections as strands on the shared worker pool, their
// packet queues, the partial-delivery timers and the end of a run with
// connections still at work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "capture/log_recorder.h"
#include "core/task.h"
#include "tcp/strand.h"
#include "tcp/tracker_harness.h"

namespace qz::tcp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A tracker running on its own thread, fed packet by packet.
class LiveTracker {
 public:
  LiveTracker(Recorder& rec, CapSyncMode mode, int maxConn = 1000, std::size_t feedCapacity = 100000,
              std::chrono::milliseconds baseWait = 10ms)
      : feed_(std::make_shared<core::Channel<Pkt>>(feedCapacity)),
        events_(std::make_shared<core::Channel<ConnectionState>>(100000)) {
    TrackerConfig c = recordingConfig(rec, mode);
    c.connectionEvents = events_;
    c.asyncBaseWait = baseWait;
    auto source = std::make_unique<ScriptedSource>(feed_);
    source_ = source.get();
    tracker_ = std::make_unique<TcpConnectionSniffer>("live", binds("10.0.0.2:27017"), c, std::move(source));
    std::promise<void> started;
    auto f = started.get_future();
    run_ = std::thread([this, &rec, &started, maxConn] {
      rec.captureThread = std::this_thread::get_id();
      started.set_value();
      tracker_->Run(maxConn);
    });
    f.wait();
  }
  ~LiveTracker() {
    feed_->Close();
    if (run_.joinable()) run_.join();
  }

  void Send(const Pkt& p) { feed_->Send(p); }
  // Ends the capture and waits for the run to finish.
  void Finish() {
    feed_->Close();
    run_.join();
  }
  std::uint32_t Delivered() const { return source_->delivered_.load(); }
  std::vector<int> Events() { return drainEvents(*events_); }
  TcpConnectionSniffer& Tracker() { return *tracker_; }
  // Destroys the tracker object (after Finish).
  void Destroy() { tracker_.reset(); }

 private:
  std::shared_ptr<core::Channel<Pkt>> feed_;
  std::shared_ptr<core::Channel<ConnectionState>> events_;
  std::unique_ptr<TcpConnectionSniffer> tracker_;
  ScriptedSource* source_;
  std::thread run_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override { Conv::clock = 0; }
};

TEST_F(AsyncTest, ManyConnectionsConcurrently) {
  constexpr int kConns = 300, kExchanges = 8;
  Recorder rec;
  std::mutex mu;
  std::set<std::thread::id> decoderThreads;
  rec.hook = [&](int, bool, TcpReader&) {
    std::lock_guard<std::mutex> lk(mu);
    decoderThreads.insert(std::this_thread::get_id());
  };
  {
    LiveTracker t(rec, CapSyncMode::kAsync);
    std::vector<Conv> convs;
    for (int i = 0; i < kConns; ++i) {
      convs.emplace_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                         static_cast<std::uint16_t>(10000 + i));
    }
    for (auto& c : convs) t.Send(c.syn());
    for (int x = 0; x < kExchanges; ++x) {
      for (auto& c : convs) {
        // Every other request comes in two segments.
        if (x % 2) {
          t.Send(c.req("q" + std::to_string(x)));
          t.Send(c.req("-" + std::to_string(x) + ";"));
        } else {
          t.Send(c.req("q" + std::to_string(x) + ";"));
        }
      }
      for (auto& c : convs) t.Send(c.resp("r" + std::to_string(x) + ";"));
    }
    for (auto& c : convs) t.Send(c.fin());
    // Every strand has drained its queue before the tracker stops; its exit
    // wait is for strands stuck in a decoder, not for a slow machine.
    ASSERT_TRUE(eventually([&] { return t.Tracker().ActiveAsyncConns() == 0; }));
    t.Finish();
    const auto ev = t.Events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), 1), kConns);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), 4), kConns);
    EXPECT_EQ(t.Tracker().ActiveAsyncConns(), 0);
  }
  EXPECT_EQ(rec.alive(), 0);
  ASSERT_EQ(rec.connections(), kConns);
  for (int id = 1; id <= kConns; ++id) {
    std::vector<std::string> want;
    for (int x = 0; x < kExchanges; ++x) {
      want.push_back("req:q" + std::to_string(x) + (x % 2 ? "-" + std::to_string(x) : "") + ";");
      want.push_back("resp:r" + std::to_string(x) + ";");
    }
    ASSERT_THAT(rec.messages(id), ElementsAreArray(want)) << "connection " << id;
  }
  for (const auto& e : rec.entries()) ASSERT_FALSE(e.onCaptureThread) << e.text;
  EXPECT_LE(decoderThreads.size(), StrandWorkers()) << "decoders run on the pool, not a thread per connection";
}

TEST_F(AsyncTest, TimersDeliverPartialPayloads) {
  Recorder rec;
  LiveTracker t(rec, CapSyncMode::kAsync);
  Conv c;
  // A message in two segments that stops growing: the first timer hands it
  // over without forcing, since a second segment arrived meanwhile.
  t.Send(c.req("aa"));
  t.Send(c.req("bb;"));
  ASSERT_TRUE(eventually([&] { return rec.messages(1).size() == 1; }));
  EXPECT_THAT(rec.log(1), ElementsAre("resp(nil)", "reset", "req[aa]", "req[aa|bb;]"));

  // A lone incomplete message: the wait doubles (10, 20, ... 320 ms) and the
  // delivery is forced once it exceeds 25 times the first wait.
  Conv d("10.0.0.5", 6000);
  const auto start = std::chrono::steady_clock::now();
  t.Send(d.req("zz"));
  ASSERT_TRUE(eventually([&] { return rec.log(2).size() == 5; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(rec.log(2), ElementsAre("resp(nil)", "reset", "req[zz]", "req[zz]", "req(nil)"));
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 20s);  // forced, not left waiting
  t.Finish();
}

TEST_F(AsyncTest, QueueOf100HoldsBackTheCaptureThread) {
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  rec.hook = [&](int, bool, TcpReader&) {
    if (first.exchange(false)) released.wait();
  };
  LiveTracker t(rec, CapSyncMode::kAsync);
  Conv c;
  for (int i = 0; i < 150; ++i) t.Send(c.req("m" + std::to_string(i) + ";"));
  // One packet is inside the blocked decoder, 100 wait in the queue, and the
  // capture thread waits to queue the next.
  ASSERT_TRUE(eventually([&] { return t.Delivered() == 101; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.Delivered(), 101u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return t.Delivered() == 150; }));
  t.Finish();
  const auto msgs = rec.messages(1);
  ASSERT_EQ(msgs.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(msgs[static_cast<std::size_t>(i)], "req:m" + std::to_string(i) + ";");
}

TEST_F(AsyncTest, PanicInAStrandEndsThatConnectionOnly) {
  auto& logs = qz::testing::LogRecorder::Get();
  logs.Mark();
  Recorder rec;
  std::atomic<bool> thrown{false};
  rec.hook = [&thrown](int conn, bool, TcpReader&) {
    if (conn == 1 && !thrown.exchange(true)) throw core::Panic("bad bytes");
  };
  LiveTracker t(rec, CapSyncMode::kAsync);
  Conv a, b("10.0.0.3", 6000);
  t.Send(a.req("x;"));
  t.Send(b.req("y;"));
  EXPECT_TRUE(logs.WaitFor("Recovered from panic: live bad bytes"));
  // b's request delivered (so b is tracked) and a removed: only then may the
  // next request of a's client open a new connection rather than reach the
  // dying one.
  ASSERT_TRUE(eventually([&] { return rec.messages(2).size() == 1 && t.Tracker().ConnectionCount() == 1; }));
  // The connection is gone; the client's next request opens a new one.
  t.Send(a.req("z;"));
  t.Send(b.resp("Y;"));
  t.Finish();
  // The packet the decoder choked on is still queued and is flushed when the
  // connection ends.
  EXPECT_THAT(rec.log(1), ElementsAre("resp(nil)", "reset", "req[x;]", "req[x;]", "resp(nil)", "clear"));
  EXPECT_THAT(rec.messages(2), ElementsAre("req:y;", "resp:Y;"));
  EXPECT_THAT(rec.log(3), ElementsAre("resp(nil)", "reset", "req[z;]", "resp(nil)", "clear"));
  EXPECT_EQ(rec.alive(), 0);
  // The connection the panic ended is reported closed (its strand reports
  // it, so it may come after the next connection's open): opened minus
  // closed stays true.
  const auto ev = t.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), static_cast<int>(ConnectionState::kOpenNoSyn)), 3);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), static_cast<int>(ConnectionState::kCloseDecoder)), 1);
  EXPECT_EQ(ev.size(), 4u);
}

TEST_F(AsyncTest, RunEndsAfterFiveSecondsWithConnectionsStillWorking) {
  auto& logs = qz::testing::LogRecorder::Get();
  logs.Mark();
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rec.hook = [&](int conn, bool, TcpReader&) {
    if (conn == 1) released.wait();
  };
  auto t = std::make_unique<LiveTracker>(rec, CapSyncMode::kAsync);
  Conv a, b("10.0.0.3", 6000);
  t->Send(a.req("stuck;"));
  t->Send(b.req("fine;"));
  const auto start = std::chrono::steady_clock::now();
  t->Finish();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 20s);  // the exit wait, not the stuck connection
  EXPECT_TRUE(logs.Contains("[live] TCP sniffer: exiting with 1 async conns still active"));
  EXPECT_THAT(rec.log(2), ElementsAre("resp(nil)", "reset", "req[fine;]", "resp(nil)", "clear"));
  // The tracker is gone before the last connection finishes its work.
  t.reset();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return rec.alive() == 0; }));
  EXPECT_THAT(rec.log(1), ElementsAre("resp(nil)", "reset", "req[stuck;]", "resp(nil)", "clear"));
}

// The pool itself: one run at a time per strand, no lost wake-up.
class CountingStrand : public Strand {
 public:
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::atomic<int> requested{0};

 protected:
  void Run() override {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    runs.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
  }
};

TEST(StrandTest, OneRunAtATimeAndEveryScheduleIsSeen) {
  auto s = std::make_shared<CountingStrand>();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) s->Schedule();
    });
  }
  for (auto& t : ts) t.join();
  // Whatever was scheduled last ran after it was scheduled.
  const int before = s->runs.load();
  s->Schedule();
  ASSERT_TRUE(eventually([&] { return s->runs.load() > before && s->inside.load() == 0; }));
  EXPECT_EQ(s->overlaps.load(), 0);

  const int now = s->runs.load();
  const auto at = Strand::Clock::now() + 30ms;
  s->ScheduleAt(at);
  ASSERT_TRUE(eventually([&] { return s->runs.load() > now; }));
  EXPECT_GE(Strand::Clock::now(), at);
}

}  // namespace
}  // namespace qz::tcp::testing
