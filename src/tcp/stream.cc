/*
 * Reads a stream of captured packets as if it were continuous bytes. The reader's position is a
 * packet index and an offset in that packet's payload, and walk() moves over packet borders only
 * while continues() finds no gap. Read, Seek and the delimiter searches build on it and advance
 * only when the whole request can be met. Consumed packets stay in the stream until a Discard call
 * drops them, which renumbers those that remain.
 */
#include "tcp/stream.h"

#include <atomic>
#include <cstring>

#include "core/task.h"
#include "log/log.h"

namespace qz::tcp {

void tcpStream::DropFront(std::size_t n) {
  if (n >= packets.size()) {
    packets.clear();
  } else {
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Packet k + 1 continues the run if it acknowledges the same data as the run's first packet and
// starts where packet k ends. The sum wraps at 32 bits like TCP sequence numbers: 4294967290 plus
// 10 bytes gives 4.
bool TcpReader::continues(std::size_t first, std::size_t k) const {
  const auto& ps = stream_->packets;
  if (k + 1 >= ps.size()) return false;
  const TcpPacket& prev = ps[k];
  const TcpPacket& next = ps[k + 1];
  return next.AckSeq == ps[first].AckSeq &&
         next.Seq == static_cast<std::uint32_t>(prev.Seq + static_cast<std::uint32_t>(prev.Payload.size()));
}

// Hands up to want bytes to sink piece by piece without moving the reader; end is the position
// after the last one. With payloads of 5 and 7 bytes, offset 3 and want 6, it passes 2 bytes, then
// 4, and end is {1, 4}.
template <class Sink>
std::size_t TcpReader::walk(std::size_t want, Pos& end, Sink&& sink) const {
  const auto& ps = stream_->packets;
  end = {ix_, offset_};
  if (want == 0 || ix_ >= ps.size()) return 0;
  const std::size_t first = ix_;
  std::size_t k = ix_;
  std::size_t ofs = offset_;
  std::size_t done = 0;
  for (;;) {
    const auto& payload = ps[k].Payload;
    const std::size_t left = ofs < payload.size() ? payload.size() - ofs : 0;
    const std::size_t take = std::min(want - done, left);
    if (take > 0) sink(payload.data() + ofs, take);
    done += take;
    end = {k, ofs + take};
    // A request that ends exactly with a payload leaves end at {k, size}, not at the next packet,
    // so the next read still checks that the packets join.
    if (done == want || !continues(first, k)) return done;
    ++k;
    ofs = 0;
  }
}

IoResult TcpReader::Read(std::span<std::uint8_t> buf) {
  Pos end{};
  std::uint8_t* out = buf.data();
  const std::size_t n = walk(buf.size(), end, [&out](const std::uint8_t* p, std::size_t len) {
    std::memcpy(out, p, len);
    out += len;
  });
  // On a short read the position stays, so the caller can retry when more packets have come, but
  // buf may already hold the first n bytes.
  if (n < buf.size()) return {n, true};
  ix_ = static_cast<std::uint32_t>(end.ix);
  offset_ = static_cast<std::uint32_t>(end.ofs);
  return {n, false};
}

std::optional<std::uint8_t> TcpReader::ReadByte() {
  std::uint8_t b = 0;
  if (!Read(std::span<std::uint8_t>(&b, 1))) return std::nullopt;
  return b;
}

IoResult TcpReader::Seek(std::int64_t distance, int whence) {
  if (whence == 0) {
    // The rewind comes before the distance is checked, so a failed seek from the start leaves the
    // reader at the start.
    ix_ = offset_ = 0;
  } else if (whence != 1) {
    return {0, true};
  }
  if (distance < 0) return {0, true};
  const auto want = static_cast<std::size_t>(distance);
  Pos end{};
  const std::size_t n = walk(want, end, [](const std::uint8_t*, std::size_t) {});
  if (n < want) return {n, true};
  ix_ = static_cast<std::uint32_t>(end.ix);
  offset_ = static_cast<std::uint32_t>(end.ofs);
  return {n, false};
}

std::optional<std::vector<std::uint8_t>> TcpReader::ReadBytes(std::uint8_t delim) {
  return ReadMultiBytes(std::span<const std::uint8_t>(&delim, 1));
}

// Returns the bytes up to and including the delimiter: "ab;;cd" with ";;" gives "ab;;". An empty
// delimiter gives an empty result, not a failure.
std::optional<std::vector<std::uint8_t>> TcpReader::ReadMultiBytes(std::span<const std::uint8_t> delim) {
  if (delim.empty()) return std::vector<std::uint8_t>{};
  const auto& ps = stream_->packets;
  if (ix_ >= ps.size()) return std::nullopt;

  // Does the rest of the delimiter follow the byte at (k, o)? The comparison
  // walks the packets as they lie, gaps or not; the read below decides
  // whether the match is usable.
  auto restMatches = [&](std::size_t k, std::size_t o) {
    std::size_t i = 1;
    ++o;
    while (i < delim.size()) {
      while (k < ps.size() && o >= ps[k].Payload.size()) {
        ++k;
        o = 0;
      }
      if (k >= ps.size()) return false;
      if (ps[k].Payload[o] != delim[i]) return false;
      ++i;
      ++o;
    }
    return true;
  };

  const std::size_t first = ix_;
  std::size_t k = ix_;
  std::size_t o = offset_;
  // Counts the bytes from the reader's position to (k, o), and so sizes the result once a match is
  // found.
  std::size_t distance = 0;
  for (;;) {
    const auto& payload = ps[k].Payload;
    if (o < payload.size()) {
      const void* hit = std::memchr(payload.data() + o, delim[0], payload.size() - o);
      if (hit) {
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - payload.data());
        distance += at - o;
        if (delim.size() == 1 || restMatches(k, at)) {
          std::vector<std::uint8_t> out(distance + delim.size());
          // Reads from the unmoved position, and fails if the delimiter itself lies across a gap.
          if (!Read(out)) return std::nullopt;
          return out;
        }
        // Restart the search at the byte after the candidate.
        distance += 1;
        o = at + 1;
        continue;
      }
      distance += payload.size() - o;
    }
    if (!continues(first, k)) return std::nullopt;
    ++k;
    o = 0;
  }
}

TcpReader::Stats TcpReader::PayloadStats() const {
  const auto& ps = stream_->packets;
  Stats st;
  if (ix_ >= ps.size()) return st;
  const std::size_t len = ps[ix_].Payload.size();
  const bool hasUnread = offset_ < len;
  st.readableBytes = hasUnread ? len - offset_ : 0;
  st.readablePackets = hasUnread ? 1 : 0;
  for (std::size_t k = ix_; continues(ix_, k); ++k) {
    st.readableBytes += ps[k + 1].Payload.size();
    ++st.readablePackets;
  }
  // Packets beyond a gap count too, but not a current one that is read to its end. With payloads
  // of 5, 7 and 4, offset 5 in the first and a gap before the third, this gives 2, with 7 bytes
  // readable.
  st.packetsLeft = ps.size() - ix_ - (hasUnread ? 0 : 1);
  return st;
}

// Gives a view into the current payload without copying or moving. An empty result can mean that
// the bytes are spread over several packets, where Read may still succeed.
std::span<const std::uint8_t> TcpReader::Contiguous(std::size_t n) const {
  const auto& ps = stream_->packets;
  if (n == 0 || ix_ >= ps.size()) return {};
  const auto& payload = ps[ix_].Payload;
  // The offset is compared first because the unsigned subtraction would otherwise wrap.
  if (offset_ > payload.size() || payload.size() - offset_ < n) return {};
  return payload.subspan(offset_, n);
}

void TcpReader::SetPosition(const Offset& o) {
  // Validated before anything is assigned, so a throw leaves the position as it was.
  validateStream(stream_->packets, o.packetIx, o.packetOffset);
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
}

// The current packet is kept even when read to its end, so offset_ stays valid. Offsets saved
// earlier do not, because the indexes shift: at packet 2 of 5, three remain and the position
// becomes packet 0.
void TcpReader::DiscardBefore() {
  if (ix_ == 0) return;
  stream_->DropFront(ix_);
  ix_ = 0;
  if (stream_->packets.empty()) offset_ = 0;
}

void TcpReader::DiscardAll() {
  stream_->Clear();
  ix_ = offset_ = 0;
}

void validateStream(const std::vector<TcpPacket>& packets, std::uint32_t ix, std::uint32_t offset) {
  // The end of the stream is a valid position, but only with offset 0: for three packets {3, 0}
  // passes and {3, 1} throws. An offset equal to the payload size is also accepted, as reads can
  // stop there.
  if (offset == 0 && ix == packets.size()) return;
  if (ix >= packets.size()) {
    throw core::Panic(log::Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix, packets.size(), offset));
  }
  if (offset > packets[ix].Payload.size()) {
    throw core::Panic(log::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix,
                                   packets.size(), offset, packets[ix].Payload.size()));
  }
}

}  // namespace qz::tcp
