#include "tcp/conntable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace qz::tcp {
namespace {

// The two kinds of value in use: owning pointers, and the plain pointers
// the tracker keeps (whose owner lives elsewhere; here a pool of ints).
template <class V>
struct Values;
template <>
struct Values<std::shared_ptr<int>> {
  std::shared_ptr<int> Make(int v) { return std::make_shared<int>(v); }
};
template <>
struct Values<int*> {
  std::vector<std::unique_ptr<int>> pool;
  int* Make(int v) { return pool.emplace_back(std::make_unique<int>(v)).get(); }
};

template <class V>
class U64TableTyped : public ::testing::Test {};
using ValueKinds = ::testing::Types<std::shared_ptr<int>, int*>;
TYPED_TEST_SUITE(U64TableTyped, ValueKinds);

// Random adds, removals and lookups against std::map. Keys come from a small
// pool so that runs of neighbouring slots form, wrap around the end of the
// array and get holes punched in them: the cases where a removal that shifts
// entries back the wrong way makes later lookups miss.
TYPED_TEST(U64TableTyped, MatchesAMapUnderChurn) {
  using V = TypeParam;
  struct Case {
    std::uint32_t seed;
    std::size_t pool;   // distinct keys in play
    std::size_t steps;
  };
  const Case cases[] = {{1, 8, 2000}, {2, 40, 20000}, {3, 600, 50000}, {4, 5000, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::mt19937_64 rng(c.seed);
    std::vector<std::uint64_t> keys(c.pool);
    for (auto& k : keys) k = rng() & 0xFFFFFFFFFFFFull;  // endpoint keys are 48 bits and up
    keys[0] = 0;                                         // 0.0.0.0:0 is a key like any other
    keys[1] = ~0ull;
    Values<V> values;
    U64Table<V> table;
    std::map<std::uint64_t, int> want;
    for (std::size_t step = 0; step < c.steps; ++step) {
      const std::uint64_t k = keys[rng() % keys.size()];
      const bool present = want.count(k) != 0;
      switch (rng() % 3) {
        case 0:
          if (!present) {
            table.Insert(k, values.Make(static_cast<int>(step)));
            want[k] = static_cast<int>(step);
          }
          break;
        case 1: {
          auto v = table.Take(k);
          ASSERT_EQ(v != nullptr, present) << "key " << k;
          if (present) {
            EXPECT_EQ(*v, want[k]);
            want.erase(k);
          }
          break;
        }
        default: {
          auto* v = table.Find(k);
          ASSERT_EQ(v != nullptr, present) << "key " << k;
          if (present) {
            EXPECT_EQ(**v, want[k]);
          }
        }
      }
      ASSERT_EQ(table.size(), want.size());
    }
    // Every remaining entry is found and visited exactly once.
    for (const auto& [k, v] : want) {
      auto* got = table.Find(k);
      ASSERT_NE(got, nullptr) << "key " << k;
      EXPECT_EQ(**got, v);
    }
    std::map<std::uint64_t, int> visited;
    table.ForEach([&](std::uint64_t k, const V& v) { EXPECT_TRUE(visited.emplace(k, *v).second); });
    EXPECT_EQ(visited, want);
  }
}

// After Reserve(n) the first n entries go in without moving the array, so
// a value's address stays put; removing every entry leaves nothing behind.
TEST(U64Table, ReserveKeepsEntriesInPlace) {
  for (const std::size_t n : {1u, 15u, 4000u}) {
    SCOPED_TRACE(n);
    std::vector<int> ints(n);
    U64Table<int*> table;
    table.Reserve(n);
    table.Insert(7, &ints[0]);
    int** first = table.Find(7);
    for (std::size_t i = 1; i < n; ++i) table.Insert(1000 + i * 65537, &ints[i]);
    EXPECT_EQ(table.Find(7), first);
    EXPECT_EQ(*first, &ints[0]);
    EXPECT_EQ(table.size(), n);
    EXPECT_EQ(table.Take(7), &ints[0]);
    for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(table.Take(1000 + i * 65537), &ints[i]);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.Find(7), nullptr);
  }
}

TEST(U64Table, TakeReleasesTheValue) {
  U64Table<std::shared_ptr<int>> table;
  auto v = std::make_shared<int>(7);
  std::weak_ptr<int> watch = v;
  table.Insert(42, std::move(v));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(table.Take(43), nullptr);
  table.Take(42);
  EXPECT_TRUE(watch.expired());  // no copy left behind in the emptied slot
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace qz::tcp
