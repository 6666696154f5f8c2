// Small byte-string helpers for protocol decoders.
#pragma once

#include <cstdint>
#include <span>

namespace qz::capture {

// The bytes before the first zero byte (sharing memory with the input).
// ok is false, and the result empty, when there is no zero byte: the end of
// input came first.
struct CSlice {
  std::span<const std::uint8_t> bytes;
  bool ok = false;
};
CSlice GetCSlice(std::span<const std::uint8_t> in);

}  // namespace qz::capture
