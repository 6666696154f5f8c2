// Small text helpers shared by the /proc readers of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::host {

// <root>/<pid><rest>, e.g. PidPath("/proc", 7, "/ns/net").
inline std::string PidPath(std::string_view root, std::uint64_t pid, std::string_view rest) {
  std::string p(root);
  p += '/';
  p += std::to_string(pid);
  p += rest;
  return p;
}

inline std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace qz::host
