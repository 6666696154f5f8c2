// Reuse of the command walk for OP_MSG requests of one shape.
//
// Applications send the same few commands over and over, differing only in
// their values, and the walk's digest text depends on the names, types and
// nesting alone. So a request whose payload is just its body is first read
// by a plain scan that checks the body as the full reading would and writes
// its shape: every element's type and name, nested documents included, the
// command's first value (a collection name) and the settings the walk
// depends on. A shape seen before gives the walk's result
// without building element lists or walking them again.
//
// The collection a getMore names in its "collection" field joins its shape.
// Requests whose walk also reads other values are never kept: comments
// (tags), the commands with an argument extractor (authentication,
// killCursors), wrapped commands, and payloads with document sequences.
// Those, and whatever the scan is not sure of, take the full reading.
//
// The cache is per thread and bounded (a fixed number of slots, each with a
// bounded shape); nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mongo/config.h"
#include "mongo/digest.h"

namespace qz::mongo {

// What the walk made of a body, as the request validator keeps it.
struct WalkedShape {
  std::string query;       // the digest text
  std::string method;      // never empty: only successful walks are kept
  std::string collection;  // as the walk found it
  bool truncated = false;
  SharedDigest digest;  // the id and shared text of `query`
};

// A scanned OP_MSG payload that may use the cache.
struct ShapeProbe {
  std::string_view key;        // its shape (in the probe's buffer)
  std::size_t bodyOffset = 0;  // where the body document starts in the payload
  std::string_view database;   // the body's "$db"
};

// Writes the shape of `payload` into `buffer` (whose room is kept from one
// call to the next) and fills `out`. False when the payload is not one the
// cache may answer for: then the full reading must decide, including
// whether it is valid.
bool ProbeShape(std::span<const std::uint8_t> payload, const DecoderConfig& cfg, DigestLevels levels,
                std::string& buffer, ShapeProbe& out);

// This thread's results by shape: nullptr when `key` is not kept.
const WalkedShape* FindShape(std::string_view key);
// Keeps a result for `key` (in place of whatever shared its slot).
void KeepShape(std::string_view key, const WalkedShape& walked);

}  // namespace qz::mongo
