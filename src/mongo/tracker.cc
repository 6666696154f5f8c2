#include "mongo/tracker.h"

#include <algorithm>

#include "log/log.h"

namespace qz::mongo {

void RequestTracker::resetTimes() {
  onRequestFinishTs_ = {};
  onResponseFinishTs_ = {};
}

void RequestTracker::clear() {
  resetTimes();
  origin_.clear();
  deleteAllPendings();
  cursors_.reset();
  cursorLru_.reset();
  user_ = "unknown_user";
}

QueryEvent RequestTracker::newEvent() const {
  QueryEvent e;
  fillEvent(e);
  return e;
}

void RequestTracker::fillEvent(QueryEvent& e) const {
  e.origin = origin_;
  e.user = user_;
  e.timestamp = onRequestFinishTs_;
  e.requestBytes = messageBytes_;
}

core::Status RequestTracker::OnMessage(bool isRequest, mongoMsgType& msg) {
  const mongoPayloadType* entry = LookupOpcode(msg.op, isRequest);
  if (!entry || !entry->processor) return {};
  messageBytes_ = msg.wireLen > 0 ? static_cast<std::uint32_t>(msg.wireLen) : 0;
  return entry->processor(*this, msg);
}

void RequestTracker::OnHttp(const std::string& request) {
  addCustomErrorQuery("HTTP_TO_NATIVE_PORT", request, "http detected in native driver port");
}

void RequestTracker::addPending(runningCommand cmd) {
  if (pending_.size() >= kMaxPending) {
    runningCommand oldest = std::move(pending_.front());
    pending_.erase(pending_.begin());
    sendCustomEvent(std::move(oldest));
  }
  pending_.push_back(std::move(cmd));
}

std::optional<runningCommand> RequestTracker::takePending(std::uint32_t rspTo) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->params && it->params->reqID == rspTo) {
      runningCommand c = std::move(*it);
      pending_.erase(it);
      c.params->evt.replied = true;
      c.params->evt.replyBytes = messageBytes_;
      return c;
    }
  }
  return std::nullopt;
}

void RequestTracker::deleteAllPendings() {
  log::Debugf("deleteAllPendings %d", pending_.size());
  pending_.clear();
  held_ = false;
}

namespace {

std::vector<runningCommand>::iterator heldWrite(std::vector<runningCommand>& pending) {
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (it->params && it->params->reqID == 0) return std::prev(it.base());
  }
  return pending.end();
}

}  // namespace

void RequestTracker::BindHeldWrite(std::uint32_t reqID) {
  if (!held_) return;
  held_ = false;
  if (auto it = heldWrite(pending_); it != pending_.end()) it->params->reqID = reqID;
}

void RequestTracker::ReleaseHeldWrite() {
  if (!held_) return;
  held_ = false;
  if (auto it = heldWrite(pending_); it != pending_.end()) {
    runningCommand c = std::move(*it);
    pending_.erase(it);
    sendCustomEvent(std::move(c));
  }
}

void RequestTracker::sendAllPendings(const std::string& reason) {
  if (pending_.empty()) return;
  log::Debugf("{%s} *** %s has %d pending", origin_, reason, pending_.size());
  // Taken out first: sending may block, and the order stays the oldest first.
  std::vector<runningCommand> all = std::move(pending_);
  pending_.clear();
  held_ = false;
  for (auto& c : all) sendCustomEvent(std::move(c));
  if (pending_.empty()) {
    all.clear();
    pending_ = std::move(all);  // keep the room
  }
}

void RequestTracker::sendCustomEvent(runningCommand cmd) {
  if (!cmd.params) {
    log::Warnf("sendCustomEvent: params nil");
    return;
  }
  QueryEvent& e = cmd.params->evt;
  if (onResponseFinishTs_ != tcp::TimePoint{}) {
    e.duration = std::max(std::chrono::nanoseconds(0),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(onResponseFinishTs_ - e.timestamp));
  }
  sink_.Deliver(std::move(e));
}

void RequestTracker::addCustomErrorQuery(const std::string& errors, const std::string& text,
                                         const std::string& digest) {
  auto q = std::make_unique<queryState>();
  QueryEvent& e = q->evt;
  auto d = DigestIdShared(digest);
  e.query = d.id;
  e.origin = origin_;
  e.digest = std::move(d.text);
  e.text = text;
  e.errors = errors;
  e.action = "query";
  e.verb = "invalid";
  e.database = "unknown_database";
  e.user = "unknown_user";
  e.timestamp = onRequestFinishTs_;
  addPending(runningCommand{std::move(q)});
}

void RequestTracker::forgetCursor(std::uint64_t id) {
  if (!cursors_) return;
  cursors_->erase(id);
  cursorLru_->Evict(id);
}

void RequestTracker::rememberCursor(std::uint64_t id, mongoCursoredQuery q) {
  if (!cursors_) {
    cursors_ = std::make_unique<std::unordered_map<std::uint64_t, mongoCursoredQuery>>();
    cursorLru_ = std::make_unique<tcp::Lru>(kMaxCursors);
  }
  (*cursors_)[id] = std::move(q);
  const auto res = cursorLru_->Push(id);
  if (res.status == tcp::Lru::kEvicted) cursors_->erase(res.evicted);
}

}  // namespace qz::mongo
