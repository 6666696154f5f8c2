/*
 * Opens TCP sockets either straight to a destination or through a SOCKS5 proxy, and chooses
 * between the two per destination. FromEnvironment and FromURL turn configuration text into a
 * chain of Dialers that hold one another by shared_ptr: PerHost hands a call to one of its two
 * dialers, and Socks5 first dials the proxy through its forward dialer, then runs Handshake on
 * that socket. DirectDialer ends a chain in net::Dial, which resolves and connects. A Socket owns
 * its descriptor all along, so an early error return also closes it. AddFromString must finish
 * before a PerHost is shared, because Bypasses reads the lists without a lock.
 */
#include "net/proxy.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace qz::net {

using core::Error;
using core::Result;
using core::Status;

// Descriptor 0 is a valid one, so the test is for >= 0; -1 marks a Socket that is empty or was
// moved from.
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, to be
  // closed a second time later.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // release() leaves -1 in the source, so exactly one Socket closes the descriptor.
    fd_ = o.release();
  }
  return *this;
}

namespace {

// The host is held without brackets; the port stays text because getaddrinfo takes it that way and
// Handshake parses it itself.
struct HostAndPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port", as network addresses are written.
std::optional<HostAndPort> splitAddress(std::string_view a) {
  // The last colon separates the port: "[::1]:443" gives host "::1" and port "443". "::1:443" is
  // refused below, since its host part "::1" still holds a colon and has no brackets. An empty
  // host or port passes.
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = a.substr(0, colon), port = a.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // IPv6 needs its brackets
  }
  return HostAndPort{std::string(host), std::string(port)};
}

// Takes decimal digits only, without sign or blanks. The five-digit limit keeps the sum from
// overflowing but lets values up to 99999 through, so each caller checks its own range.
// AddFromString also uses it for prefix lengths.
std::optional<int> parsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string errnoText(int e) { return std::strerror(e); }

// Bounds each blocking read and write on `fd`; 0 removes the bound.
void setIoTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // Splits the time into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects one resolved address within the time left.
Result<Socket> connectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the wait can be bounded with poll.
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!s) return Error(core::Code::kUnavailable, "socket: " + errnoText(errno));
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error(core::Code::kUnavailable, "connect: " + errnoText(errno));
    for (;;) {
      // The time left is computed anew on every round, so a signal or an early wake-up does not
      // extend the wait. Less than one millisecond is cut to 0 and counts as timed out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error(core::Code::kUnavailable, "connect: i/o timeout");
      pollfd p{s.fd(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(core::Code::kUnavailable, "poll: " + errnoText(errno));
      // Goes back to the top, where the deadline check reports the time-out.
      if (n == 0) continue;
      break;
    }
    // poll wakes for a failed connect as well as for a finished one; only SO_ERROR tells them
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error(core::Code::kUnavailable, "connect: " + errnoText(err));
  }
  // Blocking from here on: the callers read and write with their own bounds.
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) & ~O_NONBLOCK);
  return s;
}

// Reads exactly buf.size() bytes.
Status readFull(int fd, std::uint8_t* buf, std::size_t n) {
  // One read may return fewer bytes than asked for, so this loops until n have arrived. With n ==
  // 0 it succeeds without touching the descriptor, which Handshake relies on for an empty domain
  // name.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // On a blocking socket EAGAIN means that the bound set by setIoTimeout ran out.
    if (r < 0) return Error(core::Code::kUnavailable, errno == EAGAIN ? "i/o timeout" : errnoText(errno));
    // A peer that closes before the first byte gives "EOF"; one that closes part-way through gives
    // "unexpected EOF".
    if (r == 0) return Error(core::Code::kUnavailable, got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

Status writeFull(int fd, const std::vector<std::uint8_t>& buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t w = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error(core::Code::kUnavailable, errno == EAGAIN ? "i/o timeout" : errnoText(errno));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Texts for the reply codes of the RFC 1928 connect reply; 0 means success and is handled by the
// caller.
const char* socksReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection forbidden";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool inNetwork(const IP& ip, const IP& net, int bits) {
  const auto& a = ip.As16();
  const auto& b = net.As16();
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int keep = bits >= 8 ? 8 : bits;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - keep));
    if ((a[static_cast<std::size_t>(i)] & mask) != (b[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<Socket> Dial(const std::string& network, const std::string& address, std::chrono::milliseconds timeout) {
  auto hp = splitAddress(address);
  if (!hp) return Error(core::Code::kInvalidArgument, "address " + address + ": missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Any network other than "tcp4" and "tcp6" leaves the choice of address family to the resolver.
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return Error(core::Code::kUnavailable, "lookup " + hp->host + ": " + ::gai_strerror(rc));
  }
  // Set after the lookup and shared by all the addresses, so `timeout` bounds the connects
  // together, not each one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last(core::Code::kUnavailable, "no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto c = connectOne(*ai, deadline);
    if (c) {
      ::freeaddrinfo(res);
      const int on = 1;
      // Whole seconds, as TCP_KEEPIDLE expects: 30000 ms gives 22. The lower limit of 1 matters
      // for short time-outs, which would otherwise round down to 0.
      const int idle = static_cast<int>(std::max<std::int64_t>(1, timeout.count() * 3 / 4 / 1000));
      ::setsockopt(c->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(c->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(c->fd(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
      return std::move(c).value();
    }
    // Only the error of the address tried last reaches the caller.
    last = c.error();
  }
  ::freeaddrinfo(res);
  return Error(last.code(), "dial tcp " + address + ": " + last.message());
}

Result<Socket> DirectDialer::Dial(const std::string& network, const std::string& address) {
  return net::Dial(network, address, timeout_);
}

Socks5::Socks5(std::string addr, std::string user, std::string password, std::shared_ptr<Dialer> forward)
    : addr_(std::move(addr)), user_(std::move(user)), password_(std::move(password)), forward_(std::move(forward)) {}

Result<Socket> Socks5::Dial(const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error(core::Code::kInvalidArgument, "proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  // Asks for plain "tcp" whatever `network` says: the family wanted for the destination does not
  // restrict how the proxy is reached.
  auto conn = forward_->Dial("tcp", addr_);
  if (!conn) return conn.error();
  // A proxy that stops answering must not hold the request forever: the
  // conversation gets the dial time-out, the tunnel afterwards none of ours.
  setIoTimeout(conn->fd(), kDialTimeout);
  // On failure `conn` goes out of scope and closes the socket, so a half-finished conversation is
  // never handed out.
  if (auto st = Handshake(conn->fd(), address); !st) return st.error();
  setIoTimeout(conn->fd(), std::chrono::milliseconds(0));
  return std::move(conn).value();
}

// Runs in strict turns: greeting, optional login, connect request, reply. Each reply is read to
// its exact length, because any byte read too many or left over would corrupt the tunnel that
// follows on the same descriptor.
Status Socks5::Handshake(int fd, const std::string& address) const {
  auto hp = splitAddress(address);
  if (!hp) return Error(core::Code::kInvalidArgument, "address " + address + ": missing port in address");
  const auto port = parsePort(hp->port);
  if (!port) return Error(core::Code::kInvalidArgument, "proxy: failed to parse port number: " + hp->port);
  if (*port < 1 || *port > 0xFFFF) {
    return Error(core::Code::kInvalidArgument, "proxy: port number out of range: " + hp->port);
  }
  // The leading blank lets the text follow both "proxy:" and a phrase from `fail`, as in "proxy:
  // failed to read greeting from SOCKS5 proxy at px:1080: EOF".
  const std::string at = " SOCKS5 proxy at " + addr_;
  auto fail = [&](const std::string& what, const Status& st) {
    return Error(core::Code::kUnavailable, "proxy: failed to " + what + at + ": " + st.message());
  };

  // Each length travels in a single byte, hence the limit of 255. Credentials that do not fit, or
  // an empty user name, mean that only the method without a login is offered.
  const bool offerPassword = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  std::vector<std::uint8_t> buf = {5};
  if (offerPassword) {
    // Two methods follow: 0 for no login and 2 for user and password. The proxy picks one in its
    // reply.
    buf.insert(buf.end(), {2, 0, 2});
  } else {
    buf.insert(buf.end(), {1, 0});
  }
  if (auto st = writeFull(fd, buf); !st) return fail("write greeting to", st);
  std::uint8_t reply[4];
  if (auto st = readFull(fd, reply, 2); !st) return fail("read greeting from", st);
  if (reply[0] != 5) {
    return Error(core::Code::kUnavailable, "proxy:" + at + " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == 0xFF) return Error(core::Code::kPermissionDenied, "proxy:" + at + " requires authentication");
  // The login message has its own version byte, 1, followed by the user name and the password,
  // each after its length.
  if (reply[1] == 2) {
    buf = {1, static_cast<std::uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<std::uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto st = writeFull(fd, buf); !st) return fail("write authentication request to", st);
    if (auto st = readFull(fd, reply, 2); !st) return fail("read authentication reply from", st);
    if (reply[1] != 0) {
      return Error(core::Code::kPermissionDenied, "proxy:" + at + " rejected username/password");
    }
  }

  buf = {5, 1, 0};
  // A numeric address is sent as bytes, a name as it stands, so names are resolved by the proxy
  // and not here. Is4 and Bytes agree on ::ffff:a.b.c.d, which goes out as type 1 with four bytes.
  if (auto ip = IP::Parse(hp->host)) {
    const auto bytes = ip->Bytes();
    buf.push_back(ip->Is4() ? 1 : 4);
    buf.insert(buf.end(), bytes.begin(), bytes.end());
  } else {
    if (hp->host.size() > 255) {
      return Error(core::Code::kInvalidArgument, "proxy: destination hostname too long: " + hp->host);
    }
    buf.push_back(3);
    buf.push_back(static_cast<std::uint8_t>(hp->host.size()));
    buf.insert(buf.end(), hp->host.begin(), hp->host.end());
  }
  // The port goes high byte first: 443 becomes 1, 187.
  buf.push_back(static_cast<std::uint8_t>(*port >> 8));
  buf.push_back(static_cast<std::uint8_t>(*port & 0xFF));
  if (auto st = writeFull(fd, buf); !st) return fail("write connect request to", st);
  // Only the fixed four bytes are read at first; the last of them gives the type, and so the
  // length, of the address that follows.
  if (auto st = readFull(fd, reply, 4); !st) return fail("read connect reply from", st);
  if (reply[1] != 0) {
    return Error(core::Code::kUnavailable, "proxy:" + at + " failed to connect: " + socksReplyText(reply[1]));
  }
  std::size_t skip = 0;
  switch (reply[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      std::uint8_t len = 0;
      if (auto st = readFull(fd, &len, 1); !st) return fail("read domain length from", st);
      skip = len;
      break;
    }
    default:
      return Error(core::Code::kUnavailable, "proxy: got unknown address type " + std::to_string(reply[3]) +
                                                 " from" + at);
  }
  // The proxy's address and port are not used but must be drained, so that the next byte read is
  // the destination's. A domain length is one byte, at most 255, so it fits.
  std::uint8_t scratch[256];
  if (auto st = readFull(fd, scratch, skip); !st) return fail("read address from", st);
  if (auto st = readFull(fd, scratch, 2); !st) return fail("read port from", st);
  return {};
}

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

void PerHost::AddFromString(std::string_view text) {
  std::size_t from = 0;
  // `from` may equal the size, as after a trailing comma; the entry is then empty and the loop
  // ends.
  while (from <= text.size()) {
    std::size_t to = text.find(',', from);
    if (to == std::string_view::npos) to = text.size();
    const std::string entry = trimSpace(text.substr(from, to - from));
    from = to + 1;
    if (entry.empty()) continue;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      auto ip = IP::Parse(entry.substr(0, slash));
      const auto bits = parsePort(entry.substr(slash + 1));
      if (!ip || !bits) continue;
      const bool v4 = ip->Is4() && entry.find(':') == std::string::npos;
      if (*bits > (v4 ? 32 : 128)) continue;
      // IPv4 networks are compared in their IPv6 form.
      networks_.push_back({*ip, v4 ? *bits + 96 : *bits});
      continue;
    }
    if (auto ip = IP::Parse(entry)) {
      ips_.push_back(*ip);
      continue;
    }
    if (entry.starts_with("*.")) {
      // Keeps the dot: "*.internal" and "*.internal." both become ".internal".
      std::string zone = entry.substr(1);
      if (zone.size() > 1 && zone.back() == '.') zone.pop_back();
      if (!zone.starts_with(".")) zone.insert(zone.begin(), '.');
      zones_.push_back(zone);
      continue;
    }
    std::string host = entry;
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    hosts_.push_back(host);
  }
}

bool PerHost::Bypasses(std::string_view host) const {
  // A numeric host is checked against networks and addresses only, a name against zones and hosts
  // only. Names are not resolved here, so a listed network does not cover a name that points into
  // it.
  if (auto ip = IP::Parse(host)) {
    for (const auto& n : networks_) {
      if (inNetwork(*ip, n.ip, n.bits)) return true;
    }
    for (const auto& b : ips_) {
      if (b == *ip) return true;
    }
    return false;
  }
  for (const auto& z : zones_) {
    // The zone ".internal" covers "db.internal" and, through the second test, "internal" itself;
    // "myinternal" fails because the dot is missing.
    if (host.ends_with(z) || host == std::string_view(z).substr(1)) return true;
  }
  for (const auto& h : hosts_) {
    if (host == h) return true;
  }
  return false;
}

Result<Socket> PerHost::Dial(const std::string& network, const std::string& address) {
  // Split only to choose the dialer: Bypasses needs the host without brackets or port, while the
  // dialer gets the address unchanged.
  auto hp = splitAddress(address);
  if (!hp) return Error(core::Code::kInvalidArgument, "address " + address + ": missing port in address");
  return (Bypasses(hp->host) ? bypass_ : def_)->Dial(network, address);
}

Result<std::shared_ptr<Dialer>> FromURL(const std::string& url, std::shared_ptr<Dialer> forward) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // The flag is needed because libcurl would otherwise reject schemes it does not know, such as
  // "socks".
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    const auto at = url.find("://");
    std::string hostPart = at == std::string::npos ? url : url.substr(at + 3);
    if (auto slash = hostPart.find('/'); slash != std::string::npos) hostPart.resize(slash);
    if (auto user = hostPart.rfind('@'); user != std::string::npos) hostPart.erase(0, user + 1);
    return Error(core::Code::kInvalidArgument, "proxy: invalid port in " + hostPart);
  }
  if (rc != CURLUE_OK) return Error(core::Code::kInvalidArgument, "proxy: invalid URL");
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    // A part that is absent from the URL comes back as an empty string. The text belongs to
    // libcurl, so it is copied and then released with curl_free.
    if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  // libcurl keeps the brackets of an IPv6 host, so hostPort becomes "[::1]:1080", the form
  // splitAddress needs later.
  std::string host = part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return Error(core::Code::kInvalidArgument, "proxy: invalid URL");
  // Decoded because Socks5 sends the raw bytes: "p%40ss" in the URL is the password "p@ss".
  const std::string user = part(CURLUPART_USER, CURLU_URLDECODE);
  const std::string password = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
  std::string port = part(CURLUPART_PORT);
  if (port.empty()) port = "1080";
  const std::string hostPort = host + ":" + port;
  const auto p = parsePort(port);
  if (!p || *p < 1 || *p > 0xFFFF) return Error(core::Code::kInvalidArgument, "proxy: invalid port in " + hostPort);
  if (scheme == "socks5" || scheme == "socks") {
    return std::shared_ptr<Dialer>(std::make_shared<Socks5>(hostPort, user, password, std::move(forward)));
  }
  return Error(core::Code::kInvalidArgument, "proxy: unknown scheme: " + scheme);
}

std::shared_ptr<Dialer> FromEnvironment(const std::function<std::string(const char*)>& getenv,
                                        std::shared_ptr<Dialer> direct) {
  std::shared_ptr<Dialer> chosen = direct;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = getenv(name);
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    // A value that FromURL refuses is passed over without an error and the next variable is tried;
    // if none works, `chosen` stays `direct`. `direct` is passed as a copy because later rounds
    // and the PerHost still need it.
    if (auto d = FromURL(v, direct)) {
      chosen = d.value();
      break;
    }
  }
  std::string noProxy = getenv("NO_PROXY");
  if (noProxy.empty()) noProxy = getenv("no_proxy");
  if (noProxy.empty()) return chosen;
  auto perHost = std::make_shared<PerHost>(chosen, direct);
  // The list is filled before the dialer is returned, so nobody can dial through a half-built one.
  perHost->AddFromString(noProxy);
  return perHost;
}

}  // namespace qz::net
