// Stream reassembly: where an arriving packet goes in its stream and when
// the connection's decoder is called.
#include <algorithm>

#include "log/log.h"
#include "tcp/connection.h"

namespace qz::tcp {

namespace {

// A packet that keeps its header but drops its payload bytes, releasing the
// storage it held.
TcpPacket withoutPayload(const TcpPacket& p) {
  TcpPacket empty = p;
  empty.Payload = {};
  empty.Saved = false;
  return empty.Save();
}

// Packets this many beyond the readable run make an unforced partial
// delivery give up on the gap in front of them.
constexpr std::size_t kGapGiveUp = 17;

// Most packets arrive in order: appending is the common case and keeps the
// vector's general insert off the per-packet path.
void putAt(tcpStream& s, std::size_t pos, TcpPacket p) {
  if (pos == s.packets.size()) {
    s.packets.push_back(std::move(p));
  } else {
    s.packets.insert(s.packets.begin() + static_cast<std::ptrdiff_t>(pos), std::move(p));
  }
}

}  // namespace

DecoderResponse tcpConnection::callDecoder(bool requestSide, TimePoint time, TcpReader* reader) {
  if (!handler) return DecoderResponse::kConsumed;
  return requestSide ? handler->OnRequest(time, reader) : handler->OnResponse(time, reader);
}

void tcpConnection::ownPayloads(tcpStream& s) {
  for (auto& p : s.packets) {
    if (!p.Saved) p = p.Save();
  }
}

void tcpConnection::dropStreams() {
  request.Clear();
  response.Clear();
}

tcpConnection::PushResult tcpConnection::pushPacket(const TcpPacket& packet, const StreamPolicy& policy) {
  const bool isReq = packet.IsRequest;
  tcpStream& me = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  const int limit = policy.streamLengthLimit;
  std::size_t pos = 0;

  if (!other.Empty() || packet.AckSeq != me.lastAck || (isReq && processingResponse)) {
    // A new turn: what is pending belongs to the previous one.
    const bool meHad = !me.Empty();
    if (meHad || !other.Empty()) {
      if (isReq || meHad || processingResponse) {
        pushFIN(policy, Stamp::kLastPacket, FlushScope::kBoth);
      } else {
        // The first response packet while request packets wait: when they
        // add up to what this packet acknowledges the request is complete
        // and only it is flushed. The turn began where the previous response
        // turn's acknowledgement stood; what lies before the first waiting
        // packet the decoder has already consumed (an earlier message of the
        // same turn).
        TcpReader r(request);
        const std::uint32_t acked = packet.AckSeq - me.lastAck;
        const std::uint32_t consumed = request.packets.front().Seq - me.lastAck;
        const bool complete = me.lastAck == 0 || (SeqBefore(me.lastAck, packet.AckSeq) && consumed <= acked &&
                                                  r.PayloadStats().readableBytes == acked - consumed);
        pushFIN(policy, Stamp::kLastPacket, complete ? FlushScope::kRequestOnly : FlushScope::kBoth);
      }
      if (isReq) {
        if (handler) handler->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (meHad || processingResponse) {
        if (handler) handler->OnReset();
        processingResponse = false;
      }
    } else if (isReq || processingResponse) {
      if (isReq != processingResponse && packet.AckSeq != me.lastAck) pushFIN(policy, Stamp::kLastPacket, FlushScope::kBoth);
      if (handler) handler->OnReset();
      processingResponse = false;
    }
    other.Clear();
    me.Clear();
    me.lastAck = packet.AckSeq;
    me.lastSeq = packet.Seq;
    pos = 0;
  } else {
    std::size_t n = me.packets.size();
    if (limit > 0 && n == static_cast<std::size_t>(limit) && !me.packets.front().Payload.empty()) {
      if (counters) counters->limitCuts.fetch_add(1, std::memory_order_relaxed);
      if (sendPartialPayload(isReq ? Direction::kRequest : Direction::kResponse, Urgency::kForce,
                             Stamp::kLastPacket) != Partial::kWaiting) {
        n = me.packets.size();
      }
    }
    if (limit > 0 && n >= static_cast<std::size_t>(limit)) {
      std::uint64_t dropped = packet.Payload.empty() ? 0 : 1;
      if (!me.packets.front().Payload.empty()) {
        for (auto& p : me.packets) {
          if (!p.Payload.empty()) ++dropped;
          p = withoutPayload(p);
        }
      }
      if (counters && dropped > 0) counters->limitDrops.fetch_add(dropped, std::memory_order_relaxed);
      return {};
    }
    if (n > 0 && SeqBefore(me.packets.back().Seq, packet.Seq)) {
      pos = n;
      me.lastSeq = packet.Seq;
    } else if (n > 0) {
      auto it = std::lower_bound(me.packets.begin(), me.packets.end(), packet.Seq,
                                 [](const TcpPacket& p, std::uint32_t seq) { return SeqBefore(p.Seq, seq); });
      pos = static_cast<std::size_t>(it - me.packets.begin());
      if (me.packets[pos].Seq == packet.Seq) return {};  // duplicate
      if (pos == 0) {
        // Older than everything queued: the decoder starts over with it.
        pushFIN(policy, Stamp::kNone, FlushScope::kBoth);
        if (handler) handler->OnClear();
        processingResponse = false;
        other.Clear();
        me.Clear();
        nextSequenceNumber = 0;
      }
    } else {
      if (me.lastSeq != 0 && me.lastSeq == packet.Seq) return {};  // retransmission of the last one
      me.lastSeq = packet.Seq;
      pos = 0;
    }
  }

  if (packet.Flags & capture::kTcpSyn) {
    pushFIN(policy, Stamp::kNone, FlushScope::kBoth);
    if (handler) handler->OnClear();
    processingResponse = false;
    if (isReq) nextSequenceNumber = packet.Seq + 1;
    return {};
  }

  PushResult res;
  if (isReq) {
    if (pos > 0) {
      putAt(me, pos, packet.Saved ? packet : packet.Save());
      res = {true, false};
    } else {
      putAt(me, pos, packet);
      TcpReader reader(me);
      switch (callDecoder(true, packet.Timestamp, &reader)) {
        case DecoderResponse::kNeedMoreData:
          ownPayloads(me);
          res = {true, false};
          break;
        case DecoderResponse::kEncrypted:
          me.Clear();
          res = {false, true};
          break;
        default:
          me.Clear();
          res = {false, false};
          break;
      }
    }
    other.Clear();
    processingResponse = false;
    const std::uint32_t end = packet.Seq + static_cast<std::uint32_t>(packet.Payload.size());
    // Never moved back by an older segment (0: nothing is pending yet).
    if (end == packet.Seq || nextSequenceNumber == 0 || SeqBefore(nextSequenceNumber, end)) nextSequenceNumber = end;
    return res;
  }

  if (packet.AckSeq == nextSequenceNumber) {
    // It answers the whole pending request.
    if (pos > 0) {
      putAt(me, pos, packet.Saved ? packet : packet.Save());
      res = {true, false};
    } else {
      putAt(me, pos, packet);
      TcpReader reader(me);
      if (callDecoder(false, packet.Timestamp, &reader) == DecoderResponse::kConsumed) {
        me.Clear();
        res = {false, false};
      } else {
        ownPayloads(me);
        res = {true, false};
      }
    }
    other.Clear();
    processingResponse = true;
    return res;
  }

  if (!me.Empty() || !other.Empty()) {
    log::Debugf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
        nextSequenceNumber, packet.AckSeq, pos, me.packets.size(), other.packets.size());
  }
  pushFIN(policy, Stamp::kLastPacket, FlushScope::kBoth);
  if (handler) handler->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  return {};
}

Partial tcpConnection::sendPartialPayload(Direction side, Urgency urgency, Stamp stamp) {
  const bool requestSide = side == Direction::kRequest;
  tcpStream& s = requestSide ? request : response;
  bool force = urgency == Urgency::kForce;
  bool withTime = stamp == Stamp::kLastPacket;
  // Runs as a loop rather than recursing once per cut, so a long stream
  // (limit off) cannot exhaust the stack; after a cut, waiting counts as
  // delivered.
  bool nested = false;
  for (;;) {
    if (s.Empty()) return Partial::kEmpty;
    TcpReader reader(s);
    const TcpReader::Stats st = reader.PayloadStats();
    const std::size_t n = s.packets.size();
    const std::size_t r = st.readablePackets;
    // Requests always carry the capture time of their last readable packet:
    // their events take it as their time, and the zero time would date them
    // 1970 (and make their reply's duration decades long). A response handed
    // on without time, after a cut, has no known end.
    const TimePoint t =
        (withTime || requestSide) && r > 0 ? s.packets[r - 1 + (n - st.packetsLeft)].Timestamp : TimePoint{};
    callDecoder(requestSide, t, &reader);
    processingResponse = !requestSide;
    if (s.packets.size() != n) return s.Empty() ? Partial::kEmpty : Partial::kDelivered;

    // The decoder took nothing.
    if (!force && st.packetsLeft - r < kGapGiveUp) return nested ? Partial::kDelivered : Partial::kWaiting;
    // Give up on the readable run (and an exhausted first packet) and tell
    // the decoder the data was cut.
    s.DropFront((n - st.packetsLeft) + r);
    if (counters) {
      counters->gaps.fetch_add(1, std::memory_order_relaxed);
      counters->gapBytes.fetch_add(st.readableBytes, std::memory_order_relaxed);
    }
    if (handler) handler->OnGap(side, t, st.readableBytes);
    processingResponse = !requestSide;
    if (s.Empty()) return Partial::kEmpty;
    force = false;
    withTime = false;
    nested = true;
  }
}

void tcpConnection::pushFIN(const StreamPolicy& policy, Stamp stamp, FlushScope scope) {
  if (!policy.reportIncompletePayload) {
    dropStreams();
    return;
  }
  const bool requestHad = !request.Empty();
  if (requestHad) {
    for (Stamp t = stamp; sendPartialPayload(Direction::kRequest, Urgency::kForce, t) != Partial::kEmpty;) {
      t = Stamp::kNone;
    }
    request.Clear();
  }
  if (scope == FlushScope::kBoth) {
    if (!requestHad && !response.Empty()) {
      for (Stamp t = stamp; sendPartialPayload(Direction::kResponse, Urgency::kForce, t) != Partial::kEmpty;) {
        t = Stamp::kNone;
      }
    }
    callDecoder(false, TimePoint{}, nullptr);
  }
  response.Clear();
}

}  // namespace qz::tcp
