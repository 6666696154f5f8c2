// Strands: per-connection work run on a small shared pool of worker threads,
// so that thousands of asynchronous connections do not cost a thread each.
//
// A Strand is an object with a Run() method. Schedule() makes it run soon on
// one of the pool's workers; Run() is never entered by two workers at once,
// and a Schedule() that arrives while it runs makes it run once more
// afterwards, so no wake-up is lost. Run() should do a bounded amount of
// work and Schedule() itself again when more is waiting, which keeps one busy
// connection from starving the others.
//
// ScheduleAt() asks the pool's single timer thread (a heap of deadlines) to
// Schedule() the strand at a point in time; the timer keeps only a weak
// reference, so a strand that is gone by then is skipped. Timers are not
// cancelled: a strand must tolerate runs it did not need.
//
// Strands are owned through std::shared_ptr; the pool holds a reference
// while one is queued or running. The pool and its threads live until the
// process exits. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace qz::tcp {

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Strand() = default;

  void Schedule();
  void ScheduleAt(Clock::time_point when);

 protected:
  // Runs on a pool worker. Exceptions must not escape.
  virtual void Run() = 0;

 private:
  friend class StrandPool;
  enum : int { kIdle = 0, kQueued = 1, kRunning = 2, kRunningAgain = 3 };
  std::atomic<int> state_{kIdle};
};

// Number of worker threads of the process-wide pool (2 to 4, by the number of
// processors); fixed once the pool has started.
std::size_t StrandWorkers();

}  // namespace qz::tcp
