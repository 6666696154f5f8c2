/*
 * Turns a parsed request document into the digest, method, collection and tags of a query, and
 * answers an event's questions about its full text, raw bytes and slowness. getQueryFromDoc does
 * the first by handing the document to ParseBSON. The event methods work from uncookedText: Text
 * renders it on demand and Internal copies the raw bytes out of it. The slow threshold is one
 * process-wide atomic, while ArgsString prints decoded arguments for people to read.
 */
#include "mongo/event.h"

#include <atomic>

#include "mongo/framing.h"
#include "mongo/walk.h"

namespace qz::mongo {

namespace {

// Kept as a plain nanosecond count, one second at start. SlowQueryFlag compares strictly, so an
// operation of exactly 1,000,000,000 ns is not slow.
std::atomic<std::int64_t> g_slowNs{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

// Merges several lambdas into one visitor for std::visit; an alternative of OpArgs that no lambda
// accepts fails to compile.
template <class... T>
struct overloaded : T... {
  using T::operator()...;
};
template <class... T>
overloaded(T...) -> overloaded<T...>;

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; line breaks and control bytes pass
// through unchanged.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tagsText(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += "Tag{Name:" + quote(tags[i].Name) + ", Value:" + quote(tags[i].Value) + "}";
  }
  return out + "]";
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Callers such as Digest() return a reference, so the string must outlive them: hence a static.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Relaxed is enough because the number stands alone: no other data is published through it.
Duration SlowThreshold() { return Duration(g_slowNs.load(std::memory_order_relaxed)); }

Duration SetSlowThreshold(Duration d) { return Duration(g_slowNs.exchange(d.count())); }

const std::string& QueryEvent::Text() {
  if (text.empty() && uncookedText) {
    text = uncookedText->String();
    // A failed rendering drops the source, so later calls do not try again and TextIsEmpty turns
    // true. After a success the source stays, and Internal still works.
    if (text.empty()) uncookedText.reset();
  }
  return text;
}

std::optional<std::map<std::string, std::vector<std::uint8_t>>> QueryEvent::Internal() const {
  // Looks at BsonBin only: an event whose stringer holds just BsonD or OpMsg gives nullopt.
  if (!uncookedText || uncookedText->BsonBin.empty()) return std::nullopt;
  std::map<std::string, std::vector<std::uint8_t>> m;
  m["bson"].assign(uncookedText->BsonBin.begin(), uncookedText->BsonBin.end());
  if (!collection.empty()) m["collection"].assign(collection.begin(), collection.end());
  if (itsAfind) m["find"] = {1};
  return m;
}

// A null document means the parse failed, and method stays unset. The used field is left to the
// caller, as getQuery does.
QueryInfo getQueryFromDoc(BsonDoc* doc, bool find, const DecoderConfig& cfg, const DigestLevels* levels) {
  QueryInfo q;
  if (!doc) {
    q.query = "corrupt query";
    return q;
  }
  if (doc->empty()) {
    q.query = find ? "find()" : "{}";
    q.method = find ? "find" : "other";
    return q;
  }
  // Room for a typical digest at once, rather than growing it piece by piece.
  q.query.reserve(256);
  // The digest is written straight into q.query; the remaining results come back in w and are
  // moved out.
  WalkResult w = ParseBSON(*doc, q.query, find, cfg, levels);
  q.collection = std::move(w.Collection);
  q.method = std::move(w.Method);
  q.args = std::move(w.Args);
  q.tags = std::move(w.Tags);
  q.wrapped = std::move(w.Wrapped);
  q.truncated = w.Truncated;
  return q;
}

std::string ArgsString(const OpArgs& a) {
  return std::visit(
      overloaded{
          [](const std::monostate&) { return std::string("<nil>"); },
          [](const opQuery& q) {
            // The raw document is shown by its size only, which keeps binary data out of the
            // output.
            return "opQuery{database:" + quote(q.database) + ", collection:" + quote(q.collection) +
                   ", method:" + quote(q.method) + ", args:" + quote(q.args) + ", query:" + quote(q.query) +
                   ", fields:" + quote(q.fields) + ", wrapped:" + quote(q.wrapped) +
                   ", digestTruncated:" + boolText(q.digestTruncated) + ", bson:" + std::to_string(q.bson.size()) +
                   " bytes, tags:" + tagsText(q.tags) + ", find:" + boolText(q.find) + "}";
          },
          [](const opDbCommand& c) {
            return "opDbCommand{database:" + quote(c.database) + ", collection:" + quote(c.collection) +
                   ", command:" + quote(c.command) + ", queryDigest:" + quote(c.queryDigest) +
                   ", args:" + quote(c.args) + ", wrapped:" + quote(c.wrapped) +
                   ", digestTruncated:" + boolText(c.digestTruncated) + ", tags:" + tagsText(c.tags) + "}";
          },
          [](const opInsert& i) { return "opInsert{collection:" + quote(i.collection) + "}"; },
          [](const opUpdate& u) {
            return "opUpdate{collection:" + quote(u.collection) + ", selector:" + quote(u.selector) +
                   ", update:" + quote(u.update) + "}";
          },
          [](const opDelete& d) {
            return "opDelete{collection:" + quote(d.collection) + ", condition:" + quote(d.condition) +
                   ", singleRow:" + boolText(d.singleRow) + "}";
          },
          [](const opGetMore& g) {
            return "opGetMore{collection:" + quote(g.collection) + ", cursorID:" + std::to_string(g.cursorID) +
                   "}";
          },
          [](const opKillCursors& k) {
            std::string ids;
            for (std::size_t i = 0; i < k.cursorID.size(); ++i) ids += (i ? ", " : "") + std::to_string(k.cursorID[i]);
            return "opKillCursors{cursorID:[]uint64{" + ids + "}}";
          },
          [](const opReply& r) {
            return "opReply{errorCode:" + quote(r.errorCode) + ", warnCode:" + quote(r.warnCode) +
                   ", cursorID:" + std::to_string(r.cursorID) + "}";
          },
          [](const opDbCommandreply& r) {
            return "opDbCommandreply{errorCode:" + quote(r.errorCode) + ", warnings:" + boolText(r.warnings) +
                   "}";
          },
      },
      a);
}

}  // namespace qz::mongo
