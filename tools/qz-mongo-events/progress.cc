#include "progress.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qz::events {
namespace {

constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kEvery = std::chrono::milliseconds(500);

// The read offset of this process's open file (dev, ino): libpcap keeps
// its own handle, so the offset is read from /proc rather than asked for.
// 0 when the file is not open (yet).
std::uint64_t readOffset(std::uint64_t dev, std::uint64_t ino) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  std::uint64_t pos = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((std::string("/proc/self/fd/") + e->d_name).c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string key;
    std::uint64_t v = 0;
    while (info >> key >> v) {
      if (key == "pos:") {
        pos = std::max(pos, v);
        break;
      }
    }
  }
  ::closedir(d);
  return pos;
}

std::string size(std::uint64_t b) {
  char buf[32];
  if (b >= (1ULL << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(b) / (1ULL << 30));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(b) / (1ULL << 20));
  }
  return buf;
}

}  // namespace

Progress::Progress(Mode mode, std::function<std::uint64_t()> events)
    : mode_(mode), terminal_(::isatty(STDERR_FILENO) == 1), events_(std::move(events)) {
  if (mode_ == Mode::kAuto && !terminal_) mode_ = Mode::kNever;
  if (mode_ != Mode::kNever) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Progress::Begin(const std::string& name, const std::string& path, const std::string& phase) {
  if (mode_ == Mode::kNever) return;
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::lock_guard<std::mutex> lk(mu_);
  name_ = name;
  path_ = path;
  phase_ = phase;
  size_ = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  dev_ = known ? static_cast<std::uint64_t>(st.st_dev) : 0;
  ino_ = known ? static_cast<std::uint64_t>(st.st_ino) : 0;
  began_ = std::chrono::steady_clock::now();
  active_ = true;
  shown_ = false;
  cv_.notify_all();
}

void Progress::End() {
  if (mode_ == Mode::kNever) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (!active_) return;
  if (shown_ || mode_ == Mode::kAlways) show(true);
  active_ = false;
}

void Progress::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, kEvery);
    if (stop_ || !active_) continue;
    const auto now = std::chrono::steady_clock::now();
    if (mode_ == Mode::kAuto && now - began_ < kQuiet) continue;
    // Woken early by Begin: the first line comes a period after it.
    if (now - std::max(began_, shownAt_) < kEvery) continue;
    show(false);
  }
}

// Called with mu_ held.
void Progress::show(bool final) {
  const std::uint64_t at = final ? size_ : std::min(readOffset(dev_, ino_), size_);
  char line[512];
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  // The final line leaves the events out: the last of them may still be on
  // their way to the printer when reading ends.
  char events[48] = "";
  if (!final) std::snprintf(events, sizeof events, ", %" PRIu64 " events", events_());
  if (size_ > 0) {
    std::snprintf(line, sizeof line, "qz-mongo-events: %s: %s %3.0f%% (%s of %s)%s, %.1f s", name_.c_str(),
                  phase_.c_str(), 100.0 * static_cast<double>(at) / static_cast<double>(size_), size(at).c_str(),
                  size(size_).c_str(), events, secs);
  } else {
    std::snprintf(line, sizeof line, "qz-mongo-events: %s: %s%s, %.1f s", name_.c_str(), phase_.c_str(), events,
                  secs);
  }
  // On a terminal the line is rewritten in place and cleared at the end, so
  // it never mixes with what remains on the screen.
  if (terminal_ && mode_ == Mode::kAuto) {
    if (final) {
      std::fprintf(stderr, "\r\033[K");
    } else {
      std::fprintf(stderr, "\r\033[K%s", line);
    }
  } else {
    std::fprintf(stderr, "%s%s\n", line, final ? " done" : "");
  }
  std::fflush(stderr);
  shown_ = true;
  shownAt_ = std::chrono::steady_clock::now();
}

}  // namespace qz::events
