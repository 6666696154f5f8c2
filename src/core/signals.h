// The process's standard termination signals (SIGHUP, SIGINT, SIGTERM) as
// a queue that one task reads.
//
// The process blocks these signals in every thread before any thread starts;
// a watching task takes them with sigwait and offers each to a queue that
// holds one: a signal that arrives while one is pending is dropped, since
// the first one already ends the process. SelfInterrupt puts a SIGINT in the
// same queue, so that the agent stops itself exactly as on an external
// signal. The queue and the fatal-exit message share one mutex.
//
// SignalWatch is that state; the free functions use the one of the process.
// Tests make their own SignalWatch (and may Stop it) so as never to touch
// the process's signals. Every member may be called from any thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"

namespace qz::core {

using SignalHandler = std::function<void(int signal)>;

class SignalWatch {
 public:
  SignalWatch();
  // Stops (see Stop).
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Starts the task that takes SIGHUP, SIGINT and SIGTERM and offers them to
  // the queue. Once only: a second call throws
  // Panic("HandleStandardSignals called twice").
  void Start();
  // Start, then calls `handler` with each signal taken from the queue, on
  // the calling thread. Returns only once Stop closed the queue.
  void Handle(const SignalHandler& handler);

  // Queues `signal` without waiting: false when one is already pending (or
  // after Stop).
  bool Offer(int signal);
  // The next signal, waiting for it until `deadline`; nullopt when none came
  // (or after Stop).
  std::optional<int> Next(Clock::time_point deadline);

  // Sends `signal` to the watching task alone, as the kernel delivers a
  // signal sent to the process. False before Start. For tests: a signal sent
  // to the whole process could reach a thread that does not block it.
  bool Raise(int signal);

  // Closes the queue, which ends Handle, and ends the watching task.
  // Idempotent. The process's own watch is never stopped.
  void Stop();

  std::string FatalExitMsg() const;
  void SetFatalExitMsg(std::string msg);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// SIGHUP, SIGINT and SIGTERM.
sigset_t StandardSignals();
// Blocks them in the calling thread and so in every thread it starts
// afterwards; call it before any thread exists.
void BlockStandardSignals();

// The process's watch.
SignalWatch& ProcessSignals();

// Takes the process's SIGHUP, SIGINT and SIGTERM and calls `handler` with
// each one, for ever, on the calling thread. The signals must be blocked in
// every thread before it is called. Once per process: a second call throws
// Panic("HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(const SignalHandler& handler);

// Queues SIGINT for the process's handler without waiting; false when a
// signal is already pending.
bool SelfInterrupt();

// The message a signal-triggered shutdown reports as fatal; empty unless
// some module set one.
std::string GetFatalExitMsg();
void SetFatalExitMsg(std::string msg);

}  // namespace qz::core
