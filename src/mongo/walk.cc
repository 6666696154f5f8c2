#include "mongo/walk.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "core/sync.h"
#include "log/log.h"
#include "mongo/digest.h"

namespace qz::mongo {

namespace {

using Prefixes = std::span<const std::string>;

// Command names missing from the table and extractor explanations already
// logged: each is logged once per process.
core::Mutex g_loggedMu;
std::set<std::string> g_loggedUnknown QZ_GUARDED_BY(g_loggedMu);
std::set<std::string> g_loggedArgs QZ_GUARDED_BY(g_loggedMu);
// Names come from the network: past this many remembered names nothing new is
// logged, so a client inventing commands cannot grow the sets without bound.
constexpr std::size_t kMaxLoggedNames = 1024;
constexpr std::size_t kMaxLoggedNameLength = 256;

// True the first time `name` is seen while the set has room.
bool firstSighting(std::set<std::string>& seen, const std::string& name) {
  if (seen.size() >= kMaxLoggedNames) return false;
  return seen.insert(name.substr(0, kMaxLoggedNameLength)).second;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isByteList(const BsonValue& v) {
  return v.type == BsonType::kBinary && (v.subtype == 0 || v.subtype == 2);
}

bool isDocument(const BsonValue& v) { return v.type == BsonType::kDocument && v.doc; }
bool isArray(const BsonValue& v) { return v.type == BsonType::kArray && v.doc; }

std::string debugDoc(const BsonDoc& doc) {
  std::string s;
  if (!AppendExtJsonDoc(s, doc)) s = "<unrenderable>";
  return s;
}

// Last element of that name (repeated names: the last wins, as a map would).
const BsonElement* findLast(const BsonDoc& doc, std::string_view name) {
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// Element order for sorting without touching the (shared) nested documents.
std::vector<const BsonElement*> ordered(const BsonDoc& doc, bool sort) {
  std::vector<const BsonElement*> out;
  out.reserve(doc.size());
  for (const auto& e : doc) out.push_back(&e);
  if (sort) {
    std::stable_sort(out.begin(), out.end(),
                     [](const BsonElement* a, const BsonElement* b) { return a->name < b->name; });
  }
  return out;
}

bool parseRec(const BsonDoc& doc, std::string& buf, bool sort, bool descend, int depth, Prefixes pfx);

// Items of an array: documents rendered, "?" at the first other item (or for
// an empty array).
bool writeArray(const BsonDoc& items, std::string& buf, bool sort, bool descend, int depth, Prefixes pfx) {
  if (items.empty()) {
    buf += '?';
    return true;
  }
  bool first = true;
  for (const auto& item : items) {
    if (!first) buf += ", ";
    first = false;
    if (!isDocument(item.value)) {
      buf += '?';
      break;
    }
    if (!parseRec(*item.value.doc, buf, sort, descend, depth + 1, pfx)) return false;
  }
  return true;
}

bool isDbName(std::string_view n) {
  return n.size() == 3 && n[0] == '$' && (n[1] == 'd' || n[1] == 'D') && (n[2] == 'b' || n[2] == 'B');
}

// Whether a field whose (trimmed) name `name` was written `written` is left
// out. "$db" is written "$?", as is every "$" name spelt in the letters a-f
// alone: of those only "$db" is left out ("$add" is an operator).
bool leftOut(std::string_view written, std::string_view name) {
  return IsSkippedField(written) && (written != "$?" || isDbName(name));
}

// Appends ", " (unless first) and the normalised name; false, with nothing
// appended, when the name is one of the skipped ones.
bool appendName(std::string& buf, std::string_view raw, bool first, Prefixes pfx) {
  const std::size_t mark = buf.size();
  if (!first) buf += ", ";
  const std::size_t at = buf.size();
  const std::string_view name = TrimSpace(raw);
  AppendDigestString(buf, name, pfx);
  const std::string_view written = std::string_view(buf).substr(at);
  if (leftOut(written, name)) {
    buf.resize(mark);
    return false;
  }
  return true;
}

bool parseRecElement(const BsonElement* e, std::string& buf, bool sort, bool descend, int depth, bool& first,
                     Prefixes pfx) {
  if (!appendName(buf, e->name, first, pfx)) return true;
  first = false;
  buf += ':';
  if (descend && isArray(e->value)) return writeArray(*e->value.doc, buf, sort, descend, depth, pfx);
  if (descend && isDocument(e->value)) return parseRec(*e->value.doc, buf, sort, descend, depth + 1, pfx);
  buf += '?';
  return true;
}

bool parseRec(const BsonDoc& doc, std::string& buf, bool sort, bool descend, int depth, Prefixes pfx) {
  if (depth > kMaxBsonDepth) return false;
  buf += '{';
  bool first = true;
  if (!sort) {
    for (const BsonElement& e : doc) {
      if (!parseRecElement(&e, buf, sort, descend, depth, first, pfx)) return false;
    }
    buf += '}';
    return true;
  }
  // Nested documents are small: ordered on the stack when they fit.
  constexpr std::size_t kSmall = 16;
  if (doc.size() <= kSmall) {
    std::array<const BsonElement*, kSmall> order;
    std::size_t n = 0;
    for (const auto& e : doc) {
      std::size_t j = n++;
      for (; j > 0 && e.name < order[j - 1]->name; --j) order[j] = order[j - 1];
      order[j] = &e;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!parseRecElement(order[k], buf, sort, descend, depth, first, pfx)) return false;
    }
    buf += '}';
    return true;
  }
  for (const BsonElement* e : ordered(doc, sort)) {
    if (!parseRecElement(e, buf, sort, descend, depth, first, pfx)) return false;
  }
  buf += '}';
  return true;
}

// Names already written at the top level, kept as places in the digest
// being written (which only grows past them). Commands have a handful of
// arguments: those are compared in one flat list; only a document with many
// top-level names falls back to a tree.
class WrittenNames {
 public:
  explicit WrittenNames(const std::string& buf) : buf_(buf) {}

  // False when the name at [at, at+len) of the digest was there already.
  bool Insert(std::size_t at, std::size_t len) {
    const std::string_view name = text({at, len});
    if (!many_.empty()) return many_.emplace(name).second;
    for (std::size_t k = 0; k < n_; ++k) {
      if (text(few_[k]) == name) return false;
    }
    if (n_ < kFew) {
      few_[n_++] = {at, len};
      return true;
    }
    for (const auto& p : few_) many_.emplace(text(p));
    return many_.emplace(name).second;
  }

 private:
  struct Place {
    std::size_t at, len;
  };
  std::string_view text(Place p) const { return std::string_view(buf_).substr(p.at, p.len); }

  static constexpr std::size_t kFew = 32;
  const std::string& buf_;
  std::array<Place, kFew> few_;
  std::size_t n_ = 0;
  std::set<std::string, std::less<>> many_;
};

std::string commandName(const BsonDoc& doc) { return CommandName(doc.front().name); }

}  // namespace

std::string CommandName(std::string_view firstName) {
  std::string n = lowerAscii(TrimSpace(firstName));
  if (!n.empty() && n.front() == '_') n.erase(0, 1);
  return n;
}

bool IsSkippedField(std::string_view n) {
  return n == "lsid" || n == "$clustertime" || n == "$db" || n == "$readpreference" || n == "$?";
}

bool WalkSkips(std::string_view raw, std::span<const std::string> prefixes) {
  const std::string_view name = TrimSpace(raw);
  thread_local std::string n;
  n.clear();
  AppendDigestString(n, name, prefixes);
  return leftOut(n, name);
}

bool parseBSONrec(const BsonDoc& doc, std::string& buf, bool sort, bool descend,
                  std::span<const std::string> prefixes) {
  return parseRec(doc, buf, sort, descend, 1, prefixes);
}

namespace {

// Whether a known command's arguments are sorted (and repeats dropped).
bool sortsArguments(const MongoMethodDesc& e, DigestLevels lv) {
  return lv.Sort >= kLevelEverything || (e.ItsAfind && lv.Sort >= kLevelAggressive) ||
         (!e.TroublesomeField.empty() && lv.Sort >= kLevelAggressive);
}

}  // namespace

bool KeepsFirstOfEachName(const BsonDoc& body, DigestLevels levels) {
  if (body.empty()) return false;
  const std::string n = commandName(body);
  // A wrapped command is decided by the inner one: not worth following here.
  if (n == "$query" || n == "query" || n == "$msg") return false;
  const MongoMethodDesc* e = LookupCommand(n);
  return !e || sortsArguments(*e, levels);
}

WalkResult ParseBSON(BsonDoc& doc, std::string& buf, bool findMode, const DecoderConfig& cfg,
                     const DigestLevels* levels) {
  buf.clear();
  const Prefixes pfx = cfg.collapsiblePrefixes;
  const DigestLevels lv = levels ? *levels : cfg.levels->Get();
  const int S = lv.Sort;
  const int T = lv.Strip;
  bool sortArgs = S >= kLevelAggressive;
  WalkResult r;
  std::string_view troublesome;

  if (!findMode) {
    if (doc.empty()) return {};
    std::string n = commandName(doc);
    while ((n == "$query" || n == "query") && isDocument(doc.front().value) && !doc.front().value.doc->empty()) {
      // Keep the inner list alive while its first element replaces ours.
      auto inner = doc.front().value.doc;
      doc.front() = inner->front();
      r.Wrapped = std::string(TrimSpace(doc.front().name));
      n = commandName(doc);
    }
    if (n == "$msg") return {};
    if (const MongoMethodDesc* e = LookupCommand(n)) {
      if (e->HasCollection) {
        if (e->CollExtractor) {
          r.Collection = e->CollExtractor(doc);
        } else if (doc.front().value.type == BsonType::kString) {
          r.Collection = std::string(TrimSpace(doc.front().value.str));
        }
        if (r.Collection.empty()) {
          buf.clear();
          if (log::Enabled(log::DEBUG)) log::Debugf("cannot get collection %#v", debugDoc(doc));
          return {};
        }
        AppendDigestString(buf, r.Collection, pfx);
        buf += '.';
      }
      if (e->ArgsExtractor) {
        ArgsResult a = e->ArgsExtractor(doc);
        if (!a.ok()) {
          buf.clear();
          core::MutexLock lock(g_loggedMu);
          if (firstSighting(g_loggedArgs, a.message())) {
            log::Warnf("invalid args for command [%s] err=%s", n, a.message());
          }
          return {};
        }
        r.Args = std::move(a).value();
      }
      sortArgs = sortsArguments(*e, lv);
      troublesome = e->TroublesomeField;
    } else {
      {
        core::MutexLock lock(g_loggedMu);
        if (firstSighting(g_loggedUnknown, n)) log::Println("Unknown method", n);
      }
      n = DigestString(n, pfx);
      sortArgs = true;
    }
    buf += n;
    buf += '(';
    doc.erase(doc.begin());
    r.Method = std::move(n);
  } else {
    buf += "find(";
    r.Method = "find";
  }

  // The arguments in walking order. A command has a handful: they are
  // ordered through pointers on the stack (a stable insertion sort), which
  // spares moving the elements themselves; a long list is sorted in place.
  constexpr std::size_t kFewArgs = 16;
  std::array<const BsonElement*, kFewArgs> few;
  const bool byPointer = doc.size() <= kFewArgs;
  if (byPointer) {
    std::size_t n = 0;
    for (const BsonElement& e : doc) {
      std::size_t j = n++;
      if (sortArgs) {
        for (; j > 0 && e.name < few[j - 1]->name; --j) few[j] = few[j - 1];
      }
      few[j] = &e;
    }
  } else if (sortArgs) {
    SortByName(doc);
  }
  WrittenNames written(buf);
  bool first = true;
  const BsonElement* previous = nullptr;
  for (std::size_t k = 0; k < doc.size(); ++k) {
    const BsonElement& e = byPointer ? *few[k] : doc[k];
    // Sorted, a repeat of the previous raw name ends as that one did:
    // skipped, or written once already.
    if (sortArgs && previous && previous->name == e.name) continue;
    previous = &e;
    // DigestString lowercases by itself, and its choices ignore case.
    const std::size_t mark = buf.size();
    if (!appendName(buf, e.name, first, pfx)) continue;
    const std::size_t nameAt = first ? mark : mark + 2;
    const std::string_view name = std::string_view(buf).substr(nameAt);
    if (sortArgs && !written.Insert(nameAt, name.size())) {
      buf.resize(mark);
      continue;
    }
    first = false;
    const bool isTroublesome = !troublesome.empty() && name == troublesome;
    const bool isComment = name == "comment";
    const bool isDollarComment = name == "$comment";
    buf += ':';  // `name` is not used past this point
    bool descend = true;
    bool nestedSort = false;
    const BsonValue& v = e.value;
    // A comment's tags are read whatever the digest keeps of its value.
    if (isDocument(v) && isDollarComment) {
      for (const auto& c : *v.doc) {
        if (c.value.type != BsonType::kString) continue;
        Tag t{cfg.NormaliseTagName(c.name), cfg.NormaliseTagValue(c.value.str)};
        if (!t.Name.empty() && !t.Value.empty()) r.Tags.push_back(std::move(t));
      }
    } else if (v.type == BsonType::kString && isComment) {
      addTags(r.Tags, v.str, cfg);
    }
    if (isTroublesome) {
      if (T >= kLevelAggressive) {
        buf += '?';
        continue;
      }
      descend = T == kLevelNone;
      nestedSort = S >= kLevelPolite;
    } else if (T >= kLevelEverything) {
      buf += '?';
      continue;
    }
    bool ok = true;
    if (isDocument(v) && isDollarComment) {
      buf += '?';
    } else if ((isArray(v) && isDollarComment) || isByteList(v)) {
      buf += '?';
    } else if (isArray(v)) {
      ok = writeArray(*v.doc, buf, nestedSort || sortArgs, descend, 1, pfx);
    } else if (isDocument(v)) {
      ok = parseRec(*v.doc, buf, nestedSort || sortArgs, descend, 2, pfx);
    } else {
      buf += '?';
    }
    if (!ok) {
      // Nested deeper than any valid document: corrupt.
      buf.clear();
      return {};
    }
  }

  const std::size_t L = cfg.maxDigestLength;
  if (buf.size() < L) {
    buf += ')';
  } else {
    buf.resize(L);
    r.Truncated = true;
  }
  return r;
}

void addTags(std::vector<Tag>& tags, std::string_view text, const DecoderConfig& cfg) {
  const std::string& d = cfg.tagDelimiters;
  if (d.size() != 2) return;
  const char kv = d[0];
  const char pair = d[1];
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(pair, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    const std::size_t at = piece.find(kv);
    if (at != std::string_view::npos && piece.find(kv, at + 1) == std::string_view::npos) {
      Tag t{cfg.NormaliseTagName(piece.substr(0, at)), cfg.NormaliseTagValue(piece.substr(at + 1))};
      if (!t.Name.empty() && !t.Value.empty()) tags.push_back(std::move(t));
    }
    start = end + 1;
  }
}

namespace {

core::Error badArgs(std::string why) { return core::Error(core::Code::kInvalidArgument, std::move(why)); }

}  // namespace

ArgsResult ArgsExtractor_killCursors(const BsonDoc& doc) {
  const BsonElement* c = findLast(doc, "cursors");
  if (!c) return badArgs("no cursors");
  if (!isArray(c->value)) return badArgs(log::Sprintf("cursors type %s", BsonTypeName(c->value.type)));
  std::string ids;
  for (const auto& item : *c->value.doc) {
    if (item.value.type != BsonType::kInt64) {
      return badArgs(log::Sprintf("cursor type %s", BsonTypeName(item.value.type)));
    }
    if (item.value.i < 0) continue;
    if (!ids.empty()) ids += ',';
    ids += std::to_string(item.value.i);
  }
  return ids;
}

ArgsResult ArgsExtractor_authenticate(const BsonDoc& doc) {
  const BsonElement* u = findLast(doc, "user");
  if (!u) return badArgs("no user");
  if (u->value.type != BsonType::kString) {
    return badArgs(log::Sprintf("user type %s", BsonTypeName(u->value.type)));
  }
  return std::string(TrimSpace(u->value.str));
}

ArgsResult ArgsExtractor_saslstart(const BsonDoc& doc) {
  const BsonElement* m = findLast(doc, "mechanism");
  if (!m) return badArgs("no mechanism");
  if (m->value.type != BsonType::kString) {
    return badArgs(log::Sprintf("unsupported mechanism type %s", BsonTypeName(m->value.type)));
  }
  const std::string_view mech = m->value.str;
  const BsonElement* p = findLast(doc, "payload");
  if (!p) return badArgs(std::string(mech) + " with no payload");
  if (p->value.type != BsonType::kString && !isByteList(p->value)) {
    return badArgs(log::Sprintf("%s with payload type %s", mech, BsonTypeName(p->value.type)));
  }
  const std::string_view payload = p->value.str;
  if (mech == "SCRAM-SHA-1") return ArgsExtractor_saslstart_ScramShaX(payload, "1");
  if (mech == "SCRAM-SHA-256") return ArgsExtractor_saslstart_ScramShaX(payload, "256");
  if (mech == "PLAIN") return ArgsExtractor_saslstart_Plain(payload);
  return badArgs("unsupported mechanism " + std::string(mech));
}

ArgsResult ArgsExtractor_saslstart_ScramShaX(std::string_view payload, std::string_view variant) {
  if (payload == "xxx") return std::string("censored");
  // The client-first message without an authorisation identity: n,,n=user,r=nonce
  const auto parts = SplitView(payload, ',');
  if (parts.size() == 4 && parts[0] == "n" && parts[1].empty() && parts[2].starts_with("n=") &&
      parts[3].starts_with("r=")) {
    return std::string(TrimSpace(parts[2].substr(2)));
  }
  return badArgs(log::Sprintf("SCRAM-SHA-%s with %d parts", variant, parts.size()));
}

ArgsResult ArgsExtractor_saslstart_Plain(std::string_view payload) {
  // The password part is never kept.
  const auto parts = SplitView(payload, '\0');
  if (parts.size() == 2 && !parts[0].empty()) return std::string(TrimSpace(parts[0]));
  if (parts.size() == 3 && !parts[0].empty() && parts[0] == parts[1]) {
    return std::string(TrimSpace(parts[0]));
  }
  return badArgs(log::Sprintf("PLAIN with %d parts", parts.size()));
}

std::string CollExtractor_getMore(BsonDoc& doc) {
  auto it = std::find_if(doc.begin(), doc.end(), [](const BsonElement& e) { return e.name == "collection"; });
  if (it == doc.end() || it->value.type != BsonType::kString) return {};
  std::string coll(TrimSpace(it->value.str));
  doc.erase(it);
  return coll;
}

}  // namespace qz::mongo
