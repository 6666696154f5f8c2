// Registration of query tags with the monitoring service.
//
// The metrics task puts every (digest id, tag) pair it builds on the tag
// queue. The tag processor (ProcessTags) filters them by the allow and deny
// lists, drops pairs it already registered (a setbyte sketch that is never
// reset, so a pair goes out about once per process), batches the rest per
// digest id and, about once a minute, registers the batch with PUT /queries.
// The batch limit starts at 300 and grows by 45 per send up to 3,000; pairs
// beyond it are counted as discarded, so memory stays fixed however many
// distinct tags arrive. On every tick it puts its counters on the telemetry
// queue as gauges under "agents.<agent>.querytag.".
//
// Ownership and threads: a TagProcessor and its sketch, pending batch and
// counters belong to one task. Each registration runs in a task of its own
// that holds a single token while it runs, so at most one request is in
// flight; the processor waits for it when it is destroyed (the client bounds
// a request's time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/metrics.h"
#include "analytics/set.h"
#include "api/client.h"
#include "api/records.h"
#include "core/channel.h"
#include "core/polytick.h"
#include "core/task.h"
#include "telemetry/sample.h"

namespace qz::analytics {

// Told of every batch the tag processor takes for registration, before it is
// sent (also in dry-run, and when the batch is empty).
class TagReporter {
 public:
  virtual ~TagReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// The agent's reporter: logs "Sent tags for %d queries" at debug level.
class ResultLogger final : public TagReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

struct TagsConfig {
  std::uint64_t HostId = 0;  // "host-id", the Host of every sample
  bool DryRun = false;       // "dry-run": batches are reported, never sent
  // "tag-allowlist": when not empty, only these tag names go on.
  std::vector<std::string> Allowlist;
  // "tag-denylist" (also "tag-blacklist"): used only while the allowlist is empty.
  std::vector<std::string> Denylist{"uuid"};
  // "max-tag-slots": size of the seen-pairs sketch.
  std::int64_t MaxTagSlots = 1'000'000;
  // The clock of the send schedule; the system clock when not given.
  std::function<WallClock::time_point()> Now;
  // Uniform in [0, 1), the jitter of the send schedule; a generator of the
  // processor's own, seeded at random, when not given.
  std::function<double()> Uniform;
};

class TagProcessor {
 public:
  static constexpr std::size_t kFirstLimit = 300;
  static constexpr std::size_t kMaxLimit = 3000;
  static constexpr std::size_t kLimitStep = (kMaxLimit - kFirstLimit) / 60;  // 45
  static constexpr std::chrono::seconds kSendPeriod{60};

  // `client` may be null (nothing is sent). `reporter` must outlive the
  // processor. `agentName` is the program name; it is scrubbed for the
  // metric names. The first send is due 60 s after construction.
  TagProcessor(std::shared_ptr<api::Client> client, TagReporter& reporter, std::string_view agentName,
               TagsConfig cfg);
  // Waits for the registration in flight, if any.
  ~TagProcessor();
  TagProcessor(const TagProcessor&) = delete;
  TagProcessor& operator=(const TagProcessor&) = delete;

  void Add(const QueryTag& tag);
  // The work of one tick of second `ts`: the send when due, then the gauges
  // of the second, if there are any.
  std::optional<telemetry::Sample> Tick(std::uint32_t ts);

  // Registers the pending pairs now, after the request in flight, if any,
  // has ended; waits for the answer. For the end of the task.
  void Flush();

  std::size_t Pending() const { return pendingCount_; }
  std::size_t Limit() const { return limit_; }
  // True while a registration request runs. Any thread.
  bool SendInFlight() const { return token_->Size() == 0; }

 private:
  bool wanted(const std::string& key) const;
  void sendCheck(telemetry::Sample& s);
  // Takes the pending pairs as one batch and tells the reporter.
  std::vector<api::Query> takeBatch();

  const std::shared_ptr<api::Client> client_;
  TagReporter& reporter_;
  const std::string prefix_;  // "agents.<agent>.querytag."
  TagsConfig cfg_;
  std::set<std::string, std::less<>> allow_, deny_;
  setbyte::Sketch seen_;
  // Digest id → its record with the pending tags, values in arrival order.
  std::map<std::uint64_t, api::Query> pending_;
  std::size_t pendingCount_ = 0;
  std::size_t limit_ = kFirstLimit;
  WallClock::time_point nextSend_;
  // Holds the one token while no registration runs.
  std::shared_ptr<core::Channel<core::polytick::Empty>> token_;
  core::Task sender_;
  std::uint64_t definitelySeen_ = 0, perhapsSeen_ = 0, neverSeen_ = 0, discarded_ = 0;
  std::string key_;  // reused for the sketch key
};

// The tag processor task: reads `tagQueue` and the ticks of `ticks` until
// either closes, then registers what is pending; samples go to `out`,
// waiting when it is full.
void ProcessTags(core::Channel<QueryTag>& tagQueue, core::polytick::Subscriber& ticks,
                 std::shared_ptr<api::Client> client, TagReporter& reporter, const std::string& agentName,
                 core::Channel<telemetry::Sample>& out, const TagsConfig& cfg);

}  // namespace qz::analytics
