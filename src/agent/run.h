// The agent's run orchestration: starts the tasks, opens the capture chosen
// by the settings (capture file, capture helper or live device), runs it on
// the calling task until it ends and shuts down in order.
#pragma once

#include <cstdint>
#include <string>

#include "capture/packet.h"

namespace qz::agent {

// What the capture loop saw; printed when capture ends.
struct CaptureSummary {
  std::string device;
  capture::Stat counters;
  std::uint64_t packets = 0;
  std::uint64_t payloadBytes = 0;
  std::uint64_t requestPackets = 0;
  std::uint64_t responsePackets = 0;
};

// Returns after capture ended and every task stopped.
void RunSnifferAgent(bool measureSetupLatency);

// Text of the end-of-capture report: frames by decode status.
std::string FormatCaptureSummary(const CaptureSummary& s);

// Blocks the termination signals in the calling thread (and so in every
// thread started after it) and starts the task that turns them into an
// orderly stop of capture.
void StartSignalHandling();

}  // namespace qz::agent
