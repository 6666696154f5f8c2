// The agent's entry: the start-up sequence, then capture until it ends.
#include "agent/run.h"
#include "agent/startup.h"
#include "host/sysinfo.h"

int main(int argc, char** argv) {
  qz::agent::BlockShutdownSignals();
  // Which process counters work on this host, probed on the agent itself
  // while it has one thread: the descriptor counter's buffer is not shared.
  qz::host::StartupProcessCounters();
  qz::agent::Service service;
  qz::agent::Startup(argc, argv, service);
  // The trackers of this process, which a signal or the end of any one
  // capture stops together.
  auto trackers = std::make_shared<qz::tcp::TrackerRegistry>();
  qz::agent::StartSignalHandling(trackers, service);
  qz::agent::RunSnifferAgent(false, trackers, service);
  return 0;
}
