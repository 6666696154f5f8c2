// One periodic clock shared by every periodic task, which doubles as the
// shutdown barrier.
//
// Tasks subscribe under their own name and read ticks from their
// subscriber's queue (capacity 1). The clock never waits for a subscriber: a
// slow one finds only the newest tick, and every tick it missed counts as
// dropped under its name. Tasks that need no ticks but must be waited for at
// shutdown take a dry subscription, whose queue is closed at once.
//
// Lifecycle: Stop() ends the clock; the clock task then closes every
// subscriber's queue. Each task, on seeing its queue closed, cleans up and
// calls Unsubscribe(). Once the ticker is stopped and no subscriber is left,
// FinishCh() closes, which is what the main routine waits on before exiting.
//
// Ownership: tickers and subscribers live in std::shared_ptr. The ticker keeps
// its subscribers until they unsubscribe, a subscriber keeps its ticker, and
// the clock task keeps the ticker until it has ended after Stop().
//
// Threads: every member function may be called from any thread. One mutex per
// ticker guards the map, the flags, the counters and all subscriber fields;
// the clock holds it while delivering, which never blocks because every queue
// operation there is non-blocking. Ticks are read from C() without the mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.h"

namespace qz::core::polytick {

using Tick = std::chrono::system_clock::time_point;  // wall-clock time of the tick
struct Empty {};

class Ticker;

class Subscriber {
 public:
  // Made by Ticker::Subscribe / DrySubscribe only.
  Subscriber(std::shared_ptr<Ticker> owner, std::string name, std::int64_t dropped);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The tick queue. The first call marks the subscriber started: only
  // started subscribers receive ticks (and can drop them).
  Channel<Tick>& C();
  const std::string& Name() const { return name_; }
  // Detaches from the ticker; completes the ticker's finish when it is
  // stopped and this was the last subscriber. Idempotent.
  void Unsubscribe();

 private:
  friend class Ticker;

  Channel<Tick> ch_{1};
  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  // Guarded by owner_->mu_.
  bool started_ = false;
  bool chClosed_ = false;
  bool unsubscribed_ = false;
  std::int64_t dropped_ = 0;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Starts the clock task and returns at once. With offset >= 0 the clock
  // first waits until (Unix time mod interval) == offset and ticks right
  // then; a negative offset means no alignment and no immediate first tick.
  // The interval must be positive (panics otherwise).
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds interval, std::chrono::nanoseconds offset);

  // A subscription that receives ticks once C() has been called. Replaces
  // an existing subscriber of the same name: that one's queue is closed, it
  // is detached, and its drop count carries over to the new one.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // A participant in the shutdown barrier that never receives ticks: its
  // queue is closed at once.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);

  // Stops the clock; only the first call has an effect. Subscribing after
  // Stop yields a subscriber whose queue is already closed.
  void Stop();
  // Rendezvous queue, closed once stopped and no subscriber remains.
  Channel<Empty>& FinishCh() { return finishCh_; }

  // Drops per current subscriber, plus "ticker": the total ever counted,
  // including subscribers that have left.
  std::map<std::string, std::int64_t> DroppedDetails();
  std::string String();

  // Delivers one tick now, exactly as the clock does. Lets tests and tools
  // drive subscribers without waiting on wall-clock time. Does nothing once
  // stopped.
  void Deliver(Tick t);

  // Made by New() only (public for std::make_shared).
  Ticker(std::chrono::nanoseconds interval, std::chrono::nanoseconds offset);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  friend class Subscriber;

  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry);
  void run();
  void deliverLocked(Tick t);
  void closeAllLocked();
  void finishIfDoneLocked();

  const std::chrono::nanoseconds interval_, offset_;
  std::mutex mu_;
  // Everything below is guarded by mu_.
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  Channel<Empty> stopCh_{0};
  Channel<Empty> finishCh_{0};
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  std::int64_t dropped_ = 0;
};

// How long the clock waits before its first tick so that the tick falls at
// (Unix time mod interval) == offset. Exposed for tests.
std::chrono::nanoseconds AlignWait(std::int64_t nowUnixNanos, std::chrono::nanoseconds interval,
                                   std::chrono::nanoseconds offset);

}  // namespace qz::core::polytick
