// One tracked TCP connection: its two streams, its decoder, and the
// reassembly that decides where each packet goes and when the decoder is
// called (pushPacket, sendPartialPayload, pushFIN).
//
// Reassembly in short: a stream holds one turn. A request packet that
// becomes the first of its stream is handed to OnRequest at once; later
// segments of the same message are only queued (with an owning copy of the
// payload) until the next turn, a partial delivery or the close. A response
// packet is accepted only when it acknowledges the whole pending request;
// one that becomes the first of its stream goes to OnResponse at once.
// Duplicates are dropped; a segment older than everything queued resets the
// decoder; a stream that reaches the stream length limit loses its payload
// bytes, which caps the memory of one connection. Gaps given up and payloads
// dropped at the limit are counted in the tracker's StreamCounters.
//
// Threads: the reassembly state and the handler belong to one task at a
// time - the capture thread while the connection is synchronous, its strand
// (tcp/strand.h) once it is asynchronous. `syncStatus` is the only field
// both may touch and is atomic. The tracker-side fields (set-up timing,
// usage node) belong to the capture thread, the usage node under the tracker
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tcp/handler.h"
#include "tcp/stream.h"
#include "tcp/strand.h"
#include "tcp/u64list.h"

namespace qz::tcp {

class TrackerState;
struct asyncState;

// What the tracker's settings decide about every connection's reassembly.
struct StreamPolicy {
  // Hand the decoder what is queued when a turn ends early or the
  // connection closes; off: drop it.
  bool reportIncompletePayload = true;
  // "stream-length-limit": the most packets one stream may hold; reaching it
  // forces a delivery, which caps the memory of one connection. 0: no limit.
  int streamLengthLimit = 400;
};

// Stream events the capture totals report; shared by a tracker's
// connections, which may run on several strands at once.
struct StreamCounters {
  std::atomic<std::uint64_t> gaps{0};        // readable runs given up behind a missing segment
  std::atomic<std::uint64_t> gapBytes{0};    // their bytes
  std::atomic<std::uint64_t> limitCuts{0};   // deliveries forced because a stream reached its length limit
  std::atomic<std::uint64_t> limitDrops{0};  // packets whose payload the length limit discarded
};

// What a partial delivery did.
enum class Partial : std::uint8_t {
  kWaiting,    // nothing delivered: waiting for a gap to fill
  kDelivered,  // the decoder got data and packets remain
  kEmpty,      // the stream is empty
};

// Whether a partial delivery may keep waiting for a missing segment.
enum class Urgency : std::uint8_t { kMayWait, kForce };
// Whether a delivery carries the capture time of its last packet (or the
// zero time).
enum class Stamp : std::uint8_t { kNone, kLastPacket };
// What a flush covers.
enum class FlushScope : std::uint8_t { kBoth, kRequestOnly };

// syncStatus values.
enum : std::uint32_t {
  kStatusSync = 0,
  kStatusSyncIgnored = 1,
  kStatusAsync = 2,
  kStatusAsyncIgnored = 3,
  kStatusClosing = 4,
  kStatusClosed = 5,
};

class tcpConnection final : public Strand {
 public:
  tcpConnection(std::uint64_t key, std::unique_ptr<TcpConnectionHandler> handler);
  ~tcpConnection() override;

  struct PushResult {
    bool pending = false;    // packets stayed queued for the decoder
    bool encrypted = false;  // OnRequest answered kEncrypted
  };

  // Puts one packet into its stream (by IsRequest) and calls the decoder
  // when the rules say so. `packet` may be the capture source's shared
  // record: it is copied only when it must stay queued.
  PushResult pushPacket(const TcpPacket& packet, const StreamPolicy& policy);
  // Hands the decoder everything readable on one side even though a message
  // may be incomplete; when forced, or when more than 16 packets wait behind
  // a gap, what the decoder cannot use is given up (OnGap).
  Partial sendPartialPayload(Direction side, Urgency urgency, Stamp stamp);
  // Flushes what is queued to the decoder (both sides, or the request side
  // only) and marks the end of the response.
  void pushFIN(const StreamPolicy& policy, Stamp stamp, FlushScope scope);
  void dropStreams();

  // Starts loading the fields every packet reads, which sit together right
  // after the strand's own fields.
  void PrefetchHot() const {
    const char* at = reinterpret_cast<const char*>(this);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 127);
  }

  // Once the hot fields are in: starts loading what handing a packet of
  // one direction to the decoder touches next (the decoder object and the
  // stream's packet array), so the misses overlap rather than queue. Only
  // for the task that owns them (see Threads above).
  void PrefetchDecoder(bool requestSide) const {
    __builtin_prefetch(handler.get());
    __builtin_prefetch((requestSide ? request : response).packets.data(), 1);
  }

  // Read or written for every packet.
  tcpStream request;
  tcpStream response;
  std::unique_ptr<TcpConnectionHandler> handler;
  List::Index usageListNode = List::kNone;
  std::uint32_t hintedTs = 0;  // time of the last hint; no hints in this agent
  std::uint32_t nextSequenceNumber = 0;
  std::atomic<std::uint32_t> syncStatus{kStatusSync};
  // Written by whichever task owns the decoder; with parallel decoding the
  // capture thread also reads it, to stop handing on pure acknowledgements.
  std::atomic<bool> seenAck{false};
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  std::int8_t pktTraceCount = 0;
  // The tracker's counters; none outside a tracker.
  StreamCounters* counters = nullptr;

  // Read on opening, closing and set-up timing only.
  std::uint64_t key;
  std::int64_t synTs = 0;  // capture time of the client SYN, Unix ns; 0 when none
  std::int64_t ackTs = 0;  // capture time of the client's first pure ACK before data
  // The client SYN's sequence number when a SYN opened the connection (the
  // capture thread's own): a SYN with another one is a new connection.
  std::optional<std::uint32_t> synSeq;

  // Present once the connection went asynchronous; owned by the tracker.
  std::unique_ptr<asyncState> async;
  // The tracker table's reference: set while the connection is in the table
  // (under the tracker lock), moved out when it is taken out.
  std::shared_ptr<tcpConnection> tableRef;

 protected:
  void Run() override;  // the asynchronous processing task (tcp/sniffer.cc)

 private:
  DecoderResponse callDecoder(bool requestSide, TimePoint time, TcpReader* reader);
  void ownPayloads(tcpStream& s);
};

}  // namespace qz::tcp
