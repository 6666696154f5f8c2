#include "mongo/tags.h"

#include <mutex>

#include "mongo/digest.h"

namespace qz::mongo {

namespace {

std::string g_delimiters = "= ";

using Normaliser = std::string (*)(std::string_view);
Normaliser g_nameNorm = DigestString;
Normaliser g_valueNorm = DigestString;

std::mutex g_listsMu;
std::set<std::string> g_allow;  // guarded by g_listsMu
std::set<std::string> g_deny;   // guarded by g_listsMu

std::set<std::string> nonEmpty(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& s : list) {
    if (!s.empty()) out.insert(s);
  }
  return out;
}

}  // namespace

std::optional<std::string> SetTagDelimiters(std::string_view text) {
  switch (text.size()) {
    case 0:
    case 2:
    case 4:
      g_delimiters = std::string(text);
      return std::nullopt;
    case 1:
      g_delimiters = std::string(text) + " ";
      return std::nullopt;
    default:
      return std::string("invalid number of delimiters");
  }
}

const std::string& TagDelimiters() { return g_delimiters; }

void SetTagNormalisers(std::string_view mode) {
  g_nameNorm = DigestString;
  g_valueNorm = DigestString;
  if (mode == "no") {
    g_nameNorm = ScrubMetricNameComponent;
    g_valueNorm = ScrubMetricNameComponent;
  } else if (mode == "name") {
    g_valueNorm = ScrubMetricNameComponent;
  } else if (mode == "value") {
    g_nameNorm = ScrubMetricNameComponent;
  }
}

std::string NormaliseTagName(std::string_view name) { return g_nameNorm(name); }
std::string NormaliseTagValue(std::string_view value) { return g_valueNorm(value); }

void SetAllowlistedTags(const std::vector<std::string>& list) {
  auto s = nonEmpty(list);
  std::lock_guard lock(g_listsMu);
  g_allow = std::move(s);
}

void SetDenylistedTags(const std::vector<std::string>& list) {
  auto s = nonEmpty(list);
  std::lock_guard lock(g_listsMu);
  g_deny = std::move(s);
}

std::set<std::string> AllowlistedTags() {
  std::lock_guard lock(g_listsMu);
  return g_allow;
}

std::set<std::string> DenylistedTags() {
  std::lock_guard lock(g_listsMu);
  return g_deny;
}

}  // namespace qz::mongo
