/*
 * Turns a stream of query events into telemetry samples, one per tick at most. Add gathers
 * pointers to the records an event belongs to and applies the event to them in one pass; Emit
 * writes the records out as points and resets them; MinuteCleanup erases idle ones. SampleMetrics
 * drives all three from a single task, so this state takes no locks, while FanOut runs a separate
 * task that copies events to several channels. The dimension caches keep record pointers from one
 * event to the next, so they must be emptied before a database, user or caller record is erased.
 */
#include "analytics/metrics.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <thread>
#include <type_traits>

#include "core/task.h"
#include "log/log.h"
#include "mongo/digest.h"

namespace qz::analytics {

namespace {

// Tags wait for the end of their batch of events, but no more than this many.
constexpr std::size_t kMaxPendingTags = 1024;

// Stands in for a database name that is empty before or after cleaning. Add compares against it to
// keep such events out of the "db" tags, though they still get a record.
constexpr const char* kUnknownDb = "unknown_database";
// Indexed by the result of kindIndex, in the same order as kinds_; the three must change together.
constexpr const char* kKindPrefix[5] = {"host.queries.q.", "host.queries.f.", "host.queries.c.", "host.queries.e.",
                                        "host.queries.p."};

// Looks at the first letter alone, so any action starting with 'q' is kind 0. A result of -1 makes
// Add ignore the event entirely.
int kindIndex(const std::string& action) {
  if (action.empty()) return -1;
  switch (action[0]) {
    case 'q': return 0;
    case 'f': return 1;
    case 'c': return 2;
    case 'e': return 3;
    case 'p': return 4;
    default: return -1;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view without copying, so the result lives no longer than the text behind it. Text
// made up of white space comes back empty.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::uint32_t unixSeconds(WallClock::time_point t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

std::string_view CallerKey(std::string_view origin) {
  const auto colon = origin.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == origin.size()) return origin;
  for (char c : origin.substr(colon + 1)) {
    if (c < '0' || c > '9') return origin;
  }
  const std::string_view host = origin.substr(0, colon);
  // CleanCaller ends a bracketed host at the first ']', so the port is dropped only if that
  // bracket is also the last character: "[::1]:80" gives "[::1]".
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' && host.find(']') == host.size() - 1 ? host : origin;
  }
  // Quotes, spaces and further colons leave the origin whole, because CleanCaller treats them
  // specially. For "'h':80" it sees no matching outer quotes and keeps them in the name; a key of
  // "'h'" would lose them and yield another name.
  for (char c : host) {
    if (!isHostChar(c)) return origin;
  }
  return host;
}

// Trims white space and one pair of quotes per round until neither is left, so nested quoting
// comes off too. Each repeat removes two characters, which bounds the loop.
std::string CleanCaller(std::string_view origin) {
  std::string_view s = origin;
  for (;;) {
    s = trimSpace(s);
    if (s.size() < 2) break;
    const char q = s.front();
    if ((q == '"' || q == '\'' || q == '`') && s.back() == q) {
      s = s.substr(1, s.size() - 2);
      continue;
    }
    break;
  }
  // An opening bracket without a closing one leaves the text as it is. Without brackets the first
  // colon ends the name, so a bare "::1" is cut to nothing before scrubbing.
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string_view::npos && close > 0) s = s.substr(1, close - 1);
  } else {
    const auto colon = s.find(':');
    if (colon != std::string_view::npos) s = s.substr(0, colon);
  }
  return mongo::ScrubMetricNameComponent(s);
}

// ---- fan-out ----

std::vector<std::shared_ptr<EventChannel>> FanOut(std::shared_ptr<EventChannel> in, std::size_t capacity,
                                                  int blocking, int nonBlocking, std::shared_ptr<FanOutCounts> counts) {
  std::vector<std::shared_ptr<EventChannel>> outs;
  for (int i = 0; i < blocking + nonBlocking; ++i) outs.push_back(std::make_shared<EventChannel>(capacity));
  // The task captures the channels and counters as shared pointers by value, so they stay alive
  // after FanOut has returned and the caller has let go of its own.
  core::Go("FanOut", [in, outs, blocking, capacity, counts] {
    const std::size_t n = outs.size();
    std::vector<mongo::QueryEvent> batch, copies;
    // A capacity of 0 must still ask for one event, or the receive loop could make no progress.
    const std::size_t max = std::max<std::size_t>(capacity, 1);
    while (in->RecvBatch(batch, max) > 0) {
      if (counts) {
        std::uint64_t errors = 0;
        for (const auto& ev : batch) errors += ev.Error().empty() ? 0 : 1;
        counts->events.fetch_add(batch.size(), std::memory_order_relaxed);
        counts->errors.fetch_add(errors, std::memory_order_relaxed);
      }
      // Taken before the sends because the last output is handed the batch itself and may empty
      // its events; the pause below is decided from this number.
      const std::size_t got = batch.size();
      // Each output takes the batch in one go; the last can take the events
      // themselves, the others get copies.
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<mongo::QueryEvent>* items = &batch;
        if (i + 1 < n) {
          copies.assign(batch.begin(), batch.end());
          items = &copies;
        }
        // Blocking outputs come first in the list, and a full one holds up the whole task, the
        // later non-blocking outputs included.
        if (static_cast<int>(i) < blocking) {
          outs[i]->SendBatch(*items);
        } else {
          const std::size_t taken = outs[i]->TrySendBatch(*items);
          if (taken < items->size()) {
            if (counts) counts->dropped.fetch_add(items->size() - taken, std::memory_order_relaxed);
            log::Debugf("Fanout did not write to channel!");
          }
        }
        copies.clear();
      }
      // With a capacity of 1024, fewer than 128 events count as small. Below a capacity of 8 the
      // limit is 0 and the task does not pause at all.
      const bool small = got < max / 8;
      batch.clear();
      // Events come one at a time from the decoders; waking for each one
      // costs more than the work. A short pause lets a batch build up.
      if (small) std::this_thread::sleep_for(kBatchPause);
    }
    // Reached once the input yields nothing more; closing the outputs is how their consumers learn
    // of the end.
    for (auto& o : outs) o->Close();
  });
  return outs;
}

// ---- records ----

void familyStats::addQuantile(double v) {
  if (!Quantiles) Quantiles = std::make_unique<QuantileStream>(QuantileStream::NewTargeted({0.99}));
  Quantiles->Insert(v);
}

double familyStats::p99() const { return Quantiles ? Quantiles->Query(0.99) : 0; }

// Keeps the quantile stream object and the capacity of the error list, so a family that is busy
// every second does not allocate anew after each emission. shrink gives that storage back.
void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  if (Quantiles) Quantiles->Reset();
}

void familyStats::shrink() {
  // An empty stream answers like no stream; a new one is made when the next
  // gated duration comes. One in use keeps what it holds, not the room a
  // busier minute gave it.
  if (Quantiles && Quantiles->Count() == 0) {
    Quantiles.reset();
  } else if (Quantiles) {
    Quantiles->Trim();
  }
  if (Errors.empty()) {
    // Clearing a vector keeps its capacity; swapping with an empty temporary frees it.
    std::vector<errorStat>().swap(Errors);
  }
}

std::size_t familyStats::heapBytes() const {
  std::size_t n = Errors.capacity() * sizeof(errorStat);
  // Strings of up to 15 characters sit inside the object in libstdc++ and take no heap. A longer
  // one counts its capacity plus the terminator, so a capacity of 20 adds 21 bytes.
  for (const auto& e : Errors) n += e.code.capacity() > 15 ? e.code.capacity() + 1 : 0;
  if (Quantiles) n += Quantiles->MemoryBytes();
  return n;
}

// Builds one metric name per band, from the previous band's bound to its own. Units are
// zero-padded to a common width so that names sort by latency: with width 9, "0us" and "100us"
// give "band_0000000us_0000100us".
histogram::histogram(std::size_t width, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands)
    : minUnitStr_(std::move(minUnitStr)), maxUnitStr_(std::move(maxUnitStr)), bands_(std::move(bands)) {
  std::size_t w = width;
  for (const auto& b : bands_) w = std::max(w, b.unitStr.size());
  padding_.assign(w, '0');
  // The unbounded last band gives a slow query somewhere to land whatever its duration. It is
  // appended after the width is worked out, and its unit stays unpadded, so the last default name
  // ends in "1000000us_inf".
  bands_.push_back({0, std::numeric_limits<double>::infinity(), maxUnitStr_});
  auto pad = [&](const std::string& u) {
    return u.size() >= padding_.size() ? u : padding_.substr(0, padding_.size() - u.size()) + u;
  };
  std::string prev = pad(minUnitStr_);
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    const bool lastBand = i + 1 == bands_.size();
    const std::string cur = lastBand ? bands_[i].unitStr : pad(bands_[i].unitStr);
    names_.push_back("host.totals.queries.latency.band_" + prev + "_" + cur + ".count");
    prev = cur;
  }
}

histogram histogram::Default() {
  return histogram(9, "0us", "inf",
                   {{0, 0.0001, "100us"},
                    {0, 0.0005, "500us"},
                    {0, 0.001, "1000us"},
                    {0, 0.005, "5000us"},
                    {0, 0.01, "10000us"},
                    {0, 0.02, "20000us"},
                    {0, 0.04, "40000us"},
                    {0, 0.08, "80000us"},
                    {0, 0.16, "160000us"},
                    {0, 0.32, "320000us"},
                    {0, 0.64, "640000us"},
                    {0, 1.0, "1000000us"}});
}

// Takes the first band whose bound is not below the value, so the bands must be in ascending order
// and a bound belongs to the band it closes: 0.0001 s goes to the first default band, 0.00011 s to
// the second.
void histogram::Inc(double seconds) {
  for (auto& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

// Pairs bands_ and names_ by index; the constructor fills both to the same length.
void histogram::AddSpecimen(telemetry::Sample& s) const {
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    s.Add(names_[i], static_cast<double>(bands_[i].count), telemetry::kCounter);
  }
}

void histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

// ---- the metrics state ----

std::size_t FamilyMetrics::TagKeyHash::operator()(const std::pair<std::string, std::string>& k) const {
  // The shifts of the first hash make the mix depend on order, so a name and value swapped round
  // do not hash alike by construction, as a plain XOR would have them do.
  const std::size_t a = std::hash<std::string>{}(k.first);
  return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

FamilyMetrics::FamilyMetrics(MetricsConfig cfg, WallClock::time_point start, BlacklistFn blacklist,
                             core::Channel<QueryTag>* tagQueue)
    : cfg_(std::move(cfg)),
      blacklist_(std::move(blacklist)),
      tagQueue_(tagQueue),
      hist_(histogram::Default()),
      stamp_(unixSeconds(start)),
      lastQuantile_(start) {
  // The totals record always sees durations: its stream, with the finer
  // epsilon, is made here and kept.
  totals_.Quantiles = std::make_unique<QuantileStream>(QuantileStream::NewTargeted({0.99}));
  totals_.Quantiles->SetEpsilon(0.001);
  if (!blacklist_) blacklist_ = DefaultBlacklist;
  // Comes last in the constructor because it reads cfg_ and stamp_.
  newDetector();
}

bool FamilyMetrics::tagging() const { return TaggingEnabled(); }

void FamilyMetrics::newDetector() {
  // The old detector goes even when tagging is off, so detector_ may be null and its users have to
  // test for it. A new one starts from stamp_, the second of the latest emission.
  detector_.reset();
  if (!tagging()) return;
  detector_ = std::make_unique<TagRateDetector>(cfg_.MaxSampleSlots, 60, cfg_.MaxAvgDigestRate,
                                                static_cast<std::int64_t>(stamp_));
}

// Leaves out the two totals, which exist for the life of the object.
std::size_t FamilyMetrics::Records() const {
  std::size_t n = dbs_.size() + users_.size() + callers_.size() + verbs_.size() + tagged_.size();
  for (const auto& m : kinds_) n += m.size();
  return n;
}

// Works in two phases: first list_ collects the records concerned, then one loop adds the event's
// numbers to each. The pointers survive later insertions because unordered_map does not move its
// elements when it rehashes.
void FamilyMetrics::Add(const mongo::QueryEvent& ev, WallClock::time_point now) {
  if (ev.IsBlacklisted()) return;
  const int kind = kindIndex(ev.Action());
  if (kind < 0) return;
  const std::int64_t durNs = ev.Duration().count();
  // Kind 2 ('c') counts whatever its duration; the others need a duration of at least 0 and must
  // not be cursor operations. An event that is not countable still adds its rows, warnings, flags
  // and errors, but no count, time or latency.
  const bool countable = kind == 2 || (durNs > -1 && !ev.IsCursorOp());
  const std::uint64_t id = ev.QueryID();
  // Read once, so that one event is treated consistently even if tagging is switched off
  // meanwhile.
  const bool tagsOn = tagging();

  list_.clear();
  tagList_.clear();
  list_.push_back(&totals_);
  // Creates the family record even for an event that is not countable. Emit relies on this when it
  // takes empty kinds_ maps to mean there is nothing to send.
  list_.push_back(&kinds_[kind][id]);

  // Each dimension: the cached outcome of the raw text, or work it out
  // and keep it. `fill` sets the cleaned name and the record.
  auto lookup = [](dimensionCache& cache, std::string_view raw, dimension& scratch, auto&& fill) -> const dimension& {
    dimension* d = cache.Slot(raw);
    // Different texts can share a slot, so the stored text has to match as well; otherwise the
    // entry is overwritten with the new one.
    if (d && d->set && d->raw == raw) return *d;
    if (!d) d = &scratch;
    d->raw.assign(raw);
    // A reused entry still points at the record of the text it held before. Cleared here, it stays
    // null when `fill` finds no usable name.
    d->record = nullptr;
    fill(*d);
    d->set = true;
    return *d;
  };
  // Serves texts too long to cache. One object is enough for all three dimensions because each
  // result is used up before the next lookup.
  dimension scratch;
  if (!cfg_.DisableDbMetrics) {
    const dimension& d = lookup(dbCache_, ev.Database(), scratch, [this](dimension& d) {
      if (d.raw.empty()) {
        d.name = kUnknownDb;
      } else if (d.raw == kUnknownDb) {
        d.name = d.raw;
      } else {
        d.name = mongo::ScrubMetricNameComponent(trimSpace(d.raw));
        if (d.name.empty()) d.name = kUnknownDb;
      }
      const bool known = d.name != kUnknownDb;
      // With DigestMetrics on, the record is keyed by the output of DigestNumbers, while the tag
      // below carries d.name as it stands.
      d.record = &dbs_[cfg_.DigestMetrics && known ? mongo::DigestNumbers(d.name) : d.name];
    });
    if (tagsOn && d.name != kUnknownDb) tagList_.push_back({id, "db", d.name});
    list_.push_back(d.record);
  }
  if (!cfg_.DisableUserMetrics) {
    const dimension& d = lookup(userCache_, ev.User(), scratch, [this](dimension& d) {
      d.name = mongo::ScrubMetricNameComponent(trimSpace(d.raw));
      if (!d.name.empty()) d.record = &users_[d.name];
    });
    if (d.record) {
      if (tagsOn && d.name != "unknown_user") tagList_.push_back({id, "user", d.name});
      list_.push_back(d.record);
    }
  }
  if (!cfg_.DisableCallerMetrics) {
    // The cache is keyed by the origin without its port; with the port, each new connection of a
    // client would take a fresh entry and be cleaned again.
    const dimension& d = lookup(callerCache_, CallerKey(ev.Origin()), scratch, [this](dimension& d) {
      d.name = CleanCaller(d.raw);
      if (!d.name.empty()) d.record = &callers_[d.name];
    });
    if (d.record) {
      if (tagsOn) tagList_.push_back({id, "origin", d.name});
      list_.push_back(d.record);
    }
  }
  if (!ev.Verb().empty()) {
    // Records are keyed by scrubbed verbs, so a verb that needs no scrubbing is found directly and
    // the scrub is spared.
    auto it = verbs_.find(ev.Verb());
    if (it != verbs_.end()) {
      list_.push_back(&it->second);
    } else {
      std::string scrubbed = mongo::ScrubMetricNameComponent(ev.Verb());
      if (!scrubbed.empty()) list_.push_back(&verbs_[scrubbed]);
    }
  }

  bool explain = false, hasTags = false;
  for (const auto& t : ev.Tags()) {
    // This option marks the event as an explain sample. Its count, time and rows are still added,
    // but no tags, warnings, flags or error codes.
    if (t.Name == "qzopts" && t.Value == "sampleexplain") {
      explain = true;
      break;
    }
    hasTags = true;
  }
  if ((!tagList_.empty() || hasTags) && !explain && tagsOn) {
    bool used = false;
    for (const auto& t : ev.Tags()) {
      std::string name = mongo::ScrubMetricNameComponent(t.Name);
      std::string value = mongo::ScrubMetricNameComponent(t.Value);
      if (name.empty() || value.empty()) continue;
      // The duplicate test below compares record addresses, so two spellings that scrub to the
      // same name and value also count once.
      familyStats* rec = &tagged_[{name, value}];
      // A tag the event carries twice (in a comment and in $comment, say)
      // counts once.
      if (std::find(list_.begin(), list_.end(), rec) != list_.end()) continue;
      list_.push_back(rec);
      // Has to come before the strings are moved into tagList_ on the next step.
      if (detector_) detector_->AddTag(name, value, stamp_);
      tagList_.push_back({id, std::move(name), std::move(value)});
      used = true;
    }
    // Added once per event however many tags it carries, so taggedTotals_.Count is a number of
    // tagged events, not of tags.
    if (used) list_.push_back(&taggedTotals_);
    // Database, user and origin tags go to the queue even when the event has no tags of its own;
    // they get no record in tagged_.
    if (tagQueue_) {
      // Sent per batch of events: a send per event costs a lock and often a
      // wake-up of the tag task.
      for (auto& t : tagList_) pendingTags_.push_back(std::move(t));
      if (pendingTags_.size() >= kMaxPendingTags) FlushTags();
    }
  }

  bool sampled = false;
  // A wall clock set back opens the gate at once: waiting for it to catch
  // up would leave every p99 out for as long as it was set back.
  if (countable && (now < lastQuantile_ || now - lastQuantile_ >= std::chrono::nanoseconds(333333))) {
    sampled = true;
    lastQuantile_ = now;
  }
  if (countable) {
    const double secs = static_cast<double>(durNs) / 1e9;
    // Durations of a microsecond or less stay out of the bands: 1000 ns is skipped, 1001 ns lands
    // in the first.
    if (secs > 0.000001) hist_.Inc(secs);
  }

  const std::string errCode = explain ? std::string() : mongo::ScrubMetricNameComponent(ev.Error());
  const std::int64_t lockNs = ev.LockTime().count();
  for (familyStats* f : list_) {
    if (countable) {
      ++f->Count;
      f->Duration += durNs;
      f->LockTime += lockNs;
    }
    f->AffectedRows += ev.AffectedRows();
    f->ExaminedRows += ev.ExaminedRows();
    f->SentRows += ev.SentRows();
    if (!explain) {
      f->Warnings += ev.Warnings();
      if (ev.SlowQueryFlag()) ++f->SlowFlag;
      if (ev.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (ev.NoIndexFlag()) ++f->NoIndexFlag;
      if (!errCode.empty()) {
        ++f->TotalErrors;
        // A linear search over the codes this record has seen since its last reset.
        auto it = std::find_if(f->Errors.begin(), f->Errors.end(), [&](const errorStat& e) { return e.code == errCode; });
        if (it == f->Errors.end()) {
          f->Errors.push_back({errCode, 1});
        } else {
          ++it->count;
        }
      }
    }
    if (sampled) f->addQuantile(static_cast<double>(durNs));
  }
  ++processed_;
  if (ev.DigestIsTruncated()) ++truncated_;
}

// Writes the record's non-zero figures under the prefix `p` and then resets it, so a record must
// be passed once per emission.
void FamilyMetrics::addSpecimens(telemetry::Sample& s, const std::string& p, familyStats& f, bool serverTypeNames) {
  const std::uint64_t scale = cfg_.SubsampleScale;
  auto scaled = [&](std::uint64_t v) { return static_cast<double>(v * scale); };
  auto put = [&](const std::string& name, double v) { s.Add(name, v, telemetry::kCounter); };
  if (f.Count != 0) {
    put(p + ".tput", scaled(f.Count));
    // Scaling before the division keeps the fraction: 1500 ns at scale 4 gives 6 us, where
    // dividing first would give 4.
    const auto sc = static_cast<std::int64_t>(scale);
    if (f.LockTime != 0) put(p + ".lock_time_us", static_cast<double>(f.LockTime * sc / 1000));
    put(p + ".time_us", static_cast<double>(f.Duration * sc / 1000));
    // Not multiplied by the scale: subsampling thins out the events but does not lengthen them.
    const double q = f.p99();
    if (q != 0) put(p + ".p99_latency_us", q / 1000);
  }
  if (f.Warnings) put(p + ".warnings.tput", scaled(f.Warnings));
  if (f.AffectedRows) put(p + ".affected_rows.tput", scaled(f.AffectedRows));
  if (f.ExaminedRows) put(p + ".rows_examined.tput", scaled(f.ExaminedRows));
  if (f.SentRows) put(p + ".rows_sent.tput", scaled(f.SentRows));
  if (f.NoIndexFlag) put(p + ".no_index.tput", scaled(f.NoIndexFlag));
  if (f.NoGoodIndexFlag) put(p + ".no_good_index.tput", scaled(f.NoGoodIndexFlag));
  if (f.SlowFlag) put(p + ".slow.tput", scaled(f.SlowFlag));
  if (f.TotalErrors) {
    put(p + ".errors.tput", scaled(f.TotalErrors));
    if (serverTypeNames) put(p + ".errors." + cfg_.ServerType + ".tput", scaled(f.TotalErrors));
  }
  for (const auto& e : f.Errors) {
    const double v = static_cast<double>(static_cast<std::uint32_t>(e.count * scale));
    put(p + ".errors." + e.code + ".tput", v);
    if (serverTypeNames) put(p + ".errors." + cfg_.ServerType + "." + e.code + ".tput", v);
  }
  f.reset();
}

void FamilyMetrics::FlushTags() {
  if (pendingTags_.empty()) return;
  // A partial send is accepted, and the list is cleared whatever the outcome, so tags are not
  // retried and cannot pile up behind a full queue.
  if (tagQueue_) (void)tagQueue_->TrySendBatch(pendingTags_);
  pendingTags_.clear();
}

std::optional<telemetry::Sample> FamilyMetrics::Emit(std::uint32_t ts) {
  // Tags of the events this emission counts go before it.
  FlushTags();
  // Set before the tag section because newDetector starts the replacement from this second.
  stamp_ = ts;
  bool any = false;
  for (const auto& m : kinds_) any = any || !m.empty();
  if (!any && !cfg_.DryRun) return std::nullopt;

  telemetry::Sample s;
  s.Host = cfg_.HostId;
  s.Ts = ts;
  // Sixteen hex digits and the terminating zero.
  char hex[17];
  for (int k = 0; k < 5; ++k) {
    for (auto& [id, f] : kinds_[k]) {
      std::snprintf(hex, sizeof hex, "%016" PRIx64, id);
      addSpecimens(s, kKindPrefix[k] + std::string(hex), f, true);
    }
  }
  // Without a counted event the totals are neither written nor reset, so rows or errors added
  // meanwhile wait for a later emission.
  if (totals_.Count != 0) addSpecimens(s, "host.totals.queries", totals_, true);
  for (auto& [name, f] : dbs_) addSpecimens(s, "host.dbs." + name, f, false);
  for (auto& [name, f] : users_) addSpecimens(s, "host.users." + name, f, false);
  for (auto& [name, f] : verbs_) addSpecimens(s, "host.verbs." + name, f, false);
  for (auto& [name, f] : callers_) addSpecimens(s, "host.callers." + name, f, false);

  bool emitTags = false;
  if (taggedTotals_.Count != 0 && tagging()) {
    const std::string a = "agents." + cfg_.AgentName + ".tags.";
    // Read before handleHighTagRate, since newDetector may replace the detector these three values
    // come from.
    const double rate = detector_ ? detector_->RealRate() : 0;
    const bool high = detector_ && detector_->HighRate();
    const bool primed = detector_ && detector_->Primed();
    s.Add(a + "avg_tput", rate, telemetry::kGauge);
    s.Add(a + "per_tag_totals", static_cast<double>(taggedTotals_.Count), telemetry::kGauge);
    if (high) s.Add(a + "high_rate", 1, telemetry::kGauge);
    if (primed) s.Add(a + "primed", 1, telemetry::kGauge);
    bool acted = false;
    if (high) {
      std::vector<std::string> names;
      names.reserve(tagged_.size());
      // A tag name appears once for each of its values, so the list can hold repeats.
      for (const auto& [key, f] : tagged_) names.push_back(key.first);
      acted = handleHighTagRate(names, cfg_.MaxAvgDigestRate, blacklist_, cfg_.TagRateEvent);
      // Once action has been taken, a fresh detector starts measuring, and this second's tag
      // records are dropped below.
      if (acted) newDetector();
    }
    if (!acted) {
      // The option as an integer, as it has always been compared here.
      const auto rate = static_cast<std::int64_t>(cfg_.MaxAvgDigestRate);
      // Until the detector is primed, tag metrics go out only while few events are tagged: with
      // the default limit of 10, nine tagged events pass and ten do not.
      emitTags = primed || static_cast<std::int64_t>(taggedTotals_.Count) < rate;
    }
  }
  if (emitTags) {
    for (auto& [key, f] : tagged_) addSpecimens(s, "host.queries.tagged." + key.first + "." + key.second, f, false);
    addSpecimens(s, "host.totals.queries.tagged", taggedTotals_, false);
  } else {
    // Tag records that are not emitted are dropped, not carried into the next second. No cache
    // points into tagged_, so clearing it here is allowed.
    tagged_.clear();
    taggedTotals_.reset();
  }

  hist_.AddSpecimen(s);
  hist_.Reset();

  if (s.Points.empty() && !cfg_.DryRun) return std::nullopt;
  // These two run from the start of the task and are not reset, unlike the per-second counters
  // above, hence kCumulative.
  s.Add("agents." + cfg_.AgentName + ".queries.tput", static_cast<double>(processed_), telemetry::kCumulative);
  s.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), telemetry::kCumulative);
  return s;
}

FamilyMetrics::dimension* FamilyMetrics::dimensionCache::Slot(std::string_view raw) {
  if (raw.size() > kMaxRaw) return nullptr;
  // One slot per hash, with no probing: two steady texts that share a slot keep evicting each
  // other, which costs time but not correctness.
  return &slots_[std::hash<std::string_view>{}(raw) % kSlots];
}

void FamilyMetrics::dimensionCache::Clear() {
  for (dimension& d : slots_) {
    // Enough to force a refill; the strings keep their storage for the next text.
    d.set = false;
    d.record = nullptr;
  }
}

void FamilyMetrics::MinuteCleanup() {
  // The sweep below erases records the caches may point at.
  dbCache_.Clear();
  userCache_.Clear();
  callerCache_.Clear();
  const std::size_t before = RecordBytes();
  // Counts are zeroed by Emit, so a count above zero here is still waiting to be emitted and its
  // record stays. The table shrinks when it is over four times too large: 1000 buckets for 100
  // records are cut to about 200, while 300 records keep them.
  auto sweep = [](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.Count == 0) {
        it = m.erase(it);
      } else {
        it->second.shrink();
        ++it;
      }
    }
    // Erasing keeps the bucket array that the busiest minute grew; give most
    // of it back, with room to spare so that a steady load does not rehash
    // every minute.
    if (m.bucket_count() > 64 && m.bucket_count() > 4 * m.size()) m.rehash(2 * m.size());
  };
  for (auto& m : kinds_) sweep(m);
  sweep(verbs_);
  sweep(tagged_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
  taggedTotals_.shrink();
  totals_.Quantiles->Trim();  // kept: it has the finer epsilon
  // Done by hand because shrink would drop an empty quantile stream, and addQuantile would then
  // make one without the finer epsilon.
  if (totals_.Errors.empty()) std::vector<errorStat>().swap(totals_.Errors);
  const std::size_t after = RecordBytes();
  // The first comparison keeps the unsigned subtraction from wrapping when the records did not get
  // smaller.
  if (before > after && before - after >= kReleaseAfterBytes && cfg_.ReleaseFreeMemory) cfg_.ReleaseFreeMemory();
}

namespace {

// Overloads chosen by key type let mapBytes serve the integer, string and pair maps alike; the 15
// is the same inline string limit as in heapBytes.
std::size_t keyHeap(const std::string& k) { return k.capacity() > 15 ? k.capacity() + 1 : 0; }
std::size_t keyHeap(std::uint64_t) { return 0; }
std::size_t keyHeap(const std::pair<std::string, std::string>& k) { return keyHeap(k.first) + keyHeap(k.second); }

// A map's nodes (next pointer, the pair, and the cached hash of a
// non-integer key, as libstdc++ lays them out), its bucket array, long keys
// and what each record holds.
template <class M>
std::size_t mapBytes(const M& m) {
  using Key = typename M::key_type;
  constexpr std::size_t node =
      sizeof(void*) + sizeof(typename M::value_type) + (std::is_integral_v<Key> ? 0 : sizeof(std::size_t));
  std::size_t n = m.bucket_count() * sizeof(void*) + m.size() * node;
  for (const auto& [k, f] : m) n += keyHeap(k) + f.heapBytes();
  return n;
}

}  // namespace

// Visits every record, and MinuteCleanup calls it twice, so it belongs on the once-a-minute path
// rather than in Add.
std::size_t FamilyMetrics::RecordBytes() const {
  std::size_t n = mapBytes(dbs_) + mapBytes(users_) + mapBytes(callers_) + mapBytes(verbs_) + mapBytes(tagged_);
  for (const auto& m : kinds_) n += mapBytes(m);
  return n + sizeof(totals_) + totals_.heapBytes() + sizeof(taggedTotals_) + taggedTotals_.heapBytes();
}

std::size_t FamilyMetrics::QuantileStreams() const {
  std::size_t n = 0;
  auto count = [&](const auto& m) {
    for (const auto& [k, f] : m) n += f.Quantiles ? 1 : 0;
  };
  count(dbs_);
  count(users_);
  count(callers_);
  count(verbs_);
  count(tagged_);
  for (const auto& m : kinds_) count(m);
  return n + (totals_.Quantiles ? 1 : 0) + (taggedTotals_.Quantiles ? 1 : 0);
}

}  // namespace qz::analytics

// ---- releasing free memory ----

// gperftools' C interface, present when the process runs on tcmalloc (linked
// or preloaded); weak, so that programs on the C library's allocator link too.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace qz::analytics {

void ReleaseAllocatorFreeMemory() {
  // An undefined weak function has a null address, so this test finds out at run time whether
  // tcmalloc is present.
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    ::malloc_trim(0);
  }
}

// ---- the task ----

void SampleMetrics(EventChannel& events, core::Channel<telemetry::Sample>& out, core::polytick::Subscriber& tick,
                   core::Channel<core::polytick::Tick>& minuteTick, BlacklistFn blacklist,
                   core::Channel<QueryTag>* tagQueue, const MetricsConfig& cfg) {
  FamilyMetrics fm(cfg, WallClock::now(), std::move(blacklist), tagQueue);
  auto& ticks = tick.C();
  std::vector<mongo::QueryEvent> queued;
  bool eventsOpen = true, minuteOpen = true;
  for (;;) {
    std::optional<core::polytick::Tick> t, m;
    std::optional<mongo::QueryEvent> ev;
    int which;
    // A closed channel would be ready at once every time and turn the loop into a spin, so each
    // set of open channels gets its own select without the closed ones.
    if (eventsOpen && minuteOpen) {
      which = core::Select(core::OnRecv(ticks, t), core::OnRecv(minuteTick, m), core::OnRecv(events, ev));
    } else if (eventsOpen) {
      which = core::Select(core::OnRecv(ticks, t), core::OnRecv(events, ev));
      // With the minute ticker left out, events move to position 1; mapping it back to 2 keeps one
      // numbering for the branches below.
      if (which == 1) which = 2;
    } else if (minuteOpen) {
      which = core::Select(core::OnRecv(ticks, t), core::OnRecv(minuteTick, m));
    } else {
      which = 0;
      // Only ticks are left to wait for, so a plain blocking receive replaces the select.
      t = ticks.Recv();
    }
    if (which == 0) {
      if (!t) {
        // The ticker stopped. In dry-run that is the last emission.
        if (cfg.DryRun) {
          if (auto sample = fm.Emit(0)) {
            out.Send(std::move(*sample));
            if (cfg.OnEmitted) cfg.OnEmitted();
          }
        }
        return;
      }
      // Events queued before the tick belong to the second it closes; select
      // picks among ready channels at random, so take them first.
      if (eventsOpen) {
        // Asking for the present queue size bounds the work: events that arrive while these are
        // handled cannot hold back the emission.
        events.TryRecvBatch(queued, events.Size());
        // What was queued together is handled within microseconds: one
        // reading of the clock serves the batch.
        const auto now = WallClock::now();
        for (const auto& e : queued) fm.Add(e, now);
        queued.clear();
      }
      // The zero time marks the end of a dry run: its sample is emitted under second 0 and then
      // the task returns.
      const bool zero = t->time_since_epoch().count() == 0;
      const auto sec = zero ? std::uint32_t{0} : unixSeconds(*t);
      if (auto sample = fm.Emit(sec)) {
        out.Send(std::move(*sample));
        if (cfg.OnEmitted) cfg.OnEmitted();
      }
      if (cfg.DryRun && zero) return;
    } else if (which == 1) {
      if (!m) {
        // Without minute ticks the task carries on, but idle records are no longer swept.
        minuteOpen = false;
        continue;
      }
      log::Debugf("minute ticker %v", log::Sprintf("%lld", static_cast<long long>(unixSeconds(*m))));
      fm.MinuteCleanup();
    } else {
      if (!ev) {
        fm.FlushTags();
        // Outside a dry run the task ends here without a last emission. A dry run goes on, so that
        // the ticks still to come can emit what was gathered.
        if (!cfg.DryRun) return;
        eventsOpen = false;
        continue;
      }
      const auto now = WallClock::now();
      fm.Add(*ev, now);
      // Take a batch of what is already queued without going back through
      // select; bounded so that a busy queue never delays a tick for long.
      const std::size_t taken = events.TryRecvBatch(queued, 256);
      for (const auto& e : queued) fm.Add(e, now);
      queued.clear();
      // Keeps tags from waiting for the next tick: they leave with the batch that brought them.
      fm.FlushTags();
      // As in the fan-out: a short pause after a small batch saves a wake-up
      // per event; a tick waits at most that long.
      if (taken < 32) std::this_thread::sleep_for(kBatchPause);
    }
  }
}

}  // namespace qz::analytics
