/*
 * Turns layer-by-layer descriptions of packets into raw bytes and lays those out as classic pcap
 * records, with small MongoDB messages as optional payload. TcpFlow hands out Frames whose
 * sequence numbers follow on from each other, BuildFrame serialises each one, and PcapWriter puts
 * a record header in front. Records either collect in the writer's memory or, for the short-client
 * capture, go straight to a stdio stream. TcpFlow's two counters move with each frame it returns,
 * so frames must be requested in the order they appear on the wire. Three byte orders meet here:
 * packet headers are big-endian, pcap headers use host order, and BSON is little-endian.
 */
#include "pcapgen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qz::pcapgen {

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
// Overwrites two bytes already in the buffer, so the caller must have appended a placeholder at
// `at` first. The checksums are filled in this way.
void set16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// Copies the value in this machine's own byte order. Pcap headers need this because a reader works
// out the file's byte order from how the magic number is stored.
template <class T>
void putHost(std::vector<std::uint8_t>& b, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  b.insert(b.end(), raw, raw + sizeof(T));
}

// One's-complement sum over 16-bit big-endian words, for IP/TCP/UDP.
std::uint32_t sumWords(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  // Sums chain through acc, so a checksum can cover separate pieces without joining them. Only the
  // last piece may have an odd length, since an odd byte is padded to a full word.
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (std::uint32_t{p[i]} << 8) | p[i + 1];
  // A trailing odd byte is the high half of a word whose low half is zero: 0xAB adds 0xAB00.
  if (n & 1) acc += std::uint32_t{p[n - 1]} << 8;
  return acc;
}
// Adds the carries back in until the sum fits 16 bits, then inverts it. One pass may not be
// enough: 0x1FFFF becomes 0x10000, then 0x0001, and the result is 0xFFFE.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// The limit is tested after padding, so 38 bytes become 40 and pass, while 41 become 44 and throw.
// Forty is the most that fits: the 4-bit header length counts 32-bit words, giving 60 bytes, 20 of
// them fixed.
std::vector<std::uint8_t> padTo4(std::vector<std::uint8_t> v, const char* what) {
  while (v.size() % 4) v.push_back(0);
  if (v.size() > 40) throw std::invalid_argument(std::string(what) + " longer than 40 bytes");
  return v;
}

// An address in network byte order. IPv4 uses only the first 4 bytes of b.
struct Addr {
  bool v6 = false;
  std::uint8_t b[16] = {};
};

Addr parseAddr(const std::string& text) {
  Addr a;
  // A colon anywhere selects IPv6, the same test as Frame::IsIPv6, so both agree on the family.
  if (text.find(':') != std::string::npos) {
    a.v6 = true;
    if (inet_pton(AF_INET6, text.c_str(), a.b) != 1) throw std::invalid_argument("bad IPv6 address: " + text);
  } else if (inet_pton(AF_INET, text.c_str(), a.b) != 1) {
    throw std::invalid_argument("bad IPv4 address: " + text);
  }
  return a;
}

}  // namespace

int DltOf(Link link) {
  switch (link) {
    case Link::kEthernet:
      return kDltEthernet;
    case Link::kLinuxSll:
      return kDltLinuxSll;
    case Link::kBsdLoopback:
      return kDltNull;
    case Link::kLinuxSll2:
      return kDltLinuxSll2;
    case Link::kRawIp:
      return kDltRaw;
  }
  // Reached only when link holds a value outside the enumerators.
  return -1;
}

bool Frame::IsIPv6() const { return src.find(':') != std::string::npos; }

// Overrides change only the value written into a header field, not the layout, so the reported
// offsets stay true even when a header lies about its size.
Built BuildFrame(const Frame& f) {
  const Addr src = parseAddr(f.src);
  const Addr dst = parseAddr(f.dst);
  if (src.v6 != dst.v6) throw std::invalid_argument("source and destination of different families");
  const bool v6 = src.v6;
  const std::uint16_t netType = f.netType.value_or(v6 ? 0x86DD : 0x0800);

  Built out;
  auto& b = out.bytes;

  // Link header. The type field that names the next layer is written last,
  // after the tags, so that each tag reads TPID, TCI, next type.
  switch (f.link) {
    case Link::kEthernet: {
      // Destination, then source; the 0x02 in the first byte marks each as locally administered.
      const std::uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
      b.insert(b.end(), macs, macs + 12);
      // One 0x8100 tag with the default TCI before IPv4 gives 81 00 00 64 08 00.
      for (auto tpid : f.vlanTpids) {
        put16(b, tpid);
        put16(b, f.vlanTci);
      }
      put16(b, netType);
      break;
    }
    case Link::kLinuxSll: {
      put16(b, f.sllPacketType);
      put16(b, 1);  // ARPHRD_ETHER
      // Six bytes of the 8-byte address field below are in use; the last two are padding.
      put16(b, 6);
      const std::uint8_t addr[8] = {0x02, 0, 0, 0, 0, 0x01, 0, 0};
      b.insert(b.end(), addr, addr + 8);
      for (auto tpid : f.vlanTpids) {
        put16(b, tpid);
        put16(b, f.vlanTci);
      }
      put16(b, netType);
      break;
    }
    case Link::kBsdLoopback:
      putHost<std::uint32_t>(b, f.bsdFamily.value_or(v6 ? 30 : 2));
      break;
    case Link::kLinuxSll2: {
      // Protocol first; tags follow the header as TCI and next type.
      put16(b, f.vlanTpids.empty() ? netType : f.vlanTpids.front());
      put16(b, 0);  // reserved
      put32(b, 2);  // interface index
      put16(b, 1);  // ARPHRD_ETHER
      b.push_back(static_cast<std::uint8_t>(f.sllPacketType));
      b.push_back(6);
      const std::uint8_t addr[8] = {0x02, 0, 0, 0, 0, 0x01, 0, 0};
      b.insert(b.end(), addr, addr + 8);
      // Tags 0x88A8 and 0x8100 over IPv4 put 0x88A8 in the header's protocol field, then TCI,
      // 0x8100, TCI, 0x0800.
      for (std::size_t i = 0; i < f.vlanTpids.size(); ++i) {
        put16(b, f.vlanTci);
        put16(b, i + 1 < f.vlanTpids.size() ? f.vlanTpids[i + 1] : netType);
      }
      break;
    }
    case Link::kRawIp:
      break;
  }
  b.insert(b.end(), f.linkGap.begin(), f.linkGap.end());
  out.ipOffset = b.size();

  // Transport header and payload first, so that IP knows their size.
  const bool tcp = f.transport == Transport::kTcp;
  std::vector<std::uint8_t> l4;
  std::size_t l4HeaderLen;
  if (tcp) {
    const auto opts = padTo4(f.tcpOptions, "TCP options");
    l4HeaderLen = 20 + opts.size();
    // An override changes only this field. l4HeaderLen keeps the real size, which payloadOffset
    // relies on.
    const std::uint8_t doff = f.tcpDataOffset.value_or(static_cast<std::uint8_t>(l4HeaderLen / 4));
    put16(l4, f.srcPort);
    put16(l4, f.dstPort);
    put32(l4, f.seq);
    put32(l4, f.ack);
    // The header length takes the high nibble and flag bits 8 to 11 the low one. Length 5 with
    // kTcpNs and kTcpAck (0x110) gives bytes 0x51 0x10.
    l4.push_back(static_cast<std::uint8_t>((doff << 4) | ((f.flags >> 8) & 0x0F)));
    l4.push_back(static_cast<std::uint8_t>(f.flags));
    put16(l4, f.window);
    put16(l4, 0);  // checksum, below
    put16(l4, 0);  // urgent pointer
    l4.insert(l4.end(), opts.begin(), opts.end());
  } else {
    l4HeaderLen = 8;
    put16(l4, f.srcPort);
    put16(l4, f.dstPort);
    put16(l4, static_cast<std::uint16_t>(8 + f.payload.size()));
    put16(l4, 0);
  }
  l4.insert(l4.end(), f.payload.begin(), f.payload.end());
  const std::uint8_t l4Proto = tcp ? 6 : 17;

  // Checksum over the pseudo-header and the segment as written.
  {
    // The pseudo-header is summed field by field rather than built. Its zero bytes add nothing, so
    // the same steps serve IPv4 and IPv6.
    std::uint32_t acc = 0;
    acc = sumWords(src.b, v6 ? 16 : 4, acc);
    acc = sumWords(dst.b, v6 ? 16 : 4, acc);
    acc += l4Proto;
    acc += static_cast<std::uint32_t>(l4.size() & 0xFFFF) + static_cast<std::uint32_t>(l4.size() >> 16);
    acc = sumWords(l4.data(), l4.size(), acc);
    std::uint16_t sum = fold(acc);
    // In UDP over IPv4 a zero checksum means none was computed, so a computed zero is sent as
    // 0xFFFF, its equal in one's-complement arithmetic.
    if (!tcp && sum == 0) sum = 0xFFFF;
    // The checksum field sits at offset 16 in TCP and 6 in UDP. It had to be zero while the sum
    // was taken.
    set16(l4, tcp ? 16 : 6, sum);
  }

  if (!v6) {
    const auto opts = padTo4(f.ipOptions, "IP options");
    const std::size_t ipLen = 20 + opts.size();
    const std::size_t start = b.size();
    // Version 4 with no options gives 0x45: five 32-bit words of header.
    b.push_back(static_cast<std::uint8_t>((f.ipVersion.value_or(4) << 4) |
                                          (f.ihl.value_or(static_cast<std::uint8_t>(ipLen / 4)) & 0x0F)));
    b.push_back(0);  // DSCP/ECN
    put16(b, f.ipTotalLength.value_or(static_cast<std::uint16_t>(ipLen + l4.size())));
    put16(b, f.ipId);
    put16(b, 0x4000);  // don't fragment
    b.push_back(f.ttl);
    b.push_back(f.ipProtocol.value_or(l4Proto));
    put16(b, 0);
    b.insert(b.end(), src.b, src.b + 4);
    b.insert(b.end(), dst.b, dst.b + 4);
    b.insert(b.end(), opts.begin(), opts.end());
    // Runs after the whole header is in place and sums it as written, so a header with overridden
    // fields still carries a matching checksum. The range is the real header length, not the ihl
    // override.
    set16(b, start + 10, fold(sumWords(b.data() + start, ipLen)));
  } else {
    std::size_t extLen = 0;
    for (const auto& e : f.ipv6Ext) {
      // The length byte counts 8-byte units after the first, so 255 stands for 2048 bytes, the
      // largest size it can express.
      if (e.length < 8 || e.length % 8 || e.length > 2048) throw std::invalid_argument("bad IPv6 extension length");
      extLen += e.length;
    }
    // Next-header values form a chain: the fixed header names the first extension, each extension
    // names the one after it, and the last names the transport.
    const std::uint8_t first = f.ipv6Ext.empty() ? l4Proto : f.ipv6Ext.front().type;
    b.push_back(static_cast<std::uint8_t>(f.ipVersion.value_or(6) << 4));
    b.push_back(0);
    put16(b, 0x0001);  // flow label
    // Extension headers count as IPv6 payload; the 40-byte fixed header does not.
    put16(b, f.ipv6PayloadLength.value_or(static_cast<std::uint16_t>(extLen + l4.size())));
    b.push_back(f.ipProtocol.value_or(first));
    b.push_back(f.ttl);  // hop limit
    b.insert(b.end(), src.b, src.b + 16);
    b.insert(b.end(), dst.b, dst.b + 16);
    for (std::size_t i = 0; i < f.ipv6Ext.size(); ++i) {
      const auto& e = f.ipv6Ext[i];
      const std::size_t at = b.size();
      b.resize(at + e.length, 0);
      b[at] = i + 1 < f.ipv6Ext.size() ? f.ipv6Ext[i + 1].type : l4Proto;
      // 8 bytes are written as 0, 16 as 1.
      b[at + 1] = static_cast<std::uint8_t>(e.length / 8 - 1);
      if (e.type == kIpv6HopByHop || e.type == kIpv6DestOpts) {
        // PadN over the rest of the header.
        b[at + 2] = 1;
        // Four bytes are already spent: next header, length, and PadN's own type and length. An
        // 8-byte header therefore holds 4 bytes of padding. Other extension types keep a zero
        // body.
        b[at + 3] = static_cast<std::uint8_t>(e.length - 4);
      }
    }
  }

  out.l4Offset = b.size();
  out.payloadOffset = out.l4Offset + l4HeaderLen;
  b.insert(b.end(), l4.begin(), l4.end());
  // Taken before the Ethernet padding, so that padding is not mistaken for payload.
  out.payloadEnd = b.size();
  // A bare IPv4 TCP segment is 14 + 20 + 20 = 54 bytes and grows to 60.
  if (f.link == Link::kEthernet && f.ethernetPad && b.size() < 60) b.resize(60, 0);
  return out;
}

std::vector<std::uint8_t> Build(const Frame& f) { return BuildFrame(f).bytes; }

// base_ is declared before the counters and so is initialised first. Reading base_.seq is
// therefore valid, while client has already been moved from.
TcpFlow::TcpFlow(Frame client, std::uint32_t serverSeq)
    : base_(std::move(client)), clientSeq_(base_.seq), serverSeq_(serverSeq) {
  base_.payload.clear();
}

// Stamps the frame with the current counters, then advances the client's. The acknowledgment
// number stays 0 without the ACK flag, as in the opening SYN.
Frame TcpFlow::fromClient(std::uint16_t flags, std::span<const std::uint8_t> data) {
  Frame f = base_;
  f.flags = flags;
  f.seq = clientSeq_;
  f.ack = (flags & kTcpAck) ? serverSeq_ : 0;
  f.payload.assign(data.begin(), data.end());
  // SYN and FIN take up one sequence number although they carry no data. Unsigned wraparound
  // matches TCP's modulo 2^32 numbering.
  clientSeq_ += static_cast<std::uint32_t>(data.size()) + ((flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
  return f;
}

// Mirrors fromClient with the endpoints swapped. It acknowledges everything the client has sent so
// far, because clientSeq_ is already the next byte expected.
Frame TcpFlow::fromServer(std::uint16_t flags, std::span<const std::uint8_t> data) {
  Frame f = base_;
  std::swap(f.src, f.dst);
  std::swap(f.srcPort, f.dstPort);
  if (f.link == Link::kLinuxSll || f.link == Link::kLinuxSll2) f.sllPacketType = 4;
  f.flags = flags;
  f.seq = serverSeq_;
  f.ack = clientSeq_;
  f.payload.assign(data.begin(), data.end());
  serverSeq_ += static_cast<std::uint32_t>(data.size()) + ((flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
  return f;
}

// With starting numbers 1000 and 50000: SYN has seq 1000, SYN-ACK seq 50000 ack 1001, and the last
// ACK seq 1001 ack 50001.
std::vector<Frame> TcpFlow::Handshake() {
  std::vector<Frame> out;
  out.push_back(fromClient(kTcpSyn, {}));
  out.push_back(fromServer(kTcpSyn | kTcpAck, {}));
  out.push_back(fromClient(kTcpAck, {}));
  return out;
}

// Empty data yields a frame without payload and leaves the sequence number where it was.
Frame TcpFlow::ClientData(std::span<const std::uint8_t> data) { return fromClient(kTcpAck | kTcpPsh, data); }
Frame TcpFlow::ServerData(std::span<const std::uint8_t> data) { return fromServer(kTcpAck | kTcpPsh, data); }
Frame TcpFlow::ClientData(const std::string& data) {
  return ClientData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
Frame TcpFlow::ServerData(const std::string& data) {
  return ServerData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::vector<Frame> TcpFlow::Close() {
  std::vector<Frame> out;
  out.push_back(fromClient(kTcpFin | kTcpAck, {}));
  out.push_back(fromServer(kTcpFin | kTcpAck, {}));
  out.push_back(fromClient(kTcpAck, {}));
  return out;
}

PcapWriter::PcapWriter(int linkType, std::uint32_t snaplen) : linkType_(linkType), snaplen_(snaplen) {}

std::vector<std::uint8_t> PcapWriter::Header() const {
  std::vector<std::uint8_t> h;
  putHost<std::uint32_t>(h, 0xa1b2c3d4);
  putHost<std::uint16_t>(h, 2);
  putHost<std::uint16_t>(h, 4);
  putHost<std::int32_t>(h, 0);   // thiszone
  putHost<std::uint32_t>(h, 0);  // sigfigs
  putHost<std::uint32_t>(h, snaplen_);
  putHost<std::uint32_t>(h, static_cast<std::uint32_t>(linkType_));
  return h;
}

std::vector<std::uint8_t> PcapWriter::Record(std::span<const std::uint8_t> frame, std::int64_t tsSec,
                                             std::uint32_t tsUsec, std::optional<std::uint32_t> origLen) const {
  // The minimum is taken in size_t, before narrowing, so the result cannot exceed snaplen_. A
  // 1514-byte frame with a snaplen of 96 gets caplen 96 and len 1514.
  const std::uint32_t caplen = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), snaplen_));
  std::vector<std::uint8_t> r;
  r.reserve(16 + caplen);
  putHost<std::uint32_t>(r, static_cast<std::uint32_t>(tsSec));
  putHost<std::uint32_t>(r, tsUsec);
  putHost<std::uint32_t>(r, caplen);
  putHost<std::uint32_t>(r, origLen.value_or(static_cast<std::uint32_t>(frame.size())));
  r.insert(r.end(), frame.begin(), frame.begin() + caplen);
  return r;
}

void PcapWriter::Add(std::span<const std::uint8_t> frame, std::int64_t tsSec, std::uint32_t tsUsec,
                     std::optional<std::uint32_t> origLen) {
  auto r = Record(frame, tsSec, tsUsec, origLen);
  records_.insert(records_.end(), r.begin(), r.end());
  ++count_;
}

// Only this overload reads and moves the writer's clock; records added with explicit stamps leave
// it alone.
void PcapWriter::Add(std::span<const std::uint8_t> frame) {
  Add(frame, clockUsec_ / 1000000, static_cast<std::uint32_t>(clockUsec_ % 1000000));
  clockUsec_ += 1000;
}

void PcapWriter::Add(const Frame& frame) { Add(Build(frame)); }

std::vector<std::uint8_t> PcapWriter::Bytes() const {
  auto out = Header();
  out.insert(out.end(), records_.begin(), records_.end());
  return out;
}

// Empty input makes no system call and counts as success. After a failure, part of the data may
// already be written.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PcapWriter::WriteFd(int fd) const { return WriteAll(fd, Bytes()); }

// An existing file is truncated on opening, so a failed write does not leave the old content
// behind.
bool PcapWriter::WriteFile(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteFd(fd);
  // Some file systems report a delayed write error only on close, so it counts as failure.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// ---- MongoDB messages ----

namespace {

// Just enough BSON for a find and its reply.
struct Bson {
  // The first four bytes hold the place of the document length, which done() fills in. Until then
  // b is unfinished.
  std::string b = std::string(4, '\0');
  // Each element starts with its type byte and a NUL-terminated name, so n must not contain a NUL.
  void name(char type, const std::string& n) {
    b += type;
    b += n;
    b += '\0';
  }
  // Shifting the unsigned value gives little-endian output on any host and is well defined for
  // negative numbers.
  void i32(std::int32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
  }
  Bson& str(const std::string& n, const std::string& v) {
    name(0x02, n);
    // The stored length includes the terminating NUL: "shop" is written as 5.
    i32(static_cast<std::int32_t>(v.size() + 1));
    b += v;
    b += '\0';
    return *this;
  }
  Bson& int32(const std::string& n, std::int32_t v) {
    name(0x10, n);
    i32(v);
    return *this;
  }
  Bson& int64(const std::string& n, std::int64_t v) {
    name(0x12, n);
    i32(static_cast<std::int32_t>(v & 0xffffffff));
    i32(static_cast<std::int32_t>(v >> 32));
    return *this;
  }
  Bson& dbl(const std::string& n, double v) {
    name(0x01, n);
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b += static_cast<char>((u >> (8 * i)) & 0xff);
    return *this;
  }
  // The nested document brings its own length and terminator. Type 0x04 makes it an array, whose
  // element names must be "0", "1" and so on.
  Bson& doc(const std::string& n, const Bson& d, char type = 0x03) {
    name(type, n);
    b += d.done();
    return *this;
  }
  // Works on a copy, so b can still be extended afterwards. The length counts itself and the final
  // NUL: an empty document is 05 00 00 00 00.
  std::string done() const {
    std::string out = b + '\0';
    const auto len = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out;
  }
};

// OP_MSG (2013) with one body section.
std::string opMsg(std::int32_t requestId, std::int32_t responseTo, const Bson& body) {
  Bson h;  // reuses the little-endian writer; the 4 leading bytes become the length
  h.b.clear();
  const std::string doc = body.done();
  // Header 16, flags 4, section kind 1, then the document; a 5-byte document makes a 26-byte
  // message.
  h.i32(static_cast<std::int32_t>(16 + 4 + 1 + doc.size()));
  h.i32(requestId);
  h.i32(responseTo);
  h.i32(2013);
  h.i32(0);     // flagBits
  h.b += '\0';  // section kind 0
  return h.b + doc;
}

}  // namespace

std::string MongoFindRequest(std::int32_t requestId, int key, const std::string& db, const std::string& coll) {
  Bson filter;
  filter.str("sku", "sku-" + std::to_string(key));
  Bson cmd;
  // "find" must come first, because the server takes the first field's name as the command.
  cmd.str("find", coll).doc("filter", filter).int32("limit", 1).str("$db", db);
  return opMsg(requestId, 0, cmd);
}

std::string MongoFindReply(std::int32_t requestId, std::int32_t responseTo, int key, const std::string& ns) {
  Bson item;
  // Values follow from the key, so equal keys give equal documents: 142 gives "sku-142", price
  // 51.5, stock 31.
  item.str("sku", "sku-" + std::to_string(key)).dbl("price", 9.5 + key % 100).int32("stock", key % 37);
  Bson batch;
  batch.doc("0", item);
  Bson cursor;
  // Cursor id 0 tells the client that the batch is complete and no getMore follows.
  cursor.doc("firstBatch", batch, 0x04).int64("id", 0).str("ns", ns);
  Bson reply;
  reply.doc("cursor", cursor).dbl("ok", 1.0);
  return opMsg(requestId, responseTo, reply);
}

// ---- many short client connections ----

namespace {

// Letters only: "a".."z", then "ba".. (base 26 with no leading 'a').
std::string letters(std::size_t n) {
  // Digits come out lowest first, hence the insertion at the front. The do-while gives 0 its one
  // letter: 0 is "a", 25 "z", 26 "ba".
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return s;
}

}  // namespace

bool WriteShortClients(std::FILE* out, const ShortClients& opts) {
  PcapWriter w(kDltEthernet, 65535);
  auto header = w.Header();
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  std::int64_t usec = 1700000000LL * 1000000;
  auto emit = [&](const Frame& f) {
    const auto bytes = Build(f);
    const auto rec = w.Record(bytes, usec / 1000000, static_cast<std::uint32_t>(usec % 1000000));
    // Once a write fails, ok stays false and later frames are skipped; the client loop then ends.
    ok = ok && std::fwrite(rec.data(), 1, rec.size(), out) == rec.size();
    usec += opts.stepUsec;
  };
  for (std::size_t i = 0; i < opts.clients && ok; ++i) {
    // 10.0.0.0/8 from 10.0.1.1 on, skipping .0 and .255 host parts.
    const std::size_t n = i + 255;
    Frame f;
    f.src = "10." + std::to_string(n / (254 * 256) % 256) + "." + std::to_string(n / 254 % 256) + "." +
            std::to_string(1 + n % 254);
    f.dst = opts.server;
    f.srcPort = static_cast<std::uint16_t>(32768 + i % 28000);
    f.dstPort = opts.serverPort;
    f.seq = 1000 + static_cast<std::uint32_t>(i);
    TcpFlow flow(f, 50000 + static_cast<std::uint32_t>(i));
    // Handshake, request, reply and close must run in this order, since each call continues from
    // the counters the previous one left.
    for (const auto& h : flow.Handshake()) emit(h);
    const int key = static_cast<int>(i % 100000);
    // Ids run from 1 to 1000000. The reply's own id adds 1000000000, which still fits in 32 signed
    // bits and cannot equal a request id.
    const auto id = static_cast<std::int32_t>(i % 1000000 + 1);
    const std::string db = opts.distinctDatabases ? "db" + letters(i) : "shop";
    emit(flow.ClientData(MongoFindRequest(id, key, db)));
    emit(flow.ServerData(MongoFindReply(id + 1000000000, id, key, db + ".items")));
    for (const auto& c : flow.Close()) emit(c);
  }
  return ok;
}

bool WriteShortClients(const std::string& path, const ShortClients& opts) {
  // Large writes: the file runs to a hundred megabytes and more. The buffer
  // outlives the stream.
  std::vector<char> buf(1 << 20);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  // The buffer must be set before any other operation on the stream.
  std::setvbuf(out, buf.data(), _IOFBF, buf.size());
  bool ok = WriteShortClients(out, opts);
  // Closing flushes what is still buffered, so a full disk may show up only here.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

}  // namespace qz::pcapgen
