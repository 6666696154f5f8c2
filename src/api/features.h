// Feature states: what each part of the agent can do right now (capture,
// decoding, sampling, ...), published to the monitoring service when it
// changes.
//
// A part registers its Feature once and sets its state as it learns more.
// The Publisher looks at the registry on every tick: changes are collected
// for a few seconds so that a burst of them goes out in one request, and
// only when some feature's published record actually differs.
//
// Ownership: the agent owns one Registry and hands it down; tests make their
// own. Features share the registry's data, so a Feature may outlive the
// Registry object.
//
// Threads: everything may be called from any thread. One mutex (the
// registry's) guards the map of features, the "changed" flag and every
// feature's state. A feature mirroring a check-in handle is set from inside
// that handle's lock: the order is the handle's mutex, then this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin.h"
#include "api/client.h"
#include "api/records.h"
#include "core/channel.h"
#include "core/polytick.h"

namespace qz::api::features {

enum ServiceState : std::uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 in an argument means "the state's default".
enum ServiceStateSeverity : std::uint8_t {
  SeverityDefault = 0,
  SeverityInfo = 1,
  SeverityWarn = 2,
  SeverityError = 3,
};

// The texts the service reads; "?" for a value outside the enumeration.
std::string_view StateText(ServiceState s);
std::string_view SeverityText(ServiceStateSeverity s);
// info up to Ok, warn for SetupRequired and TemporaryFailure, error for Failed.
ServiceStateSeverity DefaultSeverity(ServiceState s);

using Time = checkin::Time;
using Clock = checkin::Clock;

namespace detail {
struct Core;
}

// A feature's state as it stands.
struct FeatureStatus {
  ServiceState State = Uninitialized;
  ServiceStateSeverity Severity = SeverityInfo;
  std::string Extra;
  std::map<std::string, std::string> Attributes;
  Time StateStartingTs{};  // when the state or severity last changed
  Time StateLastTs{};      // when a state was last reported
  std::uint64_t TotalReports = 0;
};

class Feature : public std::enable_shared_from_this<Feature> {
 public:
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  void SetState(ServiceState state) { SetStateExtra(state, SeverityDefault, ""); }
  // Panics ("invalid state") on Uninitialized or an unknown state, or a
  // severity above error. Only a different state or severity is a change; a
  // new `extra` with the same state is not stored, so the first reason for a
  // failure stays. Ok always clears the extra text.
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra);
  // What an Ok report means for this feature from now on (for example Ok
  // with a warning while running degraded). Uninitialized: plain Ok.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra);
  // Published with the next change of state.
  void SetAttribute(const std::string& name, const std::string& value);
  // Follows a task's check-in statuses from now on (Started → Initializing,
  // OK → Ok, Warn/Error/Timeout → TemporaryFailure, ExitedOK → Cancelled,
  // ExitedWarn/Exited → Failed). Replaces the handle's subscriber.
  void MirrorCheckin(checkin::State& state);

  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  FeatureStatus Status() const;

 private:
  friend class Registry;
  friend class Publisher;
  Feature(std::shared_ptr<detail::Core> core, std::string name, std::string description, Time now);

  const std::shared_ptr<detail::Core> core_;
  const std::string name_;
  const std::string description_;
  // Guarded by the registry's mutex (core_->mu), which is defined out of
  // sight of this header; every access is in features.cc under it.
  FeatureStatus st_;
  ServiceState okState_ = Uninitialized;
  ServiceStateSeverity okSeverity_ = SeverityDefault;
  std::string okExtra_;
};

class Registry {
 public:
  explicit Registry(Clock clock = nullptr);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new feature in state Uninitialized; replaces an earlier one of the
  // same name (which is then no longer published).
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);

  // Publishes changes on the ticks of `ticks` until it closes. Without a
  // client the changes are only logged.
  void SendLoop(const std::string& agentName, std::uint64_t hostId, std::shared_ptr<Client> client,
                core::Channel<core::polytick::Tick>& ticks);

 private:
  friend class Publisher;
  std::shared_ptr<detail::Core> core_;
};

// The publishing schedule, one tick at a time (SendLoop feeds it; tests call
// OnTick directly). One thread drives a Publisher. Periods in seconds.
class Publisher {
 public:
  static constexpr std::int64_t kFirstDelay = 15;
  static constexpr std::int64_t kPeriod = 15;
  static constexpr std::int64_t kRetryDelay = 37;
  static constexpr std::int64_t kSettle = 3;  // a change waits this long for others

  Publisher(Registry& registry, std::string agentName, std::uint64_t hostId, std::shared_ptr<Client> client);

  void OnTick(std::int64_t unixSeconds);
  // The first tick that will be looked at.
  std::int64_t Next() const { return next_; }

 private:
  const std::shared_ptr<detail::Core> core_;
  const std::string agentName_;
  const std::uint64_t hostId_;
  const std::shared_ptr<Client> client_;
  std::int64_t next_;
  // Set by a quiet tick: the next change is held back kSettle seconds so
  // the ones right after it join it.
  bool settle_ = false;
  std::map<std::string, AgentFeature> published_;
};

}  // namespace qz::api::features
