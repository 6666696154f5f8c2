// The syslog line writer. It speaks the local syslog socket protocol itself
// rather than using syslog(3): glibc replaces facility 0 with LOG_USER, so
// syslog(3) cannot send priority 6, and openlog(3) connects lazily and never
// reports that no syslog service is listening.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "log/log.h"

namespace qz::log {

namespace {

// Facility 0 (kernel) with severity 6 (informational).
constexpr int kPriority = 6;

class SyslogWriter : public LineWriter {
 public:
  SyslogWriter(std::string tag, std::vector<std::string> paths) : tag_(std::move(tag)), paths_(std::move(paths)) {}
  ~SyslogWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Tries every socket path, datagram first, then stream.
  core::Status Connect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string lastErr = "no syslog socket path";
    for (const std::string& path : paths_) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) {
        lastErr = "dial " + path + ": path too long";
        continue;
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          lastErr = std::string("socket: ") + std::strerror(errno);
          continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          fd_ = fd;
          datagram_ = type == SOCK_DGRAM;
          return core::Status::Ok();
        }
        lastErr = "dial " + path + ": " + std::strerror(errno);
        ::close(fd);
      }
    }
    return core::Error("Unix syslog delivery error: " + lastErr);
  }

  bool WantsTimestamp() const override { return false; }

  void WriteLine(std::string_view line) override {
    std::string msg = header();
    msg += line;  // ends in '\n', which also frames the message on a stream socket
    if (fd_ >= 0) {
      const Sent r = send(msg);
      if (r != Sent::kFailed) return;
    }
    // The service may have restarted: reconnect once, else the line is lost.
    if (Connect()) (void)send(msg);
  }

 private:
  std::string header() const {
    time_t now = ::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
    std::string h = "<" + std::to_string(kPriority) + ">";
    h.append(stamp, n);
    h += ' ';
    h += tag_;
    h += '[';
    h += std::to_string(::getpid());
    h += "]: ";
    return h;
  }

  enum class Sent { kOk, kDropped, kFailed };
  // A datagram is sent without waiting: a syslog service that stopped
  // reading fills its queue, and a blocking send there (under the log
  // lock) would stop every thread that logs, capture included. Such a line
  // is dropped.
  Sent send(const std::string& msg) {
    size_t done = 0;
    const int flags = MSG_NOSIGNAL | (datagram_ ? MSG_DONTWAIT : 0);
    while (done < msg.size()) {
      ssize_t n = ::send(fd_, msg.data() + done, msg.size() - done, flags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && datagram_ && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kDropped;
      if (n <= 0) return Sent::kFailed;
      done += static_cast<size_t>(n);
    }
    return Sent::kOk;
  }

  std::string tag_;
  std::vector<std::string> paths_;
  int fd_ = -1;
  bool datagram_ = false;
};

}  // namespace

core::Result<std::unique_ptr<LineWriter>> NewSyslogWriter(const std::string& tag, const std::string& socketPath) {
  std::vector<std::string> paths;
  if (socketPath.empty()) {
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  } else {
    paths = {socketPath};
  }
  auto w = std::make_unique<SyslogWriter>(tag, std::move(paths));
  if (core::Status st = w->Connect(); !st) return st.error();
  return std::unique_ptr<LineWriter>(std::move(w));
}

}  // namespace qz::log
