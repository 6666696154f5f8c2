#include "mongo/handlers.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "log/log.h"
#include "mongo/tracker.h"
#include "mongo/text.h"
#include "mongo/shapes.h"
#include "mongo/walk.h"

namespace qz::mongo {

namespace {

// The reason given when a body is shorter than its fixed layout needs, or a name has no
// terminating NUL.
constexpr const char* kEOF = "EOF";

// A NUL-terminated name at `p`; advances past the NUL.
std::optional<std::string_view> readName(std::span<const std::uint8_t> b, std::size_t& p) {
  // This test keeps the subtraction in the next step from wrapping. On either failure p is left
  // where it was.
  if (p >= b.size()) return std::nullopt;
  const void* nul = std::memchr(b.data() + p, 0, b.size() - p);
  if (!nul) return std::nullopt;
  const std::size_t n = static_cast<const std::uint8_t*>(nul) - (b.data() + p);
  // The view points into the message bytes and copies nothing, so it must not outlive them;
  // handlers make strings from it before they store it.
  std::string_view s(reinterpret_cast<const char*>(b.data() + p), n);
  // The NUL lies inside the span, so p ends at most at b.size(), and callers can compute b.size()
  // - p without wrapping.
  p += n + 1;
  return s;
}

bool ieq(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for b. The casts matter because
  // tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes the record in place of the message's arguments.
template <class R>
core::Status put(OpArgs& out, R&& r) {
  // Emplacing replaces whatever alternative was held, and the type chosen here is the one the
  // processor must ask std::get for.
  out.emplace<std::decay_t<R>>(std::forward<R>(r));
  return core::Status();
}

core::Error corrupt(std::string why) { return core::Error(core::Code::kDataLoss, std::move(why)); }

std::string flagError(std::uint32_t flags) { return log::Sprintf("unknown bits set in flag=%04x", flags); }
std::string zeroError(std::int32_t z) { return log::Sprintf("ZERO reserved field must be 0, but is %d", z); }


// The digest cut to the maximum digest length; sets `cut` when it was.
std::string capDigest(const DecoderConfig& cfg, std::string s, bool& cut) {
  // The limit counts bytes. The flag is only ever set, never cleared, so a caller starts it at
  // false or at an earlier cut's result.
  const std::size_t max = cfg.maxDigestLength;
  if (s.size() > max) {
    s.resize(max);
    cut = true;
  }
  return s;
}

void addOrSend(RequestTracker& st, std::unique_ptr<queryState> q) {
  runningCommand cmd{std::move(q)};
  // A request with an id waits for its reply. TakeHold is asked only when the id is 0, and its
  // answer decides between waiting and sending immediately.
  if (cmd.params->reqID != 0 || st.TakeHold()) {
    st.addPending(std::move(cmd));
  } else {
    st.sendCustomEvent(std::move(cmd));
  }
}

// Allocates a shared control block with `extra` bytes after it and reports
// where those bytes are: a kept request's copy then shares the one block.
template <class T>
struct TrailingBytesAlloc {
  using value_type = T;
  std::size_t extra = 0;
  // Written only by allocate. The shared pointer's control block keeps a copy of this allocator,
  // and deallocate never follows the pointer, so it may point to a local of the function that
  // allocates.
  std::uint8_t** where = nullptr;

  TrailingBytesAlloc(std::size_t e, std::uint8_t** w) : extra(e), where(w) {}
  // allocate_shared rebinds the allocator to its own control block type, so the extra size and the
  // report address must carry over to the rebound copy.
  template <class U>
  TrailingBytesAlloc(const TrailingBytesAlloc<U>& o) : extra(o.extra), where(o.where) {}

  T* allocate(std::size_t n) {
    constexpr std::size_t kAlign = alignof(std::max_align_t);
    // The head is rounded up to the strictest fundamental alignment before the extra bytes begin.
    // With an alignment of 16, a 100-byte object gives (100 + 15) / 16 * 16 = 112, so the extra
    // bytes start at offset 112.
    const std::size_t head = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    auto* p = static_cast<std::uint8_t*>(::operator new(head + extra));
    if (where) *where = p + head;
    return reinterpret_cast<T*>(p);
  }
  // The trailing bytes belong to the same block, so this one delete frees both. It must stay
  // paired with the plain operator new in allocate.
  void deallocate(T* p, std::size_t) { ::operator delete(static_cast<void*>(p)); }
  template <class U>
  bool operator==(const TrailingBytesAlloc<U>& o) const {
    return extra == o.extra && where == o.where;
  }
};

// The full-text source of a request: the stringer, its count and a copy of
// the bytes it reads in one allocation. The event carries it to whichever
// task consumes it, where it is freed: one block crossing threads rather than
// the stringer, the message buffer and its count. A big request shares the
// message buffer instead of being copied.
std::shared_ptr<BsonStringer> keptStringer(std::span<const std::uint8_t> opMsg, std::span<const std::uint8_t> bson,
                                           const std::shared_ptr<const PayloadBuffer>& payload) {
  constexpr std::size_t kMaxCopied = 64 * 1024;
  const std::uint8_t* lo = nullptr;
  const std::uint8_t* hi = nullptr;
  for (auto sp : {opMsg, bson}) {
    if (sp.empty()) continue;
    if (!lo || sp.data() < lo) lo = sp.data();
    if (!hi || sp.data() + sp.size() > hi) hi = sp.data() + sp.size();
  }
  const std::size_t n = lo ? static_cast<std::size_t>(hi - lo) : 0;
  if (n > kMaxCopied && payload) {
    auto u = std::make_shared<BsonStringer>();
    u->OpMsg = opMsg;
    u->BsonBin = bson;
    u->Owner = payload;
    return u;
  }
  std::uint8_t* copy = nullptr;
  auto u = std::allocate_shared<BsonStringer>(TrailingBytesAlloc<BsonStringer>(n, &copy));
  if (n > 0) std::memcpy(copy, lo, n);
  auto rebase = [&](std::span<const std::uint8_t> sp) {
    return sp.empty() ? sp : std::span<const std::uint8_t>(copy + (sp.data() - lo), sp.size());
  };
  u->OpMsg = rebase(opMsg);
  u->BsonBin = rebase(bson);
  return u;
}

std::unique_ptr<queryState> newQuery(RequestTracker& st, std::uint32_t reqID) {
  auto q = std::make_unique<queryState>();
  // Runs before the handler assigns its own fields, so values set by the handler win.
  st.fillEvent(q->evt);
  q->reqID = reqID;
  return q;
}

void setDigest(QueryEvent& e, std::string digest) {
  // The id and the text come from one call, which keeps the event's query id in step with its
  // digest. The text is moved out last, after the id was read.
  auto d = DigestIdShared(std::move(digest));
  e.query = d.id;
  e.digest = std::move(d.text);
}

// Last element of that name: a repeated field reads as its last value.
const BsonElement* lastNamed(const BsonDoc& doc, std::string_view name) {
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// The reply rule: the error code ("code", then the write errors) and a
// warning for an "errmsg" without a code.
core::Status commandReplyRule(const BsonDoc& doc, OpArgs& out) {
  // The record is placed before anything is examined, so every path leaves out holding the type
  // the reply processors expect.
  opDbCommandreply& r = out.emplace<opDbCommandreply>();
  if (const auto* code = lastNamed(doc, "code")) {
    // A "code" of another type yields no error code, and its presence alone also keeps the write
    // errors and "errmsg" from being looked at.
    if (code->value.type == BsonType::kInt32) {
      r.errorCode = std::to_string(code->value.i);
      if (const auto* n = lastNamed(doc, "codeName"); n && n->value.type == BsonType::kString) {
        r.errorName.assign(n->value.str);
      }
    }
  } else {
    // A reply {ok: 0, errmsg: "x"} ends with an empty code and a warning, while {ok: 0, errmsg:
    // "x", code: 13} took the other branch and ends with code "13" and no warning.
    r.errorCode = writeErrorCode(doc, &r.errorName);
    r.warnings = lastNamed(doc, "errmsg") != nullptr;
  }
  return core::Status();
}

// Learns the user of a successful authentication.
void learnUser(RequestTracker& st, const queryState& q) {
  // Must be called after the reply's errors and warnings were copied into the event, since success
  // is judged from them. The user name is the request's argument, saved in metArg when the request
  // was processed.
  if ((q.method == "authenticate" || q.method == "saslstart") && q.evt.errors.empty() && q.evt.warnings == 0) {
    st.setUser(q.metArg);
  }
}

core::Error unmatched(RequestTracker& st, const mongoMsgType& m) {
  // The reply is dropped with this error and no event is sent. The pending count is included to
  // show how many requests were waiting.
  return core::Error(core::Code::kNotFound, log::Sprintf("processor_reply unmatched rspTo=%d pendingCount=%d",
                                                         m.rspTo, st.GetPendingCount()));
}

}  // namespace

bool IgnoresWarnings(const std::string& method) {
  // A command the lookup does not know counts as not ignoring warnings.
  const auto* d = LookupCommand(method);
  return d && d->IgnoreWarnings;
}

std::string UnknownKind(const BsonValue& v) {
  // Stays in place when the type matches no case, giving "UNK-unknown". The switch has no default,
  // so a compiler can warn when an enumerator is added without a name here.
  const char* n = "unknown";
  switch (v.type) {
    case BsonType::kDouble: n = "float64"; break;
    case BsonType::kString: n = "string"; break;
    case BsonType::kDocument: n = "document"; break;
    case BsonType::kArray: n = "array"; break;
    case BsonType::kBinary: n = "binary"; break;
    case BsonType::kUndefined: n = "undefined"; break;
    case BsonType::kObjectId: n = "objectid"; break;
    case BsonType::kBool: n = "bool"; break;
    case BsonType::kDateTime: n = "datetime"; break;
    case BsonType::kNull: n = "null"; break;
    case BsonType::kRegex: n = "regex"; break;
    case BsonType::kDbPointer: n = "dbpointer"; break;
    case BsonType::kJavaScript: n = "javascript"; break;
    case BsonType::kSymbol: n = "symbol"; break;
    case BsonType::kCodeWithScope: n = "codewithscope"; break;
    case BsonType::kInt32: n = "int32"; break;
    case BsonType::kTimestamp: n = "timestamp"; break;
    case BsonType::kInt64: n = "int64"; break;
    case BsonType::kDecimal128: n = "decimal128"; break;
    case BsonType::kMaxKey: n = "maxkey"; break;
    case BsonType::kMinKey: n = "minkey"; break;
  }
  return std::string("UNK-") + n;
}

namespace {
// The string "codeName" beside a code, when the server sent one.
void readCodeName(const BsonDoc& doc, std::string* name) {
  // Callers that want only the code may pass null.
  if (!name) return;
  if (const auto* n = Find(doc, "codeName"); n && n->value.type == BsonType::kString) name->assign(n->value.str);
}
}  // namespace

std::string writeErrorCode(const BsonDoc& doc, std::string* name) {
  // Write errors take precedence over a write concern error, and only the first entry is read. For
  // writeErrors: [{code: 11000}] beside writeConcernError: {code: 64} the result is "11000".
  if (const auto* we = Find(doc, "writeErrors"); we && we->value.IsDocLike() && !we->value.doc->empty()) {
    const auto& first = (*we->value.doc)[0].value;
    if (first.type == BsonType::kDocument && first.doc) {
      // When the first entry has no int32 code, control falls through to the write concern error
      // rather than on to the next entry.
      if (const auto* c = Find(*first.doc, "code"); c && c->value.type == BsonType::kInt32) {
        readCodeName(*first.doc, name);
        return std::to_string(c->value.i);
      }
    }
  }
  if (const auto* wc = Find(doc, "writeConcernError"); wc && wc->value.type == BsonType::kDocument && wc->value.doc) {
    if (const auto* c = Find(*wc->value.doc, "code"); c && c->value.type == BsonType::kInt32) {
      readCodeName(*wc->value.doc, name);
      return std::to_string(c->value.i);
    }
  }
  // An empty string means that no write error code was found.
  return {};
}

// Opcodes nothing reads: refused without a reason.
core::Status validatorDummy(const DecoderConfig& cfg, const Payload&, bool, OpArgs&) {
  // Leaves the arguments untouched, so there is no record for a processor to read.
  return core::Error(core::Code::kUnimplemented, std::string(kNoReason));
}

core::Status validatorQuery(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  if (b.size() < 4) return corrupt(kEOF);
  const auto flags = static_cast<std::uint32_t>(LoadLe32(b.data()));
  // Bits 1 to 7 are accepted; bit 0 and everything from bit 8 up is refused. Flags of 4 pass,
  // while 1 and 0x100 do not.
  if (flags & ~0xFEu) return corrupt(flagError(flags));
  std::size_t p = 4;
  auto ns = readName(b, p);
  // The 12 bytes are the two 4-byte integers after the name and the 4-byte length that opens the
  // query document.
  if (!ns || b.size() - p < 12) return corrupt(kEOF);
  const std::int32_t skip = LoadLe32(b.data() + p);
  if (skip < 0) return corrupt(log::Sprintf("numberToSkip=%d < 0", skip));
  // Steps over both integers; the second is not read.
  p += 8;
  opQuery q;
  // A namespace ending in ".$cmd" carries a command in its document; any other is a plain find on
  // that collection.
  q.find = !ns->ends_with(".$cmd");
  auto got = getQuery(b.subspan(p), q.find, cfg);
  if (!got) return corrupt(log::Sprintf("cannot parse query [%s]", got.message()));
  QueryInfo& qi = *got;
  q.query = std::move(qi.query);
  q.method = std::move(qi.method);
  q.args = std::move(qi.args);
  q.tags = std::move(qi.tags);
  q.wrapped = std::move(qi.wrapped);
  q.digestTruncated = qi.truncated;
  const auto parts = SplitView(*ns, '.');
  q.database = std::string(TrimSpace(parts[0]));
  if (q.find) {
    // Admin and system namespaces go into the digest in full, others only by their last part.
    // "shop.system.users" is digested whole, while "shop.orders" contributes just "orders" and
    // also sets the collection.
    if (ieq(q.database, "admin") || (parts.size() >= 2 && ieq(parts[1], "system"))) {
      q.query = cfg.DigestName(*ns) + "." + q.query;
    } else {
      q.query = cfg.DigestName(parts.back()) + "." + q.query;
      if (parts.size() == 2) q.collection = std::string(TrimSpace(parts[1]));
    }
  } else {
    // For a command the collection is named inside the document, not in the namespace.
    q.collection = std::string(TrimSpace(qi.collection));
  }
  const auto doc = b.subspan(p, qi.used);
  p += qi.used;
  // A BSON document takes at least 5 bytes, a 4-byte length and a terminator, so a shorter
  // remainder is not read as a field selector.
  if (b.size() - p > 4) {
    std::size_t used = 0;
    auto fields = getDocument(b.subspan(p), cfg.levels->Get().Sort != 0, &used, cfg);
    if (!fields) return corrupt(log::Sprintf("cannot parse fields [%s]", fields.message()));
    q.fields = std::move(*fields);
  }
  // A larger document leaves bson empty, and processorQuery then reports "payload-too-long" in
  // place of the full text. The digest is not affected.
  if (static_cast<std::int64_t>(doc.size()) <= cfg.maxKeptDocument) q.bson = doc;
  return put(out, std::move(q));
}

namespace {

// Top-level fields the command walk passes over by name (session id, cluster
// time, read preference): drivers send them with every command, and their
// documents need checking but not building.
bool skippedByWalk(std::string_view raw, const void* config) {
  // A skipped name's digest begins with "$" or "l", as the name itself must:
  // the others are passed over without digesting them.
  const std::string_view t = TrimSpace(raw);
  if (t.empty() || (t[0] != '$' && t[0] != 'l' && t[0] != 'L')) return false;
  // The filter passes its context as an untyped pointer, so whoever installs this function must
  // give it a DecoderConfig.
  const auto& prefixes = static_cast<const DecoderConfig*>(config)->collapsiblePrefixes;
  // The spellings drivers send: without prefixes, skipped as they stand.
  if (prefixes.empty() && (t == "lsid" || t == "$db" || t == "$clusterTime" || t == "$readPreference")) return true;
  return WalkSkips(t, prefixes);
}

}  // namespace

// OP_MSG flag bit 1: another message follows without a reply to this one.
constexpr std::uint32_t kMoreToCome = 2;

core::Status validatorMsgRequest(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  // Holds the address of cfg, which the walk hands back to skippedByWalk for the names it tests.
  const TopLevelFilter walkedOnly{{}, skippedByWalk, &cfg};
  // One reading of the levels decides both which documents are read whole
  // and how the walk renders them.
  const DigestLevels levels = cfg.levels->Get();
  // Read before the message has been validated, hence the length test. A body under 4 bytes counts
  // as expecting a reply here and is left to the walk to judge.
  const bool noReply = pl.bytes.size() >= 4 && (LoadLe32(pl.bytes.data()) & kMoreToCome) != 0;
  // A body of a shape walked before takes that walk's result.
  thread_local std::string shape;
  ShapeProbe probe;
  // With reuseWalks off nothing is probed, and the test before KeepShape then keeps the walk from
  // being stored either.
  const bool probed = cfg.reuseWalks && ProbeShape(pl.bytes, cfg, levels, shape, probe);
  if (probed) {
    if (const WalkedShape* w = FindShape(probe.key)) {
      // Only what depends on shape comes from the stored walk; the database, the byte spans and
      // the reply flag come from this message. Arguments, tags and wrapping stay unset, which is
      // right because a walk that produced any of them is never stored.
      opQuery& q = out.emplace<opQuery>();
      q.database = std::string(probe.database);
      q.opMsg = pl.bytes;
      q.bson = pl.bytes.subspan(probe.bodyOffset);
      q.collection = w->collection;
      q.find = w->method == "find";
      q.query = w->query;
      q.method = w->method;
      q.digestTruncated = w->truncated;
      q.noReply = noReply;
      q.digest = w->digest;
      return core::Status();
    }
  }
  // Captures nothing and gets the levels through the context pointer, which must therefore be the
  // address of a DigestLevels.
  auto firstOfEachName = [](const BsonDoc& body, const void* lv) {
    return KeepsFirstOfEachName(body, *static_cast<const DigestLevels*>(lv));
  };
  auto walk = getOpMsgDoc(pl.bytes, &walkedOnly, firstOfEachName, &levels);
  if (!walk) return corrupt(walk.message());
  // From here out holds an opQuery even if a later check fails, so callers must go by the returned
  // status and not by the record's type.
  opQuery& q = out.emplace<opQuery>();
  const auto* db = Find(walk->doc, "$db");
  if (!db || db->value.type != BsonType::kString) return corrupt("missing $db");
  q.database = std::string(db->value.str);
  // The full text is rendered for few events: it combines the sections
  // again then, rather than every request keeping a copy of the list.
  q.opMsg = pl.bytes;
  // Passes the levels read at the top, so a configuration change during the call cannot make the
  // walk and the rendering disagree.
  QueryInfo qi = getQueryFromDoc(&walk->doc, false, cfg, &levels);
  if (qi.method.empty()) return corrupt("cannot parse query");
  // Runs from the body document to the end of the message, so it takes in whatever follows the
  // body.
  q.bson = pl.bytes.subspan(walk->bodyOffset);
  q.collection = std::string(TrimSpace(qi.collection));
  q.find = qi.method == "find";
  q.query = std::move(qi.query);
  q.method = std::move(qi.method);
  q.args = std::move(qi.args);
  q.tags = std::move(qi.tags);
  q.wrapped = std::move(qi.wrapped);
  q.digestTruncated = qi.truncated;
  q.noReply = noReply;
  // A probed body's walk reads no value beyond its shape: no arguments,
  // tags or wrapping come out of it.
  if (probed && q.args.empty() && q.tags.empty() && q.wrapped.empty()) {
    // The shared digest is made before the shape is stored, so later messages of this shape reuse
    // the same id and text without computing them again.
    q.digest = DigestIdShared(q.query);
    KeepShape(probe.key, WalkedShape{q.query, q.method, q.collection, q.digestTruncated, q.digest});
  }
  return core::Status();
}

core::Status processorQuery(RequestTracker& st, mongoMsgType& m) {
  // Both OP_QUERY and OP_MSG requests arrive here, since their validators fill the same record. Of
  // the two, only OP_QUERY sets fields.
  auto& a = std::get<opQuery>(m.opArgs);
  // The record is read again only by the debug line after processing; with
  // that off its strings are moved into the event rather than copied.
  const bool keep = log::Enabled(log::DEBUG);
  auto take = [keep](std::string& s) { return keep ? std::string(s) : std::move(s); };
  auto q = newQuery(st, m.reqID);
  QueryEvent& e = q->evt;
  bool cut = a.digestTruncated;
  std::string digest;
  // A query text Q with field selector F becomes "Q : F", cut again to the limit. If Q was already
  // truncated, the fields are left out.
  if (!a.digestTruncated && !a.fields.empty()) {
    digest = capDigest(st.config(), a.query + " : " + a.fields, cut);
  } else {
    digest = take(a.query);
  }
  if (!a.bson.empty() || !a.opMsg.empty()) {
    auto u = keptStringer(a.opMsg, a.bson, m.payload);
    // Copied, not taken, because the event takes the collection further down; this step has to
    // stay ahead of that one.
    u->Collection = a.collection;
    u->Wrapped = take(a.wrapped);
    u->Find = a.find;
    e.uncookedText = std::move(u);
  } else {
    // Reached when the validator kept no bytes. An OP_MSG request always has its opMsg span, so
    // this concerns OP_QUERY.
    e.textEmptyReason = "payload-too-long";
  }
  e.database = take(a.database);
  e.collection = take(a.collection);
  e.action = "query";
  // A copy, because the method itself is taken into the queryState later on.
  e.verb = a.method;
  // The ready digest covers the query text alone, so it is used only when there are no fields to
  // append.
  if (a.digest.text && a.fields.empty()) {
    // Known already (an OP_MSG body's digest is its walk's text as it stands).
    e.query = a.digest.id;
    e.digest = std::move(a.digest.text);
  } else {
    setDigest(e, std::move(digest));
  }
  e.truncated = cut;
  if (keep) {
    e.tags = a.tags;
  } else {
    e.tags = std::move(a.tags);
  }
  e.itsAfind = a.find;
  q->method = take(a.method);
  q->metArg = take(a.args);
  // Nothing will answer an unacknowledged write: it goes out now, rather
  // than wait among the pending requests and take a later reply's time.
  if (a.noReply) {
    st.sendCustomEvent(runningCommand{std::move(q)});
  } else {
    // Waits even when the request id is 0, unlike the handlers that go through addOrSend.
    st.addPending(runningCommand{std::move(q)});
  }
  return core::Status();
}

core::Status validatorCommand(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  std::size_t p = 0;
  auto db = readName(b, p);
  if (!db) return corrupt(kEOF);
  auto name = readName(b, p);
  if (!name) return corrupt(kEOF);
  // Everything after the two names; getQuery reports through qi.used how much of it the first
  // document takes.
  const auto rest = b.subspan(p);
  auto got = getQuery(rest, false, cfg);
  if (!got) {
    return corrupt(log::Sprintf("invalid BSON document returned for command %s: %d len payload for args.",
                                        *name, rest.size()));
  }
  QueryInfo& qi = *got;
  opDbCommand c;
  c.database = std::string(TrimSpace(*db));
  c.command = cfg.DigestName(*name);
  c.collection = std::move(qi.collection);
  c.queryDigest = std::move(qi.query);
  c.args = std::move(qi.args);
  c.wrapped = std::move(qi.wrapped);
  c.digestTruncated = qi.truncated;
  c.tags = std::move(qi.tags);
  // Over the limit bsonQuery stays empty, which processorCommand reports as "payload-too-long".
  if (static_cast<std::int64_t>(qi.used) <= cfg.maxKeptDocument) c.bsonQuery = rest;
  return put(out, std::move(c));
}

core::Status processorCommand(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opDbCommand>(m.opArgs);
  if (a.command == "killcursors" && st.hasCursors()) {
    // The argument text is a comma-separated list of cursor ids. For "12, 34,x" cursors 12 and 34
    // are forgotten and "x" is skipped.
    for (auto part : SplitView(a.args, ',')) {
      std::uint64_t id = 0;
      // strtoull needs a terminated string, which a view into the list is not.
      const auto t = std::string(TrimSpace(part));
      if (t.empty()) continue;
      char* end = nullptr;
      // strtoull sets errno on overflow but does not reset it on success, so an older value would
      // look like a failure.
      errno = 0;
      id = std::strtoull(t.c_str(), &end, 10);
      // The whole part must be digits that fit in 64 bits. The minus test is needed because
      // strtoull accepts "-5" and returns it wrapped to a huge positive number.
      if (errno == 0 && end && *end == '\0' && t[0] != '-') st.forgetCursor(id);
    }
  }
  auto q = newQuery(st, m.reqID);
  QueryEvent& e = q->evt;
  if (!a.bsonQuery.empty()) {
    auto u = keptStringer({}, a.bsonQuery, m.payload);
    u->Collection = a.collection;
    u->Wrapped = a.wrapped;
    e.uncookedText = std::move(u);
  } else {
    e.textEmptyReason = "payload-too-long";
  }
  e.database = a.database;
  e.action = "query";
  e.verb = a.command;
  setDigest(e, a.queryDigest);
  e.truncated = a.digestTruncated;
  e.tags = a.tags;
  q->method = a.command;
  q->metArg = a.args;
  addOrSend(st, std::move(q));
  return core::Status();
}

core::Status validatorInsert(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  if (b.size() < 4) return corrupt(kEOF);
  const auto flags = static_cast<std::uint32_t>(LoadLe32(b.data()));
  // Only bit 0 may be set. The inserted documents after the namespace are not examined.
  if (flags > 1) return corrupt(flagError(flags));
  std::size_t p = 4;
  auto ns = readName(b, p);
  if (!ns) return corrupt(kEOF);
  return put(out, opInsert{cfg.DigestName(*ns)});
}

core::Status processorInsert(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opInsert>(m.opArgs);
  auto q = newQuery(st, m.reqID);
  // The record's single name comes from the full namespace and serves both as the event's database
  // and in the digest.
  q->evt.database = a.collection;
  q->evt.action = "query";
  q->evt.verb = "insert";
  setDigest(q->evt, "insert into " + a.collection);
  q->method = "insert";
  addOrSend(st, std::move(q));
  return core::Status();
}

// The start of OP_UPDATE and OP_DELETE: ZERO, the namespace, then flags
// with no bit above `maxFlags`, at least `room` bytes standing from the flags on.
struct writeHead {
  // A view into the message, valid only while those bytes are.
  std::string_view ns;
  std::uint32_t flags = 0;
  std::size_t next = 0;  // the offset after the flags
};
core::Result<writeHead> readWriteHead(std::span<const std::uint8_t> b, std::size_t room, std::uint32_t maxFlags) {
  if (b.size() < 4) return corrupt(kEOF);
  const std::int32_t zero = LoadLe32(b.data());
  if (zero != 0) return corrupt(zeroError(zero));
  std::size_t p = 4;
  auto ns = readName(b, p);
  // Room is counted from the flags: 4 bytes for them plus at least 4 for each document that
  // follows, hence 12 for an update and 8 for a delete.
  if (!ns || b.size() - p < room) return corrupt(kEOF);
  const auto flags = static_cast<std::uint32_t>(LoadLe32(b.data() + p));
  // The numeric comparison works as a bit test because the limits passed are all ones, 3 and 1.
  // With a limit of 3, flags of 4 are refused.
  if (flags > maxFlags) return corrupt(flagError(flags));
  return writeHead{*ns, flags, p + 4};
}

core::Status validatorUpdate(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  auto head = readWriteHead(b, 12, 3);
  if (!head) return head.status();
  std::size_t p = head->next;
  const std::string_view ns = head->ns;
  const DigestLevels levels = cfg.levels->Get();
  // One reading of the levels serves both documents, so selector and update are rendered alike.
  const bool sort = levels.Sort != 0;
  opUpdate u;
  u.collection = cfg.DigestName(ns);
  std::size_t used = 0;
  auto selector = getDocument(b.subspan(p), sort, &used, cfg);
  if (!selector) return corrupt(log::Sprintf("cannot parse selector [%s]", selector.message()));
  u.selector = std::move(*selector);
  p += used;
  // At this level the update is not even parsed, so a malformed one is not refused and its digest
  // text is fixed.
  if (levels.Strip >= 2) {
    u.update = "[?]";
  } else {
    auto update = getDocument(b.subspan(p), sort, &used, cfg);
    if (!update) return corrupt(log::Sprintf("cannot parse update [%s]", update.message()));
    u.update = std::move(*update);
  }
  return put(out, std::move(u));
}

core::Status processorUpdate(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opUpdate>(m.opArgs);
  auto q = newQuery(st, m.reqID);
  bool cut = false;
  q->evt.database = a.collection;
  q->evt.action = "query";
  q->evt.verb = "update";
  setDigest(q->evt,
            capDigest(st.config(), "update " + a.collection + " where " + a.selector + " set " + a.update, cut));
  q->evt.truncated = cut;
  q->method = "update";
  addOrSend(st, std::move(q));
  return core::Status();
}

core::Status validatorDelete(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  auto head = readWriteHead(b, 8, 1);
  if (!head) return head.status();
  const std::size_t p = head->next;
  opDelete d;
  d.collection = cfg.DigestName(head->ns);
  d.singleRow = (head->flags & 1) != 0;
  std::size_t used = 0;
  auto condition = getDocument(b.subspan(p), cfg.levels->Get().Sort != 0, &used, cfg);
  if (!condition) return corrupt(log::Sprintf("cannot parse document [%s]", condition.message()));
  d.condition = std::move(*condition);
  return put(out, std::move(d));
}

core::Status processorDelete(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opDelete>(m.opArgs);
  auto q = newQuery(st, m.reqID);
  std::string digest = "delete from " + a.collection;
  // A delete with condition C on collection N reads "delete from N where C limit 1". An empty
  // condition text drops the "where" part, and the limit appears only when flag bit 0 is set.
  if (!a.condition.empty()) digest += " where " + a.condition;
  if (a.singleRow) digest += " limit 1";
  bool cut = false;
  q->evt.database = a.collection;
  q->evt.action = "query";
  q->evt.verb = "delete";
  setDigest(q->evt, capDigest(st.config(), std::move(digest), cut));
  q->evt.truncated = cut;
  q->method = "delete";
  addOrSend(st, std::move(q));
  return core::Status();
}

core::Status validatorGetMore(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  if (b.size() < 4) return corrupt(kEOF);
  std::size_t p = 4;
  auto ns = readName(b, p);
  if (!ns || b.size() - p < 12) return corrupt(kEOF);
  // The tail has a fixed size, a 4-byte integer and an 8-byte cursor id, so unlike the other
  // requests any surplus is an error.
  if (b.size() - p > 12) return corrupt(log::Sprintf("%d extra bytes after packet end", b.size() - p - 12));
  return put(out, opGetMore{cfg.DigestName(*ns), LoadLe64(b.data() + p + 4)});
}

core::Status processorGetMore(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opGetMore>(m.opArgs);
  auto q = newQuery(st, m.reqID);
  QueryEvent& e = q->evt;
  e.database = a.collection;
  e.action = "fetch";
  const mongoCursoredQuery* known = nullptr;
  // The tracker may have no cursor table, in which case the fetch is handled like one for an
  // unknown cursor.
  if (auto* c = st.cursors()) {
    auto it = c->find(a.cursorID);
    if (it != c->end()) known = &it->second;
  }
  if (known) {
    // The fetch is counted under the query that opened the cursor. The values are copied, so the
    // event does not depend on the table entry staying there.
    e.query = known->queryId;
    e.digest = known->digest;
    e.verb = known->verb;
  } else {
    setDigest(e, a.collection + ".find(unknown args)");
    e.verb = "find";
  }
  q->method = e.verb;
  // Kept so processorReply can tell whether the server continued this cursor, closed it or
  // returned another.
  q->cursorID = a.cursorID;
  st.addPending(runningCommand{std::move(q)});
  return core::Status();
}

core::Status validatorKillCursors(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  const auto b = pl.bytes;
  if (b.size() < 8) return corrupt(kEOF);
  const std::int32_t zero = LoadLe32(b.data());
  if (zero != 0) return corrupt(zeroError(zero));
  const std::int32_t n = LoadLe32(b.data() + 4);
  const std::int64_t follow = static_cast<std::int64_t>(b.size()) - 8;
  // The count must match the bytes exactly: 2 ids need 16 bytes after the 8-byte head. The product
  // is taken in 64 bits so that a huge count cannot overflow, and the match bounds the loop and
  // its reads.
  if (n < 0 || follow != 8 * static_cast<std::int64_t>(n)) {
    return corrupt(log::Sprintf("numberOfCursorIDs=%d and %d bytes follow", n, follow));
  }
  opKillCursors k;
  for (std::int32_t i = 0; i < n; ++i) {
    k.cursorID.push_back(LoadLe64(b.data() + 8 + 8 * static_cast<std::size_t>(i)));
  }
  return put(out, std::move(k));
}

core::Status processorKillCursors(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opKillCursors>(m.opArgs);
  // No reply is awaited for this request, so it carries id 0 and its event is sent straight away.
  auto q = newQuery(st, 0);
  q->evt.action = "close";
  q->evt.verb = "kill";
  setDigest(q->evt, "kill cursors");
  q->method = "kill";
  st.sendCustomEvent(runningCommand{std::move(q)});
  if (st.hasCursors()) {
    for (auto id : a.cursorID) st.forgetCursor(id);
  }
  return core::Status();
}

core::Status validatorReply(const DecoderConfig& cfg, const Payload& pl, bool truncated, OpArgs& out) {
  const auto b = pl.bytes;
  // The fixed head is 20 bytes: flags, an 8-byte cursor id, the starting position and the number
  // returned.
  if (b.size() < 20) return corrupt(kEOF);
  const auto flags = static_cast<std::uint32_t>(LoadLe32(b.data()));
  if (flags >= 16) return corrupt(flagError(flags));
  opReply r;
  const bool cursorNotFound = flags & 1, queryFailure = flags & 2;
  // On either failure flag the cursor field is not read, so no cursor is taken from a failed
  // reply.
  if (!cursorNotFound && !queryFailure) r.cursorID = LoadLe64(b.data() + 4);
  const std::int32_t startingFrom = LoadLe32(b.data() + 12);
  const std::int32_t numberReturned = LoadLe32(b.data() + 16);
  if (startingFrom < 0) return corrupt(log::Sprintf("startingFrom=%d < 0", startingFrom));
  if (numberReturned < 0) return corrupt(log::Sprintf("numberReturned=%d < 0", numberReturned));
  const auto docs = b.subspan(20);
  std::size_t used = 0;
  if (queryFailure) {
    auto m = getBSONMap(docs, {"code", "errmsg", "codeName"}, &used);
    if (!m) {
      // An unreadable error document still counts as an error; the code tells whether the capture
      // was cut short or the bytes did not parse.
      r.errorCode = truncated ? "UNK-Truncated" : "UNK-BsonParse";
    } else if (auto it = m->find("code"); it == m->end()) {
      r.errorCode = "NOCODE";
    } else if (it->second.type == BsonType::kString) {
      r.errorCode = std::string(it->second.str);
    } else if (it->second.type == BsonType::kInt32) {
      r.errorCode = std::to_string(it->second.i);
    } else {
      r.errorCode = UnknownKind(it->second);
    }
    if (m && m->count("code")) {
      if (auto n = m->find("codeName"); n != m->end() && n->second.type == BsonType::kString) {
        r.errorName.assign(n->second.str);
      }
    }
  } else if (numberReturned == 1 && !truncated) {
    // Only a lone, complete document is searched for errors. With several documents, or a
    // truncated one, no error or warning is looked for.
    auto doc = getBSON(docs, &used);
    if (doc) {
      if (const auto* em = Find(*doc, "errmsg")) {
        // Only whether this is empty affects the event, where it becomes a warning count of 0 or
        // 1.
        r.warnCode = em->value.type == BsonType::kString ? std::string(em->value.str) : UnknownKind(em->value);
      }
      if (!Find(*doc, "code")) r.errorCode = writeErrorCode(*doc, &r.errorName);
    }
  }
  return put(out, std::move(r));
}

core::Status processorReply(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opReply>(m.opArgs);
  // Taking removes the command from the pending set, so a second reply to the same request is
  // unmatched.
  auto cmd = st.takePending(m.rspTo);
  if (!cmd) return unmatched(st, m);
  queryState& q = *cmd->params;
  q.evt.errors = a.errorCode;
  q.evt.errorName = std::move(a.errorName);
  // Commands marked as ignoring warnings report none, whatever the reply held.
  q.evt.warnings = !a.warnCode.empty() && !IgnoresWarnings(q.method) ? 1 : 0;
  learnUser(st, q);
  const std::uint64_t E = q.cursorID, R = a.cursorID;
  // R is the cursor left open by the reply and E the one the request fetched from. A reply opening
  // cursor 77 stores it, fetches answered with 77 refresh it, and the last reply, with 0, forgets
  // it.
  if (R == 0) {
    if (st.hasCursors()) st.forgetCursor(E);
  } else if (st.hasCursors() && st.cursors()->count(R) && E == R) {
    // The same known cursor goes on, so only its place in the usage order is renewed and its
    // stored query stays.
    st.cursorLru()->Push(R);
  } else {
    if (st.hasCursors()) st.forgetCursor(E);
    // Stores the id, digest and verb that processorGetMore will look up for later fetches on this
    // cursor.
    st.rememberCursor(R, mongoCursoredQuery{q.evt.query, q.evt.digest, q.evt.verb});
  }
  // Must come last: q refers into the command, which is moved away here.
  st.sendCustomEvent(std::move(*cmd));
  return core::Status();
}

core::Status validatorCommandReply(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  std::size_t used = 0;
  auto doc = getBSON(pl.bytes, &used);
  // An unreadable reply becomes an empty record rather than an error, so the waiting request still
  // completes, without an error code.
  if (!doc) return put(out, opDbCommandreply{});
  return commandReplyRule(*doc, out);
}

core::Status processorCommandReply(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opDbCommandreply>(m.opArgs);
  auto cmd = st.takePending(m.rspTo);
  if (!cmd) return unmatched(st, m);
  cmd->params->evt.errors = a.errorCode;
  cmd->params->evt.errorName = std::move(a.errorName);
  // Taken as it stands; IgnoresWarnings is not consulted for this kind of reply.
  cmd->params->evt.warnings = a.warnings ? 1 : 0;
  st.sendCustomEvent(std::move(*cmd));
  return core::Status();
}

namespace {

// Whether an OP_MSG reply may carry a field the reply rule reads. Without
// one the rule's answer is empty whether or not the rest of the reply is
// valid, so most replies need no further reading. Anything this quick look
// is not sure of (a document sequence, a rarer element type, lengths that do
// not add up) answers yes and leaves it to the full reading.
bool mayCarryErrorFields(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return true;
  std::size_t p = 4;
  // A remainder under 5 bytes cannot hold another section, so a 4-byte checksum ends the loop.
  // With 4 bytes of flags, a kind byte, a 30-byte document and a checksum, p goes from 4 to 35 and
  // 4 bytes remain.
  while (b.size() - p >= 5) {
    if (b[p] != 0) return true;
    const std::size_t room = b.size() - p - 1;
    const std::int32_t len = LoadLe32(b.data() + p + 1);
    // The sign is settled before the cast, since a negative length would turn into a huge size.
    // Passing both tests keeps the reads below inside the span.
    if (len < 5 || static_cast<std::size_t>(len) > room) return true;
    const std::uint8_t* d = b.data() + p + 1;
    const std::size_t end = static_cast<std::size_t>(len) - 1;  // the terminator
    if (d[end] != 0) return true;
    // Offsets here count from the start of the document, whose first 4 bytes are its length.
    std::size_t o = 4;
    while (o < end) {
      BsonElementSpan e;
      if (!ScanBsonElement(d, static_cast<std::size_t>(len), o, e)) return true;
      // These are the names commandReplyRule acts on; a field added to that rule must be added
      // here too, or replies carrying it would be skipped. "codeName" is absent because it matters
      // only beside a code.
      if (e.name == "code" || e.name == "errmsg" || e.name == "writeErrors" || e.name == "writeConcernError") {
        return true;
      }
      o = e.next;
    }
    // The elements must end exactly at the terminator; one running past it means the lengths
    // disagree.
    if (o != end) return true;
    p += 1 + static_cast<std::size_t>(len);
  }
  return false;
}

}  // namespace

core::Status validatorMsgResponse(const DecoderConfig& cfg, const Payload& pl, bool, OpArgs& out) {
  if (!mayCarryErrorFields(pl.bytes)) return put(out, opDbCommandreply{});
  // A reply is only searched for its error fields: the result documents are
  // checked but not built.
  static constexpr std::string_view kErrorFields[] = {"writeErrors", "writeConcernError"};
  // Static, so it is built once and shared by all calls, and the name list it refers to is static
  // as well.
  static const TopLevelFilter errorsOnly{kErrorFields};
  auto walk = getOpMsgDoc(pl.bytes, &errorsOnly);
  // As with an older-style command reply, a body that cannot be read gives an empty record, so the
  // request is still completed.
  if (!walk) return put(out, opDbCommandreply{});
  return commandReplyRule(walk->doc, out);
}

core::Status processorMsgResponse(RequestTracker& st, mongoMsgType& m) {
  auto& a = std::get<opDbCommandreply>(m.opArgs);
  auto cmd = st.takePending(m.rspTo);
  if (!cmd) return unmatched(st, m);
  cmd->params->evt.errors = a.errorCode;
  cmd->params->evt.errorName = std::move(a.errorName);
  cmd->params->evt.warnings = a.warnings ? 1 : 0;
  // Placed after the errors and warnings are copied, because success is judged from them, and
  // before the command is moved into the send.
  learnUser(st, *cmd->params);
  st.sendCustomEvent(std::move(*cmd));
  return core::Status();
}

}  // namespace qz::mongo
