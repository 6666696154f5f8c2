// Rate detector buckets and the tag-rate detector's decisions.

#include "analytics/tagrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::analytics {
namespace {

constexpr std::int64_t kT0 = 1'700'000'010;  // a multiple of 90 plus 10

TEST(RateDetector, AveragesPerCountedSecondAndNeedsThreeHighBuckets) {
  RateDetector d(10, kT0);
  EXPECT_FALSE(d.Primed(kT0 + 179));
  EXPECT_TRUE(d.Primed(kT0 + 180));
  // Bucket 1: 20 per second over 2 counted seconds (a zero in a third second
  // still counts that second).
  const std::int64_t b = (kT0 / 90 + 1) * 90;
  d.Inc(b, 20);
  d.Inc(b + 1, 20);
  d.Inc(b + 2, 0);
  EXPECT_EQ(d.RealRate(), 0);  // averaged only when the next bucket starts
  d.Inc(b + 90, 12);
  EXPECT_DOUBLE_EQ(d.RealRate(), 40.0 / 3);
  EXPECT_FALSE(d.HighRate());
  EXPECT_DOUBLE_EQ(d.Rate(), 9);  // capped below the threshold until high
  d.Inc(b + 180, 12);
  d.Inc(b + 270, 12);
  EXPECT_FALSE(d.HighRate());
  d.Inc(b + 360, 12);
  EXPECT_TRUE(d.HighRate());
  EXPECT_DOUBLE_EQ(d.Rate(), 12);
  // Between 180 and 360 s primed only while no bucket was over.
  EXPECT_FALSE(d.Primed(kT0 + 200));
  EXPECT_TRUE(d.Primed(kT0 + 360));
}

TEST(TagRateDetector, ATagCountsAgainOnlyAfterTheWindow) {
  TagRateDetector d(100, 60, 10, kT0);
  const std::uint32_t t = static_cast<std::uint32_t>((kT0 / 90 + 1) * 90);
  d.AddTag("app", "web", t);
  d.AddTag("app", "web", t + 1);   // seen 1 s ago: not new
  d.AddTag("app", "db", t + 2);    // new
  d.AddTag("app", "web", t + 70);  // absent for 69 s: new again
  d.AddTag("x", "y", t + 90);      // next bucket: closes the first
  // 3 new tags in 3 counted seconds of the first bucket (t, t+2, t+70); a
  // tag seen again inside the window does not touch the rate at all.
  EXPECT_DOUBLE_EQ(d.RealRate(), 3.0 / 3);
}

TEST(HandleHighTagRate, MisfireBlockAndGiveUp) {
  SetTaggingEnabled(true);
  std::vector<std::string> blocked;
  auto record = [&](const std::string& n) { blocked.push_back(n); };
  // Fewer families than 10 × the rate: a misfire, nothing happens.
  EXPECT_FALSE(handleHighTagRate(std::vector<std::string>(99, "app"), 10, record));
  EXPECT_TRUE(blocked.empty());
  // 100 families, 90 of them "app": more than √100 = 10 → blocked.
  std::vector<std::string> names(90, "app");
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
  EXPECT_TRUE(handleHighTagRate(names, 10, record));
  EXPECT_EQ(blocked, std::vector<std::string>{"app"});
  EXPECT_TRUE(TaggingEnabled());
  // 100 distinct names: none dominates, tagging goes off.
  names.clear();
  for (int i = 0; i < 100; ++i) names.push_back("n" + std::to_string(i));
  EXPECT_TRUE(handleHighTagRate(names, 10, record));
  EXPECT_FALSE(TaggingEnabled());
  // The default callback cannot block one tag: it turns tagging off.
  SetTaggingEnabled(true);
  EXPECT_TRUE(handleHighTagRate(std::vector<std::string>(100, "app"), 10, nullptr));
  EXPECT_FALSE(TaggingEnabled());
  SetTaggingEnabled(true);
}

}  // namespace
}  // namespace qz::analytics
