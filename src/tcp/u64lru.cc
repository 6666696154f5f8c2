/*
 * Pairs the recency list with a hash map, so that lookup, promotion and eviction take constant
 * time on average; both must change together to hold the same values.
 */
#include "tcp/u64lru.h"

namespace qz::tcp {

Lru::Lru(std::uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

Lru::PushResult Lru::Push(std::uint64_t value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kAlreadyKnown};
  }
  const List::ForceResult r = list_.ForceBack(value);
  PushResult out{0, kAdded};
  if (r.evictedIndex != List::kNone) {
    known_.erase(r.evictedValue);
    out = {r.evictedValue, kEvicted};
  }
  known_[value] = r.index;
  return out;
}

bool Lru::Evict(std::uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  const List::Index i = it->second;
  // The index was copied first because erasing invalidates the iterator.
  known_.erase(it);
  list_.Remove(i);
  return true;
}

}  // namespace qz::tcp
