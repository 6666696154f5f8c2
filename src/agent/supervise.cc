/*
 * Keeps the agent's background tasks running and holds the process-level helpers around them:
 * crash reports, the single-instance lock, the supervisor check and the uptime count. GoRobust and
 * RobustTask wrap a function in a core::Task whose body is Run, which calls the function again
 * after each exception. Run gives up by throwing core::Panic once the crash rate has stayed over
 * its limit for longer than the grace time. The retry options are copied from the process settings
 * when a task is made, so start-up must have filled those first.
 */
#include "agent/supervise.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "agent/settings.h"
#include "analytics/ewma.h"
#include "core/task.h"

namespace qz::agent {

namespace {

using Clock = RunOptions::Clock;
using std::chrono::duration;

// The wall-clock time of `t`, a point of the runner's clock whose present
// is `now`, as local time with the offset from UTC.
std::string wallText(Clock::time_point t, Clock::time_point now) {
  // The two clocks share no epoch, so only the distance between t and now is carried over: a point
  // 3 seconds before now becomes the system time 3 seconds ago.
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  return log::Sprintf("%s.%06d %s", date, static_cast<int>(micros), zone);
}

// Adds the newline first so that text and line end go out in a single write.
void stderrLine(const std::string& text) {
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)!::write(2, line.data(), line.size());
}

// One line of backtrace_symbols ("file(symbol+0x1f) [0x...]") with the
// symbol demangled when it is a C++ name.
std::string demangleFrame(const char* frame) {
  std::string line(frame);
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  // Frames without a symbol, such as "file(+0x1f)", are returned unchanged. Otherwise
  // "qz(_ZN2qz3RunEv+0x1f)" becomes "qz(qz::Run()+0x1f)".
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

// Never kLockDirError, which stands for the directory alone.
core::Code codeOfErrno(int err) {
  switch (err) {
    // What a non-blocking flock reports when another holder has the lock, so callers can tell a
    // second instance from a real failure.
    case EWOULDBLOCK: return core::Code::kUnavailable;
    case EBADF: return core::Code::kInvalidArgument;
    case ENOENT: return core::Code::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return core::Code::kPermissionDenied;
    default: return core::Code::kUnknown;
  }
}

core::Error errnoError(const std::string& what, int err) {
  return core::Error(codeOfErrno(err), what + ": " + std::strerror(err));
}

// `path` and its missing parents as directories with `mode`: 0 or an errno.
int mkdirAll(std::string path, mode_t mode) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const auto slash = path.rfind('/');
  // The recursion ends at an existing ancestor, at the root, or at a relative name without a
  // slash.
  if (slash != std::string::npos && slash > 0) {
    if (const int err = mkdirAll(path.substr(0, slash), mode); err != 0) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    // Somebody else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
  }
  return 0;
}

// Starts at 1, so Uptime() gives 1 until the counter task has completed its first second.
std::atomic<std::uint32_t> g_uptime{1};

// Runs `task` once: what it threw, or null when it returned. Kept out of
// line so that the stack is taken in Run's ordinary code: the compiler moves
// catch blocks into a separate local section whose frames have no name.
[[gnu::noinline]] std::exception_ptr runOnce(const std::function<void()>& task) {
  try {
    task();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

// Returns the number of crashes once the task returns normally. A task that keeps throwing at a
// tolerable rate is restarted without end.
int Run(const std::function<void()>& task, RunOptions o) {
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == std::chrono::nanoseconds::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Now) o.Now = [] { return Clock::now(); };
  if (!o.Sleep) o.Sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!o.Logger) o.Logger = stderrLine;

  auto rate = analytics::NewMovingAverage(duration<double>(o.Timeout).count());
  // The first crash is measured from the start of Run: a task failing after 0.25 seconds counts as
  // 4 per second.
  Clock::time_point lastCrash = o.Now();
  bool withinLimit = true;
  bool inGrace = false;  // the violation started less than Timeout ago
  Clock::time_point violationStart{};
  int crashes = 0;
  for (;;) {
    const std::exception_ptr crash = runOnce(task);
    if (!crash) return crashes;
    const std::string what = ExceptionText(crash);
    // Taken after the exception was caught, so it shows who called Run, not where the task threw.
    const std::string stack = o.PrintStack ? CurrentStack() : std::string();
    ++crashes;
    const Clock::time_point now = o.Now();
    const double since = duration<double>(now - lastCrash).count();
    // Two crashes at the same clock reading would divide by zero; such a crash is counted but
    // leaves the rate and the limit state as they were.
    if (since > 0) {
      rate->Add(1 / since);
      if (rate->Value() > o.RateLimit) {
        // The start is noted only on crossing the limit. With a Timeout of 5 seconds and a
        // crossing at 100, a crash at 103 is still in grace and one at 105 gives up, unless the
        // rate fell back in between, which starts a new violation later.
        if (withinLimit) violationStart = now;
        inGrace = now < violationStart + o.Timeout;
        withinLimit = false;
      } else {
        withinLimit = true;
      }
    }
    lastCrash = now;
    if (!withinLimit && !inGrace) {
      // Thrown outside runOnce, so it leaves Run and is not retried.
      throw core::Panic(log::Sprintf("giving up after %d errors at %.2f/sec since %s", crashes, rate->Value(),
                                     wallText(violationStart, now)));
    }
    // PrintStack controls the whole message, not just the stack; without it crashes are retried
    // silently.
    if (o.PrintStack) o.Logger(log::Sprintf("[robustly] %v\n%s", what, stack));
    if (o.RetryDelay > std::chrono::nanoseconds::zero()) o.Sleep(o.RetryDelay);
  }
}

RunOptions AgentRunOptions() {
  const Settings& s = Current();
  RunOptions o;
  o.RateLimit = s.RobustRate;
  o.Timeout = s.RobustTimeout;
  o.PrintStack = true;
  o.Logger = [](const std::string& text) { log::Warnln(text); };
  return o;
}

// Detached tasks cannot be joined through a handle, so whatever the function refers to must stay
// alive by itself.
void GoRobust(std::string name, std::function<void()> task) { RobustTask(std::move(name), std::move(task)).Detach(); }

void GoRobust(std::string name, std::shared_ptr<api::checkin::State> state, std::function<void()> task) {
  RobustTask(std::move(name), std::move(state), std::move(task)).Detach();
}

core::Task RobustTask(std::string name, std::function<void()> task) {
  // The options are read here on the creating thread, not when the task begins to run.
  return core::Task(std::move(name), [task = std::move(task), opts = AgentRunOptions()] { (void)Run(task, opts); });
}

core::Task RobustTask(std::string name, std::shared_ptr<api::checkin::State> state, std::function<void()> task) {
  return core::Task(std::move(name), [task = std::move(task), state = std::move(state), opts = AgentRunOptions()] {
    // Stands outside Run so that it spans all restarts and is destroyed once, when Run returns or
    // throws.
    api::checkin::ExitGuard exit(state);
    (void)Run(
        [&] {
          try {
            task();
          } catch (...) {
            // Marks each crash on the check-in, then rethrows, because Run only counts and retries
            // what reaches it. The state may be null.
            if (state && !state->Exited()) state->Error("");
            throw;
          }
        },
        opts);
  });
}

std::string CurrentStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one allocated block that includes the strings, so a single free
  // releases everything. If it returns null, raw addresses are printed instead.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += "  ";
    out += symbols ? demangleFrame(symbols.get()[i]) : log::Sprintf("%p", frames[i]);
  }
  return out;
}

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return "unknown exception";
  try {
    // Rethrowing is the way to reach the type behind an exception_ptr; the text is copied out
    // before the exception is released.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void CatchPanic(std::string_view what, log::SourceLoc loc) {
  ExitFatal(125, "PANIC: " + std::string(what) + "\n" + CurrentStack(), loc);
}

// Call it from a catch block; elsewhere there is no current exception and the text is just
// "unknown exception".
void CatchPanic(log::SourceLoc loc) { CatchPanic(ExceptionText(std::current_exception()), loc); }

// The returned descriptor holds the lock, so the caller must keep it open for as long as the
// process should count as running.
core::Result<int> LockProcess(const std::string& dir, const std::string& name) {
  if (const int err = mkdirAll(dir, 0755); err != 0) {
    return core::Error(kLockDirError, log::Sprintf("error creating locking directory (%s): %s", dir, std::strerror(err)));
  }
  const std::string path = dir + "/" + name;
  // Close-on-exec: a child such as the capture helper must not keep the
  // lock after the agent is gone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return errnoError("open " + path, errno);
  if (core::Status st = LockFile_NoBlock(fd); !st.ok()) {
    ::close(fd);
    return st.error();
  }
  return fd;
}

core::Status LockFile_NoBlock(int fd) {
  if (fd < 0) return errnoError("flock", EBADF);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errnoError("fcntl", errno);
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return errnoError("fcntl", errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return core::Status::Ok();
    // Only an interrupted call is repeated; a lock held elsewhere returns immediately as
    // kUnavailable.
    if (errno != EINTR) return errnoError("flock", errno);
  }
}

bool SupervisorCheck::Get() {
  // The variable is read once and later changes to the environment go unnoticed. Any non-empty
  // value counts, even "0".
  std::call_once(once_, [this] {
    const char* v = lookup_ ? lookup_("__QZ_SUPERVISOR") : nullptr;
    value_ = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild %v", value_);
  });
  return value_;
}

bool IsSupervisorChild() {
  static SupervisorCheck check([](const char* name) -> const char* { return std::getenv(name); });
  return check.Get();
}

std::uint32_t Uptime() { return g_uptime.load(std::memory_order_relaxed); }

void StartUptimeCounter() {
  static std::once_flag once;
  // A second counter task would make the count run at double speed, so further calls do nothing.
  std::call_once(once, [] {
    core::Go("uptime", [] {
      // Sleeping until fixed points keeps the count from drifting behind the
      // seconds as a sleep per round would.
      auto next = Clock::now();
      for (;;) {
        // After a stall of some seconds the missed points already lie in the past, so the sleeps
        // return at once and the count catches up.
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        g_uptime.fetch_add(1, std::memory_order_relaxed);
      }
    });
  });
}

}  // namespace qz::agent
