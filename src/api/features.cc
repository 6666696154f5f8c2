#include "api/features.h"

#include <optional>
#include <sstream>
#include <utility>

#include "core/sync.h"
#include "core/task.h"
#include "log/log.h"

namespace qz::api::features {

std::string_view StateText(ServiceState s) {
  switch (s) {
    case Uninitialized: return "Uninitialized";
    case Unsupported: return "Unsupported";
    case Disabled: return "Disabled";
    case Initializing: return "Initializing";
    case Cancelled: return "Cancelled";
    case Ok: return "Ok";
    case SetupRequired: return "SetupRequired";
    case TemporaryFailure: return "TemporaryFailure";
    case Failed: return "Failed";
  }
  return "?";
}

std::string_view SeverityText(ServiceStateSeverity s) {
  switch (s) {
    case SeverityInfo: return "info";
    case SeverityWarn: return "warn";
    case SeverityError: return "error";
    case SeverityDefault: break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case SetupRequired:
    case TemporaryFailure: return SeverityWarn;
    case Failed: return SeverityError;
    default: return SeverityInfo;
  }
}

namespace {

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool samePublished(const AgentFeature& a, const AgentFeature& b) {
  // The time stamp moves with every report; only what a reader sees counts.
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

std::string render(const std::vector<AgentFeature>& list) {
  std::ostringstream os;
  os << '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const AgentFeature& f = list[i];
    if (i > 0) os << ' ';
    os << "{Name:" << f.Name << " Description:" << f.Description << " State:" << f.State
       << " Severity:" << f.Severity << " StateExtra:" << f.StateExtra << " Attributes:map[";
    bool first = true;
    for (const auto& [k, v] : f.Attributes) {
      if (!first) os << ' ';
      first = false;
      os << k << ':' << v;
    }
    os << "] Ts:" << f.Ts << '}';
  }
  os << ']';
  return os.str();
}

struct Mirrored {
  ServiceState state;
  const char* extra;
};

// Severity is left to the state's default: kTimeout gives TemporaryFailure with "timeout", which
// SetStateExtra then rates warn. An unknown text gives nullopt, and the feature stays as it was.
std::optional<Mirrored> forCheckinStatus(std::string_view status) {
  if (status == checkin::kStarted) return Mirrored{Initializing, ""};
  if (status == checkin::kOK) return Mirrored{Ok, ""};
  if (status == checkin::kWarn || status == checkin::kError) return Mirrored{TemporaryFailure, ""};
  if (status == checkin::kTimeout) return Mirrored{TemporaryFailure, "timeout"};
  // Set by the database side for a login that never completed, not by a
  // check-in handle.
  if (status == "Unfinished") return Mirrored{TemporaryFailure, "incorrect or missing db credentials"};
  if (status == checkin::kExitedOK) return Mirrored{Cancelled, ""};
  if (status == checkin::kExitedWarn || status == checkin::kExited) return Mirrored{Failed, ""};
  return std::nullopt;
}

}  // namespace

namespace detail {

// Held through shared_ptr by the Registry, its features and its publishers, so a Feature kept
// after the Registry is gone still has its mutex and clock.
struct Core {
  explicit Core(Clock c) : clock(c ? std::move(c) : [] { return std::chrono::system_clock::now(); }) {}
  Time Now() const { return clock(); }

  const Clock clock;
  core::Mutex mu;
  // Also guards every Feature's state (see Feature).
  std::map<std::string, std::shared_ptr<Feature>> byName QZ_GUARDED_BY(mu);
  // Raised by Register, by a change of state or severity and by a failed publish; OnTick lowers it
  // when it copies the features.
  bool changed QZ_GUARDED_BY(mu) = false;
};

}  // namespace detail

// ---- Feature ----

Feature::Feature(std::shared_ptr<detail::Core> core, std::string name, std::string description, Time now)
    : core_(std::move(core)), name_(std::move(name)), description_(std::move(description)) {
  st_.StateStartingTs = now;
  st_.StateLastTs = now;
}

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra) {
  // Accepts 2 (Unsupported) to 9 (Failed); Uninitialized is 1, so it can be held from registration
  // but not reported.
  if (state < Unsupported || state > Failed || severity > SeverityError) throw core::Panic("invalid state");
  const Time now = core_->Now();
  core::MutexLock l(core_->mu);
  // The override is applied before the default severity is filled in, so an override of
  // TemporaryFailure with SeverityDefault turns an Ok report into TemporaryFailure at warn.
  if (state == Ok && okState_ != Uninitialized) {
    state = okState_;
    severity = okSeverity_;
    extra = okExtra_;
  }
  if (severity == SeverityDefault) severity = DefaultSeverity(state);
  if (state != st_.State || severity != st_.Severity) {
    core_->changed = true;
    st_.State = state;
    st_.Severity = severity;
    st_.Extra = state == Ok ? std::string() : std::move(extra);
    st_.StateStartingTs = now;
  }
  // Runs for repeated reports too: the time stamp moves on, but the flag stays as it was, so a
  // repeat alone causes no request.
  st_.StateLastTs = now;
  ++st_.TotalReports;
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) {
  core::MutexLock l(core_->mu);
  okState_ = state;
  okSeverity_ = severity;
  okExtra_ = std::move(extra);
}

void Feature::SetAttribute(const std::string& name, const std::string& value) {
  core::MutexLock l(core_->mu);
  st_.Attributes[name] = value;
}

// The subscriber holds a shared_ptr to the feature, so the feature lives at least as long as the
// callback.
void Feature::MirrorCheckin(checkin::State& state) {
  // The handle calls this with its own mutex held; SetStateExtra takes the
  // registry's after it, which is the order both sides keep.
  state.Subscribe([self = shared_from_this()](const std::string& status) {
    const auto m = forCheckinStatus(status);
    if (!m) {
      log::Warnf("MirrorCheckin: unknown checkin state %s", status);
      return;
    }
    self->SetStateExtra(m->state, SeverityDefault, m->extra);
  });
}

FeatureStatus Feature::Status() const {
  core::MutexLock l(core_->mu);
  return st_;
}

// ---- Registry ----

Registry::Registry(Clock clock) : core_(std::make_shared<detail::Core>(std::move(clock))) {}
// Features point back at the core; the core lets go of them here so the
// two do not keep each other alive.
Registry::~Registry() {
  core::MutexLock l(core_->mu);
  core_->byName.clear();
}

std::shared_ptr<Feature> Registry::Register(const std::string& name, const std::string& description) {
  std::shared_ptr<Feature> f(new Feature(core_, name, description, core_->Now()));
  core::MutexLock l(core_->mu);
  core_->byName[name] = f;
  core_->changed = true;
  return f;
}

void Registry::SendLoop(const std::string& agentName, std::uint64_t hostId, std::shared_ptr<Client> client,
                        core::Channel<core::polytick::Tick>& ticks) {
  Publisher p(*this, agentName, hostId, std::move(client));
  while (auto tick = ticks.Recv()) p.OnTick(unixSeconds(*tick));
}

// ---- Publisher ----

Publisher::Publisher(Registry& registry, std::string agentName, std::uint64_t hostId, std::shared_ptr<Client> client)
    : core_(registry.core_),
      agentName_(std::move(agentName)),
      hostId_(hostId),
      client_(std::move(client)),
      next_(unixSeconds(core_->Now()) + kFirstDelay) {}

void Publisher::OnTick(std::int64_t t) {
  // No wait is longer than the retry delay: a next time further ahead means
  // the wall clock was set back, and waiting for it to catch up would keep
  // the feature states from the service for that long.
  if (next_ - t > kRetryDelay) next_ = t;
  if (t < next_) return;
  std::vector<AgentFeature> records;
  std::vector<AgentFeature> differing;
  {
    core::MutexLock l(core_->mu);
    if (!core_->changed) {
      settle_ = true;
      return;
    }
    if (settle_) {
      // The first change after a quiet spell: give the ones that usually
      // follow it a moment to arrive.
      settle_ = false;
      next_ = t + kSettle;
      return;
    }
    core_->changed = false;
    records.reserve(core_->byName.size());
    for (const auto& [name, f] : core_->byName) {
      const FeatureStatus& st = f->st_;
      AgentFeature rec;
      rec.Name = f->name_;
      rec.Description = f->description_;
      rec.State = std::string(StateText(st.State));
      rec.Severity = std::string(SeverityText(st.Severity));
      rec.StateExtra = st.Extra;
      rec.Attributes = st.Attributes;
      rec.Ts = static_cast<api::UnixSeconds>(unixSeconds(st.StateLastTs));
      auto it = published_.find(rec.Name);
      if (it == published_.end() || !samePublished(it->second, rec)) differing.push_back(rec);
      records.push_back(std::move(rec));
    }
  }
  if (differing.empty()) {
    // Changed and changed back: nothing a reader would see.
    next_ = t + kPeriod;
    return;
  }
  if (differing.size() == records.size()) {
    log::Printf("features.SendLoop: %s", render(records));
  } else {
    log::Printf("features.SendLoop changed: %s", render(differing));
  }
  if (!client_) {
    next_ = t + kPeriod;
    return;
  }
  const Reply r = client_->Agents().PublishFeatures(hostId_, agentName_, records);
  if (!r.ok()) {
    log::Warnf("SendLoop error: %s", r.Err.message());
    {
      core::MutexLock l(core_->mu);
      core_->changed = true;  // so the next attempt sends them again
    }
    next_ = t + kRetryDelay;
    return;
  }
  for (auto& rec : records) published_[rec.Name] = std::move(rec);
  next_ = t + kPeriod;
}

}  // namespace qz::api::features
