// Prime table, hashed sketches, the quantile stream and moving averages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/ewma.h"
#include "analytics/lastseen.h"
#include "analytics/primes.h"
#include "analytics/quantile.h"
#include "analytics/set.h"
#include "core/task.h"

namespace qz::analytics {
namespace {

using Primes = std::vector<std::uint32_t>;

void expectPanic(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no panic, wanted " << text;
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.what(), text);
  }
}

// Product of the row lengths of a size-0 sketch (2·3·5·7·11·13·17): keys that
// differ by it share every slot.
constexpr std::uint64_t kAllRows = 510'510;

// ---- prime table and row geometry ----

TEST(PrimeTableTest, HoldsTheOddPrimesBelowTheLimit) {
  const auto t = PrimeTable();
  ASSERT_EQ(t.size(), kPrimeWords);
  std::size_t count = 0;
  for (const auto w : t) count += static_cast<std::size_t>(std::popcount(w));
  EXPECT_EQ(count, 114'034u);

  std::size_t last = t.size() - 1;
  while (t[last] == 0) --last;
  const int bit = 63 - std::countl_zero(t[last]);
  EXPECT_EQ(128 * last + 2 * static_cast<std::size_t>(bit) + 1, 1'498'097u);

  // Word 0: 1 is not prime, 3 5 7 are, 9 is not; 127 (bit 63) is.
  EXPECT_EQ(t[0] & 0x1F, 0b01110u);
  EXPECT_EQ(t[0] >> 63, 1u);
}

TEST(PrimeTableTest, GetPrimesFrom) {
  struct Case {
    std::uint32_t from;
    int count;
    Primes want;
  };
  const Primes first7{2, 3, 5, 7, 11, 13, 17};
  const Primes last7{1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097};
  const Case cases[] = {
      {0, 7, first7},
      {2, 7, first7},
      {1, 7, first7},
      {2, 1, {2}},
      {3, 3, {3, 5, 7}},
      {4, 1, {5}},             // an even start moves to the next odd number
      {0, 0, {}},
      {127, 2, {127, 131}},    // across a word boundary
      {128, 2, {131, 137}},
      {1498098, 7, {}},        // past the largest prime
      {1497983, 10, last7},    // the table runs out
      {0xFFFFFFFFu, 1, {}},    // far beyond the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.from, c.count), c.want) << "from " << c.from << " count " << c.count;
  }
}

TEST(PrimeTableTest, SketchRowLengths) {
  struct Case {
    std::int64_t size;
    std::array<std::uint32_t, kSketchRows> rows;
  };
  const Case cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {1, {2, 3, 5, 7, 11, 13, 17}},
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {1000, {1429, 1433, 1439, 1447, 1451, 1453, 1459}},
      {kMaxSketchSize, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) EXPECT_EQ(SketchRowLengths(c.size), c.rows) << "size " << c.size;

  for (const std::int64_t bad : {kMaxSketchSize + 1, std::int64_t{-1}, std::int64_t{1} << 62}) {
    SCOPED_TRACE(bad);
    expectPanic([&] { SketchRowLengths(bad); }, "NewSketch unsupported size");
  }
}

TEST(PrimeTableTest, EverySketchRejectsUnsupportedSizes) {
  const std::function<void(std::int64_t)> makers[] = {
      [](std::int64_t n) { lastseen32::NewSketch(n); },
      [](std::int64_t n) { lastseen32p::NewSketch(n); },
      [](std::int64_t n) { set::NewSketch(n); },
      [](std::int64_t n) { setbyte::NewSketch(n); },
  };
  for (const auto& make : makers) expectPanic([&] { make(kMaxSketchSize + 1); }, "NewSketch unsupported size");
}

TEST(PrimeTableTest, CapacityIsSeventyPercentOfTheFirstRow) {
  EXPECT_EQ(set::NewSketch(0).Capacity(), 2u);  // (7·2 + 9) / 10
  EXPECT_EQ(set::NewSketch(128).Capacity(), 134u);
  EXPECT_EQ(setbyte::NewSketch(1000).Capacity(), 1001u);
  EXPECT_EQ(lastseen32p::NewSketch(1000).Capacity(), 1001u);
}

// ---- lastseen32 ----

TEST(LastSeen32Test, LookupIsZeroUntilEverySlotOfTheKeyIsWritten) {
  auto sk = lastseen32::NewSketch(0);
  // Shares key 0's slots in the first six rows, not in the last (30030 mod 17 = 8).
  const std::uint64_t neighbour = 2 * 3 * 5 * 7 * 11 * 13;
  sk.Update(neighbour, 100);
  EXPECT_EQ(sk.Lookup(0), 0u);
  EXPECT_EQ(sk.Lookup(neighbour), 100u);
  EXPECT_EQ(sk.String(),
            "Modulus 2: [100 0]\n"
            "Modulus 3: [100 0 0]\n"
            "Modulus 5: [100 0 0 0 0]\n"
            "Modulus 7: [100 0 0 0 0 0 0]\n"
            "Modulus 11: [100 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [100 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0 0]\n");

  EXPECT_EQ(sk.LookupAndUpdate(0, 50), 0u);  // one slot was empty
  EXPECT_EQ(sk.Lookup(0), 50u);
  // A later key in the shared slots cannot make the answer earlier than 50.
  sk.Update(neighbour, 200);
  EXPECT_EQ(sk.Lookup(0), 50u);
  EXPECT_EQ(sk.Lookup(neighbour), 200u);
  EXPECT_EQ(sk.LookupAndUpdate(0, 300), 50u);
  EXPECT_EQ(sk.Lookup(0), 300u);
  EXPECT_EQ(sk.Lookup(neighbour), 200u);  // its own last row still says 200

  sk.Reset();
  EXPECT_EQ(sk.Lookup(0), 0u);
  EXPECT_EQ(sk.Lookup(neighbour), 0u);
}

TEST(LastSeen32Test, NeverAnswersEarlierThanTheTrueLastStamp) {
  auto sk = lastseen32::NewSketch(64);
  std::mt19937_64 rng(7);
  std::vector<std::uint32_t> last(1000, 0);
  for (std::uint32_t stamp = 1; stamp <= 20'000; ++stamp) {
    const std::size_t k = rng() % last.size();
    sk.Update(k * 0x9E3779B97F4A7C15ull, stamp);
    last[k] = stamp;
  }
  for (std::size_t k = 0; k < last.size(); ++k) {
    if (last[k] == 0) continue;
    EXPECT_GE(sk.Lookup(k * 0x9E3779B97F4A7C15ull), last[k]) << "key " << k;
  }
}

// ---- lastseen32p ----

TEST(LastSeen32pTest, VerdictsStampsAndCounters) {
  struct Step {
    std::uint64_t key;
    std::uint32_t stamp;
    std::uint32_t previous;
    Verdict verdict;
    std::uint32_t lower, upper;
  };
  const std::uint64_t k = 1;
  const Step steps[] = {
      {k, 100, 0, kNeverSeen, 1, 1},
      // Every slot shared, another fingerprint: the smallest stamp found.
      {k + kAllRows, 200, 100, kPerhapsSeen, 1, 2},
      {k, 300, 200, kPerhapsSeen, 1, 3},
      // Shares only the first three rows (31 = 1 mod 2, 3 and 5).
      {31, 350, 0, kNeverSeen, 2, 4},
      // Rows 0-2 hold 31's fingerprint at 350; row 3 matches at 300: the
      // matched row's stamp wins over the smaller-so-far minimum.
      {k, 400, 300, kDefinitelySeen, 2, 4},
      // Same fingerprint, different slots from row 1 on: an empty slot after
      // a match still means never seen.
      {k + (std::uint64_t{1} << 32), 500, 0, kNeverSeen, 3, 5},
      // Stamps never go back: 450 is stored as 500.
      {k + (std::uint64_t{1} << 32), 450, 500, kDefinitelySeen, 3, 5},
      {k + (std::uint64_t{1} << 32), 600, 500, kDefinitelySeen, 3, 5},
  };
  auto sk = lastseen32p::NewSketch(0);
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "key " << s.key << " stamp " << s.stamp);
    const auto got = sk.LookupAndUpdate(s.key, s.stamp);
    EXPECT_EQ(got.previous, s.previous);
    EXPECT_EQ(got.verdict, s.verdict);
    EXPECT_EQ(sk.UsedLower(), s.lower);
    EXPECT_EQ(sk.UsedUpper(), s.upper);
  }
}

TEST(LastSeen32pTest, ZeroStampIsStoredAsOne) {
  auto sk = lastseen32p::NewSketch(10);
  EXPECT_EQ(sk.LookupAndUpdate(42, 0).verdict, kNeverSeen);
  const auto again = sk.LookupAndUpdate(42, 0);
  EXPECT_EQ(again.verdict, kDefinitelySeen);
  EXPECT_EQ(again.previous, 1u);
}

// ---- set and setbyte ----

TEST(SetTest, Fingerprints) {
  struct Case {
    std::uint64_t key;
    std::uint32_t fingerprint;
  };
  const Case cases[] = {
      {0, 0x89A50209u},                       // nothing to take: the constant
      {std::uint64_t{1} << 32, 1},            // lower half 0: the upper half
      {0xABCD'0000'0000ull, 0xABCD},
      {0x0000'0001'0000'0005ull, 5},
      {0xFFFF'FFFF'FFFF'FFFFull, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(set::keyTo32(c.key), c.fingerprint) << std::hex << c.key;
}

TEST(SetTest, VerdictsAndCounters) {
  struct Step {
    std::uint64_t key;
    Verdict verdict;
    std::uint32_t lower, upper;
  };
  // Same slots as key 1 (255255 is 3·5·...·17 and 2^32 is even) and the
  // same lower half, hence the same fingerprint.
  const std::uint64_t twin = 1 + 255'255 * (std::uint64_t{1} << 32);
  const Step steps[] = {
      {1, kNeverSeen, 1, 1},
      {1, kDefinitelySeen, 1, 1},
      {twin, kDefinitelySeen, 1, 1},       // never stored, yet looks seen
      {1 + kAllRows, kPerhapsSeen, 1, 2},  // same slots, another fingerprint
      {1 + kAllRows, kDefinitelySeen, 1, 2},
      {0, kNeverSeen, 2, 3},
  };
  auto sk = set::NewSketch(0);
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "key " << s.key);
    EXPECT_EQ(sk.Update(s.key), s.verdict);
    EXPECT_EQ(sk.UsedLower(), s.lower);
    EXPECT_EQ(sk.UsedUpper(), s.upper);
  }
}

TEST(SetTest, UsedCountersBoundDistinctKeys) {
  auto sk = set::NewSketch(1000);
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> keys(800);
  for (auto& k : keys) k = rng();
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto k : keys) sk.Update(k);
  }
  EXPECT_LE(sk.UsedLower(), keys.size());
  EXPECT_GE(sk.UsedUpper(), keys.size());
  // Below capacity nearly every new key finds an empty slot.
  EXPECT_GT(sk.UsedLower(), keys.size() * 9 / 10);
}

// The plain rows the sketch answers like: every slot of every row in one
// array, written as the sketch writes them.
struct DenseSet {
  std::array<std::vector<std::uint32_t>, kSketchRows> rows;
  explicit DenseSet(std::int64_t size) {
    const auto lengths = SketchRowLengths(size);
    for (int i = 0; i < kSketchRows; ++i) rows[i].assign(lengths[i], 0);
  }
  Verdict Update(std::uint64_t key) {
    const std::uint32_t f = set::keyTo32(key);
    Verdict v = kPerhapsSeen;
    for (auto& row : rows) {
      std::uint32_t& slot = row[key % row.size()];
      if (v != kNeverSeen) {
        if (slot == 0) {
          v = kNeverSeen;
        } else if (slot == f) {
          v = kDefinitelySeen;
        }
      }
      slot = f;
    }
    return v;
  }
};

// Rows hold only what was written until that is as large as the row; the
// answers stay those of plain rows through the change, on repeated keys and
// keys that share slots.
TEST(SetTest, RowsGrowWithTheKeysAndAnswerLikePlainRows) {
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{20000}}) {
    SCOPED_TRACE(size);
    auto sk = set::NewSketch(size);
    DenseSet plain(size);
    EXPECT_EQ(sk.MemoryBytes(), 0u);
    std::mt19937_64 rng(size + 5);
    std::vector<std::uint64_t> keys;
    for (int i = 0; i < 3 * static_cast<int>(size) + 100; ++i) {
      // New keys, keys seen before, and keys one row-product apart.
      std::uint64_t k = rng();
      if (!keys.empty() && i % 3 == 1) k = keys[rng() % keys.size()];
      if (!keys.empty() && i % 7 == 2) k = keys[rng() % keys.size()] + kAllRows;
      keys.push_back(k);
      ASSERT_EQ(sk.Update(k), plain.Update(k)) << "update " << i;
    }
    std::size_t plainBytes = 0;
    for (const auto& row : plain.rows) plainBytes += row.size() * sizeof(std::uint32_t);
    EXPECT_LE(sk.MemoryBytes(), plainBytes);
  }
}

// The tag processor's sketch of a million slots: a few thousand tags take a
// few hundred kilobytes, not the 40 MB of the plain rows.
TEST(SetTest, MemoryFollowsTheKeysWritten) {
  auto sk = setbyte::NewSketch(1'000'000);
  EXPECT_EQ(sk.MemoryBytes(), 0u);
  for (int i = 0; i < 4000; ++i) sk.Update("origin=10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_EQ(sk.UsedLower(), 4000u);
  EXPECT_LE(sk.MemoryBytes(), 7u * 8192 * 8);  // 7 tables of 8192 entries of 8 bytes, at most half full
  EXPECT_GT(sk.MemoryBytes(), 0u);
}

TEST(SetByteTest, KeyIsCrc64Xz) {
  EXPECT_EQ(setbyte::keyTo64("123456789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(setbyte::keyTo64(""), 0u);
  EXPECT_EQ(setbyte::keyTo64(std::string("\0\xff", 2)), setbyte::keyTo64(std::string("\0\xff", 2)));
  EXPECT_NE(setbyte::keyTo64(std::string("\0\xff", 2)), setbyte::keyTo64(std::string("\xff\0", 2)));

  auto sk = setbyte::NewSketch(100);
  EXPECT_EQ(sk.Update("tag=checkout"), kNeverSeen);
  EXPECT_EQ(sk.Update("tag=checkout"), kDefinitelySeen);
  EXPECT_EQ(sk.Update("tag=search"), kNeverSeen);
  EXPECT_EQ(sk.UsedLower(), 2u);
  EXPECT_EQ(sk.UsedUpper(), 2u);
}

TEST(VerdictTest, Names) {
  EXPECT_STREQ(VerdictName(kNeverSeen), "never_seen");
  EXPECT_STREQ(VerdictName(kPerhapsSeen), "perhaps_seen");
  EXPECT_STREQ(VerdictName(kDefinitelySeen), "definitely_seen");
}

// ---- quantile stream ----

TEST(QuantileTest, BufferedValuesAreAnsweredExactly) {
  auto s = QuantileStream::NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  for (const double v : {10.0, 30.0, 20.0}) s.Insert(v);
  EXPECT_EQ(s.Count(), 3u);
  EXPECT_EQ(s.Query(0.99), 20);  // index truncate(2.97) - 1
  s.Reset();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Query(0.99), 0);

  std::vector<double> v(100);
  for (int i = 0; i < 100; ++i) v[i] = i + 1;
  std::shuffle(v.begin(), v.end(), std::mt19937(3));
  for (const double x : v) s.Insert(x);
  struct Case {
    double q, want;
  };
  for (const auto& c : {Case{0.99, 99}, Case{0.5, 50}, Case{1, 100}, Case{0, 1}, Case{0.001, 1},
                        Case{1.5, 100}, Case{-0.5, 1}}) {
    EXPECT_EQ(s.Query(c.q), c.want) << "q " << c.q;
  }
  // Sorting for a query must not lose later inserts.
  s.Insert(1000);
  EXPECT_EQ(s.Query(1), 1000);
}

// The ranks (1-based, inclusive) that `v` occupies in sorted `all`.
std::pair<double, double> ranksOf(const std::vector<double>& all, double v) {
  const auto lo = std::lower_bound(all.begin(), all.end(), v) - all.begin();
  const auto hi = std::upper_bound(all.begin(), all.end(), v) - all.begin();
  return {static_cast<double>(lo + 1), static_cast<double>(hi)};
}

TEST(QuantileTest, SummaryStaysWithinItsErrorAndSmall) {
  struct Case {
    std::string name;
    double eps;
    std::function<double(std::mt19937_64&, int)> draw;
  };
  const auto latency = [](std::mt19937_64& r, int) { return std::lognormal_distribution<double>(6, 1.5)(r); };
  const Case cases[] = {
      {"uniform", 0.01, [](std::mt19937_64& r, int) { return std::uniform_real_distribution<double>(0, 1e6)(r); }},
      {"latency-like", 0.01, latency},
      {"few distinct values", 0.01,
       [](std::mt19937_64& r, int) { return static_cast<double>(std::uniform_int_distribution<int>(0, 9)(r)); }},
      {"ascending", 0.01, [](std::mt19937_64&, int i) { return static_cast<double>(i); }},
      {"descending", 0.01, [](std::mt19937_64&, int i) { return static_cast<double>(-i); }},
  };
  constexpr int kN = 50'000;
  constexpr double kQ = 0.99;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    auto s = QuantileStream::NewTargeted({kQ});
    s.SetEpsilon(c.eps);
    std::vector<double> all;
    for (int i = 1; i <= kN; ++i) {
      const double v = c.draw(rng, i);
      all.push_back(v);
      s.Insert(v);
      // Asked while everything is in the buffer, and whenever a full buffer
      // has just been merged and compressed.
      if (i == 123 || i % 2'500 == 0) {
        std::vector<double> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        const double n = static_cast<double>(sorted.size());
        const auto [lo, hi] = ranksOf(sorted, s.Query(kQ));
        const double want = kQ * n;
        // The buffer answers a truncated rank: one rank of slack.
        EXPECT_LE(lo, want + c.eps * n + 1) << "after " << n;
        EXPECT_GE(hi, want - c.eps * n - 1) << "after " << n;
      }
    }
    EXPECT_EQ(s.Count(), static_cast<std::size_t>(kN));
    EXPECT_LT(s.SummaryLen(), static_cast<std::size_t>(kN / 20));
  }
}

// Queries at odd moments (values both merged and still buffered) and the
// finer epsilon of the totals record: every answer stays within epsilon of
// the exact 99th percentile's rank. A summary that left merged widths out of
// the rank, or skipped compressing after a query's flush, answered near the
// minimum here (values run up to 2^24).
TEST(QuantileTest, AnswersStayWithinErrorWhenAskedMidBuffer) {
  for (const double eps : {0.01, 0.001}) {
    SCOPED_TRACE(eps);
    auto s = QuantileStream::NewTargeted({0.99});
    s.SetEpsilon(eps);
    std::uint64_t x = 12345;
    std::vector<double> all;
    for (int n = 1; n <= 12345; ++n) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      all.push_back(static_cast<double>(x >> 40));
      s.Insert(all.back());
      if (n == 499 || n == 500 || n == 1234 || n % 777 == 0 || n == 12345) {
        std::vector<double> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        const double total = static_cast<double>(sorted.size());
        const auto [lo, hi] = ranksOf(sorted, s.Query(0.99));
        // The summary query itself may step up to about epsilon·n past the
        // target rank, on top of the summary's own error; with the finer
        // epsilon that adds up to about 3·epsilon·n (0.3% of the ranks).
        EXPECT_LE(lo, 0.99 * total + 3 * eps * total + 2) << "after " << n;
        EXPECT_GE(hi, 0.99 * total - 3 * eps * total - 2) << "after " << n;
      }
    }
    EXPECT_LT(s.SummaryLen(), 1000u);
  }
}

TEST(QuantileTest, QueryIncludesValuesStillBuffered) {
  auto s = QuantileStream::NewTargeted({0.99});
  for (int i = 0; i < 500; ++i) s.Insert(1);  // merged into the summary
  for (int i = 0; i < 250; ++i) s.Insert(1000);
  EXPECT_EQ(s.Query(0.99), 1000);
}

TEST(QuantileTest, ResetForgetsTheSummary) {
  auto s = QuantileStream::NewTargeted({0.99});
  for (int i = 0; i < 1000; ++i) s.Insert(1e6);
  ASSERT_GT(s.SummaryLen(), 0u);
  s.Reset();
  EXPECT_EQ(s.SummaryLen(), 0u);
  for (int i = 1; i <= 10; ++i) s.Insert(i);
  EXPECT_EQ(s.Query(0.99), 9);  // index truncate(9.9) - 1 of the buffer
  EXPECT_EQ(s.Count(), 10u);
}

// Nothing is reserved up front: the buffer grows with the values, up to the
// 500 it holds before a merge.
TEST(QuantileTest, MemoryFollowsTheValuesInserted) {
  auto s = QuantileStream::NewTargeted({0.99});
  const std::size_t empty = s.MemoryBytes();
  EXPECT_LE(empty, sizeof(QuantileStream) + sizeof(double));
  s.Insert(1);
  EXPECT_LE(s.MemoryBytes(), empty + 64);
  for (int i = 0; i < 499; ++i) s.Insert(i);
  // The buffer, the merged summary and the merge scratch: 500 values each.
  EXPECT_LE(s.MemoryBytes(), empty + 3 * 512 * 24);
}

TEST(QuantileTest, NaNDoesNotBreakTheStream) {
  auto s = QuantileStream::NewTargeted({0.99});
  for (int i = 0; i < 2000; ++i) s.Insert(i % 100 == 0 ? std::nan("") : i % 1000);
  // NaNs sort above every number; what matters is that nothing breaks.
  const double got = s.Query(0.99);
  EXPECT_TRUE(std::isnan(got) || got >= 900) << got;
  EXPECT_EQ(s.Count(), 2000u);
}

// ---- moving averages ----

TEST(EwmaTest, AgeThirtyIsTheSimpleAverage) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(29).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(30.5).get()), nullptr);
}

TEST(EwmaTest, SimpleStartsFromTheFirstNonZeroSample) {
  SimpleEWMA a;
  a.Add(0);
  EXPECT_EQ(a.Value(), 0);
  a.Add(7);
  EXPECT_EQ(a.Value(), 7);
  a.Add(7);
  EXPECT_DOUBLE_EQ(a.Value(), 7);
  a.Add(38);
  EXPECT_DOUBLE_EQ(a.Value(), (38 * 2 + 7 * 29) / 31.0);
}

TEST(EwmaTest, VariableWarmsUpOnTheMeanOfTenSamples) {
  VariableEWMA a(9);  // decay 0.2
  for (int i = 1; i <= 10; ++i) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << "after " << i;
  }
  a.Add(10);
  EXPECT_DOUBLE_EQ(a.Value(), 10 * 0.2 + 5.5 * 0.8);  // mean of 1..10 is 5.5
  a.Add(0);
  EXPECT_DOUBLE_EQ(a.Value(), 6.4 * 0.8);

  for (const double age : {1.0, 5.0, 59.0}) {
    VariableEWMA five(age);
    for (int i = 0; i < 11; ++i) five.Add(5);
    EXPECT_DOUBLE_EQ(five.Value(), 5) << "age " << age;
  }
}

}  // namespace
}  // namespace qz::analytics
