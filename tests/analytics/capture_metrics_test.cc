// Capture and host metrics: what each task counts, what it sends per tick,
// and when it ends.
#include "analytics/capture_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/task.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::analytics {
namespace {

using namespace std::chrono_literals;
using State = tcp::ConnectionState;

constexpr std::uint64_t kHost = 42;
// The tests pass the agent name as "qz-mongo-query", and the task is expected to turn its dashes
// into underscores in metric names.
const std::string N = "agents.qz_mongo_query.connections.";

// Value and type are compared together and exactly, so a right number sent with the wrong metric
// type fails the test.
struct Point {
  double value;
  std::uint8_t type;
  bool operator==(const Point&) const = default;
};
using Points = std::map<std::string, Point>;

void PrintTo(const Point& p, std::ostream* os) { *os << p.value << "/" << static_cast<char>(p.type); }

// Gives a sample as a plain map, so one comparison catches a missing metric and an extra one as
// well as a wrong value.
Points pointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, sp.Type};
  return out;
}

// Seconds are counted from the tick clock's zero point, so at(100) is the tick whose sample must
// carry Ts 100.
core::polytick::Tick at(int seconds) { return core::polytick::Tick{} + std::chrono::seconds(seconds); }

// Runs one task on its own thread against a ticker that never ticks by
// itself: the test delivers every tick and reads what the task sends.
class TaskRun {
 public:
  // The thread uses this object's members and whatever the body captured by reference. Tests
  // therefore declare queues, totals and configs before their TaskRun: it is destroyed first, and
  // its destructor joins the thread.
  explicit TaskRun(std::function<void(core::polytick::Subscriber&, core::Channel<telemetry::Sample>&)> body) {
    auto& ticks = sub_->C();  // started before the task reads it
    (void)ticks;
    thread_ = std::thread([this, body = std::move(body)] {
      body(*sub_, out_);
      // Set only after the body has returned, so WaitEnded can poll with a time limit instead of
      // blocking in join on a task that never ends.
      ended_ = true;
    });
  }
  // Order matters: stopping the ticker closes the ticks, which lets the task return, and only then
  // can join finish. The subscription is dropped last, when no thread reads it. The thread may
  // already have been joined by WaitEnded, hence the check.
  ~TaskRun() {
    ticker_->Stop();
    if (thread_.joinable()) thread_.join();
    sub_->Unsubscribe();
  }

  void Tick(int second) { ASSERT_TRUE(sub_->C().Send(at(second))); }
  // The next sample the task sends, waiting a generous while.
  std::optional<telemetry::Sample> Next() {
    std::optional<telemetry::Sample> s;
    // On a timeout the test is marked as failed but goes on; the result stays empty and
    // TickAndRead then returns an empty map.
    if (core::SelectUntil(core::Clock::now() + testing::kPatience, core::OnRecv(out_, s)) == core::kSelectTimeout) {
      ADD_FAILURE() << "no sample";
    }
    return s;
  }
  // Ticks at `second` and returns what the task sent for it.
  Points TickAndRead(int second) {
    Tick(second);
    auto s = Next();
    if (!s) return {};
    EXPECT_EQ(s->Ts, static_cast<std::uint32_t>(second));
    EXPECT_EQ(s->Host, kHost);
    return pointsOf(*s);
  }
  // Three more ticks: once the third is queued the task has taken the
  // second, so it has finished with everything that came before.
  void Settle(int from) {
    for (int i = 0; i < 3; ++i) Tick(from + i);
  }
  void StopTicks() { ticker_->Stop(); }
  // Call it once per run after success: a second join on the same thread would throw. On false the
  // thread is left for the destructor to join.
  bool WaitEnded() {
    if (!testing::WaitUntil([&] { return ended_.load(); })) return false;
    thread_.join();
    return true;
  }
  core::Channel<telemetry::Sample>& Out() { return out_; }

 private:
  std::shared_ptr<core::polytick::Ticker> ticker_ = core::polytick::Ticker::New(3600s, -1ns);
  std::shared_ptr<core::polytick::Subscriber> sub_ = ticker_->Subscribe("test");
  // Has room for unread samples, so a test that expects silence can check Size() for zero after
  // the ticks.
  core::Channel<telemetry::Sample> out_{8};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The index into counts is the numeric connection state: counts[1] = 3 is expected as
// open.syn.tput with value 3. Slot 0 has no name and is never expected in a sample.
Points snifferPoints(std::array<double, 10> counts, double tracked) {
  static const char* names[10] = {nullptr,     "open.syn",  "open.nosyn", "open.hint",     "close.fin",
                                  "close.rst", "close.lru", "close.hint", "close.decoder", "encrypted"};
  Points p;
  for (int i = 1; i < 10; ++i) p[N + names[i] + ".tput"] = {counts[i], telemetry::kCumulative};
  p[N + "tracked.count"] = {tracked, telemetry::kGauge};
  return p;
}

TEST(SampleSnifferEventsTest, CountsCumulativelyAndFeedsTheTotals) {
  core::Channel<State> events(64);
  ConnectionEventTotals totals{};
  TaskRun run([&](auto& ticks, auto& out) {
    SampleSnifferEvents(events, ticks, out, "qz-mongo-query", {.HostId = kHost}, &totals);
  });
  // 0, 10 and 200 are not countable states and must leave no trace. The rest gives 3 + 1 openings
  // and 2 + 1 closings, so tracked is 4 - 3 = 1.
  for (int v : {1, 1, 1, 2, 4, 4, 6, 0, 10, 200}) {
    ASSERT_EQ(events.TrySend(static_cast<State>(v)), core::SendStatus::kOk);
  }
  EXPECT_EQ(run.TickAndRead(100), snifferPoints({0, 3, 1, 0, 2, 0, 1, 0, 0, 0}, 1));

  // Adds one opening and three closings: 5 openings less 6 closings gives -1. State 9, encrypted,
  // has its own counter and does not change tracked.
  for (int v : {1, 5, 7, 8, 9}) ASSERT_EQ(events.TrySend(static_cast<State>(v)), core::SendStatus::kOk);
  // More closings than openings (one opened before capture) must not wrap.
  EXPECT_EQ(run.TickAndRead(101), snifferPoints({0, 4, 1, 0, 2, 1, 1, 1, 1, 1}, -1));
  EXPECT_EQ(run.TickAndRead(102), snifferPoints({0, 4, 1, 0, 2, 1, 1, 1, 1, 1}, -1)) << "cumulative, never reset";

  // The shared totals match the counts sent, and slot 0 stays zero although a state 0 was queued.
  const std::array<std::uint64_t, 10> want{0, 4, 1, 0, 2, 1, 1, 1, 1, 1};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(totals[i].load(), want[i]) << "state " << i;
}

// Dry-run keeps counting (the capture summary depends on it) and sends nothing.
TEST(SampleSnifferEventsTest, DryRunCountsWithoutSending) {
  core::Channel<State> events(64);
  ConnectionEventTotals totals{};
  TaskRun run([&](auto& ticks, auto& out) {
    SampleSnifferEvents(events, ticks, out, "qz-mongo-query", {.HostId = kHost, .DryRun = true}, &totals);
  });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(events.TrySend(State::kOpenSyn), core::SendStatus::kOk);
  // With no sample to wait for, extra ticks are what show that the queued events have been
  // handled.
  run.Settle(100);
  EXPECT_EQ(totals[1].load(), 5u);
  EXPECT_EQ(run.Out().Size(), 0u);
}

struct StatsCase {
  const char* what;
  bool first;  // the first capture device: reports the host totals
  bool alive;
  Points want;
};

TEST(SamplePacketStatsTest, SendsTheDeviceCountersAndTheFirstDevicesHostTotals) {
  // The device is given as "Eth0.A"; it is lowercased and its dot replaced, so it adds no extra
  // level to the metric name.
  const std::string D = "agents.all.libpcap.eth0_a";
  const Points device = {
      {D + ".packets_received.tput", {100, telemetry::kCumulative}},
      {D + ".packets_captured.tput", {90, telemetry::kCumulative}},
      {D + ".packets_dropped.tput", {7, telemetry::kCumulative}},
      {D + ".packets_ifdropped.tput", {3, telemetry::kCumulative}},
      {D + ".packets_decerr_short.tput", {5, telemetry::kCumulative}},
      {D + ".connections_tracked.count", {12, telemetry::kGauge}},
  };
  Points withHost = device;
  // Bytes are scaled like the subsampled query counts; packet counters are not.
  withHost["host.status.bytes_received"] = {1000 * 4, telemetry::kCumulative};
  withHost["host.status.bytes_sent"] = {2500 * 4, telemetry::kCumulative};
  // Host totals need both conditions: the first device and a live database. Either one missing
  // leaves just the device's own metrics.
  const std::vector<StatsCase> cases = {
      {"first device, database alive", true, true, withHost},
      {"first device, database not alive", true, false, device},
      {"second device", false, true, device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacketStatsConfig cfg;
    cfg.HostId = kHost;
    cfg.SendHostTotals = c.first;
    cfg.SubsampleScale = 4;
    cfg.Stats = [] {
      capture::Stat st;
      st.Received = 100;
      st.Captured = 90;
      st.Dropped = 7;
      st.IfDropped = 3;
      st.ConnTracked = 12;
      // Each decode error key becomes part of a metric name, here packets_decerr_short.
      st.DecodeErr["short"] = 5;
      return core::Result<capture::Stat>(st);
    };
    cfg.Totals = [] { return tcp::GlobalStats{1000, 2500}; };
    cfg.IsAlive = [&] { return c.alive; };
    TaskRun run([&](auto& ticks, auto& out) { SamplePacketStats("Eth0.A", ticks, out, cfg); });
    EXPECT_EQ(run.TickAndRead(100), c.want);
  }
}

TEST(SamplePacketStatsTest, SkipsAFailedReadAndEndsAtEndOfInput) {
  for (const core::Code end : {core::Code::kEndOfStream, core::Code::kFailedPrecondition}) {
    SCOPED_TRACE(core::CodeName(end));
    testing::LogCapture logs;
    // One result is used up per tick: a failure, a good read, then the end. The script is empty
    // after that, so the task must not read again once it has seen the end code.
    std::deque<core::Result<capture::Stat>> script;
    script.emplace_back(core::Error(core::Code::kUnavailable, "boom"));
    capture::Stat st;
    st.Received = 8;
    script.emplace_back(st);
    script.emplace_back(core::Error(end, "EOF"));
    std::mutex mu;
    PacketStatsConfig cfg;
    cfg.HostId = kHost;
    cfg.Stats = [&] {
      std::lock_guard<std::mutex> lk(mu);
      auto r = std::move(script.front());
      script.pop_front();
      return r;
    };
    TaskRun run([&](auto& ticks, auto& out) { SamplePacketStats("eth0", ticks, out, cfg); });
    // Uses Tick and not TickAndRead, which would wait for a sample that the failed read never
    // produces.
    run.Tick(100);
    // The failed tick sent nothing: the first sample is the next tick's.
    const Points p = run.TickAndRead(101);
    EXPECT_EQ(p.at("agents.all.libpcap.eth0.packets_received.tput").value, 8);
    // Without an entry in DecodeErr there is no metric for it, not one with value zero.
    EXPECT_EQ(p.count("agents.all.libpcap.eth0.packets_decerr_short.tput"), 0u);
    EXPECT_TRUE(logs.Contains("PacketStats: boom"));
    run.Tick(102);
    EXPECT_TRUE(run.WaitEnded()) << "end of input must end the task while ticks go on";
    EXPECT_EQ(run.Out().Size(), 0u);
  }
}

TEST(SampleLoginFailureEventsTest, CountsPerKindAndResetsEveryTick) {
  core::Channel<LoginEvent> events(64);
  TaskRun run([&](auto& ticks, auto& out) { SampleLoginFailureEvents(events, ticks, out, {.HostId = kHost}); });
  // 0 counts as blocked and 1 as failure; other values, here 7 and 255, are counted together as
  // other, giving 2, 1 and 2.
  for (LoginEvent e : {0, 0, 1, 7, 255}) ASSERT_EQ(events.TrySend(e), core::SendStatus::kOk);
  const auto want = [](double blocked, double failure, double other) {
    return Points{{"host.auth.blocked.tput", {blocked, telemetry::kGauge}},
                  {"host.auth.failure.tput", {failure, telemetry::kGauge}},
                  {"host.auth.other.tput", {other, telemetry::kGauge}}};
  };
  EXPECT_EQ(run.TickAndRead(100), want(2, 1, 2));
  EXPECT_EQ(run.TickAndRead(101), want(0, 0, 0));
  ASSERT_EQ(events.TrySend(kLoginFailure), core::SendStatus::kOk);
  // One failure and not two: the count from tick 100 is gone. That is why these metrics are gauges
  // and not cumulative.
  EXPECT_EQ(run.TickAndRead(102), want(0, 1, 0));
}

TEST(SampleSynResponseEventsTest, SumsLatenciesCountingNonPositiveAsOneMicrosecond) {
  tcp::LatencyChannel latencies(64);
  TaskRun run([&](auto& ticks, auto& out) { SampleSynResponseEvents(latencies, ticks, out, {.HostId = kHost}); });
  // The last two are taken as 1000 ns each, so the sum is 2000 + 3500 + 1000 + 1000 = 7500 ns,
  // sent as 7 whole microseconds. All four still count as connections.
  for (auto d : {2000ns, 3500ns, 0ns, -5ns}) ASSERT_EQ(latencies.TrySend(d), core::SendStatus::kOk);
  const auto want = [](double count, double us) {
    return Points{{"host.connections.tput", {count, telemetry::kGauge}},
                  {"host.connections.time_us", {us, telemetry::kGauge}}};
  };
  EXPECT_EQ(run.TickAndRead(100), want(4, 7));  // 7500 ns
  EXPECT_EQ(run.TickAndRead(101), want(0, 0));
}

// Every task with an input queue ends when either its input or its ticks
// close; the login task then tells the agent by closing login-done.
TEST(CaptureTasksTest, EndWhenTheInputOrTheTicksClose) {
  // Just one side is closed in each round, so each way of ending is shown to work without the
  // other.
  for (const bool closeInput : {true, false}) {
    SCOPED_TRACE(closeInput ? "input closed" : "ticks closed");
    core::Channel<State> conns(64);
    core::Channel<LoginEvent> logins(64);
    core::Channel<int> loginDone(0);
    tcp::LatencyChannel latencies(64);
    TaskRun sniffer([&](auto& t, auto& o) { SampleSnifferEvents(conns, t, o, "a", {.HostId = kHost}); });
    TaskRun login([&](auto& t, auto& o) { SampleLoginFailureEvents(logins, t, o, {.HostId = kHost}, &loginDone); });
    TaskRun syn([&](auto& t, auto& o) { SampleSynResponseEvents(latencies, t, o, {.HostId = kHost}); });
    if (closeInput) {
      conns.Close();
      logins.Close();
      latencies.Close();
    } else {
      sniffer.StopTicks();
      login.StopTicks();
      syn.StopTicks();
    }
    EXPECT_TRUE(sniffer.WaitEnded());
    EXPECT_TRUE(login.WaitEnded());
    EXPECT_TRUE(syn.WaitEnded());
    // Checked after the login task has ended, so there is no race with the close. Nothing is ever
    // sent on this channel; closing it is the whole signal.
    EXPECT_TRUE(loginDone.Closed());
  }
}

// The task name gets the same scrubbing as the device part of the metric names.
TEST(CaptureTasksTest, PacketStatsTaskNameScrubsTheDevice) {
  EXPECT_EQ(PacketStatsTaskName("Eth0.A"), "SamplePacketStats-eth0_a");
}

}  // namespace
}  // namespace qz::analytics
