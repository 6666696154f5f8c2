// Small byte and text helpers the MongoDB decoding shares: little-endian
// loads, splitting and trimming. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qz::mongo {

// The little-endian 32/64-bit value at `p` (the caller checked the room).
inline std::int32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(LoadLe32(p)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(LoadLe32(p + 4))) << 32;
}

// ASCII white space (" \t\n\v\f\r") trimmed from both ends.
inline std::string_view TrimSpace(std::string_view s) {
  // Every name goes through here: a plain scan, not a search per byte.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The pieces between separators, empty ones included ("a..b" → a, "", b);
// never empty itself.
inline std::vector<std::string_view> SplitView(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace qz::mongo
