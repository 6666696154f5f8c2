// Last-seen sketches: for any 64-bit key, when it was last stored, in fixed
// memory however many keys pass.
//
// Each sketch has 7 rows of prime lengths (primes.h); a key lives in slot
// key mod length of every row. A slot keeps the latest stamp of any key that
// maps to it, so a lookup (the minimum over the rows) is never earlier than
// the key's true last stamp, and is 0 when the key was never stored.
//
//  - lastseen32: bare 32-bit stamps (Unix seconds or minute numbers).
//  - lastseen32p: 64-bit slots holding the stamp and the key's lower 32 bits
//    as a fingerprint, which gives a seen/unseen verdict as well.
//
// Sizes come from configuration and must stay within [0, kMaxSketchSize];
// outside it construction panics with "NewSketch unsupported size". Memory is
// fixed at construction and no operation allocates. Not synchronised: one
// owning task, or the caller locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "analytics/primes.h"

namespace qz::analytics::lastseen32 {

class Sketch {
 public:
  // The minimum stamp over the key's slots; 0 as soon as one is empty.
  std::uint32_t Lookup(std::uint64_t key) const;
  // Writes `stamp` into the key's slot of every row.
  void Update(std::uint64_t key, std::uint32_t stamp);
  // Lookup and Update in one pass: the minimum of the old stamps.
  std::uint32_t LookupAndUpdate(std::uint64_t key, std::uint32_t stamp);
  void Reset();
  // One line per row: "Modulus <length>: [<stamps>]".
  std::string String() const;

 private:
  friend Sketch NewSketch(std::int64_t size);
  std::array<std::vector<std::uint32_t>, kSketchRows> s_;
};

Sketch NewSketch(std::int64_t size);

}  // namespace qz::analytics::lastseen32

namespace qz::analytics::lastseen32p {

struct Seen {
  // With kPerhapsSeen the smallest stamp in the key's slots; with
  // kDefinitelySeen the stamp of the first row whose fingerprint matched;
  // with kNeverSeen 0.
  std::uint32_t previous;
  Verdict verdict;
};

class Sketch {
 public:
  // Stores the key with `stamp` (never below the largest stamp stored so
  // far, and at least 1) and tells what the sketch knew of it before.
  Seen LookupAndUpdate(std::uint64_t key, std::uint32_t stamp);

  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t UsedLower() const { return usedLower_; }
  std::uint32_t UsedUpper() const { return usedUpper_; }

 private:
  friend Sketch NewSketch(std::int64_t size);
  // Slot: stamp << 32 | fingerprint; 0 is empty (stored stamps are >= 1).
  std::array<std::vector<std::uint64_t>, kSketchRows> s_;
  std::uint32_t capacity_ = 0;
  std::uint32_t usedLower_ = 0;
  std::uint32_t usedUpper_ = 0;
  std::uint32_t firstValue_ = 0;
  std::uint32_t lastValue_ = 0;
};

Sketch NewSketch(std::int64_t size);

}  // namespace qz::analytics::lastseen32p
