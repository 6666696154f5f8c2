// Digest registration and digest-rate control.
//
// The service must know each digest's text before it shows its metrics and
// samples. DigestQueue registers every digest id once: the sampling task
// offers each event's digest, the queue remembers the most recently seen ids
// in an LRU and its sender task ("SendDigestsToAPI") sends new ones to the API
// in batches whose size follows failures and successes.
//
// TrackSamplesDigests counts the sample-digest codes the sampling task
// reports, publishes them every second and watches how fast new digests
// appear; when that stays too high it raises the digest level so that more
// queries share a digest, and tells the service.
//
// Memory is bounded whatever arrives: the LRU holds at most maxQuerySlots ids,
// the queue and the sender's batch at most queueSize records each.
//
// Threads: QueueQueryDigest and Close may be called from any thread (the
// sampling task); the sender runs in its own task; the LRU is shared under
// the queue's lock. A DigestTracker belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/samples.h"
#include "analytics/tagrate.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/records.h"
#include "core/channel.h"
#include "core/polytick.h"
#include "core/sync.h"
#include "core/task.h"
#include "mongo/digest.h"
#include "tcp/u64lru.h"
#include "telemetry/sample.h"

namespace qz::analytics {

// The sender's first batch size.
inline constexpr std::size_t kInitialDigestBatch = 64;

class DigestQueue;

// Makes the queue and starts its sender ("SendDigestsToAPI") on `ticks`.
// queueSize: "digest-queue-size" (the queue's and the batch's room);
// maxQuerySlots: "max-query-slots", the LRU's capacity (0 panics with
// "invalid list capacity"); obfuscation: "query-obfuscation" (above 1 the
// registered records carry no text); `client` does BulkCreate; `checkins`,
// when given, gets the sender's check-in; `quit`, when given, runs when the
// sender ends. The sender unsubscribes `ticks` when it ends.
std::unique_ptr<DigestQueue> NewDigestQueue(std::size_t queueSize, std::uint32_t maxQuerySlots, int obfuscation,
                                            std::shared_ptr<api::Client> client,
                                            std::shared_ptr<core::polytick::Subscriber> ticks,
                                            std::shared_ptr<api::checkin::Registry> checkins = nullptr,
                                            std::function<void()> quit = nullptr);

class DigestQueue {
 public:
  // Closes the queue, then waits for the sender to end: at once when
  // nothing is left to send, else at its next tick (after sending what is
  // left) or when the tick queue closes.
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Offers a digest for registration. kDigestKnown when `id` is 0, `digest`
  // is empty, the id is already known (it becomes the most recently used) or
  // the queue is closed; kDigestFull when the queue is full (the id is not
  // remembered, so a later event offers it again); else kDigestNewlyQueued.
  using Tags = std::map<std::string, std::vector<std::string>>;
  DigestQueueStatus QueueQueryDigest(std::uint64_t id, api::UnixSeconds created, std::string_view type,
                                     std::string_view digest, Tags tags = {});

  // The sender ends: at once when nothing is left to send, else after
  // sending what is left at its next tick. Idempotent.
  void Close();

  // Ids currently remembered.
  std::size_t Known() const;

 private:
  friend std::unique_ptr<DigestQueue> NewDigestQueue(std::size_t, std::uint32_t, int, std::shared_ptr<api::Client>,
                                                     std::shared_ptr<core::polytick::Subscriber>,
                                                     std::shared_ptr<api::checkin::Registry>, std::function<void()>);
  DigestQueue(std::size_t queueSize, std::uint32_t maxQuerySlots, int obfuscation, std::shared_ptr<api::Client> client);

  void sender(std::shared_ptr<core::polytick::Subscriber> ticks, std::shared_ptr<api::checkin::State> state,
              std::function<void()> quit);
  // One BulkCreate of `queries`; logs the outcome and reports it on `state`.
  bool send(const std::vector<api::Query>& queries, api::checkin::State* state);
  void forget(const std::vector<api::Query>& queries);

  const std::shared_ptr<api::Client> client_;
  const int obfuscation_;
  const std::size_t queueSize_;
  core::Channel<api::Query> digestChan_;
  // Closed with the queue: wakes a sender waiting for its tick.
  core::Channel<int> closedCh_{0};
  mutable core::Mutex dictMux_;
  tcp::Lru dict_ QZ_GUARDED_BY(dictMux_);
  core::Task task_;
};

struct DigestTrackerConfig {
  std::uint64_t Host = 0;          // "host-id"
  bool DryRun = false;             // "dry-run": no sample on the out queue
  double MaxAvgDigestRate = 10.0;  // "max-avg-digest-rate": the detector's threshold
  bool AutolimitDigestRate = true;  // "autolimit-digest-rate": raise the digest level
  std::string AgentName = "qz_mongo_query";  // as used in metric names
  // The decoders' digest levels; none: nothing to raise.
  std::shared_ptr<mongo::DigestLevelLadder> Levels;
  // Unix seconds; none: the wall clock.
  std::function<std::int64_t()> Now;
};

// The tracker's state: one counter per SampleDigestState code and the rate
// detector of new digests.
class DigestTracker {
 public:
  // `client` sends the high-rate event; none: the event is only logged.
  DigestTracker(std::shared_ptr<api::Client> client, DigestTrackerConfig cfg);

  // One code from the sampling task, received at `now` (Unix seconds).
  void Count(std::uint8_t code, std::int64_t now);
  // The sample for the tick of second `ts`; raises the digest level first
  // when the new-digest rate is high.
  telemetry::Sample Tick(std::uint32_t ts);

  std::uint64_t Counter(SampleDigestState code) const { return counters_[code]; }
  const RateDetector& Detector() const { return detector_; }
  std::int64_t Now() const;

 private:
  void raiseLevel(std::int64_t now);

  const std::shared_ptr<api::Client> client_;
  const DigestTrackerConfig cfg_;
  const std::string prefix_;  // "agents.<name>."
  std::uint64_t counters_[8] = {};
  RateDetector detector_;
};

// The tracker task: counts the codes of `states`, and on each tick of
// `ticks` puts a sample on `out` (not in dry-run). Returns when `states` or
// `ticks` closes.
void TrackSamplesDigests(std::shared_ptr<api::Client> client, core::Channel<std::uint8_t>& states,
                         core::Channel<core::polytick::Tick>& ticks, core::Channel<telemetry::Sample>& out,
                         const DigestTrackerConfig& cfg);

}  // namespace qz::analytics
