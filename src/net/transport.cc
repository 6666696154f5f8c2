#include "net/transport.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/task.h"
#include "log/log.h"

// The roots of Debian's ca-certificates package, taken in when the program
// is built so the bundle is never maintained by hand.
__asm__(
    ".section .rodata\n"
    ".global qz_net_roots_begin\n"
    ".balign 16\n"
    "qz_net_roots_begin:\n"
    ".incbin \"" QZ_CA_BUNDLE "\"\n"
    ".global qz_net_roots_end\n"
    "qz_net_roots_end:\n"
    ".byte 0\n"
    ".previous\n");
// Declared as arrays because each symbol is the data itself, not a pointer to it. The bundle's
// length is the distance between the two labels; the zero byte after the second one is not
// counted.
extern "C" const char qz_net_roots_begin[];
extern "C" const char qz_net_roots_end[];

namespace qz::net {

using core::Error;
using core::Result;
using core::Status;

std::string SystemGetenv(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from null is undefined, so an unset variable has to be mapped to ""
  // here.
  return v ? v : "";
}

DialContext::~DialContext() {
  // libcurl keeps a pointer to this list instead of copying it, so it has to live until the
  // transfer is over and cannot be freed at the end of Apply.
  if (resolve) curl_slist_free_all(static_cast<curl_slist*>(resolve));
}

std::string_view EmbeddedRootsPem() {
  return std::string_view(qz_net_roots_begin, static_cast<std::size_t>(qz_net_roots_end - qz_net_roots_begin));
}

namespace {

// The embedded roots as a certificate store, parsed once per process.
struct Roots {
  X509_STORE* store = nullptr;
  int count = 0;
};

const Roots& embeddedRoots() {
  // A local static is initialised by one thread while others wait for it. If the lambda throws,
  // the static stays uninitialised and the next call parses again.
  static const Roots roots = [] {
    Roots r;
    r.store = X509_STORE_new();
    const auto pem = EmbeddedRootsPem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The loop ends at the first read that yields no certificate. The store takes its own
    // reference when an add succeeds, so the local one is freed in either case.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(r.store, cert) == 1) ++r.count;
      X509_free(cert);
    }
    BIO_free(bio);
    // The read that ends the loop leaves an entry in OpenSSL's error queue, which a later TLS call
    // on this thread could take for its own failure.
    ERR_clear_error();
    if (r.count == 0) throw core::Panic("invalid PEM");
    return r;
  }();
  return roots;
}

CURLcode useEmbeddedRoots(CURL*, void* sslCtx, void*) {
  // The "set1" form takes another reference, so the shared store survives when libcurl frees the
  // context. It replaces the context's store as a whole and adds nothing to the old one.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), embeddedRoots().store);
  return CURLE_OK;
}

// What parseUrl found: an empty scheme means the text has none, an empty host that no authority
// followed it.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // host[:port], no user information
};

// A text as the URL errors show it: quoted, control bytes escaped.
std::string quote(const std::string& s) { return log::Sprintf("%q", s); }

// The text with the password of its user information, if any, replaced:
// error texts are logged and shown, and must not carry it. Up to the last
// "@" of the whole text, not of the authority: a password written with an
// unencoded "/", "?" or "#" cuts the authority short, and the rest of it
// must not show either (a path with an "@" is masked too; better more).
std::string redacted(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const size_t start = scheme + 3;
  const size_t at = text.rfind('@');
  if (at == std::string::npos || at < start) return text;
  const size_t colon = std::string_view(text).substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return text;
  return text.substr(0, start + colon + 1) + "xxxxx" + text.substr(at);
}

Error urlError(const std::string& text, const std::string& msg) {
  return Error(core::Code::kInvalidArgument, "parse " + quote(redacted(text)) + ": " + msg);
}

bool allDigits(std::string_view s) {
  // True for an empty view as well, so a port left blank after its colon is accepted. The unsigned
  // parameter matters because isdigit is undefined for negative values.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The URL grammar the proxy option is written in: scheme ":" then, for the
// schemes that take a host, "//" [userinfo "@"] host [":" port] and a path.
Result<Url> parseUrl(const std::string& text) {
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
  // An "@" past the authority: what looks like its port may be a piece of a
  // password written with an unencoded "/", "?" or "#", and is not shown.
  const bool maybeSecret = end != std::string::npos && rest.find('@', end) != std::string::npos;
  auto portText = [&](const std::string& p) {
    return maybeSecret ? std::string("after host") : quote(p) + " after host";
  };
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return urlError(text, "missing ']' in host");
    std::string_view after = std::string_view(authority).substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) {
      return urlError(text, "invalid port " + portText(std::string(after)));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    if (!allDigits(std::string_view(authority).substr(colon + 1))) {
      return urlError(text, "invalid port " + portText(authority.substr(colon)));
    }
  }
  u.host = authority;
  return u;
}

// The host of a request URL, without brackets or port.
struct Target {
  std::string scheme, host, port;
};

Result<Target> splitTarget(const std::string& url) {
  CURLU* h = curl_url();
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(h);
    return Error(core::Code::kInvalidArgument, "invalid request URL " + quote(url));
  }
  Target t;
  // Each part libcurl returns is copied and then freed. Resetting the pointer before the next call
  // leaves nothing stale to free should that call fail.
  char* part = nullptr;
  if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) t.scheme = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) t.host = part;
  curl_free(part);
  part = nullptr;
  // The flag supplies the scheme's default when the URL names no port, such as 443 for https; the
  // dialer's address needs one in every case.
  if (curl_url_get(h, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) t.port = part;
  curl_free(part);
  curl_url_cleanup(h);
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

bool isIpLiteral(const std::string& host) { return GetIP(host).has_value(); }

// libcurl asks for a socket: the dialer connects (through the proxy when
// there is one) and hands over the connected tunnel.
curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr*) {
  // The peer address libcurl offers is ignored, since for a host name it is only the placeholder
  // that Apply pinned.
  auto* ctx = static_cast<DialContext*>(clientp);
  auto s = ctx->dialer->Dial("tcp", ctx->address);
  if (!s) {
    ctx->error = s.message();
    return CURL_SOCKET_BAD;
  }
  // From here on libcurl owns the descriptor and closes it with the connection.
  return s->release();
}

// Any other answer would make libcurl call connect on a socket that is already connected.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

std::string joinHostPort(const std::string& host, const std::string& port) {
  // splitTarget has removed the brackets, so a colon in the host marks an IPv6 address: ::1 and
  // 443 give [::1]:443.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

int EmbeddedRootsCount() { return embeddedRoots().count; }

Result<std::shared_ptr<const Transport>> Transport::New(const std::string& proxyUri, bool overrideOsCerts,
                                                        bool skipCerts, const Getenv& getenv) {
  std::shared_ptr<Transport> t(new Transport());
  t->skipCerts_ = skipCerts;
  t->overrideRoots_ = overrideOsCerts;
  t->getenv_ = getenv;
  auto direct = std::make_shared<DirectDialer>(kDialTimeout);
  if (proxyUri.empty()) {
    t->mode_ = Mode::kDirect;
  } else if (proxyUri == "auto") {
    auto d = FromEnvironment(getenv, direct);
    const auto* perHost = dynamic_cast<const PerHost*>(d.get());
    // The dialer counts as SOCKS unless it is `direct` itself or a PerHost that falls back to it.
    // These are pointer comparisons, so FromEnvironment must be given this same object.
    const bool socks = d != direct && !(perHost && perHost->Default() == direct);
    if (socks) {
      t->mode_ = Mode::kDialer;
      t->dialer_ = d;
    } else {
      t->mode_ = Mode::kHttpFromEnvironment;
    }
  } else {
    auto u = parseUrl(proxyUri);
    if (!u) return u.error();
    if (u->scheme == "socks5" || u->scheme == "socks") {
      if (u->host.empty()) return Error(core::Code::kInvalidArgument, "proxy: invalid URL");
      auto d = FromURL(proxyUri, direct);
      if (!d) return d.error();
      t->mode_ = Mode::kDialer;
      t->dialer_ = *d;
    } else if (u->scheme == "http" || u->scheme == "https") {
      t->mode_ = Mode::kHttpProxy;
      // Kept whole, user information included, because libcurl parses the proxy URL itself;
      // parseUrl only checked it and chose the mode.
      t->httpProxy_ = proxyUri;
    } else {
      return Error(core::Code::kInvalidArgument, "unknown scheme " + u->scheme);
    }
  }
  if (overrideOsCerts) embeddedRoots();  // a broken bundle shows at start-up
  return std::shared_ptr<const Transport>(std::move(t));
}

Transport::Route Transport::RouteFor(std::string_view scheme, std::string_view host) const {
  Route r;
  switch (mode_) {
    case Mode::kDirect:
      break;
    case Mode::kDialer:
      r.dialer = dialer_;
      break;
    case Mode::kHttpProxy:
      // Cloud metadata services answer only on the link-local range, never
      // through a proxy.
      if (host.rfind("169.254.", 0) != 0) r.httpProxy = httpProxy_;
      break;
    case Mode::kHttpFromEnvironment: {
      // The second name is read only when the first is unset or empty. This happens on each call,
      // so a changed variable takes effect with the next request.
      auto first = [&](const char* a, const char* b) {
        std::string v = getenv_(a);
        return v.empty() ? getenv_(b) : v;
      };
      r.httpProxy = scheme == "https" ? first("HTTPS_PROXY", "https_proxy") : first("HTTP_PROXY", "http_proxy");
      r.noProxy = first("NO_PROXY", "no_proxy");
      break;
    }
  }
  return r;
}

Status Transport::Apply(CURL* easy, const std::string& url, DialContext& ctx) const {
  auto target = splitTarget(url);
  if (!target) return target.error();
  const Route route = RouteFor(target->scheme, target->host);

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kDialTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  const long keepIdle = static_cast<long>(kDialTimeout.count() * 3 / 4 / 1000);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepIdle);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepIdle);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnTimeout.count()));
  // An explicit empty proxy keeps libcurl from reading the environment on
  // its own: the proxy choice is ours.
  curl_easy_setopt(easy, CURLOPT_PROXY, route.httpProxy.c_str());
  // Always set: unset, libcurl would read NO_PROXY from the environment
  // itself and bypass an explicit -proxy-uri ("" bypasses nothing).
  curl_easy_setopt(easy, CURLOPT_NOPROXY, route.noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (route.dialer) {
    ctx.dialer = route.dialer;
    ctx.address = joinHostPort(target->host, target->port);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ctx);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
    if (!isIpLiteral(target->host)) {
      // The proxy resolves the name; libcurl must not need to. The address
      // given here is never connected to.
      ctx.resolve = curl_slist_append(nullptr, (target->host + ":" + target->port + ":127.0.0.1").c_str());
      curl_easy_setopt(easy, CURLOPT_RESOLVE, static_cast<curl_slist*>(ctx.resolve));
    }
  }

  if (skipCerts_) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  } else if (overrideRoots_) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useEmbeddedRoots);
  }
  return {};
}

Result<std::shared_ptr<const Transport>> NetSetup(const std::string& proxyUri, bool overrideOsCerts, bool skipCerts) {
  return Transport::New(proxyUri, overrideOsCerts, skipCerts);
}

}  // namespace qz::net
