// Set sketches: was this key seen before, and how sure is that.
//
// 7 rows of prime lengths (primes.h) of 32-bit fingerprints; a key's slot in
// each row is key mod length. An update overwrites the key's slots with its
// fingerprint and returns a Verdict: kNeverSeen when a slot was empty (surely
// new), kDefinitelySeen when a slot held the fingerprint (seen, up to
// fingerprint collisions), kPerhapsSeen otherwise. `setbyte` is the same for
// byte strings, reduced to 64 bits by CRC-64/XZ.
//
// Sizes must stay within [0, kMaxSketchSize]; outside it construction panics
// with "NewSketch unsupported size". Memory follows the keys written: a row
// holds only its written slots (8 bytes each, in a table at most half full)
// until that would take as much as the whole row, and becomes the plain array
// of the row then; it never grows past the row's own size. The tag
// processor's sketch of a million slots thus holds a few hundred kilobytes
// for a few thousand tags instead of 40 MB. The answers are those of the
// plain rows. Not synchronised: one owning task, or the caller locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "analytics/primes.h"

namespace qz::analytics::set {

// The key's fingerprint: its lower 32 bits, else its upper 32 bits, else a
// fixed constant, so that it is never 0 (the empty slot).
std::uint32_t keyTo32(std::uint64_t key);

class Sketch {
 public:
  Verdict Update(std::uint64_t key);

  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t UsedLower() const { return usedLower_; }
  std::uint32_t UsedUpper() const { return usedUpper_; }
  // Heap bytes the rows hold.
  std::size_t MemoryBytes() const;

 private:
  friend Sketch NewSketch(std::int64_t size);

  // One row of `length` 32-bit slots, 0 when empty.
  class Row {
   public:
    explicit Row(std::uint32_t length = 0) : length_(length) {}
    std::uint32_t Length() const { return length_; }
    // The slot at `i` (< length), made (empty) if it was never written.
    std::uint32_t& At(std::uint32_t i);
    std::size_t MemoryBytes() const;

   private:
    struct Entry {
      std::uint32_t index1;  // slot index + 1; 0: a free entry
      std::uint32_t value;
    };
    void grow();
    std::uint32_t length_;
    std::vector<std::uint32_t> dense_;  // the whole row, once it is plain
    std::vector<Entry> sparse_;         // written slots, a power-of-two table
    std::uint32_t used_ = 0;            // entries in sparse_
  };

  std::array<Row, kSketchRows> s_;
  std::uint32_t capacity_ = 0;
  std::uint32_t usedLower_ = 0;
  std::uint32_t usedUpper_ = 0;
};

Sketch NewSketch(std::int64_t size);

}  // namespace qz::analytics::set

namespace qz::analytics::setbyte {

// CRC-64/XZ of the bytes: the reflected ECMA-182 polynomial, initial value
// and final XOR all ones.
std::uint64_t keyTo64(std::string_view data);

class Sketch {
 public:
  Verdict Update(std::string_view data) { return set_.Update(keyTo64(data)); }

  std::uint32_t Capacity() const { return set_.Capacity(); }
  std::uint32_t UsedLower() const { return set_.UsedLower(); }
  std::uint32_t UsedUpper() const { return set_.UsedUpper(); }
  std::size_t MemoryBytes() const { return set_.MemoryBytes(); }

 private:
  friend Sketch NewSketch(std::int64_t size);
  set::Sketch set_;
};

Sketch NewSketch(std::int64_t size);

}  // namespace qz::analytics::setbyte
