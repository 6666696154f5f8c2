// Digest texts, digest ids, digest levels, and the full-text renderer.
//
// DigestString turns field, collection and command names into a stable
// lowercase form in which numbers and hexadecimal identifiers collapse to
// "?"; DigestId derives the 64-bit id of a digest text. The pure functions
// here are safe from any thread.
//
// Process-wide settings (filled by start-up from the options, before the
// decoders run): collapsible prefixes ("digest-pfx-collapse"), the maximum
// digest length ("max-digest-length"), and the digest levels ("digest-sort",
// "digest-strip"). The levels alone change later (the digest-rate task
// raises them through Level::Increase) and are guarded by a read/write lock;
// a message is digested with the pair read once at its start.
//
// BsonStringer renders the full, value-bearing query text lazily, only when
// a sample is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/bson.h"

namespace qz::mongo {

// --- Names and ids.

// The name normaliser: letters lowercased, a hexadecimal run right after one
// of the separators "$-.:_" becomes "?", the first other byte ends the name
// with "?", and a configured collapsible prefix ends it with "?" too.
std::string DigestString(std::string_view text);
// The same, appended to `out`; prefixes are matched within the appended
// name only.
void AppendDigestString(std::string& out, std::string_view text);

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

// --- Process-wide settings.

// Keeps the entries that end in one of "$-.:_", in order; when any non-empty
// entry does not, logs "invalid collapsible prefix in %v" (warning, the whole
// list). Returns the prefixes kept. Prefixes match the normalised output, so
// they should be lowercase.
std::vector<std::string> SetCollapsiblePrefixes(const std::vector<std::string>& list);
const std::vector<std::string>& CollapsiblePrefixes();

// "max-digest-length": values below 1 or above 65000 become 65000. Default 2048.
void SetMaxDigestLength(std::int64_t n);
std::size_t MaxDigestLength();

// --- Digest levels: 0 none, 1 polite, 2 aggressive, 3 everything.
constexpr int kLevelNone = 0;
constexpr int kLevelPolite = 1;
constexpr int kLevelAggressive = 2;
constexpr int kLevelEverything = 3;

struct DigestLevels {
  int Sort = kLevelAggressive;
  int Strip = kLevelAggressive;
};

// Stores both levels and moves the Level rung to the lowest rung whose pair
// is at least as high in both (3 when none is).
void SetLevels(int sort, int strip);
DigestLevels GetLevels();

// The ladder of level pairs the digest-rate control climbs:
// rung 0 (2,2), rung 1 (3,2), rung 2 (3,3). Starts at rung 0.
class Level {
 public:
  // At the top rung: false, nothing changes. Otherwise one rung up, its pair
  // applied with SetLevels, true.
  static bool Increase();
  // Rung 0 and its pair.
  static void Reset();
  static int Rung();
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
