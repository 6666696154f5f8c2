/*
 * Appends data to a log file and moves the file aside to a minute-stamped backup when the next
 * write would exceed the size limit. Write first runs check, which compares the file at the path
 * with the open one, rotates if needed and opens a file whenever fd_ is negative. rotate prunes
 * old backups through ListBackups, then names the new one after the last. No lock is taken here,
 * so callers must serialise their use of a Writer.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace qz::log::logfile {

using core::Error;
using core::Result;
using core::Status;

namespace {

std::string errnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts what ^\d{8}\.\d{4}(?:\.\d+)?$ accepts and splits it.
std::optional<BackupInfo> parseSuffix(std::string_view rest) {
  if (rest.size() < 13 || rest[8] != '.' || !allDigits(rest.substr(0, 8)) || !allDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  BackupInfo b;
  b.ts = std::string(rest.substr(0, 13));
  if (rest.size() == 13) return b;
  std::string_view idx = rest.substr(13);
  // Rejects other endings that the glob lets through, such as .gz, and also a lone dot, since
  // allDigits is false for empty text.
  if (idx[0] != '.' || !allDigits(idx.substr(1))) return std::nullopt;
  idx.remove_prefix(1);
  auto r = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (r.ec != std::errc() || r.ptr != idx.data() + idx.size()) return std::nullopt;  // too large for an int
  return b;
}

// fileName with the glob metacharacters escaped, so that only our own
// wildcards match.
std::string globEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string MinuteStamp(std::time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[32];
  // The 13 characters must keep the shape that parseSuffix and the ListBackups pattern expect, or
  // existing backups would no longer be found.
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tmv);
  return std::string(buf, n);
}

std::string BackupName(const std::string& fileName, const BackupInfo& b) {
  std::string name = fileName + "." + b.ts;
  if (b.index >= 1) name += "." + std::to_string(b.index);
  return name;
}

std::vector<BackupInfo> ListBackups(const std::string& fileName) {
  std::vector<BackupInfo> out;
  std::string pattern = globEscape(fileName) + ".????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    const std::string prefix = fileName + ".";
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view match = g.gl_pathv[i];
      if (match.substr(0, prefix.size()) != prefix) continue;
      if (auto b = parseSuffix(match.substr(prefix.size()))) out.push_back(std::move(*b));
    }
  }
  ::globfree(&g);
  // Newest first, as rotate expects. Stamps have a fixed width, so text order is local time order;
  // indexes compare as numbers, which puts 10 ahead of 9.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

Writer::Writer(std::string fileName, Options opts, Clock clock)
    : fileName_(std::move(fileName)), opts_(opts), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::time(nullptr); };
}

Writer::~Writer() { closeFile(); }

Result<std::unique_ptr<Writer>> New(const std::string& fileName, const Options& opts, Clock clock) {
  std::unique_ptr<Writer> w(new Writer(fileName, opts, std::move(clock)));
  // Opens the file now, so a bad path fails here instead of at the first Write.
  if (Status st = w->check(0); !st) return st.error();
  return w;
}

// Captured stdout and stderr keep pointing at the old file until open redirects them.
void Writer::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Writer::open() {
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error(errnoText("open", fileName_, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return Error(errnoText("stat", fileName_, err));
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // dup2 leaves the new descriptors without close-on-exec, so child processes
  // write their standard error into the log file too.
  if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (opts_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  return Status::Ok();
}

Status Writer::check(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    // With MaxSize 100 and 90 bytes in the file, 10 more still fit and 11 cause a rotation.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      closeFile();  // moved away or deleted: start a new file at the path
    } else if (opts_.MaxSize > 0 && st.st_size > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      // Only a file with something in it: an empty one would become an
      // empty backup and could push the oldest real one out.
      closeFile();
      rotate(clock_());
    }
  }
  if (fd_ < 0) return open();
  return Status::Ok();
}

void Writer::rotate(std::time_t t) {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = ListBackups(fileName_);
    size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;  // the new backup makes MaxBackups
    // With MaxBackups 3 and five backups listed, keep is 2, so entries 4, 3 and 2 go and the two
    // newest stay.
    for (size_t i = listed->size(); i > keep; --i) ::unlink(BackupName(fileName_, (*listed)[i - 1]).c_str());
  }
  std::string stamp = MinuteStamp(t);
  // Taken from disk at the first rotation only, so a restart within the same minute continues the
  // index instead of reusing a name.
  if (!lastBackup_) {
    if (!listed) listed = ListBackups(fileName_);
    lastBackup_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  std::string name = fileName_ + "." + stamp;
  // The first backup in a minute has the bare stamp; the next ones end in .1, .2 and so on.
  if (stamp == lastBackup_->ts) {
    ++lastBackup_->index;
    name += "." + std::to_string(lastBackup_->index);
  } else {
    lastBackup_->ts = stamp;
    lastBackup_->index = 0;
  }
  // A failed rename leaves the file growing; the next write tries again.
  ::rename(fileName_.c_str(), name.c_str());
}

Result<size_t> Writer::Write(std::string_view data) {
  // Checked once for the whole of data, so a rotation does not split it between two files.
  if (Status st = check(data.size()); !st) return st.error();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errnoText("write", fileName_, errno));
    if (n == 0) return Error("write " + fileName_ + ": short write");
    done += static_cast<size_t>(n);
  }
  return done;
}

Status Writer::Close() {
  if (fd_ < 0) return Error("invalid argument");
  int fd = fd_;
  // Cleared before the close, so a failed close is not repeated by the destructor. A later Write
  // opens the file again.
  fd_ = -1;
  if (::close(fd) != 0) return Error(errnoText("close", fileName_, errno));
  return Status::Ok();
}

}  // namespace qz::log::logfile
