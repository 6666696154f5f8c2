#include "api/checkin.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <map>
#include <utility>

#include "core/task.h"
#include "log/log.h"

namespace qz::api::checkin {

namespace {

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
api::UnixSeconds unixTs(Time t) { return static_cast<api::UnixSeconds>(unixSeconds(t)); }

using Digest = std::array<unsigned char, 16>;

Digest md5(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string localTimeText(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace detail {

// What the Registry and its handles share.
struct Core {
  explicit Core(Clock c) : clock(c ? std::move(c) : [] { return std::chrono::system_clock::now(); }) {}

  // Takes no lock, as the clock is fixed at construction. Update and Send call it with mu held, so
  // an injected clock must not call back into the registry.
  Time Now() const { return clock(); }

  // After Warn, an Exited is stored as ExitedWarn; after Error or Timeout it stays Exited. The
  // ExitedOK and ExitedWarn cases let a second exit keep the first one's result.
  std::string Update(const std::string& name, std::string_view status, const std::string& text) {
    core::MutexLock l(mu);
    std::string stored(status);
    if (status == kExited) {
      // How a task ended is judged by what it said last.
      auto it = tasks.find(name);
      // This view points into the map entry, so the comparisons have to be done before that entry
      // is overwritten below.
      const std::string_view prev = it == tasks.end() ? std::string_view() : std::string_view(it->second.Status);
      if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
        stored = kExitedOK;
      } else if (prev == kWarn || prev == kExitedWarn) {
        stored = kExitedWarn;
      }
    }
    tasks[name] = AgentTaskStatus{name, stored, text, unixTs(Now())};
    return stored;
  }

  const Clock clock;
  mutable core::Mutex mu;
  std::map<std::string, AgentTaskStatus> tasks QZ_GUARDED_BY(mu);
  AgentStatus identity QZ_GUARDED_BY(mu);  // the check-in body without its tasks
  std::shared_ptr<Client> client QZ_GUARDED_BY(mu);
  std::string agentName QZ_GUARDED_BY(mu);
};

}  // namespace detail

// ---- State ----

State::State(std::shared_ptr<detail::Core> core, std::string name, std::chrono::nanoseconds timeout)
    : core_(std::move(core)), name_(std::move(name)), timeout_(timeout) {}

void State::Ok() { change(kOK, ""); }
void State::Warn(std::string text) { change(kWarn, std::move(text)); }
void State::Error(std::string text) { change(kError, std::move(text)); }
void State::Exit() { change(kExited, ""); }

void State::Exit(std::exception_ptr failure) {
  // The error goes first because Update judges the exit by the status before it: the entry ends as
  // Exited, not ExitedOK, and the subscriber hears both.
  if (failure) Error(failureText(failure));
  Exit();
}

bool State::Exited() const {
  core::MutexLock l(mu_);
  return exited_;
}

void State::Subscribe(std::function<void(const std::string&)> callback) {
  core::MutexLock l(mu_);
  subscriber_ = std::move(callback);
}

void State::change(std::string_view status, std::string text) {
  core::MutexLock l(mu_);
  if (exited_) throw core::Panic("checkin " + std::string(status) + " for exited " + name_);
  // The handle stays locked from here through the callback, so the subscriber hears this handle's
  // statuses in the order they were stored.
  const std::string stored = core_->Update(name_, status, text);
  // A report restarts the silence and ends a stall. The watch is not woken for it; it finds the
  // new lastTs_ at its next look.
  if (timeout_.count() > 0) {
    lastTs_ = core_->Now();
    stalled_ = false;
  }
  if (status == kExited) {
    exited_ = true;
    cv_.notify_all();
  }
  if (subscriber_) subscriber_(stored);
}

std::optional<Time> State::CheckStall() {
  core::MutexLock l(mu_);
  return checkStallLocked();
}

// With a 30 s time-out and a last report at second 100, a look at 110 returns 130. The look at 130
// stores Timeout, warns and returns 160; the one at 160 finds 30 s since the warning and stays
// quiet; the one at 190 warns again.
std::optional<Time> State::checkStallLocked() {
  if (exited_ || timeout_.count() <= 0) return std::nullopt;
  const Time now = core_->Now();
  if (now - lastTs_ < timeout_) {
    stalled_ = false;
    return lastTs_ + timeout_;
  }
  if (!stalled_) {
    stalled_ = true;
    // Goes to Update directly: change would lock mu_ a second time and count the time-out as a
    // report. Storing it once per stall keeps the entry's time at the moment the stall was found.
    const std::string stored = core_->Update(name_, kTimeout, "");
    if (subscriber_) subscriber_(stored);
    lastStallWarn_ = now;
    log::Warnf("checkin timeout for %s", name_);
  } else if (now - lastStallWarn_ >= kStallWarnEvery) {
    lastStallWarn_ = now;
    log::Warnf("checkin timeout for %s", name_);
  }
  return now + timeout_;
}

void State::watch() {
  core::MutexLock l(mu_);
  // The first look comes one time-out from now in real time. Later ones are
  // planned on the registry's clock (a test's, maybe) and waited for as that
  // distance in real time. Exit cuts any wait short.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    mu_.WaitUntil(cv_, deadline, [this]() QZ_REQUIRES(mu_) { return exited_; });
    const std::optional<Time> wake = checkStallLocked();
    if (!wake) return;
    deadline = std::chrono::steady_clock::now() + (*wake - core_->Now());
  }
}

// ---- ExitGuard ----

ExitGuard::ExitGuard(std::shared_ptr<State> state) : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() {
  if (!state_ || state_->Exited()) return;
  try {
    // Comparing with the count taken at construction also serves a guard made while another
    // exception unwinds: 1 then and 1 now is a normal end, 0 then and 1 now a failure.
    if (std::uncaught_exceptions() > uncaught_) state_->Error("");
    state_->Exit();
  } catch (...) {
    // Only another thread exiting the same handle meanwhile gets here; a
    // destructor must not throw, and the handle is exited either way.
  }
}

// ---- Registry ----

Registry::Registry(Clock clock) : core_(std::make_shared<detail::Core>(std::move(clock))) {}
Registry::~Registry() = default;

void Registry::Setup(const std::string& name, const std::string& version, const std::string& buildVersion,
                     std::shared_ptr<Client> client) {
  // The build text ends with the commit ("1.4.2 2024-05-01 3f2a9c1"); a
  // leading space means there is no version part and no commit.
  std::string sha;
  const auto space = buildVersion.rfind(' ');
  if (space != std::string::npos && space != 0) sha = buildVersion.substr(space + 1);

  const api::UnixSeconds now = unixTs(core_->Now());
  core::MutexLock l(core_->mu);
  core_->identity = AgentStatus{};
  core_->identity.Pid = ::getpid();
  core_->identity.Version = version;
  core_->identity.Started = now;
  core_->identity.Sha = std::move(sha);
  core_->identity.Ts = now;
  core_->client = std::move(client);
  core_->agentName = name;
}

std::shared_ptr<State> Registry::StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout) {
  log::Debugf("checkin start for %s", name);
  core_->Update(name, kStarted, "");
  std::shared_ptr<State> state(new State(core_, name, timeout));
  if (timeout.count() > 0) {
    {
      // lastTs_ must be set before the watch starts: its default is the clock's epoch, which would
      // look like a very long silence.
      core::MutexLock l(state->mu_);
      state->lastTs_ = core_->Now();
    }
    // The watch holds the handle until the task exits.
    core::Go("checkin " + name, [state] { state->watch(); });
  }
  return state;
}

std::string Registry::Update(const std::string& name, std::string_view status, const std::string& text) {
  return core_->Update(name, status, text);
}

std::vector<AgentTaskStatus> Registry::Snapshot() const {
  core::MutexLock l(core_->mu);
  std::vector<AgentTaskStatus> out;
  out.reserve(core_->tasks.size());
  for (const auto& [name, st] : core_->tasks) out.push_back(st);
  return out;
}

void Registry::Send(std::uint64_t hostId) {
  AgentStatus status;
  std::shared_ptr<Client> client;
  std::string agent;
  {
    core::MutexLock l(core_->mu);
    core_->identity.Ts = unixTs(core_->Now());
    status = core_->identity;
    // The tasks go into the local copy, so identity does not pile them up from one check-in to the
    // next.
    for (const auto& [name, st] : core_->tasks) status.Tasks.push_back(st);
    // The copied pointer keeps this client alive through the request even if Setup installs
    // another.
    client = core_->client;
    agent = core_->agentName;
  }
  if (!client) {
    log::Warnf("checkin failed: no API client");
    return;
  }
  // The request may take up to a minute: never with the mutex held.
  const Reply r = client->Agents().CheckIn(hostId, agent, status);
  // The client reports codes above 299 as errors, so the second branch is for answers such as 202.
  // A read-only client answers 200 without sending, which is logged as OK.
  if (!r.ok()) {
    log::Warnf("checkin failed: %s", r.Err.message());
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Printf("checkin failed with http status %d %s", r.Response->StatusCode, r.Response->Status);
  } else {
    log::Printf("checkin OK");
  }
}

void Registry::SendLoop(const std::string& seedText, std::uint64_t hostId, core::Channel<core::polytick::Tick>& ticks) {
  const std::uint32_t seed = CheckinSeed(seedText, hostId);
  std::int64_t next = 0;  // 0: check in at the first tick
  while (auto tick = ticks.Recv()) {
    const std::int64_t t = unixSeconds(*tick);
    // A check-in is never planned more than a minute ahead: a next time
    // further off means the wall clock was set back, and the service would
    // see no check-in until it caught up. Check in now instead.
    if (next != 0 && t < next && next - t <= 2 * 60) continue;
    Send(hostId);
    next = NextCheckinTime(unixSeconds(core_->Now()), seed);
    log::Debugf("\tCheckin done! Go again at %s", localTimeText(next));
  }
}

// ---- schedule ----

std::uint32_t CheckinSeed(const std::string& seedText, std::uint64_t hostId) {
  const Digest d = md5(seedText + ":" + std::to_string(hostId));
  // The low half of the digest's first eight bytes read big-endian.
  return bigEndian32(d.data() + 4);
}

std::int64_t NextCheckinTime(std::int64_t nowUnix, std::uint32_t seed) {
  // Adding 60 before the second remainder keeps rem in 0..59 for negative times too. A time of 125
  // gives rem 5 and minute 180; 120 is already a full minute and stays.
  const std::int64_t rem = ((nowUnix % 60) + 60) % 60;
  const std::int64_t minute = rem == 0 ? nowUnix : nowUnix + (60 - rem);
  // Hashing the minute with the seed moves the second around from minute to
  // minute, so two hosts that collide once do not collide every time.
  const std::uint32_t sum = static_cast<std::uint32_t>(minute) + seed;
  const unsigned char bytes[4] = {static_cast<unsigned char>(sum >> 24), static_cast<unsigned char>(sum >> 16),
                                  static_cast<unsigned char>(sum >> 8), static_cast<unsigned char>(sum)};
  const Digest d = md5(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The remainder is 0 to 59, so for minute 180 the check-in falls from 180 to 239.
  return minute + static_cast<std::int64_t>(bigEndian32(d.data()) % 60);
}

// ---- events ----

namespace {

// Group is left unset here; EventsService::Create fills it in.
Event lifeEvent(std::uint64_t hostId, std::string type, std::string message) {
  Event ev;
  ev.Start = unixTs(std::chrono::system_clock::now());
  ev.UUID = NewUUID();
  ev.Host = hostId;
  ev.Type = std::move(type);
  ev.Message = std::move(message);
  ev.Level = "info";
  return ev;
}

}  // namespace

void SendStartupEvent(Client& client, std::uint64_t hostId, const std::string& agentName, const std::string& version) {
  const Reply r =
      client.Events().Create(lifeEvent(hostId, "Agent Startup", agentName + " starting version " + version));
  if (r.ok()) {
    log::Printf("sent agent startup event to API");
  } else {
    log::Printf("could not send agent startup event to API: %s", r.Err.message());
  }
}

void SendShutdownEvent(Client& client, std::uint64_t hostId, const std::string& message) {
  log::Printf("sending shutdown event");
  const Reply r = client.Events().Create(lifeEvent(hostId, "Agent Shutdown", message));
  if (!r.ok()) log::Printf("could not send shutdown event: %s", r.Err.message());
}

}  // namespace qz::api::checkin
