// Rate of new things per second, and the detector that watches how fast new
// distinct query tags appear. Each instance belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analytics/lastseen.h"

namespace qz::analytics {

// The process-wide tagging switch: off with "disable-tagging" or once the
// tag-rate detector gave up on tags. Read by the metrics and tag tasks.
bool TaggingEnabled();
void SetTaggingEnabled(bool on);

// Averages a count per second over 90-second buckets (per second in which
// something was counted) and notices when that average stays high.
class RateDetector {
 public:
  RateDetector(double threshold, std::int64_t now);
  void Inc(std::int64_t t, double value);
  bool Primed(std::int64_t now) const;
  bool Primed() const;
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }

 private:
  double threshold_;
  std::int64_t bucketWidth_ = 90;
  std::int64_t startingTime_;
  std::int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  std::int64_t iterationsOverThreshold_ = 0;
};

// Counts a tag as new when it was not seen during the last `timeThreshold`
// seconds, and feeds that count to a RateDetector.
class TagRateDetector {
 public:
  TagRateDetector(std::uint32_t size, std::uint32_t timeThreshold, double rateThreshold, std::int64_t now);
  void AddTag(const std::string& name, const std::string& value, std::uint32_t ts);
  bool HighRate() const { return rate_.HighRate(); }
  bool Primed() const { return rate_.Primed(); }
  double RealRate() const { return rate_.RealRate(); }

 private:
  lastseen32p::Sketch sketch_;
  RateDetector rate_;
  std::uint32_t timeThreshold_;
};

// Acts on a high tag rate given the names of all tagged families (one entry
// per family): blocks the names that dominate, or turns tagging off. True
// when it acted (the caller then replaces its detector).
// `event`, when given, tells the service (level, message).
using TagRateEventFn = std::function<void(const std::string& level, const std::string& message)>;
bool handleHighTagRate(const std::vector<std::string>& familyTagNames, double maxAvgDigestRate,
                       const std::function<void(const std::string&)>& blacklist,
                       const TagRateEventFn& event = nullptr);

// The blacklist callback used when none is given: individual tags cannot be
// blocked, so tagging is turned off.
void DefaultBlacklist(const std::string& name);

}  // namespace qz::analytics
