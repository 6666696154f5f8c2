/*
 * Opens and drives the sockets behind Client, choosing the kind from the network name or, for
 * "auto", from the first character of the address. A UDP client is resolved, bound and ready when
 * NewClient returns, and keeps its one socket until Close. A unix client starts as a mere path:
 * Write connects when there is no descriptor, and a failed send or Reset drops the descriptor so
 * that a later Write connects afresh. Close is final for both, and later writes return an error.
 * CheckAddress applies the same address parsing as the UDP path, without the lookup.
 */
#include "telemetry/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/sync.h"
#include "core/task.h"
#include "log/log.h"
#include "net/addr.h"

namespace qz::telemetry {
namespace {

// A blocked aggregator must not stall the transport for ever: after this the
// write fails, the message is lost and the connection is made again.
constexpr int kUnixSendTimeoutSec = 5;

std::string errnoText(int err) { return std::strerror(err); }

// These codes mean that the host can't make such a socket at all, unlike a passing shortage of
// descriptors. Callers turn them into kUnimplemented, on which probing stops retrying.
bool socketKindUnsupported(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == ESOCKTNOSUPPORT || err == EPFNOSUPPORT;
}

// Owns its descriptor. The socket is never connected; each sendto names the destination fixed at
// construction.
class UdpClient final : public Client {
 public:
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t dstLen, std::string addr)
      : fd_(fd), dst_(dst), dstLen_(dstLen), addr_(std::move(addr)) {}
  ~UdpClient() override { (void)Close(); }

  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (fd_ < 0) return core::Error("write udp " + addr_ + ": use of closed socket");
    for (;;) {
      ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_),
                           dstLen_);
      // Zero is a success here: it is the result of sending an empty datagram.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return core::Error("write udp " + addr_ + ": " + errnoText(errno));
    }
  }
  core::Status Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared whatever close returned, so the destructor can't close the number again after the
    // system has given it to another file.
    fd_ = -1;
    if (rc != 0) return core::Error("close udp " + addr_ + ": " + errnoText(errno));
    return {};
  }
  // There is no connection to rebuild, and the socket stays usable after a failed datagram.
  void Reset() override {}
  std::string Addr() const override { return addr_; }
  bool IsPacketOriented() const override { return true; }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string addr_;
};

// Two fields hold the state: no dst_ means closed for good, and fd_ below zero means not
// connected. An open fd_ implies that dst_ is set, which the error texts in Write rely on.
class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path) : dst_(std::move(path)) {}
  ~UnixClient() override { (void)Close(); }

  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    // Held while connecting and sending, so Close, Reset and Addr on another thread wait for a
    // blocked write.
    core::MutexLock lk(mu_);
    if (fd_ < 0) {
      if (!dst_) return core::Error("UnixClient.Write: closed");
      auto fd = connectLocked();
      if (!fd) return fd.error();
      fd_ = *fd;
    }
    std::size_t done = 0;
    // A stream may take only part of the data: if 4096 of 7735 bytes go first, the next round
    // sends the other 3639. Empty data skips the loop, but the connection above has been made.
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because the close in dropLocked may overwrite errno.
        const int err = errno;
        dropLocked();
        return core::Error("write unix " + *dst_ + ": " + errnoText(err));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == 0 && !data.empty()) {
      dropLocked();
      return core::Error(log::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", done,
                                      data.size()));
    }
    return done;
  }

  core::Status Close() override {
    core::MutexLock lk(mu_);
    // Forgotten even when nothing is connected; otherwise a later Write would open the connection
    // again.
    dst_.reset();
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return core::Error(std::string("close unix: ") + errnoText(errno));
    return {};
  }

  // The connection is dropped (and its descriptor closed, which nothing else
  // would do); the next Write connects again.
  void Reset() override {
    core::MutexLock lk(mu_);
    dropLocked();
  }

  std::string Addr() const override {
    core::MutexLock lk(mu_);
    return dst_ ? *dst_ : "<nil>";
  }
  bool IsPacketOriented() const override { return false; }

 private:
  // Needs dst_ to be set. The new descriptor is returned, not stored, and the caller takes
  // ownership; each failure after socket() closes it.
  core::Result<int> connectLocked() QZ_REQUIRES(mu_) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its final zero byte, which the zeroed structure supplies. With the
    // 108 bytes of Linux, 107 characters fit and 108 are refused.
    if (dst_->size() >= sizeof sa.sun_path) return core::Error("UnixClient.Write: cannot connect");
    std::memcpy(sa.sun_path, dst_->data(), dst_->size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (socketKindUnsupported(errno)) {
        return core::Error(core::Code::kUnimplemented, std::string(kErrSocketTypeNotSupported));
      }
      return core::Error("UnixClient.Write: cannot connect");
    }
    // The limit applies to each send call, not to the whole message. A send that times out having
    // moved nothing fails, and Write then drops the connection.
    timeval tv{kUnixSendTimeoutSec, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // The cause goes only to the debug log; the caller gets one general error for every failed
      // connect.
      log::Debugf("UnixClient.Write: connect %s: %s", *dst_, errnoText(errno));
      ::close(fd);
      return core::Error("UnixClient.Write: cannot connect");
    }
    return fd;
  }

  void dropLocked() QZ_REQUIRES(mu_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable core::Mutex mu_;
  std::optional<std::string> dst_ QZ_GUARDED_BY(mu_);  // none once closed
  int fd_ QZ_GUARDED_BY(mu_) = -1;
};

// The host is kept without brackets, and the port stays text because it may be a service name.
struct HostPortText {
  std::string host, port;
};

// "host:port" or "[v6]:port", the port a name or a number up to 65535 (a
// larger one would wrap in the lookup).
core::Result<HostPortText> splitUdpAddress(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return core::Error("address " + address + ": missing ']' in address");
    // In "[::1]:9000" the bracket closes at index 4, so the host is the three characters from 1
    // and the port starts at 6.
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return core::Error("address " + address + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto last = address.rfind(':');
    if (last == std::string::npos) return core::Error("address " + address + ": missing port in address");
    host = address.substr(0, last);
    port = address.substr(last + 1);
    // An IPv6 address without brackets is refused, since its last group can't be told from a port:
    // "::1:9000" would split into "::1" and "9000".
    if (host.find(':') != std::string::npos) return core::Error("address " + address + ": too many colons in address");
  }
  if (port.empty()) return core::Error("address " + address + ": missing port in address");
  // The length test comes first, so stoul sees five digits at most and can't overflow. It also
  // refuses longer numbers with leading zeros, such as "000080". Text with any other character is
  // left to the lookup as a name.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return core::Error("address " + address + ": invalid port");
  }
  return HostPortText{host, port};
}

core::Result<std::unique_ptr<Client>> newUdpClient(const std::string& network, const std::string& address) {
  auto split = splitUdpAddress(address);
  if (!split.ok()) return split.error();
  const std::string& host = split->host;
  const std::string& port = split->port;

  addrinfo hints{};
  // Plain "udp" admits both families; the other two restrict the lookup to one.
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host is the local system.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return core::Error("lookup " + address + ": " + ::gai_strerror(rc));
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {  // IPv4 first, where the name has both
      pick = p;
      break;
    }
  }
  sockaddr_storage dst{};
  // Copied out now because pick points into the list that is freed below.
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  const auto dstLen = static_cast<socklen_t>(pick->ai_addrlen);
  const int family = pick->ai_family;
  ::freeaddrinfo(res);

  // The numeric address replaces the given text where it can be formed, so errors show what the
  // name resolved to. The name is not looked up again later.
  std::string text = address;
  if (auto ip = net::IP::FromSockaddr(reinterpret_cast<const sockaddr*>(&dst))) {
    const std::uint16_t p = family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&dst)->sin_port)
                                              : ntohs(reinterpret_cast<const sockaddr_in6*>(&dst)->sin6_port);
    text = net::TCPAddr{*ip, p}.String();
  }

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (socketKindUnsupported(errno)) {
      return core::Error(core::Code::kUnimplemented, std::string(kErrSocketTypeNotSupported));
    }
    return core::Error("listen " + network + ": " + errnoText(errno));
  }
  // All zero apart from the family: any local address, and port 0, for which the system picks a
  // free port.
  sockaddr_storage local{};
  socklen_t localLen;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&local);
    s->sin_family = AF_INET;
    localLen = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&local);
    s->sin6_family = AF_INET6;
    localLen = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Error("listen " + network + " :0: " + errnoText(err));
  }
  return std::unique_ptr<Client>(std::make_unique<UdpClient>(fd, dst, dstLen, std::move(text)));
}

}  // namespace

// Passing proves the form only: an unknown host or port name still fails in NewClient, and a unix
// path is not looked at beyond its slash.
core::Status CheckAddress(const std::string& address) {
  if (!address.empty() && address.front() == '/') return core::Status::Ok();
  auto split = splitUdpAddress(address);
  if (!split.ok()) return split.error();
  return core::Status::Ok();
}

core::Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address) {
  if (network == "auto") {
    // An empty address goes to "udp", where it fails for want of a port.
    return NewClient(!address.empty() && address.front() == '/' ? "unix" : "udp", address);
  }
  if (network == "udp" || network == "udp4" || network == "udp6") return newUdpClient(network, address);
  // Nothing is opened yet, so a wrong path first shows as an error from Write.
  if (network == "unix") return std::unique_ptr<Client>(std::make_unique<UnixClient>(address));
  throw core::Panic("unsupported network type: " + network);
}

}  // namespace qz::telemetry
