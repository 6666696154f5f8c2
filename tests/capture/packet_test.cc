/*
 * Builds TCP frames from small recipes, runs them through NewPacketAllocless and checks the
 * status, address words, ports, flags, payload and timestamp that come out. V4 and V6 supply a
 * valid base frame; a test changes one or more fields, pcapgen turns the recipe into bytes, and
 * Decode copies those bytes to the heap and decodes them. ExpectDecodedAs compares a result with
 * its recipe, ExpectSamePacket compares two results, and StatusOfCut predicts the failure for a
 * shortened frame. The later tests cover saving a packet beyond the life of its buffer, the status
 * names, the statistics text and the zero-terminated byte scan.
 */
#include "capture/packet.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/bitutils.h"
#include "pcapgen.h"

namespace qz::capture {
namespace {

using pcapgen::Frame;
using pcapgen::Link;
using pcapgen::Transport;

// B and S convert between text and bytes by length, so zero bytes inside a payload survive and
// show up in comparisons.
std::vector<std::uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
std::string S(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A frame decoded from a heap buffer of exactly the captured size, so that
// AddressSanitizer reports any read past the captured bytes. The buffer
// lives as long as this record, so Payload may be inspected.
struct Decoded {
  // Returning or moving a Decoded hands over this pointer without moving the heap bytes, so a
  // Payload that points into them stays valid.
  std::unique_ptr<std::uint8_t[]> buf;
  // 0xFF lies outside the 15 status codes, so a record that was never decoded cannot pass for
  // kDecodeOk.
  std::uint8_t status = 0xFF;
  TcpPacket pkt;
};

// Leaving `len` out makes the frame length equal the captured length. A larger `len` imitates a
// snapshot that cut the frame, a smaller one a capture with extra bytes.
Decoded Decode(std::span<const std::uint8_t> captured, int dlt, std::optional<std::uint32_t> len = std::nullopt,
               std::int64_t tsSec = 1700000000, std::int64_t tsUsec = 250000) {
  Decoded d;
  // An empty capture still gets a valid zero-length allocation, from which even a one-byte read is
  // reported.
  d.buf.reset(new std::uint8_t[captured.size()]);
  // The source pointer of an empty span may be null, which memcpy does not allow even for zero
  // bytes.
  if (!captured.empty()) std::memcpy(d.buf.get(), captured.data(), captured.size());
  pcap_pkthdr h{};
  h.ts.tv_sec = tsSec;
  h.ts.tv_usec = tsUsec;
  h.caplen = static_cast<bpf_u_int32>(captured.size());
  // `caplen` is what the buffer really holds and `len` is only a claim about the frame, so tests
  // can make the two disagree without touching the bytes.
  h.len = len.value_or(static_cast<std::uint32_t>(captured.size()));
  d.status = NewPacketAllocless(&h, d.buf.get(), dlt, &d.pkt);
  return d;
}

// The link type comes from the frame itself, so bytes and DLT cannot drift apart. Tests that need
// a mismatch call the other overload.
Decoded Decode(const Frame& f) { return Decode(pcapgen::Build(f), pcapgen::DltOf(f.link)); }

// On Ethernet this frame is 14 + 20 + 20 + 13 = 67 bytes, above the 60-byte minimum, so it carries
// no padding. Some StatusTable rows depend on that; shortening the payload below 6 bytes would
// bring padding in.
Frame V4(Link link = Link::kEthernet) {
  Frame f;
  f.link = link;
  f.src = "10.0.0.1";
  f.dst = "10.0.0.2";
  f.srcPort = 5000;
  f.dstPort = 27017;
  // The four bytes differ, so a wrong byte order cannot give the right number. The acknowledgement
  // number also has its top bit set, which would expose a sign extension.
  f.seq = 0x01020304;
  f.ack = 0xA0B0C0D0;
  f.payload = B("hello, server");
  return f;
}

// Sequence numbers and payload come from V4, but the ports differ and 27017 is now the source, so
// the two base frames run in opposite directions.
Frame V6(Link link = Link::kEthernet) {
  Frame f = V4(link);
  f.src = "::1";
  f.dst = "fd00::2";
  f.srcPort = 27017;
  f.dstPort = 40000;
  return f;
}

std::string Endpoint(const std::string& addr, std::uint16_t port) {
  return (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

// Checks a successful decode against the frame it was built from.
void ExpectDecodedAs(const Decoded& d, const Frame& f) {
  // A failed ASSERT leaves only this helper, so the field checks are skipped for this frame and
  // the caller goes on to its next case.
  ASSERT_EQ(d.status, kDecodeOk) << DecodeStatusName(d.status);
  const auto built = pcapgen::BuildFrame(f);
  EXPECT_EQ(d.pkt.IsIPv4, !f.IsIPv6());
  EXPECT_EQ(d.pkt.Source, f.srcPort);
  EXPECT_EQ(d.pkt.Dest, f.dstPort);
  EXPECT_EQ(d.pkt.Seq, f.seq);
  EXPECT_EQ(d.pkt.AckSeq, f.ack);
  // Only the nine flag bits are kept. A frame sent with 0xFFF must come back as 0x1FF, without the
  // three reserved bits.
  EXPECT_EQ(d.pkt.Flags, f.flags & 0x1FF);
  // The length covers the IP and TCP headers with their options but not the link header or VLAN
  // tags. A plain IPv4 frame gives 20 + 20 = 40; the one with options gives 28 + 36 = 64.
  EXPECT_EQ(d.pkt.HeaderLen, built.payloadOffset - built.ipOffset);
  EXPECT_EQ(S(d.pkt.Payload), S(f.payload));
  EXPECT_EQ(d.pkt.GetSrc(), Endpoint(f.src, f.srcPort));
  EXPECT_EQ(d.pkt.GetDst(), Endpoint(f.dst, f.dstPort));
}

// Payloads are compared by content because each decode has its own buffer. IsRequest and Saved are
// left out, as decoding does not set them. Timestamps match when both packets were decoded with
// the same time arguments.
void ExpectSamePacket(const TcpPacket& a, const TcpPacket& b) {
  EXPECT_EQ(a.DstAddr0, b.DstAddr0);
  EXPECT_EQ(a.DstAddr1, b.DstAddr1);
  EXPECT_EQ(a.DstAddr2, b.DstAddr2);
  EXPECT_EQ(a.DstAddr3, b.DstAddr3);
  EXPECT_EQ(a.SrcAddr0, b.SrcAddr0);
  EXPECT_EQ(a.SrcAddr1, b.SrcAddr1);
  EXPECT_EQ(a.SrcAddr2, b.SrcAddr2);
  EXPECT_EQ(a.SrcAddr3, b.SrcAddr3);
  EXPECT_EQ(a.AckSeq, b.AckSeq);
  EXPECT_EQ(a.Seq, b.Seq);
  EXPECT_EQ(a.Source, b.Source);
  EXPECT_EQ(a.Dest, b.Dest);
  EXPECT_EQ(a.Flags, b.Flags);
  EXPECT_EQ(a.HeaderLen, b.HeaderLen);
  EXPECT_EQ(a.IsIPv4, b.IsIPv4);
  EXPECT_EQ(a.Timestamp, b.Timestamp);
  EXPECT_EQ(S(a.Payload), S(b.Payload));
}

TEST(PacketDecode, AddressLayoutAndEndpointText) {
  auto d = Decode(V4());
  ASSERT_EQ(d.status, kDecodeOk);
  // Address bytes in frame order read as one little-endian word.
  EXPECT_EQ(d.pkt.SrcAddr0, 0x0100000Au);
  EXPECT_EQ(d.pkt.DstAddr0, 0x0200000Au);
  // The OR is zero only if all three words are zero, so one check covers the unused part of an
  // IPv4 address.
  EXPECT_EQ(d.pkt.SrcAddr1 | d.pkt.SrcAddr2 | d.pkt.SrcAddr3, 0u);
  EXPECT_EQ(d.pkt.GetSrc(), "10.0.0.1:5000");
  EXPECT_EQ(d.pkt.GetDst(), "10.0.0.2:27017");

  auto d6 = Decode(V6());
  ASSERT_EQ(d6.status, kDecodeOk);
  EXPECT_FALSE(d6.pkt.IsIPv4);
  EXPECT_EQ(d6.pkt.GetSrc(), "[::1]:27017");
  EXPECT_EQ(d6.pkt.GetDst(), "[fd00::2]:40000");
  EXPECT_EQ(d6.pkt.SrcAddr0, 0u);
  EXPECT_EQ(d6.pkt.SrcAddr3, 0x01000000u);  // ::1 ends in byte 15 = 1
  EXPECT_EQ(d6.pkt.DstAddr0, 0x000000FDu);  // fd00:: starts fd 00
}

TEST(PacketDecode, ReusedRecordIsFullyRewritten) {
  // The capture handle decodes every frame into one record: an IPv4 frame
  // after an IPv6 one must not inherit the upper address words.
  auto buf6 = pcapgen::Build(V6());
  auto buf4 = pcapgen::Build(V4());
  TcpPacket p;
  // Both marks are set before the first decode, so that the final checks can tell whether either
  // decode cleared them.
  p.IsRequest = true;
  p.Saved = true;
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(buf6.size());
  ASSERT_EQ(NewPacketAllocless(&h, buf6.data(), kDltEthernet, &p), kDecodeOk);
  // Makes sure the IPv6 frame really left something in an upper word. If it were zero here, the
  // zero check after the IPv4 decode would prove nothing.
  EXPECT_NE(p.SrcAddr3, 0u);
  h.caplen = h.len = static_cast<bpf_u_int32>(buf4.size());
  ASSERT_EQ(NewPacketAllocless(&h, buf4.data(), kDltEthernet, &p), kDecodeOk);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.GetSrc(), "10.0.0.1:5000");
  // Decoding leaves the tracker's and the owner's marks alone.
  EXPECT_TRUE(p.IsRequest);
  EXPECT_TRUE(p.Saved);
}

// Runs six frame variants over each of five link types, 30 decodes in all, and compares each
// result with the recipe it was built from.
TEST(PacketDecode, LinkTypesIpVersionsAndOptions) {
  struct Case {
    const char* name;
    Frame frame;
  };
  std::vector<Case> cases;
  for (Link link : {Link::kEthernet, Link::kLinuxSll, Link::kLinuxSll2, Link::kBsdLoopback, Link::kRawIp}) {
    cases.push_back({"v4", V4(link)});
    cases.push_back({"v6", V6(link)});
    Frame opts = V4(link);
    opts.ipOptions = {0x94, 0x04, 0x00, 0x00, 0x01};              // router alert, NOP -> IHL 7
    opts.tcpOptions = {0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x08,  // MSS, NOP, NOP, timestamps
                       0x0a, 0, 0, 0, 1, 0, 0, 0, 2};
    cases.push_back({"v4 with IP and TCP options", opts});
    Frame opts6 = V6(link);
    opts6.tcpOptions = {0x01, 0x01, 0x04, 0x02};  // NOP, NOP, SACK permitted
    cases.push_back({"v6 with TCP options", opts6});
    Frame empty = V4(link);
    // With no payload the Ethernet variant has 54 bytes of headers and is padded to 60, so it also
    // checks that the padding is not returned as data.
    empty.payload.clear();
    cases.push_back({"v4 without payload", empty});
    Frame allFlags = V6(link);
    allFlags.flags = 0xFFF;  // nine flags plus the three reserved bits
    cases.push_back({"all flag bits", allFlags});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on DLT " + std::to_string(pcapgen::DltOf(c.frame.link)));
    ExpectDecodedAs(Decode(c.frame), c.frame);
  }
}

// Each flag is sent alone, so two swapped bits cannot hide each other as they could when all are
// set together.
TEST(PacketDecode, FlagBits) {
  for (std::uint16_t flag : {kTcpFin, kTcpSyn, kTcpRst, kTcpPsh, kTcpAck, kTcpUrg, kTcpEce, kTcpCwr, kTcpNs}) {
    Frame f = V4();
    f.flags = flag;
    auto d = Decode(f);
    ASSERT_EQ(d.status, kDecodeOk);
    EXPECT_EQ(d.pkt.Flags, flag);
  }
  Frame f = V4();
  // 0xE00 is bits 9 to 11, just above the nine flags, so masking with 0x1FF leaves 0.
  f.flags = 0xE00;  // reserved bits only
  auto d = Decode(f);
  ASSERT_EQ(d.status, kDecodeOk);
  EXPECT_EQ(d.pkt.Flags, 0);
}

// Tags must leave no trace in the packet: the same fields, header length and payload as without
// them. With 3 + 9 + 27 = 39 tag sequences, three link types and two IP versions, 234 tagged
// frames are decoded.
TEST(PacketDecode, VlanTagsDecodeLikeTheUntaggedFrame) {
  const std::uint16_t tpids[] = {pcapgen::kTpid8021Q, pcapgen::kTpidQinQ, pcapgen::kTpid8021AD};
  for (Link link : {Link::kEthernet, Link::kLinuxSll, Link::kLinuxSll2}) {
    for (bool v6 : {false, true}) {
      const Frame plain = v6 ? V6(link) : V4(link);
      const auto untagged = Decode(plain);
      // The untagged result is the yardstick for the loops below, so the test stops here if it did
      // not decode.
      ASSERT_EQ(untagged.status, kDecodeOk);
      // Every sequence of 1 to 3 tags over the three tag types.
      for (int n = 1; n <= 3; ++n) {
        int combos = 1;
        // Leaves 3 to the power n in `combos`, one for each way to fill n positions from three tag
        // types.
        for (int i = 0; i < n; ++i) combos *= 3;
        for (int c = 0; c < combos; ++c) {
          Frame tagged = plain;
          // Reads `c` as a number in base 3, lowest digit first, with one digit per tag. For n = 3
          // and c = 5 the digits are 2, 1, 0, which gives the tags 802.1AD, QinQ, 802.1Q.
          for (int i = 0, x = c; i < n; ++i, x /= 3) tagged.vlanTpids.push_back(tpids[x % 3]);
          SCOPED_TRACE(::testing::Message() << "DLT " << pcapgen::DltOf(link) << (v6 ? " v6" : " v4") << " tags "
                                          << n << " combo " << c);
          auto d = Decode(tagged);
          ASSERT_EQ(d.status, kDecodeOk) << DecodeStatusName(d.status);
          ExpectSamePacket(d.pkt, untagged.pkt);
        }
      }
    }
  }
}

TEST(PacketDecode, UnknownTagInFrontOfIpOnlyOnCookedCapture) {
  // Cooked capture skips an unknown 4-byte tag when IP follows it; Ethernet
  // knows only the VLAN TPIDs.
  for (bool v6 : {false, true}) {
    for (Link cooked : {Link::kLinuxSll, Link::kLinuxSll2}) {
      Frame sll = v6 ? V6(cooked) : V4(cooked);
      // Decoded before the tag is added, because the same recipe is changed in place on the next
      // line.
      const auto plain = Decode(sll);
      sll.vlanTpids = {0x1234};
      auto d = Decode(sll);
      ASSERT_EQ(d.status, kDecodeOk);
      ExpectSamePacket(d.pkt, plain.pkt);
    }

    Frame eth = v6 ? V6() : V4();
    eth.vlanTpids = {0x1234};
    EXPECT_EQ(Decode(eth).status, kDecodeEth);
  }
}

TEST(PacketDecode, EthernetPaddingIsNotPayload) {
  Frame ack = V4();
  ack.payload.clear();
  ack.flags = kTcpAck;
  auto frame = pcapgen::Build(ack);
  ASSERT_EQ(frame.size(), 60u);  // 54 bytes of headers padded to the minimum
  // Captured and frame length are both 60 here, so neither reveals the padding. Only the IP total
  // length of 40 says that the payload is empty.
  auto d = Decode(frame, kDltEthernet);
  ASSERT_EQ(d.status, kDecodeOk);
  EXPECT_TRUE(d.pkt.Payload.empty());
  EXPECT_EQ(d.pkt.HeaderLen, 40);

  Frame small = V4();
  small.payload = B("ab");
  frame = pcapgen::Build(small);
  ASSERT_EQ(frame.size(), 60u);
  // Headers and payload end at 54 + 2 = 56, so bytes 56 to 59 are padding. Filling them with 0xEE
  // makes the check independent of the padding being zero.
  std::fill(frame.begin() + 56, frame.end(), 0xEE);  // non-zero padding
  d = Decode(frame, kDltEthernet);
  ASSERT_EQ(d.status, kDecodeOk);
  EXPECT_EQ(S(d.pkt.Payload), "ab");
}

TEST(PacketDecode, PayloadLengthComesFromTheIpHeader) {
  // A length field shorter than the captured segment cuts the payload.
  Frame v4 = V4();
  v4.payload = B("hello");
  // The IPv4 total length counts its own header: 43 bytes less 40 of headers leaves 3, so "hello"
  // is cut to "hel".
  v4.ipTotalLength = 20 + 20 + 3;
  auto d = Decode(v4);
  ASSERT_EQ(d.status, kDecodeOk);
  EXPECT_EQ(S(d.pkt.Payload), "hel");

  Frame v6 = V6();
  v6.payload = B("hello");
  // The IPv6 length leaves out the 40-byte IPv6 header but counts the TCP header, so 22 less 20
  // leaves the two bytes "he".
  v6.ipv6PayloadLength = 20 + 2;
  d = Decode(v6);
  ASSERT_EQ(d.status, kDecodeOk);
  EXPECT_EQ(S(d.pkt.Payload), "he");
}

// One case per way a frame can fail (or barely pass); together they reach
// every status the decoder can give.
TEST(PacketDecode, StatusTable) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int dlt;
    std::optional<std::uint32_t> len;  // frame length when it differs from the captured length
    std::uint8_t want;
  };
  // Despite its name, this builds a frame for whatever link type the recipe holds; the cooked,
  // loopback and raw rows use it too.
  auto eth = [](Frame f) { return pcapgen::Build(f); };
  // The frame is taken by value, so each row changes its own copy of the base frame.
  auto with = [](Frame f, auto mutate) {
    mutate(f);
    return f;
  };
  const auto v4 = pcapgen::Build(V4());
  const auto v4Size = static_cast<std::uint32_t>(v4.size());
  const auto sll = pcapgen::Build(V4(Link::kLinuxSll));
  const auto sllSize = static_cast<std::uint32_t>(sll.size());

  // The first rows pin the length rules. The 67-byte frame is "long" with a claimed length of 66
  // and "short" with 68. First-version cooked capture accepts a surplus of exactly 16 bytes: 69
  // captured against 53 claimed passes, while a surplus of 15 or 17 fails.
  std::vector<Case> cases = {
      {"ok", v4, kDltEthernet, std::nullopt, kDecodeOk},
      // Lengths come first, whatever the frame holds.
      {"captured more than the frame", v4, kDltEthernet, v4Size - 1, kDecodeLong},
      {"captured less than the frame", v4, kDltEthernet, v4Size + 1, kDecodeShort},
      {"short before an unknown link type", v4, 147, v4Size + 100, kDecodeShort},
      {"ethernet: 16 extra bytes are not allowed", v4, kDltEthernet, v4Size - 16, kDecodeLong},
      {"cooked capture: 16 extra bytes allowed", sll, kDltLinuxSll, sllSize - 16, kDecodeOk},
      {"cooked capture: 15 extra bytes", sll, kDltLinuxSll, sllSize - 15, kDecodeLong},
      {"cooked capture: 17 extra bytes", sll, kDltLinuxSll, sllSize - 17, kDecodeLong},
      {"cooked capture: truncated", sll, kDltLinuxSll, sllSize + 1, kDecodeShort},

      {"cooked capture: ARP", eth(with(V4(Link::kLinuxSll), [](Frame& f) { f.netType = 0x0806; })), kDltLinuxSll,
       std::nullopt, kDecodeSll},
      {"cooked capture: unknown tag before ARP",
       eth(with(V4(Link::kLinuxSll), [](Frame& f) {
         // The unknown tag is skipped only when IP follows. Here ARP follows, so the link layer
         // reports the failure.
         f.vlanTpids = {0x1234};
         f.netType = 0x0806;
       })),
       kDltLinuxSll, std::nullopt, kDecodeSll},
      {"ethernet: ARP", eth(with(V4(), [](Frame& f) { f.netType = 0x0806; })), kDltEthernet, std::nullopt,
       kDecodeEth},
      {"ethernet: ARP behind a VLAN tag", eth(with(V4(), [](Frame& f) {
         // `netType` is the type behind the tag, so the decoder must step over the tag before it
         // can see that this is not IP.
         f.netType = 0x0806;
         f.vlanTpids = {0x8100};
       })),
       kDltEthernet, std::nullopt, kDecodeEth},
      {"ethernet: type 0 puts IPv4 two bytes later", eth(with(V4(), [](Frame& f) {
         f.netType = 0x0000;
         // The two gap bytes move the IPv4 header from offset 14 to offset 16.
         f.linkGap = {0xAA, 0xBB};
       })),
       kDltEthernet, std::nullopt, kDecodeOk},
      {"loopback: family 7", eth(with(V4(Link::kBsdLoopback), [](Frame& f) { f.bsdFamily = 7; })), kDltNull,
       std::nullopt, kDecodeBsd},
      {"loopback: family 24", eth(with(V6(Link::kBsdLoopback), [](Frame& f) { f.bsdFamily = 24; })), kDltNull,
       std::nullopt, kDecodeOk},
      {"loopback: family 28", eth(with(V6(Link::kBsdLoopback), [](Frame& f) { f.bsdFamily = 28; })), kDltNull,
       std::nullopt, kDecodeOk},
      {"loopback: family 30", eth(with(V6(Link::kBsdLoopback), [](Frame& f) { f.bsdFamily = 30; })), kDltNull,
       std::nullopt, kDecodeOk},
      {"loopback: IPv6 under family 2", eth(with(V6(Link::kBsdLoopback), [](Frame& f) { f.bsdFamily = 2; })),
       kDltNull, std::nullopt, kDecodeInvIP4},
      {"cooked v2: ARP", eth(with(V4(Link::kLinuxSll2), [](Frame& f) { f.netType = 0x0806; })), kDltLinuxSll2,
       std::nullopt, kDecodeSll2},
      {"cooked v2: VLAN tag before ARP", eth(with(V4(Link::kLinuxSll2), [](Frame& f) {
         f.vlanTpids = {0x8100};
         f.netType = 0x0806;
       })),
       kDltLinuxSll2, std::nullopt, kDecodeSll2},
      {"cooked v2: 16 extra bytes are not allowed", pcapgen::Build(V4(Link::kLinuxSll2)), kDltLinuxSll2,
       static_cast<std::uint32_t>(pcapgen::Build(V4(Link::kLinuxSll2)).size() - 16), kDecodeLong},
      {"raw IP under DLT 14", pcapgen::Build(V6(Link::kRawIp)), kDltRawBsd, std::nullopt, kDecodeOk},
      {"raw IP under link type 101", pcapgen::Build(V4(Link::kRawIp)), kLinktypeRaw, std::nullopt, kDecodeOk},
      {"raw IP: version 5", eth(with(V4(Link::kRawIp), [](Frame& f) { f.ipVersion = 5; })), kDltRaw, std::nullopt,
       kDecodeInvIP4},
      {"raw IP: IPv4 header under version 6", eth(with(V4(Link::kRawIp), [](Frame& f) {
         f.ipVersion = 6;
         // With this 31-byte payload the IP packet has 71 bytes, more than the 40 an IPv6 header
         // needs, so the refusal is not a matter of size.
         f.payload = B("0123456789012345678901234567890");
       })),
       kDltRaw, std::nullopt, kDecodeInvIP6},
      {"raw IP: empty frame", {}, kDltRaw, std::nullopt, kDecodeInvIP4},
      {"Ethernet frame read as raw IP", v4, kDltRaw, std::nullopt, kDecodeInvIP4},
      {"802.11 link type", v4, 105, std::nullopt, kDecodeUnknownDlt},

      {"IPv4 UDP", eth(with(V4(), [](Frame& f) { f.transport = Transport::kUdp; })), kDltEthernet, std::nullopt,
       kDecodeInvIP4},
      {"IPv4 protocol says UDP", eth(with(V4(), [](Frame& f) { f.ipProtocol = 17; })), kDltEthernet, std::nullopt,
       kDecodeInvIP4},
      {"IPv4 version 5", eth(with(V4(), [](Frame& f) { f.ipVersion = 5; })), kDltEthernet, std::nullopt,
       kDecodeInvIP4},
      {"IPv6 packet under the IPv4 type", eth(with(V6(), [](Frame& f) { f.netType = 0x0800; })), kDltEthernet,
       std::nullopt, kDecodeInvIP4},
      {"IHL 4", eth(with(V4(), [](Frame& f) { f.ihl = 4; })), kDltEthernet, std::nullopt, kDecodeInvIP4},
      {"IHL 0", eth(with(V4(), [](Frame& f) { f.ihl = 0; })), kDltEthernet, std::nullopt, kDecodeInvIP4},
      {"IHL 15 past the frame", eth(with(V4(), [](Frame& f) {
         // IHL 15 claims a 60-byte IP header. Without payload and padding only 40 bytes follow the
         // link header, so the claim runs past the end.
         f.ihl = 15;
         f.payload.clear();
         f.ethernetPad = false;
       })),
       kDltEthernet, std::nullopt, kDecodeInvIP4},
      {"TCP data offset 4", eth(with(V4(), [](Frame& f) { f.tcpDataOffset = 4; })), kDltEthernet, std::nullopt,
       kDecodeInvTcp4},
      {"TCP data offset 15 past the frame", eth(with(V4(), [](Frame& f) {
         // Offset 15 claims a 60-byte TCP header. Even after padding to 60 bytes the frame has
         // only 60 - 34 = 26 bytes behind the IP header.
         f.tcpDataOffset = 15;
         f.payload = B("x");
       })),
       kDltEthernet, std::nullopt, kDecodeInvTcp4},
      {"total length below the headers", eth(with(V4(), [](Frame& f) { f.ipTotalLength = 39; })), kDltEthernet,
       std::nullopt, kDecodeInv4},
      {"total length past the captured bytes", eth(with(V4(), [](Frame& f) {
         // 40 + 13 + 1 = 54, one more than the 53 bytes captured behind the link header. This
         // works because the frame is unpadded; padding bytes would make the claim fit.
         f.ipTotalLength = static_cast<std::uint16_t>(40 + f.payload.size() + 1);
       })),
       kDltEthernet, std::nullopt, kDecodeInv4},
      {"total length 65535", eth(with(V4(), [](Frame& f) { f.ipTotalLength = 65535; })), kDltEthernet,
       std::nullopt, kDecodeInv4},

      {"IPv6 UDP", eth(with(V6(), [](Frame& f) { f.transport = Transport::kUdp; })), kDltEthernet, std::nullopt,
       kDecodeInvIP6},
      {"IPv6 hop-by-hop header", eth(with(V6(), [](Frame& f) { f.ipv6Ext = {{pcapgen::kIpv6HopByHop, 8}}; })),
       kDltEthernet, std::nullopt, kDecodeInvIP6},
      {"IPv6 routing header", eth(with(V6(), [](Frame& f) { f.ipv6Ext = {{pcapgen::kIpv6Routing, 24}}; })),
       kDltEthernet, std::nullopt, kDecodeInvIP6},
      {"IPv6 hop-by-hop then routing", eth(with(V6(Link::kLinuxSll), [](Frame& f) {
         // TCP does follow these two headers, yet the expected status is still the IPv6 one, as in
         // the rows with a single extension header.
         f.ipv6Ext = {{pcapgen::kIpv6HopByHop, 8}, {pcapgen::kIpv6Routing, 16}};
       })),
       kDltLinuxSll, std::nullopt, kDecodeInvIP6},
      {"IPv6 version 4", eth(with(V6(), [](Frame& f) { f.ipVersion = 4; })), kDltEthernet, std::nullopt,
       kDecodeInvIP6},
      {"IPv4 packet under the IPv6 type", eth(with(V4(), [](Frame& f) {
         f.netType = 0x86DD;
         f.payload = B("0123456789012345678901234567890");  // long enough for a 40-byte header
       })),
       kDltEthernet, std::nullopt, kDecodeInvIP6},
      {"IPv6 TCP data offset 3", eth(with(V6(), [](Frame& f) { f.tcpDataOffset = 3; })), kDltEthernet,
       std::nullopt, kDecodeInvTcp6},
      {"IPv6 TCP data offset 15 past the frame", eth(with(V6(), [](Frame& f) { f.tcpDataOffset = 15; })),
       kDltEthernet, std::nullopt, kDecodeInvTcp6},
      {"IPv6 payload length below the TCP header", eth(with(V6(), [](Frame& f) { f.ipv6PayloadLength = 19; })),
       kDltEthernet, std::nullopt, kDecodeInv6},
      {"IPv6 payload length past the captured bytes", eth(with(V6(), [](Frame& f) {
         // Counted from the TCP header, 20 + 13 + 1 = 34 is one byte more than the 33 that were
         // captured.
         f.ipv6PayloadLength = static_cast<std::uint16_t>(20 + f.payload.size() + 1);
       })),
       kDltEthernet, std::nullopt, kDecodeInv6},
  };

  // Collects the statuses actually returned, not the wanted ones, so the loop at the end measures
  // real coverage of the table.
  std::set<int> reached;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(c.bytes, c.dlt, c.len);
    // Both sides are widened to int because a std::uint8_t would be printed as a character in a
    // failure message.
    EXPECT_EQ(int{d.status}, int{c.want}) << "got " << DecodeStatusName(d.status) << ", want "
                                          << DecodeStatusName(c.want);
    reached.insert(d.status);
  }
  // Every status but the reserved "unknown" is reachable.
  for (int s = kDecodeOk; s < kNumDecodeStatuses; ++s) {
    if (s != kDecodeUnknown) {
      EXPECT_TRUE(reached.count(s)) << DecodeStatusName(s);
    }
  }
}

// Status of a frame cut to `k` bytes (captured and frame length both k):
// the layer that no longer fits.
std::uint8_t StatusOfCut(const Frame& f, const pcapgen::Built& b, std::size_t k) {
  // `ipOffset` lies behind any VLAN tags, so a cut inside a tag still counts as a link-layer
  // failure.
  if (k < b.ipOffset) {
    switch (f.link) {
      case Link::kEthernet:
        return kDecodeEth;
      case Link::kLinuxSll:
        return kDecodeSll;
      case Link::kBsdLoopback:
        return kDecodeBsd;
      case Link::kLinuxSll2:
        return kDecodeSll2;
      case Link::kRawIp:
        break;  // no link header: the IP layer is the short one
    }
  }
  // Without a version nibble raw IP is taken for IPv4.
  if (f.link == Link::kRawIp && k == 0) return kDecodeInvIP4;
  // The limits are tested from front to back, so the first layer that does not fit decides. For
  // the plain Ethernet V4 frame they are 34, 54 and 67: a cut at 40 gives kDecodeInvTcp4, at 60
  // kDecodeInv4 and at 67 kDecodeOk.
  if (!f.IsIPv6()) {
    if (k < b.l4Offset) return kDecodeInvIP4;
    if (k < b.payloadOffset) return kDecodeInvTcp4;
    // `payloadEnd` excludes Ethernet padding, so a cut that loses only padding is still a good
    // frame.
    if (k < b.payloadEnd) return kDecodeInv4;
    return kDecodeOk;
  }
  // The IPv6 header has a fixed 40 bytes, and no frame of the cut test has extension headers.
  if (k < b.ipOffset + 40) return kDecodeInvIP6;
  if (k < b.payloadOffset) return kDecodeInvTcp6;
  if (k < b.payloadEnd) return kDecodeInv6;
  return kDecodeOk;
}

TEST(PacketDecode, EveryCutLengthGivesTheStatusOfTheShortLayer) {
  std::vector<std::pair<std::string, Frame>> frames;
  {
    Frame f = V4();
    // Eight option bytes make the IP header 28 bytes and twelve make the TCP header 32, so the
    // payload starts at 14 + 28 + 32 = 74.
    f.ipOptions = {1, 1, 1, 1, 1, 1, 1, 0};
    f.tcpOptions = {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 1, 1, 0};
    frames.push_back({"ethernet v4 with options", f});
  }
  {
    Frame f = V6();
    // Three tags of four bytes each move the IP header from offset 14 to 26, which adds cuts
    // inside and between the tags.
    f.vlanTpids = {pcapgen::kTpid8021AD, pcapgen::kTpid8021Q, pcapgen::kTpidQinQ};
    f.tcpOptions = {1, 1, 4, 2};
    frames.push_back({"ethernet v6 with three tags", f});
  }
  {
    Frame f = V4(Link::kLinuxSll);
    f.vlanTpids = {pcapgen::kTpid8021Q, pcapgen::kTpid8021Q};
    frames.push_back({"cooked v4 with two tags", f});
  }
  frames.push_back({"cooked v6", V6(Link::kLinuxSll)});
  {
    Frame f = V6(Link::kLinuxSll2);
    f.vlanTpids = {pcapgen::kTpid8021Q, pcapgen::kTpid8021AD};
    frames.push_back({"cooked v2 v6 with two tags", f});
  }
  frames.push_back({"cooked v2 v4", V4(Link::kLinuxSll2)});
  frames.push_back({"raw v4", V4(Link::kRawIp)});
  frames.push_back({"raw v6", V6(Link::kRawIp)});
  frames.push_back({"loopback v4", V4(Link::kBsdLoopback)});
  frames.push_back({"loopback v6", V6(Link::kBsdLoopback)});
  {
    // The headers end at 54 and the padding at 60, so every cut from 54 to 60 must decode with an
    // empty payload.
    Frame f = V4();
    f.payload.clear();
    f.flags = kTcpAck;
    frames.push_back({"padded pure ACK", f});
  }

  for (const auto& [name, f] : frames) {
    const auto built = pcapgen::BuildFrame(f);
    const auto& full = built.bytes;
    const int dlt = pcapgen::DltOf(f.link);
    // Both ends are included: 0 is the empty capture and the last step is the whole frame.
    for (std::size_t k = 0; k <= full.size(); ++k) {
      SCOPED_TRACE(name + " cut at " + std::to_string(k) + " of " + std::to_string(full.size()));
      std::span<const std::uint8_t> cut(full.data(), k);
      // Captured and frame length agree: the headers themselves must not be
      // read past the cut.
      auto d = Decode(cut, dlt);
      const std::uint8_t want = StatusOfCut(f, built, k);
      // ASSERT ends the whole test at the first wrong cut, since a shifted boundary would
      // otherwise report a long run of failures.
      ASSERT_EQ(int{d.status}, int{want}) << "got " << DecodeStatusName(d.status) << ", want "
                                          << DecodeStatusName(want);
      if (want == kDecodeOk) { EXPECT_EQ(S(d.pkt.Payload), S(f.payload)); }
      // A snapshot shorter than the frame is "short", whatever it holds.
      if (k < full.size()) {
        // The uncut frame is left out, because there the captured and frame lengths agree and the
        // frame is not short.
        EXPECT_EQ(Decode(cut, dlt, static_cast<std::uint32_t>(full.size())).status, kDecodeShort);
      }
    }
  }
}

// A microsecond part of a second or more must carry over into the seconds: 1700000000 s with
// 2500000 us becomes 1700000002.5 s.
TEST(PacketDecode, TimestampFromMicroseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t sec, usec, wantNs;
  };
  const Case cases[] = {
      {1700000000, 0, 1700000000'000000000},
      {1700000000, 999999, 1700000000'999999000},
      {1700000000, 1000000, 1700000001'000000000},
      {1700000000, 2500000, 1700000002'500000000},
  };
  const auto frame = pcapgen::Build(V4());
  for (const auto& c : cases) {
    auto d = Decode(frame, kDltEthernet, std::nullopt, c.sec, c.usec);
    ASSERT_EQ(d.status, kDecodeOk);
    // Converting to nanoseconds first makes the comparison independent of the tick length of the
    // clock behind Timestamp.
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(d.pkt.Timestamp.time_since_epoch()).count(), c.wantNs)
        << c.sec << "s " << c.usec << "us";
  }
}

TEST(PacketSave, CopySurvivesTheCaptureBuffer) {
  auto d = Decode(V4());
  ASSERT_EQ(d.status, kDecodeOk);
  ASSERT_FALSE(d.pkt.Saved);
  const std::string want = S(d.pkt.Payload);

  TcpPacket saved = d.pkt.Save();
  EXPECT_TRUE(saved.Saved);
  EXPECT_FALSE(d.pkt.Saved);
  // Different addresses show that Save made its own copy of the payload instead of keeping a view
  // of the capture buffer.
  EXPECT_NE(saved.Payload.data(), d.pkt.Payload.data());
  // The capture buffer is reused for the next frame.
  std::memset(d.buf.get(), 0xEE, pcapgen::Build(V4()).size());
  // Overwriting catches a stale view by its content, and freeing the buffer lets AddressSanitizer
  // catch any later read of it.
  d.buf.reset();
  EXPECT_EQ(S(saved.Payload), want);
  EXPECT_EQ(saved.GetSrc(), "10.0.0.1:5000");
  EXPECT_EQ(saved.Seq, 0x01020304u);

  // Saving a saved packet shares its bytes, and the copy keeps them alive.
  std::optional<TcpPacket> first = saved;
  TcpPacket again = first->Save();
  EXPECT_TRUE(again.Saved);
  EXPECT_EQ(again.Payload.data(), first->Payload.data());
  // Both other holders of the bytes are dropped, here and on the next line, so `again` alone must
  // keep them alive for the last check.
  first.reset();
  saved = TcpPacket{};
  EXPECT_EQ(S(again.Payload), want);
}

// Saved must be set even though there are no payload bytes to copy.
TEST(PacketSave, EmptyPayload) {
  Frame f = V4();
  f.payload.clear();
  auto d = Decode(f);
  ASSERT_EQ(d.status, kDecodeOk);
  TcpPacket saved = d.pkt.Save();
  EXPECT_TRUE(saved.Saved);
  EXPECT_TRUE(saved.Payload.empty());
}

TEST(DecodeStatus, NamesInOrder) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown", "sll2"};
  // The loop below indexes `want` with the same bound, so a larger status count must stop the test
  // before it reads past the 15 names.
  ASSERT_EQ(kNumDecodeStatuses, 15);
  for (int i = 0; i < kNumDecodeStatuses; ++i) EXPECT_STREQ(kDecodeStatusNames[i], want[i]);
  // A number outside the table gets the name "unknown" rather than an out-of-range read.
  EXPECT_STREQ(DecodeStatusName(200), "unknown");
}

TEST(StatTest, StringSumsDecodeErrors) {
  Stat s;
  EXPECT_EQ(s.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
  s.Captured = 10;
  // The text shows one total over all error names: 2 + 3 = 5.
  s.DecodeErr = {{"short", 2}, {"invip4", 3}};
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 4;
  s.ConnTracked = 99;  // not part of the text
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 12\nDropped: 1\nIfDropped: 4");
}

// The slice ends before the first zero byte, and input without a zero fails with an empty result.
// {'a', 'b', 0, 'c'} gives two bytes, while {0, 'a', 0} succeeds with none.
TEST(GetCSliceTest, Cases) {
  struct Case {
    std::vector<std::uint8_t> in;
    bool ok;
    std::size_t len;
  };
  const Case cases[] = {
      {{'a', 'b', 0, 'c'}, true, 2},
      {{'a', 'b'}, false, 0},
      {{0}, true, 0},
      {{0, 'a', 0}, true, 0},
      {{'a', 0, 0}, true, 1},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    // Exactly-sized heap copy: the scan must stop at the end of input.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[c.in.size()]);
    if (!c.in.empty()) std::memcpy(buf.get(), c.in.data(), c.in.size());
    auto r = GetCSlice({buf.get(), c.in.size()});
    EXPECT_EQ(r.ok, c.ok) << S(c.in);
    EXPECT_EQ(r.bytes.size(), c.len) << S(c.in);
    // Holds for an empty success too: the result of {0} has length 0 but still points at the start
    // of the input, so callers must keep the input alive.
    if (c.ok) { EXPECT_EQ(r.bytes.data(), buf.get()) << "shares memory with the input"; }
  }
}

}  // namespace
}  // namespace qz::capture
