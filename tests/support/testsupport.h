// Small helpers shared by the test executables.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qz::testing {

// A fresh directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Directory of bundled test data (data/ at the top of the source tree).
std::string DataDir();

// How long a test waits for something that should happen soon. Generous: it
// only runs out when the thing never happens, and a loaded machine running
// sanitizer builds can be many times slower than an idle one.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Checks `cond` every millisecond until it holds (true) or `limit` passes
// (false).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience);

// A UDP or TCP socket bound to a free port of 127.0.0.1 (its number in
// *port); the caller closes it. A TCP one is not listening yet.
int BoundUdpSocket(int* port);
int BoundTcpSocket(int* port);
// A port of 127.0.0.1 that was free a moment ago (bound and released).
int FreeUdpPort();

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `text` as the whole file, creating its missing directories.
void WriteFile(const std::string& path, const std::string& text);

// Waits until the file holds `text` (true), or the child `pid` ended or
// `limit` passed (false). For a child whose output goes to a file: the line
// it prints once it serves is its readiness signal. The child is not reaped.
bool WaitForText(const std::string& path, const std::string& text, pid_t pid,
                 std::chrono::milliseconds limit = kPatience);

// Starts `args` (args[0] a path) with this process's environment, standard
// input from /dev/null and standard output and error into the files `out`
// and `err`. The pid, or -1.
int SpawnWithOutput(const std::vector<std::string>& args, const std::string& out, const std::string& err);

// Waits for `pid` to end: its exit status, or 128 + the signal.
int WaitExit(int pid);

}  // namespace qz::testing
