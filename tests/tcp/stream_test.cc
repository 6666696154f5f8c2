// TcpReader: reading across packets within the readable run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/task.h"
#include "tcp/stream.h"

namespace qz::tcp {
namespace {

struct Seg {
  std::uint32_t seq;
  std::uint32_t ack;
  std::string data;
};

TcpPacket packetOf(const Seg& s) {
  TcpPacket p;
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size());
  return p.Save();
}

tcpStream streamOf(const std::vector<Seg>& segs) {
  tcpStream s;
  for (const auto& g : segs) s.packets.push_back(packetOf(g));
  return s;
}

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// "abc" "def" contiguous, then "ghi" after a gap, then "jkl" contiguous with
// it but in a new turn (another AckSeq).
std::vector<Seg> gapped() { return {{100, 7, "abc"}, {103, 7, "def"}, {110, 7, "ghi"}, {113, 8, "jkl"}}; }

TEST(TcpReaderTest, ReadStopsAtGapsAndTurnsAndKeepsPositionOnShortRead) {
  tcpStream s = streamOf(gapped());
  TcpReader r(s);
  std::vector<std::uint8_t> buf(10);
  IoResult res = r.Read(buf);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(res.n, 6u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 6), "abcdef");
  EXPECT_EQ(r.Position(), Offset{});  // unchanged
  buf.resize(6);
  res = r.Read(buf);
  EXPECT_FALSE(res.eof);
  EXPECT_EQ(text(buf), "abcdef");
  // A read ending at a packet's end stays on that packet.
  EXPECT_EQ(r.Position(), (Offset{1, 3}));
  buf.resize(1);
  EXPECT_TRUE(r.Read(buf).eof);  // the gap ends the run
  EXPECT_EQ(r.Read(std::span<std::uint8_t>()).n, 0u);

  // From the packet after the gap: "ghi" only, "jkl" is another turn.
  r.SetPosition({2, 1});
  buf.resize(4);
  res = r.Read(buf);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(res.n, 2u);
  buf.resize(2);
  EXPECT_TRUE(r.Read(buf));
  EXPECT_EQ(text(buf), "hi");
  EXPECT_EQ(r.Position(), (Offset{2, 3}));
}

TEST(TcpReaderTest, ReadByteCrossesOnlyContiguousPackets) {
  tcpStream s = streamOf(gapped());
  TcpReader r(s);
  std::string got;
  while (auto b = r.ReadByte()) got += static_cast<char>(*b);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(r.Position(), (Offset{1, 3}));

  // Wrapping sequence numbers are still contiguous.
  tcpStream w = streamOf({{0xFFFFFFFEu, 1, "xy"}, {0, 1, "z"}});
  TcpReader rw(w);
  got.clear();
  while (auto b = rw.ReadByte()) got += static_cast<char>(*b);
  EXPECT_EQ(got, "xyz");
}

TEST(TcpReaderTest, ReadBytesAndMultiBytes) {
  tcpStream s = streamOf({{1, 1, "ab;c"}, {5, 1, "d;\r"}, {8, 1, "\nzz"}, {20, 1, "q\r\n"}});
  TcpReader r(s);
  auto line = r.ReadBytes(';');
  ASSERT_TRUE(line);
  EXPECT_EQ(text(*line), "ab;");
  line = r.ReadBytes(';');
  ASSERT_TRUE(line);
  EXPECT_EQ(text(*line), "cd;");  // across a packet boundary
  EXPECT_EQ(r.Position(), (Offset{1, 2}));
  EXPECT_FALSE(r.ReadBytes('q'));  // only after the gap
  EXPECT_EQ(r.Position(), (Offset{1, 2}));

  const std::uint8_t crlf[] = {'\r', '\n'};
  auto m = r.ReadMultiBytes(crlf);
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), "\r\n");
  EXPECT_EQ(r.Position(), (Offset{2, 1}));
  EXPECT_FALSE(r.ReadMultiBytes(crlf));  // the only other one lies beyond the gap

  auto empty = r.ReadMultiBytes({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(TcpReaderTest, MultiByteSearchSkipsPartialMatches) {
  tcpStream s = streamOf({{1, 1, "a-b--"}, {6, 1, "c-"}, {8, 1, "-d"}});
  TcpReader r(s);
  const std::uint8_t dashdash[] = {'-', '-'};
  auto m = r.ReadMultiBytes(dashdash);
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), "a-b--");
  m = r.ReadMultiBytes(dashdash);
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), "c--");  // the match spans two packets
  EXPECT_EQ(r.Position(), (Offset{2, 1}));
}

TEST(TcpReaderTest, MultiByteMatchAcrossAGapIsEndOfInput) {
  // The delimiter's bytes lie in two packets with a gap between them: the
  // bytes compare equal but cannot be read as one run.
  tcpStream s = streamOf({{1, 1, "ab-"}, {10, 1, "-cd"}});
  TcpReader r(s);
  const std::uint8_t dashdash[] = {'-', '-'};
  EXPECT_FALSE(r.ReadMultiBytes(dashdash));
  EXPECT_EQ(r.Position(), Offset{});
}

TEST(TcpReaderTest, Seek) {
  struct Case {
    Offset from;
    std::int64_t distance;
    int whence;
    std::size_t wantN;
    bool wantEof;
    Offset wantPos;
  };
  const Case cases[] = {
      {{0, 0}, 4, 0, 4, false, {1, 1}},
      {{1, 1}, 2, 1, 2, false, {1, 3}},
      {{1, 1}, 3, 1, 2, true, {1, 1}},  // short: position kept
      {{1, 1}, 2, 0, 2, false, {0, 2}},  // whence 0 starts over
      {{1, 1}, 9, 0, 6, true, {0, 0}},  // short from the start: back at the start
      {{1, 1}, 1, 2, 0, true, {1, 1}},  // unknown whence
      {{2, 0}, 3, 1, 3, false, {2, 3}},
      {{0, 0}, 0, 1, 0, false, {0, 0}},
  };
  for (const auto& c : cases) {
    tcpStream s = streamOf(gapped());
    TcpReader r(s);
    r.SetPosition(c.from);
    const IoResult res = r.Seek(c.distance, c.whence);
    EXPECT_EQ(res.n, c.wantN) << c.distance << "/" << c.whence;
    EXPECT_EQ(res.eof, c.wantEof) << c.distance << "/" << c.whence;
    EXPECT_EQ(r.Position(), c.wantPos) << c.distance << "/" << c.whence;
  }
}

TEST(TcpReaderTest, ContiguousOnlyWithinTheCurrentPacket) {
  tcpStream s = streamOf(gapped());
  TcpReader r(s);
  auto text = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(r.Contiguous(3)), "abc");
  EXPECT_EQ(r.Position(), Offset{});  // a look, not a read
  EXPECT_TRUE(r.Contiguous(4).empty());  // "abcd" spans two packets
  EXPECT_TRUE(r.Contiguous(0).empty());
  ASSERT_FALSE(r.Seek(4, 1).eof);
  EXPECT_EQ(text(r.Contiguous(2)), "ef");
  EXPECT_TRUE(r.Contiguous(3).empty());
  ASSERT_FALSE(r.Seek(2, 1).eof);
  EXPECT_TRUE(r.Contiguous(1).empty());  // at the end of the packet
}

TEST(TcpReaderTest, PayloadStats) {
  struct Case {
    Offset at;
    std::size_t left, readablePackets, readableBytes;
  };
  const Case cases[] = {
      {{0, 0}, 4, 2, 6},
      {{0, 2}, 4, 2, 4},
      {{0, 3}, 3, 1, 3},  // packet 0 read to its end
      {{1, 3}, 2, 0, 0},  // at the gap
      {{2, 0}, 2, 1, 3},  // the next turn is not readable from here
      {{3, 1}, 1, 1, 2},
      {{4, 0}, 0, 0, 0},  // past the last packet
  };
  for (const auto& c : cases) {
    tcpStream s = streamOf(gapped());
    TcpReader r(s);
    r.SetPosition(c.at);
    const auto st = r.PayloadStats();
    EXPECT_EQ(st.packetsLeft, c.left) << c.at.packetIx << "," << c.at.packetOffset;
    EXPECT_EQ(st.readablePackets, c.readablePackets) << c.at.packetIx << "," << c.at.packetOffset;
    EXPECT_EQ(st.readableBytes, c.readableBytes) << c.at.packetIx << "," << c.at.packetOffset;
  }
}

TEST(TcpReaderTest, ValidateStreamRejectsPositionsOutsideTheStream) {
  tcpStream s = streamOf({{1, 1, "abc"}, {4, 1, "de"}});
  EXPECT_NO_THROW(validateStream(s.packets, 2, 0));
  EXPECT_NO_THROW(validateStream(s.packets, 1, 2));
  EXPECT_NO_THROW(validateStream(s.packets, 0, 0));
  struct Bad {
    std::uint32_t ix, ofs;
    std::string want;
  };
  const Bad bad[] = {
      {2, 1, "validateStream ix=2 > len(packets)=2 ; ofs=1"},
      {5, 0, "validateStream ix=5 > len(packets)=2 ; ofs=0"},
      {1, 3, "validateStream ix=1 len(packets)=2 ; ofs=3 > len(payload)=2"},
  };
  for (const auto& b : bad) {
    try {
      validateStream(s.packets, b.ix, b.ofs);
      ADD_FAILURE() << "accepted " << b.ix << "," << b.ofs;
    } catch (const core::Panic& p) {
      EXPECT_EQ(p.what(), b.want);
    }
  }
  TcpReader r(s);
  EXPECT_THROW(r.SetPosition({1, 3}), core::Panic);
  EXPECT_EQ(r.Position(), Offset{});
}

TEST(TcpReaderTest, DiscardKeepsTheReadPosition) {
  tcpStream s = streamOf({{1, 1, "ab"}, {3, 1, "cd"}, {5, 1, "ef"}});
  TcpReader r(s);
  ASSERT_TRUE(r.Seek(3, 0));
  r.DiscardBefore();
  EXPECT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(r.Position(), (Offset{0, 1}));
  EXPECT_EQ(r.ReadByte(), 'd');
  r.DiscardAll();
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(r.Position(), Offset{});
  EXPECT_FALSE(r.ReadByte());
}

}  // namespace
}  // namespace qz::tcp
