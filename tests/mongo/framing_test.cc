#include "mongo/framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/handlers.h"
#include "wire_builder.h"

namespace qz::mongo {
namespace {

using namespace wire;

// Reads one message from a stream made of the given packets.
struct Framed {
  // Must outlive the reader's use of the stream: being declared first, it is destroyed last.
  // Packets added to it after construction are seen by the reader's next call, which the retry
  // tests depend on.
  StreamBuilder sb;
  std::unique_ptr<tcp::TcpReader> r;
  DecoderConfig cfg;
  explicit Framed(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) sb.Add(p);
    r = std::make_unique<tcp::TcpReader>(sb.stream);
  }
  struct Got {
    core::Status status;
    mongoMsgType msg;
  };
  // Reads from wherever the reader stands. After a success a second call takes the next message;
  // after an incomplete one it tries the same message again.
  Got Get(bool isRequest) {
    Got g;
    g.status = GetMsg(*r, isRequest, g.msg, cfg);
    return g;
  }
};

// A complete request that decodes without error. Callers vary reqID so that the id read back shows
// which message was decoded.
Bytes FindMsg(std::int32_t reqID = 7) { return OpMsg(reqID, 0, R"({"find":"orders","filter":{"a":1},"$db":"shop"})"); }

// The cuts fall inside the 16-byte header, one byte before the end, and 23 bytes in (3 + 20),
// which is 7 bytes into the payload. Each must wait rather than fail, then decode once the rest
// arrives.
TEST(GetMsgTest, IncompleteMessagesWaitAndRewind) {
  const Bytes m = FindMsg();
  struct Case {
    const char* name;
    std::vector<Bytes> first;  // packets at the first call
    Bytes rest;                // arrives afterwards
  } cases[] = {
      {"header split", {m.substr(0, 10)}, m.substr(10)},
      {"payload one byte short", {m.substr(0, m.size() - 1)}, m.substr(m.size() - 1)},
      {"split over three packets", {m.substr(0, 3), m.substr(3, 20)}, m.substr(23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framed f(c.first);
    auto got = f.Get(true);
    EXPECT_EQ(got.status.code(), kMsgIncomplete);
    // Without the rewind the retry below would take bytes from the middle of the message for a
    // header.
    EXPECT_EQ(f.r->Position(), (tcp::Offset{0, 0}));
    f.sb.Add(c.rest);
    got = f.Get(true);
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    EXPECT_EQ(got.msg.op, kOpMsg);
    EXPECT_EQ(got.msg.reqID, 7u);
    // Nothing may be left over: a surplus byte here would become the start of the next header.
    EXPECT_EQ(f.r->PayloadStats().readableBytes, 0u);
  }
}

TEST(GetMsgTest, ErrorsRewindToTheMessageStart) {
  // A bare header claiming 10 bytes. The length counts the header itself, so a value under 16
  // can't be valid.
  const Bytes shortLen = I32(10) + I32(1) + I32(0) + I32(kOpQuery);
  struct Case {
    const char* name;
    Bytes msg;
    bool isRequest;
    // Compared whole. msgLen in the text is the declared length, header included: four payload
    // bytes give 16 + 4 = 20, and the insert gives 16 + 4 + 8 = 28. The 16 MiB limit is on the
    // payload alone, so 16777216 + 17 is one byte too many.
    std::string want;
  } cases[] = {
      {"length below 16", shortLen, true, "invalid msgLen [msgLen:10][reqID:1][rspTo:0][op:2004] req=true"},
      {"opcode 1000", Msg(1000, 3, 0, "abcd"), true,
       "payload corrupt [msgLen:20][reqID:3][rspTo:0][op:1000] req=true ERR=[<nil>]"},
      {"opcode 2003", Msg(2003, 3, 0, ""), true,
       "payload corrupt [msgLen:16][reqID:3][rspTo:0][op:2003] req=true ERR=[<nil>]"},
      {"unknown opcode", Msg(4242, 5, 6, "xx"), true, "invalid opcode [msgLen:18][reqID:5][rspTo:6][op:4242] req=true"},
      {"request opcode on response side", Msg(kOpQuery, 5, 6, "xx"), false,
       "invalid opcode [msgLen:18][reqID:5][rspTo:6][op:2004] req=false"},
      {"payload above 16 MiB", I32(16777216 + 17) + I32(1) + I32(0) + I32(kOpMsg), true,
       "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2013] req=true"},
      {"name without terminator", Msg(kOpInsert, 2, 0, I32(0) + "abcdefgh"), true,
       "payload corrupt [msgLen:28][reqID:2][rspTo:0][op:2002] req=true ERR=[EOF]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two bytes in a packet of their own come before the message, so that a rewind to the
    // beginning of the stream can't pass for a rewind to the start of the message.
    Framed f({"zz", c.msg});
    ASSERT_TRUE(f.r->Seek(2, 1));
    const tcp::Offset start = f.r->Position();
    auto got = f.Get(c.isRequest);
    // A damaged message, not one of the codes the decoder acts on otherwise.
    EXPECT_FALSE(got.status.ok());
    for (core::Code special : {kMsgIncomplete, kMsgEncrypted, kMsgHttp}) EXPECT_NE(got.status.code(), special);
    EXPECT_EQ(got.status.message(), c.want);
    EXPECT_EQ(f.r->Position(), start);
  }
}

// In the cases below, Compressed's third argument overrides the declared uncompressed size and the
// fourth the compressor id. Passing kNone with kZlib therefore gives plain bytes labelled as zlib,
// which is how the corrupt bodies are made.
TEST(GetMsgTest, Compressed) {
  const Bytes inner = FindMsg(9);
  // The declared uncompressed size covers the payload only, so the 16 header bytes come off.
  const std::int32_t innerLen = static_cast<std::int32_t>(inner.size() - 16);
  Bytes big(2u << 20, 'a');  // 2 MiB of one letter: compresses to almost nothing
  // Two expected lengths need working out. The 1 << 30 case is reported as the unwrapped message
  // would be: 1073741824 + 16 = 1073741840, with the inner opcode 2013. The minimum of 25 is the
  // header (16) plus original opcode (4), uncompressed size (4) and compressor id (1), so 8 zero
  // bytes after the header make 24, one short.
  struct Case {
    const char* name;
    Bytes msg;
    // Matched as a prefix, so an entry ending in "zlib: " accepts whatever text the library adds.
    std::string wantErr;  // empty: decodes to `inner`
  } cases[] = {
      {"snappy", Compressed(inner, kSnappy), ""},
      {"zlib", Compressed(inner, kZlib), ""},
      {"zstd", Compressed(inner, kZstd), ""},
      {"none", Compressed(inner, kNone), ""},
      {"snappy size mismatch", Compressed(inner, kSnappy, innerLen + 1),
       log::Sprintf("expected snappy to produce %d bytes, but got %d", innerLen + 1, innerLen)},
      {"zlib size mismatch", Compressed(inner, kZlib, innerLen - 1),
       log::Sprintf("expected zlib to produce %d bytes, but got %d", innerLen - 1, innerLen)},
      {"zlib declaring more than it holds", Compressed(inner, kZlib, innerLen + 3),
       log::Sprintf("expected zlib to produce %d bytes, but got %d", innerLen + 3, innerLen)},
      // The last four bytes of a zlib stream are its Adler-32 checksum.
      {"zlib checksum wrong", [&] {
         Bytes m = Compressed(inner, kZlib);
         // Changing only the last byte leaves the compressed data and its size intact, so the
         // checksum comparison is the one thing that can fail.
         m.back() = static_cast<char>(m.back() ^ 0x5a);
         return m;
       }(),
       "error decompressing zlib: incorrect data check"},
      {"zstd size mismatch", Compressed(inner, kZstd, innerLen + 5),
       log::Sprintf("expected zstd to produce %d bytes, but got %d", innerLen + 5, innerLen)},
      {"unsupported compressor", Compressed(inner, kNone, -1, 4), "unsupported compression protocol 4"},
      {"corrupt zlib", Compressed(inner, kNone, innerLen, kZlib), "error decompressing zlib: "},
      {"corrupt zstd", Compressed(inner, kNone, innerLen, kZstd), "error decompressing zstd: "},
      {"corrupt snappy", Compressed(inner, kNone, innerLen, kSnappy), "error decompressing snappy: "},
      {"truncated zlib", [&] {
         Bytes m = Compressed(inner, kZlib);
         // Removes the four checksum bytes and two bytes of compressed data before them.
         m.resize(m.size() - 6);
         // The header's length has to shrink with the body. Left at the old value, the message
         // would count as incomplete and never reach zlib.
         Bytes fixed = I32(static_cast<std::int32_t>(m.size())) + m.substr(4);
         return fixed;
       }(),
       "error decompressing zlib: unexpected EOF"},
      // A bomb declaring a small size stops one byte past it.
      {"zlib bomb", Compressed(Msg(kOpMsg, 1, 0, big), kZlib, 1000),
       "expected zlib to produce 1000 bytes, but got 1001"},
      {"zstd bomb", Compressed(Msg(kOpMsg, 1, 0, big), kZstd, 1000),
       "expected zstd to produce 1000 bytes, but got 1001"},
      // Declaring more than 16 MiB is refused before anything is allocated.
      {"declared beyond 16 MiB", Compressed(Msg(kOpMsg, 1, 0, big), kZlib, 1 << 30),
       "invalid msgLen [msgLen:1073741840][reqID:1][rspTo:0][op:2013] req=true"},
      {"message length below 25", Msg(kOpCompressed, 1, 0, Bytes(8, '\0')),
       "invalid msgLen [msgLen:24][reqID:1][rspTo:0][op:2012] req=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framed f({c.msg});
    auto got = f.Get(true);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.status.ok()) << got.status.message();
      EXPECT_EQ(got.msg.op, kOpMsg);
      EXPECT_EQ(got.msg.reqID, 9u);
      EXPECT_EQ(std::string(got.msg.payload->begin(), got.msg.payload->end()), inner.substr(16));
      const auto& q = std::get<opQuery>(got.msg.opArgs);
      EXPECT_EQ(q.database, "shop");
      EXPECT_EQ(q.method, "find");
      // The 9 bytes are the wrapper's own fields: opcode (4), size (4) and compressor id (1). Both
      // branches thus expect the length of the message as if it had never been wrapped, not the
      // number of bytes on the wire.
      const std::int32_t wantLen = std::string(c.name) == "none" ? static_cast<std::int32_t>(c.msg.size()) - 9
                                                                 : static_cast<std::int32_t>(inner.size());
      EXPECT_EQ(got.msg.msgLen, wantLen);
    } else {
      EXPECT_FALSE(got.status.ok());
      EXPECT_EQ(got.status.message().substr(0, c.wantErr.size()), c.wantErr) << got.status.message();
      EXPECT_EQ(f.r->Position(), (tcp::Offset{0, 0}));
    }
  }
}

// A document of the given leading elements (a document's bytes, whose
// elements are copied) followed by n nulls with empty names, two bytes each:
// the most element records a byte can cost.
Bytes NullsDoc(const Bytes& lead, std::size_t n) {
  Bytes body = lead.substr(4, lead.size() - 5);
  body.reserve(body.size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) body += std::string("\x0a\x00", 2);
  return I32(static_cast<std::int32_t>(body.size() + 5)) + body + std::string(1, '\0');
}

// A few KiB of zlib can declare a command of millions of elements; the
// reading stops at kMaxBsonElements instead of building them (about 112
// bytes each), and the message is corrupt as any unreadable one is.
TEST(GetMsgTest, ElementsOfOneDocumentAreBounded) {
  const Bytes lead = Doc(R"({"find":"c","$db":"x"})");
  struct Case {
    const char* name;
    std::size_t nulls;
    bool ok;
  } cases[] = {
      {"at the bound", kMaxBsonElements - 2, true},
      {"one past it", kMaxBsonElements - 1, false},
      {"thirty times past it", 30 * kMaxBsonElements, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes m = Compressed(Msg(kOpMsg, 9, 0, OpMsgPayload({{0, {NullsDoc(lead, c.nulls)}}})), kZlib);
    EXPECT_LT(m.size(), c.nulls / 16 + 4096) << "how little it takes on the wire";
    Framed f({m});
    auto got = f.Get(true);
    if (c.ok) {
      ASSERT_TRUE(got.status.ok()) << got.status.message();
      EXPECT_EQ(std::get<opQuery>(got.msg.opArgs).method, "find");
    } else {
      EXPECT_FALSE(got.status.ok());
      EXPECT_NE(got.status.message().find("payload corrupt"), std::string::npos) << got.status.message();
    }
  }
}

// The documents of a sequence are bounded as one list: the section ends
// before the document that would pass the bound, as at an unreadable one.
TEST(OpMsgDocTest, SequencesAreBoundedAsOneList) {
  const Bytes each = NullsDoc(Doc("{}"), 1000);
  std::vector<Bytes> docs(kMaxBsonElements / 1000 + 20, each);
  const Bytes payload = OpMsgPayload({{0, {Doc(R"({"frob":1,"$db":"x"})")}}, {1, docs}});
  auto got = getOpMsgDoc(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_LE(got->doc.size(), kMaxBsonElements);
  EXPECT_GT(got->doc.size(), kMaxBsonElements - 1000);
}

// What zlib says of a damaged stream is the text reported, whole.
TEST(GetMsgTest, DamagedZlibSaysWhatZlibSays) {
  const Bytes inner = FindMsg(9);
  const std::int32_t innerLen = static_cast<std::int32_t>(inner.size() - 16);
  const Bytes good = Compress(kZlib, inner.substr(16));
  // Keeps the first 25 bytes, that is the header and the wrapper fields naming zlib and innerLen,
  // and puts the given body after them. The length field still describes the message it was cut
  // from, so the result has to go through fixLen.
  auto wrap = [&](const Bytes& body) { return Compressed(inner, kNone, innerLen, kZlib).substr(0, 25) + body; };
  // Rewrites the first four bytes, the header's length, to match the message's real size.
  auto fixLen = [](Bytes m) { return I32(static_cast<std::int32_t>(m.size())) + m.substr(4); };
  Bytes badAdler = good;
  // Flips one bit of the checksum; the compressed data before it still inflates to the right
  // bytes.
  badAdler.back() = static_cast<char>(badAdler.back() ^ 1);
  struct Case {
    const char* name;
    Bytes body;
    std::string want;
  } cases[] = {
      {"header check", "\x79" + good.substr(1), "error decompressing zlib: incorrect header check"},
      {"block type 3", Bytes("\x78\x9c\x07", 3) + Bytes(10, '\0'), "error decompressing zlib: invalid block type"},
      {"data check", badAdler, "error decompressing zlib: incorrect data check"},
      // A fixed-code block whose first symbol is a match one byte back.
      {"distance too far back", Bytes("\x78\x9c\x03\x02\x00\x00", 6),
       "error decompressing zlib: invalid distance too far back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the thread's inflater is reset between messages, damaged or not.
    for (int round = 0; round < 2; ++round) {
      Framed f({fixLen(wrap(c.body))});
      auto got = f.Get(true);
      EXPECT_EQ(got.status.message(), c.want);
      // A good message on the same thread straight after the damaged one: inflater state left
      // behind would show here as an error or as wrong bytes.
      Framed ok({Compressed(inner, kZlib)});
      got = ok.Get(true);
      ASSERT_TRUE(got.status.ok()) << got.status.message();
      EXPECT_EQ(std::string(got.msg.payload->begin(), got.msg.payload->end()), inner.substr(16));
    }
  }
}

// Payload buffers are handed out again, but never while something still
// holds one: a message kept past its processing (as an event keeps a big
// request) keeps its bytes while the same thread reads many more, and after
// it is let go on another thread its buffer serves the next messages.
TEST(GetMsgTest, KeptPayloadsAreNotReused) {
  // Messages 0-13 of each size, told apart by their request id and letter.
  std::map<std::size_t, std::vector<Bytes>> msgs;
  for (const std::size_t filler : {std::size_t{200}, std::size_t{70000}, std::size_t{1200000}}) {
    const Bytes base = OpMsg(100, 0, R"({"insert":"orders","note":")" + std::string(filler, 'a') + R"(","$db":"shop"})");
    const std::size_t note = base.find(std::string(filler, 'a'));
    for (int i = 0; i < 14; ++i) {
      Bytes m = base;
      m.replace(4, 4, I32(100 + i));
      m.replace(note, filler, std::string(filler, static_cast<char>('a' + i)));
      msgs[filler].push_back(m);
    }
  }
  auto msgOf = [&](int i, std::size_t filler) { return msgs[filler][static_cast<std::size_t>(i)]; };
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const Bytes&)> packets;
  } cases[] = {
      {"gathered from two packets",
       [](const Bytes& m) { return std::vector<Bytes>{m.substr(0, 40), m.substr(40)}; }},
      {"gathered from many packets",
       [](const Bytes& m) {
         std::vector<Bytes> parts;
         const std::size_t step = std::max<std::size_t>(97, m.size() / 40);
         for (std::size_t at = 0; at < m.size(); at += step) parts.push_back(m.substr(at, step));
         return parts;
       }},
      {"snappy", [](const Bytes& m) { return std::vector<Bytes>{Compressed(m, kSnappy)}; }},
      {"zlib", [](const Bytes& m) { return std::vector<Bytes>{Compressed(m, kZlib)}; }},
      {"zstd", [](const Bytes& m) { return std::vector<Bytes>{Compressed(m, kZstd)}; }},
      {"none", [](const Bytes& m) { return std::vector<Bytes>{Compressed(m, kNone)}; }},
      {"zstd spanning packets",
       [](const Bytes& m) {
         const Bytes c = Compressed(m, kZstd);
         return std::vector<Bytes>{c.substr(0, 30), c.substr(30)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizes on both sides of the largest buffer a thread keeps (1 MiB).
    for (const std::size_t filler : {std::size_t{200}, std::size_t{70000}, std::size_t{1200000}}) {
      SCOPED_TRACE(filler);
      auto read = [&](int i) {
        Framed f(c.packets(msgOf(i, filler)));
        auto got = f.Get(true);
        EXPECT_TRUE(got.status.ok()) << got.status.message();
        return got.msg.payload;
      };
      auto kept = read(0);
      ASSERT_NE(kept, nullptr);
      const PayloadBuffer want = *kept;
      EXPECT_EQ(Bytes(want.begin(), want.end()), msgOf(0, filler).substr(16));
      for (int i = 1; i <= 10; ++i) {
        auto p = read(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p->begin(), p->end()), msgOf(i, filler).substr(16));
        EXPECT_EQ(*kept, want);
      }
      std::thread([k = std::move(kept)]() mutable { k.reset(); }).join();
      for (int i = 11; i <= 13; ++i) {
        auto p = read(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p->begin(), p->end()), msgOf(i, filler).substr(16));
      }
    }
  }
}

// A compressed body lacking its last byte has to read as incomplete. Decompressing what is there
// would report a message still on its way as corrupt.
TEST(GetMsgTest, CompressedNeedsTheWholeMessage) {
  const Bytes m = Compressed(FindMsg(), kZstd);
  Framed f({m.substr(0, m.size() - 1)});
  EXPECT_EQ(f.Get(true).status.code(), kMsgIncomplete);
  EXPECT_EQ(f.r->Position(), (tcp::Offset{0, 0}));
}

// A message claiming 16 MiB that never completes only ever waits.
TEST(GetMsgTest, HugeMessageThatNeverCompletes) {
  // Claims a payload of exactly 16 MiB, the largest length accepted; one byte more is refused in
  // ErrorsRewindToTheMessageStart. Only the header and five payload bytes are present.
  const Bytes head = I32(16777216 + 16) + I32(1) + I32(0) + I32(kOpMsg) + I32(0) + '\0';
  Framed f({head});
  // The 50 rounds add 50,000 bytes, far short of the claim. Each call must start again from the
  // header and reach the same answer.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(f.Get(true).status.code(), kMsgIncomplete);
    f.sb.Add(Bytes(1000, 'x'));
  }
  EXPECT_EQ(f.r->Position(), (tcp::Offset{0, 0}));
}

TEST(GetMsgTest, ReplyReadLimit) {
  // 1500 payload bytes: the validator sees 1000 and the next message starts
  // right after the 1500.
  Bytes filler = Doc(R"({"errmsg":")" + std::string(1400, 'e') + R"("})");
  const Bytes big = OpReply(7, {filler});
  const Bytes next = OpReply(8, {Doc(R"({"errmsg":"small"})")});
  Framed f({big + next});
  auto got = f.Get(false);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  // The cut comes from readPayloadLimit, which is 1000 for opcode 1 in the table.
  EXPECT_EQ(got.msg.payload->size(), 1000u);
  EXPECT_EQ(std::get<opReply>(got.msg.opArgs).warnCode, "");  // truncated: not inspected
  // Succeeds only if the bytes past the limit were skipped; otherwise the tail of the first reply
  // would be parsed as a header.
  got = f.Get(false);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(got.msg.rspTo, 8u);
  EXPECT_EQ(std::get<opReply>(got.msg.opArgs).warnCode, "small");

  // The same reply compressed reaches the validator whole.
  Framed g({Compressed(big, kSnappy)});
  got = g.Get(false);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(got.msg.payload->size(), big.size() - 16);
  // All 1400 letters come back, more than the 1000-byte limit could have let through, so the limit
  // doesn't apply to decompressed payloads.
  EXPECT_EQ(std::get<opReply>(got.msg.opArgs).warnCode, std::string(1400, 'e'));
}

// Both protocols are recognised on the request side only. On the response side the same bytes are
// taken as an ordinary header, whose opcode is then unknown.
TEST(GetMsgTest, HttpAndTlsDetection) {
  const Bytes hello = Bytes("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + Bytes(30, 'r');
  const Bytes appData = Bytes("\x17\x03\x03\x00\x20", 5) + Bytes(32, 'r');
  struct Case {
    const char* name;
    Bytes data;
    bool isRequest;
    core::Code want;
    // Compared as a prefix here and, for HTTP, in full as well. The request is quoted, with its \r
    // removed, only once the blank line ending the headers has arrived.
    std::string err;
  } cases[] = {
      {"http with headers", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, kMsgHttp,
       "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: x"},
      {"http without blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", true, kMsgHttp,
       "HTTP detected in native driver port"},
      {"http on the response side", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, core::Code::kInvalidArgument,
       "invalid opcode"},
      {"tls client hello", hello, true, kMsgEncrypted, "payload looks like SSL"},
      {"tls application data", appData, true, kMsgEncrypted, "payload looks like SSL"},
      {"tls on the response side", hello, false, core::Code::kInvalidArgument, "invalid opcode"},
      {"tls with a bad version", Bytes("\x16\x03\x05\x00\xa5\x01", 6) + Bytes(30, 'r'), true,
       core::Code::kInvalidArgument, "invalid opcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framed f({c.data});
    auto got = f.Get(c.isRequest);
    EXPECT_EQ(got.status.code(), c.want);
    EXPECT_EQ(got.status.message().substr(0, c.err.size()), c.err);
    if (c.want == kMsgHttp) {
      // The text without the quoted request is a prefix of the text with it, so only a full
      // comparison tells the two HTTP cases apart.
      EXPECT_EQ(got.status.message(), c.err);
    }
    // Recognising another protocol consumes nothing: its bytes are all still there to be read.
    EXPECT_EQ(f.r->Position(), (tcp::Offset{0, 0}));
  }
}

// Joins the names in document order with a comma after each, so the expected strings check order
// as well as presence.
std::string names(const BsonDoc& d) {
  std::string s;
  for (const auto& e : d) s += std::string(e.name) + ",";
  return s;
}

// The merged document lists the body's elements first and those of the kind 1 documents after
// them, even when the sequence comes first in the payload. A missing or bad body fails the whole
// call, while a bad document inside a sequence only ends that sequence and keeps what came before
// it.
TEST(OpMsgDocTest, Sections) {
  const Bytes body = Doc(R"({"insert":"orders","$db":"shop"})");
  const Bytes d1 = Doc(R"({"x":1})");
  const Bytes d2 = Doc(R"({"y":2})");
  struct Case {
    const char* name;
    Bytes payload;
    // The 232 in the out-of-range case is the first byte of the size: 1000 is 0x3E8, stored low
    // byte first, so 0xE8 = 232 is what gets read as the next kind.
    std::string want;  // element names, or "!" + error
  } cases[] = {
      {"body only", OpMsgPayload({{0, {body}}}), "insert,$db,"},
      {"kind 1 before the body", OpMsgPayload({{1, {d1, d2}}, {0, {body}}}), "insert,$db,x,y,"},
      {"kind 1 after the body", OpMsgPayload({{0, {body}}, {1, {d1}}}), "insert,$db,x,"},
      {"checksum flag", OpMsgPayload({{0, {body}}, {1, {d1}}}, 1), "insert,$db,x,"},
      {"only kind 1", OpMsgPayload({{1, {d1}}}), "!unexpected EOF"},
      {"kind 2", OpMsgPayload({{0, {body}}}) + "\x02zzzz", "!unsupported payloadType 2"},
      {"empty body", OpMsgPayload({{0, {Doc("{}")}}}), "!cannot parse BSON"},
      {"bad body", I32(0) + '\0' + I32(200) + "abcd", "!cannot parse BSON"},
      {"flags only", I32(0), "!unexpected EOF"},
      {"too short", "\x00\x00", "!unexpected EOF"},
      // A section size beyond the payload consumes only the kind byte; the
      // walk goes on with the size's first byte as the next kind.
      {"kind 1 size out of range", OpMsgPayload({{0, {body}}}) + '\x01' + I32(1000) + "abc",
       "!unsupported payloadType 232"},
      {"kind 1 without identifier end", OpMsgPayload({{0, {body}}}) + '\x01' + I32(8) + "abcd", "insert,$db,"},
      {"kind 1 with a bad document", OpMsgPayload({{0, {body}}, {1, {d1, "garbage!"}}}), "insert,$db,x,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = getOpMsgDoc(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.payload.data()),
                                                          c.payload.size()));
    if (c.want[0] == '!') {
      EXPECT_FALSE(res.ok());
      EXPECT_EQ(res.message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(res.ok()) << res.message();
      EXPECT_EQ(names(res->doc), c.want);
      // bodyOffset points at the body document itself, so the byte before it is that section's
      // kind, 0. With a sequence ahead of the body, the offset has to lie beyond that sequence.
      EXPECT_EQ(static_cast<std::uint8_t>(c.payload[res->bodyOffset - 1]), 0);
    }
  }
}

const DecoderConfig kDefaults;

// Views the bytes without copying. A span over a temporary, as in span(Doc("{}")), is valid only
// until the end of the full expression, so a result read later must not point into it.
std::span<const std::uint8_t> span(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// An insert's documents are read one per field name when the digest keeps
// only the first of each name anyway: the digest, its tags and the command
// must come out exactly as from every document read whole, at every level.
TEST(OpMsgDocTest, ThinnedSequencesDigestAsTheWholeOnes) {
  const Bytes insert = Doc(R"({"insert":"items","ordered":true,"$db":"shop"})");
  const Bytes a1 = Doc(R"({"_id":1,"sku":"A","price":{"amount":3},"tags":["x"],"$comment":{"app":"one"}})");
  const Bytes a2 = Doc(R"({"sku":"B","_id":2,"price":{"currency":"EUR"},"ordered":false,"$comment":{"app":"two"}})");
  const Bytes a3 = Doc(R"({"Sku":"C","extra":{"deep":{"er":1}},"lsid":{"id":1},"_id":3})");
  // Names already seen, but a nested value of an unknown type: the
  // document is refused, which ends its sequence, however it is read.
  Bytes a1Damaged = a1;
  a1Damaged[a1Damaged.find("amount") - 1] = '\x42';
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"insert, repeats and new fields", OpMsgPayload({{0, {insert}}, {1, {a1, a2, a3, a1}}})},
      {"documents before the body", OpMsgPayload({{1, {a1, a2, a3}}, {0, {insert}}})},
      {"a damaged repeat ends the sequence", OpMsgPayload({{0, {insert}}, {1, {a1, a2, a1Damaged, a3}}})},
      {"two sequences", OpMsgPayload({{0, {insert}}, {1, {a1, a2}}, {1, {a3, a2}, "more"}})},
      {"update", OpMsgPayload({{0, {Doc(R"({"update":"items","$db":"shop"})")}},
                               {1, {Doc(R"({"q":{"a":1},"u":{"$set":{"b":1}}})"),
                                    Doc(R"({"q":{"c":1},"u":{"$inc":{"d":1}},"upsert":true})")},
                                "updates"}})},
      {"unknown command", OpMsgPayload({{0, {Doc(R"({"frob":"items","$db":"shop"})")}}, {1, {a2, a1}}})},
      {"wrapped command", OpMsgPayload({{0, {Doc(R"({"$query":{"insert":"items"},"$db":"shop"})")}}, {1, {a1, a2}}})},
      // Written "$?" like "$db", but only "$db" is left out of the digest.
      {"a top-level $add", OpMsgPayload({{0, {Doc(R"({"aggregate":"items","$add":{"x":1},"$db":"shop"})")}}})},
      // A second body leads with a command that keeps repeats: what the
      // first one said of its documents does not hold for it.
      {"a second body", OpMsgPayload({{0, {Doc(R"({"frob":1,"$db":"shop"})")}},
                                      {0, {Doc(R"({"aggregate":"items","$db":"shop"})")}}, {1, {a1, a1}}})},
      {"a second body after the sequence", OpMsgPayload({{0, {Doc(R"({"frob":1,"$db":"shop"})")}}, {1, {a1, a1}},
                                                         {0, {Doc(R"({"aggregate":"items","$db":"shop"})")}}})},
  };
  for (const auto& c : cases) {
    for (int sort = 0; sort <= 3; ++sort) {
      for (int strip = 0; strip <= 3; ++strip) {
        SCOPED_TRACE(std::string(c.name) + " sort " + std::to_string(sort) + " strip " + std::to_string(strip));
        DecoderConfig cfg;
        cfg.levels->Set(sort, strip);
        auto whole = getOpMsgDoc(span(c.payload));
        ASSERT_TRUE(whole.ok()) << whole.message();
        QueryInfo want = getQueryFromDoc(&whole->doc, false, cfg);
        OpArgs out;
        ASSERT_TRUE(validatorMsgRequest(cfg, Payload{span(c.payload)}, false, out).ok());
        const auto& got = std::get<opQuery>(out);
        EXPECT_EQ(got.query, want.query);
        EXPECT_EQ(got.method, want.method);
        EXPECT_EQ(got.collection, want.collection);
        EXPECT_EQ(got.tags, want.tags);
      }
    }
  }
}


TEST(DocHelpersTest, GetDocument) {
  std::size_t used = 0;
  const Bytes ba = Doc(R"({"b":1,"a":2})");
  // Only names reach the digest, not values. The flag decides whether they are sorted or stay in
  // document order, as the same input two lines down shows.
  EXPECT_EQ(*getDocument(span(ba), true, &used, kDefaults), "[a,b]");
  EXPECT_EQ(used, ba.size());
  EXPECT_EQ(*getDocument(span(ba), false, &used, kDefaults), "[b,a]");
  // An empty document gives an empty string, without brackets.
  EXPECT_EQ(*getDocument(span(Doc("{}")), true, &used, kDefaults), "");
  const auto corrupt = getDocument(span("\x05\x00\x00"), true, &used, kDefaults);
  EXPECT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.message(), "corrupt doc");
  // Having no status to return, this variant gives the error text as its result, so a caller sees
  // it as if it were a digest.
  EXPECT_EQ(getDocumentFromDoc(nullptr, true, kDefaults), "corrupt doc");
  // Names are trimmed and normalised.
  EXPECT_EQ(*getDocument(span(Doc(R"({" Price1 ":1})")), true, &used, kDefaults), "[" + DigestString("Price1") + "]");
}

TEST(DocHelpersTest, GetBsonRejectsBadLengths) {
  std::size_t used = 0;
  const Bytes d = Doc(R"({"a":1})");
  EXPECT_TRUE(getBSON(span(d), &used));
  // The length field now claims one byte more than the span holds.
  EXPECT_FALSE(getBSON(span(d.substr(0, d.size() - 1)), &used));
  EXPECT_FALSE(getBSON(span(I32(3) + "\0\0\0"), &used));
  EXPECT_FALSE(getBSON(span("\x01\x02"), &used));
  // The first call set used to the document's size, so 0 here shows that a failed call resets it
  // instead of leaving the old value.
  EXPECT_EQ(used, 0u);
  // Trailing bytes after the document are not part of it.
  EXPECT_TRUE(getBSON(span(d + "junk"), &used));
  // Callers can step over the document by used, so it must stop where the document ends and not
  // count the trailing bytes.
  EXPECT_EQ(used, d.size());
}

TEST(DocHelpersTest, RawAndMap) {
  std::size_t used = 0;
  const Bytes d = Doc(R"({"code":11000,"errmsg":"dup","n":{"$numberLong":"5"},"s":"x","o":{"a":[1,2]}})");
  auto raw = getRawBSON(span(d), &used);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 5u);
  EXPECT_EQ((*raw)[0].name, "code");
  EXPECT_EQ((*raw)[0].kind, 0x10);
  EXPECT_EQ((*raw)[0].value.size(), 4u);
  EXPECT_EQ((*raw)[2].value.size(), 8u);
  // A raw string value keeps its length prefix and terminator: 4 + 1 + 1 = 6 bytes for "x".
  EXPECT_EQ((*raw)[3].value.size(), 6u);
  EXPECT_EQ((*raw)[4].kind, 0x03);
  auto m = getBSONMap(span(d), {"code", "errmsg", "missing"}, &used);
  ASSERT_TRUE(m);
  // Three names were asked for and two exist; an absent name is simply left out of the map and is
  // no error.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("code").i, 11000);
  EXPECT_EQ(m->at("errmsg").str, "dup");
  EXPECT_FALSE(getBSONMap(span("junkjunk"), {"code"}, &used));
}

TEST(DocHelpersTest, GetQueryEmptyAndCorrupt) {
  auto q = getQuery(span(Doc("{}")), true, kDefaults);
  ASSERT_TRUE(q.ok());
  // The flag changes how an empty document is shown: as a find without arguments when true, as
  // "{}" with method "other" when false.
  EXPECT_EQ(q->query, "find()");
  EXPECT_EQ(q->method, "find");
  // An empty BSON document is its 4-byte length and a terminator.
  EXPECT_EQ(q->used, 5u);
  q = getQuery(span(Doc("{}")), false, kDefaults);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->query, "{}");
  EXPECT_EQ(q->method, "other");
  q = getQuery(span("nope"), false, kDefaults);
  EXPECT_FALSE(q.ok());
  EXPECT_EQ(q.message(), "corrupt query");
  // Here the text arrives as the query itself, whereas getQuery reports it through its status.
  EXPECT_EQ(getQueryFromDoc(nullptr, false, kDefaults).query, "corrupt query");
}

TEST(DocHelpersTest, DeepDocumentIsCorrupt) {
  // 100,000 nested documents: refused without exhausting the stack.
  const int depth = 100000;
  Bytes inner;
  inner.reserve(8 * depth + 8);
  // Each level adds 8 bytes: length (4), type (1), name with its NUL (2) and, at the far end, a
  // terminator (1). Level k therefore spans 5 + 8 * (depth - k) bytes. With depth 2 the lengths
  // would be 21, 13 and, for the empty innermost document, 5.
  for (int k = 0; k < depth; ++k) inner += I32(5 + 8 * (depth - k)) + '\x03' + "a" + '\0';
  inner += I32(5) + '\0';
  // One terminator for each enclosing document. With them the lengths all add up, which leaves the
  // nesting as the only reason to refuse it.
  inner += Bytes(depth, '\0');
  std::size_t used = 0;
  EXPECT_FALSE(getBSON(span(inner), &used));
  EXPECT_EQ(getQuery(span(inner), false, kDefaults).message(), "corrupt query");
  // At about 800 KB the message is well under the 16 MiB limit, so it passes framing and is
  // refused only when its body is parsed.
  const Bytes msg = Msg(kOpMsg, 1, 0, I32(0) + '\0' + inner);
  Framed f({msg});
  auto got = f.Get(true);
  EXPECT_EQ(got.status.code(), core::Code::kDataLoss);
  EXPECT_NE(got.status.message().find("cannot parse BSON"), std::string::npos) << got.status.message().substr(0, 200);
}

// A reply is read with only its error fields built: the same top-level
// elements and values, nested documents elsewhere checked but left unbuilt,
// and a document that is bad deep down still refused.
TEST(DocHelpersTest, ShallowReadOfAReply) {
  static constexpr std::string_view kExpand[] = {"writeErrors"};
  // Names the top-level fields whose nested content is to be built.
  const TopLevelFilter expand{kExpand};
  const Bytes reply = Doc(R"({"cursor":{"firstBatch":[{"a":{"b":1}}],"id":0},"writeErrors":[{"index":0,"code":11000}],
                             "errmsg":"dup","ok":1.0})");
  std::size_t fullUsed = 0, shallowUsed = 0;
  auto full = getBSON(span(reply), &fullUsed);
  auto shallow = getBSON(span(reply), &shallowUsed, &expand);
  ASSERT_TRUE(full && shallow);
  EXPECT_EQ(shallowUsed, fullUsed);
  ASSERT_EQ(names(*shallow), names(*full));
  EXPECT_EQ((*shallow)[0].value.type, BsonType::kDocument);
  EXPECT_EQ((*shallow)[0].value.doc, nullptr);  // "cursor": not built
  ASSERT_TRUE((*shallow)[1].value.IsDocLike());
  // Works on the shallow document only because "writeErrors" is in the filter: the code sits two
  // levels down, inside the array's first element.
  EXPECT_EQ(writeErrorCode(*shallow), "11000");
  EXPECT_EQ((*shallow)[2].value.str, "dup");

  // Deep inside an unbuilt document: an unknown element type, or nesting past
  // the limit, fails the shallow read as it fails the full one.
  Bytes badType = reply;
  // The explicit length 2 keeps the NUL in the search string, so the match is the complete name
  // "b". Starting at "firstBatch" places it inside the part the shallow read doesn't build.
  const auto at = badType.find(std::string("b\0", 2), badType.find("firstBatch"));
  ASSERT_NE(at, Bytes::npos);
  badType[at - 1] = '\x42';  // the type byte of "b"
  EXPECT_FALSE(getBSON(span(badType), &shallowUsed, &expand));
  // It held the reply's size after the successful read above, so the failed one has reset it.
  EXPECT_EQ(shallowUsed, 0u);
  EXPECT_FALSE(getBSON(span(badType), &fullUsed));

  // Just past the limit, so a shallow read that counted levels even slightly more loosely than the
  // full one could let it through. The bytes are built as in DeepDocumentIsCorrupt.
  const int depth = kMaxBsonDepth + 1;
  Bytes deep;
  for (int k = 0; k < depth; ++k) deep += I32(5 + 8 * (depth - k)) + '\x03' + "a" + '\0';
  deep += I32(5) + '\0';
  deep += Bytes(depth, '\0');
  EXPECT_FALSE(getBSON(span(deep), &shallowUsed, &expand));
  EXPECT_FALSE(getBSON(span(deep), &fullUsed));
}

TEST(OpcodeTableTest, NamesAndBounds) {
  EXPECT_EQ(OpcodeName(2004), "query");
  EXPECT_EQ(OpcodeName(1), "reply");
  EXPECT_EQ(OpcodeName(2011), "commandReply");
  EXPECT_EQ(OpcodeName(2013), "msg");
  EXPECT_EQ(OpcodeName(77), "UNKNOWN(77)");
  EXPECT_TRUE(LookupOpcode(2002, true)->needGetLastErr);
  EXPECT_FALSE(LookupOpcode(2004, true)->needGetLastErr);
  // ReplyReadLimit relies on this value.
  EXPECT_EQ(LookupOpcode(1, false)->readPayloadLimit, 1000);
  // Lookup depends on direction: opcode 1 is known as a response, not as a request.
  EXPECT_EQ(LookupOpcode(1, true), nullptr);
  // Absent although GetMsg accepts compressed requests: a message that decodes carries the inner
  // opcode, as the Compressed test checks.
  EXPECT_EQ(LookupOpcode(2012, true), nullptr);
}

}  // namespace
}  // namespace qz::mongo
