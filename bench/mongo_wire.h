// MongoDB wire messages for the benchmarks: a small BSON writer, OP_MSG,
// legacy opcodes and OP_COMPRESSED with the three compressors drivers use.
// Single-threaded plain functions; nothing here is fast or checked, it only
// makes inputs.
#pragma once

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qz::benchwire {

// Just enough BSON to write what drivers and servers send.
class Bson {
 public:
  // Reserves four bytes for the document length, which is known only once the fields are in;
  // done() fills them in on its copy.
  Bson() : b_(4, '\0') {}
  Bson& str(const char* n, const std::string& v) {
    name(0x02, n);
    // The length of a BSON string counts its trailing NUL, so "shop" is written as 5.
    le32(static_cast<std::int32_t>(v.size() + 1));
    b_ += v;
    b_ += '\0';
    return *this;
  }
  Bson& i32(const char* n, std::int32_t v) {
    name(0x10, n);
    le32(v);
    return *this;
  }
  Bson& i64(const char* n, std::int64_t v) {
    name(0x12, n);
    le64(static_cast<std::uint64_t>(v));
    return *this;
  }
  Bson& dbl(const char* n, double v) {
    name(0x01, n);
    std::uint64_t u;
    // Copies the bit pattern of the double so that le64 can write it in little-endian order; a
    // cast would convert the value instead.
    std::memcpy(&u, &v, 8);
    le64(u);
    return *this;
  }
  Bson& boolean(const char* n, bool v) {
    name(0x08, n);
    b_ += static_cast<char>(v ? 1 : 0);
    return *this;
  }
  Bson& date(const char* n, std::int64_t ms) {
    name(0x09, n);
    le64(static_cast<std::uint64_t>(ms));
    return *this;
  }
  // An ObjectId has 12 bytes and no length prefix: eight come from a and four from c, each low
  // byte first.
  Bson& oid(const char* n, std::uint64_t a, std::uint32_t c) {
    name(0x07, n);
    le64(a);
    le32(static_cast<std::int32_t>(c));
    return *this;
  }
  Bson& bin(const char* n, std::uint8_t subtype, const std::string& v) {
    name(0x05, n);
    // Unlike a string's, this length covers the payload alone, without the subtype byte and with
    // no terminator.
    le32(static_cast<std::int32_t>(v.size()));
    b_ += static_cast<char>(subtype);
    b_ += v;
    return *this;
  }
  Bson& timestamp(const char* n, std::uint32_t t, std::uint32_t inc) {
    name(0x11, n);
    // A BSON timestamp is one little-endian 64-bit value with the seconds in the high half, so the
    // increment has to come first.
    le32(static_cast<std::int32_t>(inc));
    le32(static_cast<std::int32_t>(t));
    return *this;
  }
  Bson& doc(const char* n, const Bson& d) { return raw(0x03, n, d.done()); }
  // BSON stores an array as a document keyed "0", "1" and so on, hence the scratch builder; an
  // empty list gives an empty document.
  Bson& arr(const char* n, const std::vector<Bson>& items) {
    Bson a;
    for (std::size_t i = 0; i < items.size(); ++i) a.raw(0x03, std::to_string(i).c_str(), items[i].done());
    return raw(0x04, n, a.done());
  }
  Bson& strs(const char* n, const std::vector<std::string>& items) {
    Bson a;
    for (std::size_t i = 0; i < items.size(); ++i) a.str(std::to_string(i).c_str(), items[i]);
    return raw(0x04, n, a.done());
  }
  // Works on a copy, so the builder can take more fields and be finished again. The length counts
  // itself and the closing NUL: an empty document is 5 bytes, 05 00 00 00 00.
  std::string done() const {
    std::string out = b_ + '\0';
    const auto len = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out;
  }

 private:
  // Expects d to be finished by done(), since it is appended with no length or terminator of its
  // own.
  Bson& raw(char type, const char* n, const std::string& d) {
    name(type, n);
    b_ += d;
    return *this;
  }
  void name(char type, const char* n) {
    b_ += type;
    b_ += n;
    b_ += '\0';
  }
  void le32(std::int32_t v) {
    for (int i = 0; i < 4; ++i) b_ += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
  }
  void le64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  // The length placeholder and the elements so far, never the closing NUL, so appending stays
  // possible.
  std::string b_;
};

inline void put32(std::string& s, std::int32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
}

// len is the whole message, these 16 bytes included; callers add 16 to their body size.
inline std::string header(std::int32_t len, std::int32_t id, std::int32_t to, std::int32_t op) {
  std::string h;
  put32(h, len);
  put32(h, id);
  put32(h, to);
  put32(h, op);
  return h;
}

// Writes the body as a kind 0 section and, when seq is given, a kind 1 document sequence after it.
// seqName must then be non-null, and each entry of seq a finished document.
inline std::string opMsg(std::int32_t id, std::int32_t to, const Bson& body, const char* seqName = nullptr,
                  const std::vector<std::string>* seq = nullptr) {
  std::string s;
  put32(s, 0);  // flag bits
  s += '\0';
  s += body.done();
  if (seq) {
    std::string docs;
    for (const auto& d : *seq) docs += d;
    s += '\1';
    // The section size counts itself, the name with its NUL and the documents, but not the kind
    // byte: "documents" with 10 bytes of documents gives 4 + 9 + 1 + 10 = 24.
    put32(s, static_cast<std::int32_t>(4 + std::strlen(seqName) + 1 + docs.size()));
    s += seqName;
    s += '\0';
    s += docs;
  }
  return header(static_cast<std::int32_t>(16 + s.size()), id, to, 2013) + s;
}

inline std::string opQuery(std::int32_t id, const std::string& ns, std::int32_t skip, std::int32_t limit, const Bson& q) {
  std::string s;
  put32(s, 0);
  s += ns;
  s += '\0';
  put32(s, skip);
  put32(s, limit);
  s += q.done();
  return header(static_cast<std::int32_t>(16 + s.size()), id, 0, 2004) + s;
}

inline std::string opReply(std::int32_t id, std::int32_t to, std::int64_t cursor, const std::vector<std::string>& docs) {
  std::string s;
  put32(s, 8);  // AwaitCapable
  // Low half first, so the two words read back as one little-endian 64-bit cursor id: 0x100000002
  // is written as 2, then 1.
  put32(s, static_cast<std::int32_t>(cursor & 0xffffffff));
  put32(s, static_cast<std::int32_t>(cursor >> 32));
  put32(s, 0);
  put32(s, static_cast<std::int32_t>(docs.size()));
  for (const auto& d : docs) s += d;
  return header(static_cast<std::int32_t>(16 + s.size()), id, to, 1) + s;
}

inline std::string opInsert(std::int32_t id, const std::string& ns, const std::vector<std::string>& docs) {
  std::string s;
  put32(s, 0);
  s += ns;
  s += '\0';
  // The documents follow one another with no count; a reader finds the end from the message length
  // in the header.
  for (const auto& d : docs) s += d;
  return header(static_cast<std::int32_t>(16 + s.size()), id, 0, 2002) + s;
}

// compressMsg writes these values into the message as the compressor id, so they are fixed by the
// wire protocol.
enum Compressor { kNone = 0, kSnappy = 1, kZlib = 2, kZstd = 3 };

// Wraps a finished message, which must hold at least its 16-byte header. Only what follows the
// header is compressed; the ids move to the new header and the old opcode into the body.
inline std::string compressMsg(const std::string& msg, int compressor) {
  const char* body = msg.data() + 16;
  const std::size_t n = msg.size() - 16;
  std::string out;
  if (compressor == kSnappy) {
    snappy::Compress(body, n, &out);
  } else if (compressor == kZlib) {
    // len goes in as the worst-case capacity and comes back as the size used, to which the buffer
    // is then cut.
    uLongf len = compressBound(static_cast<uLong>(n));
    out.resize(len);
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(body),
              static_cast<uLong>(n), Z_DEFAULT_COMPRESSION);
    out.resize(len);
  } else {
    out.resize(ZSTD_compressBound(n));
    out.resize(ZSTD_compress(out.data(), out.size(), body, n, 3));
  }
  std::string s;
  std::int32_t op, id, to;
  std::memcpy(&id, msg.data() + 4, 4);
  std::memcpy(&to, msg.data() + 8, 4);
  std::memcpy(&op, msg.data() + 12, 4);
  put32(s, op);
  // The uncompressed size leaves out the header: a 120-byte message records 104.
  put32(s, static_cast<std::int32_t>(n));
  s += static_cast<char>(compressor);
  s += out;
  return header(static_cast<std::int32_t>(16 + s.size()), id, to, 2012) + s;
}

}  // namespace qz::benchwire
