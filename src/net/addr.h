// IP addresses and the address-with-port texts that name server bindings.
//
// IP holds an IPv4 or IPv6 address. An IPv4 address written in IPv6 form
// (::ffff:a.b.c.d) is the same value as the plain IPv4 address: it is IPv4
// for every test here and prints in dotted form, so a binding given either
// way compares and filters alike.
//
// Bind texts have one normal form, which the bindings, the capture filter and
// the watchdog's comparisons all rely on: "a.b.c.d:port" for IPv4 and
// "[v6]:port" for IPv6, with IPv6 in its shortest standard text (lower-case
// hexadecimal, the longest run of two or more zero groups written "::").
//
// Everything here is a pure function of its input except the resolver calls
// (LookupIP, ResolveTCPAddr, GetOrResolveBindStr), which ask the system
// resolver and may block. All functions are safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sockaddr;

namespace qz::net {

class IP {
 public:
  // The IPv6 unspecified address "::".
  IP() = default;
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V6(const std::array<std::uint8_t, 16>& bytes);
  // 4 or 16 bytes; any other length gives none.
  static std::optional<IP> FromBytes(const std::uint8_t* p, std::size_t n);
  // The address of an AF_INET or AF_INET6 socket address (the zone is
  // dropped); none for other families or a null pointer.
  static std::optional<IP> FromSockaddr(const struct sockaddr* sa);
  // Dotted IPv4 (no leading zeros) or standard IPv6 text, possibly with a
  // trailing dotted IPv4 part; no brackets, no zone.
  static std::optional<IP> Parse(std::string_view text);

  // IPv4, also when written in IPv6 form.
  bool Is4() const;
  // The address bytes: 4 for IPv4, 16 otherwise.
  std::vector<std::uint8_t> Bytes() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<std::uint8_t, 16>& As16() const { return b_; }

  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1
  bool IsMulticast() const;    // 224.0.0.0/4 or ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16 or fe80::/10
  // Not one of the above, nor the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
  friend auto operator<=>(const IP&, const IP&) = default;

 private:
  std::array<std::uint8_t, 16> b_{};
};

std::ostream& operator<<(std::ostream& os, const IP& ip);

struct TCPAddr {
  IP ip;
  std::uint16_t port = 0;
  // The bind normal form: "a.b.c.d:port" or "[v6]:port".
  std::string String() const;
  friend bool operator==(const TCPAddr&, const TCPAddr&) = default;
};

std::ostream& operator<<(std::ostream& os, const TCPAddr& a);

// The address in `text`, which may stand in brackets; none for texts shorter
// than 2 characters, an unclosed "[", or anything that is not an address.
std::optional<IP> GetIP(std::string_view text);
// The standard text of GetIP(text), or empty.
std::string GetIPStr(std::string_view text);

// A numeric address with port: "a.b.c.d:port", "[v6]:port", "v6:port" (the
// port after the last ":"), or "0:port" for the unspecified address "::".
// The port is decimal, 0..65535.
std::optional<TCPAddr> ParseBind(std::string_view text);
// ParseBind's result in normal form, or empty.
std::string GetBindStr(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
// "host:port" with the port after the last ":"; the host may stand in
// brackets. Texts holding a blank, ",", "@" or "!" (separators of the
// binding syntax) give none.
std::optional<HostPort> SplitHostAndPort(std::string_view text);

// Every address of `host` (a name or a numeric address) as the system
// resolver returns them, each once, in the resolver's order.
core::Result<std::vector<IP>> LookupIP(const std::string& host);

// Normal form of a numeric bind, or one normal-form bind per address of a
// host name; empty on any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// "host:port" or "[host]:port" as a TCP endpoint: a numeric host is taken as
// is, a name is resolved (its first IPv4 address, else its first address);
// the port is decimal or a TCP service name. The error text says what was
// wrong, e.g. "missing port in address".
core::Result<TCPAddr> ResolveTCPAddr(std::string_view text);

}  // namespace qz::net
