// The sampling filter chain: for every query event, whether to take its full
// text as a sample and how to label it.
//
// A Result is a small bit set. The chain starts from an empty Result and
// hands it to each filter in turn; a filter adds or clears bits and the chain
// stops as soon as one sets the drop bit. The filters mix per-digest sampling
// intervals with randomness, a per-minute limit of important samples, error
// and slowness triggers, audit patterns and allow/deny patterns; their memory
// is the fixed-size last-seen sketches of lastseen.h plus the set of digest
// ids the audit pattern matched.
//
// Ownership and threads: the sampling task builds one FilterChain at start
// (NewFilterChain from a SamplingConfig) and is its only user; filters keep
// unsynchronised state. Check renders the event's full text only when a
// filter must read it (audit pattern, and for events already marked as
// samples), and allocates nothing for an event the chain drops, apart from
// an audit pattern's first match of a digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "analytics/lastseen.h"
#include "core/result.h"
#include "mongo/event.h"

namespace re2 {
class RE2;
}

namespace qz::analytics {

// --- Decision.

class Result {
 public:
  enum Bit : std::uint8_t {
    kDrop = 0x01,         // do not sample; ends the chain
    kSample = 0x02,
    kImportant = 0x04,
    kAuditMark = 0x08,    // counts only together with kImportant
    kRateLimited = 0x10,
    kUnimportantMark = 0x20,  // counts only without kImportant
  };

  constexpr Result() = default;
  constexpr explicit Result(std::uint8_t bits) : bits_(bits) {}

  constexpr std::uint8_t Bits() const { return bits_; }
  constexpr Result With(std::uint8_t bits) const { return Result(static_cast<std::uint8_t>(bits_ | bits)); }
  constexpr Result Without(std::uint8_t bits) const { return Result(static_cast<std::uint8_t>(bits_ & ~bits)); }

  constexpr bool Drop() const { return (bits_ & kDrop) != 0; }
  constexpr bool Sample() const { return (bits_ & kSample) != 0; }
  constexpr bool Important() const { return (bits_ & kImportant) != 0; }
  constexpr bool Audit() const { return (bits_ & (kImportant | kAuditMark)) == (kImportant | kAuditMark); }
  constexpr bool RateLimited() const { return (bits_ & kRateLimited) != 0; }
  constexpr bool Unimportant() const { return (bits_ & (kUnimportantMark | kImportant)) == kUnimportantMark; }

  // "[PASSTHROUGH]" for 0, else the names that apply between brackets,
  // joined by "|": DROP, SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED.
  std::string String() const;

  constexpr bool operator==(const Result&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

std::ostream& operator<<(std::ostream& os, Result r);

// --- What the filters read of an event.

// A view over a query event, valid while the event lives. Text() renders the
// full text on first use (see mongo::QueryEvent::Text), which is why the view
// holds the event mutably; filters read it only after the cheap tests.
class Event {
 public:
  Event(mongo::QueryEvent& e) : e_(&e) {}  // NOLINT: implicit so the chain takes events as they are

  const std::string& Action() const { return e_->Action(); }
  const std::string& Database() const { return e_->Database(); }
  std::chrono::nanoseconds Duration() const { return e_->Duration(); }
  const std::string& Error() const { return e_->Error(); }
  bool IsCursorOp() const { return e_->IsCursorOp(); }
  const std::string& Origin() const { return e_->Origin(); }
  std::uint64_t QueryID() const { return e_->QueryID(); }
  const mongo::EventTags& Tags() const { return e_->Tags(); }
  const std::string& Text() const { return e_->Text(); }
  bool TextIsEmpty() const { return e_->TextIsEmpty(); }
  mongo::TimePoint Timestamp() const { return e_->Timestamp(); }
  const std::string& User() const { return e_->User(); }
  std::uint32_t Warnings() const { return e_->Warnings(); }

 private:
  mongo::QueryEvent* e_;
};

// Wall-clock time at which the chain runs.
using SampleTime = std::chrono::system_clock::time_point;

// Uniform draws in [0, 1) for the probability filter.
using UniformSource = std::function<double()>;

// A compiled regular expression: Perl-like syntax, leftmost-first, matching
// anywhere in the text.
class Pattern {
 public:
  // The error text is "error parsing regexp: <reason>: `<pattern>`", the one
  // start-up reports for the pattern options (code kInvalidArgument).
  static core::Result<Pattern> Compile(const std::string& pattern);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  bool Matches(std::string_view text) const;

 private:
  explicit Pattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

// --- Filters.

class Filter {
 public:
  virtual ~Filter() = default;
  // The decision so far, with bits added or cleared.
  virtual Result Check(SampleTime now, const Event& ev, Result r) = 0;
  // The filter's type name, for logs and tests.
  virtual std::string_view Name() const = 0;
};

// Stands for a disabled filter: the result unchanged. Chains leave it out.
class DummyFilter final : public Filter {
 public:
  Result Check(SampleTime, const Event&, Result r) override { return r; }
  std::string_view Name() const override { return "DummyFilter"; }
};

// Only queries and executes that are not cursor operations; an empty text
// marks the event unimportant; a "qzopts=sampleexplain" tag drops it.
class EligibleFilter final : public Filter {
 public:
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "EligibleFilter"; }
};

// Slower than `thresholdSeconds`: sample, important. Exactly 0 or 1,000 ns
// (durations that were not measured): unimportant.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "LongRunningFilter"; }

 private:
  double threshold_;
};

// Samples a digest with a chance that grows with the time since it was last
// looked at: certainly after `sampleInterval` seconds (or when never seen),
// but at most 5 events per second that way.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr std::uint32_t kPerSecond = 5;

  // `slots` sizes the sketch (within [0, kMaxSketchSize]). A null `random`
  // uses a generator seeded from the time.
  ProbabilityFilter(double sampleInterval, std::int64_t slots, UniformSource random = nullptr);
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "ProbabilityFilter"; }

 private:
  double sampleInterval_;
  lastseen32::Sketch sketch_;  // Unix seconds the digest was last looked at
  std::uint32_t rateLimitTime_ = 0;
  std::uint32_t rateLimitRemaining_ = 0;
  UniformSource random_;
};

// Errors and warnings are important samples; so is the "malformed query"
// digest, unless it has no text, which is dropped.
class ErrorFilter final : public Filter {
 public:
  ErrorFilter();
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "ErrorFilter"; }

 private:
  std::uint64_t malformedId_;
};

// At most `max` important samples per minute, and one per digest per
// minute; audit samples have a budget of their own. Over the limit the
// sample bit is cleared and the rate-limited bit set.
class LimitFilter final : public Filter {
 public:
  // `max` also sizes the sketch (within [1, kMaxSketchSize]).
  explicit LimitFilter(std::uint32_t max);
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "LimitFilter"; }

 private:
  lastseen32::Sketch sampled_;  // minute number of the digest's last important sample
  std::uint32_t last_ = 0;      // minute the counters belong to
  std::uint32_t remaining_ = 0;
  std::uint32_t auditedRemaining_ = 0;
  std::uint32_t max_;
};

// Digests whose text matches `pattern` are audit samples, one per second per
// digest; more in the same second are marked rate limited.
class AuditFilter final : public Filter {
 public:
  static constexpr std::int64_t kSlots = 128;

  explicit AuditFilter(Pattern pattern);
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "AuditFilter"; }

 private:
  lastseen32::Sketch sampled_;  // Unix seconds
  // Ids that matched once: their texts are not matched again. Ids that did
  // not match are not kept (bounded memory), so they are matched each time.
  std::unordered_set<std::uint64_t> audited_;
  Pattern pattern_;
};

// The first event of each digest and user pair, and the first after an hour
// of silence, is an audit sample.
class AuditFirst final : public Filter {
 public:
  static constexpr std::uint32_t kSilenceSeconds = 3600;

  explicit AuditFirst(std::int64_t slots);

  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "AuditFirst"; }

  // The first 8 bytes, big-endian, of MD5(id as 8 big-endian bytes, user).
  static std::uint64_t Key(std::uint64_t id, std::string_view user);

 private:
  lastseen32::Sketch sketch_;  // Unix seconds
};

// The listed digest ids are important samples (id 0 is never listed).
class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(const std::set<std::uint64_t>& ids);
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "DebugQueriesFilter"; }

 private:
  std::unordered_set<std::uint64_t> ids_;
};

// Whatever no filter chose as a sample is dropped.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "DropUnsampledFilter"; }
};

// Our own explain requests ("sampleexplain" in the text) are never samples.
class DropQuazelQueriesFilter final : public Filter {
 public:
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "DropQuazelQueriesFilter"; }
};

// Drops texts the blacklist matches, and, with a whitelist, texts it does
// not match.
class PatternFilter final : public Filter {
 public:
  PatternFilter(std::optional<Pattern> whitelist, std::optional<Pattern> blacklist);
  Result Check(SampleTime now, const Event& ev, Result r) override;
  std::string_view Name() const override { return "PatternFilter"; }

  bool CanSample(std::string_view text) const;

 private:
  std::optional<Pattern> whitelist_;
  std::optional<Pattern> blacklist_;
};

// --- The chain.

class FilterChain {
 public:
  FilterChain() = default;
  FilterChain(FilterChain&&) noexcept = default;
  FilterChain& operator=(FilterChain&&) noexcept = default;

  // From an empty result, each filter in order while the drop bit is clear.
  Result Check(SampleTime now, const Event& ev);

  // The filters' names in order.
  std::vector<std::string_view> Names() const;

 private:
  friend FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);
  std::vector<std::unique_ptr<Filter>> filters_;
};

// The chain of `filters` in order, without null and dummy entries.
FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);

// The option values the chain is built from.
struct SamplingConfig {
  // "sample-min-family-time" (seconds): slower events are important samples
  // (long-running filter when > 0).
  double sampleMinFamilyTime = 1.0;
  // "sample-interval" (seconds) and "max-sample-slots": the probability
  // filter when the interval is >= 1 and there are slots; the slots also
  // size the audit-first sketch.
  double sampleInterval = 360.0;
  std::int64_t maxSampleSlots = 7500;
  // "sample-rate-limit": important samples per minute (limit filter when > 0).
  std::int64_t sampleRateLimit = 120;
  // "query-audit-pattern" (audit filter when not empty).
  std::string auditPattern;
  // "enable-audit-first-filter".
  bool auditFirst = false;
  // The ids parsed from "debug-queries" (debug filter when one is not 0).
  std::set<std::uint64_t> debugQueryIds;
  // "query-whitelist-pattern" / "query-blacklist-pattern" (pattern filter
  // when either is not empty).
  std::string whitelistPattern;
  std::string blacklistPattern;
};

// The sampling task's chain: eligible, long-running, probability, error,
// limit, audit, audit-first, debug-queries, drop-unsampled,
// drop-own-queries, pattern, each when enabled. Fails (kInvalidArgument) on
// a pattern that does not compile: "Invalid audit pattern: ", "Invalid
// whitelist pattern: " or "Invalid blacklist pattern: " and the compiler's
// message; and (kOutOfRange, "NewSketch unsupported size") on a sketch size
// outside [0, kMaxSketchSize] for a filter that is enabled.
core::Result<FilterChain> NewFilterChain(const SamplingConfig& cfg, UniformSource random = nullptr);

}  // namespace qz::analytics
