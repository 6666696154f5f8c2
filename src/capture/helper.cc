/*
 * Checks the mode of an executable file, starts it as a child process and reports how that process
 * ended. CheckExePermissions stands apart: Start does not call it, so callers wanting the check
 * run it first. Start passes the new pid to a shared HelperProcess, and Wait reaps it and sets
 * reaped_, which Kill and the destructor read before signalling because the system may reuse a
 * reaped pid.
 */
#include "capture/helper.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/log.h"

extern char** environ;

namespace qz::capture {

using core::Error;
using core::Status;

namespace {

std::string permString(mode_t mode) {
  static const char kChars[] = "rwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400 >> i)) s[i] = kChars[i % 3];
  }
  return s;
}

}  // namespace

Status CheckExePermissions(const std::string& path, bool exact) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(log::Sprintf("Could not stat() file %q: stat %s: %s", path, path, std::strerror(errno)));
  }
  const std::string actual = permString(st.st_mode);
  if (exact) {
    const std::string expected = "r-x------";
    if (actual != expected) {
      return Error(log::Sprintf("File permissions for %q are %q and expected %q", path, actual, expected));
    }
    return {};
  }
  // Each position holds either its own letter or '-', so comparing with '-' finds the extra bits.
  // Mode 0755 gives "rwxr-xr-x", whose last x exceeds the ceiling; 0700 passes.
  const std::string ceiling = "rwxr-xr--";
  for (int i = 0; i < 9; ++i) {
    if (actual[i] != '-' && ceiling[i] == '-') {
      return Error(log::Sprintf("File permissions for %q are %q and that's more permissive than %q", path, actual,
                                ceiling));
    }
  }
  return {};
}

core::Result<std::shared_ptr<HelperProcess>> HelperProcess::Start(const std::string& path,
                                                                  const std::vector<std::string>& args,
                                                                  int stdoutFd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is reported rather than errno.
  if (rc != 0) return Error(log::Sprintf("fork/exec %s: %s", path, std::strerror(rc)));
  return std::shared_ptr<HelperProcess>(new HelperProcess(pid));
}

HelperProcess::~HelperProcess() {
  // Without the waitpid a killed child would stay a zombie.
  if (!reaped_.load()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HelperProcess::Kill() {
  if (!reaped_.load()) ::kill(pid_, SIGKILL);
}

std::string HelperProcess::Wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, so neither Kill nor the destructor signals this pid afterwards.
  reaped_.store(true);
  if (r < 0) return std::string("wait: ") + std::strerror(errno);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "<nil>";
    return log::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string name = strsignal(sig) ? strsignal(sig) : "unknown";
    // strsignal capitalises its text, as in "Killed"; lowering the first letter gives "killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;  // "signal: killed", "signal: terminated"
  }
  return "<nil>";
}

}  // namespace qz::capture
