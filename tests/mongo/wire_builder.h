// Hand-built MongoDB wire messages for the decoder tests, and streams of
// packets to read them from.
//
// Documents are written as JSON (libbson's parser keeps the field order and
// knows the extended forms {"$numberLong": "..."} etc.).
#pragma once

#include <bson/bson.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcp/stream.h"

namespace qz::mongo::wire {

using Bytes = std::string;

// Throws on bad JSON, so a typo in a test stops it at once instead of producing an odd message.
inline Bytes Doc(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (!b) throw std::runtime_error(std::string("bad test json: ") + err.message + ": " + json);
  // Built with an explicit length because BSON contains NUL bytes, and copied out before the
  // document is destroyed.
  Bytes out(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return out;
}

inline Bytes I32(std::int32_t v) {
  Bytes b(4, '\0');
  // Lowest byte first, as the wire format wants: 2013 (0x7DD) becomes DD 07 00 00. The shift works
  // on the unsigned value, so -1 gives four FF bytes.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
  return b;
}
inline Bytes I64(std::uint64_t v) {
  Bytes b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}
// The terminator is added as a one-character string, since appending the literal "\0" would add
// nothing.
inline Bytes CStr(const std::string& s) { return s + std::string(1, '\0'); }

// Header + payload.
inline Bytes Msg(std::int32_t op, std::int32_t reqID, std::int32_t rspTo, const Bytes& payload) {
  // The 16 is the header's four int32 fields; the length counts itself as well as the payload.
  return I32(static_cast<std::int32_t>(payload.size() + 16)) + I32(reqID) + I32(rspTo) + I32(op) + payload;
}

// For kind 0 only the first entry of docs is written and id is ignored. Other kinds write id
// followed by every document.
struct Section {
  int kind;
  std::vector<Bytes> docs;
  std::string id = "documents";
};
inline Bytes OpMsgPayload(const std::vector<Section>& sections, std::uint32_t flags = 0) {
  Bytes p = I32(static_cast<std::int32_t>(flags));
  for (const auto& s : sections) {
    if (s.kind == 0) {
      p += '\0' + s.docs.at(0);
    } else {
      Bytes body = CStr(s.id);
      for (const auto& d : s.docs) body += d;
      // The size includes its own four bytes but not the kind byte. With the id "documents" (10
      // bytes with its NUL) and one empty document of 5, it is 19.
      p += '\x01' + I32(static_cast<std::int32_t>(body.size() + 4)) + body;
    }
  }
  // Bit 0 of the flags announces these four trailing bytes. They are part of the payload, so Msg
  // counts them in the length.
  if (flags & 1) p += I32(0x12345678);  // checksum, never verified
  return p;
}
inline Bytes OpMsg(std::int32_t reqID, std::int32_t rspTo, const std::string& bodyJson) {
  return Msg(2013, reqID, rspTo, OpMsgPayload({{0, {Doc(bodyJson)}}}));
}
inline Bytes OpQuery(std::int32_t reqID, const std::string& ns, const std::string& queryJson,
                     const std::string& fieldsJson = "", std::int32_t flags = 0, std::int32_t skip = 0) {
  Bytes p = I32(flags) + CStr(ns) + I32(skip) + I32(-1) + Doc(queryJson);
  // The projection is optional on the wire, so it is left out altogether, not sent as an empty
  // document.
  if (!fieldsJson.empty()) p += Doc(fieldsJson);
  return Msg(2004, reqID, 0, p);
}
inline Bytes OpReply(std::int32_t rspTo, const std::vector<Bytes>& docs, std::int32_t flags = 0,
                     std::uint64_t cursor = 0, std::int32_t reqID = 900) {
  // The last number must match the documents that follow, so it is taken from the list.
  Bytes p = I32(flags) + I64(cursor) + I32(0) + I32(static_cast<std::int32_t>(docs.size()));
  for (const auto& d : docs) p += d;
  return Msg(1, reqID, rspTo, p);
}
inline Bytes OpInsert(std::int32_t reqID, const std::string& ns, const std::string& docJson, std::int32_t flags = 0) {
  return Msg(2002, reqID, 0, I32(flags) + CStr(ns) + Doc(docJson));
}
inline Bytes OpUpdate(std::int32_t reqID, const std::string& ns, const std::string& sel, const std::string& upd,
                      std::int32_t flags = 0) {
  // A zero int32 comes first and the flags follow the namespace, unlike in OpInsert, where the
  // flags lead. OpDelete has the same layout.
  return Msg(2001, reqID, 0, I32(0) + CStr(ns) + I32(flags) + Doc(sel) + Doc(upd));
}
inline Bytes OpDelete(std::int32_t reqID, const std::string& ns, const std::string& sel, std::int32_t flags = 0) {
  return Msg(2006, reqID, 0, I32(0) + CStr(ns) + I32(flags) + Doc(sel));
}
inline Bytes OpGetMore(std::int32_t reqID, const std::string& ns, std::uint64_t cursor) {
  return Msg(2005, reqID, 0, I32(0) + CStr(ns) + I32(0) + I64(cursor));
}
inline Bytes OpKillCursors(std::int32_t reqID, const std::vector<std::uint64_t>& ids) {
  // The ids have no terminator; the count in front tells how many follow.
  Bytes p = I32(0) + I32(static_cast<std::int32_t>(ids.size()));
  for (auto id : ids) p += I64(id);
  return Msg(2007, reqID, 0, p);
}
inline Bytes OpCommand(std::int32_t reqID, const std::string& db, const std::string& name, const std::string& json) {
  return Msg(2010, reqID, 0, CStr(db) + CStr(name) + Doc(json) + Doc("{}"));
}
inline Bytes OpCommandReply(std::int32_t rspTo, const std::string& json) {
  return Msg(2011, 901, rspTo, Doc(json) + Doc("{}"));
}

// These values are also the compressor ids written into the message.
enum Compressor { kNone = 0, kSnappy = 1, kZlib = 2, kZstd = 3 };
inline Bytes Compress(Compressor c, const Bytes& data) {
  switch (c) {
    case kNone:
      return data;
    case kSnappy: {
      Bytes out;
      snappy::Compress(data.data(), data.size(), &out);
      return out;
    }
    case kZlib: {
      // The buffer starts at the worst-case size. compress then sets n to the bytes really used,
      // and the resize below cuts off the rest.
      uLongf n = compressBound(data.size());
      Bytes out(n, '\0');
      compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size());
      out.resize(n);
      return out;
    }
    case kZstd: {
      Bytes out(ZSTD_compressBound(data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
      return out;
    }
  }
  return data;
}
// Wraps a whole message (header included) into OP_COMPRESSED.
inline Bytes Compressed(const Bytes& msg, Compressor c, std::int32_t declared = -1, int compressorId = -1) {
  // Only the part after the 16-byte header is compressed; the original opcode travels uncompressed
  // in the body.
  const Bytes inner = msg.substr(16);
  auto rd = [&](int at) {
    std::uint32_t v = 0;
    // Reads from the highest byte down, undoing I32. The unsigned char cast keeps bytes from 0x80
    // up from spreading their sign into the upper bits.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(msg[at + i]);
    return static_cast<std::int32_t>(v);
  };
  const std::int32_t op = rd(12), reqID = rd(4), rspTo = rd(8);
  // The defaults of -1 stand for the true size and compressor. A value of 0 or more replaces what
  // is written without changing the data, so a test can make the two disagree.
  Bytes body = I32(op) + I32(declared >= 0 ? declared : static_cast<std::int32_t>(inner.size())) +
               static_cast<char>(compressorId >= 0 ? compressorId : c) + Compress(c, inner);
  // The outer header repeats both ids, so a compressed request and its reply still match.
  return Msg(2012, reqID, rspTo, body);
}

// A stream of packets with contiguous sequence numbers and one
// acknowledgement number (one turn), holding its own payloads.
struct StreamBuilder {
  tcp::tcpStream stream;
  // The packets hold only spans into these buffers. Each buffer has its own heap object, so its
  // bytes stay in place when this vector grows.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> bufs;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 5000;

  void Add(const Bytes& data, std::int64_t tsMs = 0) {
    auto b = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    bufs.push_back(b);
    capture::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Source = 40000;
    p.Dest = 27017;
    p.SrcAddr0 = 10 | 1u << 24;  // 10.0.0.1
    p.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(tsMs));
    p.Payload = std::span<const std::uint8_t>(*b);
    // The next packet starts where this one ends: 20 bytes at 1000 make the next number 1020.
    seq += static_cast<std::uint32_t>(data.size());
    stream.packets.push_back(p);
  }
  // Starts a new turn: the next packets carry another ack.
  void NewTurn() { ack += 7; }
};

}  // namespace qz::mongo::wire
