// The command table and the walk that reduces a command document to its
// digest text.
//
// ParseBSON recognises the command by its first field, finds the collection,
// runs the command's argument extractor (user of an authentication, cursor
// ids of a killCursors), collects query tags from comments and writes every
// field name with its value replaced by "?" or by the shape of a nested
// document, sorted and stripped by the digest levels (mongo/digest.h). The
// text is capped at the configuration's maxDigestLength.
//
// The walk works on the caller's element list: it may sort it, replace its
// first element (unwrapping "$query") and remove elements (the first field,
// getMore's "collection"). Nested documents are never modified, so a copy of
// the top-level vector is enough for a caller that needs the document later.
//
// The command table is built once and read-only; the walk is safe from any
// thread. Recursion is capped at kMaxBsonDepth; a deeper document fails the
// walk like a corrupt one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mongo/bson.h"
#include "mongo/config.h"
#include "mongo/tags.h"
#include "mongo/text.h"

namespace qz::mongo {

// The argument text, or why the command's arguments cannot be read.
using ArgsResult = core::Result<std::string>;
using ArgsExtractorFn = ArgsResult (*)(const BsonDoc& doc);
// Collection name, or empty; may remove the field it read from `doc`.
using CollExtractorFn = std::string (*)(BsonDoc& doc);

struct MongoMethodDesc {
  bool HasCollection = false;
  bool IgnoreWarnings = false;  // a warning in the reply is not counted
  bool ItsAfind = false;        // sorted at the aggressive sort level
  std::string_view TroublesomeField;  // bulk-data field with its own rules
  ArgsExtractorFn ArgsExtractor = nullptr;
  CollExtractorFn CollExtractor = nullptr;
};

// Entry for a lowercase command name, or nullptr for an unknown command.
const MongoMethodDesc* LookupCommand(std::string_view lowerName);
std::size_t CommandTableSize();

// The lowercase command name that a body's first field name stands for:
// trimmed, without a leading '_'.
std::string CommandName(std::string_view firstName);

// True when a normalised field name is left out of digest texts
// ("lsid", "$clustertime", "$db", "$readpreference", "$?").
bool IsSkippedField(std::string_view normalisedName);
// Whether the walk leaves the field `raw` (as it stands in the document) out
// of the digest: its normalised name is a skipped one, and when that is
// "$?" (any "$" name of hex letters), it is "$db" itself.
bool WalkSkips(std::string_view raw, std::span<const std::string> prefixes);

struct WalkResult {
  std::string Collection;  // as found, not normalised
  std::string Method;      // empty when the walk failed
  std::string Args;        // the argument extractor's text
  std::vector<Tag> Tags;
  std::string Wrapped;  // name of the unwrapped inner command
  bool Truncated = false;
};

// Writes the digest text of `doc` into `buf` (which it clears first).
// findMode: an OP_QUERY on a collection; the text is "find(...)" and nothing
// is removed. On failure every result is empty and so is `buf`.
// `levels`: the digest levels to apply (none: the configuration's current
// ones), for a caller that already decided something by them.
WalkResult ParseBSON(BsonDoc& doc, std::string& buf, bool findMode, const DecoderConfig& cfg,
                     const DigestLevels* levels = nullptr);

// True when ParseBSON(doc, .., findMode false, .., &levels) certainly keeps
// just the first argument of each name (it sorts the arguments and drops
// repeats); false when it may not, or cannot say from `body` alone.
bool KeepsFirstOfEachName(const BsonDoc& body, DigestLevels levels);

// Renders one nested document ("{a:?, b:{c:?}}") into `buf`: names
// normalised, skipped names left out, sorted when `sort`, nested documents
// and arrays of documents shown only when `descend`. False when the document
// nests deeper than kMaxBsonDepth.
bool parseBSONrec(const BsonDoc& doc, std::string& buf, bool sort, bool descend,
                  std::span<const std::string> prefixes = {});

// Appends the tags of a comment text (the configuration's delimiters).
void addTags(std::vector<Tag>& tags, std::string_view text, const DecoderConfig& cfg);

// The per-command extractors.
ArgsResult ArgsExtractor_killCursors(const BsonDoc& doc);
ArgsResult ArgsExtractor_authenticate(const BsonDoc& doc);
ArgsResult ArgsExtractor_saslstart(const BsonDoc& doc);
ArgsResult ArgsExtractor_saslstart_ScramShaX(std::string_view payload, std::string_view variant);
ArgsResult ArgsExtractor_saslstart_Plain(std::string_view payload);
std::string CollExtractor_getMore(BsonDoc& doc);


}  // namespace qz::mongo
