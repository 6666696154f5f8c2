/*
 * Builds and reads the two sketches, which share one layout: every operation reduces the key
 * modulo each row's length and touches one slot per row. The bare sketch takes stamps as given.
 * The fingerprinted one first makes its stamps non-zero and non-decreasing, then reads each old
 * slot before overwriting it to reach a verdict. Sketches must come from NewSketch, since a
 * default one has rows of length 0 and the modulus needs a non-zero length.
 */
#include "analytics/lastseen.h"

#include <algorithm>

namespace qz::analytics {

namespace lastseen32 {

Sketch NewSketch(std::int64_t size) {
  const auto rows = SketchRowLengths(size);
  Sketch sk;
  for (int i = 0; i < kSketchRows; ++i) sk.s_[i].assign(rows[i], 0);
  return sk;
}

std::uint32_t Sketch::Lookup(std::uint64_t key) const {
  std::uint32_t least = 0xFFFFFFFFu;
  for (const auto& row : s_) {
    const std::uint32_t v = row[key % row.size()];
    if (v == 0) return 0;
    least = std::min(least, v);
  }
  return least;
}

void Sketch::Update(std::uint64_t key, std::uint32_t stamp) {
  for (auto& row : s_) row[key % row.size()] = stamp;
}

// Has no early exit on an empty slot, unlike Lookup, because the remaining rows must still be
// written; a 0 wins the minimum anyway.
std::uint32_t Sketch::LookupAndUpdate(std::uint64_t key, std::uint32_t stamp) {
  std::uint32_t least = 0xFFFFFFFFu;
  for (auto& row : s_) {
    std::uint32_t& slot = row[key % row.size()];
    least = std::min(least, slot);
    slot = stamp;
  }
  return least;
}

void Sketch::Reset() {
  for (auto& row : s_) std::fill(row.begin(), row.end(), 0);
}

std::string Sketch::String() const {
  std::string out;
  for (const auto& row : s_) {
    out += "Modulus " + std::to_string(row.size()) + ": [";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string(row[i]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace lastseen32

namespace lastseen32p {

Sketch NewSketch(std::int64_t size) {
  const auto rows = SketchRowLengths(size);
  Sketch sk;
  for (int i = 0; i < kSketchRows; ++i) sk.s_[i].assign(rows[i], 0);
  sk.capacity_ = SketchCapacity(rows[0]);
  return sk;
}

Seen Sketch::LookupAndUpdate(std::uint64_t key, std::uint32_t stamp) {
  // Stored stamps never decrease and are never 0, so a written slot is never
  // mistaken for an empty one.
  std::uint32_t v;
  // Stamps 0, 5, 3 arriving in that order are stored as 1, 5, 5.
  if (firstValue_ == 0) {
    v = stamp == 0 ? 1 : stamp;
    firstValue_ = lastValue_ = v;
  } else if (stamp >= lastValue_) {
    lastValue_ = v = stamp;
  } else {
    v = lastValue_;
  }

  const auto fingerprint = static_cast<std::uint32_t>(key);
  const std::uint64_t written = static_cast<std::uint64_t>(v) << 32 | fingerprint;
  std::uint8_t verdict = kPerhapsSeen;
  std::uint32_t previous = 0xFFFFFFFFu;
  for (auto& row : s_) {
    std::uint64_t& slot = row[key % row.size()];
    // An empty slot overrules even an earlier fingerprint match: storing a key fills all its
    // slots, so the match came from another key with the same lower 32 bits. After a match, later
    // rows are checked only for emptiness.
    if (verdict != kNeverSeen) {
      if (slot == 0) {
        verdict = kNeverSeen;
        previous = 0;
      } else if (verdict == kPerhapsSeen) {
        const auto slotStamp = static_cast<std::uint32_t>(slot >> 32);
        if (static_cast<std::uint32_t>(slot) == fingerprint) {
          verdict = kDefinitelySeen;
          previous = slotStamp;
        } else {
          previous = std::min(previous, slotStamp);
        }
      }
    }
    slot = written;
  }

  CountVerdict(static_cast<Verdict>(verdict), usedLower_, usedUpper_);
  return {previous, static_cast<Verdict>(verdict)};
}

}  // namespace lastseen32p

}  // namespace qz::analytics
