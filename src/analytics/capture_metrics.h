// How capture and the host's traffic are doing, once per tick: connection
// openings and closings seen by the trackers, libpcap's packet counters per
// device, the server's byte totals, authentication outcomes and connection
// set-up latencies. Each is a small task that reads one source, keeps its
// counters and on every tick of its subscription puts one Sample stamped
// with the tick's second on the telemetry queue (waiting while it is full).
//
// Every task ends when its tick queue or its input queue closes; in dry-run
// it keeps counting and sends nothing. The sources of SamplePacketStats are
// functions so that the agent hands in a tracker, its registry and the
// database-alive mark, and tests hand in scripted ones.
//
// Ownership and threads: each task owns its counters and runs on the caller's
// thread; the queues and the subscriber belong to the caller and outlive the
// call. The optional connection-event totals are atomics another thread may
// read at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/packet.h"
#include "core/channel.h"
#include "core/polytick.h"
#include "core/result.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"
#include "telemetry/sample.h"

namespace qz::analytics {

struct CaptureMetricsConfig {
  std::uint64_t HostId = 0;  // "host-id", the Host of every sample
  bool DryRun = false;       // "dry-run": count, never send
};

// Connection events by ConnectionState value (index 0 unused), for whoever
// reports on capture besides the metrics (the summary printed at exit).
using ConnectionEventTotals = std::array<std::atomic<std::uint64_t>, 10>;

// Counts connection events; on every tick sends, with
// N = "agents." + scrubbed agent name + ".connections", N + ".open.syn.tput"
// … N + ".encrypted.tput" (cumulative, 'd') and N + ".tracked.count"
// (openings − closings, 'g'). Values outside 1…9 are ignored. When `totals`
// is given every counted event is added to it as well.
void SampleSnifferEvents(core::Channel<tcp::ConnectionState>& events, core::polytick::Subscriber& ticks,
                         core::Channel<telemetry::Sample>& out, std::string_view agentName,
                         const CaptureMetricsConfig& cfg, ConnectionEventTotals* totals = nullptr);

struct PacketStatsConfig {
  std::uint64_t HostId = 0;
  bool DryRun = false;
  // Only the first capture device's task reports the host byte totals, which
  // are process-wide.
  bool SendHostTotals = false;
  // "subsampling" scale of the query metrics: the byte totals are of the
  // subsampled connections, so they are scaled like the query counts.
  std::uint64_t SubsampleScale = 1;

  // The tracker's capture statistics with the tracked connections filled in.
  // kEndOfStream, or kFailedPrecondition (the tracker is no longer running),
  // ends the task; any other error skips the tick.
  std::function<core::Result<capture::Stat>()> Stats;
  // The process-wide request / response bytes; needed with SendHostTotals.
  std::function<tcp::GlobalStats()> Totals;
  // Whether the database showed signs of life recently: the byte totals are
  // reported only then. None: always.
  std::function<bool()> IsAlive;
};

// The sources of a live tracker: its statistics, its registry's byte totals
// (none without a registry) and `isAlive`. The tracker and registry must
// outlive the task.
PacketStatsConfig PacketStatsFor(tcp::TcpConnectionSniffer& tracker, std::shared_ptr<tcp::TrackerRegistry> registry,
                                 std::function<bool()> isAlive);

// The ticker subscription name of a device's task:
// "SamplePacketStats-" + the scrubbed device name.
std::string PacketStatsTaskName(std::string_view device);

// On every tick sends, with D = "agents.all.libpcap." + the scrubbed device
// name, D + ".packets_received.tput", "_captured", "_dropped", "_ifdropped",
// one D + ".packets_decerr_<status>.tput" per decode status present (all
// 'd'), D + ".connections_tracked.count" ('g') and, by the first device's
// task while the database is alive, "host.status.bytes_received" and
// "host.status.bytes_sent" ('d', scaled). A failed statistics read logs
// "PacketStats: <error>" and sends nothing that tick.
void SamplePacketStats(const std::string& device, core::polytick::Subscriber& ticks,
                       core::Channel<telemetry::Sample>& out, const PacketStatsConfig& cfg);

// An authentication outcome.
using LoginEvent = std::uint8_t;
constexpr LoginEvent kLoginBlocked = 0;
constexpr LoginEvent kLoginFailure = 1;  // any other value counts as "other"

// Counts login events per kind; on every tick sends "host.auth.blocked.tput",
// "host.auth.failure.tput" and "host.auth.other.tput" ('g', this tick's
// counts) and starts again from 0. When it ends it closes `loginDone` (when
// given), which tells the agent the queue has no reader any more.
void SampleLoginFailureEvents(core::Channel<LoginEvent>& events, core::polytick::Subscriber& ticks,
                              core::Channel<telemetry::Sample>& out, const CaptureMetricsConfig& cfg,
                              core::Channel<int>* loginDone = nullptr);

// Counts connection set-up latencies and sums them (one that is not positive
// counts as 1 µs); on every tick sends "host.connections.tput" (the count)
// and "host.connections.time_us" (the sum in µs), both 'g', and starts again.
void SampleSynResponseEvents(tcp::LatencyChannel& latencies, core::polytick::Subscriber& ticks,
                             core::Channel<telemetry::Sample>& out, const CaptureMetricsConfig& cfg);

}  // namespace qz::analytics
