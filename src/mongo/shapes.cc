#include "mongo/shapes.h"

#include <cstring>
#include <functional>
#include <vector>

#include "mongo/bson.h"
#include "mongo/text.h"
#include "mongo/walk.h"

namespace qz::mongo {

namespace {

// Shapes and digests past these are not kept: a slot stays small whatever
// arrives, and such requests are rare.
constexpr std::size_t kMaxKey = 2048;
constexpr std::size_t kMaxQuery = 2048;

bool equalsLower(std::string_view raw, std::string_view lower) {
  if (raw.size() != lower.size()) return false;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    char c = raw[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

void appendU32(std::string& key, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Appends the shape of the document of `len` bytes at `d` (`len` >= 5, its
// last byte 0): each element's type and name, nested documents in place, 0
// at the end. False for anything the direct
// reader would not accept (the full reading then decides) and for a shape
// too long to keep.
bool appendShape(const std::uint8_t* d, std::size_t len, int depth, std::string& key) {
  if (depth > kMaxBsonDepth) return false;
  std::size_t o = 4;
  BsonElementSpan e;
  for (; o < len - 1; o = e.next) {
    if (!ScanBsonElement(d, len, o, e)) return false;
    key += static_cast<char>(e.type);
    key += e.name;
    key += '\0';
    if (e.type == static_cast<std::uint8_t>(BsonType::kDocument) ||
        e.type == static_cast<std::uint8_t>(BsonType::kArray)) {
      if (!appendShape(d + e.value, e.next - e.value, depth + 1, key)) return false;
    }
    if (key.size() > kMaxKey) return false;
  }
  key += '\0';
  return true;
}

class ShapeCache {
 public:
  const WalkedShape* Find(const std::string& key) {
    const Slot& s = slot(key);
    return s.used && s.key == key ? &s.walked : nullptr;
  }
  void Keep(const std::string& key, const WalkedShape& walked) {
    Slot& s = slot(key);
    s.key.assign(key);
    s.walked = walked;
    s.used = true;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    bool used = false;
    std::string key;
    WalkedShape walked;
  };
  Slot& slot(const std::string& key) { return slots_[std::hash<std::string_view>{}(key) % kSlots]; }
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

ShapeCache& cache() {
  thread_local ShapeCache c;
  return c;
}

}  // namespace

bool ProbeShape(std::span<const std::uint8_t> payload, const DecoderConfig& cfg, DigestLevels levels,
                std::string& key, ShapeProbe& out) {
  key.clear();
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

  // The top level: the command, "$db", and the names whose values the walk
  // reads (comments), before anything is written.
  bool first = true;
  bool sawDb = false;
  BsonElementSpan e;
  for (std::size_t o = 4; o < bodyLen - 1; o = e.next) {
    if (!ScanBsonElement(d, bodyLen, o, e)) return false;
    if (first) {
      first = false;
      std::string_view n = TrimSpace(e.name);
      if (!n.empty() && n.front() == '_') n.remove_prefix(1);
      if (equalsLower(n, "$query") || equalsLower(n, "query") || equalsLower(n, "$msg")) return false;
      std::string lower(n);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (const MongoMethodDesc* m = LookupCommand(lower); m && (m->ArgsExtractor || m->CollExtractor)) return false;
    }
    const std::string_view n = TrimSpace(e.name);
    if (equalsLower(n, "comment") || equalsLower(n, "$comment")) return false;
    if (!sawDb && e.name == "$db") {
      if (e.type != static_cast<std::uint8_t>(BsonType::kString)) return false;
      sawDb = true;
      out.database = std::string_view(reinterpret_cast<const char*>(d + e.value + 4), e.next - e.value - 5);
    }
  }
  if (first || !sawDb) return false;

  // The settings the walk reads, then the shape, then the first value when
  // it is a string (the collection of most commands).
  key += static_cast<char>(levels.Sort);
  key += static_cast<char>(levels.Strip);
  appendU32(key, cfg.maxDigestLength);
  for (const auto& pfx : cfg.collapsiblePrefixes) {
    key += pfx;
    key += '\0';
  }
  key += '\x01';
  if (!appendShape(d, bodyLen, 1, key)) return false;
  ScanBsonElement(d, bodyLen, 4, e);
  if (e.type == static_cast<std::uint8_t>(BsonType::kString)) {
    const std::size_t n = e.next - e.value - 4;
    appendU32(key, n);
    key.append(reinterpret_cast<const char*>(d + e.value + 4), n);
  }
  if (key.size() > kMaxKey) return false;
  out.bodyOffset = body;
  return true;
}

const WalkedShape* FindShape(const std::string& key) { return cache().Find(key); }

void KeepShape(const std::string& key, const WalkedShape& walked) {
  if (walked.method.empty() || walked.query.size() > kMaxQuery) return;
  cache().Keep(key, walked);
}

}  // namespace qz::mongo
