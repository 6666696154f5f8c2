// Query events to per-family metrics.
//
// The fan-out copies every decoded QueryEvent to the metrics task and to the
// sampling task. The metrics task (SampleMetrics) folds events into one
// statistics record per query family (digest id and action kind), per
// database, user, client host, verb and query tag, plus two totals; on every
// one-second tick it turns the records into a telemetry Sample, resets them
// and hands the sample to the aggregator transport. Once a minute it forgets
// records that saw nothing.
//
// FamilyMetrics holds all that state and is owned by one task; SampleMetrics
// is the task's loop around it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/quantile.h"
#include "analytics/tagrate.h"
#include "core/channel.h"
#include "core/polytick.h"
#include "mongo/event.h"
#include "telemetry/sample.h"

namespace qz::analytics {

using EventChannel = core::Channel<mongo::QueryEvent>;
using WallClock = std::chrono::system_clock;

// The pause of the event consumers (the fan-out, the metrics and the
// sampling task) after a small batch. A millisecond lets a batch of a few
// hundred events build up at full speed (a wake-up per batch: a fifth of the
// context switches that 200 us cost); one-second emissions do not notice it.
inline constexpr std::chrono::microseconds kBatchPause{1000};

// What the fan-out task saw: every event it took from its input (so also
// those a non-blocking output then dropped), and the drops.
struct FanOutCounts {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> errors{0};   // events the server answered with an error
  std::atomic<std::uint64_t> dropped{0};  // copies a full non-blocking output did not take
};

// Starts the fan-out task: every event of `in` goes to the `blocking`
// outputs with a waiting send, then to the `nonBlocking` ones without
// waiting (dropped there when full). All outputs close when `in` closes.
// `counts`, when given, is kept up to date.
std::vector<std::shared_ptr<EventChannel>> FanOut(std::shared_ptr<EventChannel> in, std::size_t capacity,
                                                  int blocking, int nonBlocking,
                                                  std::shared_ptr<FanOutCounts> counts = nullptr);

// A (digest id, tag) pair for the tag processor.
struct QueryTag {
  std::uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};

struct errorStat {
  std::string code;
  std::uint32_t count = 0;
};

// One family or dimension record. Its storage follows what it has seen: the
// counters and two empty handles (128 bytes) until an error code or a gated
// duration arrives; the quantile stream is made on the first gated duration
// and given back at a minute boundary when it holds nothing.
struct familyStats {
  std::uint64_t Count = 0;
  std::int64_t Duration = 0;  // ns
  std::int64_t LockTime = 0;  // ns
  std::uint64_t Warnings = 0;
  std::uint64_t AffectedRows = 0, ExaminedRows = 0, SentRows = 0;
  std::uint64_t NoIndexFlag = 0, NoGoodIndexFlag = 0, SlowFlag = 0;
  std::uint64_t TotalErrors = 0;
  std::uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;
  // The 99th-percentile stream of the gated durations; none until the first.
  std::unique_ptr<QuantileStream> Quantiles;

  // Adds a gated duration, making the stream (epsilon 0.01) if there is none.
  void addQuantile(double v);
  // The 99th percentile of the durations added since the last reset; 0 when none.
  double p99() const;
  void reset();
  // Gives back the quantile stream when it holds nothing, and the error
  // list's spare room; the values reported stay the same.
  void shrink();
  // Heap bytes the record holds beyond its own size.
  std::size_t heapBytes() const;
};

// Latency bands over all counted events.
class histogram {
 public:
  struct band {
    std::uint64_t count = 0;
    double max = 0;  // upper bound, seconds
    std::string unitStr;
  };
  histogram(std::size_t width, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands);
  // The agent's 13 bands from 0us to inf.
  static histogram Default();

  void Inc(double seconds);
  void AddSpecimen(telemetry::Sample& s) const;
  void Reset();
  const std::vector<band>& Bands() const { return bands_; }

 private:
  std::string minUnitStr_, maxUnitStr_, padding_;
  std::vector<band> bands_;
  std::vector<std::string> names_;  // metric names, built once
};

// Returns the allocator's free pages to the system: tcmalloc's
// ReleaseFreeMemory when the process runs on tcmalloc, else the C library's
// malloc_trim. Takes the allocator's locks for a moment; for rare calls.
void ReleaseAllocatorFreeMemory();

// A minute cleanup that drops at least this much record memory releases the
// allocator's free memory.
inline constexpr std::size_t kReleaseAfterBytes = 4u << 20;

struct MetricsConfig {
  std::uint64_t HostId = 0;
  bool DryRun = false;
  bool DisableDbMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  bool DigestMetrics = true;
  // 2**capture-subsampling when subsample-scaling is on (0 beyond 2**63), else 1.
  std::uint64_t SubsampleScale = 1;
  double MaxAvgDigestRate = 10;  // the tag-rate detector's threshold
  std::uint32_t MaxSampleSlots = 7500;
  std::string AgentName = "qz_mongo_query";  // as used in metric names
  std::string ServerType = "mongo";
  // After each sample handed to the out channel: the agent marks the
  // database alive and the task's check-in OK.
  std::function<void()> OnEmitted;
  // Tells the service about a high tag rate (level, message); none: nobody
  // to tell.
  TagRateEventFn TagRateEvent;
  // Called by a minute cleanup that dropped at least kReleaseAfterBytes of
  // records, so that a burst of short-lived records leaves no resident
  // memory behind. None: nothing is called.
  std::function<void()> ReleaseFreeMemory = ReleaseAllocatorFreeMemory;
};

// Takes a tag name to block. The default (none given) turns tagging off.
using BlacklistFn = std::function<void(const std::string&)>;

class FamilyMetrics {
 public:
  FamilyMetrics(MetricsConfig cfg, WallClock::time_point start, BlacklistFn blacklist = nullptr,
                core::Channel<QueryTag>* tagQueue = nullptr);

  // Folds one event in; `now` drives the quantile gate. Its tags wait for
  // FlushTags (or for enough of them to gather).
  void Add(const mongo::QueryEvent& ev, WallClock::time_point now);
  // Hands the tags of the events added since the last call to the tag queue
  // under one lock; what does not fit is dropped, as a full queue drops a
  // single tag. Emit calls it first.
  void FlushTags();
  // The one-second emission for second `ts`: the sample to send, if any.
  // Resets the records it emitted.
  std::optional<telemetry::Sample> Emit(std::uint32_t ts);
  // Forgets every record without events since the last emission, gives
  // back the storage the others no longer need and, when that freed much,
  // hands the allocator's free memory back to the system
  // (MetricsConfig::ReleaseFreeMemory).
  void MinuteCleanup();

  std::uint64_t EventsProcessed() const { return processed_; }
  std::size_t Records() const;
  // Bytes the records hold: their map nodes, bucket arrays, long keys and
  // what each record holds on the heap (an estimate of the allocator's view,
  // without its rounding).
  std::size_t RecordBytes() const;
  // Records whose quantile stream exists.
  std::size_t QuantileStreams() const;

 private:
  using Map = std::unordered_map<std::uint64_t, familyStats>;
  using NameMap = std::unordered_map<std::string, familyStats>;
  struct TagKeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const;
  };
  using TagMap = std::unordered_map<std::pair<std::string, std::string>, familyStats, TagKeyHash>;

  // What one raw database, user or origin text of an event came to: its
  // cleaned name and its record (none: the event adds no record there).
  struct dimension {
    std::string raw;
    std::string name;
    familyStats* record = nullptr;
    bool set = false;
  };
  // Recently seen raw texts of one dimension, so that a steady stream of
  // events does not clean and look up the same text each time.
  // Direct-mapped by a hash of the text; emptied whenever records may be
  // erased.
  class dimensionCache {
   public:
    // The entry `raw` maps to: set and equal to `raw` on a hit, otherwise
    // for the caller to fill; null for a text too long to keep.
    dimension* Slot(std::string_view raw);
    void Clear();

   private:
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kMaxRaw = 256;
    std::array<dimension, kSlots> slots_;
  };

  void addSpecimens(telemetry::Sample& s, const std::string& prefix, familyStats& f, bool serverTypeNames);
  void newDetector();
  bool tagging() const;

  MetricsConfig cfg_;
  BlacklistFn blacklist_;
  core::Channel<QueryTag>* tagQueue_;
  Map kinds_[5];  // q f c e p
  NameMap dbs_, users_, callers_, verbs_;
  dimensionCache dbCache_, userCache_, callerCache_;
  TagMap tagged_;
  familyStats totals_, taggedTotals_;
  histogram hist_;
  std::unique_ptr<TagRateDetector> detector_;
  std::uint32_t stamp_;
  WallClock::time_point lastQuantile_;
  std::uint64_t processed_ = 0, truncated_ = 0;
  // Reused per event.
  std::vector<familyStats*> list_;
  std::vector<QueryTag> tagList_;
  // The tags of the events since the last FlushTags.
  std::vector<QueryTag> pendingTags_;
};

// The metrics task: runs until the tick channel or (outside dry-run) the
// event channel closes. In dry-run a tick carrying the zero time ends it after
// that emission.
void SampleMetrics(EventChannel& events, core::Channel<telemetry::Sample>& out, core::polytick::Subscriber& tick,
                   core::Channel<core::polytick::Tick>& minuteTick, BlacklistFn blacklist,
                   core::Channel<QueryTag>* tagQueue, const MetricsConfig& cfg);

// Origin text cleaned for the callers metrics: quotes and white space
// trimmed, the bracketed IPv6 host or the part before ':', scrubbed.
std::string CleanCaller(std::string_view origin);
// The part of an origin its caller's name depends on: "host:port" and
// "[v6]:port" without the port, so that a client's connections (which differ
// only in it) share one entry of the caller cache; anything else whole.
// CleanCaller gives the key and the origin the same name.
std::string_view CallerKey(std::string_view origin);

}  // namespace qz::analytics
