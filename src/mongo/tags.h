// Query tags found in comments, and the process-wide options around them.
//
// A Tag is a name/value pair read from a query comment ("app=web team=core").
// The delimiters, the two normalisers and the allow/deny lists are set once
// while the options are read, before any decoder runs, and only read
// afterwards; the setters are not meant to race with readers (the lists
// alone are guarded by a lock).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qz::mongo {

struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// "tag-delimiters": the first character separates name from value, the
// second separates pairs. Empty is stored as is, one character c becomes c
// and a blank, two or four characters are stored unchanged; any other length
// is refused with "invalid number of delimiters" and changes nothing.
// Default "= ".
std::optional<std::string> SetTagDelimiters(std::string_view text);
const std::string& TagDelimiters();

// "digest-tags": "both" (default, and any unknown value) digests names and
// values with DigestString; "no" scrubs both with ScrubMetricNameComponent;
// "name" digests names only; "value" digests values only.
void SetTagNormalisers(std::string_view mode);
std::string NormaliseTagName(std::string_view name);
std::string NormaliseTagValue(std::string_view value);

// "tag-allowlist" / "tag-denylist" ("tag-blacklist" fills the deny list too).
// Empty entries are ignored. Kept for the tag processing that reads them.
void SetAllowlistedTags(const std::vector<std::string>& list);
void SetDenylistedTags(const std::vector<std::string>& list);
std::set<std::string> AllowlistedTags();
std::set<std::string> DenylistedTags();

}  // namespace qz::mongo
