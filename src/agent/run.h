// The agent's run orchestration: starts the tasks, opens the capture chosen
// by the settings (capture file, capture helper or live devices, one tracker
// per device), runs the last tracker on the calling task until capture ends
// and shuts down in order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/packet.h"
#include "mongo/config.h"
#include "tcp/handler.h"

namespace qz::agent {

// What the trackers saw, counted until the analytics tasks take over; printed
// when capture ends.
struct CaptureTotals {
  std::atomic<std::uint64_t> requests{0};        // decoder calls with request data
  std::atomic<std::uint64_t> responses{0};       // decoder calls with response data
  std::atomic<std::uint64_t> requestBytes{0};    // bytes those calls could read
  std::atomic<std::uint64_t> responseBytes{0};
  std::array<std::atomic<std::uint64_t>, 10> connectionEvents{};  // by ConnectionState value
  std::atomic<std::uint64_t> queryEvents{0};     // finished request/reply pairs
  std::atomic<std::uint64_t> queryErrors{0};     // of which the server answered with an error
};

// The decoder's configuration (digest levels and limits, tag rules, kept
// document size) from the agent's settings; also starts the process-wide
// slow threshold.
std::shared_ptr<const mongo::DecoderConfig> ConfigureDecoder();

// A stand-in decoder until the MongoDB decoder is wired in: it counts what
// the tracker delivers and consumes it.
tcp::TcpConnectionHandlerFactory CountingHandlerFactory(std::shared_ptr<CaptureTotals> totals);

// Returns after capture ended and every task stopped. Without a factory the
// connections get the MongoDB decoder.
void RunSnifferAgent(bool measureSetupLatency, tcp::TcpConnectionHandlerFactory factory = nullptr);

// The end-of-capture report: frames by decode status, connections, deliveries.
std::string FormatCaptureSummary(const std::string& device, const capture::Stat& counters,
                                 const CaptureTotals& totals);

// Blocks the termination signals in the calling thread (and so in every
// thread started after it) and starts the task that turns them into an
// orderly stop of capture.
void StartSignalHandling();

}  // namespace qz::agent
