// The agent's run orchestration: starts the tasks, opens the capture chosen
// by the settings (capture file, capture helper or live devices, one tracker
// per device), runs the last tracker on the calling task until capture ends
// and shuts down in order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/service.h"
#include "agent/settings.h"
#include "agent/shutdown.h"
#include "analytics/metrics.h"
#include "capture/packet.h"
#include "mongo/config.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"

namespace qz::agent {

// What the trackers saw, counted until the analytics tasks take over; printed
// when capture ends.
struct CaptureTotals {
  std::array<std::atomic<std::uint64_t>, 10> connectionEvents{};  // by ConnectionState value
  // Finished request/reply pairs as the fan-out took them from the
  // decoders, before any output could drop one.
  analytics::FanOutCounts queries;
};

// The decoder's configuration (digest levels and limits, tag rules, kept
// document size) from the agent's settings; also starts the process-wide
// slow threshold.
std::shared_ptr<const mongo::DecoderConfig> ConfigureDecoder();

// Returns after capture ended and every task stopped. Every tracker of the
// run joins `trackers`; `service` holds the API client start-up made. A
// signal from here on stops capture and lets this shutdown run, bounded by
// `shutdown`.
void RunSnifferAgent(bool measureSetupLatency, std::shared_ptr<tcp::TrackerRegistry> trackers, Service& service,
                     SignalShutdown& shutdown);

// The end-of-capture report: frames by decode status, stream gaps,
// connection events, query events.
std::string FormatCaptureSummary(const std::string& device, const capture::Stat& counters,
                                 const CaptureTotals& totals);

// What the binding watchdog calls when capture saw no traffic for 61
// minutes: the service gets the event "No TCP Captured", the "Pcap" check-in
// becomes an error naming the event, and one check-in goes out at once.
// Does nothing in dry-run.
std::function<void()> NoTrafficCallback(Service& service, const Settings& s, std::shared_ptr<api::checkin::State> pcap);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread it starts afterwards: only the signal task may take them. Call it
// before any thread exists (start-up starts some, e.g. to watch a joined
// container's process); a signal that comes meanwhile waits for that task.
void BlockShutdownSignals();

// Starts the signal task: the first SIGHUP, SIGINT or SIGTERM runs
// `shutdown`'s handler, which ends the process.
void StartSignalHandling(std::shared_ptr<SignalShutdown> shutdown);

}  // namespace qz::agent
