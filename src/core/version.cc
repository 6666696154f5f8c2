#include "core/version.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qz::core {

namespace {

constexpr int kMaxNumber = 9999;

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A signed decimal integer that fits 32 bits and is at most kMaxNumber.
bool parseNumber(std::string_view s, int& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);  // from_chars takes "-" only
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > kMaxNumber) return false;
  out = v;
  return true;
}

// Parses `parts` into `nums` in order, stopping at the first bad one (the
// numbers before it stay set). False on a bad part.
bool parseParts(const std::vector<std::string_view>& parts, std::size_t count, std::array<int, 3>& nums) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!parseNumber(parts[i], nums[i])) return false;
  }
  return true;
}

Error invalid(std::string_view text) { return Error(Code::kInvalidArgument, "invalid version string '" + std::string(text) + "'"); }

// The strict parse; `nums` holds what was read even when it fails.
bool parseStrict(std::string_view text, std::array<int, 3>& nums) {
  nums = {0, 0, 0};
  const auto parts = splitDots(text);
  if (parts.size() != 3) return false;
  return parseParts(parts, 3, nums);
}

}  // namespace

Result<Version> Version::Parse(std::string_view text) {
  std::array<int, 3> n{};
  if (!parseStrict(text, n)) return invalid(text);
  return Version{n[0], n[1], n[2]};
}

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Result<Version> NewGeneric(std::string_view text) {
  const auto end = text.find_first_not_of("0123456789.");
  const std::string_view cut = text.substr(0, end);
  const auto parts = splitDots(cut);
  std::array<int, 3> n{0, 0, 0};
  if (!parseParts(parts, std::min<std::size_t>(parts.size(), 3), n)) return invalid(cut);
  return Version{n[0], n[1], n[2]};
}

std::string Padded(std::string_view version, int width) {
  if (width < 1) width = 4;
  std::array<int, 3> n{};
  (void)parseStrict(version, n);  // a malformed version still pads what it has
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out += '.';
    const int len = std::snprintf(nullptr, 0, "%0*d", width, n[i]);
    std::string part(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(part.data(), part.size(), "%0*d", width, n[i]);
    part.pop_back();
    out += part;
  }
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  const int c = Padded(a).compare(Padded(b));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace qz::core
