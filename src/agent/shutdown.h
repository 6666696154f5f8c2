// The agent's shutdown on a termination signal: the service hears of it, the
// clean-up runs beside, and the process ends within a fixed bound whatever
// either does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "core/sync.h"

namespace qz::agent {

// What a clean-up is doing, readable by the signal task when the clean-up
// overruns the bound.
class CleanupState {
 public:
  void Set(std::string text) {
    core::MutexLock l(mu_);
    text_ = std::move(text);
  }
  std::string Text() const {
    core::MutexLock l(mu_);
    return text_;
  }

 private:
  mutable core::Mutex mu_;
  std::string text_ QZ_GUARDED_BY(mu_);
};

// Runs beside the shutdown event; true when it cleaned up completely.
using Cleanup = std::function<bool(int signal, CleanupState& state)>;

class SignalShutdown {
 public:
  struct Options {
    std::chrono::milliseconds bound{5500};
    // Ends the process; tests replace it.
    std::function<void(int code)> exit;
    // Sends the shutdown event; by default through the service client.
    std::function<void(const std::string& message)> sendEvent;
  };
  SignalShutdown();
  explicit SignalShutdown(Options o);

  // Who the event names and how it reaches the service; until then (early
  // start-up) a signal ends the process without an event.
  void SetIdentity(std::string name, std::string version, std::uint64_t host, std::shared_ptr<api::Client> client);
  void SetCleanup(Cleanup c);

  // The signal task's handler: at most `bound` later the process ends (the
  // exit function is called once; the first signal alone is acted on).
  void Handle(int signal);

  // Whether a signal is being acted on: the process then ends from the
  // signal task, and nothing else should end it first.
  bool InProgress() const;
  // Waits for the signal task to end the process when a signal is being
  // acted on; returns at once otherwise.
  void AwaitIfInProgress() const;

  // "hangup", "interrupt", "terminated".
  static std::string SignalName(int signal);

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
};

}  // namespace qz::agent
