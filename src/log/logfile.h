// A size-rotated log file.
//
// Before every write the writer checks the live file: when the path no longer
// names the file it has open (moved away or deleted by another program) it
// reopens the path, and when the write would take the file past MaxSize it
// renames the file to a minute-stamped backup (<file>.YYYYMMDD.HHMM, then
// .1, .2, ... within the same minute) and starts a fresh one, keeping at most
// MaxBackups backups. It can also point the process's standard error and
// standard output at the live file, again after every reopen, so that crash
// reports and stray prints land in the same file.
//
// A Writer is not thread-safe: the log module's line writer calls it under
// its own lock. It must not log through the log module itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz::log::logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; 0 or less: never rotate
  int MaxBackups = 0;      // 0 or less: keep every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One backup on disk: its minute stamp ("20240131.2359") and its index within
// that minute (0 for the file without a numeric suffix).
struct BackupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const BackupInfo&) const = default;
};

// The time used for backup names; tests supply a fixed one.
using Clock = std::function<std::time_t()>;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Checks the file for a write of len(data) bytes (reopening or rotating as
  // needed), then appends data. Returns the bytes written, or the error of the
  // check or the write; the data is lost then.
  core::Result<size_t> Write(std::string_view data);
  // Closes the open file; "invalid argument" when none is open. The next
  // Write reopens it.
  core::Status Close();

  const std::string& FileName() const { return fileName_; }

 private:
  friend core::Result<std::unique_ptr<Writer>> New(const std::string& fileName, const Options& opts, Clock clock);
  Writer(std::string fileName, Options opts, Clock clock);

  core::Status check(size_t n);
  core::Status open();
  void closeFile();
  void rotate(std::time_t t);

  std::string fileName_;
  Options opts_;
  Clock clock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<BackupInfo> lastBackup_;  // none until the first rotation
};

// Creates the writer and opens the file at once; the open error otherwise.
// `clock` defaults to the system time.
core::Result<std::unique_ptr<Writer>> New(const std::string& fileName, const Options& opts, Clock clock = nullptr);

// The backups of fileName on disk, newest first (by stamp, then by index).
// Names that merely look like backups (letters in the stamp, a suffix that is
// not a number) are left out.
std::vector<BackupInfo> ListBackups(const std::string& fileName);

// The backup file name for a backup.
std::string BackupName(const std::string& fileName, const BackupInfo& b);

// The minute stamp of t in local time: YYYYMMDD.HHMM.
std::string MinuteStamp(std::time_t t);

}  // namespace qz::log::logfile
