/*
 * Checks how names are turned into digests, and the settings that steer this. Table cases feed raw
 * names to the digest and scrubbing functions and compare the exact output. The settings tests
 * change a decoder configuration through its setters, then read back either the stored field or
 * the names it produces. The last test checks the argument sort against std::stable_sort as its
 * reference.
 */
#include "mongo/digest.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "mongo/tags.h"
#include "walk_fixture.h"

namespace qz::mongo {
namespace {

using testing::DigestSettings;

// GoogleTest builds a new fixture object for each test, so prefixes, delimiters or lengths set on
// cfg_ in one test do not reach the next.
class DigestStringTest : public DigestSettings {};

// Output is lower case, and a piece after a separator is replaced when it consists of hex digits
// alone. So "$db" and "$add" become "$?" while "$lt" stays, and one "z" is enough to keep
// "x-deadbeefz". A leading "a" survives in "A-1-B", but the final "b" does not.
TEST_F(DigestStringTest, Examples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Orders", "orders"},
      {"user_id", "user_id"},
      {"_id", "_id"},
      {"createdAt", "createdat"},
      {"$lt", "$lt"},
      {"$db", "$?"},
      {"$add", "$?"},
      {"items.0.price", "items.?.price"},
      {"price1", "price?"},
      {"log2020", "log?"},
      {"x-deadbeef", "x-?"},
      {"x-deadbeefz", "x-deadbeefz"},
      {"A-1-B", "a-?-?"},
      {"id:42:name", "id:?:name"},
      {"123abc", "?"},
      {"foo bar", "foo?"},
      {"db.coll2", "db.coll?"},
      // Beyond the list: empty, a lone separator, "?" not doubled, bytes >= 128.
      {"", ""},
      {"$", "$"},
      {"a.1 b", "a.?"},
      {"caf\xc3\xa9", "caf?"},
      {"__x", "__x"},
      {"a..b", "a..?"},
      {"a.ff.g", "a.?.g"},
      {"a.ffz", "a.ffz"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestString(c.in), c.want) << c.in;
}

// "log" is refused while "tmp_" from the same call is kept, so one bad entry does not discard the
// list. A bare "tmp_" stays as it is because nothing follows the prefix to collapse.
TEST_F(DigestStringTest, CollapsiblePrefixes) {
  auto kept = cfg_.SetCollapsiblePrefixes({"tmp_", "log"});
  EXPECT_EQ(kept, std::vector<std::string>{"tmp_"});
  EXPECT_EQ(cfg_.collapsiblePrefixes, kept);
  EXPECT_EQ(Logged("invalid collapsible prefix in [tmp_ log]"), 1);
  EXPECT_EQ(cfg_.DigestName("tmp_sales_2021"), "tmp_?");
  EXPECT_EQ(cfg_.DigestName("tmp_"), "tmp_");
  // Matched against the normalised output, so case does not matter in input.
  EXPECT_EQ(cfg_.DigestName("TMP_x"), "tmp_?");
  EXPECT_EQ(cfg_.DigestName("logs_x"), "logs_x");
  // Without the prefixes nothing collapses.
  EXPECT_EQ(DigestString("tmp_sales_2021"), "tmp_sales_?");
  // Appending matches prefixes within the appended name only.
  std::string buf = "tmp";
  AppendDigestString(buf, "_sales", cfg_.collapsiblePrefixes);
  EXPECT_EQ(buf, "tmp_sales");
  AppendDigestString(buf, "tmp_x", cfg_.collapsiblePrefixes);
  EXPECT_EQ(buf, "tmp_salestmp_?");

  // Drops the message logged by the first call, which would otherwise still be counted below.
  lines_.clear();
  cfg_.SetCollapsiblePrefixes({"z.", "", "b:"});
  EXPECT_EQ(Logged("invalid collapsible prefix"), 0);
  // A prefix may also match further inside a name: "z." is found after "y.", so only "q" is
  // replaced.
  EXPECT_EQ(cfg_.DigestName("y.z.q"), "y.z.?");
}

TEST(DigestId, KillCursors) {
  EXPECT_EQ(DigestId("kill cursors"), 16166163111193993452ULL);
  // The id is the first eight bytes of the MD5 sum read as a big-endian number: the sum of empty
  // input starts d41d8cd98f00b204.
  EXPECT_EQ(DigestId(""), 0xd41d8cd98f00b204ULL);  // MD5 of nothing
}

// A run of unwanted characters becomes one underscore, but is dropped at the start, and "?" is let
// through. DigestNumbers replaces runs of decimal digits only, so "db" stays here although
// DigestString may treat it as hex.
TEST(Scrubbers, Examples) {
  EXPECT_EQ(ScrubMetricNameComponent("Foo Bar!!"), "foo_bar_");
  EXPECT_EQ(ScrubMetricNameComponent("!!a?1"), "a?1");
  EXPECT_EQ(ScrubMetricNameComponent(""), "");
  EXPECT_EQ(DigestNumbers("db12_part3"), "db?_part?");
  EXPECT_EQ(DigestNumbers("123"), "?");
  EXPECT_EQ(DigestNumbers("abc"), "abc");
}

// Zero, negative and too large values all give 65000; 1 to 65000 are kept as given.
TEST_F(DigestStringTest, MaxDigestLength) {
  struct Case {
    std::int64_t in;
    std::size_t want;
  } cases[] = {{0, 65000}, {-1, 65000}, {65001, 65000}, {100, 100}, {1, 1}, {65000, 65000}};
  for (const auto& c : cases) {
    cfg_.SetMaxDigestLength(c.in);
    EXPECT_EQ(cfg_.maxDigestLength, c.want) << c.in;
  }
}

TEST(DigestLevelLadder, Climbs) {
  DigestLevelLadder ladder;
  EXPECT_EQ(ladder.Rung(), 0);
  EXPECT_EQ(ladder.Get().Sort, 2);
  EXPECT_EQ(ladder.Get().Strip, 2);
  // Setting levels also places the ladder on the matching rung: (2, 2) is 0, (3, 2) is 1 and (3,
  // 3) is 2, the top, where Increase returns false and changes nothing.
  ladder.Set(2, 2);
  EXPECT_EQ(ladder.Rung(), 0);
  ladder.Set(0, 0);
  EXPECT_EQ(ladder.Rung(), 0);
  ladder.Set(3, 2);
  EXPECT_EQ(ladder.Rung(), 1);
  ladder.Set(3, 3);
  EXPECT_EQ(ladder.Rung(), 2);
  EXPECT_FALSE(ladder.Increase());
  EXPECT_EQ(ladder.Get().Sort, 3);
  EXPECT_EQ(ladder.Get().Strip, 3);

  // "none"/"none" starts at rung 0, and the first step jumps to (3, 2).
  ladder.Set(0, 0);
  EXPECT_TRUE(ladder.Increase());
  EXPECT_EQ(ladder.Rung(), 1);
  EXPECT_EQ(ladder.Get().Sort, 3);
  EXPECT_EQ(ladder.Get().Strip, 2);
  EXPECT_TRUE(ladder.Increase());
  EXPECT_EQ(ladder.Get().Strip, 3);
  EXPECT_FALSE(ladder.Increase());
  ladder.Reset();
  EXPECT_EQ(ladder.Rung(), 0);
  EXPECT_EQ(ladder.Get().Sort, 2);
  EXPECT_EQ(ladder.Get().Strip, 2);
}

// A single delimiter gets a space as its partner, so ":" is stored as ": ". Three characters are
// rejected and leave the old value in place, while an empty string is accepted and stored as
// empty.
TEST_F(DigestStringTest, TagDelimiters) {
  EXPECT_EQ(cfg_.tagDelimiters, "= ");
  EXPECT_TRUE(cfg_.SetTagDelimiters(":").ok());
  EXPECT_EQ(cfg_.tagDelimiters, ": ");
  auto err = cfg_.SetTagDelimiters("abc");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), core::Code::kInvalidArgument);
  EXPECT_EQ(err.message(), "invalid number of delimiters");
  EXPECT_EQ(cfg_.tagDelimiters, ": ");  // unchanged
  EXPECT_TRUE(cfg_.SetTagDelimiters("==;;").ok());
  EXPECT_EQ(cfg_.tagDelimiters, "==;;");
  EXPECT_TRUE(cfg_.SetTagDelimiters("").ok());
  EXPECT_EQ(cfg_.tagDelimiters, "");
}

// An unknown mode acts like "both". With values normalised, "Web 1" becomes "web?" rather than
// "web_?", since the space and the digit fall into a single mark.
TEST_F(DigestStringTest, TagNormalisers) {
  struct Case {
    const char* mode;
    const char* name;
    const char* value;
  } cases[] = {
      {"both", "app?", "web?"},
      {"bogus", "app?", "web?"},
      {"no", "app1", "web_1"},
      {"name", "app?", "web_1"},
      {"value", "app1", "web?"},
  };
  for (const auto& c : cases) {
    DecoderConfig cfg;
    cfg.SetTagNormalisers(c.mode);
    EXPECT_EQ(cfg.NormaliseTagName("App1"), c.name) << c.mode;
    EXPECT_EQ(cfg.NormaliseTagValue("Web 1"), c.value) << c.mode;
  }
}

TEST(TagLists, EmptyEntriesIgnored) {
  DecoderConfig cfg;
  cfg.SetAllowlistedTags({"a", "", "b"});
  cfg.SetDenylistedTags({"uuid", ""});
  EXPECT_EQ(cfg.tagAllowlist, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.tagDenylist, (std::set<std::string>{"uuid"}));
}

// The argument sort must order exactly as a stable sort by name, whatever
// the mix of repeats (the merged documents of an insert), distinct names,
// empty names and bytes above 127.
TEST(SortByName, SameOrderAsAStableSort) {
  const std::string_view pool[] = {"b", "a", "_id", "A", "", "ab", "a", "\xc3\xa9", "price", "pr", "zz", "0", "10", "9"};
  std::uint32_t seed = 7;
  // The fixed seed and wrapping unsigned arithmetic give the same sequence of names on every run,
  // so a failure can be repeated.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (std::size_t n : {0, 1, 5, 16, 17, 40, 300, 2000}) {
    // Picks from the first 1, 3 or 14 pool entries: one name throughout, a few names with many
    // repeats, or the whole pool, in which "a" appears twice.
    for (std::size_t distinct : {std::size_t{1}, std::size_t{3}, std::size_t{14}}) {
      BsonDoc doc;
      for (std::size_t i = 0; i < n; ++i) {
        BsonElement e;
        e.name = pool[next() % distinct];
        e.value.i = static_cast<std::int64_t>(i);  // wire position, to check stability
        doc.push_back(e);
      }
      // Copied before sorting because SortByName reorders doc in place.
      BsonDoc want = doc;
      std::stable_sort(want.begin(), want.end(),
                       [](const BsonElement& x, const BsonElement& y) { return x.name < y.name; });
      SortByName(doc);
      // Stops the test on a size mismatch, as the loop below indexes both documents up to n.
      ASSERT_EQ(doc.size(), want.size());
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(doc[i].name, want[i].name) << "n=" << n << " distinct=" << distinct << " at " << i;
        ASSERT_EQ(doc[i].value.i, want[i].value.i) << "n=" << n << " distinct=" << distinct << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qz::mongo
