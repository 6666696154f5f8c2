// Version texts of three dot-separated numbers ("3.10.0"), as the server and
// the host report them, and their ordering.
//
// Numbers are at most 9999, so that zero-padding to four digits orders
// versions as text. A value type; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qz::core {

struct Version {
  int Major = 0, Minor = 0, Patch = 0;

  // Exactly three numbers separated by "."; each a signed decimal integer
  // that fits 32 bits and is at most 9999. Fails with
  // "invalid version string '<text>'".
  static Result<Version> Parse(std::string_view text);

  // "%d.%d.%d".
  std::string String() const;
  bool operator==(const Version&) const = default;
};

// Lenient parse of what hosts and servers print: the text is cut at the
// first character that is neither a digit nor "."; up to three numbers are
// taken from what is left (missing ones are 0, more are ignored), each under
// the rules of Version::Parse. "3.10.0-1160.el7" gives 3.10.0, "4.18" gives
// 4.18.0. The error names the cut text.
Result<Version> NewGeneric(std::string_view text);

// The numbers of `version` as Version::Parse reads them, each zero-padded to
// `width` digits (4 when below 1) and joined by ".": "3.10.0" gives
// "0003.0010.0000". A malformed version is not an error: the numbers read
// before the fault are kept and the rest are 0 (all 0 without exactly three
// parts).
std::string Padded(std::string_view version, int width = 4);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`, comparing
// their padded forms.
int Compare(std::string_view a, std::string_view b);

}  // namespace qz::core
