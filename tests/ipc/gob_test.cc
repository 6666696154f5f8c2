// The gob codec against Go's own encoding/gob (the gobpeer program in
// tests/ipc/gobpeer): samples we encode must decode in Go field for field
// and match Go's own encoding byte for byte; records Go encodes must come out
// of our decoder whole, however the bytes arrive; malformed streams are
// errors, never a crash or a wrong record.
#include "ipc/gob.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace qz::ipc {
namespace allocs {
// Heap allocations while gCountAllocs is on (alloc_count.cc).
extern std::atomic<bool> gCountAllocs;
extern std::atomic<long> gAllocs;
}  // namespace allocs

namespace {

using allocs::gAllocs;
using allocs::gCountAllocs;

using nlohmann::json;
using namespace std::string_literals;

// ---- the Go peer ----

struct PeerRun {
  int status = -1;
  std::string out;
  std::string err;
};

PeerRun RunPeer(const std::vector<std::string>& args, const testing::TempDir& dir) {
  const std::string peer = QZ_GOBPEER_BINARY;
  PeerRun r;
  if (peer.empty()) {
    ADD_FAILURE() << "the Go gob peer was not built: CMake found no `go` (run scripts/install-deps, which installs "
                     "golang-go, then configure again)";
    return r;
  }
  std::vector<std::string> argv{peer};
  argv.insert(argv.end(), args.begin(), args.end());
  const int pid = testing::SpawnWithOutput(argv, dir.File("peer.out"), dir.File("peer.err"));
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << peer;
    return r;
  }
  r.status = testing::WaitExit(pid);
  r.out = testing::ReadFile(dir.File("peer.out"));
  r.err = testing::ReadFile(dir.File("peer.err"));
  return r;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// ---- samples ----

std::string EncodeAll(const std::vector<api::QuerySample>& samples) {
  SampleEncoder enc;
  std::string stream;
  for (const auto& s : samples) {
    core::Status st = enc.Encode(s, [&](std::string_view b) {
      stream.append(b);
      return core::Status::Ok();
    });
    EXPECT_TRUE(st.ok()) << st.message();
  }
  return stream;
}

api::QuerySample FullSample() {
  api::QuerySample s;
  s.Query = 0xFEDCBA9876543210ULL;
  s.Database = "shop";
  s.User = "app_user";
  s.Origin = "10.1.2.3:51234";
  s.ApplicationName = "checkout ✓";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.0123;
  s.Text = std::string("db.orders.find({\"a\": 1})\0\xff\x80", 27);
  s.Truncated = true;
  s.SampleError = "explain failed";
  s.SampleWarnings = 3;
  s.Plan = api::Json("{\"stage\":\"COLLSCAN\"}");
  s.FailedRules = {{"no-index", "collection scan"}, {"only-id", ""}, {"", "only message"}};
  s.ExplainError = api::ExplainError{-2, "BadValue", "bad"};
  s.ConnectionId = "conn17";
  s.Internal = {{"k", std::string("\x00\x01v", 3)}};
  s.TextEmptyReason = "none";
  return s;
}

// Values at the edges of their encodings.
api::QuerySample EdgeSample() {
  api::QuerySample s;
  s.Query = std::numeric_limits<std::uint64_t>::max();
  s.Host = 128;  // the first that needs a count byte
  s.Ts = std::numeric_limits<std::uint32_t>::max();
  s.Latency = -1e300;
  s.Text = std::string(300, 't');
  s.SampleWarnings = 127;
  s.Plan = api::Json("");  // an empty string is still a value
  s.ExplainError = api::ExplainError{std::numeric_limits<std::int64_t>::min(), "", ""};
  s.FailedRules = {{"", ""}};
  return s;
}

std::vector<api::QuerySample> GoldenSamples() {
  api::QuerySample minimal;
  minimal.Query = 7;
  minimal.Text = "x";
  api::QuerySample notString;  // a plan that is not a JSON string is left out
  notString.Plan = api::Json::parse(R"({"stage":"IXSCAN"})");
  notString.Latency = -0.0;                      // zero, as Go sees it
  notString.ExplainError = api::ExplainError{};  // present, all zero
  api::QuerySample manyInternal;
  manyInternal.Internal = {{"a", "1"}, {"b", ""}, {"c", std::string(200, 'c')}};
  return {FullSample(), minimal, api::QuerySample{}, EdgeSample(), notString, manyInternal, FullSample()};
}

std::uint64_t Bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The sample as the peer prints what Go decoded: zero fields stay at Go's
// zero (nil for slices, maps, pointers and interfaces, and for an empty byte
// string in a map).
json AsGoSees(const api::QuerySample& s) {
  json rules = nullptr;
  for (const auto& r : s.FailedRules) rules.push_back({{"Id", r.Id}, {"Message", r.Message}});
  json internal = nullptr;
  for (const auto& [k, v] : s.Internal) internal[k] = v.empty() ? json(nullptr) : json(api::Base64(v));
  const bool plan = s.Plan && s.Plan->is_string();
  return {
      {"Query", s.Query},
      {"Database", s.Database},
      {"User", s.User},
      {"Origin", s.Origin},
      {"ApplicationName", s.ApplicationName},
      {"Host", s.Host},
      {"Ts", s.Ts},
      {"LatencyBits", s.Latency == 0 ? 0 : Bits(s.Latency)},
      {"Text", s.Text.empty() ? json(nullptr) : json(api::Base64(s.Text))},
      {"Truncated", s.Truncated},
      {"SampleError", s.SampleError},
      {"SampleWarnings", s.SampleWarnings},
      {"Plan", plan ? json(s.Plan->get<std::string>()) : json(nullptr)},
      {"PlanType", plan ? "string" : "<nil>"},
      {"FailedRules", rules},
      {"ExplainError", s.ExplainError ? json{{"Code", s.ExplainError->Code},
                                             {"CodeStr", s.ExplainError->CodeStr},
                                             {"Message", s.ExplainError->Message}}
                                      : json(nullptr)},
      {"ConnectionId", s.ConnectionId},
      {"Internal", internal},
      {"TextEmptyReason", s.TextEmptyReason},
  };
}

TEST(GobSampleEncoder, GoDecodesEveryField) {
  testing::TempDir dir;
  const auto samples = GoldenSamples();
  WriteFile(dir.File("samples.gob"), EncodeAll(samples));
  const PeerRun r = RunPeer({"decode", dir.File("samples.gob")}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = JsonLines(r.out);
  ASSERT_EQ(got.size(), samples.size()) << r.out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    const json want = AsGoSees(samples[i]);
    for (const auto& [key, value] : want.items()) {
      ASSERT_TRUE(got[i].contains(key)) << key;
      EXPECT_EQ(got[i][key], value) << key;
    }
    EXPECT_EQ(got[i].size(), want.size()) << got[i].dump();
  }
}

// Go's encoder, given what Go decoded from our stream, writes the very same
// bytes: the same type ids, definitions, field order and number forms. (Go
// writes a map in random order, so only samples with at most one Internal
// entry take part.)
TEST(GobSampleEncoder, BytesMatchGoEncoder) {
  testing::TempDir dir;
  std::vector<api::QuerySample> samples;
  for (const auto& s : GoldenSamples()) {
    if (s.Internal.size() <= 1) samples.push_back(s);
  }
  const std::string ours = EncodeAll(samples);
  WriteFile(dir.File("samples.gob"), ours);
  const PeerRun r = RunPeer({"reencode", dir.File("samples.gob")}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ours);
}

std::string Hex(std::string_view b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Definitions go once per stream, with the first value, and count as sent
// only once written; Reset starts a stream over.
TEST(GobSampleEncoder, DefinitionsOncePerStream) {
  SampleEncoder enc;
  std::vector<std::string> writes;
  bool fail = false;
  const GobWriter write = [&](std::string_view b) {
    writes.emplace_back(b);
    return fail ? core::Status(core::Error(core::Code::kUnavailable, "peer gone")) : core::Status::Ok();
  };
  api::QuerySample seven;
  seven.Query = 7;

  fail = true;
  EXPECT_EQ(enc.Encode(seven, write).code(), core::Code::kUnavailable);
  fail = false;
  ASSERT_TRUE(enc.Encode(seven, write).ok());
  ASSERT_TRUE(enc.Encode(api::QuerySample{}, write).ok());
  enc.Reset();
  ASSERT_TRUE(enc.Encode(seven, write).ok());

  ASSERT_EQ(writes.size(), 4u);
  const std::string value7 = "05ff82010700";  // length 5, type 65, field 0 = 7, end
  EXPECT_EQ(Hex(writes[0]), Hex(writes[1]));
  EXPECT_GT(writes[1].size(), 200u);
  EXPECT_TRUE(Hex(writes[1]).ends_with(value7)) << Hex(writes[1]);
  EXPECT_EQ(Hex(writes[2]), "03ff8200");  // an all-zero sample is its type and the end mark
  EXPECT_EQ(writes[3], writes[1]);
}

TEST(GobSampleEncoder, NoAllocationOnceWarm) {
  SampleEncoder enc;
  std::size_t total = 0;
  const GobWriter write = [&](std::string_view b) {
    total += b.size();
    return core::Status::Ok();
  };
  const api::QuerySample full = FullSample();
  ASSERT_TRUE(enc.Encode(full, write).ok());
  gAllocs = 0;
  gCountAllocs = true;
  for (int i = 0; i < 10; ++i) {
    (void)enc.Encode(full, write);
    (void)enc.Encode(api::QuerySample{}, write);
  }
  gCountAllocs = false;
  EXPECT_EQ(gAllocs.load(), 0);
  EXPECT_GT(total, 0u);
}

// ---- metric records ----

MetricAgentData Rec(std::uint8_t type, std::string name, std::string value) {
  return MetricAgentData{type, std::move(name), std::move(value)};
}

// Drains the decoder: the records it gives until it needs more bytes, and
// whether it failed.
struct Drained {
  std::vector<MetricAgentData> records;
  bool failed = false;
  core::Code code = core::Code::kOk;
  std::string message;
};

void Drain(MetricDecoder& d, Drained& out) {
  for (;;) {
    auto r = d.Next();
    if (!r.ok()) {
      out.failed = true;
      out.code = r.code();
      out.message = r.message();
      return;
    }
    if (!*r) return;
    out.records.push_back(std::move(**r));
  }
}

Drained DecodeWhole(std::string_view bytes) {
  MetricDecoder d;
  d.Feed(bytes);
  Drained out;
  Drain(d, out);
  return out;
}

// Fed one byte at a time, drained after each; stops at the first error.
Drained DecodeBytewise(std::string_view bytes, std::size_t* buffered = nullptr) {
  MetricDecoder d;
  Drained out;
  for (char c : bytes) {
    d.Feed(std::string_view(&c, 1));
    Drain(d, out);
    if (out.failed) break;
  }
  if (buffered) *buffered = d.Buffered();
  return out;
}

std::string Describe(const std::vector<MetricAgentData>& v) {
  std::string s;
  for (const auto& r : v) {
    s += "{" + std::to_string(r.Type) + "," + r.Name.substr(0, 40) + "," + r.Value.substr(0, 40) + "} ";
  }
  return s;
}

class GobGoStream : public ::testing::TestWithParam<const char*> {};

TEST_P(GobGoStream, DecodesWholeBytewiseAndEveryPrefix) {
  testing::TempDir dir;
  const PeerRun r = RunPeer({"metrics", GetParam(), dir.File("expect.jsonl")}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<MetricAgentData> want;
  for (const json& j : JsonLines(testing::ReadFile(dir.File("expect.jsonl")))) {
    want.push_back(
        Rec(j.at("Type").get<std::uint8_t>(), j.at("Name").get<std::string>(), j.at("Value").get<std::string>()));
  }
  ASSERT_FALSE(want.empty());
  const std::string& stream = r.out;

  const Drained whole = DecodeWhole(stream);
  ASSERT_FALSE(whole.failed) << whole.message;
  EXPECT_EQ(whole.records, want) << Describe(whole.records);

  std::size_t left = 0;
  const Drained one = DecodeBytewise(stream, &left);
  ASSERT_FALSE(one.failed) << one.message;
  EXPECT_EQ(one.records, want);
  EXPECT_EQ(left, 0u);

  // A cut stream is a stream still arriving: some records, then a wait.
  for (std::size_t len = 0; len < stream.size(); ++len) {
    const Drained part = DecodeWhole(std::string_view(stream).substr(0, len));
    ASSERT_FALSE(part.failed) << "cut at " << len << ": " << part.message;
    ASSERT_LE(part.records.size(), want.size()) << "cut at " << len;
    ASSERT_TRUE(std::equal(part.records.begin(), part.records.end(), want.begin())) << "cut at " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GobGoStream, ::testing::Values("normal", "othertype", "extrafields", "variants"));

// Our own sample stream carries every kind of value a peer could send us
// (interface, slice of structs, map, nested struct): all skipped.
TEST(GobMetricDecoder, SkipsValuesOfOtherTypes) {
  const std::string stream = EncodeAll(GoldenSamples());
  const Drained d = DecodeWhole(stream);
  EXPECT_FALSE(d.failed) << d.message;
  EXPECT_TRUE(d.records.empty());
}

// ---- hand-made streams ----

std::string U(std::uint64_t x) {
  if (x < 0x80) return std::string(1, static_cast<char>(x));
  std::string b;
  for (; x != 0; x >>= 8) b.insert(b.begin(), static_cast<char>(x & 0xff));
  return static_cast<char>(-static_cast<int>(b.size())) + b;
}
std::string I(std::int64_t i) {
  const auto u = static_cast<std::uint64_t>(i);
  return U(i < 0 ? (~u << 1) | 1 : u << 1);
}
std::string S(std::string_view s) { return U(s.size()) + std::string(s); }
std::string Msg(const std::string& body) { return U(body.size()) + body; }
std::string Common(std::string_view name, std::int64_t id) { return "\x01" + S(name) + "\x01" + I(id) + '\0'; }

using Fields = std::vector<std::pair<std::string, int>>;

// wireType{StructT: ...} with the given fields, as a definition message
// (the definition may claim another id than the message's).
std::string StructWire(std::string_view name, std::int64_t id, const Fields& fields) {
  std::string f = U(fields.size());
  for (const auto& [n, t] : fields) f += "\x01" + S(n) + "\x01" + I(t) + '\0';
  return "\x03" + ("\x01" + Common(name, id) + "\x01" + f + '\0') + '\0';
}
std::string StructDef(std::int64_t id, std::string_view name, const Fields& fields) {
  return Msg(I(-id) + StructWire(name, id, fields));
}
std::string SliceDef(std::int64_t id, std::int64_t elem) {
  return Msg(I(-id) + "\x02" + ("\x01" + Common("[]x", id) + "\x01" + I(elem) + '\0') + '\0');
}
std::string ArrayDef(std::int64_t id, std::int64_t elem, std::int64_t len) {
  return Msg(I(-id) + "\x01" + ("\x01" + Common("[n]x", id) + "\x01" + I(elem) + "\x01" + I(len) + '\0') + '\0');
}

const Fields kMetricFields = {{"Type", 3}, {"Name", 6}, {"Value", 6}};
const std::string kMetricDef = StructDef(65, "MetricAgentData", kMetricFields);

TEST(GobMetricDecoder, HandMadeStreams) {
  // Type 70 is defined by the interface on the way, its message ending
  // after the definition; the value goes on in the next message.
  const std::string viaInterface = StructDef(65, "R", {{"Any", 8}, {"Type", 3}, {"Name", 6}, {"Value", 6}}) +
                                   Msg(I(65) + "\x01" + S("main.P") + I(-70) + StructWire("P", 70, {{"X", 2}})) +
                                   Msg(I(70) + U(3) + "\x01\x04\x00"s + "\x01\x05" + "\x01" + S("n") + '\0') +
                                   Msg(I(65) + "\x01" + S("main.P") + I(70) + U(1) + '\0' + "\x03" + S("v") + '\0');
  // Field numbers past the last one the receiver knows, a value of a
  // non-struct type at the top, and a struct named otherwise with all three
  // fields.
  const std::string mixed = Msg(I(2) + '\0' + I(-5)) + SliceDef(66, 6) + Msg(I(66) + '\0' + U(2) + S("a") + S("b")) +
                            StructDef(67, "Var", {{"Value", 6}, {"X", 66}, {"Name", 6}, {"Type", 3}}) +
                            Msg(I(67) + "\x01" + S("v") + "\x01" + U(1) + S("x") + "\x02" + U(2) + '\0') + kMetricDef +
                            Msg(I(65) + '\0');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<MetricAgentData> want;
  } cases[] = {
      {"via interface", viaInterface, {Rec(5, "n", ""), Rec(0, "", "v")}},
      {"mixed", mixed, {Rec(2, "", "v"), Rec(0, "", "")}},
      {"message of the largest size",
       kMetricDef + Msg(I(65) + "\x02" + U(kMaxGobMessage - 8) + std::string(kMaxGobMessage - 8, 'n') + '\0'),
       {Rec(0, std::string(kMaxGobMessage - 8, 'n'), "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Drained d = DecodeWhole(c.bytes);
    EXPECT_FALSE(d.failed) << d.message;
    EXPECT_EQ(d.records, c.want) << Describe(d.records);
  }
}

// A slice of interfaces whose first element defines its type on the way:
// the count is read when the first message has fewer bytes left than there
// are elements, the rest following in the next message. However the bytes
// arrive, the decoder waits for that message (a fuzzer found byte-wise
// feeding refusing what the whole stream decodes).
TEST(GobMetricDecoder, ElementsRunningIntoLaterMessagesAreWaitedFor) {
  constexpr int kElements = 30;
  std::string rest = I(70) + U(3) + "\x01\x04\x00"s;
  for (int i = 1; i < kElements; ++i) rest += S("main.P") + I(70) + U(3) + "\x01\x04\x00"s;
  const std::string stream = SliceDef(66, 8) + StructDef(65, "R", {{"L", 66}, {"Type", 3}, {"Name", 6}, {"Value", 6}}) +
                             Msg(I(65) + "\x01" + U(kElements) + S("main.P") + I(-70) + StructWire("P", 70, {{"X", 2}})) +
                             Msg(rest + "\x01\x05" + '\0');
  const std::vector<MetricAgentData> want = {Rec(5, "", "")};
  const Drained whole = DecodeWhole(stream);
  EXPECT_FALSE(whole.failed) << whole.message;
  EXPECT_EQ(whole.records, want);
  const Drained one = DecodeBytewise(stream);
  ASSERT_FALSE(one.failed) << one.message;
  EXPECT_EQ(one.records, want);
}

TEST(GobMetricDecoder, MalformedStreamsAreErrors) {
  const core::Code kBad = core::Code::kInvalidArgument;
  const core::Code kLimit = core::Code::kOutOfRange;
  const std::string other = StructDef(65, "Other", {{"X", 8}});
  std::string manyFrames = other + Msg(I(65) + "\x01" + S("p") + I(-66) + StructWire("P", 66, {}));
  for (int id = 67; id < 67 + 70; ++id) manyFrames += Msg(I(-id) + StructWire("P", id, {}));
  std::string manyTypes;
  for (int id = 65; id < 65 + 1100; ++id) manyTypes += StructDef(id, "T", {});
  // Fields are cheap to send and dear to keep: the table holds 65,536.
  std::string manyFields;
  for (int id = 65; id < 65 + 3; ++id) manyFields += StructDef(id, "T", Fields(30000, {"", 2}));
  const struct {
    const char* name;
    std::string bytes;
    core::Code code;
  } cases[] = {
      {"message over the limit", U(kMaxGobMessage + 1), kLimit},
      {"message length of nine bytes", "\xf7" + std::string(9, '\x01'), kBad},
      {"message length byte count 128", "\x80", kBad},
      {"empty message", U(0), kBad},
      {"value of an undefined type", Msg(I(65) + '\0'), kBad},
      {"value of type 0", Msg(I(0) + '\0'), kBad},
      {"type id beyond 32 bits", Msg(I(-(std::int64_t{1} << 40)) + StructWire("T", 1, {})), kBad},
      {"most negative type id", Msg("\xf8\xff\xff\xff\xff\xff\xff\xff\xff"), kBad},
      {"definition of a reserved id", Msg(I(-5) + StructWire("T", 5, {})), kBad},
      {"type defined twice", kMetricDef + kMetricDef, kBad},
      {"definition naming another id", Msg(I(-65) + StructWire("T", 66, {})), kBad},
      {"definition of no kind", Msg(I(-65) + '\0'), kBad},
      {"definition of two kinds",
       Msg(I(-65) + "\x02" + ("\x01" + Common("s", 65) + "\x01\x04\x00"s) + "\x01" +
           ("\x01" + Common("s", 65) + "\x01\x00\x00"s) + '\0'),
       kBad},
      {"bytes after a definition", Msg(I(-65) + StructWire("T", 65, {}) + '\0'), kBad},
      {"more fields than bytes", Msg(I(-65) + "\x03\x01" + Common("T", 65) + "\x01" + U(200) + "\x01" + S("A")), kBad},
      {"field without a type", Msg(I(-65) + "\x03\x01" + Common("T", 65) + "\x01\x01\x01" + S("A") + "\0\0\0"s), kBad},
      {"array of negative length", ArrayDef(66, 2, -1), kBad},
      {"more fields than the table holds", manyFields, kLimit},
      {"field name over the limit", StructDef(65, "T", {{std::string(1025, 'f'), 2}}), kBad},
      {"field delta beyond the fields", kMetricDef + Msg(I(65) + U(4) + U(1) + '\0'), kBad},
      {"field delta of 2^64-1", kMetricDef + Msg(I(65) + "\xf8" + std::string(8, '\xff') + '\0'), kBad},
      {"integer of nine bytes", kMetricDef + Msg(I(65) + "\x01\xf7" + std::string(9, '\x01') + '\0'), kBad},
      {"integer cut by the message end", kMetricDef + Msg(I(65) + "\x01\xfe\x01"), kBad},
      {"string longer than the message", kMetricDef + Msg(I(65) + "\x02" + U(10) + "abc" + '\0'), kBad},
      {"value without its end mark", kMetricDef + Msg(I(65) + "\x02" + S("ab")), kBad},
      {"bytes after a value", kMetricDef + Msg(I(65) + '\0' + '\0'), kBad},
      {"Type beyond 255", kMetricDef + Msg(I(65) + "\x01" + U(256) + '\0'), kBad},
      {"Type sent as a signed int", StructDef(65, "MetricAgentData", {{"Type", 2}}) + Msg(I(65) + '\0'), kBad},
      {"Name sent as bytes", StructDef(65, "MetricAgentData", {{"Name", 5}}) + Msg(I(65) + '\0'), kBad},
      {"field of an undefined type", StructDef(65, "T", {{"X", 70}}) + Msg(I(65) + "\x01\x00\x00"s), kBad},
      {"array length unlike its type",
       ArrayDef(66, 2, 3) + StructDef(65, "T", {{"A", 66}}) + Msg(I(65) + "\x01" + U(2) + "\x02\x02" + '\0'), kBad},
      {"slice count beyond the bytes",
       SliceDef(66, 2) + StructDef(65, "T", {{"A", 66}}) + Msg(I(65) + "\x01" + U(1000) + "\x02" + '\0'), kBad},
      {"slice count beyond what a value can hold",
       SliceDef(66, 8) + StructDef(65, "T", {{"A", 66}}) + Msg(I(65) + "\x01" + U(kMaxGobMessage + 1) + '\0'), kBad},
      {"values nested too deep",
       StructDef(65, "T", {{"N", 65}}) + Msg(I(65) + std::string(300, '\x01') + std::string(301, '\0')), kBad},
      {"interface of an undefined type", other + Msg(I(65) + "\x01" + S("main.P") + I(70) + U(1) + '\0' + '\0'), kBad},
      {"interface name longer than the message", other + Msg(I(65) + "\x01" + U(50) + "ab"), kBad},
      {"interface value longer than the message", other + Msg(I(65) + "\x01" + S("int") + I(2) + U(9) + "\0\0"s + '\0'),
       kBad},
      {"single value with field delta 1", Msg(I(2) + U(1) + U(4)), kBad},
      {"value spread over too many messages", manyFrames, kLimit},
      {"too many types", manyTypes, kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricDecoder d;
    d.Feed(c.bytes);
    Drained out;
    Drain(d, out);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.code, c.code) << out.message;
    EXPECT_TRUE(out.records.empty());
    // The error stays; what comes after is not read.
    d.Feed(kMetricDef + Msg(I(65) + '\0'));
    auto again = d.Next();
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.code(), c.code);
    EXPECT_EQ(d.Buffered(), 0u);
  }
}

// A message of the largest size waits for its bytes (one over it is refused
// on its length alone: see the malformed cases).
TEST(GobMetricDecoder, LargestMessageWaitsForItsBytes) {
  MetricDecoder d;
  d.Feed(kMetricDef + Msg(I(65) + '\0') + U(kMaxGobMessage) + I(65));
  auto first = d.Next();
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(first->has_value());
  auto second = d.Next();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_FALSE(second->has_value());
}

}  // namespace
}  // namespace qz::ipc
