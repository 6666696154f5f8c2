/*
 * Turns a message that has passed its level test into one line and hands it to the current writer.
 * emit builds the line under g_mu, the lock SetWriter also takes, so a writer is not replaced in
 * the middle of a line. UseLogfile and UseSyslog construct the new writer first and install it
 * only on success. The level and the source flag are atomics, so Level reads without the lock.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/sync.h"

namespace qz::log {

namespace detail {
std::atomic<int> g_level{INFO};
}  // namespace detail

namespace {

// Indexed by level in LevelName, so the order must match the constants 0 to 7.
constexpr const char* kLevelNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};

class FdWriter : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // write may accept only part of the line, so the loop continues from the first unwritten
      // byte.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the line is lost; logging never fails its caller
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class LogfileWriter : public LineWriter {
 public:
  explicit LogfileWriter(std::unique_ptr<logfile::Writer> f) : file_(std::move(f)) {}
  // A failed reopen loses this line; the next line tries again.
  void WriteLine(std::string_view line) override { (void)file_->Write(line); }

 private:
  std::unique_ptr<logfile::Writer> file_;
};

// The process's one log: a lock that serialises lines, and where they go.
core::Mutex g_mu;
// emit calls through this pointer without a null test, so SetWriter must be given a real writer.
std::unique_ptr<LineWriter> g_writer QZ_GUARDED_BY(g_mu) = std::make_unique<FdWriter>(2);
std::atomic<bool> g_source{false};
std::atomic<ExitFunc> g_exit{nullptr};

}  // namespace

const char* LevelName(LogLevel level) {
  if (level < 0 || level > SOURCE) return nullptr;
  return kLevelNames[level];
}

void SetLevel(int level) {
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  core::MutexLock lk(g_mu);
  // SOURCE is stored as two values: SetLevel(9) clamps to 7, sets g_source and stores level 6, so
  // Level() then returns DEBUG.
  g_source.store(level == SOURCE);
  detail::g_level.store(level == SOURCE ? DEBUG : level);
}

LogLevel Level() { return detail::g_level.load(std::memory_order_relaxed); }

void SetWriter(std::unique_ptr<LineWriter> w) {
  core::MutexLock lk(g_mu);
  // The assignment destroys the old writer while the lock is held, when no emit can be using it.
  g_writer = std::move(w);
}

std::unique_ptr<LineWriter> NewFdWriter(int fd) { return std::make_unique<FdWriter>(fd); }

std::unique_ptr<LineWriter> NewLogfileWriter(std::unique_ptr<logfile::Writer> file) {
  return std::make_unique<LogfileWriter>(std::move(file));
}

core::Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  auto f = logfile::New(path, opts);
  if (!f) return f.status();
  SetWriter(NewLogfileWriter(std::move(f).value()));
  return core::Status::Ok();
}

core::Status UseSyslog(const std::string& tag) {
  auto w = NewSyslogWriter(tag);
  if (!w) return w.status();
  SetWriter(std::move(w).value());
  return core::Status::Ok();
}

std::string LogfilePath(const std::string& logDir, const std::string& name, int64_t hostId) {
  std::filesystem::path p = std::filesystem::path(logDir) / (name + "_" + std::to_string(hostId) + ".log");
  return p.lexically_normal().string();
}

core::Status SetupFromOptions(const std::string& logType, const std::string& logDir, const std::string& name,
                              int64_t hostId, int64_t maxSizeMB, int maxBackups) {
  if (logType == "file") {
    logfile::Options o;
    // 100 gives 100,000,000 bytes; 0 gives 0, which the file writer treats as no size limit.
    o.MaxSize = maxSizeMB * 1000 * 1000;
    o.MaxBackups = maxBackups;
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    return UseLogfile(LogfilePath(logDir, name, hostId), o);
  }
  if (logType == "syslog") return UseSyslog(name + "_" + std::to_string(hostId));
  if (logType == "stderr") return core::Status::Ok();
  return core::Error("illegal value for --log-type:" + logType);
}

void SetExitFunc(ExitFunc f) { g_exit.store(f); }

namespace detail {

void emit(LogLevel level, const SourceLoc& loc, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 64);
  core::MutexLock lk(g_mu);
  if (g_writer->WantsTimestamp()) {
    time_t now = ::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char ts[32];
    line.append(ts, std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tmv));
  }
  if (g_source.load()) {
    std::string_view file = loc.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += file;
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += '[';
  const char* name = LevelName(level);
  line += name ? name : "?";
  line += "] ";
  // Tests the configured level, not the message's: a WARN line also carries the pid when the level
  // is INFO.
  if (Level() >= INFO) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += text;
  // back() is valid even for empty text because the level prefix is already in the line.
  if (line.back() != '\n') line += '\n';
  g_writer->WriteLine(line);
}

void exitFatal() {
  if (auto f = g_exit.load()) f(1);
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output is flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace detail

}  // namespace qz::log
