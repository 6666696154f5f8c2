// Dialing the monitoring service: directly, through a SOCKS5 proxy (RFC 1928
// CONNECT with RFC 1929 user/password), or per destination through one or
// the other by a bypass list (PerHost). The proxy comes from a URL
// (FromURL) or from the environment (FromEnvironment: SOCKS_SERVER,
// ALL_PROXY, all_proxy and NO_PROXY).
//
// Dialers are made once at start-up and then only read: any task may dial
// through them concurrently. A dial blocks the calling task up to the dial
// time-out; it never runs on the capture thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/addr.h"

namespace qz::net {

// An open socket, closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over; the Socket no longer closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected stream socket to `address` ("host:port"); `network` is
  // "tcp", "tcp4" or "tcp6".
  virtual core::Result<Socket> Dial(const std::string& network, const std::string& address) = 0;
};

// How long a TCP connect may take; keep-alive probes start after three
// quarters of it.
inline constexpr std::chrono::milliseconds kDialTimeout = std::chrono::seconds(30);

// Connects to `address` (names resolved by the system resolver, each address
// tried in turn) within `timeout`, with TCP keep-alive.
core::Result<Socket> Dial(const std::string& network, const std::string& address,
                          std::chrono::milliseconds timeout = kDialTimeout);

// The direct dialer: Dial with a fixed time-out.
class DirectDialer : public Dialer {
 public:
  explicit DirectDialer(std::chrono::milliseconds timeout = kDialTimeout) : timeout_(timeout) {}
  core::Result<Socket> Dial(const std::string& network, const std::string& address) override;

 private:
  std::chrono::milliseconds timeout_;
};

// A SOCKS5 proxy at `addr` ("host:port"), reached through `forward`. A user
// name of 1 to 255 bytes and a password of at most 255 bytes are offered as
// RFC 1929 credentials.
class Socks5 : public Dialer {
 public:
  Socks5(std::string addr, std::string user, std::string password, std::shared_ptr<Dialer> forward);
  core::Result<Socket> Dial(const std::string& network, const std::string& address) override;

  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // The proxy conversation on a connection already open to the proxy; for
  // tests and Dial.
  core::Status Handshake(int fd, const std::string& address) const;

 private:
  std::string addr_, user_, password_;
  std::shared_ptr<Dialer> forward_;
};

// Chooses per destination: `bypass` for the listed networks, addresses,
// zones and hosts, `def` for everything else.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);
  // Comma-separated entries: "10.0.0.0/8" (a network), "10.1.2.3" (an
  // address), "*.internal" (the zone .internal, and the host internal
  // itself), "db.example" (one host). Blanks are trimmed, empty entries and
  // bad networks skipped.
  void AddFromString(std::string_view text);
  core::Result<Socket> Dial(const std::string& network, const std::string& address) override;
  // Whether `host` (a name or an address, no port) goes through `bypass`.
  bool Bypasses(std::string_view host) const;

  const std::shared_ptr<Dialer>& Default() const { return def_; }

 private:
  struct Network {
    IP ip;
    int bits = 0;
  };
  std::shared_ptr<Dialer> def_, bypass_;
  std::vector<Network> networks_;
  std::vector<IP> ips_;
  std::vector<std::string> zones_;  // each begins with "."
  std::vector<std::string> hosts_;
};

// The dialer a proxy URL names: "socks5://[user[:password]@]host[:port]" or
// "socks://..." (port 1080 by default), reaching the proxy through `forward`.
// Errors: "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid
// port in <host:port>", "proxy: unknown scheme: <scheme>".
core::Result<std::shared_ptr<Dialer>> FromURL(const std::string& url, std::shared_ptr<Dialer> forward);

// The first of SOCKS_SERVER, ALL_PROXY and all_proxy that names a usable
// proxy (a value without "://" is read as "socks://" + value), else
// `direct`; with NO_PROXY (or no_proxy) set, wrapped in a PerHost that
// reaches the listed destinations directly. `getenv` reads the environment
// ("" when a variable is unset).
std::shared_ptr<Dialer> FromEnvironment(const std::function<std::string(const char*)>& getenv,
                                        std::shared_ptr<Dialer> direct);

}  // namespace qz::net
