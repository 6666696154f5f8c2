/*
 * Reads kernel and process facts with plain system calls and turns failures into Result errors or,
 * for descriptor counts, into 0. ReadIOStats collects the text that ParseIOStats interprets.
 * getFileDescriptorCount either adds up raw directory batches through getDentCount and
 * countDentRecords or walks the names with readdir. ProbeProcessCounters tries the I/O reader and
 * the raw counter, and StartupProcessCounters keeps that answer for the life of the process.
 */
#include "host/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "host/text.h"

namespace qz::host {

namespace {

constexpr std::size_t kIOFileCap = 64 * 1024;
constexpr std::size_t kLinkCap = std::size_t{1} << 20;
constexpr std::size_t kDentBuffer = 256 * 1024;
// A getdents64 record: 8-byte inode, 8-byte offset, 2-byte length, 1-byte
// type, then the NUL-terminated name; 20 bytes cannot hold a name.
constexpr std::size_t kMinDentRecord = 21;

// Owns one descriptor and closes it when the scope ends, on error returns too. A negative value
// from a failed open is held but not closed. A copy would close the same number twice, so copying
// is deleted.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

core::Error errnoError(std::string_view op, const std::string& path, int err) {
  // ESRCH counts as not found because a /proc file can still be open when its process exits, and
  // the read then fails this way.
  const core::Code code = err == ENOENT || err == ESRCH   ? core::Code::kNotFound
                          : err == EACCES || err == EPERM ? core::Code::kPermissionDenied
                                                          : core::Code::kUnavailable;
  return core::Error(code, std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

core::Result<std::string> ReadBoundedFile(const std::string& path, std::size_t cap, bool* truncated) {
  if (truncated) *truncated = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errnoError("open", path, errno);
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path, errno);
    }
    if (n == 0) break;
    // out never grows past cap, so the subtraction cannot wrap. A file of exactly cap bytes ends
    // with room 0 and a read of 0, and is not marked truncated; one more byte makes n exceed room
    // and sets the flag.
    const std::size_t room = cap - out.size();
    if (static_cast<std::size_t>(n) > room) {
      out.append(buf, room);
      if (truncated) *truncated = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

core::Result<std::string> GetOsRelease(std::string_view procRoot) {
  auto text = ReadBoundedFile(std::string(procRoot) + "/sys/kernel/osrelease");
  if (!text.ok()) return text.error();
  auto nl = text->find('\n');
  if (nl != std::string::npos) text->resize(nl);
  return std::move(text).value();
}

core::Result<std::string> Readlink(const std::string& path) {
  std::vector<char> buf(128);
  while (true) {
    const ssize_t n = ::readlinkat(AT_FDCWD, path.c_str(), buf.data(), buf.size());
    if (n < 0) return errnoError("readlink", path, errno);
    // A full buffer may be a cut target: only a shorter result is whole.
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string_view target(buf.data(), static_cast<std::size_t>(n));
      return std::string(target.substr(0, target.find('\0')));
    }
    if (buf.size() >= kLinkCap) return core::Error(core::Code::kOutOfRange, "readlink " + path + ": target too long");
    // A 127-byte target fits the first buffer; one of 128 bytes fills it and is read again from
    // the start with 256.
    buf.resize(buf.size() * 2);
  }
}

core::Result<IOStats> ParseIOStats(std::string_view text) {
  IOStats s;
  static const std::map<std::string_view, std::uint64_t IOStats::*, std::less<>> kFields = {
      {"rchar", &IOStats::Rchar},           {"wchar", &IOStats::Wchar},
      {"syscr", &IOStats::Syscr},           {"syscw", &IOStats::Syscw},
      {"read_bytes", &IOStats::ReadBytes},  {"write_bytes", &IOStats::WriteBytes},
      {"cancelled_write_bytes", &IOStats::CancelledWriteBytes},
  };
  bool any = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    const auto sep = line.find(": ");
    // The line is already trimmed, so "rchar: " has become "rchar:" without a separator and is
    // skipped here instead of failing as a bad value.
    if (sep == std::string_view::npos || sep < 1 || sep + 2 >= line.size()) continue;
    const std::string_view key = line.substr(0, sep), value = line.substr(sep + 2);
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The number must use up the whole value: "12 kB" is refused although from_chars reads the 12.
    // A minus sign or a value above 64 bits is reported through ec.
    if (ec != std::errc() || ptr != value.data() + value.size()) {
      return core::Error(core::Code::kInvalidArgument,
                         "parsing IO counter " + std::string(key) + ": invalid value \"" + std::string(value) + "\"");
    }
    // Set before the key is looked up, so text that holds only unknown counters succeeds with
    // every field 0.
    any = true;
    if (auto it = kFields.find(key); it != kFields.end()) s.*(it->second) = v;
  }
  if (!any) return core::Error(core::Code::kNotFound, "failed to parse any IO counters");
  return s;
}

core::Result<IOStats> ReadIOStats(std::uint64_t pid, std::vector<char>* buffer, std::string_view procRoot) {
  const std::string path = PidPath(procRoot, pid, "/io");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errnoError("open", path, errno);
  std::vector<char> local;
  std::vector<char>& buf = buffer ? *buffer : local;
  if (buf.empty()) buf.resize(4096);
  std::string text;
  while (text.size() < kIOFileCap) {
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), kIOFileCap - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return ParseIOStats(text);
}

std::optional<std::uint32_t> countDentRecords(const std::uint8_t* data, std::size_t n) {
  std::uint32_t count = 0;
  std::size_t off = 0;
  while (off < n) {
    // Makes sure the two length bytes at offset 16 lie inside the data before they are copied.
    if (n - off < kMinDentRecord) return std::nullopt;
    std::uint16_t reclen = 0;
    std::memcpy(&reclen, data + off + 16, sizeof reclen);
    // A length of 0 would leave off where it is and the loop would not end.
    if (reclen < kMinDentRecord) return std::nullopt;
    ++count;
    off += reclen;
  }
  return count;
}

std::uint32_t getDentCount(int fd) {
  // Per call rather than static: a quarter MiB once at start-up is cheap
  // and the counter stays reentrant.
  std::vector<std::uint8_t> buf(kDentBuffer);
  std::uint64_t count = 0;
  while (true) {
    const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    // A read of 0 bytes is the end of the directory. The 2 taken off stand for "." and "..", so 5
    // records give 3; the check for fewer than 2 keeps the unsigned subtraction from wrapping.
    if (n == 0) return count < 2 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count - 2, UINT32_MAX));
    // The -1 of a failed call is caught here as well. The minimum is cast to signed for that:
    // compared as unsigned, -1 would pass as a huge length.
    if (n < static_cast<long>(kMinDentRecord) || static_cast<std::size_t>(n) > buf.size()) return 0;
    auto batch = countDentRecords(buf.data(), static_cast<std::size_t>(n));
    if (!batch) return 0;
    count += *batch;
  }
}

std::uint32_t getFileDescriptorCount(std::uint64_t pid, bool useDentCounter, std::string_view procRoot) {
  const std::string path = PidPath(procRoot, pid, "/fdinfo/");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (useDentCounter) {
    Fd owned(fd);
    return getDentCount(fd);
  }
  DIR* dir = ::fdopendir(fd);  // owns fd from here
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::uint32_t count = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must start at 0.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  // Tested before closedir, which may change errno. A count cut short by an error is dropped, not
  // returned.
  if (errno != 0) count = 0;
  ::closedir(dir);
  return count;
}

ProcessCounters ProbeProcessCounters(std::uint64_t pid, std::string_view procRoot) {
  ProcessCounters c;
  std::vector<char> buf(512);
  c.ioStatsAvailable = ReadIOStats(pid, &buf, procRoot).ok();
  // When pid is the agent itself, the directory descriptor just opened is one of the entries, so 0
  // means that the counter does not work, not that nothing is open.
  c.dentCounterUsable = getFileDescriptorCount(pid, true, procRoot) != 0;
  return c;
}

const ProcessCounters& StartupProcessCounters() {
  static const ProcessCounters counters = ProbeProcessCounters(static_cast<std::uint64_t>(::getpid()));
  return counters;
}

}  // namespace qz::host
