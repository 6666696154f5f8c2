// The agent's entry: the start-up sequence, then capture until it ends.
#include "agent/run.h"
#include "agent/startup.h"

int main(int argc, char** argv) {
  qz::agent::Startup(argc, argv);
  qz::agent::StartSignalHandling();
  qz::agent::RunSnifferAgent(false);
  return 0;
}
