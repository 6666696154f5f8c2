/*
 * Measures how fast new tags arrive and reacts when there are too many. AddTag hashes each name
 * and value pair, drops those seen within the window and passes the rest to Inc, which closes a
 * bucket when time enters another one. HighRate and Primed read the state Inc leaves behind.
 * handleHighTagRate works apart from the detectors, on a list of names, and may clear the
 * process-wide switch.
 */
#include "analytics/tagrate.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>

#include "analytics/set.h"
#include "log/log.h"

namespace qz::analytics {

namespace {
std::atomic<bool> gTagging{true};
}  // namespace

bool TaggingEnabled() { return gTagging.load(std::memory_order_relaxed); }
void SetTaggingEnabled(bool on) { gTagging.store(on, std::memory_order_relaxed); }

RateDetector::RateDetector(double threshold, std::int64_t now) : threshold_(threshold), startingTime_(now) {}

// Buckets close lazily, on the first call in a different bucket, so idle time closes nothing. The
// run counter tests the average stored at the previous close, one bucket late: HighRate needs
// three high averages in a row and then one more close.
void RateDetector::Inc(std::int64_t t, double value) {
  if (t / bucketWidth_ != currentTime_ / bucketWidth_) {
    const double old = previousAvgRate_;
    if (old >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    // The divisor is the seconds that had a count, not the bucket width: 600 counts over 30 such
    // seconds give 20. It is 0 on the first close, hence the guard.
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += value;
  if (currentTime_ < t) numSeconds_ += 1;
  currentTime_ = t;
}

bool RateDetector::Primed(std::int64_t now) const {
  const std::int64_t b = (now - startingTime_) / bucketWidth_;
  // False for the first 180 s; from 180 to 359 s true only without a run over the threshold; from
  // 360 s on true regardless.
  return b >= 2 && (b >= 4 || iterationsOverThreshold_ == 0);
}

bool RateDetector::Primed() const { return Primed(static_cast<std::int64_t>(std::time(nullptr))); }

double RateDetector::Rate() const {
  // A high average that is not yet a lasting one is reported below the threshold: with threshold
  // 10 and average 12, the result is 9.
  if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

// The sketch gets room for twice the threshold rate over the whole window if `size` is less: 10
// per second over 3600 s asks for 72,000.
TagRateDetector::TagRateDetector(std::uint32_t size, std::uint32_t timeThreshold, double rateThreshold,
                                 std::int64_t now)
    : sketch_(lastseen32p::NewSketch(std::max<std::int64_t>(
          size, static_cast<std::int64_t>(2 * rateThreshold * static_cast<double>(timeThreshold))))),
      rate_(rateThreshold, now),
      timeThreshold_(timeThreshold) {}

void TagRateDetector::AddTag(const std::string& name, const std::string& value, std::uint32_t ts) {
  const std::string key = name + "=" + value;
  const std::uint64_t h = setbyte::keyTo64(key);
  const auto seen = sketch_.LookupAndUpdate(h, ts);
  // Unsigned on purpose: near the epoch the window wraps like the stamps do.
  if (seen.verdict == Verdict::kDefinitelySeen && seen.previous > static_cast<std::uint32_t>(ts - timeThreshold_)) {
    // With a 3600 s window and ts 10000, a previous stamp of 6401 or later ends here; 6400 counts
    // as new again, as does an uncertain verdict.
    return;
  }
  rate_.Inc(ts, 1);
}

void DefaultBlacklist(const std::string& name) {
  log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
  SetTaggingEnabled(false);
}

bool handleHighTagRate(const std::vector<std::string>& familyTagNames, double maxAvgDigestRate,
                       const std::function<void(const std::string&)>& blacklist, const TagRateEventFn& event) {
  // Shared by all callers in the process; the lock guards both values below.
  static std::mutex mu;
  static std::uint64_t misfires = 0;
  static std::time_t lastInfo = 0;
  const std::size_t n = familyTagNames.size();
  const auto limit = static_cast<std::int64_t>(maxAvgDigestRate * 10);
  if (static_cast<std::int64_t>(n) < limit) {
    std::lock_guard<std::mutex> lk(mu);
    ++misfires;
    const std::time_t now = std::time(nullptr);
    if (now - lastInfo >= 300) {
      lastInfo = now;
      log::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", static_cast<long long>(n),
                  static_cast<long long>(limit), static_cast<unsigned long long>(misfires));
    } else {
      log::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", static_cast<long long>(n),
                  static_cast<long long>(limit), static_cast<unsigned long long>(misfires));
    }
    return false;
  }
  std::map<std::string, std::size_t> byName;
  for (const auto& name : familyTagNames) ++byName[name];
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  bool blocked = false;
  for (const auto& [name, count] : byName) {
    // A name dominates when it has more than sqrt(n) entries: among 100, it takes 11. If every
    // name is different, none does and tagging goes off below.
    if (count <= root) continue;
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", name,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(byName.size()));
    if (blacklist) {
      blacklist(name);
    } else {
      DefaultBlacklist(name);
    }
    blocked = true;
    // Skipped once the callback has turned tagging off, as DefaultBlacklist does; the final
    // warning covers that case.
    if (event && TaggingEnabled()) {
      event("info", log::Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.",
                                 name));
    }
  }
  if (blocked && TaggingEnabled()) return true;
  if (!blocked) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics",
               static_cast<unsigned long long>(byName.size()), static_cast<unsigned long long>(n));
    SetTaggingEnabled(false);
  }
  if (event) event("warn", "High distinct tag rate detected. Tag metrics disabled. Please contact Quazel for support.");
  return true;
}

}  // namespace qz::analytics
