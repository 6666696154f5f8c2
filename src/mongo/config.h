// The settings a MongoDB decoder works with, as one value.
//
// Start-up builds one DecoderConfig from the options and hands it to the
// handler factory (decoder.h); every decoder, validator and walk reads it
// from there, so tests and tools make their own instead of changing
// process-wide state. A configuration is not changed once decoders use it,
// and is then read from any thread without a lock. The digest levels alone
// move while decoders run (the digest-rate control raises them); they live
// in a DigestLevelLadder shared by every copy of the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mongo/digest.h"

namespace qz::mongo {

struct DecoderConfig {
  // "digest-pfx-collapse": a name that reaches one of these ends there with
  // "?" (see DigestString). Only entries ending in one of "$-.:_" are kept.
  std::vector<std::string> collapsiblePrefixes;
  // "max-digest-length": digest texts are cut to this.
  std::size_t maxDigestLength = 2048;
  // "digest-sort" / "digest-strip", and the ladder that raises them.
  std::shared_ptr<DigestLevelLadder> levels = std::make_shared<DigestLevelLadder>();

  // "tag-delimiters": the first character separates name from value, the
  // second separates pairs; only a pair of two is used.
  std::string tagDelimiters = "= ";
  // "digest-tags": whether tag names / values go through DigestString
  // (else ScrubMetricNameComponent).
  bool digestTagNames = true;
  bool digestTagValues = true;
  // "tag-allowlist" / "tag-denylist", without empty entries.
  std::set<std::string> tagAllowlist;
  std::set<std::string> tagDenylist;

  // Whether the walk's result is reused for OP_MSG requests of a shape seen
  // before (mongo/shapes.h); off only to compare with the full reading.
  bool reuseWalks = true;

  // "max-important-sample-length": a request document longer than this is
  // not kept for full-text rendering.
  std::int64_t maxKeptDocument = 16384;
  // "slow-query-time": the start value of the process-wide slow threshold
  // (event.h), which the metrics-agent link may change later.
  std::chrono::nanoseconds slowThreshold = std::chrono::seconds(1);

  // Setters that apply the options' rules.

  // Keeps the entries that end in one of "$-.:_", in order; when any
  // non-empty entry does not, logs "invalid collapsible prefix in %v"
  // (warning, the whole list). Returns the prefixes kept.
  const std::vector<std::string>& SetCollapsiblePrefixes(const std::vector<std::string>& list);
  // Values below 1 or above 65000 become 65000.
  void SetMaxDigestLength(std::int64_t n);
  // Empty is stored as is, one character c becomes c and a blank, two or
  // four characters are stored unchanged; any other length is refused with
  // "invalid number of delimiters" and changes nothing.
  core::Status SetTagDelimiters(std::string_view text);
  // "both" (and any unknown value) digests names and values; "no" scrubs
  // both; "name" digests names only; "value" digests values only.
  void SetTagNormalisers(std::string_view mode);
  void SetAllowlistedTags(const std::vector<std::string>& list);
  void SetDenylistedTags(const std::vector<std::string>& list);

  // Names as the walk writes them (DigestString with these prefixes).
  std::string DigestName(std::string_view text) const { return DigestString(text, collapsiblePrefixes); }
  std::string NormaliseTagName(std::string_view name) const;
  std::string NormaliseTagValue(std::string_view value) const;
};

// The configuration of the option defaults, shared; for tools and tests that
// set nothing.
std::shared_ptr<const DecoderConfig> DefaultDecoderConfig();

}  // namespace qz::mongo
