// The fixed-capacity list and the LRU set built on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/task.h"
#include "tcp/u64list.h"
#include "tcp/u64lru.h"

namespace qz::tcp {
namespace {

using ::testing::ElementsAre;

// Values from the most to the least recently used.
std::string order(const List& l) { return l.String(); }

// Only a core::Panic with exactly this text passes. ADD_FAILURE records the missing panic without
// ending the test, so a caller's later checks still run. An exception of another type leaves this
// function uncaught.
void expectPanic(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no panic, wanted " << text;
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.what(), text);
  }
}

TEST(ListTest, CapacityZeroPanics) {
  expectPanic([] { List l(0); }, "invalid list capacity");
  // The LRU set gives the list's own message, so the capacity check has to hold for both
  // constructors.
  expectPanic([] { Lru l(0); }, "invalid list capacity");
}

TEST(ListTest, PushMoveRemoveKeepsOrderAndIndices) {
  List l(4);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), List::kNone);
  // Declarators in one declaration are evaluated left to right, so a, b and c get the indices 0, 1
  // and 2 in that order.
  const auto a = l.PushBack(10), b = l.PushBack(20), c = l.PushBack(30);
  EXPECT_EQ(std::vector<List::Index>({a, b, c}), std::vector<List::Index>({0, 1, 2}));
  EXPECT_EQ(order(l), "30 20 10");
  EXPECT_EQ(l.SpaceLeft(), 1u);

  // Moving the front only rotates the circle.
  l.MoveToBack(a);
  // With a = 10 at the front, the move makes b = 20 the new front. The string reads from the back,
  // hence 10, then 30, then 20.
  EXPECT_EQ(l.Front(), b);
  EXPECT_EQ(order(l), "10 30 20");
  // Moving the back changes nothing; a middle element is relinked.
  l.MoveToBack(a);
  EXPECT_EQ(order(l), "10 30 20");
  l.MoveToBack(c);
  EXPECT_EQ(order(l), "30 10 20");
  EXPECT_EQ(l.Get(b), 20u);  // indices stay with their values

  EXPECT_EQ(l.Remove(a), 10u);
  EXPECT_EQ(order(l), "30 20");
  // The freed index is the next one used.
  EXPECT_EQ(l.PushBack(40), a);
  // Index 0 has just been reused, so this push takes 3, the one index not handed out before, and
  // fills the list.
  EXPECT_EQ(l.PushBack(50), 3u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(order(l), "50 40 30 20");
  expectPanic([&] { l.PushBack(60); }, "index out of range");
}

TEST(ListTest, RemovingEverythingFreesEveryIndex) {
  List l(3);
  // A braced list is evaluated left to right, so idx is {0, 1, 2}. The removals below then take a
  // middle node, the front and the last one left.
  std::vector<List::Index> idx = {l.PushBack(1), l.PushBack(2), l.PushBack(3)};
  l.Remove(idx[1]);
  l.Remove(idx[0]);
  l.Remove(idx[2]);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), List::kNone);
  EXPECT_EQ(order(l), "");
  // Reuse goes in reverse order of freeing: the free stack.
  std::vector<List::Index> again = {l.PushBack(7), l.PushBack(8), l.PushBack(9)};
  // The indices were freed in the order 1, 0, 2, so the pushes get 2, 0, 1.
  EXPECT_THAT(again, ElementsAre(idx[2], idx[0], idx[1]));
  EXPECT_EQ(std::set<List::Index>(again.begin(), again.end()), std::set<List::Index>({0, 1, 2}));
}

TEST(ListTest, RemoveOfAbsentItemPanics) {
  List l(2);
  expectPanic([&] { l.Remove(0); }, "Remove and item not present");  // empty
  const auto a = l.PushBack(1);
  // Index 1 is within the capacity of 2 but has not been pushed, so a range check alone would not
  // catch it.
  expectPanic([&] { l.Remove(1); }, "Remove and item not present");  // free node
  expectPanic([&] { l.Remove(9); }, "Remove and item not present");  // out of range
  l.Remove(a);
  expectPanic([&] { l.Remove(a); }, "Remove and item not present");  // twice
  expectPanic([&] { l.Get(a); }, "Get with invalid idx");
}

TEST(ListTest, ForceBackEvictsTheFrontAndReusesItsNode) {
  // The wanted index and eviction describe the last push of a row only; the order describes the
  // whole list afterwards.
  struct Case {
    std::uint32_t capacity;
    std::vector<std::uint64_t> pushes;
    List::Index wantIndex, wantEvictedIndex;
    std::uint64_t wantEvicted;
    std::string wantOrder;
  };
  const Case cases[] = {
      {1, {5}, 0, List::kNone, 0, "5"},
      {1, {5, 6}, 0, 0, 5, "6"},
      {3, {1, 2, 3, 4}, 0, 0, 1, "4 3 2"},
      {3, {1, 2, 3, 4, 5}, 1, 1, 2, "5 4 3"},
  };
  for (const auto& c : cases) {
    List l(c.capacity);
    List::ForceResult r{};
    // In the last row 4 evicts 1 from node 0, and 5 then evicts 2 from node 1, so r ends as index
    // 1, evicted index 1, evicted value 2.
    for (auto v : c.pushes) r = l.ForceBack(v);
    EXPECT_EQ(r.index, c.wantIndex) << c.wantOrder;
    EXPECT_EQ(r.evictedIndex, c.wantEvictedIndex) << c.wantOrder;
    EXPECT_EQ(r.evictedValue, c.wantEvicted) << c.wantOrder;
    EXPECT_EQ(order(l), c.wantOrder);
  }
  // A single node is front and back at once, so moving it must leave it linked to itself.
  List one(1);
  const auto i = one.PushBack(3);
  one.MoveToBack(i);
  EXPECT_EQ(order(one), "3");
}

TEST(LruTest, PushEvictAndString) {
  Lru l(3);
  // The steps share one set, so each row starts from the string of the row before. Pushing 2 again
  // makes it recent, which is why 5 evicts 3 and not 2.
  struct Step {
    std::uint64_t push;
    std::uint64_t wantEvicted;
    Lru::PushStatus wantStatus;
    std::string wantString;
  };
  const Step steps[] = {
      {1, 0, Lru::kAdded, "1"},
      {2, 0, Lru::kAdded, "2 1"},
      {3, 0, Lru::kAdded, "3 2 1"},
      {4, 1, Lru::kEvicted, "4 3 2"},
      {2, 0, Lru::kAlreadyKnown, "2 4 3"},
      {5, 3, Lru::kEvicted, "5 2 4"},
  };
  for (const auto& s : steps) {
    const auto r = l.Push(s.push);
    EXPECT_EQ(r.evicted, s.wantEvicted) << "push " << s.push;
    EXPECT_EQ(r.status, s.wantStatus) << "push " << s.push;
    EXPECT_EQ(l.String(), s.wantString) << "push " << s.push;
    // The values are separated by single spaces, so spaces plus one is the length. This holds
    // because no step leaves the set empty.
    EXPECT_EQ(l.Len(), static_cast<std::size_t>(std::count(s.wantString.begin(), s.wantString.end(), ' ') + 1));
  }
  EXPECT_EQ(l.Cap(), 3u);
  EXPECT_FALSE(l.Contains(1));
  // The result tells whether the value was present, so a second call for the same value returns
  // false.
  EXPECT_TRUE(l.Evict(2));
  EXPECT_FALSE(l.Evict(2));
  EXPECT_EQ(l.String(), "5 4");
  EXPECT_EQ(l.Len(), 2u);
  // The freed node is reused without evicting anything.
  EXPECT_EQ(l.Push(6).status, Lru::kAdded);
  EXPECT_EQ(l.String(), "6 5 4");
}

}  // namespace
}  // namespace qz::tcp
