// Pairing of one connection's requests with their replies, apart from how
// the messages were read: pending requests, legacy cursors, the learned user,
// and the finished query events handed to an event sink.
//
// It is the MessageSink of a connection's message decoder: the opcode
// processors (handlers.h) drive it with the typed messages the decoder reads;
// nothing here touches the stream.
// One tracker belongs to one connection and is called from one task at a
// time, so it needs no lock. The sink is called on that task too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channel.h"
#include "mongo/config.h"
#include "mongo/event.h"
#include "mongo/framing.h"
#include "tcp/u64lru.h"

namespace qz::mongo {

// Where finished query events go.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Deliver(QueryEvent&& e) = 0;
};

using EventsChannel = core::Channel<QueryEvent>;

// The process-wide events queue as a sink: a blocking put.
class ChannelEventSink final : public EventSink {
 public:
  explicit ChannelEventSink(std::shared_ptr<EventsChannel> events) : events_(std::move(events)) {}
  void Deliver(QueryEvent&& e) override {
    if (events_) (void)events_->Send(std::move(e));
  }

 private:
  std::shared_ptr<EventsChannel> events_;
};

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

constexpr std::size_t kMaxPending = 32;
constexpr std::uint32_t kMaxCursors = 256;

class RequestTracker final : public MessageSink {
 public:
  // `sink` and `config` outlive the tracker.
  RequestTracker(EventSink& sink, const DecoderConfig& config) : sink_(sink), config_(config) {}

  const DecoderConfig& config() const { return config_; }

  // --- Connection facts written into every event.
  const std::string& origin() const override { return origin_; }
  void setOrigin(std::string o) override { origin_ = std::move(o); }
  const std::string& user() const { return user_; }
  void setUser(std::string u) { user_ = std::move(u); }
  // The capture time of the request being read (the events' timestamp) and
  // of the latest response data (the end of their duration).
  void setRequestTime(tcp::TimePoint t) override { onRequestFinishTs_ = t; }
  void setResponseTime(tcp::TimePoint t) override { onResponseFinishTs_ = t; }
  // Both times forgotten (the pairing was lost).
  void resetTimes() override;
  // Every fact, pending request and cursor forgotten (the connection is new).
  void clear() override;

  // --- What the message decoder hands on: a message goes to its opcode's
  // processor (handlers.h); HTTP becomes a made-up failed request.
  core::Status OnMessage(bool isRequest, mongoMsgType& msg) override;
  void OnHttp(const std::string& request) override;

  // A fresh event with the connection's facts filled in.
  QueryEvent newEvent() const;
  // The same facts written into an event being made.
  void fillEvent(QueryEvent& e) const;

  // --- Pending requests.
  void addPending(runningCommand cmd);
  // The oldest pending entry answered by `rspTo`, removed and marked as
  // replied to by the message being processed; nullopt if none.
  std::optional<runningCommand> takePending(std::uint32_t rspTo);
  void deleteAllPendings() override;
  // Sends every pending request as it is, the oldest first.
  void sendAllPendings(const std::string& reason) override;
  void sendCustomEvent(runningCommand cmd);
  // A made-up request that fails with `errors` (HTTP on the driver port).
  void addCustomErrorQuery(const std::string& errors, const std::string& text, const std::string& digest);
  std::size_t GetPendingCount() const override { return pending_.size(); }
  void HoldNextWrite(bool on) override { holdNext_ = on; }
  bool HoldsWrite() const override { return held_; }
  void BindHeldWrite(std::uint32_t reqID) override;
  void ReleaseHeldWrite() override;
  // For a write without a request id of its own: whether it is to wait
  // (HoldNextWrite); it is then the held one.
  bool TakeHold() {
    if (!holdNext_) return false;
    holdNext_ = false;
    held_ = true;
    return true;
  }

  // --- The cursor map (legacy cursors) and its recency order; absent until
  // the first reply with a cursor id.
  bool hasCursors() const { return cursors_ != nullptr; }
  std::unordered_map<std::uint64_t, mongoCursoredQuery>* cursors() { return cursors_.get(); }
  const std::unordered_map<std::uint64_t, mongoCursoredQuery>* cursors() const { return cursors_.get(); }
  tcp::Lru* cursorLru() { return cursorLru_.get(); }
  const tcp::Lru* cursorLru() const { return cursorLru_.get(); }
  void forgetCursor(std::uint64_t id);
  void rememberCursor(std::uint64_t id, mongoCursoredQuery q);

 private:
  EventSink& sink_;
  const DecoderConfig& config_;
  tcp::TimePoint onRequestFinishTs_{};
  tcp::TimePoint onResponseFinishTs_{};
  std::string origin_;
  std::string user_ = "unknown_user";
  // The wire length of the message being processed.
  std::uint32_t messageBytes_ = 0;
  // At most kMaxPending, usually one: a vector keeps its room between
  // requests, where a deque would allocate whenever it is made.
  std::vector<runningCommand> pending_;
  // A write waits for its getLastError: the latest pending request without
  // a request id.
  bool holdNext_ = false;
  bool held_ = false;
  std::unique_ptr<std::unordered_map<std::uint64_t, mongoCursoredQuery>> cursors_;
  std::unique_ptr<tcp::Lru> cursorLru_;
};

}  // namespace qz::mongo
