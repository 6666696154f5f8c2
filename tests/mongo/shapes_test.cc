// An OP_MSG request of a shape walked before takes that walk's result
// instead of being read and walked again. Whatever arrives, the validator's
// answer must be exactly the full reading's: the same acceptance, the same
// error, the same record, at every digest level and setting, on the first
// request of a shape and on every later one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mongo/config.h"
#include "mongo/handlers.h"
#include "mongo/shapes.h"
#include "wire_builder.h"

namespace qz::mongo {
namespace {

using namespace wire;

std::span<const std::uint8_t> span(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

std::string describe(const core::Status& st, const OpArgs& out) {
  if (!st.ok()) return "error: " + st.message();
  return ArgsString(out);
}

// The validator with the reuse on must answer as the full reading does.
void expectSameAnswer(const DecoderConfig& reuse, const DecoderConfig& full, const Bytes& payload,
                      const std::string& where) {
  OpArgs want, got;
  const core::Status ws = validatorMsgRequest(full, Payload{span(payload)}, false, want);
  const core::Status gs = validatorMsgRequest(reuse, Payload{span(payload)}, false, got);
  ASSERT_EQ(describe(gs, got), describe(ws, want)) << where;
  if (!ws.ok()) return;
  const auto& w = std::get<opQuery>(want);
  const auto& g = std::get<opQuery>(got);
  // What ArgsString does not show.
  EXPECT_EQ(g.tags, w.tags) << where;
  EXPECT_EQ(g.find, w.find) << where;
  EXPECT_EQ(g.noReply, w.noReply) << where;
  EXPECT_EQ(g.bson.data(), w.bson.data()) << where;
  EXPECT_EQ(g.bson.size(), w.bson.size()) << where;
  EXPECT_EQ(g.opMsg.data(), w.opMsg.data()) << where;
  EXPECT_EQ(g.opMsg.size(), w.opMsg.size()) << where;
}

Bytes binaryField(const std::string& name, std::uint8_t subtype) {
  return Bytes(1, '\x05') + name + '\0' + I32(3) + static_cast<char>(subtype) + "abc";
}

// A body with one binary field of that subtype after the JSON's fields.
Bytes withBinary(const std::string& json, std::uint8_t subtype) {
  Bytes d = Doc(json);
  d.pop_back();
  d += binaryField("data", subtype) + '\0';
  const auto n = static_cast<std::int32_t>(d.size());
  d.replace(0, 4, I32(n));
  return d;
}

std::vector<Bytes> bodies() {
  const char* json[] = {
      R"({"find":"orders","filter":{"customer_id":12345,"status":"open"},"sort":{"created":-1},"limit":20,)"
      R"("lsid":{"id":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}},)"
      R"("$clusterTime":{"clusterTime":{"$timestamp":{"t":1,"i":1}}},"$db":"shop"})",
      R"({"find":"orders","filter":{"customer_id":"x","status":{"$in":["a","b"]}},"$db":"shop"})",
      R"({"find":"other","filter":{"customer_id":1},"$db":"shop"})",
      // The shape before, other values: the collection must still be this one.
      R"({"find":"othex","filter":{"customer_id":2},"$db":"test"})",
      R"({"find":"  spaced  ","filter":{},"$db":"shop"})",
      R"({"find":7,"filter":{},"$db":"shop"})",
      R"({"insert":"items","documents":[{"_id":1,"sku":"A","price":{"amount":3}},{"_id":2,"x":[1,{"y":2}]}],)"
      R"("ordered":true,"$db":"shop"})",
      R"({"aggregate":"orders","pipeline":[{"$match":{"a":1}},{"$project":{"t":{"$add":["$a","$b"]}}}],)"
      R"("cursor":{},"$db":"shop"})",
      R"({"update":"items","updates":[{"q":{"a":1},"u":{"$set":{"b":2}},"upsert":true}],"$db":"shop"})",
      R"({"Find":"orders","Filter":{"B":1,"a":2,"a":3},"filter":{"z":1},"$db":"shop"})",
      R"({" find ":"orders","deadbeef":1,"x_12ab":{"$db":1,"DB":2},"$readPreference":{"mode":"x"},"$db":"shop"})",
      R"({"frobnicate":"orders","b":1,"a":{"c":[]},"$db":"shop"})",
      R"({"_isMaster":1,"$db":"admin"})",
      R"({"ping":1,"$db":"admin","$db":7})",
      R"({"count":"orders","query":{"a":{"b":{"c":{"d":{"e":1}}}}},"$db":"shop"})",
      // Read through their values: never reused, still answered alike.
      R"({"find":"orders","filter":{"a":1},"comment":"app=one team=two","$db":"shop"})",
      R"({"find":"orders","filter":{"a":1},"comment":"no tags","$db":"shop"})",
      R"({"find":"orders","filter":{"a":1},"$Comment":{"app":"one"},"$db":"shop"})",
      // getMore's collection is its "collection" field, the first of them.
      R"({"getMore":{"$numberLong":"5"},"collection":"orders","$db":"shop"})",
      R"({"getMore":{"$numberLong":"6"},"collection":"orderz","$db":"shop"})",
      R"({"getMore":{"$numberLong":"6"},"collection":1,"collection":"orders","$db":"shop"})",
      R"({"getMore":{"$numberLong":"6"},"$db":"shop"})",
      R"({"killCursors":"orders","cursors":[{"$numberLong":"5"}],"$db":"shop"})",
      R"({"saslStart":1,"mechanism":"SCRAM-SHA-256","payload":"n,,n=alice,r=abc","$db":"admin"})",
      R"({"$query":{"find":"orders","filter":{"a":1}},"$db":"shop"})",
      // Refused by the full reading.
      R"({"find":"orders","filter":{"a":1}})",
      R"({"find":"orders","$db":5})",
      R"({"$msg":1,"$db":"shop"})",
  };
  std::vector<Bytes> out;
  for (const char* j : json) out.push_back(Doc(j));
  for (std::uint8_t st : {0, 2, 4}) out.push_back(withBinary(R"({"find":"orders","$db":"shop"})", st));
  return out;
}

std::vector<Bytes> payloads() {
  std::vector<Bytes> out;
  for (const Bytes& b : bodies()) {
    out.push_back(OpMsgPayload({{0, {b}}}));
    out.push_back(OpMsgPayload({{0, {b}}}, 2));  // moreToCome
    out.push_back(OpMsgPayload({{0, {b}}}, 1));  // with a checksum after it
    out.push_back(OpMsgPayload({{0, {b}}, {1, {Doc(R"({"_id":1})")}}}));
  }
  out.push_back(OpMsgPayload({{0, {Doc(R"({"find":"a","$db":"x"})")}}, {0, {Doc(R"({"find":"b","$db":"y"})")}}}));
  return out;
}

struct Settings {
  const char* name;
  std::vector<std::string> prefixes;
  std::int64_t maxDigestLength;
};
const Settings kSettings[] = {
    {"defaults", {}, 2048},
    {"prefixes", {"x_", "cust"}, 2048},
    {"short digests", {}, 24},
};

TEST(ShapeReuse, AnswersAsTheFullReading) {
  const auto all = payloads();
  for (const auto& s : kSettings) {
    for (int sort = 0; sort <= 3; ++sort) {
      for (int strip = 0; strip <= 3; ++strip) {
        DecoderConfig reuse, full;
        for (DecoderConfig* c : {&reuse, &full}) {
          c->SetCollapsiblePrefixes(s.prefixes);
          c->SetMaxDigestLength(s.maxDigestLength);
          c->levels->Set(sort, strip);
        }
        full.reuseWalks = false;
        for (std::size_t k = 0; k < all.size(); ++k) {
          // Twice: the first reading keeps the shape, the second reuses it.
          for (int round = 0; round < 2; ++round) {
            expectSameAnswer(reuse, full, all[k],
                             std::string(s.name) + " sort " + std::to_string(sort) + " strip " +
                                 std::to_string(strip) + " payload " + std::to_string(k) + " round " +
                                 std::to_string(round));
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

// Damaged copies: bytes changed, lengths off, cut short. A damaged body may
// share its shape with an intact one seen before; its answer must still be
// the full reading's.
TEST(ShapeReuse, DamagedRequestsAnswerAsTheFullReading) {
  DecoderConfig reuse, full;
  full.reuseWalks = false;
  const auto all = payloads();
  std::mt19937 rng(2026);
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    Bytes p = all[rng() % all.size()];
    expectSameAnswer(reuse, full, p, "intact");
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && p.size() > 4; ++e) {
      const std::size_t at = 4 + rng() % (p.size() - 4);
      switch (rng() % 4) {
        case 0: p[at] = static_cast<char>(rng()); break;
        case 1: p[at] = static_cast<char>(p[at] + (rng() % 2 ? 1 : -1)); break;
        case 2: p[at] = (rng() % 2) ? '\0' : '\xff'; break;
        default: p.resize(at); break;
      }
    }
    expectSameAnswer(reuse, full, p, "damaged, round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
    OpArgs out;
    if (validatorMsgRequest(full, Payload{span(p)}, false, out).ok()) ++accepted;
  }
  // Enough damaged requests must stay readable for the comparison to mean something.
  EXPECT_GT(accepted, 3000);
}

// A request whose values alone differ from one seen before takes its walk;
// one that differs in a name, a type, the nesting, the collection or a
// setting does not.
TEST(ShapeReuse, ShapeTellsWhatTheWalkReads) {
  const DecoderConfig cfg;
  const DigestLevels lv = cfg.levels->Get();
  auto keyOf = [&](const Bytes& body, const DecoderConfig& c) {
    std::string k;
    ShapeProbe probe;
    EXPECT_TRUE(ProbeShape(span(OpMsgPayload({{0, {body}}})), c, lv, k, probe));
    return std::string(probe.key);
  };
  auto key = [&](const std::string& json) { return keyOf(Doc(json), cfg); };
  const std::string base = key(R"({"find":"orders","filter":{"a":1,"b":"x"},"$db":"shop"})");
  EXPECT_EQ(key(R"({"find":"orders","filter":{"a":2,"b":"y"},"$db":"other"})"), base);
  EXPECT_NE(key(R"({"find":"orders","filter":{"a":"1","b":"x"},"$db":"shop"})"), base);
  EXPECT_NE(key(R"({"find":"orders","filter":{"A":1,"b":"x"},"$db":"shop"})"), base);
  EXPECT_NE(key(R"({"find":"orders","filter":{"a":{"c":1},"b":"x"},"$db":"shop"})"), base);
  EXPECT_NE(key(R"({"find":"orders2","filter":{"a":1,"b":"x"},"$db":"shop"})"), base);
  DecoderConfig shorter;
  shorter.SetMaxDigestLength(10);
  EXPECT_NE(keyOf(Doc(R"({"find":"orders","filter":{"a":1,"b":"x"},"$db":"shop"})"), shorter), base);
}

}  // namespace
}  // namespace qz::mongo
