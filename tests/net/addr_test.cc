#include "net/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::net {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::StartsWith;

TEST(GetBindStr, NormalForms) {
  struct Case {
    const char* in;
    const char* want;  // "" = rejected
  } cases[] = {
      {"0:27017", "[::]:27017"},
      {"0:1", "[::]:1"},
      {"127.0.0.1:27017", "127.0.0.1:27017"},
      {"0.0.0.0:27017", "0.0.0.0:27017"},
      {"fe80::1:27017", "[fe80::1]:27017"},
      {"2001:DB8::1:27017", "[2001:db8::1]:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"[2001:db8:0:0:0:0:0:1]:27017", "[2001:db8::1]:27017"},
      {"[1.2.3.4]:80", "1.2.3.4:80"},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5"},
      {"::ffff:10.0.0.1:5", "10.0.0.1:5"},
      {"10.0.0.1:027017", "10.0.0.1:27017"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      // Rejected.
      {"localhost:27017", ""},
      {"1:1", ""},
      {"0:", ""},
      {"", ""},
      {"10.0.0.1", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:-1", ""},
      {"10.0.0.1:+1", ""},
      {"10.0.0.1:2 7", ""},
      {"01.2.3.4:80", ""},
      {"1.2.3:80", ""},
      {"[::1]:", ""},
      {"[::1]27017", ""},
      {"[::1:27017", ""},
      {"[:]:1", ""},
      {"[]:1", ""},
      {"[fe80::1%eth0]:1", ""},
      {"[[::1]]:1", ""},
      {"fe80::g:27017", ""},
      {"0:99999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(GetIP, LengthsAndBrackets) {
  struct Case {
    const char* in;
    std::size_t bytes;  // 0 = none
    const char* text;
  } cases[] = {
      {"1.2.3.4", 4, "1.2.3.4"},
      {"::ffff:1.2.3.4", 4, "1.2.3.4"},
      {"[::1]", 16, "::1"},
      {"::", 16, "::"},
      {"[10.0.0.1]", 4, "10.0.0.1"},
      {"", 0, ""},
      {"1", 0, ""},
      {"[::1", 0, ""},
      {"::1]", 0, ""},
      {"host", 0, ""},
      {"1.2.3.4.5", 0, ""},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.in);
    if (c.bytes == 0) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->Bytes().size(), c.bytes) << c.in;
    }
    EXPECT_EQ(GetIPStr(c.in), c.text) << c.in;
  }
}

TEST(IP, TextFormCompressesTheLongestZeroRun) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},   // longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"FE80:0000::000A", "fe80::a"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible form is plain IPv6
      {"0:0:0:0:0:ffff:0:0", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
}

TEST(IP, Classes) {
  struct Case {
    const char* in;
    bool unspecified, loopback, multicast, linkLocal, global;
  } cases[] = {
      {"0.0.0.0", true, false, false, false, false},
      {"::", true, false, false, false, false},
      {"::ffff:0.0.0.0", true, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false},
      {"127.255.0.9", false, true, false, false, false},
      {"::1", false, true, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::a", false, false, false, true, false},
      {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false},
      {"10.0.0.5", false, false, false, false, true},
      {"2001:db8::5", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsMulticast(), c.multicast) << c.in;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal) << c.in;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.in;
  }
}

TEST(SplitHostAndPort, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"[::1]:27017", true, "::1", 27017},
      {"::1:27017", true, "::1", 27017},
      {"db.example:27017", true, "db.example", 27017},
      {"db:0", true, "db", 0},
      {"[db]:1", true, "db", 1},
      {"db]:1", true, "db", 1},
      {"db one:27017", false, "", 0},
      {"a,b:27017", false, "", 0},
      {"ns@db:27017", false, "", 0},
      {"db!:27017", false, "", 0},
      {":27017", false, "", 0},
      {"db:", false, "", 0},
      {"db", false, "", 0},
      {"[]:1", false, "", 0},
      {"[[db]]:1", false, "", 0},
      {"db:65536", false, "", 0},
      {"db:http", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostAndPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(GetOrResolveBindStr, NumericPassesThroughNamesResolve) {
  EXPECT_EQ(GetOrResolveBindStr("0:27017"), std::vector<std::string>{"[::]:27017"});
  auto local = GetOrResolveBindStr("localhost:27017");
  ASSERT_FALSE(local.empty());
  EXPECT_THAT(local, Each(::testing::AnyOf("127.0.0.1:27017", "[::1]:27017")));
  EXPECT_TRUE(GetOrResolveBindStr("local host:27017").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
}

TEST(ResolveTCPAddr, FormsAndErrors) {
  auto v4 = ResolveTCPAddr("10.0.0.1:27017");
  ASSERT_TRUE(v4.ok()) << v4.message();
  EXPECT_EQ(v4->String(), "10.0.0.1:27017");
  auto v6 = ResolveTCPAddr("[::]:27017");
  ASSERT_TRUE(v6.ok()) << v6.message();
  EXPECT_EQ(v6->String(), "[::]:27017");
  EXPECT_TRUE(v6->ip.IsUnspecified());
  auto name = ResolveTCPAddr("localhost:27017");
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(name->String(), "127.0.0.1:27017");  // IPv4 preferred

  struct Bad {
    const char* in;
    const char* message;
  } bad[] = {
      {"10.0.0.1", "missing port in address"},
      {"", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x27017", "missing port in address"},
      {"[::1", "missing ']' in address"},
      {"::1:27017", "too many colons in address"},
      {":27017", "missing host in address"},
      {"10.0.0.1:99999", "invalid port"},
      {"10.0.0.1:", "unknown port"},
      {"10.0.0.1:no-such-service-here", "unknown port"},
  };
  for (const auto& b : bad) {
    auto r = ResolveTCPAddr(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.message(), b.message) << b.in;
  }
}

}  // namespace
}  // namespace qz::net
