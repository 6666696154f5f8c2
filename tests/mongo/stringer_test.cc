/*
 * Renders BSON documents as full text and compares the result with exact strings, so a change of
 * spacing, escaping or number format fails here. Whole commands go through BsonStringer and single
 * values through AppendExtJsonValue. Inputs are extended JSON that the fixture's Doc turns into
 * BSON. Each command is rendered from the parsed document and again from its raw bytes, and both
 * must give the same text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "mongo/digest.h"
#include "walk_fixture.h"

namespace qz::mongo {
namespace {

using testing::Doc;

class StringerTest : public testing::DigestSettings {
 protected:
  // Dates render in local time; pin the zone so the texts are fixed.
  void SetUp() override {
    // The base runs first here and last in TearDown, so log lines are recorded the whole time the
    // zone is changed.
    DigestSettings::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied before setenv runs, since the pointer from getenv may refer to storage that setenv
    // replaces.
    savedTz_ = tz ? tz : "";
    // Tells an unset TZ from an empty one, so TearDown can restore either.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    DigestSettings::TearDown();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

// Nested documents become lists of one-field objects, so {"$lt":30} reads [{"$lt":30}]. A string
// given to the command shows only when nothing else would: {"count":"orders"} gives
// count("orders"), but with a query added "orders" is gone.
TEST_F(StringerTest, Texts) {
  struct Case {
    const char* doc;
    const char* collection;
    const char* wrapped;
    bool find;
    const char* text;
  } cases[] = {
      {R"({"status":"A","qty":{"$lt":30}})", "orders", "", true, R"(orders.find({"status":"A"},{"qty":[{"$lt":30}]}))"},
      {R"({"count":"orders","query":{"a":1},"$db":"shop"})", "orders", "", false,
       R"(orders.count({"query":[{"a":1}]},{"$db":"shop"}))"},
      {R"({"count":"orders"})", "", "", false, R"(count("orders"))"},
      {R"({"count":"or\"d\\ers"})", "", "", false, R"(count("or\"d\\ers"))"},
      {R"({"count":"orders","query":{"a":1}})", "", "", false, R"(count({"query":[{"a":1}]}))"},
      // An OP_MSG find carries the find flag: its first field is an argument.
      {R"({"find":"orders","filter":{}})", "", "", true, R"(orders.find({"find":"orders"},{"filter":[]}))"},
      {R"({"$query":{"count":"c"},"$readPreference":{"mode":"x"}})", "", "count", false,
       R"(count({"$readPreference":[{"mode":"x"}]}))"},
      // getMore's collection field is left out.
      {R"({"getMore":{"$numberLong":"5"},"collection":"orders","batchSize":10})", "", "", false,
       R"(getMore({"batchSize":10}))"},
      {R"({"ping":1})", "", "", false, "ping()"},
  };
  for (const auto& c : cases) {
    auto d = Doc(c.doc);
    BsonStringer s{d.doc, {}, c.collection, c.wrapped, c.find, d.bytes};
    EXPECT_EQ(s.String(), c.text) << c.doc;
    // The raw bytes render the same.
    BsonStringer raw{{}, *d.bytes, c.collection, c.wrapped, c.find, d.bytes};
    EXPECT_EQ(raw.String(), c.text) << c.doc;
  }
}

// Longs up to 2^53, 9007199254740992, are plain numbers; the next one up is quoted, while the same
// magnitude below zero stays bare. Dates drop trailing zeros of the fraction, so 120 ms reads .12.
TEST_F(StringerTest, Values) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"$numberLong":"5"})", R"({"$numberLong":5})"},
      {R"({"$numberLong":"9007199254740992"})", R"({"$numberLong":9007199254740992})"},
      {R"({"$numberLong":"9007199254740993"})", R"({"$numberLong":"9007199254740993"})"},
      {R"({"$numberLong":"-9007199254740993"})", R"({"$numberLong":-9007199254740993})"},
      {R"({"$numberInt":"-7"})", "-7"},
      {R"({"$numberDouble":"1.5"})", "1.5"},
      {R"({"$numberDouble":"2.0"})", "2"},
      {R"({"$numberDouble":"1e21"})", "1e+21"},
      {R"({"$numberDouble":"1.5e-7"})", "1.5e-7"},
      {R"({"$numberDouble":"0.000001"})", "0.000001"},
      {R"({"$oid":"5f1a2b3c4d5e6f7a8b9c0d1e"})", R"({"$oid":"5f1a2b3c4d5e6f7a8b9c0d1e"})"},
      {R"({"$date":{"$numberLong":"1600000000000"}})", R"({"$date":"2020-09-13T12:26:40Z"})"},
      {R"({"$date":{"$numberLong":"1600000000120"}})", R"({"$date":"2020-09-13T12:26:40.12Z"})"},
      {R"({"$date":{"$numberLong":"-1"}})", R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {R"({"$binary":{"base64":"AAEC","subType":"00"}})", R"({"$binary":"AAEC","$type":0x0})"},
      {R"({"$binary":{"base64":"AAE=","subType":"80"}})", R"({"$binary":"AAE=","$type":0x80})"},
      {R"({"$timestamp":{"t":5,"i":2}})", R"({"$timestamp":{"t":5,"i":2}})"},
      {R"({"$minKey":1})", R"({"$minKey":1})"},
      {R"({"$maxKey":1})", R"({"$maxKey":1})"},
      {R"({"$undefined":true})", R"({"$undefined":true})"},
      {"null", "null"},
      {"true", "true"},
      {R"({"$regularExpression":{"pattern":"^a","options":"i"}})", R"({"$regex":"^a","$options":"i"})"},
      {R"({"$numberDecimal":"1.25"})", R"({"$numberDecimal":"1.25"})"},
      {R"([1,"x",{"a":[]}])", R"([1,"x",[{"a":[]}]])"},
      {R"("tab\tq\"\u0001")", R"("tab\tq\"\u0001")"},
  };
  for (const auto& c : cases) {
    // Each value sits under one field, because the parser takes a document, and is then taken out
    // again as element 0.
    auto d = Doc(std::string(R"({"v":)") + c.json + "}");
    ASSERT_EQ(d.doc.size(), 1u) << c.json;
    std::string out;
    ASSERT_TRUE(AppendExtJsonValue(out, d.doc[0].value)) << c.json;
    EXPECT_EQ(out, c.want) << c.json;
  }
}

TEST_F(StringerTest, UnrenderableGivesEmptyText) {
  // Not a document at all.
  std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6};
  // Read as a little-endian length, the first four bytes give 0x04030201, far more than the six
  // present. The extra parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ((BsonStringer{{}, junk, "", "", false, nullptr}.String()), "");
  EXPECT_EQ((BsonStringer{}.String()), "");
  // A NaN has no JSON form.
  auto d = Doc(R"({"find":"c","x":{"$numberDouble":"NaN"}})");
  EXPECT_EQ((BsonStringer{d.doc, {}, "", "", false, d.bytes}.String()), "");
  // The count covers all three renderings, so no more than one of them may log.
  EXPECT_EQ(Logged("MarshalJSON failed:"), 1);
}

TEST_F(StringerTest, InvalidUtf8StaysValid) {
  BsonValue v;
  v.type = BsonType::kString;
  // The length 6 counts "a", the stray 0xFF, the three bytes of U+2028 and "z". The value is built
  // by hand, so these bytes bypass the JSON parser.
  v.str = std::string_view("a\xff\xe2\x80\xa8z", 6);
  std::string out;
  ASSERT_TRUE(AppendExtJsonValue(out, v));
  EXPECT_EQ(out, R"("a\ufffd\u2028z")");
}

}  // namespace
}  // namespace qz::mongo
