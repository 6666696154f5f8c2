#include "agent/fatal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qz::agent {

void ExitFatal(int code, std::string_view text, log::SourceLoc loc) {
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(code);
  }).detach();
  if (log::Enabled(log::FATAL)) {
    std::string line(text);
    // The process id is part of every fatal line, whatever the level.
    if (!log::Enabled(log::INFO)) line = "pid[" + std::to_string(::getpid()) + "] " + line;
    log::detail::emit(log::FATAL, loc, line);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace qz::agent
