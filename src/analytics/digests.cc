#include "analytics/digests.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "core/task.h"
#include "log/log.h"

namespace qz::analytics {

namespace {

// Ids shown in the debug line of a request.
constexpr std::size_t kLoggedIds = 6;
// Codes taken from the states queue per wake-up, so that a flood of codes
// costs one select per batch and a tick still waits little.
constexpr std::size_t kCodesPerWake = 4096;

std::string idList(const std::vector<api::Query>& queries) {
  std::string s = "[";
  const std::size_t shown = std::min(queries.size(), kLoggedIds);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    s += log::Sprintf("%016x", queries[i].Id);
  }
  if (queries.size() > shown) s += log::Sprintf(" ...(%d more)", queries.size() - shown);
  return s + "]";
}

// The batch size B and the streak S of full-size successes.
struct batchSize {
  std::size_t B = kInitialDigestBatch;
  int S = 0;

  void success(std::size_t m, std::size_t remaining) {
    if (m < B) {
      S = 0;
      return;
    }
    if (++S > 2 && B < remaining) {
      B *= 2;
      S = 0;
    }
  }
  void failure() {
    if (B >= 2) B /= 2;
    S = 0;
  }
};

std::uint32_t unixSeconds(core::polytick::Tick t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// ---- the digest queue ----

DigestQueue::DigestQueue(std::size_t queueSize, std::uint32_t maxQuerySlots, int obfuscation,
                         std::shared_ptr<api::Client> client)
    : client_(std::move(client)),
      obfuscation_(obfuscation),
      queueSize_(queueSize),
      digestChan_(queueSize),
      dict_(maxQuerySlots) {}

std::unique_ptr<DigestQueue> NewDigestQueue(std::size_t queueSize, std::uint32_t maxQuerySlots, int obfuscation,
                                            std::shared_ptr<api::Client> client,
                                            std::shared_ptr<core::polytick::Subscriber> ticks,
                                            std::shared_ptr<api::checkin::Registry> checkins,
                                            std::function<void()> quit) {
  std::unique_ptr<DigestQueue> q(new DigestQueue(queueSize, maxQuerySlots, obfuscation, std::move(client)));
  // Started before the task runs, so no tick delivered from now on is missed.
  ticks->C();
  auto state = checkins ? checkins->Start("SendDigestsToAPI") : nullptr;
  q->task_ = core::Task("SendDigestsToAPI", [q = q.get(), ticks = std::move(ticks), state = std::move(state),
                                             quit = std::move(quit)]() mutable {
    q->sender(std::move(ticks), std::move(state), std::move(quit));
  });
  return q;
}

DigestQueue::~DigestQueue() {
  Close();
  if (task_.Joinable()) task_.Join();
}

void DigestQueue::Close() {
  digestChan_.Close();
  closedCh_.Close();
}

std::size_t DigestQueue::Known() const {
  core::MutexLock l(dictMux_);
  return dict_.Len();
}

DigestQueueStatus DigestQueue::QueueQueryDigest(std::uint64_t id, api::UnixSeconds created, std::string_view type,
                                                std::string_view digest, Tags tags) {
  if (id == 0 || digest.empty()) return kDigestKnown;
  core::MutexLock l(dictMux_);
  if (dict_.Contains(id)) {
    dict_.Push(id);  // most recently used
    return kDigestKnown;
  }
  api::Query q;
  q.Id = id;
  q.Created = created;
  q.Type = std::string(type);
  // The text of a checksum-only registration is never sent: not copied either.
  if (obfuscation_ <= 1) q.Digest = std::string(digest);
  q.Tags = std::move(tags);
  switch (digestChan_.TrySend(std::move(q))) {
    case core::SendStatus::kOk:
      dict_.Push(id);
      return kDigestNewlyQueued;
    case core::SendStatus::kFull:
      return kDigestFull;
    case core::SendStatus::kClosed:
      break;
  }
  // Closed: nobody will send it any more.
  return kDigestKnown;
}

void DigestQueue::forget(const std::vector<api::Query>& queries) {
  core::MutexLock l(dictMux_);
  for (const auto& q : queries) dict_.Evict(q.Id);
}

bool DigestQueue::send(const std::vector<api::Query>& queries, api::checkin::State* state) {
  if (log::Enabled(log::DEBUG)) log::Debugf("-> QueryAPI: %v", idList(queries));
  const api::Reply r = client_->Queries().BulkCreate(queries);
  if (r.ok()) {
    log::Debugf("Sent %d Digests to the API without error", queries.size());
    if (state) state->Ok();
    return true;
  }
  log::Warnf("error sending %d digests to the API: %v", queries.size(), r.Err.message());
  if (state) state->Error(r.Err.message());
  return false;
}

void DigestQueue::sender(std::shared_ptr<core::polytick::Subscriber> ticks, std::shared_ptr<api::checkin::State> state,
                         std::function<void()> quit) {
  api::checkin::ExitGuard exit(state);
  std::vector<api::Query> batch;
  batch.reserve(queueSize_);
  batchSize size;
  auto& tickCh = ticks->C();
  for (;;) {
    std::optional<core::polytick::Tick> t;
    std::optional<int> none;
    if (core::Select(core::OnRecv(tickCh, t), core::OnRecv(closedCh_, none)) == 1) {
      // Closed between ticks: with nothing left to send there is no reason
      // to wait for the next one (a run's end would wait up to a second).
      if (batch.empty() && digestChan_.Size() == 0) break;
      // Otherwise what is left goes out at the tick, as it would have.
      t = tickCh.Recv();
    }
    if (!t) break;
    bool closed = false;
    while (batch.size() < queueSize_) {
      std::optional<api::Query> q;
      const auto st = digestChan_.TryRecv(q);
      if (st == core::RecvStatus::kClosed) closed = true;
      if (st != core::RecvStatus::kOk) break;
      batch.push_back(std::move(*q));
    }
    if (closed) {
      if (!batch.empty()) send(batch, state.get());
      break;
    }
    if (batch.empty()) continue;

    const std::size_t m = std::min(size.B, batch.size());
    std::vector<api::Query> head(std::make_move_iterator(batch.begin()),
                                 std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(m)));
    if (send(head, state.get())) {
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(m));
      size.success(m, batch.size());
      continue;
    }
    // The records moved out are put back: on failure they wait in the batch.
    std::move(head.begin(), head.end(), batch.begin());
    if (batch.size() > queueSize_ / 2) {
      // Given up: the ids are forgotten so that later events offer them again.
      forget(batch);
      batch.clear();
    }
    size.failure();
  }
  if (quit) quit();
  ticks->Unsubscribe();
}

// ---- the tracker ----

DigestTracker::DigestTracker(std::shared_ptr<api::Client> client, DigestTrackerConfig cfg)
    : client_(std::move(client)),
      cfg_(std::move(cfg)),
      prefix_("agents." + cfg_.AgentName + "."),
      detector_(cfg_.MaxAvgDigestRate, Now()) {}

std::int64_t DigestTracker::Now() const {
  return cfg_.Now ? cfg_.Now() : static_cast<std::int64_t>(std::time(nullptr));
}

void DigestTracker::Count(std::uint8_t code, std::int64_t now) {
  if (code < std::size(counters_)) {
    ++counters_[code];
  } else {
    log::Warnln("Unknown Sample status sent to TrackSamplesDigests", code);
  }
  // Every second with sampling activity counts in the detector's average.
  detector_.Inc(now, code == kDigestQueued ? 1 : 0);
}

telemetry::Sample DigestTracker::Tick(std::uint32_t ts) {
  telemetry::Sample s;
  s.Host = cfg_.Host;
  s.Ts = ts;
  static constexpr const char* kNames[8] = {
      "samples_sent.tput",        "samples_failedsend.tput", "samples_audit.tput", "samples_important.tput",
      "samples_ratelimited.tput", "samples_dropped.tput",    "digests_sent.tput",  "digests_discarded.tput",
  };
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    s.Add(prefix_ + kNames[i], static_cast<double>(counters_[i]), telemetry::kCumulative);
  }
  s.Add(prefix_ + "digests.avg_tput", detector_.Rate(), telemetry::kGauge);
  if (detector_.HighRate()) {
    s.Add(prefix_ + "digests.high_rate", 1, telemetry::kGauge);
    if (cfg_.AutolimitDigestRate) raiseLevel(Now());
  }
  return s;
}

void DigestTracker::raiseLevel(std::int64_t now) {
  if (!cfg_.Levels || !cfg_.Levels->Increase()) return;
  const std::string message = log::Sprintf(
      "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been increased in the agent "
      "to limit the number of distinct queries. Please contact Quazel for support.",
      detector_.Rate());
  api::Event e;
  e.Start = static_cast<api::UnixSeconds>(now);
  e.UUID = api::NewUUID();
  e.Host = cfg_.Host;
  e.Type = "High Distinct Query Rate";
  e.Metric = prefix_ + "digests.avg_tput";
  e.Level = "warn";
  e.Message = message;
  // Sent from a task of its own: the tracker must not wait for the service
  // (up to its time-out) while the state codes pile up behind it and hold
  // up the sampling task.
  auto send = [client = client_, e, message] {
    const api::Reply r = client ? client->Events().Create(e) : api::Reply{std::nullopt, core::Error("no API client")};
    if (!r.ok()) {
      log::Warnln("Failed to send high distinct query rate event:", r.Err.message());
      log::Println(message);
    }
  };
  if (client_) {
    core::Go("digestRateEvent", std::move(send));
  } else {
    send();
  }
  // A fresh start: the old buckets were measured at the old level.
  detector_ = RateDetector(cfg_.MaxAvgDigestRate, now);
}

void TrackSamplesDigests(std::shared_ptr<api::Client> client, core::Channel<std::uint8_t>& states,
                         core::Channel<core::polytick::Tick>& ticks, core::Channel<telemetry::Sample>& out,
                         const DigestTrackerConfig& cfg) {
  DigestTracker tracker(std::move(client), cfg);
  for (;;) {
    std::optional<core::polytick::Tick> t;
    std::optional<std::uint8_t> code;
    const int which = core::Select(core::OnRecv(ticks, t), core::OnRecv(states, code));
    if (which == 0) {
      if (!t) return;
      // Codes queued before the tick belong to the second it closes; select
      // picks among ready queues at random, so take them first.
      const std::int64_t now = tracker.Now();
      std::uint8_t c;
      for (std::size_t n = states.Size(); n > 0 && states.TryRecv(c) == core::RecvStatus::kOk; --n) {
        tracker.Count(c, now);
      }
      telemetry::Sample s = tracker.Tick(unixSeconds(*t));
      if (!cfg.DryRun) out.Send(std::move(s));
      continue;
    }
    if (!code) return;
    const std::int64_t now = tracker.Now();
    tracker.Count(*code, now);
    std::uint8_t c;
    std::size_t n = 1;
    for (; n < kCodesPerWake && states.TryRecv(c) == core::RecvStatus::kOk; ++n) tracker.Count(c, now);
    core::PaceConsumer(states, n);
  }
}

}  // namespace qz::analytics
