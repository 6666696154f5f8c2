// The per-connection MongoDB decoder: reads the request and response streams
// message by message, turns requests into pending query events, pairs each
// reply with its request by request id and sends the finished events.
//
// The tracker calls one decoder from one task at a time, so the state needs
// no lock. Events go on the process-wide events queue with a blocking put.
//
// Start-up wiring: the tracker gets NewMongoHandlerFactory(events, config)
// with the configuration built from the options once; the process-wide slow
// threshold starts from "slow-query-time" (SetSlowThreshold), and
// RunConnInfoTask(ConnInfoQueue()) runs as a task fed by the metrics-agent
// link.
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

struct queryState {
  QueryEvent evt;
  std::string method;
  std::string metArg;
  std::uint64_t cursorID = 0;
  std::uint32_t reqID = 0;
};

struct runningCommand {
  std::unique_ptr<queryState> params;
};

struct mongoCursoredQuery {
  std::uint64_t queryId = 0;
  std::shared_ptr<const std::string> digest;
  std::string verb;
};

using EventsChannel = core::Channel<QueryEvent>;

constexpr std::size_t kMaxPending = 32;
constexpr std::uint32_t kMaxCursors = 256;

class MongoDBConnectionState final : public tcp::TcpConnectionHandler {
 public:
  MongoDBConnectionState(std::shared_ptr<EventsChannel> events, std::shared_ptr<const DecoderConfig> config);

  void OnClear() override;
  void OnConninfo(const tcp::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(tcp::TimePoint time, tcp::TcpReader* reader) override;
  void OnReset() override;
  tcp::DecoderResponse OnResponse(tcp::TimePoint time, tcp::TcpReader* reader) override;

  tcp::DecoderResponse ProcessLoop(tcp::TcpReader& r, bool isRequest);

  void addPending(runningCommand cmd);
  // The oldest pending entry answered by `rspTo`, removed; nullopt if none.
  std::optional<runningCommand> takePending(std::uint32_t rspTo);
  void deleteAllPendings();
  void sendAllPendings(const std::string& reason);
  void sendCustomEvent(runningCommand cmd);
  void addCustomErrorQuery(const std::string& errors, const std::string& text, const std::string& digest);
  void setCorrupted(const std::string& reason);
  void clearConnection();
  void resetConnection();
  std::size_t GetPendingCount() const { return pending_.size(); }

  // A fresh event with the connection's facts filled in.
  QueryEvent newEvent() const;
  // The same facts written into an event being made.
  void fillEvent(QueryEvent& e) const;

  const DecoderConfig& config() const { return *config_; }
  std::uint8_t state() const { return state_; }
  const std::string& origin() const { return origin_; }
  const std::string& user() const { return user_; }
  void setUser(std::string u) { user_ = std::move(u); }

  // The cursor map (legacy cursors) and its recency order; absent until the
  // first reply with a cursor id.
  bool hasCursors() const { return cursors_ != nullptr; }
  std::unordered_map<std::uint64_t, mongoCursoredQuery>* cursors() { return cursors_.get(); }
  tcp::Lru* cursorLru() { return cursorLru_.get(); }
  void forgetCursor(std::uint64_t id);
  void rememberCursor(std::uint64_t id, mongoCursoredQuery q);

 private:
  std::shared_ptr<EventsChannel> events_;
  std::shared_ptr<const DecoderConfig> config_;
  std::uint8_t state_ = ST_INIT;
  tcp::Offset startingOffset_;
  tcp::TimePoint onRequestFinishTs_{};
  tcp::TimePoint onResponseFinishTs_{};
  std::string origin_;
  std::string user_ = "unknown_user";
  // At most kMaxPending, usually one: a vector keeps its room between
  // requests, where a deque would allocate whenever it is made.
  std::vector<runningCommand> pending_;
  std::unique_ptr<std::unordered_map<std::uint64_t, mongoCursoredQuery>> cursors_;
  std::unique_ptr<tcp::Lru> cursorLru_;
};

// The handler factory the tracker uses: every handler decodes with `config`
// and puts its events on `events`.
tcp::TcpConnectionHandlerFactory NewMongoHandlerFactory(std::shared_ptr<EventsChannel> events,
                                                        std::shared_ptr<const DecoderConfig> config);

// Connection information from the companion metrics agent.
struct MetricAgentData {
  int Type = 0;
  std::string Name;
  std::string Value;
};
using ConnInfoChannel = core::Channel<MetricAgentData>;

// The process-wide connection-information queue (capacity 512).
std::shared_ptr<ConnInfoChannel> ConnInfoQueue();
// Applies one record (the slow threshold, log lines).
void ApplyConnInfo(const MetricAgentData& d);
// Reads the queue until it is closed; run as a task at start-up.
void RunConnInfoTask(std::shared_ptr<ConnInfoChannel> q);

}  // namespace qz::mongo
