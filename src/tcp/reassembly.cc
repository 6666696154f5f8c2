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

tcpConnection::PushResult tcpConnection::pushPacket(const TcpPacket& packet, bool reportIncompletePayload,
                                                    bool captureResponses) {
  const bool isReq = packet.IsRequest;
  tcpStream& me = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  const int limit = StreamLengthLimit();
  std::size_t pos = 0;

  if (!other.Empty() || packet.AckSeq != me.lastAck || (isReq && processingResponse)) {
    // A new turn: what is pending belongs to the previous one.
    const bool meHad = !me.Empty();
    if (meHad || !other.Empty()) {
      if (isReq || meHad || processingResponse) {
        pushFIN(reportIncompletePayload, true, false);
      } else {
        // The first response packet while request packets wait: when they
        // add up to what this packet acknowledges the request is complete
        // and only it is flushed.
        TcpReader r(request);
        const std::uint32_t acked = packet.AckSeq - me.lastAck;
        const bool complete =
            me.lastAck == 0 || (packet.AckSeq > me.lastAck && r.PayloadStats().readableBytes == acked);
        pushFIN(reportIncompletePayload, true, complete);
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
      if (isReq != processingResponse && packet.AckSeq != me.lastAck) pushFIN(reportIncompletePayload, true, false);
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
      if (_sendPartialPayload(isReq, true, true, 0) != 0) n = me.packets.size();
    }
    if (limit > 0 && n >= static_cast<std::size_t>(limit)) {
      if (!me.packets.front().Payload.empty()) {
        for (auto& p : me.packets) p = withoutPayload(p);
      }
      return {};
    }
    if (n > 0 && me.packets.back().Seq < packet.Seq) {
      pos = n;
      me.lastSeq = packet.Seq;
    } else if (n > 0) {
      auto it = std::lower_bound(me.packets.begin(), me.packets.end(), packet.Seq,
                                 [](const TcpPacket& p, std::uint32_t seq) { return p.Seq < seq; });
      pos = static_cast<std::size_t>(it - me.packets.begin());
      if (me.packets[pos].Seq == packet.Seq) return {};  // duplicate
      if (pos == 0) {
        // Older than everything queued: the decoder starts over with it.
        pushFIN(reportIncompletePayload, false, false);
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
    pushFIN(reportIncompletePayload, false, false);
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
    nextSequenceNumber = packet.Seq < end ? std::max(nextSequenceNumber, end) : end;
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
  pushFIN(reportIncompletePayload, true, false);
  if (handler) handler->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  return {};
}

int tcpConnection::_sendPartialPayload(bool requestSide, bool force, bool withTime, int /*depth*/) {
  tcpStream& s = requestSide ? request : response;
  // Runs as a loop rather than recursing once per cut, so a long stream
  // (limit off) cannot exhaust the stack; after a cut, the later rounds'
  // 0 and 1 both count as 1.
  bool nested = false;
  for (;;) {
    if (s.Empty()) return 2;
    TcpReader reader(s);
    const TcpReader::Stats st = reader.PayloadStats();
    const std::size_t n = s.packets.size();
    const std::size_t r = st.readablePackets;
    const TimePoint t = withTime && r > 0 ? s.packets[r - 1 + (n - st.packetsLeft)].Timestamp : TimePoint{};
    callDecoder(requestSide, t, &reader);
    processingResponse = !requestSide;
    if (s.packets.size() != n) return s.Empty() ? 2 : 1;

    // The decoder took nothing.
    if (!force && st.packetsLeft - r < kGapGiveUp) return nested ? 1 : 0;
    // Give up on the readable run (and an exhausted first packet) and tell
    // the decoder the data was cut.
    s.DropFront((n - st.packetsLeft) + r);
    callDecoder(requestSide, t, nullptr);
    processingResponse = !requestSide;
    if (s.Empty()) return 2;
    force = false;
    withTime = false;
    nested = true;
  }
}

void tcpConnection::pushFIN(bool reportIncompletePayload, bool withTime, bool requestOnly) {
  if (!reportIncompletePayload) {
    dropStreams();
    return;
  }
  const bool requestHad = !request.Empty();
  if (requestHad) {
    for (bool t = withTime; _sendPartialPayload(true, true, t, 0) != 2;) t = false;
    request.Clear();
  }
  if (!requestOnly) {
    if (!requestHad && !response.Empty()) {
      for (bool t = withTime; _sendPartialPayload(false, true, t, 0) != 2;) t = false;
    }
    callDecoder(false, TimePoint{}, nullptr);
  }
  response.Clear();
}

}  // namespace qz::tcp
