/*
 * Decides whether a proxy setting could be used at all, without opening a connection. NetSetup
 * lets an empty value and "auto" through, has parseUrl split anything else into scheme and host,
 * and then picks the check by scheme: a SOCKS URL goes on to checkSocks for its host and port,
 * while an http or https one is accepted once it parses. Nothing is kept between calls; the
 * returned status is the whole outcome.
 */
#include "agent/netsetup.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "config/textform.h"

namespace qz::agent {

namespace {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // host[:port], no user information
};

core::Error urlError(const std::string& text, const std::string& msg) {
  return core::Error("parse " + config::Quote(text) + ": " + msg);
}

// Tests the characters alone: an empty port passes, and so does a number of any size. "host:" and
// "host:70000" therefore get through parseUrl, and the range is left to checkSocks.
bool validPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The URL grammar the proxy option is written in: scheme ":" then, for the
// schemes that take a host, "//" [userinfo "@"] host [":" port] and a path.
core::Result<Url> parseUrl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return urlError(text, "net/url: invalid control character in URL");
  }
  Url u;
  std::string rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (std::isalpha(c)) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return urlError(text, "missing protocol scheme");
      u.scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    break;  // any other character: no scheme, the text is a path
  }
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (rest.rfind("//", 0) != 0) return u;

  const size_t end = rest.find_first_of("/?#", 2);
  std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  // The last '@' ends the user information, so a password with a plain '@' in it does not spill
  // into the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return urlError(text, "missing ']' in host");
    std::string_view after = std::string_view(authority).substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return urlError(text, "invalid port " + config::Quote(after) + " after host");
      port = after.substr(1);
      if (!validPort(port)) return urlError(text, "invalid port " + config::Quote(after) + " after host");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    port = std::string_view(authority).substr(colon + 1);
    if (!validPort(port)) {
      return urlError(text, "invalid port " + config::Quote(authority.substr(colon)) + " after host");
    }
  }
  u.host = authority;
  return u;
}

// What a SOCKS dialer needs of the URL: a host and a usable port.
core::Status checkSocks(const Url& u) {
  if (u.host.empty() || u.scheme.empty()) return core::Error("proxy: invalid URL");
  std::string hostport = u.host;
  const auto bracket = hostport.rfind(']');
  const auto colon = hostport.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: in "[::1]" the last colon is at 2 and the
  // bracket at 4, so no port was given and the text becomes "[::1]:1080".
  const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!hasPort) hostport += ":1080";
  std::string_view port;
  if (hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return core::Error("proxy: invalid Host " + u.host);
    }
    port = std::string_view(hostport).substr(close + 2);
  } else {
    // An IPv6 address without brackets ends here, as it leaves unclear which colon starts the
    // port: "::1" has two.
    if (std::count(hostport.begin(), hostport.end(), ':') != 1) return core::Error("proxy: invalid Host " + u.host);
    port = std::string_view(hostport).substr(hostport.find(':') + 1);
  }
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The port is still empty for "host:", because the default is added when there is no colon, not
  // when nothing follows it.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || n < 1 || n > 65535) {
    return core::Error("proxy: invalid port in " + hostport);
  }
  return core::Status::Ok();
}

}  // namespace

core::Status NetSetup(const std::string& proxyUri, bool /*overrideOsCerts*/, bool /*skipCerts*/) {
  if (proxyUri.empty() || proxyUri == "auto") return core::Status::Ok();
  auto u = parseUrl(proxyUri);
  if (!u) return u.status();
  if (u->scheme == "socks5" || u->scheme == "socks") return checkSocks(*u);
  if (u->scheme == "http" || u->scheme == "https") return core::Status::Ok();
  return core::Error("unknown scheme " + u->scheme);
}

}  // namespace qz::agent
