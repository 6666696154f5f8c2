// The agent's entry: the start-up sequence, then capture until it ends.
#include "agent/run.h"
#include "agent/shutdown.h"
#include "agent/startup.h"
#include "agent/supervise.h"
#include "host/sysinfo.h"

int main(int argc, char** argv) {
  qz::agent::BlockShutdownSignals();
  // Which process counters work on this host, probed on the agent itself
  // while it has one thread: the descriptor counter's buffer is not shared.
  qz::host::StartupProcessCounters();
  qz::agent::StartUptimeCounter();
  try {
    // Signals are taken from the start, so that one during start-up (a
    // configuration fetch from a service that does not answer) still ends
    // the process within the bound.
    auto shutdown = std::make_shared<qz::agent::SignalShutdown>();
    qz::agent::StartSignalHandling(shutdown);
    qz::agent::Service service;
    qz::agent::Startup(argc, argv, service);
    // The trackers of this process, which a signal or the end of any one
    // capture stops together.
    auto trackers = std::make_shared<qz::tcp::TrackerRegistry>();
    qz::agent::RunSnifferAgent(false, trackers, service, *shutdown);
    shutdown->AwaitIfInProgress();
  } catch (...) {
    qz::agent::CatchPanic();
  }
  return 0;
}
