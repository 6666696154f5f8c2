/*
 * Strands move through an atomic state: Schedule() takes an idle one to queued and puts it on the
 * ready queue, and a worker marks it running, calls Run() and then returns it to idle or to the
 * queue. A separate thread sleeps until the earliest deadline and turns it into a Schedule() call.
 * The ready queue and the timer heap have a lock each, and neither is held while a strand runs.
 */
#include "tcp/strand.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "core/task.h"

namespace qz::tcp {

class StrandPool {
 public:
  // The first call, even one made through StrandWorkers(), builds the pool and starts its threads.
  static StrandPool& Get() {
    // Leaked on purpose: workers may still run strands while static
    // destructors run at exit.
    static StrandPool* pool = new StrandPool();
    return *pool;
  }

  std::size_t Workers() const { return workers_; }

  // The caller must already have set the strand to kQueued; that is what keeps a strand from being
  // in the queue twice.
  void Enqueue(std::shared_ptr<Strand> s) {
    bool wake;
    {
      core::MutexLock lk(mu_);
      ready_.push_back(std::move(s));
      queued_.store(ready_.size(), std::memory_order_relaxed);
      // A spinning worker is not counted as sleeping, but it checks ready_ again under the lock
      // before it sleeps, so skipping the notify loses no work.
      wake = sleeping_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  void At(Strand::Clock::time_point when, std::weak_ptr<Strand> s) {
    bool earliest;
    {
      core::MutexLock lk(timerMu_);
      timers_.push(Timer{when, seq_++, std::move(s)});
      // The timer just pushed has number seq_ - 1. If it is on top, the timer thread is sleeping
      // towards a later deadline, or none, and must be woken.
      earliest = timers_.top().seq == seq_ - 1;
    }
    if (earliest) timerCv_.notify_one();
  }

 private:
  struct Timer {
    Strand::Clock::time_point when;
    std::uint64_t seq;
    std::weak_ptr<Strand> strand;
    // Earliest deadline first; equal deadlines in the order they were set.
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  StrandPool() {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown: 0 gives 2 workers, 3 gives 3
    // and 16 gives 4.
    workers_ = std::clamp<std::size_t>(hw, 2, 4);
    for (std::size_t i = 0; i < workers_; ++i) {
      core::Go("tcp.conn." + std::to_string(i), [this] { work(); });
    }
    core::Go("tcp.timer", [this] { tick(); });
  }

  void work() {
    for (;;) {
      std::shared_ptr<Strand> s;
      {
        core::MutexLock lk(mu_);
        // Under a steady packet rate the queue refills within microseconds:
        // look again a few times before paying for a sleep and a wake-up.
        if (ready_.empty()) {
          lk.Unlock();
          for (int spin = 0; queued_.load(std::memory_order_relaxed) == 0 && spin < kSpins; ++spin) {
            std::this_thread::yield();
          }
          lk.Lock();
        }
        if (ready_.empty()) {
          ++sleeping_;
          mu_.Wait(cv_, [this]() QZ_REQUIRES(mu_) { return !ready_.empty(); });
          --sleeping_;
        }
        s = std::move(ready_.front());
        ready_.pop_front();
        queued_.store(ready_.size(), std::memory_order_relaxed);
      }
      s->state_.store(Strand::kRunning, std::memory_order_release);
      s->Run();
      int expected = Strand::kRunning;
      // Failure means that Schedule() changed the state to kRunningAgain during Run(). The state
      // must be kQueued before Enqueue(), since another worker may take the strand at once and a
      // later store would overwrite its kRunning.
      if (!s->state_.compare_exchange_strong(expected, Strand::kIdle, std::memory_order_acq_rel)) {
        // Scheduled again while it ran: back to the end of the queue.
        s->state_.store(Strand::kQueued, std::memory_order_release);
        Enqueue(std::move(s));
      }
    }
  }

  void tick() {
    core::MutexLock lk(timerMu_);
    for (;;) {
      if (timers_.empty()) {
        timerMu_.Wait(timerCv_, [this]() QZ_REQUIRES(timerMu_) { return !timers_.empty(); });
        continue;
      }
      const auto when = timers_.top().when;
      if (Strand::Clock::now() < when) {
        // May return early, for instance when an earlier timer was added, so the loop looks at the
        // top again.
        timerMu_.WaitOnce(timerCv_, when);
        continue;
      }
      std::weak_ptr<Strand> s = timers_.top().strand;
      timers_.pop();
      // Schedule() takes the pool's other lock, and dropping the last reference may destroy the
      // strand; neither should happen under timerMu_.
      lk.Unlock();
      if (auto strong = s.lock()) strong->Schedule();
      lk.Lock();
    }
  }

  static constexpr int kSpins = 64;

  std::size_t workers_ = 2;
  core::Mutex mu_;
  std::condition_variable cv_;
  int sleeping_ QZ_GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Strand>> ready_ QZ_GUARDED_BY(mu_);
  std::atomic<std::size_t> queued_{0};  // ready_.size(), for looking without the lock

  core::Mutex timerMu_;
  std::condition_variable timerCv_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_ QZ_GUARDED_BY(timerMu_);
  std::uint64_t seq_ QZ_GUARDED_BY(timerMu_) = 0;
};

void Strand::Schedule() {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    int next;
    switch (s) {
      case kIdle: next = kQueued; break;
      case kRunning: next = kRunningAgain; break;
      default: return;  // already queued, or will run again
    }
    // A failed exchange reloads s, and the switch decides afresh. Only the caller that moves the
    // strand from idle to queued enqueues it; for kRunningAgain the worker does so.
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) {
      if (next == kQueued) StrandPool::Get().Enqueue(shared_from_this());
      return;
    }
  }
}

void Strand::ScheduleAt(Clock::time_point when) { StrandPool::Get().At(when, weak_from_this()); }

std::size_t StrandWorkers() { return StrandPool::Get().Workers(); }

}  // namespace qz::tcp
