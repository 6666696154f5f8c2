// BSON documents as ordered element lists that view the message bytes.
//
// The wire decoder, the command walk and the text renderers all work on a
// BsonDoc: the document's elements in wire order, each a name and a decoded
// value. Strings, binary data, identifiers and names are views into the
// bytes the document was parsed from, so those bytes must outlive the
// document (the decoder keeps each message's payload for as long as its
// documents). Nested documents and arrays are BsonDocs of their own (array
// element names are "0", "1", ...). The walk may sort, unwrap and remove
// elements: it works on the vector freely.
//
// Parsing validates the whole document and caps nesting at kMaxBsonDepth, so
// a hostile document can neither over-read nor exhaust the stack. The common
// element types are read straight from the bytes; a document with anything
// else is read through libbson, with the same result either way. Everything here is plain data used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::mongo {

// Deeper documents are treated as corrupt; the server's own limit is 100.
constexpr int kMaxBsonDepth = 100;
// The most elements one reading builds, nested ones included; a document
// that holds more is treated as corrupt. An element record takes about 112
// bytes, so a 16 MiB document of two-byte elements (which a compressed
// message of a few KiB can carry) would take well over a gigabyte; this
// caps it near 30 MB, far above what a driver's command holds.
constexpr std::size_t kMaxBsonElements = std::size_t{1} << 18;

enum class BsonType : std::uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

struct BsonElement;
using BsonDoc = std::vector<BsonElement>;

struct BsonValue {
  BsonType type = BsonType::kNull;
  double d = 0;          // kDouble
  std::int64_t i = 0;    // kInt32, kInt64, kDateTime (ms since the epoch), kBool (0/1)
  std::uint32_t tsT = 0, tsI = 0;  // kTimestamp
  std::uint8_t subtype = 0;        // kBinary
  // kString, kSymbol, kJavaScript, kCodeWithScope (code): the text;
  // kBinary: the bytes; kObjectId: 12 bytes; kDecimal128: 16 bytes;
  // kRegex: the pattern; kDbPointer: the collection.
  std::string_view str;
  // kRegex: the options; kDbPointer: the 12 identifier bytes.
  std::string_view str2;
  // kDocument, kArray; kCodeWithScope: the scope.
  std::shared_ptr<BsonDoc> doc;

  bool IsDocLike() const { return (type == BsonType::kDocument || type == BsonType::kArray) && doc; }
  bool IsNumber() const {
    return type == BsonType::kDouble || type == BsonType::kInt32 || type == BsonType::kInt64;
  }
  // The value as an integer when it is a number (doubles truncate).
  std::optional<std::int64_t> AsInt() const;
};

struct BsonElement {
  std::string_view name;
  BsonValue value;
};

// Parses exactly one document from the start of `bytes`: the leading length
// must be > 4 and fit in `bytes`, and the document must be valid BSON no
// deeper than kMaxBsonDepth. `used` receives the document's length.
std::optional<BsonDoc> ParseBson(std::span<const std::uint8_t> bytes, std::size_t* used = nullptr);

// Which top-level elements of a document get their nested document built,
// for readers that never look inside the others.
struct TopLevelFilter {
  // When not empty, only elements of these names.
  std::span<const std::string_view> only;
  // When set, never elements it says yes to; it is given `context`.
  bool (*skip)(std::string_view name, const void* context) = nullptr;
  const void* context = nullptr;

  bool Builds(std::string_view name) const;
};

// As ParseBson, checking the whole document just the same, but with a
// filter the nested values of top-level elements it does not build keep a
// null `doc`.
std::optional<BsonDoc> ParseBsonTop(std::span<const std::uint8_t> bytes, std::size_t* used,
                                    const TopLevelFilter* filter);

// As ParseBsonTop, read by libbson alone: the reading ParseBsonTop falls
// back on, and which its direct reading must always agree with.
std::optional<BsonDoc> ParseBsonLibbson(std::span<const std::uint8_t> bytes, std::size_t* used,
                                        const TopLevelFilter* filter);

// One element of the document of `len` bytes at `d` (whose last byte is its
// terminator, 0), starting at offset `o` < len - 1: its type and name, and
// where its value and the next element start, every length checked against
// the document. False for a malformed element and for the rarer types (regex,
// DB pointer, code with scope, the old binary subtype) that only a full
// reading takes apart. Nested documents are not looked into.
struct BsonElementSpan {
  std::uint8_t type = 0;
  std::string_view name;
  std::size_t value = 0, next = 0;
};
bool ScanBsonElement(const std::uint8_t* d, std::size_t len, std::size_t o, BsonElementSpan& e);

// Whether `bytes` start with a document ParseBson would read, checked just
// as it checks one but without building anything (so without the element
// bound, which is about memory); `used` receives the document's length (0
// when it is not valid).
bool CheckBson(std::span<const std::uint8_t> bytes, std::size_t* used);

// The document length a buffer claims, if at least 4 bytes are present.
std::optional<std::int32_t> PeekBsonLength(std::span<const std::uint8_t> bytes);

// First element with that name, or nullptr.
const BsonElement* Find(const BsonDoc& doc, std::string_view name);

// A readable name of the type ("string", "int32", ...), for diagnostics.
const char* BsonTypeName(BsonType t);

}  // namespace qz::mongo
