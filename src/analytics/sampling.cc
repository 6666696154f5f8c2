/*
 * Decides which query events become samples by running them through an ordered list of filters.
 * NewFilterChain checks the options, then adds the enabled filters; FilterChain::Check passes a
 * Result by value from one to the next until a filter sets the drop bit. The order is part of the
 * behaviour: the limit applies to important samples chosen before it, while audit and debug
 * filters come later and can choose an event again. Filters that need the full text for events
 * already chosen stand after DropUnsampledFilter. Sketches and counters live in the filters, so
 * earlier events influence later decisions.
 */
#include "analytics/sampling.h"

// The one-shot MD5 context lives on the stack and allocates nothing, where
// every EVP initialisation allocates; audit-first hashes every event.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <re2/re2.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <utility>

#include "log/log.h"
#include "mongo/digest.h"

namespace qz::analytics {

namespace {

// Narrowed to 32 bits; elapsed times are taken by unsigned subtraction in the same width, which
// stays right across a wrap of the counter.
std::uint32_t unixSeconds(SampleTime t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The value is 0x06, a set of Result bits. It is unrelated to the queue code of the same name in
// samples.h.
constexpr std::uint8_t kSampleImportant = Result::kSample | Result::kImportant;
// Carries kImportant as well because Result::Audit() ignores an audit mark without it.
constexpr std::uint8_t kAuditSample = Result::kSample | Result::kImportant | Result::kAuditMark;

}  // namespace

// --- Result.

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  // A length over 1 means that a name already follows the bracket. Bits 0x16 give
  // "[SAMPLE|IMPORTANT|RATELIMITED]".
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

std::ostream& operator<<(std::ostream& os, Result r) { return os << r.String(); }

// --- Pattern.

Pattern::Pattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
// The moves and the destructor are defined here because the header only declares RE2, and
// unique_ptr needs the complete type to delete it.
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

core::Result<Pattern> Pattern::Compile(const std::string& pattern) {
  RE2::Options opts;
  // The caller gets the error in the Result, so RE2 need not log it too.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) {
    return core::Error(core::Code::kInvalidArgument, "error parsing regexp: " + re->error() + ": `" + pattern + "`");
  }
  return Pattern(std::move(re));
}

bool Pattern::Matches(std::string_view text) const { return RE2::PartialMatch(text, *re_); }

// --- Filters.

Result EligibleFilter::Check(SampleTime, const Event& ev, Result r) {
  const std::string& action = ev.Action();
  if ((action != "query" && action != "execute") || ev.IsCursorOp()) r = r.With(Result::kDrop);
  if (ev.TextIsEmpty()) r = r.With(Result::kUnimportantMark);
  for (const auto& tag : ev.Tags()) {
    // Our own explain requests carry this tag; sampling them would feed back.
    if (tag.Name == "qzopts" && tag.Value == "sampleexplain") {
      r = r.With(Result::kDrop);
      break;
    }
  }
  return r;
}

// The comparison is strict: with a threshold of 1.0, exactly 1,000,000,000 ns is not long-running,
// but one nanosecond more is.
Result LongRunningFilter::Check(SampleTime, const Event& ev, Result r) {
  const auto d = ev.Duration();
  // Whole seconds plus the fraction, so that a threshold compares exactly.
  const double seconds =
      static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
  if (seconds > threshold_) return r.With(kSampleImportant);
  // 0 and 1 µs are what a decoder reports when it could not time the reply.
  if (d.count() == 0 || d.count() == 1000) return r.With(Result::kUnimportantMark);
  return r;
}

ProbabilityFilter::ProbabilityFilter(double sampleInterval, std::int64_t slots, UniformSource random)
    : sampleInterval_(sampleInterval), sketch_(lastseen32::NewSketch(slots)), random_(std::move(random)) {
  if (!random_) {
    // Held by a shared_ptr so that the lambda stays copyable, as std::function requires, and so
    // that copies advance one common generator.
    auto gen = std::make_shared<std::mt19937_64>(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    random_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
}

Result ProbabilityFilter::Check(SampleTime now, const Event& ev, Result r) {
  const std::uint32_t nowS = unixSeconds(now);
  const std::uint64_t id = ev.QueryID();
  const std::uint32_t last = sketch_.Lookup(id);
  // A digest gets at most one draw per second while the sketch remembers it; further events in
  // that second pass unchanged.
  if (last == nowS) return r;
  const auto elapsed = static_cast<double>(static_cast<std::uint32_t>(nowS - last));
  // Unmeasured events wait for the full interval: they would otherwise win
  // the draw as often as real ones without telling anything.
  if (r.Unimportant() && elapsed < sampleInterval_) return r;
  const double u = random_();
  // 1 - u lies in (0, 1], so a full interval wins whatever the draw. With an interval of 360 and
  // 36 seconds elapsed the ratio is 0.1, which wins for u from about 0.9 up, a chance of one in
  // ten.
  if (elapsed / sampleInterval_ >= 1.0 - u) {
    if (rateLimitTime_ != nowS) {
      rateLimitTime_ = nowS;
      rateLimitRemaining_ = kPerSecond;
    }
    // With the second's budget spent the event passes unsampled, yet the sketch is still updated
    // below, so its digest starts a new interval.
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(Result::kSample);
    }
  }
  // When the digest was looked at, not when it was sampled: a digest seen
  // every second then wins with probability 1/interval per second.
  sketch_.Update(id, nowS);
  return r;
}

ErrorFilter::ErrorFilter() : malformedId_(mongo::DigestId("malformed query")) {}

Result ErrorFilter::Check(SampleTime, const Event& ev, Result r) {
  // Tested before the malformed id, so a malformed request that carries an error or warning is
  // kept even without a text.
  if (!ev.Error().empty() || ev.Warnings() > 0) return r.With(kSampleImportant);
  if (ev.QueryID() == malformedId_) {
    // Without a text there is nothing to show of a malformed request.
    return ev.TextIsEmpty() ? r.With(Result::kDrop) : r.With(kSampleImportant);
  }
  return r;
}

LimitFilter::LimitFilter(std::uint32_t max) : sampled_(lastseen32::NewSketch(max)), max_(max) {}

Result LimitFilter::Check(SampleTime now, const Event& ev, Result r) {
  // Both bits are needed: a sample chosen by chance alone has just 0x02, passes freely and costs
  // no budget.
  if ((r.Bits() & kSampleImportant) != kSampleImportant) return r;
  const bool audited = r.Audit();
  // A reference, so that the refill below is seen through it.
  std::uint32_t& counter = audited ? auditedRemaining_ : remaining_;
  // Fixed clock minutes, not a sliding window: seconds 120 to 179 are minute 2, and 180 starts
  // minute 3. Two full budgets can thus be spent close together around a boundary.
  const std::uint32_t minute = unixSeconds(now) / 60;
  if (last_ != minute) {
    last_ = minute;
    // Relies on max_ being at least 1, because this branch skips the zero test and the decrement
    // below would wrap. The configured chain adds this filter only for a positive limit.
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", ev.QueryID(), ev.Action());
    // The important bit stays: 0x06 becomes 0x14. Without the sample bit the event is dropped
    // later, unless an audit or debug filter sets it again.
    return r.Without(Result::kSample).With(Result::kRateLimited);
  }
  if (!audited) {
    // One important sample per digest per minute.
    if (sampled_.Lookup(ev.QueryID()) == last_) return r.Without(Result::kSample).With(Result::kRateLimited);
    sampled_.Update(ev.QueryID(), last_);
  }
  --counter;
  return r;
}

AuditFilter::AuditFilter(Pattern pattern) : sampled_(lastseen32::NewSketch(kSlots)), pattern_(std::move(pattern)) {}

Result AuditFilter::Check(SampleTime now, const Event& ev, Result r) {
  const std::uint64_t id = ev.QueryID();
  // Looking up the id first spares a known digest both the rendering of its text and the regular
  // expression.
  if (!audited_.contains(id)) {
    if (!pattern_.Matches(ev.Text())) return r;
    audited_.insert(id);
  }
  const std::uint32_t nowS = unixSeconds(now);
  // Adds no sample bit but leaves one set by an earlier filter, so such an event can be rate
  // limited and still be sampled.
  if (sampled_.Lookup(id) >= nowS) return r.With(Result::kImportant | Result::kAuditMark | Result::kRateLimited);
  sampled_.Update(id, nowS);
  return r.With(kAuditSample);
}

AuditFirst::AuditFirst(std::int64_t slots) : sketch_(lastseen32::NewSketch(slots)) {}

std::uint64_t AuditFirst::Key(std::uint64_t id, std::string_view user) {
  unsigned char idBytes[8];
  // Highest byte first, whatever the host's byte order. The fixed length of 8 also keeps the id
  // apart from the user name that follows it in the hash.
  for (int i = 0; i < 8; ++i) idBytes[i] = static_cast<unsigned char>(id >> (56 - 8 * i));
  unsigned char sum[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, idBytes, sizeof idBytes);
  MD5_Update(&ctx, user.data(), user.size());
  MD5_Final(sum, &ctx);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | sum[i];
  return key;
}

Result AuditFirst::Check(SampleTime now, const Event& ev, Result r) {
  const std::uint32_t nowS = unixSeconds(now);
  // The time is stored for each event checked, sampled or not, so the hour runs from the last
  // event of the pair. A pair seen every ten minutes is sampled once, not hourly.
  const std::uint32_t old = sketch_.LookupAndUpdate(Key(ev.QueryID(), ev.User()), nowS);
  // A gap of 3599 seconds still counts as recent; 3600 makes the event an audit sample.
  if (static_cast<std::uint32_t>(nowS - old) < kSilenceSeconds) return r;
  return r.With(kAuditSample);
}

DebugQueriesFilter::DebugQueriesFilter(const std::set<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    if (id != 0) ids_.insert(id);
  }
}

// Stands after the limit in the configured chain, so a listed digest is sampled even over the
// limit: 0x14 becomes 0x16 and keeps its rate-limited bit.
Result DebugQueriesFilter::Check(SampleTime, const Event& ev, Result r) {
  return ids_.contains(ev.QueryID()) ? r.With(kSampleImportant) : r;
}

// Adds the drop bit without clearing the others, so the important and rate-limited labels still
// reach the caller.
Result DropUnsampledFilter::Check(SampleTime, const Event&, Result r) {
  return r.Sample() ? r : r.With(Result::kDrop);
}

// Reads the text itself, and so also catches requests without the tag that EligibleFilter looks
// for.
Result DropQuazelQueriesFilter::Check(SampleTime, const Event& ev, Result r) {
  return ev.Text().find("sampleexplain") != std::string::npos ? r.With(Result::kDrop) : r;
}

PatternFilter::PatternFilter(std::optional<Pattern> whitelist, std::optional<Pattern> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist comes first and wins: a text matching both patterns is refused.
  if (blacklist_ && blacklist_->Matches(text)) return false;
  return !whitelist_ || whitelist_->Matches(text);
}

Result PatternFilter::Check(SampleTime, const Event& ev, Result r) {
  return CanSample(ev.Text()) ? r : r.With(Result::kDrop);
}

// --- Chain.

Result FilterChain::Check(SampleTime now, const Event& ev) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, ev, r);
    // Filters after the drop never see the event, so their sketches and budgets stay untouched by
    // it.
    if (r.Drop()) break;
  }
  return r;
}

std::vector<std::string_view> FilterChain::Names() const {
  std::vector<std::string_view> out;
  out.reserve(filters_.size());
  for (const auto& f : filters_) out.push_back(f->Name());
  return out;
}

FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  FilterChain chain;
  for (auto& f : filters) {
    if (f && !dynamic_cast<DummyFilter*>(f.get())) chain.filters_.push_back(std::move(f));
  }
  return chain;
}

namespace {

core::Status checkSketchSize(std::int64_t size) {
  // Checked here so that a bad option is an error at start, not a panic.
  if (size < 0 || size > kMaxSketchSize) return core::Error(core::Code::kOutOfRange, "NewSketch unsupported size");
  return core::Status::Ok();
}

// Two levels to tell apart: the Result fails on a bad pattern, while an empty pattern succeeds
// with an empty optional, meaning that no filter is wanted.
core::Result<std::optional<Pattern>> compileOptional(const std::string& pattern, const char* what) {
  if (pattern.empty()) return std::optional<Pattern>();
  auto p = Pattern::Compile(pattern);
  if (!p) return core::Error(p.code(), std::string(what) + p.message());
  return std::optional<Pattern>(std::move(p).value());
}

}  // namespace

core::Result<FilterChain> NewFilterChain(const SamplingConfig& cfg, UniformSource random) {
  // Everything that can fail is checked before any sketch is allocated.
  auto audit = compileOptional(cfg.auditPattern, "Invalid audit pattern: ");
  if (!audit) return audit.error();
  auto whitelist = compileOptional(cfg.whitelistPattern, "Invalid whitelist pattern: ");
  if (!whitelist) return whitelist.error();
  auto blacklist = compileOptional(cfg.blacklistPattern, "Invalid blacklist pattern: ");
  if (!blacklist) return blacklist.error();

  const bool probability = cfg.sampleInterval >= 1 && cfg.maxSampleSlots > 0;
  const bool limit = cfg.sampleRateLimit > 0;
  // The slots are checked only when a filter will use them. Zero slots turn the probability filter
  // off but still pass the check for audit-first.
  if (probability || cfg.auditFirst) {
    if (auto st = checkSketchSize(cfg.maxSampleSlots); !st) return st.error();
  }
  if (limit) {
    if (auto st = checkSketchSize(cfg.sampleRateLimit); !st) return st.error();
  }

  std::vector<std::unique_ptr<Filter>> filters;
  filters.push_back(std::make_unique<EligibleFilter>());
  if (cfg.sampleMinFamilyTime > 0) filters.push_back(std::make_unique<LongRunningFilter>(cfg.sampleMinFamilyTime));
  if (probability) {
    filters.push_back(std::make_unique<ProbabilityFilter>(cfg.sampleInterval, cfg.maxSampleSlots, std::move(random)));
  }
  filters.push_back(std::make_unique<ErrorFilter>());
  if (limit) filters.push_back(std::make_unique<LimitFilter>(static_cast<std::uint32_t>(cfg.sampleRateLimit)));
  // The first dereference reaches the optional, the second the pattern inside it.
  if (*audit) filters.push_back(std::make_unique<AuditFilter>(std::move(**audit)));
  if (cfg.auditFirst) filters.push_back(std::make_unique<AuditFirst>(cfg.maxSampleSlots));
  if (std::any_of(cfg.debugQueryIds.begin(), cfg.debugQueryIds.end(), [](std::uint64_t id) { return id != 0; })) {
    filters.push_back(std::make_unique<DebugQueriesFilter>(cfg.debugQueryIds));
  }
  filters.push_back(std::make_unique<DropUnsampledFilter>());
  filters.push_back(std::make_unique<DropQuazelQueriesFilter>());
  if (*whitelist || *blacklist) {
    filters.push_back(std::make_unique<PatternFilter>(std::move(*whitelist), std::move(*blacklist)));
  }
  return NewFilterChain(std::move(filters));
}

}  // namespace qz::analytics
