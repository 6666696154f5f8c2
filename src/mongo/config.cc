/*
 * Turns raw option values into the stored settings and applies them to tag names and values. The
 * setters normalise or refuse input up front, so the readers need no checks of their own; they
 * take no lock and therefore belong before decoding starts.
 */
#include "mongo/config.h"

#include "log/log.h"

namespace qz::mongo {

namespace {

bool isSep(char c) { return c == '$' || c == '-' || c == '.' || c == ':' || c == '_'; }

std::set<std::string> nonEmpty(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& s : list) {
    if (!s.empty()) out.insert(s);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& DecoderConfig::SetCollapsiblePrefixes(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  bool bad = false;
  for (const auto& p : list) {
    if (p.empty()) continue;
    // back() needs a non-empty string, which the check above ensures.
    if (isSep(p.back())) {
      kept.push_back(p);
    } else {
      bad = true;
    }
  }
  if (bad) {
    std::string all = "[";
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k) all += ' ';
      all += list[k];
    }
    all += ']';
    log::Warnf("invalid collapsible prefix in %v", all);
  }
  collapsiblePrefixes = std::move(kept);
  return collapsiblePrefixes;
}

void DecoderConfig::SetMaxDigestLength(std::int64_t n) {
  // The range is tested on the signed value before the cast, so -5 becomes 65000 instead of
  // wrapping to a huge size.
  maxDigestLength = (n < 1 || n > 65000) ? 65000 : static_cast<std::size_t>(n);
}

core::Status DecoderConfig::SetTagDelimiters(std::string_view text) {
  switch (text.size()) {
    case 0:
    case 2:
    case 4:
      tagDelimiters = std::string(text);
      return {};
    case 1:
      tagDelimiters = std::string(text) + " ";
      return {};
    default:
      return core::Error(core::Code::kInvalidArgument, "invalid number of delimiters");
  }
}

void DecoderConfig::SetTagNormalisers(std::string_view mode) {
  // Each test names the modes that switch digesting off, so "name" gives true here and false for
  // the values.
  digestTagNames = mode != "no" && mode != "value";
  digestTagValues = mode != "no" && mode != "name";
}

void DecoderConfig::SetAllowlistedTags(const std::vector<std::string>& list) { tagAllowlist = nonEmpty(list); }
void DecoderConfig::SetDenylistedTags(const std::vector<std::string>& list) { tagDenylist = nonEmpty(list); }

std::string DecoderConfig::NormaliseTagName(std::string_view name) const {
  return digestTagNames ? DigestName(name) : ScrubMetricNameComponent(name);
}

std::string DecoderConfig::NormaliseTagValue(std::string_view value) const {
  return digestTagValues ? DigestName(value) : ScrubMetricNameComponent(value);
}

std::shared_ptr<const DecoderConfig> DefaultDecoderConfig() {
  // Every caller shares this object, and with it one digest ladder, which can still move although
  // the configuration is const.
  static const auto c = std::make_shared<const DecoderConfig>();
  return c;
}

}  // namespace qz::mongo
