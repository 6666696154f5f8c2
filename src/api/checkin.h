// Check-ins: how each of the agent's tasks is doing, reported to the
// monitoring service about once a minute.
//
// A task takes a handle (State) when it starts and reports through it: OK,
// Warn, Error, and Exit when it ends. The Registry keeps the last status of
// every task ever started (entries are never removed, so a task that ended
// stays visible as ExitedOK/ExitedWarn/Exited) and sends them all, with the
// agent's identity, in one check-in.
//
// Ownership: the agent owns one Registry and hands it down; tests make their
// own. Handles share the registry's data, so a handle (and its time-out
// watch) may outlive the Registry object.
//
// Threads: everything may be called from any thread. Each handle has its own
// mutex, the registry one more; the order is handle first, then registry. A
// handle calls its subscriber with its own mutex held, so the subscriber may
// take locks that come after it (a feature's) but must not call back into the
// handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/channel.h"
#include "core/polytick.h"
#include "core/sync.h"

namespace qz::api::checkin {

// Task statuses as the service reads them.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
// What Exit becomes, from the status the task had before it.
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
inline constexpr std::string_view kExited = "Exited";

// Wall-clock time; injectable so tests need no real waiting.
using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// While a task stays stalled, its warning is repeated at most this often.
inline constexpr std::chrono::seconds kStallWarnEvery{60};

namespace detail {
struct Core;
}

// A task's check-in handle. Made by Registry::Start / StartWithTimeout.
class State {
 public:
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Ok();
  void Warn(std::string text);
  void Error(std::string text);
  // The task ended. Any status reported after this is a programming error
  // and panics.
  void Exit();
  // The task ended by a failure: "Error" with the exception's text, then the
  // exit. A null `failure` is a plain Exit.
  void Exit(std::exception_ptr failure);

  const std::string& Name() const { return name_; }
  bool Exited() const;

  // Called with every status this handle stores (after Exit's mapping, and
  // "Timeout" from the watch). One subscriber; a new one replaces the old.
  void Subscribe(std::function<void(const std::string&)> callback);

  // One look for a stall, as the time-out watch does it: the first time the
  // task has been silent for its whole time-out it records "Timeout" and
  // tells the subscriber; it warns at most once per kStallWarnEvery while
  // the stall lasts. Returns when to look again, or nothing once the task
  // has exited (or has no time-out). Public so tests can drive it with an
  // injected clock.
  std::optional<Time> CheckStall();

 private:
  friend class Registry;
  State(std::shared_ptr<detail::Core> core, std::string name, std::chrono::nanoseconds timeout);

  void change(std::string_view status, std::string text);
  std::optional<Time> checkStallLocked() QZ_REQUIRES(mu_);
  void watch();

  const std::shared_ptr<detail::Core> core_;
  const std::string name_;
  const std::chrono::nanoseconds timeout_;

  mutable core::Mutex mu_;
  std::condition_variable cv_;  // wakes the watch on exit
  bool exited_ QZ_GUARDED_BY(mu_) = false;
  Time lastTs_ QZ_GUARDED_BY(mu_){};
  bool stalled_ QZ_GUARDED_BY(mu_) = false;
  Time lastStallWarn_ QZ_GUARDED_BY(mu_){};
  std::function<void(const std::string&)> subscriber_ QZ_GUARDED_BY(mu_);
};

// Ends a task's check-in when the task's scope ends. When the scope is left
// by an exception, "Error" is recorded first (with an empty text: the
// exception cannot be seen while it unwinds), so a failing task shows Error
// then Exited. A handle that was already exited is left alone.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

class Registry {
 public:
  explicit Registry(Clock clock = nullptr);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The agent's identity for every check-in. `buildVersion`'s last
  // space-separated word is the build's commit.
  void Setup(const std::string& name, const std::string& version, const std::string& buildVersion,
             std::shared_ptr<Client> client);

  std::shared_ptr<State> Start(const std::string& name) { return StartWithTimeout(name, std::chrono::nanoseconds(0)); }
  // Records "Started" (replacing what an earlier task of that name left).
  // With a positive time-out a watch task records "Timeout" whenever the
  // task reports nothing for that long.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout);

  // Stores a status for a task and returns the status stored: "Exited"
  // becomes ExitedOK, ExitedWarn or Exited after the task's previous status.
  std::string Update(const std::string& name, std::string_view status, const std::string& text);

  // Every task's entry, ordered by name.
  std::vector<AgentTaskStatus> Snapshot() const;

  // One check-in of every task. Failures are logged, not retried.
  void Send(std::uint64_t hostId);

  // Checks in on the first tick and then once a minute, at a second of the
  // minute fixed by `seedText` and the host, so hosts spread their
  // check-ins. Runs until `ticks` closes.
  void SendLoop(const std::string& seedText, std::uint64_t hostId, core::Channel<core::polytick::Tick>& ticks);

 private:
  std::shared_ptr<detail::Core> core_;
};

// The per-host part of the check-in schedule.
std::uint32_t CheckinSeed(const std::string& seedText, std::uint64_t hostId);
// The next check-in after `nowUnix`: in the minute that starts at or after
// it, at a second that depends on that minute and the seed.
std::int64_t NextCheckinTime(std::int64_t nowUnix, std::uint32_t seed);

// Events about the agent's own life.
void SendStartupEvent(Client& client, std::uint64_t hostId, const std::string& agentName, const std::string& version);
void SendShutdownEvent(Client& client, std::uint64_t hostId, const std::string& message);

}  // namespace qz::api::checkin
