// A least-recently-used set of 64-bit values with a fixed capacity: a List
// (tcp/u64list.h) for the order of use plus a map from value to node index.
// Pushing a new value into a full set evicts the least recently used one.
//
// Not synchronised: one task at a time (a decoder's cursor set, the digest
// queue's set of known digests).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tcp/u64list.h"

namespace qz::tcp {

class Lru {
 public:
  enum PushStatus : int {
    kAdded = 0,         // added, nothing evicted
    kAlreadyKnown = 1,  // was present; moved to the back
    kEvicted = 2,       // added, and the least recently used value evicted
  };
  struct PushResult {
    std::uint64_t evicted;  // the evicted value for kEvicted, else 0
    PushStatus status;
  };

  // Panics with "invalid list capacity" for capacity 0.
  explicit Lru(std::uint32_t capacity);

  PushResult Push(std::uint64_t value);
  // Removes the value; true when it was present.
  bool Evict(std::uint64_t value);
  std::size_t Len() const { return list_.Len(); }
  std::size_t Cap() const { return list_.Cap(); }
  bool Contains(std::uint64_t value) const { return known_.count(value) != 0; }
  // Values in decimal from the most to the least recently used.
  std::string String() const { return list_.String(); }

 private:
  List list_;
  std::unordered_map<std::uint64_t, List::Index> known_;
};

}  // namespace qz::tcp
