/*
 * Answers prime queries from one lazily built bit table and derives sketch row lengths from it.
 * SketchRowLengths turns a size into a lower bound, GetPrimesFrom scans the table upward from
 * there, and a short result becomes a panic. VerdictName stands apart and only maps verdicts to
 * text.
 */
#include "analytics/primes.h"

#include <bit>
#include <cmath>

#include "core/task.h"

namespace qz::analytics {

namespace {

// Sieve of Eratosthenes over the odd numbers only; 2 is supplied apart.
std::vector<std::uint64_t> buildTable() {
  std::vector<std::uint64_t> t(kPrimeWords, ~std::uint64_t{0});
  const std::uint64_t limit = 128 * kPrimeWords;
  const auto clear = [&t](std::uint64_t n) { t[n >> 7] &= ~(std::uint64_t{1} << ((n >> 1) & 63)); };
  // No sieve pass reaches 1, since multiples start at 9, so it is cleared by hand.
  clear(1);
  for (std::uint64_t p = 3; p * p < limit; p += 2) {
    if (!(t[p >> 7] >> ((p >> 1) & 63) & 1)) continue;
    // Smaller multiples already fell to smaller primes; stepping by 2p skips even numbers, whose
    // bit belongs to the next odd number.
    for (std::uint64_t m = p * p; m < limit; m += 2 * p) clear(m);
  }
  return t;
}

const std::vector<std::uint64_t>& table() {
  static const std::vector<std::uint64_t> t = buildTable();
  return t;
}

}  // namespace

std::span<const std::uint64_t> PrimeTable() { return table(); }

std::vector<std::uint32_t> GetPrimesFrom(std::uint32_t from, int count) {
  std::vector<std::uint32_t> out;
  if (count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  if (from <= 2) {
    out.push_back(2);
    if (count == 1) return out;
    from = 3;
    --count;
  }
  const auto& t = table();
  std::size_t w = from >> 7;
  // Keeps the table read below in bounds; such a start yields an empty result.
  if (w >= kPrimeWords) return out;
  // An even `from` starts at the next odd number: its bit is the same.
  std::uint64_t bits = t[w] & (~std::uint64_t{0} << ((from >> 1) & 63));
  for (;;) {
    while (bits != 0) {
      const int i = std::countr_zero(bits);
      out.push_back(static_cast<std::uint32_t>(128 * w + 2 * i + 1));
      if (--count == 0) return out;
      // Drops the lowest set bit, so the next pass finds the next larger prime.
      bits &= bits - 1;
    }
    if (++w == kPrimeWords) return out;
    bits = t[w];
  }
}

std::array<std::uint32_t, kSketchRows> SketchRowLengths(std::int64_t size) {
  // Checked first so that the arithmetic below never leaves its types.
  if (size < 0 || size > kMaxSketchSize) throw core::Panic("NewSketch unsupported size");
  // Size 7 gives 10, hence rows 11, 13, 17, 19, 23, 29 and 31; size 0 starts at 2.
  const auto start = static_cast<std::int64_t>(std::ceil(static_cast<double>(size * 10) / 7.0));
  const auto from = static_cast<std::uint32_t>(start);
  const auto primes = GetPrimesFrom(from, kSketchRows);
  if (primes.size() != kSketchRows) throw core::Panic("NewSketch unsupported size");
  std::array<std::uint32_t, kSketchRows> rows{};
  for (int i = 0; i < kSketchRows; ++i) rows[i] = primes[i];
  return rows;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case kNeverSeen:
      return "never_seen";
    case kPerhapsSeen:
      return "perhaps_seen";
    case kDefinitelySeen:
      return "definitely_seen";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

}  // namespace qz::analytics
