// Keeping the agent process well-behaved as a long-running service: the
// robust runner that restarts a crashed task but gives up when it crashes
// too often, last-resort handling of a crash of the main task, fatal exits
// with fixed statuses, the lock file that keeps a second copy for the same
// host from running, detection of the agents' supervisor, and the uptime
// counter.
//
// Threads: Run belongs to the task that calls it; everything else may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/fatal.h"
#include "api/checkin.h"
#include "core/result.h"
#include "core/task.h"
#include "log/log.h"

namespace qz::agent {

// Options of the robust runner.
struct RunOptions {
  using Clock = std::chrono::steady_clock;

  double RateLimit = 0;                 // crashes per second; 0 means 1
  std::chrono::nanoseconds Timeout{0};  // how long the rate may stay above the limit; 0 means 1 s
  std::chrono::nanoseconds RetryDelay{0};  // wait before rerunning; 0 means none
  bool PrintStack = false;              // log each crash and its stack through Logger
  // Receives each crash report; empty writes a plain line to standard error.
  std::function<void(const std::string& text)> Logger;

  // The clock and the sleep; empty means the real ones. Tests replace them
  // so as to crash a task at chosen moments without waiting.
  std::function<Clock::time_point()> Now;
  std::function<void(std::chrono::nanoseconds)> Sleep;
};

// Runs `task` until it returns normally and returns how often it crashed
// (threw anything). A crash is logged and the task rerun at once, unless
// the crash rate, a moving average over Timeout, has stayed above RateLimit
// for Timeout or longer: then Run throws
// core::Panic("giving up after N errors at R/sec since T"), which it does
// not catch itself, so that at the top of a task it ends the process.
int Run(const std::function<void()>& task, RunOptions opts);

// The agent's options: "robust-rate", "robust-timeout", each crash logged
// with its stack at WARN.
RunOptions AgentRunOptions();

// Starts a task named `name` that runs `task` under Run with the agent's
// options.
void GoRobust(std::string name, std::function<void()> task);
void GoRobust(std::string name, std::shared_ptr<api::checkin::State> state, std::function<void()> task);
// The same as a task the caller joins.
core::Task RobustTask(std::string name, std::function<void()> task);
// The same for a task with a check-in handle: a run left by an exception
// records "Error", and the handle is exited once the runner ends (the task
// returned, or the runner gave up), not by a run that is restarted, which
// reports on the same handle.
core::Task RobustTask(std::string name, std::shared_ptr<api::checkin::State> state, std::function<void()> task);

// The calling thread's stack, one frame a line, names demangled where the
// binary exports them.
std::string CurrentStack();

// The text of an exception: what() of a std::exception, else
// "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

// For the main task's outermost catch: writes the FATAL line
// "PANIC: <what>" with the stack and exits with status 125 (within 5
// seconds even if writing blocks).
[[noreturn]] void CatchPanic(std::string_view what, log::SourceLoc loc = log::SourceLoc::current());
// The same for the exception being handled; call it inside a catch block.
[[noreturn]] void CatchPanic(log::SourceLoc loc = log::SourceLoc::current());

// Log at FATAL and exit with `code`, as ExitFatal: values separated by
// spaces, or printf-style.
template <class... A>
[[noreturn]] void Fatalln(int code, log::First first, const A&... rest) {
  ExitFatal(code, log::detail::lnText(first, rest...), first.loc);
}
template <class... A>
[[noreturn]] void Fatalf(int code, log::Fmt f, const A&... a) {
  ExitFatal(code, log::Sprintf(f.str, a...), f.loc);
}

// The lock file's directory could not be created: the caller ends with a
// configuration error (status 1) rather than "another instance".
inline constexpr core::Code kLockDirError = core::Code::kFailedPrecondition;

// Creates `dir` with its parents (0755) and takes an exclusive advisory lock
// on `dir`/`name` (created 0400 when missing), without waiting. Returns the
// open descriptor, which must stay open for the life of the process. Errors:
// kLockDirError with "error creating locking directory (<dir>): <reason>";
// kUnavailable when another open of the file (another process) holds the
// lock; the open's error otherwise.
core::Result<int> LockProcess(const std::string& dir, const std::string& name);

// Switches `fd` to blocking mode and takes an exclusive advisory lock
// without waiting: kUnavailable when it is held elsewhere, kInvalidArgument
// for a bad descriptor.
core::Status LockFile_NoBlock(int fd);

// Whether the agents' supervisor started this process: the environment
// variable "__QZ_SUPERVISOR" is non-empty. Read once; the first call logs it
// at DEBUG.
bool IsSupervisorChild();

// The same check with its own environment lookup, for tests.
class SupervisorCheck {
 public:
  using Lookup = std::function<const char*(const char* name)>;
  explicit SupervisorCheck(Lookup lookup) : lookup_(std::move(lookup)) {}
  bool Get();

 private:
  Lookup lookup_;
  std::once_flag once_;
  bool value_ = false;
};

// Seconds since the process started, plus 1; read without locking. Readers
// compare successive values to act at most once per second.
std::uint32_t Uptime();
// Starts the task that advances Uptime once a second. Later calls do
// nothing.
void StartUptimeCounter();

}  // namespace qz::agent
