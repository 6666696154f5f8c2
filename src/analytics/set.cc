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
  for (int i = 0; i < kSketchRows; ++i) sk.s_[i].assign(rows[i], 0);
  sk.capacity_ = SketchCapacity(rows[0]);
  return sk;
}

Verdict Sketch::Update(std::uint64_t key) {
  const std::uint32_t f = keyTo32(key);
  std::uint8_t verdict = kPerhapsSeen;
  for (auto& row : s_) {
    std::uint32_t& slot = row[key % row.size()];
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
