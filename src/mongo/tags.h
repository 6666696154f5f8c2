// Query tags found in comments.
//
// A Tag is a name/value pair read from a query comment ("app=web team=core").
// The delimiters, the normalisers and the allow/deny lists are part of the
// decoder's configuration (mongo/config.h).
#pragma once

#include <string>

namespace qz::mongo {

struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

}  // namespace qz::mongo
