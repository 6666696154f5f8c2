// A fixed-capacity, circular doubly-linked list of 64-bit values whose nodes
// live in one array allocated at creation and are addressed by 32-bit
// indices. Values are kept in order of use: the front is the least recently
// used, the back the most recently used.
//
// An element's index never changes while it is in the list, so holders (the
// connection tracker keeps one per connection) may keep it and move or remove
// the element in constant time. Freed indices go onto a stack and are reused
// last-freed-first, so ForceBack on a full list reuses the evicted node.
//
// Misuse (capacity 0, pushing onto a full list, removing a free node) is a
// programming error and panics (core::Panic).
//
// Not synchronised: one task at a time (the tracker uses it under its lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qz::tcp {

class List {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = 0xFFFFFFFFu;

  struct ForceResult {
    Index index;         // where the new value went
    Index evictedIndex;  // kNone when nothing was evicted
    std::uint64_t evictedValue;
  };

  // Panics with "invalid list capacity" for capacity 0.
  explicit List(std::uint32_t capacity);
  List(List&&) noexcept = default;
  List& operator=(List&&) noexcept = default;

  // Appends at the back; panics ("index out of range") on a full list.
  Index PushBack(std::uint64_t value);
  // PushBack, first removing the front element when the list is full.
  ForceResult ForceBack(std::uint64_t value);
  void MoveToBack(Index i);
  // Unlinks and frees an element and returns its value; panics with
  // "Remove and item not present" when the list is empty or `i` is free.
  std::uint64_t Remove(Index i);

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  std::uint32_t SpaceLeft() const { return capacity_ - length_; }
  std::uint32_t Len() const { return length_; }
  std::uint32_t Cap() const { return capacity_; }

  // Front (least recently used) element's index, kNone when empty.
  Index Front() const { return firstIdx_; }
  // Back (most recently used) element's index, kNone when empty.
  Index Back() const;
  // The value stored at an element's index; panics ("Get with invalid idx")
  // for a free or out-of-range index.
  std::uint64_t Get(Index i) const;

  // Values in decimal from the most to the least recently used, separated by
  // single blanks.
  std::string String() const;

 private:
  struct Node {
    std::uint64_t val;
    Index prev;
    Index next;  // kNone: the node is free
  };

  void checkIndex(Index i) const;

  std::unique_ptr<Node[]> node_;
  std::unique_ptr<Index[]> freelist_;  // positions length_..capacity_-1 hold the free indices
  Index firstIdx_ = kNone;
  std::uint32_t length_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace qz::tcp
