// The prime table every hashed sketch takes its row lengths from, the row
// geometry shared by the sketches, and their update verdicts.
//
// The table is a bit set of the odd primes below 1,498,112: bit i (least
// significant first) of word w stands for 128·w + 2·i + 1 and is set exactly
// when that number is prime. It is built once, on first use, by a sieve, and
// is read-only afterwards, so any thread may call these functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::analytics {

constexpr std::size_t kPrimeWords = 11'704;

// The whole table (kPrimeWords words).
std::span<const std::uint64_t> PrimeTable();

// Up to `count` consecutive primes starting at `from` (inclusive), 2
// included. Fewer come back when the table runs out.
std::vector<std::uint32_t> GetPrimesFrom(std::uint32_t from, int count);

// Every sketch has this many rows: a key lives in one slot per row.
constexpr int kSketchRows = 7;
// The largest size for which the table has the primes for all rows.
constexpr std::int64_t kMaxSketchSize = 1'048'588;

// Row lengths of a sketch for `size` keys: the 7 consecutive primes from
// ceil(size·10/7). Panics (core::Panic "NewSketch unsupported size") when
// the table has too few primes, i.e. for sizes outside [0, kMaxSketchSize].
std::array<std::uint32_t, kSketchRows> SketchRowLengths(std::int64_t size);

// About 70 % of the first row: how many distinct keys a sketch holds before
// its answers become mostly "perhaps".
constexpr std::uint32_t SketchCapacity(std::uint32_t firstRowLength) { return (7 * firstRowLength + 9) / 10; }

// The answer of a set or fingerprinted last-seen update. The counters
// UsedLower / UsedUpper of those sketches bound the number of distinct keys
// written from below (kNeverSeen) and above (kNeverSeen and kPerhapsSeen).
enum Verdict : std::uint8_t {
  kNeverSeen = 0,        // at least one of the key's slots was empty
  kPerhapsSeen = 1,      // no slot empty, none held the key's fingerprint
  kDefinitelySeen = 2,   // no slot empty, at least one held the fingerprint
};

// Moves the distinct-key bounds of a sketch by one update's verdict.
inline void CountVerdict(Verdict v, std::uint32_t& usedLower, std::uint32_t& usedUpper) {
  if (v == kNeverSeen) ++usedLower;
  if (v != kDefinitelySeen) ++usedUpper;
}

// "never_seen", "perhaps_seen", "definitely_seen" (as reported in metrics).
const char* VerdictName(Verdict v);

}  // namespace qz::analytics
