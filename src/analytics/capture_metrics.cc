/*
 * Turns capture, login and latency events into telemetry samples, one per tick. Three of the four
 * samplers run on countAndTick, which waits on the event queue and the tick queue together and
 * calls back into counters local to the sampler, so the counters need no lock. SamplePacketStats
 * has no event queue: it waits for a tick, then reads its source through the functions in its
 * config. Connection events are kept as running totals, while login and latency counts restart
 * after each tick, so their samples describe one interval.
 */
#include "analytics/capture_metrics.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/ts.h"
#include "log/log.h"
#include "mongo/digest.h"

namespace qz::analytics {

namespace {

telemetry::Sample newSample(std::uint64_t host, core::Ts ts) {
  telemetry::Sample s;
  s.Host = host;
  s.Ts = ts.Value();
  return s;
}

// Feeds `add` with what arrives on `in` and calls `tick` with each tick's
// second, until either queue closes.
template <class T, class Add, class OnTick>
void countAndTick(core::Channel<T>& in, core::polytick::Subscriber& ticks, Add add, OnTick tick) {
  // Both callbacks run on this thread, one at a time, so they may share plain variables captured
  // by reference.
  auto& tickCh = ticks.C();
  // At least 1, so that batchMax - 1 below cannot wrap around for a queue of capacity 0.
  const std::size_t batchMax = std::max<std::size_t>(in.Capacity(), 1);
  std::vector<T> batch;
  // Takes what is queued under one lock: a producer blocked on the full
  // queue is woken once for the lot, not once per item.
  auto drain = [&](std::size_t max) {
    const std::size_t n = in.TryRecvBatch(batch, max);
    for (auto& v : batch) add(std::move(v));
    batch.clear();
    return n;
  };
  for (;;) {
    std::optional<core::polytick::Tick> t;
    std::optional<T> v;
    // The result is the position of the ready queue in the argument list: 0 for the tick, 1 for
    // the input. The matching optional is left empty when that queue has closed, which ends the
    // loop without a last call of `tick`.
    const int which = core::Select(core::OnRecv(tickCh, t), core::OnRecv(in, v));
    if (which == 0) {
      if (!t) return;
      // What was queued before the tick belongs to the second it closes;
      // select picks among ready queues at random, so take it first.
      drain(in.Size());
      tick(core::Ts::FromTime(*t));
    } else {
      if (!v) return;
      add(*v);
      // The item already received counts towards the batch: with a capacity of 1000 that is 1 + up
      // to 999. The bound brings the loop back to the select, so a steady flood of input cannot
      // keep a tick waiting.
      const std::size_t n = 1 + drain(batchMax - 1);
      core::PaceConsumer(in, n);
    }
  }
}

// Codes that mean no later read can succeed, as opposed to an error worth retrying at the next
// tick.
bool endOfInput(core::Code c) { return c == core::Code::kEndOfStream || c == core::Code::kFailedPrecondition; }

}  // namespace

void SampleSnifferEvents(core::Channel<tcp::ConnectionState>& events, core::polytick::Subscriber& ticks,
                         core::Channel<telemetry::Sample>& out, std::string_view agentName,
                         const CaptureMetricsConfig& cfg, ConnectionEventTotals* totals) {
  // Indexed by the numeric value of ConnectionState, so the order here must follow that enum.
  // Index 0 is null and must never be appended to the prefix, which is why the loops start at 1.
  static constexpr const char* kNames[10] = {nullptr,       "open.syn",  "open.nosyn",  "open.hint",
                                             "close.fin",   "close.rst", "close.lru",   "close.hint",
                                             "close.decoder", "encrypted"};
  const std::string prefix = "agents." + mongo::ScrubMetricNameComponent(agentName) + ".connections.";
  std::array<std::uint64_t, 10> counts{};
  countAndTick(
      events, ticks,
      [&](tcp::ConnectionState e) {
        const auto i = static_cast<std::size_t>(e);
        if (i == 0 || i >= counts.size()) return;
        ++counts[i];
        // Relaxed is enough because each total stands alone; a reader may see one event's total
        // before another's.
        if (totals) (*totals)[i].fetch_add(1, std::memory_order_relaxed);
      },
      [&](core::Ts ts) {
        if (cfg.DryRun) return;
        auto s = newSample(cfg.HostId, ts);
        for (std::size_t i = 1; i < counts.size(); ++i) {
          s.Add(prefix + kNames[i] + ".tput", static_cast<double>(counts[i]), telemetry::kCumulative);
        }
        // Signed: a negative level would show a tracker fault, not a huge count.
        const auto opened = static_cast<std::int64_t>(counts[1] + counts[2] + counts[3]);
        // Index 9, encrypted, is in neither sum, as it neither opens nor closes a connection. With
        // 5, 2 and 1 openings and 3 fin and 1 rst closings, the level is 8 - 4 = 4.
        const auto closed = static_cast<std::int64_t>(counts[4] + counts[5] + counts[6] + counts[7] + counts[8]);
        s.Add(prefix + "tracked.count", static_cast<double>(opened - closed), telemetry::kGauge);
        (void)out.Send(std::move(s));
      });
}

PacketStatsConfig PacketStatsFor(tcp::TcpConnectionSniffer& tracker, std::shared_ptr<tcp::TrackerRegistry> registry,
                                 std::function<bool()> isAlive) {
  PacketStatsConfig c;
  c.Stats = [&tracker] { return tracker.GetPacketStats(); };
  // Holds a share of the registry, whereas the tracker above is held only by reference. Without a
  // registry Totals stays empty, which turns the host totals off in SamplePacketStats even if
  // SendHostTotals is set.
  if (registry) c.Totals = [registry] { return registry->Totals(); };
  c.IsAlive = std::move(isAlive);
  // The host id, dry-run flag, SendHostTotals and scale still have their defaults; the caller sets
  // them.
  return c;
}

std::string PacketStatsTaskName(std::string_view device) {
  return "SamplePacketStats-" + mongo::ScrubMetricNameComponent(device);
}

void SamplePacketStats(const std::string& device, core::polytick::Subscriber& ticks,
                       core::Channel<telemetry::Sample>& out, const PacketStatsConfig& cfg) {
  const std::string d = "agents.all.libpcap." + mongo::ScrubMetricNameComponent(device);
  const bool hostTotals = cfg.SendHostTotals && cfg.Totals;
  if (!cfg.Stats) return;  // no tracker, no input
  auto& tickCh = ticks.C();
  while (auto t = tickCh.Recv()) {
    // Read even in dry-run: the end of input is what ends the task.
    core::Result<capture::Stat> st = cfg.Stats();
    if (!st) {
      if (endOfInput(st.code())) return;
      log::Warnf("PacketStats: %s", st.message());
      continue;
    }
    if (cfg.DryRun) continue;
    auto s = newSample(cfg.HostId, core::Ts::FromTime(*t));
    // Packet counters are the device's own, never scaled.
    s.Add(d + ".packets_received.tput", st->Received, telemetry::kCumulative);
    s.Add(d + ".packets_captured.tput", st->Captured, telemetry::kCumulative);
    s.Add(d + ".packets_dropped.tput", st->Dropped, telemetry::kCumulative);
    s.Add(d + ".packets_ifdropped.tput", st->IfDropped, telemetry::kCumulative);
    // Only statuses present in this reading get a series, so the set of metrics can differ between
    // ticks.
    for (const auto& [status, n] : st->DecodeErr) {
      s.Add(d + ".packets_decerr_" + status + ".tput", n, telemetry::kCumulative);
    }
    s.Add(d + ".connections_tracked.count", st->ConnTracked, telemetry::kGauge);
    // While the database is not alive the two series are left out, not sent as 0, which would look
    // like a reset of a cumulative counter.
    if (hostTotals && (!cfg.IsAlive || cfg.IsAlive())) {
      const tcp::GlobalStats g = cfg.Totals();
      // Scaled as an integer before the conversion: 1000 bytes at a scale of 4 are sent as 4000.
      s.Add("host.status.bytes_received", static_cast<double>(g.requestBytes * cfg.SubsampleScale),
            telemetry::kCumulative);
      s.Add("host.status.bytes_sent", static_cast<double>(g.responseBytes * cfg.SubsampleScale),
            telemetry::kCumulative);
    }
    (void)out.Send(std::move(s));
  }
}

void SampleLoginFailureEvents(core::Channel<LoginEvent>& events, core::polytick::Subscriber& ticks,
                              core::Channel<telemetry::Sample>& out, const CaptureMetricsConfig& cfg,
                              core::Channel<int>* loginDone) {
  std::uint64_t blocked = 0, failure = 0, other = 0;
  countAndTick(
      events, ticks,
      [&](LoginEvent e) {
        if (e == kLoginBlocked) {
          ++blocked;
        } else if (e == kLoginFailure) {
          ++failure;
        } else {
          ++other;
        }
      },
      [&](core::Ts ts) {
        if (!cfg.DryRun) {
          auto s = newSample(cfg.HostId, ts);
          // A gauge because the value is this interval's count, not a running total.
          s.Add("host.auth.blocked.tput", static_cast<double>(blocked), telemetry::kGauge);
          s.Add("host.auth.failure.tput", static_cast<double>(failure), telemetry::kGauge);
          s.Add("host.auth.other.tput", static_cast<double>(other), telemetry::kGauge);
          (void)out.Send(std::move(s));
        }
        // Outside the dry-run check, so the counters restart at every tick in either mode.
        blocked = failure = other = 0;
      });
  // Reached whichever of the two queues closed first.
  if (loginDone) loginDone->Close();
}

void SampleSynResponseEvents(tcp::LatencyChannel& latencies, core::polytick::Subscriber& ticks,
                             core::Channel<telemetry::Sample>& out, const CaptureMetricsConfig& cfg) {
  std::uint64_t count = 0;
  std::chrono::nanoseconds sum{0};
  countAndTick(
      latencies, ticks,
      [&](std::chrono::nanoseconds d) {
        // A clock step can make a latency non-positive; it still was a connection.
        ++count;
        sum += d.count() > 0 ? d : std::chrono::nanoseconds(1000);
      },
      [&](core::Ts ts) {
        if (!cfg.DryRun) {
          auto s = newSample(cfg.HostId, ts);
          s.Add("host.connections.tput", static_cast<double>(count), telemetry::kGauge);
          // Divided once, after summing in nanoseconds, so fractions are not lost per connection:
          // 1500, 1700 and -5 ns add up to 1500 + 1700 + 1000 = 4200, sent as 4 with a count of 3.
          s.Add("host.connections.time_us", static_cast<double>(sum.count() / 1000), telemetry::kGauge);
          (void)out.Send(std::move(s));
        }
        // Count and sum restart together; otherwise a mean taken from the two would mix intervals.
        count = 0;
        sum = std::chrono::nanoseconds(0);
      });
}

}  // namespace qz::analytics
