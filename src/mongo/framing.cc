#include "mongo/framing.h"

#include <libdeflate.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "log/log.h"
#include "mongo/handlers.h"
#include "mongo/text.h"

namespace qz::mongo {

namespace {

using Table = std::map<std::int32_t, mongoPayloadType>;

const Table& requestTable() {
  static const Table t = {
      {kOpMessage, {false, "message", 0, 0, validatorDummy, nullptr}},
      {kOpUpdate, {true, "update", 17, 0, validatorUpdate, processorUpdate}},
      {kOpInsert, {true, "insert", 9, 0, validatorInsert, processorInsert}},
      {kOpGetByOid, {false, "get_by_oid", 0, 0, validatorDummy, nullptr}},
      {kOpQuery, {false, "query", 17, 0, validatorQuery, processorQuery}},
      {kOpGetMore, {false, "get_more", 17, 0, validatorGetMore, processorGetMore}},
      {kOpDelete, {true, "delete", 13, 0, validatorDelete, processorDelete}},
      {kOpKillCursors, {false, "kill_cursors", 8, 0, validatorKillCursors, processorKillCursors}},
      {kOpCommand, {false, "command", 14, 0, validatorCommand, processorCommand}},
      {kOpMsg, {false, "msg", 5, 0, validatorMsgRequest, processorQuery}},
  };
  return t;
}

const Table& responseTable() {
  static const Table t = {
      {kOpReply, {false, "reply", 20, 1000, validatorReply, processorReply}},
      {kOpCommandReply, {true, "commandReply", 12, 0, validatorCommandReply, processorCommandReply}},
      {kOpMsg, {false, "msg", 5, 0, validatorMsgResponse, processorMsgResponse}},
  };
  return t;
}

std::string headerText(const mongoMsgType& m, bool isRequest) {
  return log::Sprintf("[msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t", m.msgLen, m.reqID, m.rspTo, m.op, isRequest);
}

// What decompression keeps per thread: the contexts, made on first use and
// reset for every message (making them is a good part of a small message's
// cost), the compressed bytes of a message that spans packets, and a few
// payload buffers handed out again once nobody holds them.
constexpr std::size_t kPoolSlots = 4;
// Bigger buffers and contexts are let go after the message: a thread keeps
// at most a few MiB however large the messages it met.
constexpr std::size_t kKeepBytes = 1 << 20;
constexpr std::size_t kKeepZstd = 4 << 20;

struct Scratch {
  z_stream zlib{};
  bool zlibReady = false;
  libdeflate_decompressor* deflate = nullptr;
  ZSTD_DCtx* zstd = nullptr;
  std::vector<std::uint8_t> compressed;
  std::array<std::shared_ptr<PayloadBuffer>, kPoolSlots> pool;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (zlibReady) inflateEnd(&zlib);
    if (deflate) libdeflate_free_decompressor(deflate);
    if (zstd) ZSTD_freeDCtx(zstd);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// A buffer of n bytes for a payload. A pooled buffer is reused only when the
// pool holds the one reference left: the records' views and any event that
// kept the payload (mongoMsgType::payload) are gone, and no one can take a
// new reference. The copy taken after seeing that is an acquire-release
// update of the count, later than the last holder's release, so whatever
// that holder did on its own thread happens before the buffer is written
// again. Of the free buffers the one that needs the least growing is taken.
// Unsized, the buffer comes back empty with room for n bytes, for a caller
// that appends them.
std::shared_ptr<PayloadBuffer> takeBuffer(std::size_t n, bool sized = true) {
  auto make = [&] {
    if (sized) return std::make_shared<PayloadBuffer>(n);
    auto b = std::make_shared<PayloadBuffer>();
    b->reserve(n);
    return b;
  };
  if (n > kKeepBytes) return make();
  auto& pool = scratch().pool;
  std::shared_ptr<PayloadBuffer>* best = nullptr;
  std::shared_ptr<PayloadBuffer>* empty = nullptr;
  for (auto& slot : pool) {
    if (!slot) {
      empty = &slot;
    } else if (slot.use_count() == 1) {
      const std::size_t have = slot->size();
      if (!best || (have >= n ? (*best)->size() < n || have < (*best)->size() : have > (*best)->size())) best = &slot;
    }
  }
  if (best) {
    std::shared_ptr<PayloadBuffer> b = *best;
    // Emptied first: what it held is not wanted, and growing would move it.
    b->clear();
    if (sized) {
      b->resize(n);
    } else {
      b->reserve(n);
    }
    return b;
  }
  auto fresh = make();
  if (empty) *empty = fresh;
  return fresh;
}

// Appends the next n bytes of the reader to out, packet by packet: a payload
// gathered from several packets is copied once, into a buffer not zeroed
// first. False when fewer than n bytes are readable.
bool appendReadable(tcp::TcpReader& r, std::size_t n, PayloadBuffer& out) {
  while (n > 0) {
    const auto& ps = r.Packets();
    const std::size_t ix = r.Ix();
    const std::size_t ofs = r.Ofs();
    const std::size_t rem = ix < ps.size() && ofs < ps[ix].Payload.size() ? ps[ix].Payload.size() - ofs : 0;
    if (rem == 0) {
      // At the end of a packet: skipping one byte steps into the next one of
      // the run, and that byte is the first of the packet it lands in.
      if (!r.Seek(1, 1) || r.Ofs() != 1 || r.Ix() >= ps.size()) return false;
      out.push_back(ps[r.Ix()].Payload[0]);
      --n;
      continue;
    }
    const std::size_t take = std::min(n, rem);
    const auto chunk = r.Contiguous(take);
    if (chunk.empty() || !r.Seek(static_cast<std::int64_t>(take), 1)) return false;
    // Grown without a value, then written: the buffer's allocator copies
    // element by element, memcpy does not.
    const std::size_t at = out.size();
    out.resize(at + take);
    std::memcpy(out.data() + at, chunk.data(), take);
    n -= take;
  }
  return true;
}

// A payload can be empty: one shared buffer nobody writes.
std::shared_ptr<const PayloadBuffer> emptyPayload() {
  static const auto empty = std::make_shared<const PayloadBuffer>();
  return empty;
}

// Inflates with zlib's streaming inflater into at most limit bytes;
// produced > limit - 1 means "too much". Returns the error text or nullopt.
std::optional<std::string> inflateZlibStream(std::span<const std::uint8_t> in, std::size_t limit,
                                             PayloadBuffer& out) {
  Scratch& s = scratch();
  z_stream& z = s.zlib;
  if (!s.zlibReady) {
    if (inflateInit(&z) != Z_OK) return std::string("zlib: cannot initialise");
    s.zlibReady = true;
  } else if (inflateReset(&z) != Z_OK) {
    return std::string("zlib: cannot initialise");
  }
  out.resize(limit);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(limit);
  int rc = Z_OK;
  while (true) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_out == 0)) {
      // Out of room (the limit is declared + 1) or out of input.
      if (z.avail_out == 0) break;
      return std::string("unexpected EOF");
    }
    if (rc != Z_OK) {
      std::string msg = z.msg ? z.msg : "corrupt input";
      if (z.total_out == 0 && z.total_in < 2) msg = "zlib: invalid header";
      return msg;
    }
  }
  out.resize(z.total_out);
  return std::nullopt;
}

// The message declares its inflated size, so a whole-buffer inflater fits:
// libdeflate is about three times as fast as zlib's streaming one
// (bench/decompress_bench). It checks the stream's Adler-32 as zlib does.
// Anything it does not inflate to exactly the declared size goes through
// zlib again, so that a damaged or mis-sized message gets zlib's own
// account of it (the error text, the count of bytes produced).
std::optional<std::string> inflateZlib(std::span<const std::uint8_t> in, std::size_t limit,
                                       PayloadBuffer& out) {
  Scratch& s = scratch();
  if (!s.deflate) s.deflate = libdeflate_alloc_decompressor();
  if (s.deflate && limit > 0) {
    const std::size_t declared = limit - 1;
    out.resize(declared);
    std::size_t made = 0;
    if (libdeflate_zlib_decompress(s.deflate, in.data(), in.size(), out.data(), declared, &made) ==
            LIBDEFLATE_SUCCESS &&
        made == declared) {
      return std::nullopt;
    }
  }
  return inflateZlibStream(in, limit, out);
}

// The thread's zstd context, made on first use; null when it cannot be.
ZSTD_DCtx* zstdContext() {
  Scratch& s = scratch();
  if (!s.zstd) s.zstd = ZSTD_createDCtx();
  return s.zstd;
}

std::optional<std::string> inflateZstdStream(std::span<const std::uint8_t> in, std::size_t limit,
                                             PayloadBuffer& out) {
  Scratch& s = scratch();
  if (!zstdContext()) return std::string("cannot create zstd stream");
  ZSTD_DCtx_reset(s.zstd, ZSTD_reset_session_only);
  out.resize(limit);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), limit, 0};
  std::optional<std::string> err;
  while (true) {
    const std::size_t rc = ZSTD_decompressStream(s.zstd, &ob, &ib);
    if (ZSTD_isError(rc)) {
      err = ZSTD_getErrorName(rc);
      break;
    }
    if (rc == 0) break;            // a frame ended
    if (ob.pos == ob.size) break;  // limit reached
    if (ib.pos == ib.size) {
      err = "unexpected EOF";
      break;
    }
  }
  // A frame may ask for a window of up to 128 MiB: such a context is not
  // kept.
  if (ZSTD_sizeof_DCtx(s.zstd) > kKeepZstd) {
    ZSTD_freeDCtx(s.zstd);
    s.zstd = nullptr;
  }
  out.resize(ob.pos);
  return err;
}

// As with zlib: the declared size makes a one-shot decompression possible,
// straight into the payload without the streaming window's extra copy. A
// frame that does not come out at exactly the declared size goes through
// the streaming reader again for its own account of what is wrong.
std::optional<std::string> inflateZstd(std::span<const std::uint8_t> in, std::size_t limit,
                                       PayloadBuffer& out) {
  Scratch& s = scratch();
  if (!zstdContext()) return std::string("cannot create zstd stream");
  // The streaming reader stops after the first frame; so does this, by
  // taking only input that is one frame and nothing else.
  if (limit > 0 && ZSTD_findFrameCompressedSize(in.data(), in.size()) == in.size()) {
    const std::size_t declared = limit - 1;
    out.resize(declared);
    const std::size_t rc = ZSTD_decompressDCtx(s.zstd, out.data(), declared, in.data(), in.size());
    const bool fits = !ZSTD_isError(rc) && rc == declared;
    if (fits && ZSTD_sizeof_DCtx(s.zstd) <= kKeepZstd) return std::nullopt;
    if (fits) {
      ZSTD_freeDCtx(s.zstd);
      s.zstd = nullptr;
      return std::nullopt;
    }
  }
  return inflateZstdStream(in, limit, out);
}

}  // namespace

namespace {

// Every message looks its opcode up twice: a direct index over the few
// opcodes that exist (1, 1000, 2001-2013) instead of a tree search.
constexpr int kOpSlots = 16;
int opSlot(std::int32_t op) {
  if (op == kOpReply) return 0;
  if (op == kOpMessage) return 1;
  if (op >= 2001 && op <= 2013) return op - 1999;
  return -1;
}

using OpIndex = std::array<const mongoPayloadType*, kOpSlots>;
OpIndex indexOf(const Table& t) {
  OpIndex idx{};
  for (const auto& [op, entry] : t) {
    if (const int k = opSlot(op); k >= 0) idx[static_cast<std::size_t>(k)] = &entry;
  }
  return idx;
}

}  // namespace

const mongoPayloadType* LookupOpcode(std::int32_t op, bool isRequest) {
  static const OpIndex req = indexOf(requestTable());
  static const OpIndex rsp = indexOf(responseTable());
  const int k = opSlot(op);
  if (k < 0) return nullptr;
  return (isRequest ? req : rsp)[static_cast<std::size_t>(k)];
}

std::string OpcodeName(std::int32_t op) {
  if (auto* e = LookupOpcode(op, true)) return e->name;
  if (auto* e = LookupOpcode(op, false)) return e->name;
  return "UNKNOWN(" + std::to_string(op) + ")";
}

core::Status GetMsg(tcp::TcpReader& r, bool isRequest, mongoMsgType& m, const DecoderConfig& cfg) {
  const tcp::Offset start = r.Position();
  auto fail = [&](core::Code code, std::string err) {
    r.SetPosition(start);
    return core::Status(core::Error(code, std::move(err)));
  };

  std::uint8_t hdr[16];
  if (!r.Read(hdr)) return core::Error(kMsgIncomplete, std::string());  // a short read does not move

  if (isRequest && std::memcmp(hdr, "GET /", 5) == 0) {
    r.SetPosition(start);
    static const std::uint8_t term[] = {'\r', '\n', '\r', '\n'};
    auto block = r.ReadMultiBytes(term);
    if (!block) {
      return fail(kMsgHttp, std::string(kHttpError));
    }
    std::string text(block->begin(), block->end() - 4);
    std::string joined;
    std::size_t pos = 0;
    while (true) {
      const std::size_t e = text.find("\r\n", pos);
      if (!joined.empty() || pos > 0) joined += '\n';
      if (e == std::string::npos) {
        joined += text.substr(pos);
        break;
      }
      joined += text.substr(pos, e - pos);
      pos = e + 2;
    }
    const auto b = joined.find_first_not_of("\r\n");
    const auto en = joined.find_last_not_of("\r\n");
    joined = b == std::string::npos ? std::string() : joined.substr(b, en - b + 1);
    return fail(kMsgHttp, std::string(kHttpError) + ":\n" + joined);
  }

  m.msgLen = LoadLe32(hdr);
  m.wireLen = m.msgLen;
  m.reqID = static_cast<std::uint32_t>(LoadLe32(hdr + 4));
  m.rspTo = static_cast<std::uint32_t>(LoadLe32(hdr + 8));
  m.op = LoadLe32(hdr + 12);
  std::int64_t payloadLen = static_cast<std::int64_t>(m.msgLen) - 16;
  bool fromCompressed = false;
  std::shared_ptr<PayloadBuffer> payload;

  if (m.op == kOpCompressed) {
    if (static_cast<std::uint32_t>(m.msgLen) - 25u > 16777207u) {
      return fail(core::Code::kOutOfRange, "invalid msgLen " + headerText(m, isRequest));
    }
    const std::size_t want = static_cast<std::size_t>(m.msgLen - 16);
    if (r.PayloadStats().readableBytes < want) {
      return fail(kMsgIncomplete, std::string());
    }
    // The compressed bytes are read in place when they lie in one packet,
    // else gathered into the thread's buffer; nothing keeps them.
    std::vector<std::uint8_t> gatheredBig;
    std::span<const std::uint8_t> raw = r.Contiguous(want);
    if (!raw.empty()) {
      if (!r.Seek(static_cast<std::int64_t>(want), 1)) {
        return fail(core::Code::kDataLoss, "error reading payload: unexpected EOF");
      }
    } else {
      std::vector<std::uint8_t>& gathered = want > kKeepBytes ? gatheredBig : scratch().compressed;
      gathered.resize(want);
      if (!r.Read(gathered)) {
        return fail(core::Code::kDataLoss, "error reading payload: unexpected EOF");
      }
      raw = gathered;
    }
    m.op = LoadLe32(raw.data());
    const std::int32_t declared = LoadLe32(raw.data() + 4);
    const std::uint8_t compressor = raw[8];
    const std::span<const std::uint8_t> data = raw.subspan(9);
    if (compressor == 0) {
      payload = takeBuffer(data.size());
      if (!data.empty()) std::memcpy(payload->data(), data.data(), data.size());
      m.msgLen -= 9;
    } else if (compressor == 1 || compressor == 2 || compressor == 3) {
      const char* name = compressor == 1 ? "snappy" : compressor == 2 ? "zlib" : "zstd";
      // Refuse before allocating anything: no payload may exceed 16 MiB.
      if (declared < 0 || declared > kMaxPayload) {
        m.msgLen = declared < 0 ? declared
                                : static_cast<std::int32_t>(
                                      std::min<std::int64_t>(static_cast<std::int64_t>(declared) + 16, INT32_MAX));
        return fail(core::Code::kOutOfRange, "invalid msgLen " + headerText(m, isRequest));
      }
      std::shared_ptr<PayloadBuffer> out;
      if (compressor == 1) {
        std::size_t n = 0;
        if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data.data()), data.size(), &n)) {
          return fail(core::Code::kDataLoss, "error decompressing snappy: snappy: corrupt input");
        }
        if (n != static_cast<std::size_t>(declared)) {
          if (!snappy::IsValidCompressedBuffer(reinterpret_cast<const char*>(data.data()), data.size())) {
            return fail(core::Code::kDataLoss, "error decompressing snappy: snappy: corrupt input");
          }
          return fail(core::Code::kDataLoss,
                      log::Sprintf("expected snappy to produce %d bytes, but got %d", declared, n));
        }
        out = takeBuffer(n);
        if (!snappy::RawUncompress(reinterpret_cast<const char*>(data.data()), data.size(),
                                   reinterpret_cast<char*>(out->data()))) {
          return fail(core::Code::kDataLoss, "error decompressing snappy: snappy: corrupt input");
        }
      } else {
        const std::size_t limit = static_cast<std::size_t>(declared) + 1;
        out = takeBuffer(limit);
        auto err = compressor == 2 ? inflateZlib(data, limit, *out) : inflateZstd(data, limit, *out);
        if (err) {
          return fail(core::Code::kDataLoss, log::Sprintf("error decompressing %s: %s", name, *err));
        }
        if (out->size() != static_cast<std::size_t>(declared)) {
          return fail(core::Code::kDataLoss,
                      log::Sprintf("expected %s to produce %d bytes, but got %d", name, declared, out->size()));
        }
      }
      payload = std::move(out);
      m.msgLen = static_cast<std::int32_t>(payload->size() + 16);
    } else {
      return fail(core::Code::kInvalidArgument, log::Sprintf("unsupported compression protocol %d", compressor));
    }
    payloadLen = static_cast<std::int64_t>(payload->size());
    fromCompressed = true;
  }

  const mongoPayloadType* entry = LookupOpcode(m.op, isRequest);
  if (!entry) {
    if (isRequest && ((hdr[0] == 22 && hdr[1] == 3 && hdr[2] <= 4 && (hdr[5] == 1 || hdr[5] == 16)) ||
                      (hdr[0] == 23 && hdr[1] == 3 && hdr[2] <= 4))) {
      return fail(kMsgEncrypted, std::string(kSslError));
    }
    return fail(core::Code::kInvalidArgument, "invalid opcode " + headerText(m, isRequest));
  }
  if (payloadLen < entry->minPayload || payloadLen > kMaxPayload) {
    return fail(core::Code::kOutOfRange, "invalid msgLen " + headerText(m, isRequest));
  }

  bool truncated = false;
  bool emptyBody = false;
  std::span<const std::uint8_t> bytes;
  if (!fromCompressed) {
    if (payloadLen > 0) {
      if (r.PayloadStats().readableBytes < static_cast<std::size_t>(payloadLen)) {
        return fail(kMsgIncomplete, std::string());
      }
      std::int64_t readLen = payloadLen;
      if (entry->readPayloadLimit != 0 && entry->readPayloadLimit < payloadLen) {
        readLen = entry->readPayloadLimit;
        truncated = true;
      }
      // Nothing keeps a message's bytes past its processing (an event copies
      // what it keeps of a request): one that lies in a single packet is
      // read in place.
      if (!truncated) bytes = r.Contiguous(static_cast<std::size_t>(readLen));
      if (!bytes.empty()) {
        if (!r.Seek(readLen, 1)) {
          return fail(core::Code::kInternal, "Error reading payload... this should not happen, ever");
        }
      } else {
        payload = takeBuffer(static_cast<std::size_t>(readLen), false);
        if (!appendReadable(r, static_cast<std::size_t>(readLen), *payload)) {
          return fail(core::Code::kInternal, "Error reading payload... this should not happen, ever");
        }
        if (truncated && !r.Seek(payloadLen - readLen, 1)) {
          return fail(core::Code::kInternal, "Error skipping payload... this should not happen, ever");
        }
      }
    } else {
      emptyBody = true;
    }
  }
  if (payload) bytes = *payload;
  if (payload) {
    m.payload = std::move(payload);
  } else {
    m.payload = emptyBody ? emptyPayload() : nullptr;
  }

  core::Status v = entry->validator(cfg, Payload{bytes}, truncated, m.opArgs);
  if (v.ok()) return v;
  m.opArgs = std::monostate{};
  return fail(core::Code::kDataLoss, "payload corrupt " + headerText(m, isRequest) + " ERR=[" + v.message() + "]");
}

std::optional<BsonDoc> getBSON(std::span<const std::uint8_t> bytes, std::size_t* used, const TopLevelFilter* filter) {
  *used = 0;
  auto len = PeekBsonLength(bytes);
  if (!len || *len <= 3 || static_cast<std::size_t>(*len) > bytes.size()) return std::nullopt;
  std::size_t n = 0;
  auto doc = ParseBsonTop(bytes.first(static_cast<std::size_t>(*len)), &n, filter);
  if (!doc || n != static_cast<std::size_t>(*len)) return std::nullopt;
  *used = n;
  return doc;
}

std::optional<std::vector<RawElement>> getRawBSON(std::span<const std::uint8_t> bytes, std::size_t* used) {
  *used = 0;
  std::size_t n = 0;
  // Validates the whole document (and its depth) first; the raw walk below
  // then reads only what the check accepted.
  if (!getBSON(bytes, &n)) return std::nullopt;
  std::vector<RawElement> out;
  std::size_t p = 4;
  const std::size_t end = n - 1;
  auto need = [&](std::size_t k) { return p + k <= end; };
  while (p < end) {
    RawElement e;
    e.kind = bytes[p++];
    const auto* nameStart = reinterpret_cast<const char*>(bytes.data() + p);
    const std::size_t nameLen = strnlen(nameStart, end - p);
    e.name = std::string_view(nameStart, nameLen);
    p += nameLen + 1;
    std::size_t vlen = 0;
    switch (static_cast<BsonType>(e.kind)) {
      case BsonType::kDouble:
      case BsonType::kDateTime:
      case BsonType::kTimestamp:
      case BsonType::kInt64:
        vlen = 8;
        break;
      case BsonType::kString:
      case BsonType::kJavaScript:
      case BsonType::kSymbol:
        if (!need(4)) return std::nullopt;
        vlen = 4 + static_cast<std::uint32_t>(LoadLe32(bytes.data() + p));
        break;
      case BsonType::kDocument:
      case BsonType::kArray:
      case BsonType::kCodeWithScope:
        if (!need(4)) return std::nullopt;
        vlen = static_cast<std::uint32_t>(LoadLe32(bytes.data() + p));
        break;
      case BsonType::kBinary:
        if (!need(4)) return std::nullopt;
        vlen = 5 + static_cast<std::uint32_t>(LoadLe32(bytes.data() + p));
        break;
      case BsonType::kUndefined:
      case BsonType::kNull:
      case BsonType::kMaxKey:
      case BsonType::kMinKey:
        vlen = 0;
        break;
      case BsonType::kObjectId:
        vlen = 12;
        break;
      case BsonType::kBool:
        vlen = 1;
        break;
      case BsonType::kInt32:
        vlen = 4;
        break;
      case BsonType::kDecimal128:
        vlen = 16;
        break;
      case BsonType::kRegex: {
        const auto* s = reinterpret_cast<const char*>(bytes.data() + p);
        const std::size_t a = strnlen(s, end - p);
        const std::size_t b = p + a + 1 <= end ? strnlen(s + a + 1, end - p - a - 1) : 0;
        vlen = a + 1 + b + 1;
        break;
      }
      case BsonType::kDbPointer:
        if (!need(4)) return std::nullopt;
        vlen = 4 + static_cast<std::uint32_t>(LoadLe32(bytes.data() + p)) + 12;
        break;
      default:
        return std::nullopt;
    }
    if (!need(vlen)) return std::nullopt;
    e.value = bytes.subspan(p, vlen);
    p += vlen;
    out.push_back(e);
  }
  *used = n;
  return out;
}

std::optional<std::map<std::string, BsonValue>> getBSONMap(std::span<const std::uint8_t> bytes,
                                                           const std::vector<std::string_view>& wanted,
                                                           std::size_t* used) {
  auto doc = getBSON(bytes, used);
  if (!doc) return std::nullopt;
  std::map<std::string, BsonValue> out;
  for (auto& e : *doc) {
    if (std::find(wanted.begin(), wanted.end(), e.name) == wanted.end()) continue;
    out[std::string(e.name)] = e.value;  // the last of repeated names wins
  }
  return out;
}

namespace {

// The names the kind-1 documents added so far, and a filter that builds
// only elements of new names (and what the caller's filter builds).
class SeenNames {
 public:
  explicit SeenNames(const TopLevelFilter* base) : base_(base) {
    filter_.skip = [](std::string_view name, const void* self) {
      const auto* me = static_cast<const SeenNames*>(self);
      return me->Has(name) || (me->base_ && !me->base_->Builds(name));
    };
    filter_.context = this;
  }
  const TopLevelFilter* Filter() const { return &filter_; }
  bool Has(std::string_view name) const {
    if (!many_.empty()) return many_.contains(name);
    for (const auto& n : few_) {
      if (n == name) return true;
    }
    return false;
  }
  // True when the document at the start of `bytes` has at least one
  // top-level element and every name among them is here already. False
  // also whenever that cannot be told from a plain scan.
  bool HasAllTopLevel(std::span<const std::uint8_t> bytes) const {
    const auto len = PeekBsonLength(bytes);
    if (!len || *len < 5 || static_cast<std::size_t>(*len) > bytes.size()) return false;
    const std::size_t n = static_cast<std::size_t>(*len);
    // The scanner stops its name search at the terminator.
    if (bytes[n - 1] != 0) return false;
    std::size_t o = 4;
    BsonElementSpan e;
    for (; o < n - 1; o = e.next) {
      if (!ScanBsonElement(bytes.data(), n, o, e) || !Has(e.name)) return false;
    }
    return o > 4;
  }
  // False when it was there already.
  bool Add(std::string_view name) {
    if (!many_.empty()) return many_.insert(name).second;
    if (Has(name)) return false;
    // Documents of one insert share a handful of names: those are compared
    // in a flat list; only many names move to a hash set.
    if (few_.size() < kFew) {
      few_.push_back(name);
      return true;
    }
    many_.insert(few_.begin(), few_.end());
    return many_.insert(name).second;
  }

 private:
  const TopLevelFilter* base_;
  TopLevelFilter filter_;
  static constexpr std::size_t kFew = 16;
  std::vector<std::string_view> few_;
  std::unordered_set<std::string_view> many_;
};

}  // namespace

core::Result<OpMsgBody> getOpMsgDoc(std::span<const std::uint8_t> payload, const TopLevelFilter* filter,
                                    OnePerName onePerName, const void* context) {
  if (payload.size() < 4) return core::Error(core::Code::kDataLoss, "unexpected EOF");
  BsonDoc combined;
  std::size_t p = 4;
  std::size_t body = 0;
  std::optional<SeenNames> seen;
  bool askOnePerName = false;
  // Asked once, with the body as it stands when the first sequence (or a
  // second body) comes.
  auto ask = [&] {
    askOnePerName = false;
    if (onePerName(combined, context)) seen.emplace(filter);
  };
  while (payload.size() - p >= 5) {
    const std::uint8_t kind = payload[p];
    if (kind == 0) {
      std::size_t used = 0;
      auto d = getBSON(payload.subspan(p + 1), &used, filter);
      if (!d || d->empty()) return core::Error(core::Code::kDataLoss, "cannot parse BSON");
      // A second body leads the list with its own command, which the first
      // one's answer does not speak for: such a (malformed) message is read
      // whole, as without thinning.
      if (onePerName && body != 0) return getOpMsgDoc(payload, filter);
      // Only documents after the body may be thinned: the ones before it
      // were added whole. Asked at the first of them, since most commands
      // have none.
      askOnePerName = onePerName && body == 0 && combined.empty();
      d->insert(d->end(), std::make_move_iterator(combined.begin()), std::make_move_iterator(combined.end()));
      combined = std::move(*d);
      body = p + 1;
      p += 1 + used;
    } else if (kind == 1) {
      if (askOnePerName) ask();
      const std::size_t rest = payload.size() - p - 1;
      const std::int32_t size = rest > 4 ? LoadLe32(payload.data() + p + 1) : 0;
      if (rest > 4 && size > 4 && static_cast<std::size_t>(size) <= rest) {
        auto sec = payload.subspan(p + 1 + 4, static_cast<std::size_t>(size) - 4);
        const void* nul = std::memchr(sec.data(), 0, sec.size());
        if (nul) {
          std::size_t q = static_cast<const std::uint8_t*>(nul) - sec.data() + 1;
          while (q < sec.size()) {
            std::size_t used = 0;
            // A document that repeats names already added adds nothing: it
            // is only checked.
            if (seen && seen->HasAllTopLevel(sec.subspan(q))) {
              if (!CheckBson(sec.subspan(q), &used)) break;
              q += used;
              continue;
            }
            auto d = getBSON(sec.subspan(q), &used, seen ? seen->Filter() : filter);
            // The list as a whole is bounded as one document is: what would
            // pass the bound ends the section as a failing document does.
            if (!d || d->empty() || combined.size() + d->size() > kMaxBsonElements) break;
            if (seen) {
              for (BsonElement& e : *d) {
                if (seen->Add(e.name)) combined.push_back(std::move(e));
              }
            } else {
              combined.insert(combined.end(), std::make_move_iterator(d->begin()), std::make_move_iterator(d->end()));
            }
            q += used;
          }
        }
        p += 1 + static_cast<std::size_t>(size);
      } else {
        p += 1;
      }
    } else {
      return core::Error(core::Code::kDataLoss, log::Sprintf("unsupported payloadType %d", kind));
    }
  }
  if (body == 0 || combined.empty()) return core::Error(core::Code::kDataLoss, "unexpected EOF");
  return OpMsgBody{std::move(combined), body};
}

std::string getDocumentFromDoc(const BsonDoc* doc, bool sort, const DecoderConfig& cfg) {
  if (!doc) return "corrupt doc";
  if (doc->empty()) return "";
  std::vector<std::string_view> names;
  names.reserve(doc->size());
  for (const auto& e : *doc) names.push_back(e.name);
  if (sort) std::stable_sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    AppendDigestString(out, TrimSpace(names[i]), cfg.collapsiblePrefixes);
  }
  out += "]";
  return out;
}

core::Result<std::string> getDocument(std::span<const std::uint8_t> bytes, bool sort, std::size_t* used,
                                      const DecoderConfig& cfg) {
  auto doc = getBSON(bytes, used);
  if (!doc) return core::Error(core::Code::kDataLoss, "corrupt doc");
  return getDocumentFromDoc(&*doc, sort, cfg);
}

core::Result<QueryInfo> getQuery(std::span<const std::uint8_t> bytes, bool find, const DecoderConfig& cfg) {
  std::size_t used = 0;
  auto doc = getBSON(bytes, &used);
  if (!doc) return core::Error(core::Code::kDataLoss, "corrupt query");
  QueryInfo q = getQueryFromDoc(&*doc, find, cfg);
  q.used = used;
  return q;
}

}  // namespace qz::mongo
