// Process-wide levelled logging.
//
// Every module logs through these functions. The level test comes first, so a
// disabled level costs one relaxed atomic load and no formatting. Lines go to
// one line writer (standard error by default; a rotating file or syslog once
// start-up chose one), which writes each line with one write call and
// serialises concurrent callers. All functions are safe from any thread;
// replacing the writer (SetWriter, UseLogfile, UseSyslog) is meant for
// start-up, before the worker tasks run.
//
// A line is "[LEVEL] text" while the level is below INFO and
// "[LEVEL] pid[N] text" at INFO or above, behind the writer's prefix (local
// date and time, then "file.cc:LINE: " in SOURCE mode); a line break is added
// unless the text ends with one.
//
// Two families of message functions:
//  - printf-style: Printf, Warnf, Debugf, Fatalf, Writef. Formatting is
//    type-aware (see log/format.h): arguments are rendered from their real
//    type whatever the verb says, and %v, %t and %q work as well.
//  - value lists: Println, Warnln, Debugln, Fatalln, Writeln separate values
//    by single spaces and end with a line break; Warn, Fatal, Debug, Print
//    concatenate them with a space only between two neighbours that are both
//    not text.
// Fatal* exit the process with status 1 after writing, even when the level
// is DISABLED and nothing is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"
#include "log/format.h"
#include "log/logfile.h"

namespace qz::log {

// Where a logging call was written. Like std::source_location, which the
// clang of this platform lacks; the builtins take the caller's position when
// used in a default argument.
struct SourceLoc {
  const char* file = "";
  unsigned lineNo = 0;
  static constexpr SourceLoc current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) noexcept {
    return SourceLoc{f, l};
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr unsigned line() const noexcept { return lineNo; }
};

using LogLevel = int;
constexpr LogLevel DISABLED = 0;
constexpr LogLevel FATAL = 1;
constexpr LogLevel ERROR = 2;
constexpr LogLevel WARN = 3;
constexpr LogLevel INFO = 4;
constexpr LogLevel VERBOSE = 5;
constexpr LogLevel DEBUG = 6;
constexpr LogLevel SOURCE = 7;

// The level's name, or nullptr for a value outside 0..7.
const char* LevelName(LogLevel level);

// Clamps to 0..7; SOURCE means DEBUG plus caller locations.
void SetLevel(int level);
LogLevel Level();

namespace detail {
extern std::atomic<int> g_level;
}  // namespace detail

inline bool Enabled(LogLevel level) { return detail::g_level.load(std::memory_order_relaxed) >= level; }

// Where finished lines go. WriteLine receives a complete line ending in '\n'
// and is called by one thread at a time.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
  // Syslog stamps its own time; other writers want the date and time prefix.
  virtual bool WantsTimestamp() const { return true; }
};

// Replaces the line writer (start-up only, before worker tasks log).
void SetWriter(std::unique_ptr<LineWriter> w);
// A writer onto a file descriptor (2 = standard error, the default).
std::unique_ptr<LineWriter> NewFdWriter(int fd);
// A writer onto a rotating log file that it owns.
std::unique_ptr<LineWriter> NewLogfileWriter(std::unique_ptr<logfile::Writer> file);
// A writer to the local syslog service: priority 6 (facility 0, severity
// informational), the given tag and the process id; no date or time in the
// line. `socketPath` empty means the system's usual sockets (/dev/log,
// /var/run/syslog, /var/run/log). Fails when no socket accepts a connection.
core::Result<std::unique_ptr<LineWriter>> NewSyslogWriter(const std::string& tag, const std::string& socketPath = "");

// Sends lines to a rotating log file (see log/logfile.h); the previous writer
// stays when the file cannot be opened.
core::Status UseLogfile(const std::string& path, const logfile::Options& opts = {});
// Sends lines to the local syslog service with the given tag; the previous
// writer stays when it cannot be reached.
core::Status UseSyslog(const std::string& tag);

// Start-up choice of destination from the options "log-type", "log-dir",
// "log-max-size" (megabytes of 10^6 bytes) and "log-max-backups":
//   "file"   -> UseLogfile(logDir/<name>_<hostId>.log), both captures on;
//   "syslog" -> UseSyslog("<name>_<hostId>");
//   "stderr" -> unchanged.
// Any other type, or a failure to open the destination, is returned as an
// error whose message is the text to hand to Fatal.
core::Status SetupFromOptions(const std::string& logType, const std::string& logDir, const std::string& name,
                              int64_t hostId, int64_t maxSizeMB, int maxBackups);
// logDir joined with "<name>_<hostId>.log".
std::string LogfilePath(const std::string& logDir, const std::string& name, int64_t hostId);

// What Fatal* calls after writing; tests replace it to observe the exit. If
// it returns, the process exits with the status all the same.
using ExitFunc = void (*)(int status);
void SetExitFunc(ExitFunc f);

// A format string that remembers where it was written.
struct Fmt {
  std::string_view str;
  SourceLoc loc;
  Fmt(const char* s, SourceLoc l = SourceLoc::current()) : str(s), loc(l) {}
  Fmt(const std::string& s, SourceLoc l = SourceLoc::current()) : str(s), loc(l) {}
  Fmt(std::string_view s, SourceLoc l = SourceLoc::current()) : str(s), loc(l) {}
};

// The first value of a value-list call, carrying the caller's location. (The
// value-list functions take it as an ordinary parameter so that a call with
// one plain variable, `Warn(err);`, stays a call.)
struct First {
  detail::Arg arg;
  SourceLoc loc;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, First>)
  First(const T& v, SourceLoc l = SourceLoc::current())  // NOLINT: implicit by design
      : arg(detail::makeArg(v)), loc(l) {}
};

// A level for Writeln, carrying the caller's location.
struct LevelAt {
  LogLevel level;
  SourceLoc loc;
  LevelAt(LogLevel l, SourceLoc at = SourceLoc::current())  // NOLINT: implicit by design
      : level(l), loc(at) {}
};

namespace detail {

void emit(LogLevel level, const SourceLoc& loc, std::string_view text);
[[noreturn]] void exitFatal();

template <class... A>
std::string lnText(const First& first, const A&... rest) {
  const Arg args[] = {first.arg, makeArg(rest)...};
  return joinLn(args, 1 + sizeof...(A));
}
template <class... A>
std::string catText(const First& first, const A&... rest) {
  const Arg args[] = {first.arg, makeArg(rest)...};
  return joinCat(args, 1 + sizeof...(A));
}

}  // namespace detail

// Builds the text as the printf-style functions do; handy for error messages.
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  return detail::Sprintf(fmt, a...);
}

// printf-style functions.
template <class... A>
void Writef(LogLevel level, Fmt f, const A&... a) {
  if (!Enabled(level)) return;
  detail::emit(level, f.loc, detail::Sprintf(f.str, a...));
}
template <class... A>
void Debugf(Fmt f, const A&... a) {
  if (!Enabled(DEBUG)) return;
  detail::emit(DEBUG, f.loc, detail::Sprintf(f.str, a...));
}
template <class... A>
void Printf(Fmt f, const A&... a) {
  if (!Enabled(INFO)) return;
  detail::emit(INFO, f.loc, detail::Sprintf(f.str, a...));
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
  if (!Enabled(WARN)) return;
  detail::emit(WARN, f.loc, detail::Sprintf(f.str, a...));
}
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  if (Enabled(FATAL)) detail::emit(FATAL, f.loc, detail::Sprintf(f.str, a...));
  detail::exitFatal();
}

// Value-list functions, each with a form for no values at all.
#define QZ_LOG_VALUE_FN(Name, Level, Text)                                              \
  template <class... A>                                                                 \
  void Name(First first, const A&... rest) {                                            \
    if (Enabled(Level)) detail::emit(Level, first.loc, detail::Text(first, rest...));   \
  }                                                                                     \
  inline void Name(SourceLoc loc = SourceLoc::current()) {        \
    if (Enabled(Level)) detail::emit(Level, loc, detail::Text##Empty);                  \
  }
#define QZ_LOG_FATAL_FN(Name, Text)                                                     \
  template <class... A>                                                                 \
  [[noreturn]] void Name(First first, const A&... rest) {                               \
    if (Enabled(FATAL)) detail::emit(FATAL, first.loc, detail::Text(first, rest...));   \
    detail::exitFatal();                                                                \
  }                                                                                     \
  [[noreturn]] inline void Name(SourceLoc loc = SourceLoc::current()) { \
    if (Enabled(FATAL)) detail::emit(FATAL, loc, detail::Text##Empty);                  \
    detail::exitFatal();                                                                \
  }

namespace detail {
inline constexpr std::string_view lnTextEmpty = "\n";
inline constexpr std::string_view catTextEmpty = "";
}  // namespace detail

QZ_LOG_VALUE_FN(Debugln, DEBUG, lnText)
QZ_LOG_VALUE_FN(Debug, DEBUG, catText)
QZ_LOG_VALUE_FN(Println, INFO, lnText)
QZ_LOG_VALUE_FN(Print, INFO, catText)
QZ_LOG_VALUE_FN(Warnln, WARN, lnText)
QZ_LOG_VALUE_FN(Warn, WARN, catText)
QZ_LOG_FATAL_FN(Fatalln, lnText)
QZ_LOG_FATAL_FN(Fatal, catText)
#undef QZ_LOG_VALUE_FN
#undef QZ_LOG_FATAL_FN

template <class... A>
void Writeln(LevelAt level, const A&... a) {
  if (!Enabled(level.level)) return;
  if constexpr (sizeof...(A) == 0) {
    detail::emit(level.level, level.loc, detail::lnTextEmpty);
  } else {
    const detail::Arg args[] = {detail::makeArg(a)...};
    detail::emit(level.level, level.loc, detail::joinLn(args, sizeof...(A)));
  }
}

// The module's logging as an object, for code that takes a logger. Every
// method forwards to the function of the same name; Debug and Print format
// like Warn, at their own levels.
struct Logger {
  template <class... A>
  void Debugf(Fmt f, const A&... a) const { log::Debugf(f, a...); }
  template <class... A>
  void Printf(Fmt f, const A&... a) const { log::Printf(f, a...); }
  template <class... A>
  void Warnf(Fmt f, const A&... a) const { log::Warnf(f, a...); }
  template <class... A>
  [[noreturn]] void Fatalf(Fmt f, const A&... a) const { log::Fatalf(f, a...); }

  template <class... A>
  void Debug(First first, const A&... rest) const { log::Debug(first, rest...); }
  template <class... A>
  void Debugln(First first, const A&... rest) const { log::Debugln(first, rest...); }
  template <class... A>
  void Print(First first, const A&... rest) const { log::Print(first, rest...); }
  template <class... A>
  void Println(First first, const A&... rest) const { log::Println(first, rest...); }
  template <class... A>
  void Warn(First first, const A&... rest) const { log::Warn(first, rest...); }
  template <class... A>
  void Warnln(First first, const A&... rest) const { log::Warnln(first, rest...); }
  template <class... A>
  [[noreturn]] void Fatal(First first, const A&... rest) const { log::Fatal(first, rest...); }
  template <class... A>
  [[noreturn]] void Fatalln(First first, const A&... rest) const { log::Fatalln(first, rest...); }

  void Debug(SourceLoc loc = SourceLoc::current()) const { log::Debug(loc); }
  void Debugln(SourceLoc loc = SourceLoc::current()) const { log::Debugln(loc); }
  void Print(SourceLoc loc = SourceLoc::current()) const { log::Print(loc); }
  void Println(SourceLoc loc = SourceLoc::current()) const { log::Println(loc); }
  void Warn(SourceLoc loc = SourceLoc::current()) const { log::Warn(loc); }
  void Warnln(SourceLoc loc = SourceLoc::current()) const { log::Warnln(loc); }
  [[noreturn]] void Fatal(SourceLoc loc = SourceLoc::current()) const { log::Fatal(loc); }
  [[noreturn]] void Fatalln(SourceLoc loc = SourceLoc::current()) const {
    log::Fatalln(loc);
  }
};

}  // namespace qz::log
