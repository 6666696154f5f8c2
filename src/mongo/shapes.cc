#include "mongo/shapes.h"

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "mongo/bson.h"
#include "mongo/text.h"
#include "mongo/walk.h"

namespace qz::mongo {

namespace {

// Shapes and digests past these are not kept: a slot stays small whatever
// arrives (512 slots of at most 2 KiB), and such requests are rare.
constexpr std::size_t kMaxKey = 1024;
constexpr std::size_t kMaxQuery = 1024;

bool equalsLower(std::string_view raw, std::string_view lower) {
  if (raw.size() != lower.size()) return false;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    char c = raw[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// The shape is written through a pointer into room made once: most of it
// is a type byte, a name and its end, and growing the string byte by byte
// costs more than the scan.
class KeyWriter {
 public:
  explicit KeyWriter(std::string& buffer) {
    if (buffer.size() < kMaxKey) buffer.resize(kMaxKey);
    start_ = w_ = buffer.data();
    end_ = w_ + kMaxKey;
  }
  // False once the shape no longer fits.
  bool Byte(char c) {
    if (w_ == end_) return false;
    *w_++ = c;
    return true;
  }
  bool Bytes(const void* p, std::size_t n) {
    if (n == 0) return true;  // an empty view may have no address at all
    if (static_cast<std::size_t>(end_ - w_) < n) return false;
    std::memcpy(w_, p, n);
    w_ += n;
    return true;
  }
  bool Text(std::string_view t) { return Bytes(t.data(), t.size()); }
  bool U32(std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    return Bytes(&v, sizeof v);
  }
  // What was written.
  std::string_view Key() const { return std::string_view(start_, static_cast<std::size_t>(w_ - start_)); }

 private:
  char* start_;
  char* w_;
  char* end_;
};

// What the top level must show for the walk to read nothing but the shape.
struct TopLevel {
  bool first = true;
  bool sawDb = false;
  std::string_view database;
  bool refused = false;
  bool readsCollection = false;
  bool sawCollection = false;
  std::string_view collection;  // the first "collection" when a string (with its end)

  void See(const std::uint8_t* d, const BsonElementSpan& e) {
    if (first) {
      first = false;
      const std::string lower = CommandName(e.name);
      if (lower == "$query" || lower == "query" || lower == "$msg") {
        refused = true;
        return;
      }
      const MongoMethodDesc* m = LookupCommand(lower);
      if (m && m->ArgsExtractor) refused = true;
      // The collection extractor (getMore) reads the first "collection".
      readsCollection = m && m->CollExtractor;
    }
    if (!sawCollection && e.name == "collection") {
      sawCollection = true;
      if (e.type == static_cast<std::uint8_t>(BsonType::kString)) {
        collection = std::string_view(reinterpret_cast<const char*>(d + e.value + 4), e.next - e.value - 4);
      }
    }
    const std::string_view n = TrimSpace(e.name);
    if (equalsLower(n, "comment") || equalsLower(n, "$comment")) refused = true;
    if (!sawDb && e.name == "$db") {
      if (e.type != static_cast<std::uint8_t>(BsonType::kString)) {
        refused = true;
        return;
      }
      sawDb = true;
      database = std::string_view(reinterpret_cast<const char*>(d + e.value + 4), e.next - e.value - 5);
    }
  }
};

// Writes the shape of the document of `len` bytes at `d` (`len` >= 5, its
// last byte 0): each element's type and name, nested documents in place, 0
// at the end. False for anything the direct reader would not accept (the
// full reading then decides), for a shape too long to keep, and when the
// top level (given `top`) refuses.
bool writeShape(const std::uint8_t* d, std::size_t len, int depth, KeyWriter& key, TopLevel* top) {
  if (depth > kMaxBsonDepth) return false;
  std::size_t o = 4;
  BsonElementSpan e;
  for (; o < len - 1; o = e.next) {
    if (!ScanBsonElement(d, len, o, e)) return false;
    if (top) {
      top->See(d, e);
      if (top->refused) return false;
    }
    if (!key.Byte(static_cast<char>(e.type)) || !key.Text(e.name) || !key.Byte('\0')) return false;
    if (e.type == static_cast<std::uint8_t>(BsonType::kDocument) ||
        e.type == static_cast<std::uint8_t>(BsonType::kArray)) {
      if (!writeShape(d + e.value, e.next - e.value, depth + 1, key, nullptr)) return false;
    }
  }
  return key.Byte('\0');
}

// Set-associative: a shape competes for its set's few places only, the one
// used longest ago making room; a service's few hundred shapes then stay.
class ShapeCache {
 public:
  const WalkedShape* Find(std::string_view key) {
    const std::size_t h = hash(key);
    for (Slot& s : set(h)) {
      if (s.used && s.hash == h && s.key == key) {
        s.lastUse = ++tick_;
        return &s.walked;
      }
    }
    return nullptr;
  }
  void Keep(std::string_view key, const WalkedShape& walked) {
    const std::size_t h = hash(key);
    std::span<Slot> ways = set(h);
    Slot* room = &ways[0];
    for (Slot& s : ways) {
      if (!s.used) {
        room = &s;
        break;
      }
      if (s.lastUse < room->lastUse) room = &s;
    }
    room->key.assign(key);
    room->hash = h;
    room->walked = walked;
    room->used = true;
    room->lastUse = ++tick_;
  }

 private:
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kWays = 4;
  struct Slot {
    bool used = false;
    std::size_t hash = 0;
    std::uint64_t lastUse = 0;
    std::string key;
    WalkedShape walked;
  };
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::span<Slot> set(std::size_t h) { return std::span<Slot>(slots_).subspan((h % kSets) * kWays, kWays); }
  std::vector<Slot> slots_ = std::vector<Slot>(kSets * kWays);
  std::uint64_t tick_ = 0;
};

ShapeCache& cache() {
  thread_local ShapeCache c;
  return c;
}

}  // namespace

bool ProbeShape(std::span<const std::uint8_t> payload, const DecoderConfig& cfg, DigestLevels levels,
                std::string& buffer, ShapeProbe& out) {
  // The sections as the full reading walks them: only a single body, and
  // fewer than 5 bytes (a checksum) after it.
  if (payload.size() < 4) return false;
  std::size_t p = 4;
  std::size_t body = 0, bodyLen = 0;
  while (payload.size() - p >= 5) {
    if (payload[p] != 0 || body != 0) return false;
    const auto len = PeekBsonLength(payload.subspan(p + 1));
    if (!len || *len <= 4 || static_cast<std::size_t>(*len) > payload.size() - p - 1) return false;
    body = p + 1;
    bodyLen = static_cast<std::size_t>(*len);
    p += 1 + bodyLen;
  }
  if (body == 0) return false;
  const std::uint8_t* d = payload.data() + body;
  if (d[bodyLen - 1] != 0) return false;

  // The settings the walk reads, the shape, then the first value when it is
  // a string (the collection of most commands).
  KeyWriter w(buffer);
  w.U32(static_cast<std::uint32_t>(levels.Sort));
  w.U32(static_cast<std::uint32_t>(levels.Strip));
  w.U32(cfg.maxDigestLength);
  if (!w.U32(cfg.collapsiblePrefixes.size())) return false;
  for (const auto& pfx : cfg.collapsiblePrefixes) {
    if (!w.U32(pfx.size()) || !w.Text(pfx)) return false;
  }
  TopLevel top;
  if (!writeShape(d, bodyLen, 1, w, &top) || top.first || !top.sawDb) return false;
  BsonElementSpan e;
  ScanBsonElement(d, bodyLen, 4, e);
  if (e.type == static_cast<std::uint8_t>(BsonType::kString)) {
    const std::size_t n = e.next - e.value - 4;
    if (!w.U32(n) || !w.Bytes(d + e.value + 4, n)) return false;
  }
  if (top.readsCollection) {
    // Absent, or not a string: no length a string can have.
    const std::size_t n = top.collection.empty() ? 0xFFFFFFFFu : top.collection.size();
    if (!w.U32(n) || !w.Text(top.collection)) return false;
  }
  out.key = w.Key();
  out.bodyOffset = body;
  out.database = top.database;
  return true;
}

const WalkedShape* FindShape(std::string_view key) { return cache().Find(key); }

void KeepShape(std::string_view key, const WalkedShape& walked) {
  if (walked.method.empty() || walked.query.size() > kMaxQuery) return;
  cache().Keep(key, walked);
}

}  // namespace qz::mongo
