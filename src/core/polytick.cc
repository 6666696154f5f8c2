#include "core/polytick.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/task.h"

namespace qz::core::polytick {

std::chrono::nanoseconds AlignWait(std::int64_t nowUnixNanos, std::chrono::nanoseconds interval,
                                   std::chrono::nanoseconds offset) {
  const std::chrono::nanoseconds a{nowUnixNanos % interval.count()};
  if (a == offset) return std::chrono::nanoseconds{0};
  if (a < offset) return offset - a;
  return interval + offset - a;
}

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name, std::int64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

Channel<Tick>& Subscriber::C() {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::Unsubscribe() {
  // Released after the lock: it may hold the last references to this
  // subscriber and, through it, to the ticker.
  std::shared_ptr<Subscriber> detached;
  Ticker& t = *owner_;
  std::lock_guard<std::mutex> lk(t.mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    // The entry may already belong to a newer subscriber of the same name.
    const auto it = t.subscribers_.find(name_);
    if (it != t.subscribers_.end() && it->second.get() == this) {
      detached = std::move(it->second);
      t.subscribers_.erase(it);
    }
  }
  if (!chClosed_) {
    chClosed_ = true;
    ch_.Close();
  }
  t.finishIfDoneLocked();
}

Ticker::Ticker(std::chrono::nanoseconds interval, std::chrono::nanoseconds offset)
    : interval_(interval), offset_(offset) {}

std::shared_ptr<Ticker> Ticker::New(std::chrono::nanoseconds interval, std::chrono::nanoseconds offset) {
  if (interval.count() <= 0) throw Panic("polytick: non-positive interval");
  auto t = std::make_shared<Ticker>(interval, offset);
  // The clock task keeps the ticker alive until it has ended.
  Go("polytick", [t] { t->run(); });
  return t;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return subscribe(name, false); }

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) { return subscribe(name, true); }

std::shared_ptr<Subscriber> Ticker::subscribe(const std::string& name, bool dry) {
  std::shared_ptr<Subscriber> replaced;  // released after the lock
  std::lock_guard<std::mutex> lk(mu_);
  std::int64_t dropped = 0;
  if (const auto it = subscribers_.find(name); it != subscribers_.end()) {
    replaced = it->second;
    dropped = replaced->dropped_;
    if (!replaced->chClosed_) {
      replaced->chClosed_ = true;
      replaced->ch_.Close();
    }
    // Detached even when its queue was already closed (an old dry
    // subscription), so its own Unsubscribe cannot remove the new entry.
    replaced->unsubscribed_ = true;
  }
  auto s = std::make_shared<Subscriber>(shared_from_this(), name, dropped);
  if (stopChClosed_ || dry) {
    s->chClosed_ = true;
    s->ch_.Close();
  }
  subscribers_[name] = s;
  return s;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopChClosed_) return;
  stopChClosed_ = true;
  stopCh_.Close();
  finishIfDoneLocked();
}

std::map<std::string, std::int64_t> Ticker::DroppedDetails() {
  std::lock_guard<std::mutex> lk(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
  out["ticker"] = dropped_;
  return out;
}

std::string Ticker::String() {
  std::lock_guard<std::mutex> lk(mu_);
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::vector<std::string> subs;
  subs.reserve(subscribers_.size());
  for (const auto& [name, s] : subscribers_) subs.push_back(name + "(chClosed:" + b(s->chClosed_) + ")");
  std::sort(subs.begin(), subs.end());
  std::string joined;
  for (const auto& s : subs) {
    if (!joined.empty()) joined += ",";
    joined += s;
  }
  return "polytick.ticker{subscribers:{" + joined + "}, stopChClosed:" + b(stopChClosed_) +
         ", finishChClosed:" + b(finishChClosed_) + ", dropped:" + std::to_string(dropped_) + "}";
}

void Ticker::Deliver(Tick t) {
  std::lock_guard<std::mutex> lk(mu_);
  deliverLocked(t);
}

void Ticker::deliverLocked(Tick t) {
  if (stopChClosed_) return;
  for (const auto& [name, s] : subscribers_) {
    if (!s->started_ || s->chClosed_) continue;
    // Only the clock sends, under mu_, so after taking a stale tick out the
    // send below always finds room.
    Tick stale;
    if (s->ch_.TryRecv(stale) == RecvStatus::kOk) {
      ++s->dropped_;
      ++dropped_;
    }
    s->ch_.TrySend(t);
  }
}

void Ticker::closeAllLocked() {
  for (const auto& [name, s] : subscribers_) {
    if (s->chClosed_) continue;
    s->chClosed_ = true;
    s->ch_.Close();
  }
}

void Ticker::finishIfDoneLocked() {
  if (!stopChClosed_ || finishChClosed_ || !subscribers_.empty()) return;
  finishChClosed_ = true;
  finishCh_.Close();
}

void Ticker::run() {
  using namespace std::chrono;
  std::optional<Empty> none;
  if (offset_.count() >= 0) {
    const auto unixNow = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const auto wait = AlignWait(unixNow, interval_, offset_);
    // A Stop during the wait ends it early; the check below then applies.
    if (wait.count() > 0) SelectUntil(Clock::now() + wait, OnRecv(stopCh_, none));
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopChClosed_) {
      closeAllLocked();
      return;
    }
    // The first tick coincides with the aligned start.
    if (offset_.count() >= 0) deliverLocked(system_clock::now());
  }
  // Ticks keep the phase of the start; ticks the clock itself missed (a
  // stalled process) are skipped rather than delivered in a burst.
  auto next = Clock::now() + interval_;
  while (SelectUntil(next, OnRecv(stopCh_, none)) == kSelectTimeout) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      deliverLocked(system_clock::now());
    }
    const auto now = Clock::now();
    next += interval_;
    if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
  }
  std::lock_guard<std::mutex> lk(mu_);
  closeAllLocked();
}

}  // namespace qz::core::polytick
