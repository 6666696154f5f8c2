// Dialing through SOCKS5 proxies and bypass lists: the proxy URL and the
// environment, the RFC 1928/1929 conversation against hand-written proxies
// (every failure reply), and a tunnel end to end on loopback.
#include "net/proxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace qz::net {
namespace {

using ::testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

TEST(FromURL, ProxyAddressCredentialsAndErrors) {
  struct Case {
    std::string url, wantAddr, wantUser, wantPassword, wantError;
  };
  const Case cases[] = {
      {"socks5://alice:s%40cret@proxy.local", "proxy.local:1080", "alice", "s@cret", ""},
      {"socks://proxy.local:1081", "proxy.local:1081", "", "", ""},
      {"socks5://[fd00::1]:9050", "[fd00::1]:9050", "", "", ""},
      {"socks://proxy.local:0", "", "", "", "proxy: invalid port in proxy.local:0"},
      {"socks5://proxy.local:70000", "", "", "", "proxy: invalid port in proxy.local:70000"},
      {"ftp://proxy.local:21", "", "", "", "proxy: unknown scheme: ftp"},
      {"socks5://", "", "", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto d = FromURL(c.url, std::make_shared<DirectDialer>());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.message(), c.wantError) << c.url;
      EXPECT_EQ(d.code(), core::Code::kInvalidArgument) << c.url;
      continue;
    }
    ASSERT_TRUE(d) << c.url << ": " << d.message();
    auto* s = dynamic_cast<Socks5*>(d.value().get());
    ASSERT_NE(s, nullptr) << c.url;
    EXPECT_EQ(s->Addr(), c.wantAddr) << c.url;
    EXPECT_EQ(s->User(), c.wantUser) << c.url;
    EXPECT_EQ(s->Password(), c.wantPassword) << c.url;
  }
}

TEST(FromEnvironment, SocksWithBypassZonesNetworksAndHosts) {
  std::map<std::string, std::string> env = {{"ALL_PROXY", "proxy.local:1081"},
                                            {"NO_PROXY", " *.internal, 10.0.0.0/8,192.0.2.7,.exact, db.example., bad/99"}};
  auto direct = std::make_shared<DirectDialer>();
  auto d = FromEnvironment([&](const char* k) { return env.count(k) ? env[k] : std::string(); }, direct);
  auto* per = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per, nullptr);
  auto* socks = dynamic_cast<Socks5*>(per->Default().get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->Addr(), "proxy.local:1081");

  const std::map<std::string, bool> bypassed = {
      {"db.internal", true},   {"internal", true},   {"xinternal", false}, {"10.200.3.4", true},
      {"11.0.0.1", false},     {"192.0.2.7", true},  {"192.0.2.8", false}, {".exact", true},
      {"a.exact", false},      {"db.example", true}, {"example.com", false},
  };
  for (const auto& [host, want] : bypassed) EXPECT_EQ(per->Bypasses(host), want) << host;
}

TEST(FromEnvironment, FirstUsableVariableWinsAndNoneMeansDirect) {
  auto direct = std::make_shared<DirectDialer>();
  std::map<std::string, std::string> env = {{"SOCKS_SERVER", "ftp://nope"}, {"ALL_PROXY", "socks5://a:1"},
                                            {"all_proxy", "socks5://b:2"}};
  auto get = [&](const char* k) { return env.count(k) ? env[k] : std::string(); };
  const auto chosen = FromEnvironment(get, direct);
  auto* s = dynamic_cast<Socks5*>(chosen.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Addr(), "a:1") << "an unusable SOCKS_SERVER is skipped";
  env.clear();
  EXPECT_EQ(FromEnvironment(get, direct), direct);
}

// A proxy that answers with fixed bytes and records what it was sent.
struct ScriptedProxy {
  // Runs the handshake of `s` against `reply`; returns its status and what
  // the client wrote.
  static std::pair<core::Status, Bytes> Run(const Socks5& s, const std::string& address, const Bytes& reply) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Bytes sent;
    std::thread server([&] {
      if (!reply.empty()) (void)!::write(sv[1], reply.data(), reply.size());
      ::shutdown(sv[1], SHUT_WR);  // a short script reads as a truncated answer
      std::uint8_t buf[512];
      for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) sent.insert(sent.end(), buf, buf + n);
    });
    core::Status st = s.Handshake(sv[0], address);
    ::close(sv[0]);
    server.join();
    ::close(sv[1]);
    return {st, sent};
  }
};

TEST(Socks5, ConversationAndEveryFailure) {
  const Socks5 anon("proxy:1080", "", "", nullptr);
  const Socks5 withUser("proxy:1080", "bob", "pw", nullptr);
  const Bytes okV4 = {5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80};
  struct Case {
    std::string name;
    const Socks5* dialer;
    std::string address;
    Bytes reply;
    std::string wantError;  // empty: success
    Bytes wantSent;         // checked when not empty
  };
  const std::string at = "SOCKS5 proxy at proxy:1080";
  const Case cases[] = {
      {"name", &anon, "db.example:27017", okV4, "",
       {5, 1, 0, 5, 1, 0, 3, 10, 'd', 'b', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x69, 0x89}},
      {"ipv4", &anon, "10.1.2.3:443", okV4, "", {5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 1, 0xBB}},
      {"ipv6 bound address", &anon, "[fd00::1]:443", {5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 80},
       "", {5, 1, 0, 5, 1, 0, 4, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}},
      {"domain bound address", &anon, "h:1", {5, 0, 5, 0, 0, 3, 2, 'a', 'b', 0, 1}, "", {}},
      {"password", &withUser, "h:1", {5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "",
       {5, 2, 0, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w', 5, 1, 0, 3, 1, 'h', 0, 1}},
      {"password rejected", &withUser, "h:1", {5, 2, 1, 1}, "proxy: " + at + " rejected username/password", {}},
      {"needs authentication", &anon, "h:1", {5, 255}, "proxy: " + at + " requires authentication", {}},
      {"bad version", &anon, "h:1", {4, 0}, "proxy: " + at + " has unexpected version 4", {}},
      {"refused", &anon, "h:1", {5, 0, 5, 5, 0, 1}, "proxy: " + at + " failed to connect: connection refused", {}},
      {"general failure", &anon, "h:1", {5, 0, 5, 1, 0, 1}, "proxy: " + at + " failed to connect: general failure", {}},
      {"unknown reply", &anon, "h:1", {5, 0, 5, 9, 0, 1}, "proxy: " + at + " failed to connect: unknown error", {}},
      {"unknown address type", &anon, "h:1", {5, 0, 5, 0, 0, 7}, "proxy: got unknown address type 7 from " + at, {}},
      {"no greeting", &anon, "h:1", {}, "proxy: failed to read greeting from " + at + ": EOF", {}},
      {"short greeting", &anon, "h:1", {5}, "proxy: failed to read greeting from " + at + ": unexpected EOF", {}},
      {"no connect reply", &anon, "h:1", {5, 0}, "proxy: failed to read connect reply from " + at + ": EOF", {}},
      {"short address", &anon, "h:1", {5, 0, 5, 0, 0, 1, 1, 2}, "proxy: failed to read address from " + at + ": unexpected EOF", {}},
      {"no port", &anon, "h:1", {5, 0, 5, 0, 0, 1, 1, 2, 3, 4}, "proxy: failed to read port from " + at + ": EOF", {}},
      {"no domain length", &anon, "h:1", {5, 0, 5, 0, 0, 3}, "proxy: failed to read domain length from " + at + ": EOF", {}},
      {"port not a number", &anon, "h:x", {}, "proxy: failed to parse port number: x", {}},
      {"port zero", &anon, "h:0", {}, "proxy: port number out of range: 0", {}},
      {"name too long", &anon, std::string(256, 'n') + ":1", {5, 0},
       "proxy: destination hostname too long: " + std::string(256, 'n'), {}},
  };
  for (const auto& c : cases) {
    auto [st, sent] = ScriptedProxy::Run(*c.dialer, c.address, c.reply);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.wantError) << c.name;
    }
    if (!c.wantSent.empty()) EXPECT_EQ(sent, c.wantSent) << c.name;
  }
}

// A SOCKS5 proxy on loopback that accepts one client, checks the
// conversation and then echoes what comes through the tunnel.
class EchoProxy {
 public:
  EchoProxy() {
    fd_ = qz::testing::BoundTcpSocket(&port_);
    EXPECT_EQ(::listen(fd_, 1), 0);  // connects succeed from here on
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoProxy() {
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  Bytes request;

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::uint8_t b[64];
    auto readN = [&](std::size_t n) { return ::recv(c, b, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
    if (readN(3)) (void)!::write(c, "\x05\x00", 2);
    if (readN(4 + 1)) {  // 05 01 00 03 len
      const std::size_t len = b[4];
      request.assign(b, b + 5);
      if (readN(len + 2)) request.insert(request.end(), b, b + len + 2);
      const std::uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 1};
      (void)!::write(c, ok, sizeof ok);
      for (ssize_t n; (n = ::read(c, b, sizeof b)) > 0;) (void)!::write(c, b, static_cast<std::size_t>(n));
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Socks5, TunnelThroughAProxyOnLoopback) {
  EchoProxy proxy;
  auto d = FromURL("socks5://" + proxy.Addr(), std::make_shared<DirectDialer>(std::chrono::seconds(10)));
  ASSERT_TRUE(d) << d.message();
  auto conn = d.value()->Dial("tcp", "api.example:443");
  ASSERT_TRUE(conn) << conn.message();
  ASSERT_EQ(::write(conn->fd(), "ping", 4), 4);
  char back[4];
  ASSERT_EQ(::recv(conn->fd(), back, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(back, 4), "ping");
  ::shutdown(conn->fd(), SHUT_WR);
  char rest;
  EXPECT_EQ(::read(conn->fd(), &rest, 1), 0);
  const Bytes want = {5, 1, 0, 3, 11, 'a', 'p', 'i', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 1, 0xBB};
  EXPECT_EQ(proxy.request, want);

  auto udp = d.value()->Dial("udp", "api.example:443");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.message(), "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Dial, RefusedAndUnresolvableAreErrors) {
  // A port nobody listens on: bound, never listening.
  int port = 0;
  const int held = qz::testing::BoundTcpSocket(&port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto refused = Dial("tcp", addr, std::chrono::seconds(10));
  ::close(held);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), HasSubstr("dial tcp " + addr + ": connect: Connection refused"));
  EXPECT_EQ(refused.code(), core::Code::kUnavailable);

  auto noPort = Dial("tcp", "localhost");
  ASSERT_FALSE(noPort);
  EXPECT_THAT(noPort.message(), HasSubstr("missing port in address"));
  auto badName = Dial("tcp", "no-such-host.invalid:80");
  ASSERT_FALSE(badName);
  EXPECT_THAT(badName.message(), HasSubstr("lookup no-such-host.invalid"));
}

}  // namespace
}  // namespace qz::net
