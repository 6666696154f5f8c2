/*
 * Remembers 64-bit keys approximately and rates each one by what its slots held before. Update
 * drives the work: it reduces the key to a fingerprint, asks each row's At for a slot and
 * overwrites it. At hides the storage form, calling grow when needed. Byte strings become keys
 * through a table-driven CRC.
 */
#include "analytics/set.h"

namespace qz::analytics {

namespace set {

std::uint32_t keyTo32(std::uint64_t key) {
  if (const auto lower = static_cast<std::uint32_t>(key); lower != 0) return lower;
  if (const auto upper = static_cast<std::uint32_t>(key >> 32); upper != 0) return upper;
  return 0x89A50209u;
}

Sketch NewSketch(std::int64_t size) {
  const auto rows = SketchRowLengths(size);
  Sketch sk;
  for (int i = 0; i < kSketchRows; ++i) sk.s_[i] = Sketch::Row(rows[i]);
  sk.capacity_ = SketchCapacity(rows[0]);
  return sk;
}

namespace {

// Must stay a power of two: grow only doubles it, and probing wraps with size - 1 as a mask.
constexpr std::size_t kFirstEntries = 16;

// Where slot index `i` starts probing in a power-of-two table (mask = size - 1).
std::size_t home(std::uint32_t i, std::size_t mask) {
  return static_cast<std::size_t>((std::uint64_t{i} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// The reference holds only until the next At on the same row, since grow may replace the storage.
std::uint32_t& Sketch::Row::At(std::uint32_t i) {
  if (!dense_.empty()) return dense_[i];
  // Keeps free entries in the table, which is what ends the probe loop. With 8 of 16 used, 9 * 2 >
  // 16 grows first, even when the index is already present.
  if ((used_ + 1) * 2 > sparse_.size()) {
    grow();
    if (!dense_.empty()) return dense_[i];
  }
  const std::size_t mask = sparse_.size() - 1;
  for (std::size_t at = home(i, mask);; at = (at + 1) & mask) {
    Entry& e = sparse_[at];
    if (e.index1 == i + 1) return e.value;
    if (e.index1 == 0) {
      e.index1 = i + 1;
      ++used_;
      return e.value;
    }
  }
}

// Doubles the table, or turns the row plain when a doubled table would hold
// as many bytes as the row.
void Sketch::Row::grow() {
  const std::size_t entries = sparse_.empty() ? kFirstEntries : 2 * sparse_.size();
  // A 100-slot row takes 400 bytes: 16 and 32 entries need 128 and 256, but 64 would need 512, so
  // the row turns plain.
  if (entries * sizeof(Entry) >= std::size_t{length_} * sizeof(std::uint32_t)) {
    dense_.assign(length_, 0);
    for (const Entry& e : sparse_) {
      if (e.index1 != 0) dense_[e.index1 - 1] = e.value;
    }
    std::vector<Entry>().swap(sparse_);
    used_ = 0;
    return;
  }
  std::vector<Entry> old(entries, Entry{0, 0});
  old.swap(sparse_);
  const std::size_t mask = entries - 1;
  for (const Entry& e : old) {
    if (e.index1 == 0) continue;
    // The mask changed, so each entry is placed anew; indexes are unique, so a free entry is all
    // the probe looks for.
    std::size_t at = home(e.index1 - 1, mask);
    while (sparse_[at].index1 != 0) at = (at + 1) & mask;
    sparse_[at] = e;
  }
}

std::size_t Sketch::Row::MemoryBytes() const {
  return dense_.capacity() * sizeof(std::uint32_t) + sparse_.capacity() * sizeof(Entry);
}

std::size_t Sketch::MemoryBytes() const {
  std::size_t n = 0;
  for (const auto& row : s_) n += row.MemoryBytes();
  return n;
}

Verdict Sketch::Update(std::uint64_t key) {
  const std::uint32_t f = keyTo32(key);
  std::uint8_t verdict = kPerhapsSeen;
  for (auto& row : s_) {
    std::uint32_t& slot = row.At(static_cast<std::uint32_t>(key % row.Length()));
    // An empty slot settles the verdict, a match does not: a row holding f followed by an empty
    // one ends as kNeverSeen. The remaining rows are still written.
    if (verdict != kNeverSeen) {
      if (slot == 0) {
        verdict = kNeverSeen;
      } else if (slot == f) {
        verdict = kDefinitelySeen;
      }
    }
    slot = f;
  }
  CountVerdict(static_cast<Verdict>(verdict), usedLower_, usedUpper_);
  return static_cast<Verdict>(verdict);
}

}  // namespace set

namespace setbyte {

namespace {

constexpr std::uint64_t kPoly = 0xC96C5795D7870F42;  // ECMA-182, reflected

constexpr std::array<std::uint64_t, 256> makeTable() {
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
    t[i] = crc;
  }
  return t;
}

constexpr std::array<std::uint64_t, 256> kTable = makeTable();

}  // namespace

// Empty input gives 0, for which keyTo32 falls back to its constant.
std::uint64_t keyTo64(std::string_view data) {
  std::uint64_t crc = ~std::uint64_t{0};
  for (const char c : data) crc = kTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

Sketch NewSketch(std::int64_t size) {
  Sketch sk;
  sk.set_ = set::NewSketch(size);
  return sk;
}

}  // namespace setbyte

}  // namespace qz::analytics
