#include "mongo/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace qz::mongo {

namespace {

bool isSep(unsigned char c) { return c == '$' || c == '-' || c == '.' || c == ':' || c == '_'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(unsigned char c) { return isLower(c) || isUpper(c); }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ladder of (sort, strip) pairs.
constexpr DigestLevels kRungs[] = {{2, 2}, {3, 2}, {3, 3}};
constexpr int kTopRung = 2;

int rungFor(DigestLevels l) {
  for (int r = 0; r <= kTopRung; ++r) {
    if (kRungs[r].Sort >= l.Sort && kRungs[r].Strip >= l.Strip) return r;
  }
  return kTopRung + 1;
}

}  // namespace

namespace {

// Writes the normalised name of `in` at `o`, which has room for in.size() + 1
// bytes; returns the bytes written.
std::size_t normaliseName(char* const o, std::string_view in, std::span<const std::string> prefixes) {
  const std::size_t n = in.size();
  std::size_t w = 0;
  auto done = [&] { return w; };
  bool afterSep = false;
  // After writing a separator at input position i: true when a collapsible
  // prefix now ends this name's output (and "?" was written).
  auto prefixHit = [&](std::size_t i) {
    if (prefixes.empty() || i + 1 >= n) return false;
    const std::string_view mine(o, w);
    for (const auto& p : prefixes) {
      if (endsWith(mine, p)) {
        o[w++] = '?';
        return true;
      }
    }
    return false;
  };
  // Most names are letters only: the leading run is copied and lowercased in
  // one go (nothing about letters depends on what came before them here).
  std::size_t i = 0;
  for (; i < n && isLetter(static_cast<unsigned char>(in[i])); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    o[w++] = static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c);
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (afterSep) {
      if (isSep(c)) {
        o[w++] = static_cast<char>(c);
        if (prefixHit(i)) return done();
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < n && isHex(static_cast<unsigned char>(in[j]))) ++j;
      if (j > i && (j == n || !isLetter(static_cast<unsigned char>(in[j])))) {
        o[w++] = '?';
        afterSep = j < n && isSep(static_cast<unsigned char>(in[j]));
        i = j;
        continue;
      }
    }
    if (isLower(c)) {
      o[w++] = static_cast<char>(c);
      afterSep = false;
    } else if (isUpper(c)) {
      o[w++] = static_cast<char>(c - 'A' + 'a');
      afterSep = false;
    } else if (isSep(c)) {
      o[w++] = static_cast<char>(c);
      if (prefixHit(i)) return done();
      afterSep = !(c == '_' && w == 1);
    } else {
      if (w == 0 || o[w - 1] != '?') o[w++] = '?';
      return done();
    }
    ++i;
  }
  return done();
}

}  // namespace

namespace {

// The same few field names come in every command: their normalised form is
// kept per thread, by the name's exact bytes, for the usual case without
// collapsible prefixes. A slot holds one name; a long name is never kept.
class NameCache {
 public:
  static constexpr std::size_t kMaxName = 30;

  // The kept form of `in`, when there is one.
  bool Find(std::string_view in, std::string_view& kept) {
    const Slot& s = slot(in);
    if (s.rawLen != in.size() || std::memcmp(s.raw, in.data(), in.size()) != 0) return false;
    kept = std::string_view(s.out, s.outLen);
    return true;
  }
  void Put(std::string_view in, std::string_view out) {
    Slot& s = slot(in);
    std::memcpy(s.raw, in.data(), in.size());
    s.rawLen = static_cast<std::uint8_t>(in.size());
    std::memcpy(s.out, out.data(), out.size());
    s.outLen = static_cast<std::uint8_t>(out.size());
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    std::uint8_t rawLen = 0xFF;  // no name is this long: empty
    std::uint8_t outLen = 0;
    char raw[kMaxName];
    char out[kMaxName + 1];
  };
  Slot& slot(std::string_view in) {
    std::size_t h = in.size();
    if (!in.empty()) {
      h = h * 131 + static_cast<unsigned char>(in[0]);
      h = h * 131 + static_cast<unsigned char>(in[in.size() / 2]);
      h = h * 131 + static_cast<unsigned char>(in.back());
    }
    return slots_[(h ^ (h >> 8)) % kSlots];
  }
  Slot slots_[kSlots];
};

}  // namespace

void AppendDigestString(std::string& out, std::string_view in, std::span<const std::string> prefixes) {
  if (prefixes.empty() && in.size() <= NameCache::kMaxName) {
    thread_local NameCache cache;
    if (std::string_view kept; cache.Find(in, kept)) {
      out.append(kept);
      return;
    }
    char tmp[NameCache::kMaxName + 1];
    const std::string_view made(tmp, normaliseName(tmp, in, prefixes));
    cache.Put(in, made);
    out.append(made);
    return;
  }
  // Every input byte gives at most one output byte, and the walk ends with
  // at most one more. Names are short: written on the stack and appended in
  // one go, rather than growing (and zeroing) the output twice.
  constexpr std::size_t kShort = 128;
  if (in.size() < kShort) {
    char tmp[kShort + 1];
    out.append(tmp, normaliseName(tmp, in, prefixes));
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + in.size() + 1);
  out.resize(start + normaliseName(out.data() + start, in, prefixes));
}

std::string DigestString(std::string_view in, std::span<const std::string> prefixes) {
  std::string out;
  out.reserve(in.size() + 1);
  AppendDigestString(out, in, prefixes);
  return out;
}

namespace {

std::uint64_t md5Id(std::string_view text);

// Applications send the same few statement shapes over and over: the last
// ids are kept per thread, by text, so most digests skip MD5 altogether.
// A slot is chosen by a hash of the text and holds one text; a long text is
// never kept.
class IdCache {
 public:
  std::uint64_t Get(std::string_view text) {
    if (text.size() > kMaxText) return md5Id(text);
    Slot& s = slot(text);
    if (s.text && *s.text == text) return s.id;
    s.id = md5Id(text);
    s.text = std::make_shared<const std::string>(text);
    return s.id;
  }

  SharedDigest GetShared(std::string&& text) {
    if (text.size() > kMaxText) {
      const std::uint64_t id = md5Id(text);
      return {id, std::make_shared<const std::string>(std::move(text))};
    }
    Slot& s = slot(text);
    if (!s.text || *s.text != text) {
      s.id = md5Id(text);
      s.text = std::make_shared<const std::string>(std::move(text));
    }
    return {s.id, s.text};
  }

 private:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kMaxText = 512;
  struct Slot {
    std::shared_ptr<const std::string> text;
    std::uint64_t id = 0;
  };
  Slot& slot(std::string_view text) { return slots_[std::hash<std::string_view>{}(text) % kSlots]; }
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

IdCache& idCache() {
  thread_local IdCache cache;
  return cache;
}

}  // namespace

std::uint64_t DigestId(std::string_view text) { return idCache().Get(text); }

SharedDigest DigestIdShared(std::string text) { return idCache().GetShared(std::move(text)); }

namespace {

std::uint64_t md5Id(std::string_view text) {
  // One fetched algorithm and one context per thread: MD5 runs for every
  // message, and OpenSSL's implicit fetch per call is costly.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  thread_local Ctx ctx;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || !ctx.c || !EVP_DigestInit_ex2(ctx.c, md, nullptr) ||
      !EVP_DigestUpdate(ctx.c, text.data(), text.size()) || !EVP_DigestFinal_ex(ctx.c, sum, &len) || len < 8) {
    return 0;
  }
  std::uint64_t id = 0;
  for (int k = 0; k < 8; ++k) id = (id << 8) | sum[k];
  return id;
}

}  // namespace

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || c == '?' || isLower(c)) {
      out.push_back(static_cast<char>(c));
    } else if (isUpper(c)) {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!inRun) {
      out.push_back('?');
    }
    inRun = digit;
  }
  return out;
}

void DigestLevelLadder::Set(int sort, int strip) {
  std::unique_lock lock(mu_);
  levels_ = DigestLevels{sort, strip};
  rung_ = rungFor(levels_);
}

DigestLevels DigestLevelLadder::Get() const {
  std::shared_lock lock(mu_);
  return levels_;
}

bool DigestLevelLadder::Increase() {
  std::unique_lock lock(mu_);
  if (rung_ >= kTopRung) return false;
  levels_ = kRungs[rung_ + 1];
  rung_ = rungFor(levels_);
  return true;
}

void DigestLevelLadder::Reset() { Set(kRungs[0].Sort, kRungs[0].Strip); }

int DigestLevelLadder::Rung() const {
  std::shared_lock lock(mu_);
  return rung_;
}

void SortByName(BsonDoc& doc) {
  // std::string_view compares bytes as unsigned char (char_traits<char>
  // compares via unsigned), shorter prefix first.
  // Names mostly differ in their first byte: deciding on it inline spares
  // a library call per comparison.
  auto less = [](const BsonElement& a, const BsonElement& b) {
    if (!a.name.empty() && !b.name.empty() && a.name[0] != b.name[0]) {
      return static_cast<unsigned char>(a.name[0]) < static_cast<unsigned char>(b.name[0]);
    }
    return a.name < b.name;
  };
  // Commands have a handful of arguments: an insertion sort (stable, in
  // place) spares the merge sort's buffer.
  if (doc.size() <= 16) {
    for (std::size_t i = 1; i < doc.size(); ++i) {
      if (!less(doc[i], doc[i - 1])) continue;
      BsonElement e = std::move(doc[i]);
      std::size_t j = i;
      for (; j > 0 && less(e, doc[j - 1]); --j) doc[j] = std::move(doc[j - 1]);
      doc[j] = std::move(e);
    }
    return;
  }
  // Longer lists are mostly the documents of one insert merged, which share
  // their field names: group equal names in the order first seen, sort the
  // distinct names, and lay the groups out in that order. The same result
  // as a stable sort, without comparing every repeat of a name again.
  std::unordered_map<std::string_view, std::uint32_t> groupOf;
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> group(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto [it, added] = groupOf.try_emplace(doc[i].name, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(doc[i].name);
    group[i] = it->second;
  }
  if (names.size() * 2 > doc.size()) {
    std::stable_sort(doc.begin(), doc.end(), less);
    return;
  }
  std::vector<std::uint32_t> byName(names.size());
  for (std::uint32_t g = 0; g < byName.size(); ++g) byName[g] = g;
  std::sort(byName.begin(), byName.end(), [&names](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = names[a], y = names[b];
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  });
  // Where each group starts in the sorted list.
  std::vector<std::size_t> start(names.size() + 1, 0);
  for (std::uint32_t g : group) ++start[g + 1];
  std::vector<std::size_t> at(names.size());
  std::size_t next = 0;
  for (std::uint32_t g : byName) {
    at[g] = next;
    next += start[g + 1];
  }
  BsonDoc out(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) out[at[group[i]]++] = std::move(doc[i]);
  doc = std::move(out);
}

}  // namespace qz::mongo
