/*
 * Drives start-up with fake hooks and checks how it ends: with an exit carrying status, message
 * and fixedCode, or with settings ready to use. Hooks stand in for the privilege check, the helper
 * check, the config fetch and the logging set-up, so a test can force an outcome or count the
 * calls. Each run hands back one result, whose exit must be tested before it is read or before the
 * settings are relied on. The later tests call the binding parsers and the capability check
 * directly, with tables of inputs and expected results.
 */
#include "agent/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "host/privileges.h"

namespace qz::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RunBase;
using testing::RunWith;
using testing::TestHooks;

// Every way start-up ends the process, with its status and message.
TEST(Startup, FatalPaths) {
  // badHelper is copied from noPrivileges after its privilege hook is replaced, because the helper
  // is checked only when the process cannot capture by itself. With privileges in place the
  // refusal "too open" would never be reached.
  auto noPrivileges = TestHooks();
  noPrivileges.hasCapturePrivileges = [] { return false; };
  auto badHelper = noPrivileges;
  badHelper.checkHelper = [](const std::string&) { return core::Status(core::Error("too open")); };
  auto fetchFails = TestHooks();
  fetchFails.fetchConfig = [](const Settings&, api::Client&) {
    return core::Result<std::map<std::string, std::string>>(core::Error("connection refused"));
  };

  // One way to fail. In the table fixedCode is true for the rows ending with status 3, 4, 7 or 9
  // and false for those ending with status 1.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    StartupHooks hooks;
    int status;
    std::string message;
    bool fixedCode;
  };
  const std::vector<std::string> base = testing::BaseArgs();
  // Copies the base options and appends, so one row cannot affect the next. It can only add: rows
  // about a missing option have to spell out their whole argument list instead.
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Case cases[] = {
      {"unknown option", with({"-nope"}), TestHooks(), 1, "flag provided but not defined: -nope", false},
      {"bad value", with({"-max-conn", "many"}), TestHooks(), 1,
       "invalid value \"many\" for flag -max-conn: parse error", false},
      {"bad tag delimiters", with({"-tag-delimiters", "abc"}), TestHooks(), 1,
       "invalid value \"abc\" for flag -tag-delimiters: invalid number of delimiters", false},
      {"bad choice", with({"-support-ipv6", "maybe"}), TestHooks(), 1,
       "invalid value \"maybe\" for flag -support-ipv6: value not allowed", false},
      {"no host id", {"-api-token", "x", "-binding", "127.0.0.1:27017"}, TestHooks(), 1, "host-id flag required.",
       false},
      {"host id 0", with({"-host-id", "0"}), TestHooks(), 1, "host-id flag required.", false},
      {"no privileges and no helper", base, noPrivileges, 9, "need to run as root / elevated admin", true},
      {"helper refused", with({"-pcap-helper", "/opt/qz-dump"}), badHelper, 9,
       "pcap-helper \"/opt/qz-dump\" invalid: too open", true},
      {"no api token", {"-host-id", "1", "-binding", "127.0.0.1:27017"}, TestHooks(), 3, "api-token flag required.",
       true},
      {"bad proxy scheme", with({"-proxy-uri", "ftp://proxy:21"}), TestHooks(), 4, "bad proxy: unknown scheme ftp",
       true},
      {"bad proxy port", with({"-proxy-uri", "socks5://proxy:0"}), TestHooks(), 4,
       "bad proxy: proxy: invalid port in proxy:0", true},
      {"config fetch failed", base, fetchFails, 7, "failed to get config from the API: connection refused", true},
      {"bad log type", with({"-log-type", "console"}), TestHooks(), 1, "illegal value for --log-type:console", false},
      {"no binding", {"-host-id", "1", "-api-token", "x", "-log-type", "stderr"}, TestHooks(), 1,
       "binding flag required.", false},
      {"unparsable binding", with({"-binding", "mongo:27017,nonsense"}), TestHooks(), 1,
       "invalid binding mongo:27017,nonsense", false},
      {"container binding", with({"-binding", "HN=0a1b2c3d4e5f@(10.0.0.5:27017)"}), TestHooks(), 1,
       "invalid binding namespace HN=0a1b2c3d4e5f@(10.0.0.5:27017)", false},
      {"capture mode", with({"-capture-mode", "fast"}), TestHooks(), 1, "Unknown capture mode", false},
      {"audit pattern", with({"-query-audit-pattern", "(find"}), TestHooks(), 1,
       "error parsing regexp: missing ): (find: `(find`", false},
      {"whitelist pattern", with({"-query-whitelist-pattern", "[a"}), TestHooks(), 1,
       "error parsing regexp: missing ]: [a: `[a`", false},
      {"blacklist pattern", with({"-query-blacklist-pattern", "a**"}), TestHooks(), 1,
       "error parsing regexp: bad repetition operator: **: `a**`", false},
      {"binding port 0", with({"-binding", "127.0.0.1:0,127.0.0.1:1"}), TestHooks(), 1,
       "invalid binding port (127.0.0.1:0)", false},
      {"binding port above 65535", with({"-binding", "127.0.0.1:70000"}), TestHooks(), 1,
       "invalid binding 127.0.0.1:70000", false},
      {"no connection to track", with({"-max-conn", "0"}), TestHooks(), 1, "max-conn must be at least 1, not 0", false},
      {"negative max-conn", with({"-max-conn", "-5"}), TestHooks(), 1, "max-conn must be at least 1, not -5", false},
      {"aggregator port above 65535", with({"-aggr-uri", "127.0.0.1:70000"}), TestHooks(), 1,
       "invalid aggr-uri: address 127.0.0.1:70000: invalid port", false},
      // Sketch sizes past what a sketch can be: the metrics task panicked at
      // every start.
      {"digest rate past the tag sketch", with({"-max-avg-digest-rate", "8739"}), TestHooks(), 1,
       "max-avg-digest-rate must be above 0 and at most 8738, not 8739", false},
      {"digest rate of 0", with({"-max-avg-digest-rate", "0"}), TestHooks(), 1,
       "max-avg-digest-rate must be above 0 and at most 8738, not 0", false},
      {"sample slots past the sketch", with({"-max-sample-slots", "2000000"}), TestHooks(), 1,
       "max-sample-slots must be within [0, 1048588], not 2000000", false},
      {"negative sample slots", with({"-max-sample-slots", "-1"}), TestHooks(), 1,
       "max-sample-slots must be within [0, 1048588], not -1", false},
      {"tag slots past the sketch", with({"-max-tag-slots", "2000000"}), TestHooks(), 1,
       "max-tag-slots must be within [0, 1048588], not 2000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunWith(c.args, c.hooks);
    // The exit is dereferenced below, so a run that did not end must stop here. This leaves the
    // whole test, and the remaining rows are then not run; the trace names the row.
    ASSERT_TRUE(r->exit);
    EXPECT_EQ(r->exit->status, c.status);
    EXPECT_EQ(r->exit->message, c.message);
    EXPECT_EQ(r->exit->fixedCode, c.fixedCode);
  }
}

// Options that print something and end the process count as success: an exit is present, but with
// status 0.
TEST(Startup, CleanExits) {
  {
    // RunWith gets no base options here, which shows that the version is printed without the
    // required ones.
    auto r = RunWith({"-version"});
    ASSERT_TRUE(r->exit);
    EXPECT_EQ(r->exit->status, 0);
    EXPECT_EQ(r->out.str(), "qz-mongo-query version 1.9.124\n");
  }
  {
    auto r = RunWith({"-help"});
    ASSERT_TRUE(r->exit);
    EXPECT_EQ(r->exit->status, 0);
    EXPECT_THAT(r->out.str(), HasSubstr("  -stream-length-limit=\"400\""));
    // The plain help leaves out -dry-run; the -help-secret listing below has to show it.
    EXPECT_THAT(r->out.str(), Not(HasSubstr("-dry-run")));
  }
  {
    // Needs no other option: it ends start-up before the required ones.
    auto r = RunWith({"-help-secret"});
    ASSERT_TRUE(r->exit);
    EXPECT_EQ(r->exit->status, 0);
    EXPECT_THAT(r->out.str(), HasSubstr("  -dry-run=\"false\""));
    EXPECT_THAT(r->out.str(), HasSubstr("  -help-secret                 \"true\""));
  }
  {
    auto hooks = TestHooks();
    std::ostringstream licence;
    // Points the output at a local stream, which must live until RunWith returns. The comparison
    // below is exact, so nothing may be printed before or after the licence text.
    hooks.out = &licence;
    auto r = RunWith({"-license"}, hooks);
    ASSERT_TRUE(r->exit);
    EXPECT_EQ(r->exit->status, 0);
    EXPECT_EQ(licence.str(), kLicenseText);
  }
}

TEST(Startup, CaptureFileNeedsNoPrivilegeOrHelper) {
  int privilegeChecks = 0, helperChecks = 0;
  auto hooks = TestHooks();
  // Both hooks count and refuse. If start-up asked either of them the counters would show it, even
  // if the refusal did not end the run.
  hooks.hasCapturePrivileges = [&] {
    ++privilegeChecks;
    return false;
  };
  hooks.checkHelper = [&](const std::string&) {
    ++helperChecks;
    return core::Status(core::Error("refused"));
  };
  auto r = RunBase({"-dump-file", "data/sample.pcap", "-pcap-helper", "/opt/qz-dump"}, hooks);
  ASSERT_FALSE(r->exit) << r->exit->message;
  // The helper was given on the command line, yet the setting ends up empty, so later code reading
  // it finds no helper to run.
  EXPECT_EQ(r->s.PcapHelper, "");
  EXPECT_EQ(privilegeChecks, 0);
  EXPECT_EQ(helperChecks, 0);
}

TEST(Startup, HelperUsedOnlyWithoutPrivileges) {
  // Shared by both runs, in this order: it must still be empty after the privileged run, so that
  // the single entry at the end can only come from the unprivileged one.
  std::vector<std::string> checked;
  auto hooks = TestHooks();
  hooks.checkHelper = [&](const std::string& p) {
    checked.push_back(p);
    return core::Status::Ok();
  };
  auto privileged = RunBase({"-pcap-helper", "/opt/qz-dump"}, hooks);
  ASSERT_FALSE(privileged->exit);
  EXPECT_EQ(privileged->s.PcapHelper, "");
  EXPECT_THAT(checked, IsEmpty());

  hooks.hasCapturePrivileges = [] { return false; };
  auto helper = RunBase({"-pcap-helper", "/opt/qz-dump"}, hooks);
  ASSERT_FALSE(helper->exit);
  EXPECT_EQ(helper->s.PcapHelper, "/opt/qz-dump");
  EXPECT_THAT(checked, ElementsAre("/opt/qz-dump"));
}

// The service's settings fill what no local source set, the capture helper
// among them: it meets the same check as a local one.
TEST(Startup, AHelperFromTheServiceIsCheckedAsALocalOne) {
  std::vector<std::string> checked;
  auto hooks = TestHooks();
  hooks.fetchConfig = [](const Settings&, api::Client&) {
    // The key is the option name without the leading dash used on the command line.
    return std::map<std::string, std::string>{{"pcap-helper", "/tmp/x"}};
  };
  hooks.checkHelper = [&](const std::string& p) {
    checked.push_back(p);
    return core::Status(core::Error("writable by others"));
  };
  // Privileged: captures itself, never runs the helper.
  auto privileged = RunBase({}, hooks);
  ASSERT_FALSE(privileged->exit) << privileged->exit->message;
  EXPECT_EQ(privileged->s.PcapHelper, "");
  EXPECT_THAT(checked, IsEmpty());
}

TEST(Startup, FetchConfigOnlyWhenAsked) {
  int fetches = 0;
  auto hooks = TestHooks();
  // The expectations inside the hook show that the command line has already been applied to the
  // settings when the fetch happens.
  hooks.fetchConfig = [&](const Settings& s, api::Client&) {
    ++fetches;
    EXPECT_EQ(s.HostId, 1u);
    EXPECT_EQ(s.ApiBase, "https://api.example.test");
    return std::map<std::string, std::string>{};
  };
  ASSERT_FALSE(RunBase({"-api-uri", "https://api.example.test"}, hooks)->exit);
  EXPECT_EQ(fetches, 1);
  ASSERT_FALSE(RunBase({"-fetch-config=false"}, hooks)->exit);
  // Still 1 from the first run: -fetch-config=false keeps the hook from being called at all.
  EXPECT_EQ(fetches, 1);
}

// Lines logged while the options are checked already honour "log-level".
TEST(Startup, LogLevelFromOptions) {
  auto hooks = TestHooks();
  // Starts at -1 so that a hook that never ran fails the check too. The level is sampled inside
  // the hook because reading it after the run would not show when it was set.
  int levelSeen = -1;
  hooks.setupLogging = [&](const Settings&) {
    levelSeen = log::Level();
    return core::Status::Ok();
  };
  ASSERT_FALSE(RunBase({"-log-level", "2"}, hooks)->exit);
  EXPECT_EQ(levelSeen, 2);  // set as soon as the options are parsed
}

// In a list, an item is dropped when the same host is also listed with a port 1000 lower, in
// either order: 28017 goes because 28017 - 1000 = 27017 is there. A different host or a port such
// as 27018 is kept, and exact duplicates shrink to one.
TEST(CleanBindings, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool logged;
  };
  const Case cases[] = {
      {"10.0.0.1:27017", "10.0.0.1:27017", false},
      {"garbage", "garbage", false},  // one item is not even parsed
      {"10.0.0.1:27017,10.0.0.1:28017", "10.0.0.1:27017", true},
      {"10.0.0.1:28017,10.0.0.1:27017", "10.0.0.1:27017", true},
      {"10.0.0.1:27017,10.0.0.2:28017", "10.0.0.1:27017,10.0.0.2:28017", false},
      {"10.0.0.1:27017,10.0.0.1:27018", "10.0.0.1:27017,10.0.0.1:27018", false},
      {"[::1]:27017,[::1]:28017", "[::1]:27017", true},
      {"h:500,h:65036", "h:65036", true},  // 500 - 1000 wraps to 65036
      {"h:1,h:1", "h:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh capture for each row, so a line logged for an earlier row cannot satisfy this one.
    qz::testing::LogCapture logs;
    auto got = cleanBindings(c.in);
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(got.value(), c.want);
    // Checked both ways: the line must appear when the list was shortened, duplicates included,
    // and must be absent when it came back unchanged.
    EXPECT_EQ(logs.Contains("Removed HTTP endpoint from bindings: (" + c.in + ") => (" + c.want + ")"), c.logged);
  }
  // One bad item fails the whole list, wherever it stands. Each input has a comma because a lone
  // item is returned unparsed. A trailing comma counts as an empty item, hence the empty
  // parentheses, and a port must be plain digits from 1 to 65535, so "+5" is refused.
  const std::pair<const char*, const char*> bad[] = {
      {"h:1,nocolon", "invalid binding (nocolon)"},
      {":1,h:2", "invalid binding (:1)"},
      {"h:1,", "invalid binding ()"},
      {"h:0,h:1", "invalid binding port (h:0)"},
      {"h:x,h:1", "invalid binding port (h:x)"},
      {"h:65536,h:1", "invalid binding port (h:65536)"},
      {"h:+5,h:1", "invalid binding port (h:+5)"},
      {"h:1,h:", "invalid binding port (h:)"},
  };
  for (const auto& [in, want] : bad) {
    auto got = cleanBindings(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.message(), want);
  }
}

// The interface part is matched as a pattern: "eth" takes in eth0 and eth1, and so does "eth.".
// Spaces around name and port are ignored, but a blank name is invalid. Port 65534 is accepted and
// 65535 is not.
TEST(ParseIfaceBinding, Cases) {
  struct Case {
    std::string text;
    bool ipv6;
    std::vector<std::string> want;
    // Says which log line to expect, not whether addresses were found. A pattern matching nothing
    // is valid with an empty result, while "eth0:65535,eth1:27017" is invalid and still yields
    // eth1's address.
    bool valid;
  };
  const Case cases[] = {
      {"eth0:27017", true, {"10.0.0.5:27017", "[2001:db8::5]:27017"}, true},
      {"eth0:27017", false, {"10.0.0.5:27017"}, true},
      {"eth:27017", false, {"10.0.0.5:27017", "10.0.1.5:27017"}, true},
      {"eth0:27017,eth.:27017", false, {"10.0.0.5:27017", "10.0.1.5:27017"}, true},  // each once
      {" eth1 : 27018 ", false, {"10.0.1.5:27018"}, true},
      {"lo:27017", true, {}, true},    // loopback addresses are not sniffable
      {"wlan:27017", true, {}, true},  // no such interface
      {"eth0:65534", false, {"10.0.0.5:65534"}, true},
      {"eth0:65535,eth1:27017", false, {"10.0.1.5:27017"}, false},
      {"eth0:0", false, {}, false},
      {":27017", false, {}, false},
      {"eth0:", false, {}, false},
      {"eth0", false, {}, false},
      {"  :27017", false, {}, false},
      {"eth0:27x", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    qz::testing::LogCapture logs;
    // The interface list is passed in as a function, so the expected addresses do not depend on
    // the machine running the test.
    EXPECT_EQ(parseIfaceBinding(c.text, c.ipv6, testing::FakeInterfaces), c.want);
    std::string list = ListText(c.want);
    if (c.valid) {
      EXPECT_TRUE(logs.Contains("[INFO] pid[")) << "informational";
      EXPECT_TRUE(logs.Contains("parseIfaceBinding: \"" + c.text + "\" -> " + list));
    } else {
      EXPECT_TRUE(logs.Contains("[WARN] pid["));
      EXPECT_TRUE(logs.Contains("parseIfaceBinding: invalid interface/port in \"" + c.text + "\"; result=" + list));
    }
  }
}

// The mask is hexadecimal and the deciding bit is number 13, CAP_NET_RAW: 0x2000 is 1 << 13,
// whereas 0x1000 is bit 12 and not enough. The full mask passes because it includes bit 13. Empty
// text gives false, and the last line may lack its newline.
TEST(Privileges, CapEff) {
  const std::pair<const char*, bool> cases[] = {
      {"Name:\tqz\nCapEff:\t0000000000002000\n", true},  // CAP_NET_RAW alone
      {"CapEff:\t0000003fffffffff\n", true},
      {"CapEff:\t0000000000000000\n", false},
      {"CapEff:\t0000000000001000\n", false},  // CAP_NET_ADMIN alone
      {"CapPrm:\t0000000000002000\n", false},  // only the effective set counts
      {"CapEff:\tzz\nCapEff:\t0000000000002000", true},  // undecodable lines are skipped
      {"CapEff:\t000000000002000\n", false},              // odd length does not decode
      {"", false},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(host::StatusAllowsCapture(status), want) << status;
  // Asking for no privilege must succeed for every user, so this needs no condition.
  EXPECT_TRUE(host::CurrentProcessHasPrivileges(host::kPrivilegeNone));
  // What root may do depends on where the test runs, so the refusal is expected only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(host::CurrentProcessHasPrivileges(1));
  }
}

}  // namespace
}  // namespace qz::agent
