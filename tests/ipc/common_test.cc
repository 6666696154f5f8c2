/*
 * Checks helpers of the ipc code: turning addresses into metric tags, filling placeholders in
 * paths, fixed digest ids and a name resolver. The first three are compared with tables and known
 * hashes. The resolver answers later than it is asked, so its tests make a request and then poll
 * until the answer shows.
 */
#include "ipc/common.h"

#include <gtest/gtest.h>

#include "mongo/digest.h"
#include "support/testsupport.h"

namespace qz::ipc {
namespace {

// Matching quotes are peeled off in layers before the port is cut: blanks, double quotes and
// backticks go in turn, leaving app:1 and then app. Quotes that do not match stay.
TEST(ScrubOriginTag, HostPartOfQuotedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"'10.0.0.5:27017'", "10_0_0_5"},
      {"[fe80::1]:27017", mongo::ScrubMetricNameComponent("fe80::1")},
      {"db-host.example", "db_host_example"},
      {"[]", ""},
      {"", ""},
      {"  \"`app:1`\"  ", "app"},
      {"'\"x\"'", "x"},
      {"[::1", mongo::ScrubMetricNameComponent("[")},  // no closing bracket: cut at the first colon
      {"'unbalanced\"", mongo::ScrubMetricNameComponent("'unbalanced\"")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubOriginTag(in), want) << in;
}

// Cleaning happens only where the part was found, so a//b keeps its double slash, while /r//
// followed by /a/../b/./c/ becomes /r/b/c.
TEST(ReplacePathPart, ReplacesTheFirstOccurrenceAndCleans) {
  struct Case {
    std::string path, part, repl, want;
  };
  const Case cases[] = {
      {"{RUNDIR}/agg.sock", "{RUNDIR}", "/var/run/quazel", "/var/run/quazel/agg.sock"},
      {"{RUNDIR}/{RUNDIR}", "{RUNDIR}", "/r", "/r/{RUNDIR}"},
      {"{RUNDIR}/a/../b/./c/", "{RUNDIR}", "/r//", "/r/b/c"},
      {"127.0.0.1:8034", "{RUNDIR}", "/r", "127.0.0.1:8034"},  // absent: untouched
      {"a//b", "", "/r", "a//b"},                              // empty part: untouched
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.part, c.repl), c.want) << c.path;

  // An absent list stays absent and does not become an empty one.
  EXPECT_EQ(ReplacePathPartSlice(std::nullopt, "{RUNDIR}", "/r"), std::nullopt);
  EXPECT_EQ(ReplacePathPartSlice(std::vector<std::string>{"{RUNDIR}/x", "y:1"}, "{RUNDIR}", "/r"),
            (std::vector<std::string>{"/r/x", "y:1"}));
}

TEST(WellKnownIds, AreTheDigestIdsOfTheirTexts) {
  const auto& ids = WellKnownIds();
  EXPECT_EQ(ids.MalformedQuery, mongo::DigestId("malformed query"));
  EXPECT_EQ(ids.Login, mongo::DigestId("login"));
  EXPECT_EQ(ids.UnknownPreparedStatement, mongo::DigestId("unknown prepared statement"));
  // The first eight bytes of MD5("") read big-endian.
  EXPECT_EQ(ids.Empty, 0xd41d8cd98f00b204u);
}

TEST(Resolver, StoresAddressesAndFailures) {
  Resolver r;
  ASSERT_TRUE(r.Request("localhost"));
  ASSERT_TRUE(r.Request("name.invalid"));
  // localhost was requested first, and the test counts on its answer being stored by the time this
  // later one is.
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.Lookup("name.invalid").has_value(); }));
  const auto local = r.Lookup("localhost");
  ASSERT_TRUE(local.has_value());
  // 127.0.0.1 as 4 bytes, or ::1 as 16, depending on the host's tables.
  EXPECT_TRUE(*local == std::string("\x7f\0\0\x01", 4) || local->size() == 16) << local->size();
  // An empty string means asked and failed; no value means that no answer is known.
  EXPECT_EQ(*r.Lookup("name.invalid"), "");
  EXPECT_EQ(r.Lookup("never.asked"), std::nullopt);
}

TEST(Resolver, CacheStartsOver) {
  Resolver r(std::chrono::milliseconds(20));
  ASSERT_TRUE(r.Request("localhost"));
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.Lookup("localhost").has_value(); }));
  // With a lifetime of 20 ms the entry soon disappears, and Lookup then answers as for a name
  // never requested.
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return !r.Lookup("localhost").has_value(); }));
}

}  // namespace
}  // namespace qz::ipc
