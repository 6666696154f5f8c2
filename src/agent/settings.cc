/*
 * Normalises the tag delimiters to an empty, two-byte or four-byte text, and holds the one
 * settings record, built on first use.
 */
#include "agent/settings.h"

namespace qz::agent {

config::Error TagDelimitersValue::Set(const std::string& text) {
  switch (text.size()) {
    case 0:
    case 2:
    case 4:
      text_ = text;
      return std::nullopt;
    case 1:
      text_ = text + " ";
      return std::nullopt;
    default:
      return std::string("invalid number of delimiters");
  }
}

Settings& Current() {
  static Settings settings;
  return settings;
}

}  // namespace qz::agent
