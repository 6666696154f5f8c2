// Digest texts, digest ids, digest levels, and the full-text renderer.
//
// DigestString turns field, collection and command names into a stable
// lowercase form in which numbers and hexadecimal identifiers collapse to
// "?"; DigestId derives the 64-bit id of a digest text. The pure functions
// here are safe from any thread. The settings they depend on come from the
// decoder's configuration (mongo/config.h); the digest levels live in a
// DigestLevelLadder, guarded by a read/write lock because the digest-rate
// control raises them while decoders run; a message is digested with the
// pair read once at its start.
//
// BsonStringer renders the full, value-bearing query text lazily, only when
// a sample is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/bson.h"

namespace qz::mongo {

// --- Names and ids.

// The name normaliser: letters lowercased, a hexadecimal run right after one
// of the separators "$-.:_" becomes "?", the first other byte ends the name
// with "?", and one of the collapsible `prefixes` ends it with "?" too
// (DecoderConfig::collapsiblePrefixes; they match the normalised output, so
// they should be lowercase).
std::string DigestString(std::string_view text, std::span<const std::string> prefixes = {});
// The same, appended to `out`; prefixes are matched within the appended
// name only.
void AppendDigestString(std::string& out, std::string_view text, std::span<const std::string> prefixes = {});

// First 8 bytes of the MD5 of the text, big-endian ("kill cursors" →
// 16166163111193993452).
std::uint64_t DigestId(std::string_view text);
// The id and the text, shared with every other event of that digest made on
// this thread: an event handed to another task then carries no string of its
// own to free there.
struct SharedDigest {
  std::uint64_t id = 0;
  std::shared_ptr<const std::string> text;
};
SharedDigest DigestIdShared(std::string text);

// Metric-name scrubbers: digits, "?" and lowercase letters kept, uppercase
// lowercased, runs of anything else one "_" (none at the start): "Foo Bar!!"
// → "foo_bar_".
std::string ScrubMetricNameComponent(std::string_view text);
// Every run of ASCII digits becomes one "?": "db12_part3" → "db?_part?".
std::string DigestNumbers(std::string_view text);

// --- Digest levels: 0 none, 1 polite, 2 aggressive, 3 everything.
constexpr int kLevelNone = 0;
constexpr int kLevelPolite = 1;
constexpr int kLevelAggressive = 2;
constexpr int kLevelEverything = 3;

struct DigestLevels {
  int Sort = kLevelAggressive;
  int Strip = kLevelAggressive;
};

// The levels in use and the ladder of level pairs the digest-rate control
// climbs: rung 0 (2,2), rung 1 (3,2), rung 2 (3,3). Starts at rung 0 with
// (2,2). Safe from any thread.
class DigestLevelLadder {
 public:
  // Stores both levels and moves to the lowest rung whose pair is at least
  // as high in both (3 when none is).
  void Set(int sort, int strip);
  DigestLevels Get() const;
  // At the top rung: false, nothing changes. Otherwise one rung up, its pair
  // applied as Set does, true.
  bool Increase();
  // Rung 0 and its pair.
  void Reset();
  int Rung() const;

 private:
  mutable std::shared_mutex mu_;
  DigestLevels levels_;  // guarded by mu_
  int rung_ = 0;         // guarded by mu_
};

// --- Full text.

// Renders "collection.command(arguments)" with the argument values in
// MongoDB Extended JSON (as lists of one-field objects), e.g.
// orders.find({"status":"A"},{"qty":[{"$lt":30}]}).
//
// BsonD is used when non-empty, else the sections of the OP_MSG payload
// OpMsg are combined, else BsonBin is decoded; all view bytes that must stay
// alive while String() runs (Owner may hold them). String() works on a copy
// of the top-level list and never fails loudly: problems give the empty
// text.
struct BsonStringer {
  BsonDoc BsonD;
  std::span<const std::uint8_t> BsonBin;
  std::string Collection;
  std::string Wrapped;
  bool Find = false;
  std::shared_ptr<const void> Owner;  // optional keeper of the viewed bytes
  std::span<const std::uint8_t> OpMsg;

  std::string String() const;
};

// Extended JSON of one value / of an element list as a list of one-field
// objects ([{"a":1},{"b":"x"}]). False when a value cannot be written (a NaN
// or infinite double). Used by String() and for diagnostics.
bool AppendExtJsonValue(std::string& out, const BsonValue& v, int depth = 0);
bool AppendExtJsonDoc(std::string& out, const BsonDoc& doc, int depth = 0);

// Sorts an element list by name, byte-wise ascending (shorter prefix first).
void SortByName(BsonDoc& doc);

}  // namespace qz::mongo
