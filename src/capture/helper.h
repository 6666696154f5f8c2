// The capture helper: an unprivileged program that captures on every device
// and writes a pcap stream to its standard output, which the agent reads
// through a pipe when it may not capture itself.
//
// HelperProcess starts it, can kill it (idempotent, from any thread) and
// waits for it on one thread; CheckExePermissions refuses a helper file that
// others could replace or run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace qz::capture {

// exact: mode must be r-x------. Otherwise no permission beyond rwxr-xr--.
core::Status CheckExePermissions(const std::string& path, bool exact);

class HelperProcess {
 public:
  // Starts `path` with `args` (argv[1..]), standard output on `stdoutFd`,
  // standard error and environment inherited.
  static core::Result<std::shared_ptr<HelperProcess>> Start(const std::string& path,
                                                            const std::vector<std::string>& args, int stdoutFd);
  ~HelperProcess();

  // Sends SIGKILL unless the process was already reaped.
  void Kill();
  // Blocks until the process ends; returns how it ended as text:
  // "<nil>" for status 0, "exit status N" or "signal: <name>".
  std::string Wait();
  pid_t Pid() const { return pid_; }

 private:
  explicit HelperProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::atomic<bool> reaped_{false};
};

}  // namespace qz::capture
