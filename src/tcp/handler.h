// What a protocol decoder implements to receive one connection's traffic
// from the connection tracker (tcp/sniffer.h), and the small value types the
// tracker and the decoders share.
//
// The tracker owns one handler per tracked connection, created by the
// handler factory when the connection is first seen. All calls on one handler
// come from one task at a time (the capture thread in SYNC mode, the
// connection's strand in ASYNC mode), so handlers need no locking of their
// own. A handler may throw core::Panic; the tracker's recovery points decide
// what a panic ends (see tcp/sniffer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace qz::tcp {

class TcpReader;

// A record from the companion metrics agent, received over the metrics-agent
// link. Type 0 is empty; type 1 is a server variable (Name, Value as text,
// e.g. "slowOpThresholdMs" = "250"); other types are passed on and logged.
// The tracker itself never produces any.
struct MetricAgentData {
  std::uint8_t Type = 0;
  std::string Name;
  std::string Value;
  bool operator==(const MetricAgentData&) const = default;
};

// What OnRequest / OnResponse answer.
enum class DecoderResponse : std::uint8_t {
  kNeedMoreData = 0,  // the packets stay queued; the decoder kept a restart position
  kConsumed = 1,      // the stream's packets are no longer needed
  kEncrypted = 2,     // not the protocol: ignore the connection from now on
};

// Connection events sent on the connection-event queue.
enum class ConnectionState : std::uint8_t {
  kOpenSyn = 1,       // opened by a client SYN                  "open.syn"
  kOpenNoSyn = 2,     // opened by data or a SYN-ACK             "open.nosyn"
  kOpenHint = 3,      // opened by a hint (never sent here)      "open.hint"
  kCloseFin = 4,      // closed by FIN                           "close.fin"
  kCloseRst = 5,      // closed by RST                           "close.rst"
  kCloseLru = 6,      // evicted as least recently used          "close.lru"
  kCloseHint = 7,     // closed after a hint (never sent here)   "close.hint"
  kCloseDecoder = 8,  // dropped without a hint time             "close.decoder"
  kEncrypted = 9,     // the decoder found the connection encrypted "encrypted"
};

// Which side of a connection: the client's requests or the server's
// responses.
enum class Direction : std::uint8_t { kRequest, kResponse };

// Where a connection's decoder runs.
enum class CapSyncMode : std::uint8_t {
  kSync = 0,   // "sync": on the capture thread
  kAsync = 1,  // "async": on the connection's own strand, fed by a queue
  kAuto = 2,   // "auto": sync until a message spans several packets
};

using TimePoint = std::chrono::system_clock::time_point;

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The connection was reset or dropped: forget everything.
  virtual void OnClear() = 0;
  // Facts about the connection from the companion agent.
  virtual void OnConninfo(const MetricAgentData& info) = 0;
  // New request data. `reader` reads the request stream from its start; null
  // means the stream ended.
  virtual DecoderResponse OnRequest(TimePoint time, TcpReader* reader) = 0;
  // The pairing of requests and responses was lost.
  virtual void OnReset() = 0;
  // The same for the response stream. `time` is the capture time of the
  // latest packet delivered, or the zero time when the call only marks the
  // end of the response.
  virtual DecoderResponse OnResponse(TimePoint time, TcpReader* reader) = 0;
  // The tracker gave up on `bytesSkipped` readable bytes of one direction
  // that the decoder could not use because a segment in front of what
  // followed never arrived. A decoder that does not care takes it as the
  // end of that stream, which is what it is for the message that was cut.
  virtual void OnGap(Direction direction, TimePoint time, std::uint64_t bytesSkipped) {
    (void)bytesSkipped;
    if (direction == Direction::kRequest) {
      (void)OnRequest(time, nullptr);
    } else {
      (void)OnResponse(time, nullptr);
    }
  }
};

// Makes the handler of a new connection.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qz::tcp
