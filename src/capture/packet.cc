/*
 * Turns a captured frame into a TcpPacket, formats its endpoints and copies its payload when it
 * must outlive the capture buffer. DecodeFrame compares the captured and original lengths, sets
 * the timestamp, walks the link header to find the IP offset, and hands the remaining bytes to
 * decodeIPv4 or decodeIPv6. Those check the lengths before fillTcp reads the ports, sequence
 * numbers and flags and points Payload into the frame. The first failed check returns its status,
 * by which time some fields may already be written.
 */
#include "capture/packet.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstring>

#include "capture/bitutils.h"

namespace qz::capture {

// Indexed by DecodeStatus, so the order here must match the enum's values.
const char* const kDecodeStatusNames[kNumDecodeStatuses] = {
    "ok", "long", "short", "sll", "eth", "bsd", "unkdlt", "invip4", "invtcp4", "inv4", "invip6", "invtcp6", "inv6",
    "unknown", "sll2"};

const char* DecodeStatusName(unsigned status) {
  return status < kNumDecodeStatuses ? kDecodeStatusNames[status] : "unknown";
}

namespace {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline bool isVlanType(std::uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

// Reads the TCP header at `tcp` (with `avail` bytes left in the frame) and
// the payload of `payloadLen` bytes after it.
void fillTcp(const std::uint8_t* tcp, unsigned tcpLen, unsigned payloadLen, TcpPacket* p) {
  // No bounds are checked here: the callers have already made sure that the header and the
  // payloadLen bytes after it lie within the frame.
  p->Source = be16(tcp);
  p->Dest = be16(tcp + 2);
  p->Seq = be32(tcp + 4);
  p->AckSeq = be32(tcp + 8);
  // The top four bits of this word are the header length and must go: 0x5018 becomes 0x018, PSH
  // and ACK.
  p->Flags = be16(tcp + 12) & 0x1FF;
  p->Payload = std::span<const std::uint8_t>(tcp + tcpLen, payloadLen);
}

std::uint8_t decodeIPv4(const std::uint8_t* ip, std::size_t avail, TcpPacket* p) {
  if (avail < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return kDecodeInvIP4;
  const unsigned ipLen = (ip[0] & 0x0F) * 4u;
  if (ipLen < 20 || avail < ipLen) return kDecodeInvIP4;
  if (avail < ipLen + 20) return kDecodeInvTcp4;
  const std::uint8_t* tcp = ip + ipLen;
  const unsigned tcpLen = (tcp[12] >> 4) * 4u;
  if (tcpLen < 20 || avail < ipLen + tcpLen) return kDecodeInvTcp4;
  // The payload length comes from the IP total, not from avail: total 60 with a 20-byte IP header
  // and a 32-byte TCP header leaves 8 bytes, even in a frame padded beyond that.
  const unsigned total = be16(ip + 2);
  // A total length past the captured bytes would make the payload run off
  // the frame; padding after a short segment is simply ignored.
  if (total < ipLen + tcpLen || total > avail) return kDecodeInv4;
  p->IsIPv4 = true;
  p->DstAddr0 = le32(ip + 16);
  p->DstAddr1 = p->DstAddr2 = p->DstAddr3 = 0;
  p->SrcAddr0 = le32(ip + 12);
  p->SrcAddr1 = p->SrcAddr2 = p->SrcAddr3 = 0;
  p->HeaderLen = static_cast<std::uint16_t>(ipLen + tcpLen);
  fillTcp(tcp, tcpLen, total - ipLen - tcpLen, p);
  return kDecodeOk;
}

std::uint8_t decodeIPv6(const std::uint8_t* ip, std::size_t avail, TcpPacket* p) {
  // The next header must be TCP directly, so a packet with extension headers ends as
  // kDecodeInvIP6.
  if (avail < 40 || (ip[0] >> 4) != 6 || ip[6] != 6) return kDecodeInvIP6;
  if (avail < 40 + 20) return kDecodeInvTcp6;
  const std::uint8_t* tcp = ip + 40;
  const unsigned tcpLen = (tcp[12] >> 4) * 4u;
  if (tcpLen < 20 || avail < 40 + tcpLen) return kDecodeInvTcp6;
  // Unlike the IPv4 total, this length excludes the 40-byte IP header: 52 with a 32-byte TCP
  // header leaves 20 bytes of payload.
  const unsigned plen = be16(ip + 4);
  if (plen < tcpLen || 40u + plen > avail) return kDecodeInv6;
  p->IsIPv4 = false;
  p->SrcAddr0 = le32(ip + 8);
  p->SrcAddr1 = le32(ip + 12);
  p->SrcAddr2 = le32(ip + 16);
  p->SrcAddr3 = le32(ip + 20);
  p->DstAddr0 = le32(ip + 24);
  p->DstAddr1 = le32(ip + 28);
  p->DstAddr2 = le32(ip + 32);
  p->DstAddr3 = le32(ip + 36);
  p->HeaderLen = static_cast<std::uint16_t>(40 + tcpLen);
  fillTcp(tcp, tcpLen, plen - tcpLen, p);
  return kDecodeOk;
}

enum class Net { kIPv4, kIPv6 };

}  // namespace

bool LinkTypeSupported(int dlt) {
  switch (dlt) {
    case kDltNull:
    case kDltEthernet:
    case kDltLinuxSll:
    case kDltLinuxSll2:
    case kDltRaw:
    case kDltRawBsd:
    case kLinktypeRaw:
      return true;
    default:
      return false;
  }
}

std::uint8_t DecodeFrame(std::int64_t tsSec, std::int64_t tsUsec, std::uint32_t caplen, std::uint32_t len,
                         const std::uint8_t* bytes, int dlt, TcpPacket* p) {
  // In a cooked capture caplen may exceed len by exactly the 16-byte pseudo header, so 76 against
  // 60 passes; other differences are refused.
  if (caplen != len && !(dlt == kDltLinuxSll && caplen == len + 16)) {
    return caplen < len ? kDecodeShort : kDecodeLong;
  }

  // Moves whole seconds out of tsUsec: 1,500,000 adds one second and leaves 500,000,000 ns. A
  // negative value borrows a second, so -1 becomes 999,999,000 ns of the second before.
  std::int64_t ns = tsUsec * 1000;
  std::int64_t sec = tsSec + ns / 1'000'000'000;
  ns %= 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --sec;
  }
  p->Timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(ns)));
  p->IsIPv4 = true;

  const std::size_t n = caplen;
  std::size_t pos = 0;  // start of the current (possibly VLAN-shifted) link header
  std::size_t ipOff = 0;
  Net net = Net::kIPv4;

  switch (dlt) {
    case kDltLinuxSll:
      for (;;) {
        if (pos + 16 > n) return kDecodeSll;
        const std::uint16_t proto = be16(bytes + pos + 14);
        if (proto == 0x0800) {
          ipOff = pos + 16;
          break;
        }
        if (proto == 0x86DD) {
          net = Net::kIPv6;
          ipOff = pos + 16;
          break;
        }
        if (isVlanType(proto)) {
          // Moving pos by one tag puts the inner type where the outer one was read: with a single
          // tag it is at byte 18, and IP starts at 20. The next pass checks the bounds again.
          pos += 4;
          continue;
        }
        // An unknown 4-byte tag in front of IP.
        if (pos + 20 > n) return kDecodeSll;
        const std::uint16_t next = be16(bytes + pos + 18);
        if (next == 0x0800 || next == 0x86DD) {
          pos += 4;
          continue;
        }
        return kDecodeSll;
      }
      break;
    case kDltEthernet:
      for (;;) {
        if (pos + 14 > n) return kDecodeEth;
        const std::uint16_t type = be16(bytes + pos + 12);
        if (type == 0x0800) {
          ipOff = pos + 14;
          break;
        }
        if (type == 0x86DD) {
          net = Net::kIPv6;
          ipOff = pos + 14;
          break;
        }
        if (type == 0x0000) {
          // Type zero is taken as two more bytes before an IPv4 header. Only 14 bytes were
          // checked, so ipOff can pass n here; the test after the switch catches that.
          ipOff = pos + 16;
          break;
        }
        if (isVlanType(type)) {
          pos += 4;
          continue;
        }
        return kDecodeEth;
      }
      break;
    case kDltLinuxSll2: {
      // The protocol leads the 20-byte header; VLAN tags (TCI, next type)
      // and unknown 4-byte tags follow it, as in version 1.
      if (n < 20) return kDecodeSll2;
      std::uint16_t proto = be16(bytes);
      pos = 20;
      for (;;) {
        if (proto == 0x0800) break;
        if (proto == 0x86DD) {
          net = Net::kIPv6;
          break;
        }
        if (pos + 4 > n) return kDecodeSll2;
        const std::uint16_t next = be16(bytes + pos + 2);
        // After a VLAN type, whatever follows is left for the next pass to judge; after an unknown
        // type the tag is skipped only if IP comes next.
        if (!isVlanType(proto) && next != 0x0800 && next != 0x86DD) return kDecodeSll2;
        proto = next;
        pos += 4;
      }
      ipOff = pos;
      break;
    }
    case kDltRaw:
    case kDltRawBsd:
    case kLinktypeRaw:
      // No link header: the version nibble names the network layer; a frame
      // that is neither is refused by the IPv4 checks.
      if (n > 0 && (bytes[0] >> 4) == 6) net = Net::kIPv6;
      break;
    case kDltNull: {
      if (n < 4) return kDecodeBsd;
      std::uint32_t family;
      std::memcpy(&family, bytes, 4);  // host order, as the capturing machine wrote it
      if (family == 2) {
        net = Net::kIPv4;
      } else if (family == 24 || family == 28 || family == 30) {
        net = Net::kIPv6;
      } else {
        return kDecodeBsd;
      }
      ipOff = 4;
      break;
    }
    default:
      return kDecodeUnknownDlt;
  }

  // Keeps n - ipOff from wrapping to a huge unsigned length, which would defeat the length checks
  // in the IP decoders.
  if (ipOff > n) return net == Net::kIPv4 ? kDecodeInvIP4 : kDecodeInvIP6;
  if (net == Net::kIPv4) return decodeIPv4(bytes + ipOff, n - ipOff, p);
  return decodeIPv6(bytes + ipOff, n - ipOff, p);
}

std::uint8_t NewPacketAllocless(const pcap_pkthdr* h, const std::uint8_t* bytes, int dlt, TcpPacket* p) {
  return DecodeFrame(h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len, bytes, dlt, p);
}

namespace {

// Decimal digits of v at p; returns the end. Decoders name the client of
// every new connection, so this stays clear of printf.
char* putDecimal(char* p, unsigned v) {
  // Ten digits hold the largest 32-bit value, 4294967295. They come out lowest first and are
  // copied back in reverse; the do-while makes zero print as "0".
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

std::string endpoint(bool v4, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                     std::uint16_t port) {
  std::uint8_t b[16];
  // Undoes le32: the low byte of each word comes first, so 0x0100007F gives 127, 0, 0, 1.
  const std::uint32_t words[4] = {a0, a1, a2, a3};
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) b[w * 4 + k] = static_cast<std::uint8_t>(words[w] >> (8 * k));
  char buf[INET6_ADDRSTRLEN + 16];
  if (v4) {
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      p = putDecimal(p, b[i]);
      *p++ = i < 3 ? '.' : ':';
    }
    p = putDecimal(p, port);
    return std::string(buf, p);
  }
  char addr[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, b, addr, sizeof addr)) addr[0] = '\0';
  std::snprintf(buf, sizeof buf, "[%s]:%d", addr, port);
  return buf;
}

}  // namespace

std::string TcpPacket::GetSrc() const {
  return endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

TcpPacket TcpPacket::Save() const {
  TcpPacket copy = *this;
  if (Saved) return copy;
  if (Payload.empty()) {
    copy.storage_.reset();
  } else {
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(Payload.size());
    std::memcpy(buf.get(), Payload.data(), Payload.size());
    // Must come before the move below, which leaves buf null.
    copy.Payload = std::span<const std::uint8_t>(buf.get(), Payload.size());
    copy.storage_ = std::move(buf);
  }
  copy.Saved = true;
  return copy;
}

std::string Stat::String() const {
  std::uint64_t errs = 0;
  for (const auto& [name, count] : DecodeErr) errs += count;
  char buf[256];
  std::snprintf(buf, sizeof buf, "Captured: %u\nDecodeErr: %llu\nReceived: %u\nDropped: %u\nIfDropped: %u", Captured,
                static_cast<unsigned long long>(errs), Received, Dropped, IfDropped);
  return buf;
}

CSlice GetCSlice(std::span<const std::uint8_t> in) {
  // data() may be null for an empty span, and memchr must not be given null.
  if (in.empty()) return {};
  const void* z = std::memchr(in.data(), 0, in.size());
  if (!z) return {};
  // For the bytes 61 62 00 63 the result is the first two; a leading zero gives an empty slice
  // with ok still true.
  return {in.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - in.data())), true};
}

}  // namespace qz::capture
