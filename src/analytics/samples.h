// The sampling task: every query event from the fan-out's second output is
// offered for digest registration (with the query log written the first
// time a digest is queued), judged by the sampling decision and, when
// chosen, turned into a full-text QuerySample for the companion metrics
// agent. What happened to each event goes out as a small code for the
// digest tracker to count.
//
// SampleStats owns its decision state; the query log is shared with the
// "CsvWriter" flush task under the log's own lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/sampling.h"
#include "api/records.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/sync.h"
#include "mongo/event.h"

namespace qz::analytics {

// The codes of the sample-digest queue.
enum SampleDigestState : std::uint8_t {
  kSampleSent = 0,         // a sample was handed to the sample queue
  kSampleLost = 1,         // the sample queue was full
  kSampleAudit = 2,        // the decision is an audit
  kSampleImportant = 3,    // the decision is important
  kSampleRateLimited = 4,  // the decision is rate limited
  kSampleDrop = 5,         // the decision is drop
  kDigestQueued = 6,       // the digest was newly queued for registration
  kDigestQueueFull = 7,    // the registration queue was full
};

// Statuses of a digest registration.
enum DigestQueueStatus : int {
  kDigestNewlyQueued = 1,
  kDigestKnown = 2,  // already known, or not queueable
  kDigestFull = 3,
};

// What the sampling decision says about one event.
struct SampleDecision {
  bool drop = true;
  bool sample = false;
  bool important = false;
  bool audit = false;
  bool rateLimited = false;
};

// The decision a filter chain's result stands for.
inline SampleDecision DecisionOf(const Result& r) {
  return SampleDecision{.drop = r.Drop(), .sample = r.Sample(), .important = r.Important(), .audit = r.Audit(),
                        .rateLimited = r.RateLimited()};
}

// The CSV query log: one record per newly registered digest, written by the
// sampling task and flushed once per second by another.
class QueryLog {
 public:
  // Opens `path` for appending (created with mode 0640). `bufferSize` below
  // 1 means 4096.
  static core::Result<std::unique_ptr<QueryLog>> Open(const std::string& path, std::int64_t bufferSize);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Appends: time, digest id, digest text, full text.
  void Log(mongo::QueryEvent& ev);
  // Writes out what is buffered.
  void Flush();

 private:
  QueryLog(int fd, std::size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}
  core::Status writeLocked() QZ_REQUIRES(mu_);

  const int fd_;
  const std::size_t bufferSize_;
  core::Mutex mu_;
  std::string buf_ QZ_GUARDED_BY(mu_);
};

// One CSV record of `fields`: quoted when a field holds the separator, a
// quote, a line break or starts with a blank; quotes doubled; ended by "\n".
std::string CsvRecord(const std::vector<std::string>& fields);

// The query log's time: "2024-03-05 14:07:09.5 +0000 UTC" (fraction without
// trailing zeros), in the process's time zone.
std::string QueryLogTime(mongo::TimePoint t);

struct SampleStatsConfig {
  std::uint64_t HostId = 0;
  bool DryRun = false;
  std::int64_t MaxSampleLength = 4096;
  std::int64_t MaxImportantSampleLength = 16384;
};

struct SampleStatsDeps {
  // Offers a digest for registration (id, text); returns a DigestQueueStatus.
  // None: no registration.
  std::function<int(std::uint64_t id, const std::string& text)> queueDigest;
  // The sampling decision for an event at a time.
  std::function<SampleDecision(std::chrono::system_clock::time_point, mongo::QueryEvent&)> decide;
  std::function<std::chrono::system_clock::time_point()> now;  // none: the wall clock
  core::Channel<api::QuerySample>* samples = nullptr;           // none: sampling is off
  core::Channel<std::uint8_t>* states = nullptr;                // the sample-digest queue
  // When set, the state codes for `states` gather here and SendStates hands
  // them on per batch of events: a send per code cost a lock, and often a
  // wake-up of the digest tracker, several times per event.
  std::vector<std::uint8_t>* stateBatch = nullptr;
  QueryLog* queryLog = nullptr;
};

// Handles one event.
void SampleOne(mongo::QueryEvent& ev, const SampleStatsConfig& cfg, const SampleStatsDeps& deps);
// Sends the state codes gathered in deps.stateBatch, in order, and empties it.
void SendStates(const SampleStatsDeps& deps);

// Runs until `events` closes.
void SampleStats(core::Channel<mongo::QueryEvent>& events, const SampleStatsConfig& cfg, const SampleStatsDeps& deps);

}  // namespace qz::analytics
