// One direction of a tracked connection (tcpStream) and the reader that
// protocol decoders use to read it (TcpReader).
//
// A stream holds the packets of one turn - what one side sent while the
// other stayed silent - in sequence order. Bytes are read in place from the
// packets' payloads; nothing is gathered into one buffer. A reader only ever
// reads the *readable run* from its position: the rest of the current packet
// and then each next packet while it carries the same acknowledgement number
// and starts exactly where the previous one ended (a missing segment or a new
// turn ends the run). Sequence numbers are unsigned 32-bit values: additions
// wrap, and order is taken modulo 2^32 (SeqBefore), so that a stream goes on
// across the wrap, which a long-lived connection reaches every 4 GiB.
//
// A TcpReader is valid only during the decoder call it is passed to. The
// decoder may shorten the stream's packet list during that call (drop what
// it consumed); the reader holds no lock and no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/packet.h"

namespace qz::tcp {

using capture::TcpPacket;

// Whether sequence number a comes before b: b lies less than 2^31 ahead.
constexpr bool SeqBefore(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

struct tcpStream {
  // The turn's packets in sequence order; each owns its payload except
  // transiently while a decoder is called with the capture record itself.
  std::vector<TcpPacket> packets;
  std::uint32_t lastAck = 0;  // AckSeq of the latest turn in this direction
  std::uint32_t lastSeq = 0;  // highest Seq appended in this direction

  bool Empty() const { return packets.empty(); }
  void Clear() { packets.clear(); }
  // Drops the first n packets (all of them when n is larger).
  void DropFront(std::size_t n);
};

// A saved reader position.
struct Offset {
  std::uint32_t packetIx = 0;
  std::uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  bool operator==(const Offset&) const = default;
};

// What a short read or a failed search reports besides the count.
struct IoResult {
  std::size_t n = 0;
  bool eof = false;  // end of input: not enough readable bytes
  explicit operator bool() const { return !eof; }
};

class TcpReader {
 public:
  explicit TcpReader(tcpStream& s) : stream_(&s) {}

  struct Stats {
    std::size_t packetsLeft = 0;      // packets from the position on, less the current one when read to its end
    std::size_t readablePackets = 0;  // packets of the readable run with unread bytes
    std::size_t readableBytes = 0;    // bytes of the readable run
  };

  // Copies up to buf.size() bytes. With fewer readable, returns the count
  // copied and eof and leaves the position where it was; otherwise advances.
  IoResult Read(std::span<std::uint8_t> buf);
  // One byte, or nullopt at the end of the run or of the stream.
  std::optional<std::uint8_t> ReadByte();
  // The bytes up to and including the first `delim` in the readable run, and
  // advances; nullopt (position unchanged) when the run has no `delim`.
  std::optional<std::vector<std::uint8_t>> ReadBytes(std::uint8_t delim);
  // The same for a delimiter of several bytes. An empty delimiter returns an
  // empty list; a match that spans a gap or a new turn is end of input.
  std::optional<std::vector<std::uint8_t>> ReadMultiBytes(std::span<const std::uint8_t> delim);
  // whence 0: from the stream start (the position is first set to (0, 0));
  // 1: from the current position; other values: eof with count 0. Skips
  // `distance` bytes; with fewer readable returns the count skipped and eof
  // and keeps the position it had before the skip.
  IoResult Seek(std::int64_t distance, int whence);
  Stats PayloadStats() const;
  // The next n bytes in place when they all lie in the current packet (the
  // position does not move); empty otherwise. Valid as long as the reader.
  std::span<const std::uint8_t> Contiguous(std::size_t n) const;

  std::uint32_t Ix() const { return ix_; }
  std::uint32_t Ofs() const { return offset_; }
  Offset Position() const { return {ix_, offset_}; }
  // Moves to a saved position after checking it against the stream
  // (validateStream; panics when it does not fit).
  void SetPosition(const Offset& o);

  // The live stream: a decoder drops what it consumed from here.
  tcpStream& Stream() { return *stream_; }
  std::vector<TcpPacket>& Packets() { return stream_->packets; }
  // Drops the packets before the current one; the position stays on the
  // same byte (its index becomes 0).
  void DiscardBefore();
  // Empties the stream and moves to (0, 0).
  void DiscardAll();

 private:
  struct Pos {
    std::size_t ix;
    std::size_t ofs;
  };
  // Walks up to `want` bytes of the readable run from the position, handing
  // each chunk to `sink` (may be null). Returns the count walked and where it
  // ended.
  template <class Sink>
  std::size_t walk(std::size_t want, Pos& end, Sink&& sink) const;
  // Index of the packet after `k` if it continues the run started at `first`.
  bool continues(std::size_t first, std::size_t k) const;

  tcpStream* stream_;
  std::uint32_t ix_ = 0;
  std::uint32_t offset_ = 0;
};

// Consistency check of a saved position: passes at (len(packets), 0) and
// for any position inside a packet; otherwise panics.
void validateStream(const std::vector<TcpPacket>& packets, std::uint32_t ix, std::uint32_t offset);

}  // namespace qz::tcp
