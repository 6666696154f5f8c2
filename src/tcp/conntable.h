// The tracker's table of connections by client endpoint key: open addressing
// with linear probing in one power-of-two array, kept at most half full.
//
// Every packet looks its connection up, so a lookup is a multiply, a shift
// and usually one cache line; no node is allocated per connection. A slot is
// only the key and the value, and an empty value marks a free slot, so with
// a pointer value four slots share a cache line. Removal shifts the
// following entries back, so the table never fills with tombstones however
// many connections come and go.
//
// Values must test true when set (pointers, shared_ptr): Insert never stores
// an empty one.
//
// Not synchronised: the tracker uses it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qz::tcp {

template <class V>
class U64Table {
 public:
  explicit U64Table(std::size_t expected = 0) { rehash(capacityFor(expected)); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value of `key`, or nullptr.
  V* Find(std::uint64_t key) {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.value) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  // Starts loading the slot where a lookup of `key` begins. Reads only the
  // slot array's address, which moves on Insert alone.
  void Prefetch(std::uint64_t key) const { __builtin_prefetch(slots_.data() + home(key)); }

  // Grows the array now so that `n` entries fit without a rehash later.
  void Reserve(std::size_t n) {
    if (capacityFor(n) > slots_.size()) rehash(capacityFor(n));
  }

  // Adds `key`, which must not be present yet, with a set value.
  void Insert(std::uint64_t key, V value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    place(key, std::move(value));
    ++size_;
  }

  // Removes `key` and returns its value; a default value when absent.
  V Take(std::uint64_t key) {
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].value) return V{};
      if (slots_[i].key == key) break;
    }
    V out = std::move(slots_[i].value);
    // Backward shift: move up every later entry of the run whose home is not
    // between the hole and itself, so lookups never stop early.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_; slots_[j].value; j = (j + 1) & mask_) {
      const std::size_t h = home(slots_[j].key);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole].key = slots_[j].key;
      slots_[hole].value = std::move(slots_[j].value);
      hole = j;
    }
    slots_[hole].value = V{};
    --size_;
    return out;
  }

  // Calls f(key, value) for every entry, in table order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.value) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    V value{};
  };

  static std::size_t capacityFor(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }

  // Fibonacci hashing: endpoint keys differ mostly in a few middle bits
  // (address bytes, port), which the multiply spreads over the top bits.
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void place(std::uint64_t key, V value) {
    std::size_t i = home(key);
    while (slots_[i].value) i = (i + 1) & mask_;
    slots_[i].key = key;
    slots_[i].value = std::move(value);
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(capacity);
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (Slot& s : old) {
      if (s.value) place(s.key, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace qz::tcp
