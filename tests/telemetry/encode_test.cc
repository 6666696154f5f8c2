// Binary messages and text lines to the aggregator, and reading them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/task.h"
#include "telemetry/decode.h"
#include "telemetry/encode.h"

namespace qz::telemetry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults matter to the tests below: PackingStopsAtCapacity expects host 7 and time
// 1700000000 on decoded records without setting them itself.
Observation obs(std::string name, double value = 1, std::uint8_t type = kCounter, std::uint64_t host = 7,
                std::uint32_t ts = 1700000000) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Ts = ts;
  return o;
}

// Builds count observations with distinct names of exactly nameLen characters, the index written
// over the start of a run of n: index 12 at length 5 gives 12nnn. The index must not have more
// digits than nameLen, or the name grows and the sizes computed from it no longer hold.
std::vector<Observation> named(std::size_t count, std::size_t nameLen) {
  std::vector<Observation> v;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(nameLen, 'n');
    name.replace(0, std::to_string(i).size(), std::to_string(i));
    v.push_back(obs(name, static_cast<double>(i)));
  }
  return v;
}

TEST(BinaryMessage, SingleObservationBytes) {
  Bytes buf(kPacketMessageSize);
  std::vector<Observation> v{obs("a", 1.5, kCounter, 7, 1700000000)};
  BinbufResult r = encodeObservationsBinbuf(v, buf);
  // Numbers are big-endian. The 16-byte header holds the total length 0x001B, the record count 1,
  // the host 7 and the time 0x6553F100, which is 1700000000. The record follows: 1.5 as an
  // eight-byte double, the type c, the name length 1 and the name itself. That makes 16 + 11 = 27
  // bytes, the length counting its own header.
  const Bytes want = {0x00, 0x1B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x53,
                      0xF1, 0x00, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63, 0x01, 0x61};
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(r.packed, 1u);
  ASSERT_EQ(r.length, want.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(r.length)), want);
}

// How many observations one message takes, at the capacities of both paths.
TEST(BinaryMessage, PackingStopsAtCapacity) {
  struct Case {
    std::size_t capacity, count, nameLen, packed, length;
  };
  // A message takes 16 bytes plus 10 and the name length for each record. Nine 40-byte names give
  // 16 + 9 * 50 = 466, two 236-byte names give 16 + 2 * 246 = 508, and four one-byte names give 16
  // + 4 * 11 = 60.
  const Case cases[] = {
      {kPacketMessageSize, 20, 40, 9, 466},     // a tenth would need 516
      {kStreamMessageSize, 400, 40, 154, 7716},  // a 155th would need 7766
      {kPacketMessageSize, 3, 236, 2, 508},     // exactly full still fits
      {kPacketMessageSize, 4, 1, 4, 60},        // everything fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " name " << c.nameLen);
    Bytes buf(c.capacity);
    auto v = named(c.count, c.nameLen);
    BinbufResult r = encodeObservationsBinbuf(v, buf);
    EXPECT_EQ(r.packed, c.packed);
    // No name here is over-long, so consumed and packed agree; they part only when a record is
    // skipped.
    EXPECT_EQ(r.consumed, c.packed);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(buf[0] << 8 | buf[1], static_cast<int>(c.length));
    EXPECT_EQ(buf[2] << 8 | buf[3], static_cast<int>(c.packed));
    std::vector<Observation> back;
    auto n = DecodeMessage(std::span<const std::uint8_t>(buf.data(), r.length), back);
    ASSERT_TRUE(n.ok()) << n.message();
    ASSERT_EQ(back.size(), c.packed);
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].Name, v[i].Name);
      EXPECT_EQ(back[i].Value, v[i].Value);
      // Host and time are stored once, in the header, and decoding has to put them on every
      // record.
      EXPECT_EQ(back[i].Host, 7u);
      EXPECT_EQ(back[i].Ts, 1700000000u);
    }
  }
}

TEST(BinaryMessage, FirstRecordTooLargeForEmptyMessage) {
  // The first record needs 16 + 20 = 36 bytes. The second would fit in 27, but packing stops at
  // the first record without room instead of looking further, so order is kept and a caller sees
  // that nothing was consumed.
  Bytes buf(30);
  std::vector<Observation> v{obs("abcdefghij"), obs("a")};
  BinbufResult r = encodeObservationsBinbuf(v, buf);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(r.packed, 0u);
}

// A name the length byte cannot hold is left out; the rest of the sample is
// still packed and the message stays readable.
TEST(BinaryMessage, OverlongNamesSkipped) {
  Bytes buf(kPacketMessageSize);
  std::vector<Observation> v{obs("first"), obs(std::string(256, 'x')), obs(std::string(255, 'y')), obs("last")};
  // The counter keeps its value between encodes, so only the difference is checked.
  const auto before = LongNamesSkipped();
  BinbufResult r = encodeObservationsBinbuf(v, buf);
  EXPECT_EQ(LongNamesSkipped(), before + 1);
  // Consumed covers packed and skipped records alike, 3 + 1, so a caller that advances by it gets
  // past the long name instead of meeting it again.
  EXPECT_EQ(r.consumed, 4u);
  EXPECT_EQ(r.packed, 3u);
  EXPECT_EQ(r.skipped, 1u);
  std::vector<Observation> back;
  auto n = DecodeMessage(std::span<const std::uint8_t>(buf.data(), r.length), back);
  ASSERT_TRUE(n.ok()) << n.message();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Name, "first");
  EXPECT_EQ(back[1].Name, std::string(255, 'y'));
  EXPECT_EQ(back[2].Name, "last");

  // Nothing but over-long names: consumed, no message.
  std::vector<Observation> only{obs(std::string(300, 'z'))};
  r = encodeObservationsBinbuf(only, buf);
  // Progress without output: a caller has to check the length before sending and still advance by
  // consumed.
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(r.packed, 0u);
  EXPECT_EQ(r.length, 0u);
}

TEST(BinaryMessage, DecodeWaitsForWholeMessage) {
  Bytes buf(kPacketMessageSize);
  auto v = named(3, 5);
  BinbufResult r = encodeObservationsBinbuf(v, buf);
  std::vector<Observation> out;
  // The cuts fall before the length field, inside it, one byte short of the header and one byte
  // short of the message. An incomplete message is reported as success with 0 bytes used, which
  // tells a stream reader to wait for more, unlike an error.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{15}, r.length - 1}) {
    auto n = DecodeMessage(std::span<const std::uint8_t>(buf.data(), cut), out);
    ASSERT_TRUE(n.ok()) << cut;
    EXPECT_EQ(*n, 0u) << cut;
    EXPECT_TRUE(out.empty()) << cut;
  }
  // Followed by the next message's first bytes: only the first is read.
  auto n = DecodeMessage(std::span<const std::uint8_t>(buf.data(), r.length + 5), out);
  ASSERT_TRUE(n.ok());
  // The result is the number of bytes used, here 16 + 3 * 15 = 61, where a reader finds the next
  // message.
  EXPECT_EQ(*n, r.length);
  EXPECT_EQ(out.size(), 3u);
}

TEST(BinaryMessage, DecodeRejectsMalformed) {
  // {length, n} header plus body bytes.
  auto message = [](std::uint16_t length, std::uint16_t n, const Bytes& body) {
    Bytes b(16 + body.size());
    b[0] = static_cast<std::uint8_t>(length >> 8);
    b[1] = static_cast<std::uint8_t>(length);
    // Only the low byte of the count is written, so n must stay below 256. The host and time stay
    // zero.
    b[3] = static_cast<std::uint8_t>(n);
    std::copy(body.begin(), body.end(), b.begin() + 16);
    return b;
  };
  const Bytes rec = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 'c', 1, 'a'};
  Bytes badType = rec;
  badType[8] = 'z';
  struct Case {
    const char* what;
    Bytes in;
    const char* error;
  };
  // Each input holds at least as many bytes as its length field claims; otherwise decoding would
  // wait for more instead of failing. With 9 body bytes the fixed 10-byte part of the record is
  // cut, with 10 only the name is missing.
  const Case cases[] = {
      {"length below header", message(15, 0, Bytes(20)), "below the header"},
      {"record past the length", message(16 + 9, 1, rec), "ends inside record 1"},
      {"name past the length", message(16 + 10, 1, rec), "ends inside the name"},
      {"bytes after the records", message(16 + 11 + 2, 1, [&] {
         Bytes b = rec;
         b.push_back(0);
         b.push_back(0);
         return b;
       }()),
       "2 bytes after"},
      {"fewer records than counted", message(16 + 11, 2, rec), "ends inside record 2"},
      {"unknown type", message(16 + 11, 1, badType), "unknown type"},
  };
  for (const Case& c : cases) {
    std::vector<Observation> out;
    auto n = DecodeMessage(c.in, out);
    ASSERT_FALSE(n.ok()) << c.what;
    EXPECT_NE(n.message().find(c.error), std::string::npos) << c.what << ": " << n.message();
    // Nothing may be left behind even when record 1 was readable and record 2 failed.
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(TextProtocol, Lines) {
  struct Case {
    Observation o;
    const char* line;
  };
  // Host 0 is left off the line. Durations are written in units of 1000 with a us suffix, so
  // 1500000 becomes 1500us. Large and small values are spelled out without an exponent, and the
  // largest 64-bit host must survive digit for digit.
  const Case cases[] = {
      {obs("host.x", 2, kCounter, 0), "host.x 2 c"},
      {obs("host.x", 0.5, kGauge, 0), "host.x 0.5 g"},
      {obs("host.x", 2, kCumulative, 42), "42 host.x 2 d"},
      {obs("lat", 1500000, kDuration, 0), "lat 1500us t"},
      {obs("lat", 1, kDuration, 0), "lat 0.001us t"},
      {obs("big", 1e21, kGauge, 0), "big 1000000000000000000000 g"},
      {obs("small", 1e-7, kGauge, 0), "small 0.0000001 g"},
      {obs("neg", -3.25, kGauge, 18446744073709551615ull), "18446744073709551615 neg -3.25 g"},
  };
  for (const Case& c : cases) {
    std::string out;
    encodeObservation(c.o, out);
    EXPECT_EQ(out, c.line);
    auto back = DecodeTextLine(out);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->Host, c.o.Host);
    EXPECT_EQ(back->Name, c.o.Name);
    // Durations are scaled on the way out and back, so the comparison allows for rounding in the
    // last bits. The time is not compared because a text line does not carry it.
    EXPECT_DOUBLE_EQ(back->Value, c.o.Value);
    EXPECT_EQ(back->Type, c.o.Type);
  }
}

TEST(TextProtocol, UnknownTypeIsAProgrammingError) {
  std::string out;
  try {
    // The encoder throws on a type it does not know, while the decoders return an error for one.
    encodeObservation(obs("x", 1, 'h'), out);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented typeh");
  }
}

TEST(TextProtocol, DecodeRejectsMalformed) {
  // Among these, a duration without its us suffix is refused, and a doubled space does not count
  // as a single separator.
  for (const char* line : {"", "name 1", "a b c d e", "name 1 x", "name one c", "x name 1 c", "lat 15 t",
                           "name  1 c", "name 1 cc"}) {
    EXPECT_FALSE(DecodeTextLine(line).ok()) << line;
  }
}

TEST(Datagram, BinaryOrText) {
  std::vector<Observation> out;
  EXPECT_TRUE(DecodeDatagram({}, out).ok());  // the probe's empty write
  EXPECT_TRUE(out.empty());

  const std::string text = "7 a 1 c\nb 0.5 g\n";
  ASSERT_TRUE(DecodeDatagram(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Host, 7u);
  EXPECT_EQ(out[1].Name, "b");

  Bytes buf(kPacketMessageSize);
  auto v = named(2, 3);
  BinbufResult r = encodeObservationsBinbuf(v, buf);
  // The two text points are still in the vector; without clearing it, the count below would not
  // show what the binary message gave.
  out.clear();
  ASSERT_TRUE(DecodeDatagram(std::span<const std::uint8_t>(buf.data(), r.length), out).ok());
  EXPECT_EQ(out.size(), 2u);
  // A binary message with a byte too many is not one: read as text, it fails.
  EXPECT_FALSE(DecodeDatagram(std::span<const std::uint8_t>(buf.data(), r.length + 1), out).ok());
}

TEST(SampleObservations, MetricsSentCountsThePoints) {
  Sample s;
  // An empty sample gets no count point, and false tells the caller so.
  EXPECT_FALSE(AddMetricsSent(s, "qz_mongo_query"));
  EXPECT_TRUE(s.Points.empty());

  s.Host = 9;
  s.Ts = 1700000005;
  s.Add("host.a", 1, kCounter);
  s.Add("host.b", 2, kGauge);
  s.Add("host.c", 3, kCumulative);
  // Copied first because the next call adds a point to the sample it is given.
  Sample plain = s;
  ASSERT_TRUE(AddMetricsSent(s, "qz_mongo_query"));
  ASSERT_EQ(s.Points.size(), 4u);
  const Specimen& sent = s.Points.at("agents.qz_mongo_query.metrics_sent.count");
  // The count is taken before the new point goes in: 3, though the sample now holds 4.
  EXPECT_EQ(sent.Value, 3);
  EXPECT_EQ(sent.Type, kCounter);

  ASSERT_TRUE(AddMetricsSent(plain, ""));
  EXPECT_EQ(plain.Points.size(), 3u);

  std::vector<Observation> out(10);  // stale contents are replaced
  SampleObservations(s, out);
  ASSERT_EQ(out.size(), 4u);
  for (const Observation& o : out) {
    EXPECT_EQ(o.Host, 9u);
    EXPECT_EQ(o.Ts, 1700000005u);
    // Looked up by name, so the test does not depend on the order of the output.
    const Specimen& sp = s.Points.at(o.Name);
    EXPECT_EQ(o.Value, sp.Value);
    EXPECT_EQ(o.Type, sp.Type);
  }
}

}  // namespace
}  // namespace qz::telemetry
