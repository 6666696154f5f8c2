// How requests to the monitoring service reach it: time-outs, the proxy
// ("proxy-uri": none, "auto" from the environment, an http/https proxy, or a
// socks5/socks proxy), the trusted roots (the system's, or with
// "override-os-certs" a bundle built into the program) and, with
// "skip-certs", no certificate checks at all.
//
// NetSetup makes one Transport at start-up; the API client applies it to
// every request. A SOCKS proxy or a bypass list is this module's own dialer
// (net/proxy.h): libcurl is handed the connected tunnel instead of dialing
// itself. A Transport is immutable once made; any task may use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/proxy.h"

typedef void CURL;

namespace qz::net {

inline constexpr std::chrono::seconds kTlsHandshakeTimeout{15};
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kIdleConnTimeout{180};
inline constexpr std::chrono::seconds kClientTimeout{60};

// Reads an environment variable; "" when unset.
using Getenv = std::function<std::string(const char*)>;
std::string SystemGetenv(const char* name);

// What one request needs while it runs: the destination the dialer must
// reach, and the dialer's error when it failed (libcurl only learns that
// the socket could not be opened).
struct DialContext {
  std::shared_ptr<Dialer> dialer;
  std::string address;  // host:port of the request's target
  std::string error;
  void* resolve = nullptr;  // libcurl's list pinning the name, freed with the context
  ~DialContext();
};

class Transport {
 public:
  // Errors: a proxy URL that does not parse, "unknown scheme <scheme>", and
  // the SOCKS URL errors of FromURL.
  static core::Result<std::shared_ptr<const Transport>> New(const std::string& proxyUri, bool overrideOsCerts,
                                                            bool skipCerts, const Getenv& getenv = SystemGetenv);

  // Sets the connection options of `easy` for a request to `url` (after
  // curl_easy_reset); `ctx` must outlive the request.
  core::Status Apply(CURL* easy, const std::string& url, DialContext& ctx) const;

  // What a request to `host` over `scheme` goes through: the HTTP proxy URL
  // ("" for none) and the dialer (null: libcurl connects directly).
  struct Route {
    std::string httpProxy;
    std::string noProxy;  // hosts the HTTP proxy is not used for, libcurl's syntax
    std::shared_ptr<Dialer> dialer;
  };
  Route RouteFor(std::string_view scheme, std::string_view host) const;

  bool SkipCerts() const { return skipCerts_; }
  bool OverrideRoots() const { return overrideRoots_; }

 private:
  Transport() = default;
  enum class Mode { kDirect, kHttpProxy, kHttpFromEnvironment, kDialer };
  Mode mode_ = Mode::kDirect;
  std::string httpProxy_;
  std::shared_ptr<Dialer> dialer_;
  Getenv getenv_;
  bool skipCerts_ = false;
  bool overrideRoots_ = false;
};

// The start-up step: the transport for "proxy-uri", "override-os-certs" and
// "skip-certs". Its error ends start-up ("bad proxy:").
core::Result<std::shared_ptr<const Transport>> NetSetup(const std::string& proxyUri, bool overrideOsCerts,
                                                        bool skipCerts);

// The root certificates built into the program (PEM), and how many
// certificates they hold.
std::string_view EmbeddedRootsPem();
int EmbeddedRootsCount();

}  // namespace qz::net
