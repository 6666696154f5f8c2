#include "net/transport.h"

#include <gtest/gtest.h>

#include <map>

namespace qz::net {
namespace {

TEST(NetSetup, ProxyUris) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"auto", ""},
      {"http://proxy.local:3128", ""},
      {"HTTPS://proxy.local", ""},
      {"socks5://user:pw@proxy.local", ""},
      {"socks://proxy.local:1081/", ""},
      {"socks5://[::1]:1080", ""},
      {"socks5://[::1]", ""},
      {"ftp://proxy.local", "unknown scheme ftp"},
      {"proxy.local:3128", "unknown scheme proxy.local"},
      {"proxy.local", "unknown scheme "},
      {"://proxy", "parse \"://proxy\": missing protocol scheme"},
      {"http://proxy:port", "parse \"http://proxy:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://proxy\n", "parse \"http://proxy\\n\": net/url: invalid control character in URL"},
      {"socks5://proxy.local:0", "proxy: invalid port in proxy.local:0"},
      {"socks5://proxy.local:70000", "proxy: invalid port in proxy.local:70000"},
      {"socks5:///path", "proxy: invalid URL"},
      {"socks5:opaque", "proxy: invalid URL"},
      // The password never shows in an error.
      {"http://bob:s3cret@proxy:31x8", "parse \"http://bob:xxxxx@proxy:31x8\": invalid port \":31x8\" after host"},
      {"http://bob:s3:cr@t@proxy\n", "parse \"http://bob:xxxxx@proxy\\n\": net/url: invalid control character in URL"},
      {"http://bob@proxy:x", "parse \"http://bob@proxy:x\": invalid port \":x\" after host"},
      {"socks5://bob:s3cret@proxy.local:0", "proxy: invalid port in proxy.local:0"},
      // A password with an unencoded "/", "?" or "#" cuts the authority
      // short; neither the URL nor the port text it gave may show it.
      {"http://bob:s3/cret@proxy:3128", "parse \"http://bob:xxxxx@proxy:3128\": invalid port after host"},
      {"http://bob:s3?cret@proxy:3128", "parse \"http://bob:xxxxx@proxy:3128\": invalid port after host"},
      {"http://bob:s3#cret@proxy:3128", "parse \"http://bob:xxxxx@proxy:3128\": invalid port after host"},
      {"http://bob:s3/cr@t@proxy\n", "parse \"http://bob:xxxxx@proxy\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [uri, want] : cases) {
    auto t = NetSetup(uri, false, false);
    EXPECT_EQ(t.message(), want) << uri;
    EXPECT_EQ(t.ok(), std::string(want).empty()) << uri;
  }
}

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Which requests take which way, per proxy setting.
TEST(Transport, RoutePerDestination) {
  struct Case {
    const char* name;
    std::string proxyUri;
    std::map<std::string, std::string> env;
    std::string scheme, host;
    std::string wantHttpProxy;
    bool wantDialer;
    std::string wantNoProxy;
  };
  const std::map<std::string, std::string> none;
  const Case cases[] = {
      {"no proxy", "", {{"HTTPS_PROXY", "http://env:3128"}}, "https", "api.example", "", false, ""},
      {"http proxy", "http://proxy.local:3128", none, "https", "api.example", "http://proxy.local:3128", false, ""},
      {"metadata service goes direct", "http://proxy.local:3128", none, "http", "169.254.169.254", "", false, ""},
      {"https proxy", "https://proxy.local", none, "https", "api.example", "https://proxy.local", false, ""},
      {"socks", "socks5://u:p@proxy.local", none, "https", "api.example", "", true, ""},
      {"socks leaves metadata to the dialer too", "socks5://proxy.local", none, "http", "169.254.169.254", "", true, ""},
      {"auto: https variable", "auto", {{"HTTPS_PROXY", "http://env:3128"}, {"NO_PROXY", "internal"}}, "https",
       "api.example", "http://env:3128", false, "internal"},
      {"auto: lower case", "auto", {{"https_proxy", "http://env:3128"}, {"no_proxy", "x"}}, "https", "api.example",
       "http://env:3128", false, "x"},
      {"auto: http variable for http", "auto", {{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}}, "http",
       "api.example", "http://h:1", false, ""},
      {"auto: socks from ALL_PROXY", "auto", {{"ALL_PROXY", "socks5://proxy.local:1081"}}, "https", "api.example", "",
       true, ""},
      {"auto: nothing set", "auto", none, "https", "api.example", "", false, ""},
  };
  for (const auto& c : cases) {
    auto t = Transport::New(c.proxyUri, false, false, envOf(c.env));
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.message();
    auto r = (*t)->RouteFor(c.scheme, c.host);
    EXPECT_EQ(r.httpProxy, c.wantHttpProxy) << c.name;
    EXPECT_EQ(r.dialer != nullptr, c.wantDialer) << c.name;
    EXPECT_EQ(r.noProxy, c.wantNoProxy) << c.name;
  }
}

// "auto" with a SOCKS proxy and a bypass list: listed zones, networks and
// hosts are dialed directly, the rest through the proxy.
TEST(Transport, AutoSocksWithBypassList) {
  auto t = Transport::New("auto", false, false,
                          envOf({{"ALL_PROXY", "proxy.local:1081"}, {"NO_PROXY", "*.internal,10.0.0.0/8,.exact"}}));
  ASSERT_TRUE(t.ok());
  auto r = (*t)->RouteFor("https", "api.example");
  auto* perHost = dynamic_cast<PerHost*>(r.dialer.get());
  ASSERT_NE(perHost, nullptr);
  for (const char* host : {"db.internal", "internal", "10.1.2.3", ".exact"}) EXPECT_TRUE(perHost->Bypasses(host)) << host;
  for (const char* host : {"api.example", "11.0.0.1", "exact", "x.exact"}) EXPECT_FALSE(perHost->Bypasses(host)) << host;
  auto* socks = dynamic_cast<Socks5*>(perHost->Default().get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->Addr(), "proxy.local:1081");
}

TEST(Transport, EmbeddedRootsParse) {
  EXPECT_GT(EmbeddedRootsCount(), 100);
  EXPECT_NE(EmbeddedRootsPem().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

}  // namespace
}  // namespace qz::net
