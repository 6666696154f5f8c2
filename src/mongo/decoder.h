// The per-connection MongoDB decoder: a MessageDecoder reads the request and
// response streams message by message and hands the messages to a
// RequestTracker (mongo/tracker.h), which turns requests into pending query
// events, pairs each reply with its request by request id and sends the
// finished events to its sink. MongoDBConnectionState joins the two for the
// connection tracker.
//
// The connection tracker calls one decoder from one task at a time, so the
// state needs no lock. From the factory, events go on the process-wide events
// queue with a blocking put.
//
// Start-up wiring: the tracker gets NewMongoHandlerFactory(events, config)
// with the configuration built from the options once; the process-wide slow
// threshold starts from "slow-query-time" (SetSlowThreshold), and the
// metrics-agent link runs RunConnInfoTask on the queue it feeds.
#pragma once

#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/channel.h"
#include "mongo/config.h"
#include "mongo/event.h"
#include "mongo/framing.h"
#include "mongo/tracker.h"
#include "tcp/handler.h"
#include "tcp/stream.h"
#include "tcp/u64lru.h"

namespace qz::mongo {

enum MongoDBTransactionState : std::uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RSP_PROCESSING = 4,
  ST_RSP_PROCESSED = 5,
  ST_CORRUPTED_REQ = 6,
  ST_CORRUPTED_RSP = 7,
  ST_HTTP = 8,          // HTTP on the request stream: the connection is ignored
  ST_HTTP_ANSWERED = 9  // as ST_HTTP, and a response has been seen since
};

// The state's name for log lines; empty for the HTTP states.
const char* StateName(std::uint8_t s);

// One connection's message decoder: reads each direction message by message
// (framing, decompression, validation, the corruption and HTTP states) and
// hands what it reads to a MessageSink. Knows nothing of pairing or events.
class MessageDecoder {
 public:
  // `sink` and `config` outlive the decoder.
  MessageDecoder(MessageSink& sink, const DecoderConfig& config) : sink_(sink), config_(config) {}

  // As tcp::TcpConnectionHandler's calls of the same names.
  tcp::DecoderResponse OnRequest(tcp::TimePoint time, tcp::TcpReader* reader);
  tcp::DecoderResponse OnResponse(tcp::TimePoint time, tcp::TcpReader* reader);
  void OnReset();
  void OnClear();

  tcp::DecoderResponse ProcessLoop(tcp::TcpReader& r, bool isRequest);
  void setCorrupted(const std::string& reason);
  void clearConnection();
  void resetConnection();

  std::uint8_t state() const { return state_; }

 private:
  MessageSink& sink_;
  const DecoderConfig& config_;
  std::uint8_t state_ = ST_INIT;
  tcp::Offset startingOffset_;
};

// The handler the connection tracker drives: a message decoder feeding a
// request tracker that delivers to an event sink, joined for one connection.
class MongoDBConnectionState final : public tcp::TcpConnectionHandler {
 public:
  MongoDBConnectionState(std::shared_ptr<EventSink> sink, std::shared_ptr<const DecoderConfig> config)
      : sink_(std::move(sink)), config_(std::move(config)), tracker_(*sink_, *config_), decoder_(tracker_, *config_) {}

  void OnClear() override { decoder_.OnClear(); }
  void OnConninfo(const tcp::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(tcp::TimePoint time, tcp::TcpReader* reader) override {
    return decoder_.OnRequest(time, reader);
  }
  void OnReset() override { decoder_.OnReset(); }
  tcp::DecoderResponse OnResponse(tcp::TimePoint time, tcp::TcpReader* reader) override {
    return decoder_.OnResponse(time, reader);
  }

  std::uint8_t state() const { return decoder_.state(); }
  const std::string& origin() const { return tracker_.origin(); }
  const RequestTracker& tracker() const { return tracker_; }

 private:
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<const DecoderConfig> config_;
  RequestTracker tracker_;  // refers to *sink_ and *config_
  MessageDecoder decoder_;  // refers to tracker_ and *config_
};

// The handler factory the tracker uses: every handler decodes with `config`
// and puts its events on `events`.
tcp::TcpConnectionHandlerFactory NewMongoHandlerFactory(std::shared_ptr<EventsChannel> events,
                                                        std::shared_ptr<const DecoderConfig> config);

// Connection information from the companion metrics agent.
using MetricAgentData = tcp::MetricAgentData;
using ConnInfoChannel = core::Channel<MetricAgentData>;

// Applies one record (the slow threshold, log lines).
void ApplyConnInfo(const MetricAgentData& d);
// Reads the queue until it is closed; the metrics-agent link runs it as a
// task beside the queue it writes (capacity 512).
void RunConnInfoTask(std::shared_ptr<ConnInfoChannel> q);

}  // namespace qz::mongo
