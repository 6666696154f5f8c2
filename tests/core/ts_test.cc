// Timestamps: conversions and the deterministic spread of periodic jobs.
#include "core/ts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <vector>

#include "core/task.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

TEST(TsTest, ConvertsToAndFromWallClock) {
  EXPECT_EQ(Ts(86400).Time(), std::chrono::sys_days(std::chrono::year(1970) / 1 / 2));
  const auto t = std::chrono::system_clock::time_point(1700000000s + 999ms);
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(Ts::FromTime(t), Ts(1700000000));
  const Ts before = Now();
  // Both calls may fall within the same second, so equality has to pass.
  EXPECT_GE(Now(), before);
  EXPECT_GT(before.Value(), 1600000000u);
}

TEST(TsTest, RandomlyWithinNextFollowsTheMd5Rule) {
  struct Case {
    const char* what;
    std::uint32_t t, n;
    std::vector<std::uint32_t> extra;
    std::uint32_t want;  // t + (big-endian MD5 prefix of (t + extra)) mod n
  };
  // The extra moves only the hashed value, not the base. With t 1700000000 and extra 7, 1700000007
  // is hashed and gives offset 52, so the result is 1700000052; hashing 1700000007 as its own base
  // gives 52 again, hence 1700000059. In the wrapping case 0xFFFFFFF0 + 0x20 is 16, whose offset
  // is 219, and adding that to the base wraps to 203.
  const std::vector<Case> cases = {
      {"no extra", 1700000000, 60, {}, 1700000027},
      {"extra shifts the hashed value", 1700000000, 60, {7}, 1700000052},
      {"same hashed value, other base", 1700000007, 60, {}, 1700000059},
      {"only the first extra counts", 1700000000, 60, {7, 1234}, 1700000052},
      {"n of 1 keeps t", 1700000000, 1, {}, 1700000000},
      {"wide n", 1700000000, 0xFFFFFFFF, {}, 2769501287u},
      {"t + extra wraps to 16", 0xFFFFFFF0, 3600, {0x20}, 203},
      {"hash of 16 as such", 16, 3600, {}, 235},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ts t(c.t);
    const auto pick = [&] {
      // A braced argument list has its length fixed in the source, so each size needs its own
      // call.
      switch (c.extra.size()) {
        case 0: return t.RandomlyWithinNext(c.n);
        case 1: return t.RandomlyWithinNext(c.n, {c.extra[0]});
        default: return t.RandomlyWithinNext(c.n, {c.extra[0], c.extra[1]});
      }
    };
    const Ts got = pick();
    EXPECT_EQ(got.Value(), c.want);
    EXPECT_EQ(pick(), got) << "not deterministic";
    // Unsigned subtraction keeps this right across the wrap: 203 - 0xFFFFFFF0 is 219, below 3600.
    EXPECT_LT(static_cast<std::uint32_t>(got.Value() - c.t), c.n) << "outside [t, t + n)";
  }
}

TEST(TsTest, RandomlyWithinNextStaysInRangeAndSpreads) {
  const Ts t(1700000000);
  std::vector<bool> hit(60);
  // Ten hosts per second on average; the picks are deterministic, so the coverage is the same on
  // each run.
  for (std::uint32_t host = 0; host < 600; ++host) {
    const Ts got = t.RandomlyWithinNext(60, {host});
    // These two fatal checks also keep the index into `hit` within 0 to 59.
    ASSERT_GE(got, t);
    ASSERT_LT(got.Value(), t.Value() + 60);
    hit[got.Value() - t.Value()] = true;
  }
  int covered = 0;
  for (bool h : hit) covered += h;
  EXPECT_GT(covered, 50) << "600 hosts should cover nearly every second of the minute";
}

TEST(TsTest, RandomlyWithinNextRejectsAnEmptyRange) {
  EXPECT_THROW((void)Ts(5).RandomlyWithinNext(0), Panic);
}

}  // namespace
}  // namespace qz::core
