// Connections to one endpoint of the local aggregator agent.
//
// A Client carries already encoded messages: over UDP every Write is one
// datagram; over a unix stream socket the bytes join one stream and the
// connection is made lazily, on the first Write and again after any failure,
// so a restarted aggregator is picked up without the sender noticing.
//
// One task owns a client. The unix client also serialises Write, Reset and
// Close under its own mutex; the UDP client keeps no state that changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qz::telemetry {

// The error of an endpoint whose socket kind this host cannot make; probing
// gives up on such an endpoint at once instead of retrying.
inline constexpr std::string_view kErrSocketTypeNotSupported = "socket type not supported by OS";

class Client {
 public:
  virtual ~Client() = default;
  // The number of bytes written; fewer than asked without an error is a
  // short write, which the caller counts as a failure.
  virtual core::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  core::Result<std::size_t> Write(std::string_view data) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  virtual core::Status Close() = 0;
  // Forgets the current connection after a failure; the next Write makes a
  // new one where the client can.
  virtual void Reset() = 0;
  // For log lines.
  virtual std::string Addr() const = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
};

// network: "udp", "udp4", "udp6" (a local socket on any port; the address
// "host:port" is resolved now), "unix" (a stream socket path, connected on
// the first Write), or "auto" ("unix" for an address starting with '/',
// "udp" otherwise). Any other network is a programming error: core::Panic.
core::Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address);

// Whether `address` is one NewClient("auto", ...) can use, without looking
// the host up: a unix socket path, or host:port with a port name or a
// number up to 65535.
core::Status CheckAddress(const std::string& address);

}  // namespace qz::telemetry
