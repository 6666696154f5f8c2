/*
 * Turns addresses between text, socket structures and one 16-byte form in which IPv4 sits behind a
 * fixed prefix, so comparison and classification work on a single layout. Literal text ends up in
 * IP::Parse: GetIP strips brackets first, and ParseBind splits off the port before that. Names
 * reach the system resolver through LookupIP, which GetOrResolveBindStr uses as a fallback and
 * ResolveTCPAddr uses for the host; those calls can block. Bad input yields nullopt, an empty
 * string or vector, or a core::Error, depending on the return type.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace qz::net {

namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 655359 here and cannot overflow however long the
    // text is. Leading zeros and port 0 are accepted.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Writes *out only when both parts parse; on failure the caller's port is left as it was.
std::optional<IP> parseWithPort(std::string_view host, std::string_view port, std::uint16_t* out) {
  auto p = parsePort(port);
  if (!p) return std::nullopt;
  auto ip = GetIP(host);
  if (ip) *out = *p;
  return ip;
}

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  std::memcpy(ip.b_.data(), kV4InV6Prefix, 12);
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

IP IP::V6(const std::array<std::uint8_t, 16>& bytes) {
  IP ip;
  ip.b_ = bytes;
  return ip;
}

// Takes bytes in network order. Any length other than 4 or 16 gives nullopt.
std::optional<IP> IP::FromBytes(const std::uint8_t* p, std::size_t n) {
  if (n == 4) return V4(p[0], p[1], p[2], p[3]);
  if (n == 16) {
    IP ip;
    std::memcpy(ip.b_.data(), p, 16);
    return ip;
  }
  return std::nullopt;
}

// The family decides which structure is read, so the storage behind sa must be large enough for
// the family it names. Port and IPv6 scope are dropped.
std::optional<IP> IP::FromSockaddr(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return FromBytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return FromBytes(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16);
  }
  return std::nullopt;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // One byte more than the longest text accepted above, for the terminator.
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::uint8_t raw[16];
  if (::inet_pton(AF_INET, buf, raw) == 1) return FromBytes(raw, 4);
  if (::inet_pton(AF_INET6, buf, raw) == 1) return FromBytes(raw, 16);
  return std::nullopt;
}

bool IP::Is4() const { return std::memcmp(b_.data(), kV4InV6Prefix, 12) == 0; }

// Gives 4 bytes for IPv4 and 16 otherwise; FromBytes accepts either and restores the same value.
std::vector<std::uint8_t> IP::Bytes() const {
  if (Is4()) return {b_.begin() + 12, b_.end()};
  return {b_.begin(), b_.end()};
}

bool IP::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  return std::all_of(b_.begin(), b_.end(), [](std::uint8_t x) { return x == 0; });
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  return std::all_of(b_.begin(), b_.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b_[15] == 1;
}

bool IP::IsMulticast() const {
  // Keeps the high four bits: 224 to 239 match, 240 (0xf0) does not.
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
  // match.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  if (Is4() && b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (Is4()) {
    return std::to_string(b_[12]) + "." + std::to_string(b_[13]) + "." + std::to_string(b_[14]) + "." +
           std::to_string(b_[15]);
  }
  // The longest run of at least two zero groups becomes "::" (the first of
  // equally long runs).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (b_[2 * i] == 0 && b_[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b_[2 * j] == 0 && b_[2 * j + 1] == 0) ++j;
      if (j - i > bestLen) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  // A lone zero group is written as "0", not shortened.
  if (bestLen < 2) bestStart = -1;
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // For 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are equally long, the first is kept, and
  // the result is 2001:db8::1:0:0:1.
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      // The loop's own ++i supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    unsigned g = (unsigned(b_[2 * i]) << 8) | b_[2 * i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nib = (g >> shift) & 0xf;
      // Drops leading zeros but always writes the last digit: 0x0db8 gives "db8", 0 gives "0".
      if (nib != 0 || started || shift == 0) {
        s += kHex[nib];
        started = true;
      }
    }
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const IP& ip) { return os << ip.String(); }

std::string TCPAddr::String() const {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  // Without brackets the port could be read as one more group of the address.
  return "[" + ip.String() + "]:" + std::to_string(port);
}

std::ostream& operator<<(std::ostream& os, const TCPAddr& a) { return os << a.String(); }

std::optional<IP> GetIP(std::string_view text) {
  // The shortest address is "::".
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return IP::Parse(text);
}

// Also normalises: "[0:0:0:0:0:0:0:1]" becomes "::1".
std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

// Accepts literal addresses only and never resolves a name.
std::optional<TCPAddr> ParseBind(std::string_view text) {
  // "0:5" is the shortest bind; every other form needs at least 4 characters.
  if (text.size() < 3 || (text.size() == 3 && text.substr(0, 2) != "0:")) return std::nullopt;
  TCPAddr a;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto inside = text.substr(1, close - 1);
    if (inside.size() <= 1) return std::nullopt;
    auto ip = parseWithPort(inside, text.substr(close + 2), &a.port);
    if (!ip) return std::nullopt;
    a.ip = *ip;
    return a;
  }
  auto colons = std::count(text.begin(), text.end(), ':');
  if (colons == 0) return std::nullopt;
  // The last colon always starts the port, so "::1:80" is ::1 with port 80, and an unbracketed
  // IPv6 address cannot be given without one.
  auto last = text.rfind(':');
  auto host = text.substr(0, last);
  auto port = text.substr(last + 1);
  if (colons == 1) {
    if (host == "0") {
      auto p = parsePort(port);
      if (!p) return std::nullopt;
      a.ip = IP();  // "::"
      a.port = *p;
      return a;
    }
    if (host.size() < 7) return std::nullopt;
  }
  auto ip = parseWithPort(host, port, &a.port);
  if (!ip) return std::nullopt;
  a.ip = *ip;
  return a;
}

// The result is in normal form: "0:80" becomes "[::]:80".
std::string GetBindStr(std::string_view text) {
  auto a = ParseBind(text);
  return a ? a->String() : std::string();
}

// Only splits: the host may be a name and is not checked as an address. "[::1]:80" gives "::1" and
// 80.
std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  auto last = text.rfind(':');
  if (last == std::string_view::npos || last == 0 || last + 1 == text.size()) return std::nullopt;
  auto host = text.substr(0, last);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto port = parsePort(text.substr(last + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

core::Result<std::vector<IP>> LookupIP(const std::string& host) {
  // A literal address is returned without asking the resolver.
  if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::Error("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<IP> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    auto ip = IP::FromSockaddr(p->ai_addr);
    // Repeats are dropped and the resolver's order is kept.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(res);
  // A successful result thus holds at least one address, which ResolveTCPAddr relies on when it
  // calls front().
  if (out.empty()) return core::Error("lookup " + host + ": no such host");
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // A literal bind, including the "0:port" form, gives exactly one entry with no lookup. Otherwise
  // there is one entry for each resolved address, or none on failure.
  if (auto s = GetBindStr(text); !s.empty()) return {s};
  auto hp = SplitHostAndPort(text);
  if (!hp) return {};
  auto ips = LookupIP(hp->host);
  if (!ips) return {};
  std::vector<std::string> out;
  for (const auto& ip : *ips) out.push_back(TCPAddr{ip, hp->port}.String());
  return out;
}

core::Result<TCPAddr> ResolveTCPAddr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return core::Error("missing ']' in address");
    if (close + 1 == text.size()) return core::Error("missing port in address");
    if (text[close + 1] != ':') return core::Error("missing port in address");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto last = text.rfind(':');
    if (last == std::string_view::npos) return core::Error("missing port in address");
    host = text.substr(0, last);
    port = text.substr(last + 1);
    // Stricter than ParseBind: an IPv6 host must be in brackets here.
    if (host.find(':') != std::string_view::npos) return core::Error("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return core::Error("unexpected bracket in address");
  if (host.empty()) return core::Error("missing host in address");

  TCPAddr a;
  // The port is settled before the host, so a bad one costs no host lookup. "443" is used as a
  // number, "70000" is an error rather than a service name, and "http" is looked up as a TCP
  // service.
  if (auto p = parsePort(port)) {
    a.port = *p;
  } else if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return core::Error("invalid port");
  } else {
    std::string name(port);
    servent se{};
    servent* found = nullptr;
    char buf[1024];
    // getservbyname_r can return 0 and still find nothing, so the pointer is checked too. The
    // entry's strings live in buf.
    if (port.empty() || ::getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 ||
        found == nullptr) {
      return core::Error("unknown port");
    }
    // s_port is in network byte order.
    a.port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }

  auto ips = LookupIP(std::string(host));
  if (!ips) return ips.error();
  // Prefers the first IPv4 address; without one, the resolver's first answer is used.
  auto v4 = std::find_if(ips->begin(), ips->end(), [](const IP& ip) { return ip.Is4(); });
  a.ip = v4 != ips->end() ? *v4 : ips->front();
  return a;
}

}  // namespace qz::net
