// MongoDB wire messages: cutting one message at a time out of a reassembled
// stream, undoing OP_COMPRESSED, the opcode tables of both directions, and
// the document helpers the opcode handlers use.
//
// Nothing here keeps state between calls; the tables are built once and only
// read afterwards, so every connection decoder calls in from its own task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "mongo/bson.h"
#include "mongo/config.h"
#include "mongo/event.h"
#include "mongo/tags.h"
#include "tcp/stream.h"

namespace qz::mongo {

class RequestTracker;

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpMessage = 1000;
constexpr std::int32_t kOpUpdate = 2001;
constexpr std::int32_t kOpInsert = 2002;
constexpr std::int32_t kOpGetByOid = 2003;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpGetMore = 2005;
constexpr std::int32_t kOpDelete = 2006;
constexpr std::int32_t kOpKillCursors = 2007;
constexpr std::int32_t kOpCommand = 2010;
constexpr std::int32_t kOpCommandReply = 2011;
constexpr std::int32_t kOpCompressed = 2012;
constexpr std::int32_t kOpMsg = 2013;

// No payload above this is accepted, compressed or not.
constexpr std::int64_t kMaxPayload = 16777216;

// An allocator whose elements made without a value are left as they are:
// a payload buffer is grown and then written whole by the inflater or the
// copy, and zeroing it first cost as much as the writing.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// A gathered or inflated payload. Whoever grows it writes every byte of it.
using PayloadBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Argument records, one per opcode family.
struct opQuery {
  std::string database, collection, method, args, query, fields, wrapped;
  bool digestTruncated = false;
  // OP_MSG only: the whole payload, whose sections make the combined element
  // list again when the full text is rendered (views the payload).
  std::span<const std::uint8_t> opMsg;
  std::span<const std::uint8_t> bson;  // raw document bytes (views the payload)
  EventTags tags;
  bool find = false;
  // OP_MSG with moreToCome set: the client expects no reply.
  bool noReply = false;
  // OP_MSG only, when known already: the digest id and shared text of
  // `query`, which is then the event's digest as it stands.
  SharedDigest digest;
};
struct opDbCommand {
  std::string database, collection, command, queryDigest, args, wrapped;
  bool digestTruncated = false;
  std::span<const std::uint8_t> bsonQuery;
  EventTags tags;
};
struct opInsert {
  std::string collection;
};
struct opUpdate {
  std::string collection, selector, update;
};
struct opDelete {
  std::string collection, condition;
  bool singleRow = false;
};
struct opGetMore {
  std::string collection;
  std::uint64_t cursorID = 0;
};
struct opKillCursors {
  std::vector<std::uint64_t> cursorID;
};
struct opReply {
  std::string errorCode, warnCode;
  std::string errorName;  // the server's "codeName", when it sent one
  std::uint64_t cursorID = 0;
};
struct opDbCommandreply {
  std::string errorCode;
  std::string errorName;  // the server's "codeName", when it sent one
  bool warnings = false;
};

using OpArgs = std::variant<std::monostate, opQuery, opDbCommand, opInsert, opUpdate, opDelete, opGetMore,
                            opKillCursors, opReply, opDbCommandreply>;

// "%#v" of an argument record, for log lines.
std::string ArgsString(const OpArgs& a);

struct mongoMsgType {
  std::int32_t msgLen = 0;
  std::int32_t wireLen = 0;  // as sent: msgLen before decompression
  std::uint32_t reqID = 0;
  std::uint32_t rspTo = 0;
  std::int32_t op = 0;
  OpArgs opArgs;
  // The payload when it had to be gathered or decompressed; the records'
  // views point into it. Null for a payload that lay in one packet: the
  // views then point into the reader's packets and last as long as those.
  std::shared_ptr<const PayloadBuffer> payload;
};

// The reason of a validator that refuses without one (an opcode nothing
// reads): the framer's text shows it as the error part.
inline constexpr std::string_view kNoReason = "<nil>";

// The payload's bytes, valid while the message is worked on (a record that
// keeps bytes copies them or holds mongoMsgType::payload).
struct Payload {
  std::span<const std::uint8_t> bytes;
};

// Ok with the record written into `out`, or why the payload is corrupt.
using Validator = core::Status (*)(const DecoderConfig& cfg, const Payload& payload, bool truncated, OpArgs& out);
using Processor = core::Status (*)(RequestTracker& st, mongoMsgType& msg);

struct mongoPayloadType {
  bool needGetLastErr = false;
  const char* name = "";
  std::int32_t minPayload = 0;
  std::int32_t readPayloadLimit = 0;
  Validator validator = nullptr;
  Processor processor = nullptr;
};

// Where a connection's message decoder (decoder.h) hands what it reads: the
// typed messages of both directions and what happened to the streams. The
// request tracker (tracker.h) is the one that pairs them. Called from the
// decoder's task only.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // A message with a processor in its direction's table. A failure means the
  // pairing cannot be trusted: the decoder treats the stream as corrupted.
  virtual core::Status OnMessage(bool isRequest, mongoMsgType& msg) = 0;
  // HTTP on the request stream: `request` is the framer's text.
  virtual void OnHttp(const std::string& request) = 0;
  // The client address, learned from the first request packet.
  virtual const std::string& origin() const = 0;
  virtual void setOrigin(std::string origin) = 0;
  // Capture times of the request being read and of the latest response data.
  virtual void setRequestTime(tcp::TimePoint t) = 0;
  virtual void setResponseTime(tcp::TimePoint t) = 0;
  // The pairing was lost: times forgotten.
  virtual void resetTimes() = 0;
  // The connection starts over: everything forgotten.
  virtual void clear() = 0;
  virtual std::size_t GetPendingCount() const = 0;
  // Pending requests dropped (their replies can no longer be read) or sent
  // as they are.
  virtual void deleteAllPendings() = 0;
  virtual void sendAllPendings(const std::string& reason) = 0;
  // A legacy write whose getLastError has begun but not arrived whole: while
  // on, the write the processors hand on waits among the pending requests
  // instead of going out as unacknowledged.
  virtual void HoldNextWrite(bool on) { (void)on; }
  // Whether a write waits so, for the next request message to say.
  virtual bool HoldsWrite() const { return false; }
  // That message was the write's getLastError: the write takes its request
  // id, and with it the getLastError's reply.
  virtual void BindHeldWrite(std::uint32_t reqID) { (void)reqID; }
  // It was something else: the write goes out as unacknowledged.
  virtual void ReleaseHeldWrite() {}
};

// The table entry of an opcode in one direction, or nullptr.
const mongoPayloadType* LookupOpcode(std::int32_t op, bool isRequest);
// Printable opcode: the request name, else the response name, else
// "UNKNOWN(%d)".
std::string OpcodeName(std::int32_t op);

inline constexpr std::string_view kSslError = "payload looks like SSL";
inline constexpr std::string_view kHttpError = "HTTP detected in native driver port";

// The codes GetMsg answers with that are not a damaged message: the decoder
// waits for more bytes, drops an encrypted connection, and reports HTTP.
inline constexpr core::Code kMsgIncomplete = core::Code::kEndOfStream;  // the reader is back at the start
inline constexpr core::Code kMsgEncrypted = core::Code::kUnimplemented;  // "payload looks like SSL"
inline constexpr core::Code kMsgHttp = core::Code::kNotMongo;            // kHttpError, with the request
// Any other failure is a message that cannot be read; its text says why.

// Reads the next message of one direction into `msg` (meaningful only when
// the answer is ok). On failure the reader is back at the message start.
core::Status GetMsg(tcp::TcpReader& r, bool isRequest, mongoMsgType& msg, const DecoderConfig& cfg);

// The OP_MSG section walk: the body's elements followed by every kind-1
// document's, and where the body document starts.
struct OpMsgBody {
  BsonDoc doc;
  std::size_t bodyOffset = 0;
};
// With a filter the documents are read as ParseBsonTop reads them.
// `onePerName`, when set, is asked once the body is read; when it says yes,
// the kind-1 documents that follow add only names not added by an earlier
// one of them (a later repeat is still checked, never built): for a reader
// that keeps only the first element of each name anyway. The many documents
// of one insert mostly repeat the same fields.
using OnePerName = bool (*)(const BsonDoc& body, const void* context);
core::Result<OpMsgBody> getOpMsgDoc(std::span<const std::uint8_t> payload, const TopLevelFilter* filter = nullptr,
                                    OnePerName onePerName = nullptr, const void* context = nullptr);

// One document at the start of `bytes`; used = 0 and nullopt on failure.
std::optional<BsonDoc> getBSON(std::span<const std::uint8_t> bytes, std::size_t* used,
                               const TopLevelFilter* filter = nullptr);

struct RawElement {
  std::string_view name;
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> value;
};
std::optional<std::vector<RawElement>> getRawBSON(std::span<const std::uint8_t> bytes, std::size_t* used);

// Only the top-level elements named in `wanted`.
std::optional<std::map<std::string, BsonValue>> getBSONMap(std::span<const std::uint8_t> bytes,
                                                          const std::vector<std::string_view>& wanted,
                                                          std::size_t* used);

// The element names of one document ("[a,b]"); fails with "corrupt doc".
core::Result<std::string> getDocument(std::span<const std::uint8_t> bytes, bool sort, std::size_t* used,
                                      const DecoderConfig& cfg);
std::string getDocumentFromDoc(const BsonDoc* doc, bool sort, const DecoderConfig& cfg);

struct QueryInfo {
  std::string query, collection, method, args;
  EventTags tags;
  std::string wrapped;
  bool truncated = false;
  std::size_t used = 0;  // bytes of the document read by getQuery
};
// Fails with "corrupt query" when no document starts at `bytes`.
core::Result<QueryInfo> getQuery(std::span<const std::uint8_t> bytes, bool find, const DecoderConfig& cfg);
QueryInfo getQueryFromDoc(BsonDoc* doc, bool find, const DecoderConfig& cfg, const DigestLevels* levels = nullptr);

}  // namespace qz::mongo
