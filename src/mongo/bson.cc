#include "mongo/bson.h"

#include <bson/bson.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace qz::mongo {

namespace {

std::string_view view(const char* p, std::size_t n) { return std::string_view(p, n); }

// Walks a document with libbson's checked iterator. Depth counts nesting
// levels. With `out` null the walk only checks, storing nothing; with
// `filter` set (top level only) nested documents are built only under the
// names it lets through and otherwise just checked.
bool fill(bson_iter_t* it, BsonDoc* out, int depth, const TopLevelFilter* expand = nullptr);

// Elements built by this thread's current reading, against kMaxBsonElements.
thread_local std::size_t tBuilt = 0;
bool withinBudget() { return ++tBuilt <= kMaxBsonElements; }

// Runs `gather` into this thread's scratch list for `depth`, which keeps its
// room, then appends the result to `out` with one allocation of the exact
// size. Both readers share the scratch lists.
template <class Gather>
bool gatherInScratch(int depth, BsonDoc* out, Gather&& gather) {
  thread_local std::vector<BsonDoc> scratch(kMaxBsonDepth + 1);
  BsonDoc& tmp = scratch[static_cast<std::size_t>(depth)];
  tmp.clear();
  const bool ok = gather(&tmp);
  if (ok) {
    out->reserve(out->size() + tmp.size());
    std::move(tmp.begin(), tmp.end(), std::back_inserter(*out));
  }
  // A huge document should not pin its room for good.
  if (tmp.capacity() > 4096) {
    BsonDoc().swap(tmp);
  } else {
    tmp.clear();
  }
  return ok;
}

// Elements are gathered in a per-depth scratch list that keeps its room, and
// the document's own list is then made with one allocation of the exact size.
bool fillOnce(bson_iter_t* it, BsonDoc* out, int depth, const TopLevelFilter* expand) {
  if (!out || depth > kMaxBsonDepth) return fill(it, out, depth, expand);
  return gatherInScratch(depth, out, [&](BsonDoc* tmp) { return fill(it, tmp, depth, expand); });
}

bool fill(bson_iter_t* it, BsonDoc* out, int depth, const TopLevelFilter* expand) {
  if (depth > kMaxBsonDepth) return false;
  while (bson_iter_next(it)) {
    if (!out) {
      switch (bson_iter_type(it)) {
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
          bson_iter_t child;
          if (!bson_iter_recurse(it, &child) || !fill(&child, nullptr, depth + 1)) return false;
          break;
        }
        case BSON_TYPE_CODEWSCOPE: {
          uint32_t n = 0, scopeLen = 0;
          const uint8_t* scope = nullptr;
          bson_iter_codewscope(it, &n, &scopeLen, &scope);
          bson_t sc;
          if (scope && bson_init_static(&sc, scope, scopeLen)) {
            bson_iter_t child;
            if (!bson_iter_init(&child, &sc) || !fill(&child, nullptr, depth + 1)) return false;
          }
          break;
        }
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_UTF8:
        case BSON_TYPE_SYMBOL:
        case BSON_TYPE_CODE:
        case BSON_TYPE_BINARY:
        case BSON_TYPE_OID:
        case BSON_TYPE_BOOL:
        case BSON_TYPE_DATE_TIME:
        case BSON_TYPE_REGEX:
        case BSON_TYPE_DBPOINTER:
        case BSON_TYPE_INT32:
        case BSON_TYPE_TIMESTAMP:
        case BSON_TYPE_INT64:
        case BSON_TYPE_DECIMAL128:
        case BSON_TYPE_UNDEFINED:
        case BSON_TYPE_NULL:
        case BSON_TYPE_MAXKEY:
        case BSON_TYPE_MINKEY:
          break;
        default:
          return false;
      }
      continue;
    }
    BsonElement e;
    e.name = view(bson_iter_key(it), bson_iter_key_len(it));
    BsonValue& v = e.value;
    v.type = static_cast<BsonType>(bson_iter_type(it));
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE:
        v.d = bson_iter_double(it);
        break;
      case BSON_TYPE_UTF8:
      case BSON_TYPE_SYMBOL:
      case BSON_TYPE_CODE: {
        uint32_t n = 0;
        const char* s = bson_iter_type(it) == BSON_TYPE_UTF8     ? bson_iter_utf8(it, &n)
                        : bson_iter_type(it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(it, &n)
                                                                 : bson_iter_code(it, &n);
        v.str = view(s, n);
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) return false;
        if (expand && !expand->Builds(e.name)) {
          if (!fill(&child, nullptr, depth + 1)) return false;
          break;
        }
        v.doc = std::make_shared<BsonDoc>();
        if (!fillOnce(&child, v.doc.get(), depth + 1, nullptr)) return false;
        break;
      }
      case BSON_TYPE_BINARY: {
        bson_subtype_t st;
        uint32_t n = 0;
        const uint8_t* b = nullptr;
        bson_iter_binary(it, &st, &n, &b);
        v.subtype = static_cast<std::uint8_t>(st);
        v.str = view(reinterpret_cast<const char*>(b), n);
        break;
      }
      case BSON_TYPE_OID:
        v.str = view(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12);
        break;
      case BSON_TYPE_BOOL:
        v.i = bson_iter_bool(it) ? 1 : 0;
        break;
      case BSON_TYPE_DATE_TIME:
        v.i = bson_iter_date_time(it);
        break;
      case BSON_TYPE_REGEX: {
        const char* opts = nullptr;
        const char* re = bson_iter_regex(it, &opts);
        v.str = re ? std::string_view(re) : std::string_view();
        v.str2 = opts ? std::string_view(opts) : std::string_view();
        break;
      }
      case BSON_TYPE_DBPOINTER: {
        uint32_t n = 0;
        const char* coll = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(it, &n, &coll, &oid);
        v.str = view(coll, n);
        if (oid) v.str2 = view(reinterpret_cast<const char*>(oid->bytes), 12);
        break;
      }
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t n = 0, scopeLen = 0;
        const uint8_t* scope = nullptr;
        const char* code = bson_iter_codewscope(it, &n, &scopeLen, &scope);
        v.str = view(code, n);
        bson_t sc;
        if (scope && bson_init_static(&sc, scope, scopeLen)) {
          bson_iter_t child;
          if (expand && !expand->Builds(e.name)) {
            if (!bson_iter_init(&child, &sc) || !fill(&child, nullptr, depth + 1)) return false;
            break;
          }
          v.doc = std::make_shared<BsonDoc>();
          if (!bson_iter_init(&child, &sc) || !fillOnce(&child, v.doc.get(), depth + 1, nullptr)) return false;
        }
        break;
      }
      case BSON_TYPE_INT32:
        v.i = bson_iter_int32(it);
        break;
      case BSON_TYPE_TIMESTAMP:
        bson_iter_timestamp(it, &v.tsT, &v.tsI);
        break;
      case BSON_TYPE_INT64:
        v.i = bson_iter_int64(it);
        break;
      case BSON_TYPE_DECIMAL128:
        // The 16 raw bytes as they stand on the wire.
        v.str = view(reinterpret_cast<const char*>(it->raw + it->d1), 16);
        break;
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_NULL:
      case BSON_TYPE_MAXKEY:
      case BSON_TYPE_MINKEY:
        break;
      default:
        return false;
    }
    if (!withinBudget()) return false;
    out->push_back(std::move(e));
  }
  // bson_iter_next also stops at a malformed element; err_off tells.
  return it->err_off == 0;
}

// Nested documents come from a per-thread pool of lists that keep their
// room: a command holds several, and a fresh list costs two allocations. A
// list is handed out again once the pool's reference is the only one left;
// only this thread can copy a reference out of the pool, so nobody can take
// one meanwhile. Lists held elsewhere are passed over.
class DocPool {
 public:
  std::shared_ptr<BsonDoc> Take() {
    const std::size_t n = docs_.size();
    for (std::size_t tries = 0; tries < kTries && n > 0; ++tries) {
      std::shared_ptr<BsonDoc>& d = docs_[next_];
      next_ = next_ + 1 == n ? 0 : next_ + 1;
      if (d.use_count() != 1) continue;
      // Pairs with the release of the last other reference.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (d->capacity() > kMaxKeptElements) {
        BsonDoc().swap(*d);
      } else {
        d->clear();
      }
      return d;
    }
    auto d = std::make_shared<BsonDoc>();
    if (docs_.size() < kMaxDocs) {
      // A kept list starts with room for a typical nested document, so that
      // it is filled in place from the start (DirectReader::Read).
      d->reserve(kFirstRoom);
      docs_.push_back(d);
    }
    return d;
  }
  // A list grown past what the pool keeps is left to its holder alone: it
  // goes with its message instead of waiting in the pool until its turn to
  // be taken again (hostile messages could park a large list in every slot).
  void LetGo(const std::shared_ptr<BsonDoc>& d) {
    if (d->capacity() <= kMaxKeptElements) return;
    for (auto& slot : docs_) {
      if (slot != d) continue;
      slot = std::make_shared<BsonDoc>();
      slot->reserve(kFirstRoom);
      return;
    }
  }

 private:
  static constexpr std::size_t kTries = 4;
  static constexpr std::size_t kMaxDocs = 256;
  static constexpr std::size_t kMaxKeptElements = 64;
  static constexpr std::size_t kFirstRoom = 4;
  std::vector<std::shared_ptr<BsonDoc>> docs_;
  std::size_t next_ = 0;
};

std::uint32_t loadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The element scanner, inlined into the direct reader's loops.
[[gnu::always_inline]] inline bool scanElement(const std::uint8_t* d, std::size_t len, std::size_t o,
                                               BsonElementSpan& e) {
  // The last byte is the document's terminator: an element ends before it.
  const std::size_t end = len - 1;
  e.type = d[o];
  // Names are short: a plain loop beats a library call. d[end] is 0, so
  // the search stops inside the document.
  const std::uint8_t* k = d + o + 1;
  while (*k != 0) ++k;
  if (static_cast<std::size_t>(k - d) >= end) return false;
  e.name = std::string_view(reinterpret_cast<const char*>(d + o + 1), static_cast<std::size_t>(k - (d + o + 1)));
  const std::size_t v = static_cast<std::size_t>(k - d) + 1;
  const std::size_t room = end - v;
  std::size_t n = 0;
  switch (static_cast<BsonType>(e.type)) {
    case BsonType::kDouble:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kInt64:
      n = 8;
      break;
    case BsonType::kInt32:
      n = 4;
      break;
    case BsonType::kObjectId:
      n = 12;
      break;
    case BsonType::kDecimal128:
      n = 16;
      break;
    case BsonType::kBool:
      if (room < 1 || d[v] > 1) return false;
      n = 1;
      break;
    case BsonType::kNull:
    case BsonType::kUndefined:
    case BsonType::kMaxKey:
    case BsonType::kMinKey:
      n = 0;
      break;
    case BsonType::kString:
    case BsonType::kSymbol:
    case BsonType::kJavaScript: {
      if (room < 4) return false;
      const std::uint32_t l = loadU32(d + v);
      if (l < 1 || l > room - 4 || d[v + 4 + l - 1] != 0) return false;
      n = 4 + std::size_t{l};
      break;
    }
    case BsonType::kDocument:
    case BsonType::kArray: {
      if (room < 5) return false;
      const std::uint32_t l = loadU32(d + v);
      if (l < 5 || l > room || d[v + l - 1] != 0) return false;
      n = l;
      break;
    }
    case BsonType::kBinary: {
      if (room < 5) return false;
      const std::uint32_t l = loadU32(d + v);
      // The old binary subtype carries a second length: left to libbson.
      if (l > room - 5 || d[v + 4] == 2) return false;
      n = 5 + std::size_t{l};
      break;
    }
    default:
      return false;
  }
  if (n > room) return false;
  e.value = v;
  e.next = v + n;
  return true;
}

}  // namespace

bool ScanBsonElement(const std::uint8_t* d, std::size_t len, std::size_t o, BsonElementSpan& e) {
  return scanElement(d, len, o, e);
}

namespace {

// The direct reader. Command documents hold a small set of element types:
// those are read straight from the bytes, every length checked against the
// enclosing document, without libbson's per-element calls. Whatever it is not
// sure of (the rarer types, a terminator before the end, anything that does
// not add up) makes it give up on the whole document, which is then read by
// the libbson walk above, so both always come to the same answer.
class DirectReader {
 public:
  // `d` holds `len` bytes: a document whose length field says `len`.
  static bool Read(const std::uint8_t* d, std::size_t len, BsonDoc* out, int depth, const TopLevelFilter* expand) {
    if (depth > kMaxBsonDepth || len < 5 || d[len - 1] != 0) return false;
    if (!out) return check(d, len, depth);
    // A pooled list has its room already: filled in place. A new one is
    // gathered in scratch first and then made at its exact size.
    if (out->empty() && out->capacity() >= kInPlace) return build(d, len, out, depth, expand);
    return gatherInScratch(depth, out, [&](BsonDoc* tmp) { return build(d, len, tmp, depth, expand); });
  }

 private:
  static constexpr std::size_t kInPlace = 4;

  static std::uint32_t u32(const std::uint8_t* p) { return loadU32(p); }
  static std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (std::uint64_t{u32(p + 4)} << 32); }

  // One element's layout: where its value starts and where the next element
  // does. False for what this reader leaves to libbson.
  struct Span {
    std::size_t value = 0, next = 0;
  };
  static bool element(const std::uint8_t* d, std::size_t len, std::size_t o, std::uint8_t& type,
                      std::string_view& name, Span& sp) {
    BsonElementSpan e;
    if (!scanElement(d, len, o, e)) return false;
    type = e.type;
    name = e.name;
    sp.value = e.value;
    sp.next = e.next;
    return true;
  }

  static bool check(const std::uint8_t* d, std::size_t len, int depth) {
    if (depth > kMaxBsonDepth) return false;
    std::size_t o = 4;
    while (o < len - 1) {
      std::uint8_t type = 0;
      std::string_view name;
      Span sp;
      if (!element(d, len, o, type, name, sp)) return false;
      if ((type == 0x03 || type == 0x04) && !check(d + sp.value, sp.next - sp.value, depth + 1)) return false;
      o = sp.next;
    }
    return o == len - 1;
  }

  static bool build(const std::uint8_t* d, std::size_t len, BsonDoc* out, int depth, const TopLevelFilter* expand) {
    std::size_t o = 4;
    while (o < len - 1) {
      if (!withinBudget()) return false;
      // Filled where it lies; a failed read leaves the list to be thrown away.
      BsonElement& e = out->emplace_back();
      std::uint8_t type = 0;
      Span sp;
      if (!element(d, len, o, type, e.name, sp)) return false;
      BsonValue& v = e.value;
      v.type = static_cast<BsonType>(type);
      const std::uint8_t* p = d + sp.value;
      switch (v.type) {
        case BsonType::kDouble:
          std::memcpy(&v.d, p, 8);
          break;
        case BsonType::kDateTime:
        case BsonType::kInt64:
          v.i = static_cast<std::int64_t>(u64(p));
          break;
        case BsonType::kTimestamp:
          v.tsI = u32(p);
          v.tsT = u32(p + 4);
          break;
        case BsonType::kInt32:
          v.i = static_cast<std::int32_t>(u32(p));
          break;
        case BsonType::kBool:
          v.i = p[0];
          break;
        case BsonType::kObjectId:
          v.str = view(reinterpret_cast<const char*>(p), 12);
          break;
        case BsonType::kDecimal128:
          v.str = view(reinterpret_cast<const char*>(p), 16);
          break;
        case BsonType::kString:
        case BsonType::kSymbol:
        case BsonType::kJavaScript:
          v.str = view(reinterpret_cast<const char*>(p + 4), u32(p) - 1);
          break;
        case BsonType::kBinary:
          v.subtype = p[4];
          v.str = view(reinterpret_cast<const char*>(p + 5), u32(p));
          break;
        case BsonType::kDocument:
        case BsonType::kArray: {
          const std::size_t l = sp.next - sp.value;
          if (expand && !expand->Builds(e.name)) {
            if (!check(p, l, depth + 1)) return false;
            break;
          }
          thread_local DocPool pool;
          v.doc = pool.Take();
          const bool ok = Read(p, l, v.doc.get(), depth + 1, nullptr);
          pool.LetGo(v.doc);
          if (!ok) return false;
          break;
        }
        default:
          break;
      }
      o = sp.next;
    }
    return o == len - 1;
  }
};

}  // namespace

std::optional<std::int64_t> BsonValue::AsInt() const {
  switch (type) {
    case BsonType::kInt32:
    case BsonType::kInt64:
      return i;
    case BsonType::kDouble:
      if (d != d || d > 9.2e18 || d < -9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    default:
      return std::nullopt;
  }
}

std::optional<std::int32_t> PeekBsonLength(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t n = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
                    (std::uint32_t{bytes[3]} << 24);
  return static_cast<std::int32_t>(n);
}

bool TopLevelFilter::Builds(std::string_view name) const {
  if (skip && skip(name, context)) return false;
  if (only.empty()) return true;
  for (auto n : only) {
    if (n == name) return true;
  }
  return false;
}

namespace {

// The length a document at the start of `bytes` claims, when it is more than
// an empty header and fits in `bytes`; clears `used` first.
std::optional<std::size_t> wholeDocLength(std::span<const std::uint8_t> bytes, std::size_t* used) {
  if (used) *used = 0;
  const auto len = PeekBsonLength(bytes);
  if (!len || *len <= 4 || static_cast<std::size_t>(*len) > bytes.size()) return std::nullopt;
  return static_cast<std::size_t>(*len);
}

}  // namespace

std::optional<BsonDoc> ParseBson(std::span<const std::uint8_t> bytes, std::size_t* used) {
  return ParseBsonTop(bytes, used, nullptr);
}

std::optional<BsonDoc> ParseBsonTop(std::span<const std::uint8_t> bytes, std::size_t* used,
                                    const TopLevelFilter* filter) {
  const auto len = wholeDocLength(bytes, used);
  if (!len) return std::nullopt;
  // A top-level list lives as long as one message is worked on: it is
  // filled in place in room for a typical command rather than gathered and
  // copied at its exact size.
  BsonDoc doc;
  doc.reserve(8);
  tBuilt = 0;
  if (DirectReader::Read(bytes.data(), *len, &doc, 1, filter)) {
    if (used) *used = *len;
    return doc;
  }
  // Past the bound libbson would build the same elements to the same end:
  // not read twice.
  if (tBuilt > kMaxBsonElements) return std::nullopt;
  return ParseBsonLibbson(bytes, used, filter);
}

std::optional<BsonDoc> ParseBsonLibbson(std::span<const std::uint8_t> bytes, std::size_t* used,
                                        const TopLevelFilter* filter) {
  const auto len = wholeDocLength(bytes, used);
  if (!len) return std::nullopt;
  bson_t b;
  if (!bson_init_static(&b, bytes.data(), *len)) return std::nullopt;
  // libbson's iterator checks every length against the bytes present; the
  // walk itself caps the depth before libbson's recursive validator could be
  // fed a hostile nesting. Names and strings may carry any bytes, as the
  // server accepts them; the renderers escape what they print.
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return std::nullopt;
  BsonDoc doc;
  tBuilt = 0;
  if (!fillOnce(&it, &doc, 1, filter)) return std::nullopt;
  if (used) *used = *len;
  return doc;
}

bool CheckBson(std::span<const std::uint8_t> bytes, std::size_t* used) {
  const auto len = wholeDocLength(bytes, used);
  if (!len) return false;
  bool ok = DirectReader::Read(bytes.data(), *len, nullptr, 1, nullptr);
  if (!ok) {
    // What the direct reader leaves to libbson, libbson decides, as when
    // the document is built.
    bson_t b;
    bson_iter_t it;
    ok = bson_init_static(&b, bytes.data(), *len) && bson_iter_init(&it, &b) && fill(&it, nullptr, 1);
  }
  if (ok && used) *used = *len;
  return ok;
}

const BsonElement* Find(const BsonDoc& doc, std::string_view name) {
  for (const auto& e : doc) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const char* BsonTypeName(BsonType t) {
  switch (t) {
    case BsonType::kDouble: return "double";
    case BsonType::kString: return "string";
    case BsonType::kDocument: return "document";
    case BsonType::kArray: return "array";
    case BsonType::kBinary: return "binary";
    case BsonType::kUndefined: return "undefined";
    case BsonType::kObjectId: return "objectId";
    case BsonType::kBool: return "bool";
    case BsonType::kDateTime: return "date";
    case BsonType::kNull: return "null";
    case BsonType::kRegex: return "regex";
    case BsonType::kDbPointer: return "dbPointer";
    case BsonType::kJavaScript: return "javascript";
    case BsonType::kSymbol: return "symbol";
    case BsonType::kCodeWithScope: return "javascriptWithScope";
    case BsonType::kInt32: return "int32";
    case BsonType::kTimestamp: return "timestamp";
    case BsonType::kInt64: return "int64";
    case BsonType::kDecimal128: return "decimal128";
    case BsonType::kMaxKey: return "maxKey";
    case BsonType::kMinKey: return "minKey";
  }
  return "unknown";
}

}  // namespace qz::mongo
