/*
 * Runs the agent's startup on chosen flags, environment entries and fetched values, then compares
 * the settings, value sources and log lines that come out. RunBase and RunWith return one result
 * holding a possible early exit, the settings, the configuration with its sources, and the
 * captured log. Tests look at the exit first, since the settings mean something only when startup
 * got through. The later tests skip startup and call the small parsers directly, to pin down edge
 * cases that are awkward to reach through flags.
 */
#include "agent/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace qz::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RunBase;
using testing::RunWith;

TEST(Options, DefaultsAfterStartup) {
  auto r = RunBase({});
  // The message after << is evaluated only when the assertion fails, which is when exit holds a
  // value, so the dereference is sound.
  ASSERT_FALSE(r->exit) << r->exit->message;
  const Settings& s = r->s;
  EXPECT_EQ(s.CaptureMode, tcp::CapSyncMode::kSync);
  EXPECT_EQ(s.MaxConn, 4000);
  EXPECT_EQ(s.StreamLengthLimit, 400);
  EXPECT_EQ(s.MetricsAgentName, "qz-mongo-metrics");
  // The first address is already expanded: the default run directory has taken the place of
  // {RUNDIR}, as in the ExpandRunDir check further down.
  EXPECT_THAT(s.AggrUri.Items(), ElementsAre("/var/run/quazel/quazel/qz-aggregator/ipc.gob", "127.0.0.1:8034"));
  EXPECT_EQ(s.ApiBase, s.ApiUri);
  EXPECT_EQ(s.SubsamplingScale, 1u);
  EXPECT_EQ(s.MaxDigestLength, 2048);
  EXPECT_EQ(s.MaxSampleLength, 4096);
  EXPECT_EQ(s.MaxImportantSampleLength, 16384);
  EXPECT_FALSE(s.Ipv6Enabled);
  EXPECT_EQ(s.Binding, "127.0.0.1:27017");
  EXPECT_EQ(s.GivenBinding, "127.0.0.1:27017");
  EXPECT_EQ(s.DigestSortLevel, 2);
  EXPECT_EQ(s.DigestStripLevel, 2);
  EXPECT_TRUE(s.DigestTagNames);
  EXPECT_TRUE(s.DigestTagValues);
  EXPECT_THAT(s.DebugQueryIds, IsEmpty());
  EXPECT_THAT(s.CollapsiblePrefixes, IsEmpty());
  EXPECT_THAT(s.TagDenylist.Items(), ElementsAre("uuid"));
  // The default denylist holds just "uuid", which switches off none of the three metric families;
  // those hang on "db", "user" and "origin".
  EXPECT_FALSE(s.DisableDbMetrics || s.DisableUserMetrics || s.DisableCallerMetrics);
  EXPECT_EQ(s.TagDelimiters.Text(), "= ");
  EXPECT_TRUE(s.FetchConfig);
  EXPECT_EQ(s.LogLevel, 4);
}

// Option inputs and the derived settings and log lines they give.
TEST(Options, DerivedSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Checks use EXPECT rather than ASSERT: a fatal assertion would leave just the lambda, not the
    // test.
    std::function<void(const Settings&)> check;
    // Substrings that must each appear somewhere in the log. A case that leaves this empty says
    // nothing about what was logged.
    std::vector<std::string> logged = {};
  };
  // Length limits treat zero, negative and too large values alike, as the cap: -1, 0 and 65001 all
  // give a digest length of 65000. Subsampling N gives a scale of two to the power N, so 3 gives
  // 8, and from 8 upwards it stays at 256.
  const Case cases[] = {
      {"digest length -1", {"-max-digest-length", "-1"}, [](auto& s) { EXPECT_EQ(s.MaxDigestLength, 65000); }},
      {"digest length 0", {"-max-digest-length", "0"}, [](auto& s) { EXPECT_EQ(s.MaxDigestLength, 65000); }},
      {"digest length above", {"-max-digest-length", "65001"}, [](auto& s) { EXPECT_EQ(s.MaxDigestLength, 65000); }},
      {"digest length 100", {"-max-digest-length", "100"}, [](auto& s) { EXPECT_EQ(s.MaxDigestLength, 100); }},
      {"sample length 0",
       {"-max-sample-length", "0"},
       [](auto& s) {
         EXPECT_EQ(s.MaxSampleLength, 63488);
         // The important limit may not fall below the ordinary one. Its default of 16384 would be
         // less than 63488 here.
         EXPECT_EQ(s.MaxImportantSampleLength, 63488);  // raised to the sample length
       }},
      {"important below sample length",
       {"-max-important-sample-length", "1000", "-max-sample-length", "2000"},
       [](auto& s) {
         EXPECT_EQ(s.MaxSampleLength, 2000);
         // The same rule applies to an explicit value: 1000 is below 2000, so 2000 wins whatever
         // the order of the flags.
         EXPECT_EQ(s.MaxImportantSampleLength, 2000);
       }},
      {"important above the cap",
       {"-max-important-sample-length", "63489"},
       [](auto& s) { EXPECT_EQ(s.MaxImportantSampleLength, 63488); }},
      {"run dir in aggregator addresses",
       {"-run-dir", "/tmp/run/", "-aggr-uri", "{RUNDIR}//qz/./ipc.gob,udp://x//y,{RUNDIR}/../z"},
       [](auto& s) { EXPECT_THAT(s.AggrUri.Items(), ElementsAre("/tmp/run/qz/ipc.gob", "udp://x//y", "/tmp/z")); }},
      {"capture mode Async", {"-capture-mode", "Async"},
       [](auto& s) { EXPECT_EQ(s.CaptureMode, tcp::CapSyncMode::kAsync); }},
      {"capture mode AUTO", {"-capture-mode", "AUTO"},
       [](auto& s) { EXPECT_EQ(s.CaptureMode, tcp::CapSyncMode::kAuto); }},
      {"subsampling 3", {"-capture-subsampling", "3"}, [](auto& s) { EXPECT_EQ(s.SubsamplingScale, 8u); }},
      // The filter follows one connection in 256 at most: so does the scale.
      {"subsampling 8", {"-capture-subsampling", "8"}, [](auto& s) { EXPECT_EQ(s.SubsamplingScale, 256u); }},
      {"subsampling 9", {"-capture-subsampling", "9"}, [](auto& s) { EXPECT_EQ(s.SubsamplingScale, 256u); }},
      {"subsampling 64", {"-capture-subsampling", "64"}, [](auto& s) { EXPECT_EQ(s.SubsamplingScale, 256u); }},
      {"subsampling unscaled", {"-capture-subsampling", "3", "-subsample-scaling=false"},
       [](auto& s) { EXPECT_EQ(s.SubsamplingScale, 1u); }},
      {"deny db and user",
       {"-tag-denylist", "db,user"},
       [](auto& s) {
         EXPECT_TRUE(s.DisableDbMetrics);
         EXPECT_TRUE(s.DisableUserMetrics);
         EXPECT_FALSE(s.DisableCallerMetrics);
       },
       {"[INFO] pid[", "Disabling 'db' query tag metrics", "Disabling 'user' query tag metrics"}},
      {"deprecated blacklist is the denylist",
       {"-tag-blacklist", "origin"},
       [](auto& s) {
         // A given list replaces the default instead of adding to it, so "uuid" is gone.
         EXPECT_THAT(s.TagDenylist.Items(), ElementsAre("origin"));
         EXPECT_TRUE(s.DisableCallerMetrics);
         EXPECT_FALSE(s.DisableDbMetrics);
       },
       {"Disabling 'origin' query tag metrics"}},
      {"dyn-sample-text forces sampling", {"-disable-sampling", "-dyn-sample-text"},
       [](auto& s) { EXPECT_FALSE(s.DisableSampling); }},
      {"sampling off", {"-disable-sampling"}, [](auto& s) { EXPECT_TRUE(s.DisableSampling); }},
      {"collapsible prefixes",
       {"-digest-pfx-collapse", "tmp_,log,x$"},
       [](auto& s) { EXPECT_THAT(s.CollapsiblePrefixes, ElementsAre("tmp_", "x$")); },
       {"[WARN] pid[", "invalid collapsible prefix in [tmp_ log x$]"}},
      {"digest tags name", {"-digest-tags", "name"},
       [](auto& s) {
         EXPECT_TRUE(s.DigestTagNames);
         EXPECT_FALSE(s.DigestTagValues);
       }},
      {"digest tags value", {"-digest-tags", "value"},
       [](auto& s) {
         EXPECT_FALSE(s.DigestTagNames);
         EXPECT_TRUE(s.DigestTagValues);
       }},
      {"digest tags no", {"-digest-tags", "no"},
       [](auto& s) {
         EXPECT_FALSE(s.DigestTagNames);
         EXPECT_FALSE(s.DigestTagValues);
       }},
      {"digest levels", {"-digest-sort", "everything", "-digest-strip", "none"},
       [](auto& s) {
         // Named levels become numbers: "everything" is 3 and "none" is 0, on either side of the
         // default 2.
         EXPECT_EQ(s.DigestSortLevel, 3);
         EXPECT_EQ(s.DigestStripLevel, 0);
       }},
      {"ipv6 forced on", {"-support-ipv6", "true"}, [](auto& s) { EXPECT_TRUE(s.Ipv6Enabled); }},
      {"ipv6 auto from bindings", {"-binding", "[::1]:27017"},
       [](auto& s) {
         EXPECT_TRUE(s.Ipv6Enabled);
         EXPECT_EQ(s.Binding, "[::1]:27017");
       }},
      {"ipv6 forced off", {"-binding", "[::1]:27017", "-support-ipv6", "false"},
       [](auto& s) { EXPECT_FALSE(s.Ipv6Enabled); }},
      {"debug queries",
       {"-debug-queries", "123 0123456789abcdef zz"},
       [](auto& s) { EXPECT_THAT(s.DebugQueryIds, ElementsAre(123u, 0x0123456789abcdefu)); },
       {"[WARN] pid[",
        "debugQueries(123 0123456789abcdef zz) parsing error for [zz]: strconv.ParseUint: parsing \"zz\": invalid "
        "syntax"}},
      {"debug queries with commas",
       {"-debug-queries", "123,0123456789abcdef"},
       [](auto& s) { EXPECT_THAT(s.DebugQueryIds, IsEmpty()); },
       {"parsing error for [123,0123456789abcdef]: strconv.ParseUint: parsing \"123,0123456789abcdef\": invalid "
        "syntax"}},
      {"tag delimiter of one character", {"-tag-delimiters", ":"},
       [](auto& s) { EXPECT_EQ(s.TagDelimiters.Text(), ": "); }},
      {"tag delimiters of four characters", {"-tag-delimiters", "==;;"},
       [](auto& s) { EXPECT_EQ(s.TagDelimiters.Text(), "==;;"); }},
      {"http endpoint dropped",
       {"-binding", "127.0.0.1:27017,127.0.0.1:28017"},
       [](auto& s) {
         // Port 28017 is 27017 plus 1000, where MongoDB servers used to offer their HTTP page, so
         // that entry is dropped. Binding is the list after such processing; GivenBinding keeps
         // the text from before it.
         EXPECT_EQ(s.Binding, "127.0.0.1:27017");
         EXPECT_EQ(s.GivenBinding, "127.0.0.1:27017,127.0.0.1:28017");
       },
       {"Removed HTTP endpoint from bindings: (127.0.0.1:27017,127.0.0.1:28017) => (127.0.0.1:27017)"}},
      {"bindings resolved and sorted",
       {"-binding", "127.0.0.2:27017,0:27017"},
       [](auto& s) {
         // The host "0" resolves to the IPv6 wildcard, which is what turns IPv6 on in automatic
         // mode. It sorts last because "[" comes after the digits.
         EXPECT_EQ(s.Binding, "127.0.0.2:27017,[::]:27017");
         EXPECT_TRUE(s.Ipv6Enabled);
       }},
      {"interface bindings added",
       {"-binding-add-interfaces", "eth:27017"},
       [](auto& s) {
         EXPECT_EQ(s.GivenBinding, "127.0.0.1:27017,10.0.0.5:27017,[2001:db8::5]:27017,10.0.1.5:27017");
         EXPECT_EQ(s.Binding, "10.0.0.5:27017,10.0.1.5:27017,127.0.0.1:27017,[2001:db8::5]:27017");
         EXPECT_TRUE(s.Ipv6Enabled);  // auto, and an interface had an IPv6 address
       },
       {"parseIfaceBinding: \"eth:27017\" -> [10.0.0.5:27017 [2001:db8::5]:27017 10.0.1.5:27017]"}},
      {"interface bindings without IPv6",
       {"-binding-add-interfaces", "eth0:27017", "-support-ipv6", "false"},
       [](auto& s) {
         // With IPv6 forced off, the interface contributes its IPv4 address alone.
         EXPECT_EQ(s.GivenBinding, "127.0.0.1:27017,10.0.0.5:27017");
         EXPECT_FALSE(s.Ipv6Enabled);
       }},
      {"connection limit",
       {"-max-conn", "7"},
       [](auto& s) { EXPECT_EQ(s.MaxConn, 7); }},
      {"log level", {"-log-level", "3"}, [](auto& s) { EXPECT_EQ(s.LogLevel, 3); }},
  };
  for (const auto& c : cases) {
    // Names the table row in failure output, as all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto r = RunBase(c.args);
    ASSERT_FALSE(r->exit) << r->exit->message;
    c.check(r->s);
    for (const auto& line : c.logged) EXPECT_TRUE(r->logs->Contains(line)) << line;
  }
}

// Near misses must stay silent. "dbx" is not "db", so tag names match whole, and "a_" and "b."
// pass as prefixes where "log" did not.
TEST(Options, DerivedLinesOnlyWhenDue) {
  auto r = RunBase({"-tag-denylist", "uuid,dbx", "-digest-pfx-collapse", "a_,b."});
  ASSERT_FALSE(r->exit);
  EXPECT_FALSE(r->logs->Contains("Disabling"));
  EXPECT_FALSE(r->logs->Contains("invalid collapsible prefix"));
  EXPECT_FALSE(r->logs->Contains("Removed HTTP endpoint"));
}

TEST(Options, EnvironmentAndCommandLine) {
  auto r = RunWith(testing::BaseArgs(), testing::TestHooks(), {"QZ_MAX_CONN=100", "QZ_HOST_ID=9", "QZ_API_TOKEN=y"});
  ASSERT_FALSE(r->exit);
  EXPECT_EQ(r->s.MaxConn, 100);
  // The base arguments carry host id 1, which beats the 9 from the environment.
  EXPECT_EQ(r->s.HostId, 1u);  // the command line wins
  EXPECT_EQ(r->cfg.CurrentConfig().at("max-conn").Source, "environ");
  EXPECT_TRUE(r->cfg.CurrentConfig().at("api-token").Sensitive);
  // A proxy URI may carry a password: reported and listed masked.
  EXPECT_TRUE(r->cfg.CurrentConfig().at("proxy-uri").Sensitive);
}

// Settings stored with the service fill what no local source set, but never
// "dyn-sample-text".
TEST(Options, FetchedConfigurationBelowLocalSources) {
  auto hooks = testing::TestHooks();
  // Stands in for the request to the service. Of its four values, max-conn loses to the flag,
  // dyn-sample-text is refused, and the other two take effect.
  hooks.fetchConfig = [](const Settings&, api::Client&) {
    return std::map<std::string, std::string>{
        {"max-conn", "123"}, {"stream-length-limit", "99"}, {"dyn-sample-text", "true"}, {"disable-sampling", "true"}};
  };
  auto r = RunBase({"-max-conn", "5"}, hooks);
  ASSERT_FALSE(r->exit) << r->exit->message;
  EXPECT_EQ(r->s.MaxConn, 5);
  EXPECT_EQ(r->s.StreamLengthLimit, 99);
  EXPECT_EQ(r->cfg.CurrentConfig().at("stream-length-limit").Source, "api");
  EXPECT_FALSE(r->s.DynSampleText);
  // Also shows that dyn-sample-text was dropped before settings were derived: had it counted, it
  // would have forced sampling back on.
  EXPECT_TRUE(r->s.DisableSampling);
}

TEST(Options, DebugQueryTokens) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> ids;
    int warnings;
  };
  // A token is tried as decimal, then as exactly 16 hexadecimal digits, and zero is refused in
  // both forms. "0x0123456789abcd" is 16 characters long but "x" is no digit. A tab does not
  // split, so "7\t8" is one bad token with one warning.
  const Case cases[] = {
      {"", {}, 0},
      {"42", {42}, 0},
      {"  42   43  ", {42, 43}, 0},
      {"ffffffffffffffff", {0xffffffffffffffffu}, 0},
      {"FFFFFFFFFFFFFFFF", {0xffffffffffffffffu}, 0},
      {"1234567890123456", {1234567890123456u}, 0},  // decimal first
      {"abc", {}, 1},                                // hexadecimal only at 16 digits
      {"0", {}, 1},
      {"0000000000000000", {}, 1},
      {"18446744073709551616", {}, 1},  // beyond 64 bits either way
      {"+5", {}, 1},
      {"0x0123456789abcd", {}, 1},
      {"7\t8", {}, 1},  // blanks only separate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each row, so that the count below covers this row's warnings alone.
    qz::testing::LogCapture logs;
    auto ids = ParseDebugQueries(c.text);
    EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.end()), c.ids);
    EXPECT_EQ(logs.Count("parsing error"), c.warnings);
  }
  qz::testing::LogCapture logs;
  (void)ParseDebugQueries("abc");
  // "abc" reads fine as hexadecimal and fails on its length, so there is no parse error to print
  // and the line ends in <nil>. "zz" in the table above fails the parse itself and shows that
  // error.
  EXPECT_TRUE(logs.Contains("debugQueries(abc) parsing error for [abc]: <nil>"));
}

TEST(Options, CleanPathAndRunDir) {
  // Repeated slashes, "." and trailing slashes vanish, and ".." removes the name before it. At the
  // root ".." has nothing to remove, but in a relative path the surplus stays: "a/../../b" gives
  // "../b". An empty path becomes ".".
  const std::pair<const char*, const char*> paths[] = {
      {"", "."},        {"/", "/"},          {"a/b/", "a/b"}, {"/a//b/./c/..", "/a/b"},
      {"/../x", "/x"},  {"a/../../b", "../b"}, {"./", "."},     {"/var/run/quazel/x", "/var/run/quazel/x"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(ExpandRunDir("{RUNDIR}/quazel/qz-aggregator/ipc.gob", "/var/run/quazel"),
            "/var/run/quazel/quazel/qz-aggregator/ipc.gob");
  // One placeholder is replaced; a second stays as plain text.
  EXPECT_EQ(ExpandRunDir("{RUNDIR}/{RUNDIR}", "/r"), "/r/{RUNDIR}");
  EXPECT_EQ(ExpandRunDir("127.0.0.1:8034", "/r"), "127.0.0.1:8034");
  EXPECT_EQ(ExpandRunDir("a//b", "/r"), "a//b");
}

TEST(Options, CaptureModes) {
  EXPECT_EQ(ParseCaptureMode("sync").value(), tcp::CapSyncMode::kSync);
  EXPECT_EQ(ParseCaptureMode("ASYNC").value(), tcp::CapSyncMode::kAsync);
  EXPECT_EQ(ParseCaptureMode("Auto").value(), tcp::CapSyncMode::kAuto);
  // Letter case is ignored but blanks are not trimmed, so " sync" is refused, and an empty value
  // does not fall back to a default.
  for (const char* bad : {"fast", "", " sync"}) {
    auto m = ParseCaptureMode(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.message(), "Unknown capture mode");
  }
}

TEST(Options, TagDelimitersValue) {
  TagDelimitersValue d;
  EXPECT_EQ(d.String(), "= ");
  // Set returns an error text or nothing, so false here means the value was accepted. Empty is
  // allowed and clears both delimiters.
  EXPECT_FALSE(d.Set(""));
  EXPECT_EQ(d.Text(), "");
  EXPECT_FALSE(d.Set(";"));
  // A single character is the first delimiter, and a blank is filled in as the second.
  EXPECT_EQ(d.Text(), "; ");
  EXPECT_EQ(d.Set("abc"), std::optional<std::string>("invalid number of delimiters"));
  // A refused value leaves the previous one in place. Three characters fit neither the
  // one-character form nor the four-character form used in the table above.
  EXPECT_EQ(d.Text(), "; ");
}

}  // namespace
}  // namespace qz::agent
