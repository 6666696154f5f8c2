// Requests to the HTTPS stand-in of the service through real proxy servers
// on loopback: tinyproxy tunnelling CONNECT, danted speaking SOCKS5 with
// user and password, each named directly or found in the environment, and
// bypassed where NO_PROXY says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "api/client.h"
#include "net/transport.h"
#include "support/apisink.h"
#include "support/proxies.h"
#include "support/testsupport.h"

namespace qz::api {
namespace {

using ::testing::HasSubstr;
using qz::testing::ApiSink;
using qz::testing::ApiSinkOptions;
using qz::testing::Danted;
using qz::testing::Tinyproxy;

using Env = std::map<std::string, std::string>;

std::shared_ptr<const net::Transport> transportFor(const std::string& proxyUri, const Env& env = {}) {
  // The self-signed sink needs no certificate checks; the environment is
  // the case's, never the test process's.
  auto t = net::Transport::New(proxyUri, false, /*skipCerts=*/true, [env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  EXPECT_TRUE(t.ok()) << proxyUri << ": " << t.message();
  return t.ok() ? t.value() : nullptr;
}

Reply sendEvent(const std::shared_ptr<const net::Transport>& transport, const ApiSink& sink) {
  Event e;
  e.Type = "proxy-e2e";
  return Client::New(sink.Url(), "tok-proxy", transport)->Events().Create(e);
}

struct Case {
  const char* name;
  std::string proxyUri;
  Env env;
  bool viaProxy;
};

// Sends one event per case and checks the sink got each, and that the
// proxy opened a tunnel to the sink for exactly the cases that name it;
// returns the proxy's tunnel log lines. A proxy logs a tunnel before the
// request crosses it and the cases run one after another, so once the last
// case's line is there (it must go through the proxy) a line from a
// bypassing case would be there too.
std::vector<std::string> sendAll(const ApiSink& sink, const std::vector<Case>& cases,
                                 const std::function<std::vector<std::string>()>& tunnels) {
  EXPECT_TRUE(!cases.empty() && cases.back().viaProxy) << "the last case must prove the proxy's log is complete";
  std::size_t via = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Reply r = sendEvent(transportFor(c.proxyUri, c.env), sink);
    EXPECT_TRUE(r.ok()) << r.Err.message();
    const auto recs = sink.Requests();
    EXPECT_EQ(recs.size(), i + 1);
    if (!recs.empty()) {
      EXPECT_EQ(recs.back()["path"], "/v2/events");
    }
    if (c.viaProxy) {
      ++via;
      EXPECT_TRUE(qz::testing::WaitUntil([&] { return tunnels().size() >= via; }))
          << "the proxy logged no tunnel to the sink";
    }
  }
  const auto lines = tunnels();
  EXPECT_EQ(lines.size(), via) << "a request that should bypass the proxy went through it";
  return lines;
}

TEST(ProxyE2E, HttpProxyTunnelsToTheService) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  ApiSink sink(ApiSinkOptions{{}, /*https=*/true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();

  sendAll(sink,
          {
              {"HTTPS_PROXY with NO_PROXY", "auto", {{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}}, false},
              {"HTTP_PROXY only: the service is https", "auto", {{"HTTP_PROXY", proxy.Url()}}, false},
              {"proxy-uri http://", proxy.Url(), {}, true},
              {"HTTPS_PROXY", "auto", {{"HTTPS_PROXY", proxy.Url()}}, true},
          },
          [&] { return proxy.Tunnels(sink.Port()); });

  // Cloud metadata never goes through the proxy (the full route table is
  // in the transport's own tests).
  EXPECT_EQ(transportFor(proxy.Url())->RouteFor("http", "169.254.169.254").httpProxy, "");
}

// An explicit proxy is used whatever NO_PROXY the process has: libcurl
// reads it from the environment itself unless told otherwise, and sent the
// request direct.
TEST(ProxyE2E, AnExplicitProxyIsNotBypassedByTheProcessEnvironment) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  ApiSink sink(ApiSinkOptions{{}, /*https=*/true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  struct ScopedNoProxy {
    ScopedNoProxy() {
      ::setenv("NO_PROXY", "127.0.0.1", 1);
      ::setenv("no_proxy", "127.0.0.1", 1);
    }
    ~ScopedNoProxy() {
      ::unsetenv("NO_PROXY");
      ::unsetenv("no_proxy");
    }
  } scoped;
  sendAll(sink, {{"proxy-uri http:// with NO_PROXY in the process", proxy.Url(), {}, true}},
          [&] { return proxy.Tunnels(sink.Port()); });
}

TEST(ProxyE2E, Socks5ProxyDialsTheService) {
  if (!Danted::Installed()) GTEST_SKIP() << "dante-server is not installed (scripts/install-deps)";
  ApiSink sink(ApiSinkOptions{{}, /*https=*/true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Danted proxy;
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  if (!proxy.WithCredentials()) std::cerr << "credentials not tested: " << proxy.WhyNoCredentials() << "\n";

  const auto lines = sendAll(
      sink,
      {
          {"ALL_PROXY with NO_PROXY", "auto", {{"ALL_PROXY", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}}, false},
          {"proxy-uri socks5://", proxy.Url(), {}, true},
          {"ALL_PROXY", "auto", {{"ALL_PROXY", proxy.Url()}}, true},
      },
      [&] { return proxy.Tunnels(sink.Port()); });

  // The proxy let the client in on the credentials of the URL.
  if (proxy.WithCredentials()) {
    for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("username%" + proxy.User() + "@127.0.0.1."));
  }
}

TEST(ProxyE2E, Socks5ProxyRefusesWrongCredentials) {
  if (!Danted::Installed()) GTEST_SKIP() << "dante-server is not installed (scripts/install-deps)";
  ApiSink sink(ApiSinkOptions{{}, /*https=*/true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Danted proxy;
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  if (!proxy.WithCredentials()) GTEST_SKIP() << "credentials not tested: " << proxy.WhyNoCredentials();

  const struct {
    const char* name;
    std::string user, password;
  } cases[] = {
      {"wrong password", proxy.User(), proxy.Password() + "x"},
      {"unknown user", proxy.User() + "x", proxy.Password()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r =
        sendEvent(transportFor("socks5://" + c.user + ":" + c.password + "@" + proxy.Address()), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.Err.message(),
                HasSubstr("proxy: SOCKS5 proxy at " + proxy.Address() + " rejected username/password"));
    EXPECT_THAT(r.Err.message(), ::testing::Not(HasSubstr(c.password))) << "the password leaked into the error";
  }
  EXPECT_TRUE(sink.Requests().empty());
  EXPECT_TRUE(proxy.Tunnels(sink.Port()).empty());
}

}  // namespace
}  // namespace qz::api
