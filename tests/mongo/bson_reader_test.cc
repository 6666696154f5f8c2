// ParseBson reads the common element types itself and hands anything else to
// libbson. Both readings must agree on every input, accepted or not, and so
// must CheckBson, which builds nothing: these tests hold the direct reading
// against libbson's on well-formed documents of every type and on many
// damaged copies of them.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <malloc.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mongo/bson.h"

namespace qz::mongo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromJson(const char* json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  if (!b) return {};
  Bytes out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

// Types JSON cannot spell: old binary, code with scope, db pointer, symbol.
Bytes rareTypes() {
  bson_t* b = bson_new();
  const std::uint8_t bin[] = {1, 2, 3, 4};
  bson_append_binary(b, "old", -1, BSON_SUBTYPE_BINARY_DEPRECATED, bin, sizeof bin);
  bson_t* scope = bson_new();
  bson_append_int32(scope, "x", -1, 1);
  bson_append_code_with_scope(b, "cws", -1, "return x", scope);
  bson_destroy(scope);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1a2b3c4d5e6f7a8b9c0d1e");
  bson_append_dbpointer(b, "ptr", -1, "db.coll", &oid);
  bson_append_symbol(b, "sym", -1, "s", -1);
  bson_append_undefined(b, "u", -1);
  bson_append_regex(b, "re", -1, "^a.*", "i");
  Bytes out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> s = {
      fromJson(R"j({"find":"orders","filter":{"status":"A","qty":{"$lt":30},"c":{"$in":["a","b"]}},
                   "limit":{"$numberLong":"10"},"f":1.5,"ok":true,"no":false,"nil":null,"$db":"shop",
                   "lsid":{"id":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}},
                   "ts":{"$timestamp":{"t":7,"i":9}},"when":{"$date":{"$numberLong":"1600000000000"}},
                   "oid":{"$oid":"5f1a2b3c4d5e6f7a8b9c0d1e"},"dec":{"$numberDecimal":"1.25"},
                   "lo":{"$minKey":1},"hi":{"$maxKey":1},"code":{"$code":"f()"},"e":{},"ea":[]})j"),
      fromJson(R"({"insert":"events","documents":[{"_id":1,"user":{"id":42,"name":"x"},"tags":["a","b"]}]})"),
      rareTypes(),
  };
  return s;
}

// The two readings equal: same answer, same length used, same elements.
void expectSame(const BsonDoc& a, const BsonDoc& b, const std::string& where);

void expectSameValue(const BsonValue& a, const BsonValue& b, const std::string& where) {
  EXPECT_EQ(a.type, b.type) << where;
  EXPECT_EQ(a.i, b.i) << where;
  EXPECT_EQ(std::memcmp(&a.d, &b.d, sizeof a.d), 0) << where;
  EXPECT_EQ(a.tsT, b.tsT) << where;
  EXPECT_EQ(a.tsI, b.tsI) << where;
  EXPECT_EQ(a.subtype, b.subtype) << where;
  EXPECT_EQ(a.str, b.str) << where;
  EXPECT_EQ(a.str2, b.str2) << where;
  ASSERT_EQ(a.doc == nullptr, b.doc == nullptr) << where;
  if (a.doc) expectSame(*a.doc, *b.doc, where);
}

void expectSame(const BsonDoc& a, const BsonDoc& b, const std::string& where) {
  ASSERT_EQ(a.size(), b.size()) << where;
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].name, b[k].name) << where;
    expectSameValue(a[k].value, b[k].value, where + "/" + std::string(a[k].name));
  }
}

bool onlyDb(std::string_view n, const void*) { return n != "filter"; }

void expectReadingsAgree(const Bytes& bytes, const std::string& where) {
  static const TopLevelFilter filter{{}, onlyDb};
  for (const TopLevelFilter* f : {static_cast<const TopLevelFilter*>(nullptr), &filter}) {
    std::size_t usedFast = 99, usedRef = 99;
    auto fast = ParseBsonTop(bytes, &usedFast, f);
    auto ref = ParseBsonLibbson(bytes, &usedRef, f);
    ASSERT_EQ(fast.has_value(), ref.has_value()) << where;
    EXPECT_EQ(usedFast, usedRef) << where;
    if (fast) expectSame(*fast, *ref, where);
  }
  // Checking without building accepts exactly what reading accepts.
  std::size_t usedRead = 99, usedCheck = 99;
  const bool read = ParseBson(bytes, &usedRead).has_value();
  ASSERT_EQ(CheckBson(bytes, &usedCheck), read) << where;
  EXPECT_EQ(usedCheck, usedRead) << where;
}

TEST(BsonReader, AgreesWithLibbsonOnWellFormedDocuments) {
  for (const auto& s : seeds()) {
    ASSERT_TRUE(ParseBson(s).has_value());
    expectReadingsAgree(s, "seed");
  }
}

// Damage of the kinds a capture shows: bytes changed (lengths and type
// bytes among them), cut short, lengths off by a little.
TEST(BsonReader, AgreesWithLibbsonOnDamagedDocuments) {
  std::mt19937 rng(12345);
  int accepted = 0;
  for (const auto& seed : seeds()) {
    for (int round = 0; round < 20000; ++round) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        const std::size_t at = rng() % b.size();
        switch (rng() % 4) {
          case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: b[at] = static_cast<std::uint8_t>(b[at] + (rng() % 2 ? 1 : -1)); break;
          case 2: b[at] = (rng() % 2) ? 0 : 0xff; break;
          case 3: b.resize(std::max<std::size_t>(at, 1)); break;
        }
      }
      if (rng() % 4 == 0 && b.size() >= 4) {
        const std::uint32_t n = static_cast<std::uint32_t>(b.size());
        std::memcpy(b.data(), &n, 4);  // the header made to fit what is left
      }
      expectReadingsAgree(b, "seed byte edits, round " + std::to_string(round));
      if (::testing::Test::HasFailure()) return;
      if (ParseBson(b)) ++accepted;
    }
  }
  // The damage must leave many documents readable, or nothing was compared.
  EXPECT_GT(accepted, 1000);
}

// A document of the given elements' bytes: its length, them, its end.
Bytes docOf(Bytes elements) {
  Bytes d(4, 0);
  d.insert(d.end(), elements.begin(), elements.end());
  d.push_back(0);
  const auto n = static_cast<std::uint32_t>(d.size());
  std::memcpy(d.data(), &n, 4);
  return d;
}

// A document of one element named "a" of the given type and value bytes.
Bytes wrap(std::uint8_t type, const Bytes& value) {
  Bytes e = {type, 'a', 0};
  e.insert(e.end(), value.begin(), value.end());
  return docOf(std::move(e));
}

// `levels` documents each holding the next under "a", the innermost {a: 1}.
Bytes nested(int levels) {
  Bytes d = wrap(0x10, {1, 0, 0, 0});
  for (int k = 1; k < levels; ++k) d = wrap(0x03, d);
  return d;
}

// Nesting is capped at the same depth by both readings.
TEST(BsonReader, DepthCapIsTheSame) {
  for (int depth : {kMaxBsonDepth - 1, kMaxBsonDepth, kMaxBsonDepth + 1, 5000}) {
    const Bytes b = nested(depth);
    expectReadingsAgree(b, "depth " + std::to_string(depth));
    EXPECT_EQ(ParseBson(b).has_value(), depth <= kMaxBsonDepth) << depth;
  }
}

// A document of one element holding `inner` (a nested document or array)
// of n nulls with empty names.
Bytes nestedNulls(std::uint8_t inner, std::size_t n) {
  Bytes nulls;
  for (std::size_t i = 0; i < n; ++i) nulls.insert(nulls.end(), {0x0a, 0});
  return wrap(inner, docOf(std::move(nulls)));
}

// Both readings build at most kMaxBsonElements elements, nested ones
// counted; one more makes the document unreadable. Checking alone builds
// nothing and is not bounded.
TEST(BsonReader, ElementBoundIsTheSame) {
  struct Case {
    const char* name;
    Bytes doc;
    bool ok;
  } cases[] = {
      {"nested document at the bound", nestedNulls(0x03, kMaxBsonElements - 1), true},
      {"nested document past it", nestedNulls(0x03, kMaxBsonElements), false},
      {"array past it", nestedNulls(0x04, kMaxBsonElements), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBsonTop(c.doc, nullptr, nullptr).has_value(), c.ok);
    EXPECT_EQ(ParseBsonLibbson(c.doc, nullptr, nullptr).has_value(), c.ok);
    EXPECT_TRUE(CheckBson(c.doc, nullptr));
  }
}

// Bytes the C library's allocator has handed out and not got back; none in
// a sanitized build or under another allocator.
std::optional<std::size_t> heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#else
  const auto mi = ::mallinfo2();
  const std::size_t n = mi.uordblks + mi.hblkhd;
  return n > 0 ? std::optional<std::size_t>(n) : std::nullopt;
#endif
}

// The nested lists a reading fills come from a per-thread pool; one that
// grew large goes with its document instead of staying pooled.
TEST(BsonReader, ALargeNestedListGoesWithItsDocument) {
  ASSERT_TRUE(ParseBson(nestedNulls(0x03, 3)).has_value());  // the pool exists
  const auto before = heapInUse();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ParseBson(nestedNulls(0x03, 100000)).has_value());
  const auto after = heapInUse();
  if (!before || !after) GTEST_SKIP() << "no heap figures from this allocator";
  // 100,000 element records are over 10 MB.
  EXPECT_LT(static_cast<double>(*after) - static_cast<double>(*before), 1e6);
}

}  // namespace
}  // namespace qz::mongo
