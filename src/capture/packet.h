// Decoding of captured frames into TCP segments.
//
// NewPacketAllocless turns one libpcap frame (Ethernet, Linux cooked capture
// v1 or v2, BSD loopback or raw IP; any number of VLAN tags; IPv4 or IPv6)
// into a TcpPacket
// without allocating: it writes the caller's record and leaves the payload
// as a view into the capture buffer, valid only until the next frame. A
// caller that keeps a packet longer takes an owning copy with Save().
//
// Decoding never reads outside [bytes, bytes + caplen): a frame too short for
// a header it needs is rejected with the status of the layer that is short.
//
// TcpPacket values are plain data; a record is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct pcap_pkthdr;

namespace qz::capture {

// Decode statuses; their names are the keys of Stat::DecodeErr and appear in
// metric names.
enum DecodeStatus : std::uint8_t {
  kDecodeOk = 0,
  kDecodeLong = 1,
  kDecodeShort = 2,
  kDecodeSll = 3,
  kDecodeEth = 4,
  kDecodeBsd = 5,
  kDecodeUnknownDlt = 6,
  kDecodeInvIP4 = 7,
  kDecodeInvTcp4 = 8,
  kDecodeInv4 = 9,
  kDecodeInvIP6 = 10,
  kDecodeInvTcp6 = 11,
  kDecodeInv6 = 12,
  kDecodeUnknown = 13,
  // Appended: the names are metric names, and existing indices stay put.
  kDecodeSll2 = 14,
};
constexpr int kNumDecodeStatuses = 15;

// "ok", "long", ... "unknown", "sll2", indexed by status.
extern const char* const kDecodeStatusNames[kNumDecodeStatuses];
const char* DecodeStatusName(unsigned status);

// libpcap link-layer types the decoder understands.
constexpr int kDltNull = 0;        // BSD loopback
constexpr int kDltEthernet = 1;
constexpr int kDltLinuxSll = 113;  // Linux cooked capture (the "any" device)
constexpr int kDltLinuxSll2 = 276;  // Linux cooked capture v2 (tcpdump -i any since libpcap 1.10)
// Raw IP, the version nibble telling IPv4 from IPv6: DLT_RAW is 12 on most
// systems and 14 on some BSDs; files store it as 101, which libpcap may hand
// back unmapped.
constexpr int kDltRaw = 12;
constexpr int kDltRawBsd = 14;
constexpr int kLinktypeRaw = 101;

// Whether DecodeFrame understands frames of this link type.
bool LinkTypeSupported(int datalinkType);

// TCP flag bits as they stand in the header's low nine bits.
constexpr std::uint16_t kTcpFin = 0x001;
constexpr std::uint16_t kTcpSyn = 0x002;
constexpr std::uint16_t kTcpRst = 0x004;
constexpr std::uint16_t kTcpPsh = 0x008;
constexpr std::uint16_t kTcpAck = 0x010;
constexpr std::uint16_t kTcpUrg = 0x020;
constexpr std::uint16_t kTcpEce = 0x040;
constexpr std::uint16_t kTcpCwr = 0x080;
constexpr std::uint16_t kTcpNs = 0x100;

struct TcpPacket {
  // Addresses: the address bytes in frame order, four per word, each word
  // read little-endian (so IPv4's first byte is DstAddr0's low byte). IPv4
  // uses only the first word.
  std::uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  std::uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  std::uint32_t AckSeq = 0;
  std::uint32_t Seq = 0;
  std::uint16_t Source = 0;
  std::uint16_t Dest = 0;
  std::uint16_t Flags = 0;
  std::uint16_t HeaderLen = 0;  // IP header + TCP header bytes
  bool IsRequest = false;       // set by the connection tracker
  bool Saved = false;           // Payload is owned by this record
  bool IsIPv4 = true;
  std::chrono::system_clock::time_point Timestamp{};
  std::span<const std::uint8_t> Payload;

  // "a.b.c.d:port" or "[v6]:port".
  std::string GetSrc() const;
  std::string GetDst() const;

  // An owning copy: same fields, payload copied into storage the copy shares
  // with its own copies. A record that is already Saved is copied without
  // copying its bytes again.
  TcpPacket Save() const;

 private:
  // One block, its bytes not zeroed first: queued segments of big messages
  // are saved by the hundred.
  std::shared_ptr<const std::uint8_t[]> storage_;
};

// Decodes one frame. On kDecodeOk every field but IsRequest and Saved is
// written; on any other status the record's content is unspecified.
std::uint8_t NewPacketAllocless(const pcap_pkthdr* header, const std::uint8_t* bytes, int datalinkType,
                                TcpPacket* packet);

// Same, from the three values of a libpcap header.
std::uint8_t DecodeFrame(std::int64_t tsSec, std::int64_t tsUsec, std::uint32_t caplen, std::uint32_t len,
                         const std::uint8_t* bytes, int datalinkType, TcpPacket* packet);

// Capture statistics of one capture handle.
struct Stat {
  std::map<std::string, std::uint32_t> DecodeErr;  // only non-zero counts
  std::uint32_t Captured = 0;
  std::uint32_t Received = 0;
  std::uint32_t Dropped = 0;
  std::uint32_t IfDropped = 0;
  std::uint32_t ConnTracked = 0;
  // What the tracker's reassembly gave up (tcp/connection.h StreamCounters).
  std::uint64_t StreamGaps = 0;
  std::uint64_t StreamGapBytes = 0;
  std::uint64_t StreamLimitCuts = 0;
  std::uint64_t StreamLimitDrops = 0;

  std::string String() const;
};

}  // namespace qz::capture
