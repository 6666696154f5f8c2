// Synthesised capture frames and classic pcap files, for tests, benchmarks
// and the capture generator.
//
// A Frame describes one frame layer by layer: link header (Ethernet, Linux
// cooked capture v1 or v2, BSD loopback, none for raw IP), VLAN tags, IPv4 (with options) or IPv6
// (with extension headers), TCP (with options) or UDP, and the payload.
// Every length field is computed from what is actually written unless the
// Frame overrides it, so a test can make a header lie about its size.
// BuildFrame also reports where each layer starts, which is what truncation
// tests need.
//
// PcapWriter lays out a classic (microsecond) pcap file in memory and writes
// it to a path or a file descriptor; records longer than the snapshot length
// are cut like a real capture would cut them.
//
// Everything here is plain data and single-threaded; no dependency beyond the
// C++ library and the socket headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz::pcapgen {

// libpcap link-layer types.
constexpr int kDltNull = 0;  // BSD loopback
constexpr int kDltEthernet = 1;
constexpr int kDltLinuxSll = 113;
constexpr int kDltLinuxSll2 = 276;
constexpr int kDltRaw = 12;  // raw IP (LINKTYPE_RAW 101 in files)

// Link-layer TPIDs of VLAN tags.
constexpr std::uint16_t kTpid8021Q = 0x8100;
constexpr std::uint16_t kTpidQinQ = 0x9100;
constexpr std::uint16_t kTpid8021AD = 0x88A8;

constexpr std::uint16_t kTcpFin = 0x001;
constexpr std::uint16_t kTcpSyn = 0x002;
constexpr std::uint16_t kTcpRst = 0x004;
constexpr std::uint16_t kTcpPsh = 0x008;
constexpr std::uint16_t kTcpAck = 0x010;
constexpr std::uint16_t kTcpUrg = 0x020;
constexpr std::uint16_t kTcpEce = 0x040;
constexpr std::uint16_t kTcpCwr = 0x080;
constexpr std::uint16_t kTcpNs = 0x100;

// IPv6 extension header types.
constexpr std::uint8_t kIpv6HopByHop = 0;
constexpr std::uint8_t kIpv6Routing = 43;
constexpr std::uint8_t kIpv6DestOpts = 60;

enum class Link { kEthernet, kLinuxSll, kBsdLoopback, kLinuxSll2, kRawIp };
enum class Transport { kTcp, kUdp };

// The libpcap link type of a Link.
int DltOf(Link link);

// One IPv6 extension header; `length` is its full size in bytes, a multiple
// of 8 and at least 8.
struct Ipv6Ext {
  std::uint8_t type = kIpv6HopByHop;
  std::size_t length = 8;
};

struct Frame {
  // Link layer.
  Link link = Link::kEthernet;
  // TPIDs of the VLAN tags, outermost first (any value: an unknown TPID makes
  // an unknown 4-byte tag). BSD loopback and raw IP have no tags; they are
  // ignored there.
  std::vector<std::uint16_t> vlanTpids;
  std::uint16_t vlanTci = 100;
  // Replaces the Ethernet type / cooked-capture protocol that names the
  // network layer (0x0800 or 0x86DD by default).
  std::optional<std::uint16_t> netType;
  // Bytes written between the link header and the IP header.
  std::vector<std::uint8_t> linkGap;
  // BSD loopback address family, written in host order (2 or 30 by default).
  std::optional<std::uint32_t> bsdFamily;
  std::uint16_t sllPacketType = 0;  // 0 = to this host, 4 = sent by it (v1 and v2)

  // Network layer. IPv6 when the addresses are IPv6 text.
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  // IPv4 options, zero-padded to a multiple of 4 bytes (at most 40).
  std::vector<std::uint8_t> ipOptions;
  std::vector<Ipv6Ext> ipv6Ext;
  std::uint8_t ttl = 64;
  std::uint16_t ipId = 1;

  // Transport layer.
  Transport transport = Transport::kTcp;
  std::uint16_t srcPort = 5000;
  std::uint16_t dstPort = 27017;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 2000;
  // The low 12 bits of TCP bytes 12-13: the nine flags plus the three
  // reserved bits.
  std::uint16_t flags = kTcpAck | kTcpPsh;
  std::uint16_t window = 65535;
  // TCP options, zero-padded to a multiple of 4 bytes (at most 40).
  std::vector<std::uint8_t> tcpOptions;
  std::vector<std::uint8_t> payload;

  // Pads Ethernet frames to the 60-byte minimum (no frame check sequence).
  bool ethernetPad = true;

  // Header fields that lie; unset means the true value.
  std::optional<std::uint16_t> ipTotalLength;      // IPv4 total length
  std::optional<std::uint16_t> ipv6PayloadLength;  // IPv6 payload length
  std::optional<std::uint8_t> ihl;                 // IPv4 header length, 32-bit words
  std::optional<std::uint8_t> tcpDataOffset;       // TCP header length, 32-bit words
  std::optional<std::uint8_t> ipVersion;           // version nibble
  std::optional<std::uint8_t> ipProtocol;          // IPv4 protocol / IPv6 next header after the fixed header

  bool IsIPv6() const;
};

// A built frame and where its layers start (offsets into bytes).
struct Built {
  std::vector<std::uint8_t> bytes;
  std::size_t ipOffset = 0;       // first byte of the IP header
  std::size_t l4Offset = 0;       // first byte of the TCP/UDP header
  std::size_t payloadOffset = 0;  // first payload byte
  std::size_t payloadEnd = 0;     // one past the last payload byte (padding follows)
};

// Throws std::invalid_argument for addresses that do not parse or mix
// families, and for option lists that do not fit their header.
Built BuildFrame(const Frame& f);
std::vector<std::uint8_t> Build(const Frame& f);

// Both directions of one TCP connection with running sequence numbers, for
// realistic streams. `client` describes the client-to-server direction; its
// addresses, ports, link settings and sequence number are used.
class TcpFlow {
 public:
  explicit TcpFlow(Frame client, std::uint32_t serverSeq = 50000);

  std::vector<Frame> Handshake();  // SYN, SYN-ACK, ACK
  Frame ClientData(std::span<const std::uint8_t> data);
  Frame ServerData(std::span<const std::uint8_t> data);
  Frame ClientData(const std::string& data);
  Frame ServerData(const std::string& data);
  std::vector<Frame> Close();  // client FIN, server FIN-ACK, client ACK

 private:
  Frame fromClient(std::uint16_t flags, std::span<const std::uint8_t> data);
  Frame fromServer(std::uint16_t flags, std::span<const std::uint8_t> data);
  Frame base_;
  std::uint32_t clientSeq_;
  std::uint32_t serverSeq_;
};

// A classic pcap file (magic a1b2c3d4, version 2.4, microsecond stamps) in
// the byte order of this machine.
class PcapWriter {
 public:
  explicit PcapWriter(int linkType, std::uint32_t snaplen = 65535);

  // The 24-byte file header.
  std::vector<std::uint8_t> Header() const;
  // One record: caplen = min(frame size, snaplen); len = origLen when given,
  // else the frame size.
  std::vector<std::uint8_t> Record(std::span<const std::uint8_t> frame, std::int64_t tsSec, std::uint32_t tsUsec,
                                   std::optional<std::uint32_t> origLen = std::nullopt) const;

  // Appends a record stamped with the writer's clock, which starts at
  // 1700000000.000000 and moves 1 ms per record.
  void Add(std::span<const std::uint8_t> frame);
  void Add(const Frame& frame);
  void Add(std::span<const std::uint8_t> frame, std::int64_t tsSec, std::uint32_t tsUsec,
           std::optional<std::uint32_t> origLen = std::nullopt);

  // Header plus every record added so far.
  std::vector<std::uint8_t> Bytes() const;
  std::size_t Count() const { return count_; }
  int LinkType() const { return linkType_; }
  std::uint32_t Snaplen() const { return snaplen_; }

  bool WriteFile(const std::string& path) const;
  bool WriteFd(int fd) const;

 private:
  int linkType_;
  std::uint32_t snaplen_;
  std::vector<std::uint8_t> records_;
  std::size_t count_ = 0;
  std::int64_t clockUsec_ = 1700000000LL * 1000000;
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes);

// ---- MongoDB messages ----

// An OP_MSG (2013) find of one document by "sku" on `db`.`coll`, and its
// reply: one document in the cursor's first batch, cursor id 0.
std::string MongoFindRequest(std::int32_t requestId, int key, const std::string& db = "shop",
                             const std::string& coll = "items");
std::string MongoFindReply(std::int32_t requestId, std::int32_t responseTo, int key, const std::string& ns = "shop.items");

// ---- many short client connections ----

// A capture of `clients` short connections to one server, each from its own
// client address (IPv4 10.x.y.z, distinct for up to 16.7 million clients),
// each a handshake, one find and its reply, and a close (client FIN, server
// FIN-ACK, client ACK). Stamps move `stepUsec` per frame from
// 1700000000.000000, so 200,000 connections span about 10 s of capture time.
// The hostile traffic a database host with many short-lived clients sees:
// every connection a new caller for the metrics.
struct ShortClients {
  std::size_t clients = 200000;
  std::string server = "127.0.0.1";
  std::uint16_t serverPort = 27017;
  std::uint32_t stepUsec = 6;
  // Every connection also names its own database (letters only, so that
  // digesting numbers does not fold them together).
  bool distinctDatabases = false;
};

// Streams the capture to `out` (a pcap file header first); frames are built
// one at a time, so any count needs no memory. False on a write error.
bool WriteShortClients(std::FILE* out, const ShortClients& opts);
bool WriteShortClients(const std::string& path, const ShortClients& opts);

}  // namespace qz::pcapgen
