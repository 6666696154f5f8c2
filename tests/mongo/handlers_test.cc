/*
 * Builds the bytes of wire protocol messages, decodes them through GetMsg and checks the status
 * text or the record left in opArgs. Table-driven tests pair a message with the error text or the
 * record fields expected of it, first for requests and replies that are refused, then for each
 * kind of record. One test damages OP_MSG replies at random and compares each decoded record with
 * a plain full reading written in the test. Digest levels and size limits are changed through the
 * fixture's own configuration, which reaches the decoder only when a test passes it to Decode.
 */
#include "mongo/handlers.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "mongo/config.h"
#include "mongo/digest.h"
#include "wire_builder.h"

namespace qz::mongo {
namespace {

using namespace wire;

// The record in msg is worth reading only when status is ok. Tests take it out with std::get,
// which throws if opArgs holds another alternative, so a wrong record kind fails the test as well.
struct Decoded {
  core::Status status;
  mongoMsgType msg;
};

// Calls that leave out cfg run with the default configuration, so a test that changes cfg_ must
// pass it explicitly or it checks the default behaviour instead.
Decoded Decode(const Bytes& msg, bool isRequest, const DecoderConfig& cfg = *DefaultDecoderConfig()) {
  // A message in one packet is read in place: its records view the stream's
  // packets, so every stream is kept until the tests end.
  static std::deque<StreamBuilder> streams;
  // A deque never moves its elements when it grows at the end, so streams made by earlier calls
  // stay where the records point. A vector would relocate them. A new stream for each call also
  // keeps one message's bytes out of the next.
  StreamBuilder& sb = streams.emplace_back();
  sb.Add(msg);
  tcp::TcpReader r(sb.stream);
  Decoded d;
  d.status = GetMsg(r, isRequest, d.msg, cfg);
  return d;
}

// The validator's error part of the framer's payload-corrupt text.
std::string ValidatorError(const Bytes& msg, bool isRequest) {
  // Without the ERR=[ marker the whole message is returned, so a failure raised elsewhere shows up
  // in full in the mismatch. An accepted message gives "<ok>", which no row expects.
  auto got = Decode(msg, isRequest);
  if (got.status.ok()) return "<ok>";
  const std::string& err = got.status.message();
  const auto at = err.find("ERR=[");
  // Skips the five characters of the marker and drops the last character of the text, which has to
  // be the closing bracket. For "x ERR=[EOF]" the size is 11 and at is 2, so the call is substr(7,
  // 3) and gives "EOF". Text added after the bracket would break this.
  return at == std::string::npos ? err : err.substr(at + 5, err.size() - at - 6);
}

class HandlersTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so levels or limits set here by one test start
  // over in the next.
  DecoderConfig cfg_;
};

TEST_F(HandlersTest, ValidatorErrors) {
  const Bytes doc = Doc(R"({"x":1})");
  // Each row breaks one rule, and the rest of its message gets the validator as far as that rule.
  // Flags print as four hex digits, so 16 shows as 0010. After its namespace a get more needs 4 +
  // 8 = 12 bytes: 11 give EOF and 13 leave one extra. Two cursor ids would need 16 bytes, so 12
  // are refused.
  struct Case {
    const char* name;
    Bytes msg;
    bool isRequest;
    std::string want;
  } cases[] = {
      {"query flag bit 0", OpQuery(1, "shop.orders", R"({"a":1})", "", 1), true, "unknown bits set in flag=0001"},
      {"query high flag bit", OpQuery(1, "shop.orders", R"({"a":1})", "", 0x100), true,
       "unknown bits set in flag=0100"},
      {"query negative skip", OpQuery(1, "shop.orders", R"({"a":1})", "", 0, -3), true, "numberToSkip=-3 < 0"},
      {"query without namespace end", Msg(kOpQuery, 1, 0, I32(0) + Bytes(20, 'n')), true, "EOF"},
      {"query bad document", Msg(kOpQuery, 1, 0, I32(0) + CStr("a.b") + I32(0) + I32(0) + I32(99) + "xxxxxx"), true,
       "cannot parse query [corrupt query]"},
      {"query bad fields", Msg(kOpQuery, 1, 0, I32(0) + CStr("a.b") + I32(0) + I32(0) + doc + I32(99) + "x"), true,
       "cannot parse fields [corrupt doc]"},
      {"msg without $db", OpMsg(1, 0, R"({"find":"orders"})"), true, "missing $db"},
      {"msg with numeric $db", OpMsg(1, 0, R"({"find":"orders","$db":5})"), true, "missing $db"},
      {"msg only kind 1", Msg(kOpMsg, 1, 0, OpMsgPayload({{1, {doc}}})), true, "unexpected EOF"},
      {"insert flags", OpInsert(1, "a.b", "{}", 2), true, "unknown bits set in flag=0002"},
      {"update zero", Msg(kOpUpdate, 1, 0, I32(4) + CStr("a.b") + I32(0) + doc + doc), true,
       "ZERO reserved field must be 0, but is 4"},
      {"update flags", OpUpdate(1, "a.b", "{}", "{}", 4), true, "unknown bits set in flag=0004"},
      {"update short", Msg(kOpUpdate, 1, 0, I32(0) + CStr("a.b") + Bytes(11, 'z')), true, "EOF"},
      {"update bad selector", Msg(kOpUpdate, 1, 0, I32(0) + CStr("a.b") + I32(0) + I32(50) + "abcdefgh"), true,
       "cannot parse selector [corrupt doc]"},
      {"delete zero", Msg(kOpDelete, 1, 0, I32(1) + CStr("a.b") + I32(0) + doc), true,
       "ZERO reserved field must be 0, but is 1"},
      {"delete flags", OpDelete(1, "a.b", "{}", 2), true, "unknown bits set in flag=0002"},
      {"delete bad document", Msg(kOpDelete, 1, 0, I32(0) + CStr("a.b") + I32(0) + I32(50) + "abcd"), true,
       "cannot parse document [corrupt doc]"},
      {"get more extra byte", Msg(kOpGetMore, 1, 0, I32(0) + CStr("a.b") + Bytes(13, 'z')), true,
       "1 extra bytes after packet end"},
      {"get more short", Msg(kOpGetMore, 1, 0, I32(0) + CStr("a.b") + Bytes(11, 'z')), true, "EOF"},
      {"kill cursors count", Msg(kOpKillCursors, 1, 0, I32(0) + I32(2) + Bytes(12, 'z')), true,
       "numberOfCursorIDs=2 and 12 bytes follow"},
      {"kill cursors zero", Msg(kOpKillCursors, 1, 0, I32(3) + I32(0)), true, "ZERO reserved field must be 0, but is 3"},
      {"command bad args", Msg(kOpCommand, 1, 0, CStr("shop") + CStr("find") + "abcdefgh"), true,
       "invalid BSON document returned for command find: 8 len payload for args."},
      {"command without name end", Msg(kOpCommand, 1, 0, CStr("shop") + "findxxxxxxxxx"), true, "EOF"},
      {"reply flags", OpReply(1, {doc}, 16), false, "unknown bits set in flag=0010"},
      {"reply starting from", Msg(kOpReply, 1, 1, I32(0) + I64(0) + I32(-1) + I32(0)), false, "startingFrom=-1 < 0"},
      {"reply number returned", Msg(kOpReply, 1, 1, I32(0) + I64(0) + I32(0) + I32(-2)), false,
       "numberReturned=-2 < 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidatorError(c.msg, c.isRequest), c.want);
  }
}

TEST_F(HandlersTest, OpQueryNamespaces) {
  // A plain namespace keeps its collection readable. With a second dot, or in admin or a system
  // collection, the collection field stays empty and only a digest appears: of "archive" alone for
  // shop.orders.archive, but of the whole namespace for admin.users and shop.system.js. For $cmd
  // the method and collection come from the query document, and find is false.
  struct Case {
    const char* ns;
    const char* query;
    std::string database, collection, method, digestPrefix;
    bool find;
  } cases[] = {
      {"shop.orders", R"({"status":"A"})", "shop", "orders", "find", "orders.find(", true},
      {"shop.orders.archive", R"({"status":"A"})", "shop", "", "find", DigestString("archive") + ".find(", true},
      {"admin.users", R"({"a":1})", "admin", "", "find", DigestString("admin.users") + ".find(", true},
      {"shop.system.js", R"({"a":1})", "shop", "", "find", DigestString("shop.system.js") + ".find(", true},
      {"shop.$cmd", R"({"count":"orders","query":{"a":1}})", "shop", "orders", "count", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    auto got = Decode(OpQuery(3, c.ns, c.query), true);
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    const auto& q = std::get<opQuery>(got.msg.opArgs);
    EXPECT_EQ(q.database, c.database);
    EXPECT_EQ(q.collection, c.collection);
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.find, c.find);
    // Only the start is compared, because the condition's digest follows it. The $cmd row has an
    // empty prefix, so this line checks nothing there.
    EXPECT_EQ(q.query.substr(0, c.digestPrefix.size()), c.digestPrefix) << q.query;
    EXPECT_FALSE(q.bson.empty());
  }
}

TEST_F(HandlersTest, FieldsSelectorAndKeptDocument) {
  // The first level decides whether field names are sorted: polite turns b,a into [a,b], while
  // none below keeps the order sent. The second level stays the same in both, so the difference
  // comes from sorting alone.
  cfg_.levels->Set(kLevelPolite, kLevelAggressive);
  auto got = Decode(OpQuery(3, "shop.orders", R"({"a":1})", R"({"b":1,"a":1})"), true, cfg_);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(std::get<opQuery>(got.msg.opArgs).fields, "[a,b]");
  cfg_.levels->Set(kLevelNone, kLevelAggressive);
  got = Decode(OpQuery(3, "shop.orders", R"({"a":1})", R"({"b":1,"a":1})"), true, cfg_);
  EXPECT_EQ(std::get<opQuery>(got.msg.opArgs).fields, "[b,a]");
  EXPECT_FALSE(std::get<opQuery>(got.msg.opArgs).bson.empty());
  // A document above the kept size is not kept for the full text.
  cfg_.maxKeptDocument = 5;
  // The document {"a":1} takes 4 + 1 + 2 + 4 + 1 = 12 bytes, above the limit of 5. The request
  // still decodes to an opQuery record; just the kept bytes are left out.
  got = Decode(OpQuery(3, "shop.orders", R"({"a":1})"), true, cfg_);
  EXPECT_TRUE(std::get<opQuery>(got.msg.opArgs).bson.empty());
}

TEST_F(HandlersTest, LegacyWrites) {
  auto got = Decode(OpDelete(1, "shop.orders", R"({"x":1})", 1), true);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  // This reference points into got, which is assigned again below for the update, so d must not be
  // used after that.
  const auto& d = std::get<opDelete>(got.msg.opArgs);
  EXPECT_EQ(d.collection, DigestString("shop.orders"));
  EXPECT_EQ(d.condition, "[x]");
  EXPECT_TRUE(d.singleRow);

  got = Decode(OpUpdate(1, "shop.orders", R"({"b":1,"a":1})", R"({"$set":{"c":1}})"), true);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(std::get<opUpdate>(got.msg.opArgs).selector, "[a,b]");
  EXPECT_EQ(std::get<opUpdate>(got.msg.opArgs).update, "[?]");
  // With the second level at polite the operator $set appears as its digest, where the default
  // configuration above collapsed it to a question mark.
  cfg_.levels->Set(kLevelAggressive, kLevelPolite);
  got = Decode(OpUpdate(1, "shop.orders", R"({"b":1})", R"({"$set":{"c":1}})"), true, cfg_);
  EXPECT_EQ(std::get<opUpdate>(got.msg.opArgs).update, "[" + DigestString("$set") + "]");

  got = Decode(OpKillCursors(1, {5, 6}), true);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(std::get<opKillCursors>(got.msg.opArgs).cursorID, (std::vector<std::uint64_t>{5, 6}));
  // All eight bytes of the id differ, so a wrong byte order or a cut to 32 bits would show.
  got = Decode(OpGetMore(1, "shop.orders", 0x1122334455667788ULL), true);
  EXPECT_EQ(std::get<opGetMore>(got.msg.opArgs).cursorID, 0x1122334455667788ULL);
}

TEST_F(HandlersTest, ReplyErrorCodes) {
  // Reply flag 2 marks a failed query and always gives some error code here: an int32 as decimal
  // text, a string as it is, another type as UNK- with its name, and NOCODE when the field is
  // absent. Unreadable or truncated documents also become codes, not decoding failures. Flag 1
  // clears the cursor id. An errmsg becomes a warning only when the reply holds a single document.
  struct Case {
    const char* name;
    Bytes msg;
    std::string errorCode, warnCode;
    std::uint64_t cursor;
    // Defaults to empty so that rows without a name also check that none is reported. A codeName
    // counts only beside a code, as the row with a name but no code shows.
    std::string errorName = "";
  } cases[] = {
      {"query failure without code", OpReply(1, {Doc(R"({"$err":"x"})")}, 2), "NOCODE", "", 0},
      {"query failure int code", OpReply(1, {Doc(R"({"$err":"x","code":11000})")}, 2), "11000", "", 0},
      {"query failure double code", OpReply(1, {Doc(R"({"code":1.5})")}, 2), "UNK-float64", "", 0},
      {"query failure long code", OpReply(1, {Doc(R"({"code":{"$numberLong":"7"}})")}, 2), "UNK-int64", "", 0},
      {"query failure bool code", OpReply(1, {Doc(R"({"code":true})")}, 2), "UNK-bool", "", 0},
      {"query failure null code", OpReply(1, {Doc(R"({"code":null})")}, 2), "UNK-null", "", 0},
      {"query failure string code", OpReply(1, {Doc(R"({"code":"E1"})")}, 2), "E1", "", 0},
      {"query failure unreadable", Msg(kOpReply, 1, 1, I32(2) + I64(0) + I32(0) + I32(1) + "junk"), "UNK-BsonParse",
       "", 0},
      {"query failure truncated", OpReply(1, {Doc(R"({"s":")" + std::string(1200, 's') + R"("})")}, 2),
       "UNK-Truncated", "", 0},
      {"cursor kept", OpReply(1, {Doc(R"({"a":1})"), Doc(R"({"a":2})")}, 0, 77), "", "", 77},
      {"cursor not found", OpReply(1, {}, 1, 77), "", "", 0},
      {"warning", OpReply(1, {Doc(R"({"errmsg":"careful"})")}), "", "careful", 0},
      {"warning not text", OpReply(1, {Doc(R"({"errmsg":3})")}), "", "UNK-int32", 0},
      {"two documents: no warning", OpReply(1, {Doc(R"({"errmsg":"a"})"), Doc("{}")}), "", "", 0},
      {"write error", OpReply(1, {Doc(R"({"ok":1,"writeErrors":[{"index":0,"code":11000}]})")}), "11000", "", 0},
      {"write concern error", OpReply(1, {Doc(R"({"ok":1,"writeConcernError":{"code":64}})")}), "64", "", 0},
      {"query failure named", OpReply(1, {Doc(R"({"$err":"x","code":13,"codeName":"Unauthorized"})")}, 2), "13", "",
       0, "Unauthorized"},
      {"query failure name without code", OpReply(1, {Doc(R"({"$err":"x","codeName":"Unauthorized"})")}, 2), "NOCODE",
       "", 0, ""},
      {"write error named", OpReply(1, {Doc(R"({"writeErrors":[{"code":11000,"codeName":"DuplicateKey"}]})")}), "11000",
       "", 0, "DuplicateKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.msg, false);
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    const auto& r = std::get<opReply>(got.msg.opArgs);
    EXPECT_EQ(r.errorCode, c.errorCode);
    EXPECT_EQ(r.warnCode, c.warnCode);
    EXPECT_EQ(r.cursorID, c.cursor);
    EXPECT_EQ(r.errorName, c.errorName);
  }
}

TEST_F(HandlersTest, CommandReplyAndMsgReply) {
  // A top-level code goes first, then writeErrors, then writeConcernError. A top-level code that
  // is not an int32 gives neither a code nor a warning, even with an errmsg beside it; this
  // differs from opReply, where a string code is kept. The errmsg inside a write error does not
  // count as a warning.
  struct Case {
    const char* name;
    std::string json;
    std::string errorCode;
    bool warnings;
    std::string errorName = "";
  } cases[] = {
      {"ok", R"({"ok":1})", "", false},
      {"code", R"({"ok":0,"code":13,"errmsg":"unauthorized"})", "13", false},
      {"code not int", R"({"ok":0,"code":"x","errmsg":"e"})", "", false},
      {"errmsg only", R"({"ok":0,"errmsg":"e"})", "", true},
      {"write error", R"({"ok":1,"n":0,"writeErrors":[{"index":0,"code":11000,"errmsg":"dup"}]})", "11000", false},
      {"write concern error", R"({"ok":1,"writeConcernError":{"code":64,"errmsg":"wc"}})", "64", false},
      {"write error wins", R"({"ok":1,"writeErrors":[{"code":121}],"writeConcernError":{"code":64}})", "121", false},
      {"top-level code wins", R"({"ok":0,"code":2,"writeErrors":[{"code":121}]})", "2", false},
      {"named", R"({"ok":0,"errmsg":"e","code":26,"codeName":"NamespaceNotFound"})", "26", false, "NamespaceNotFound"},
      {"name not text", R"({"ok":0,"code":26,"codeName":7})", "26", false, ""},
      {"name without code", R"({"ok":0,"errmsg":"e","codeName":"X"})", "", true, ""},
      {"write concern named", R"({"ok":1,"writeConcernError":{"code":64,"codeName":"WriteConcernFailed"}})", "64",
       false, "WriteConcernFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same document is sent as a command reply and as an OP_MSG reply, and both must give the
    // same record.
    for (bool msg : {false, true}) {
      auto got = Decode(msg ? OpMsg(5, 1, c.json) : OpCommandReply(1, c.json), false);
      ASSERT_TRUE(got.status.ok()) << got.status.message();
      const auto& r = std::get<opDbCommandreply>(got.msg.opArgs);
      EXPECT_EQ(r.errorCode, c.errorCode);
      EXPECT_EQ(r.warnings, c.warnings);
      EXPECT_EQ(r.errorName, c.errorName);
    }
  }
  // Replies never fail validation.
  auto got = Decode(Msg(kOpMsg, 5, 1, I32(0) + "\x07garbage"), false);
  // After the four flag bytes comes section kind 7, which is neither a body (0) nor a document
  // sequence (1). A request with no readable body is refused, but a reply is still accepted.
  EXPECT_TRUE(got.status.ok());
}

// Replies without any error field are answered without reading them
// through; the answer must be what reading the whole reply gives, for
// valid and damaged replies alike.
TEST_F(HandlersTest, MsgReplyQuickLookAgreesWithFullReading) {
  // Reads the complete message and applies the error rules directly, as the answer to compare
  // with. An unreadable message gives an empty record. It leaves errorName unset, so the
  // comparison below covers just the code and the warning flag.
  auto reference = [](const Bytes& payload) {
    opDbCommandreply r;
    const auto walk = getOpMsgDoc(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!walk) return r;
    const BsonElement* code = nullptr;
    const BsonElement* errmsg = nullptr;
    // There is no early exit, so with repeated names the last field wins. The quick look has to
    // agree on that too, since damage can create duplicates.
    for (const auto& e : walk->doc) {
      if (e.name == "code") code = &e;
      if (e.name == "errmsg") errmsg = &e;
    }
    // The presence of the field matters, not its type: a code that is not an int32 still
    // suppresses both the nested codes and the warning.
    if (code) {
      if (code->value.type == BsonType::kInt32) r.errorCode = std::to_string(code->value.i);
    } else {
      r.errorCode = writeErrorCode(walk->doc);
      r.warnings = errmsg != nullptr;
    }
    return r;
  };
  // The intact replies cover messages without error fields, nested and late ones, and types whose
  // lengths must be skipped correctly. In one, the code sits in a kind 1 section; sections are
  // merged when read, so looking at the body alone would miss it.
  const std::vector<Bytes> payloads = {
      OpMsgPayload({{0, {Doc(R"({"cursor":{"firstBatch":[{"_id":1,"s":"a"},{"_id":2}],"id":{"$numberLong":"0"},
                                 "ns":"shop.orders"},"ok":1.0})")}}}),
      OpMsgPayload({{0, {Doc(R"({"n":1,"nModified":1,"ok":1.0,"$clusterTime":{"clusterTime":{"$timestamp":{"t":1,"i":2}}}})")}}}),
      OpMsgPayload({{0, {Doc(R"({"ok":1,"writeErrors":[{"index":0,"code":11000,"errmsg":"dup"}]})")}}}),
      OpMsgPayload({{0, {Doc(R"({"ok":0,"errmsg":"e","code":2,"codeName":"BadValue"})")}}}),
      OpMsgPayload({{0, {Doc(R"({"ok":1,"v":{"$binary":{"base64":"AAEC","subType":"00"}},"r":{"$regularExpression":{"pattern":"a","options":"i"}}})")}}}),
      OpMsgPayload({{0, {Doc(R"({"ok":1})")}}, {1, {Doc(R"({"code":5})")}}}),
      OpMsgPayload({{0, {Doc(R"({"a":[1,"x",{"b":null}],"t":true,"errmsg":"late"})")}}}),
  };
  // The fixed seed makes every run produce the same edits, so a reported variant number can be
  // reproduced.
  std::mt19937 rng(7);
  int checked = 0;
  for (const auto& base : payloads) {
    for (int k = 0; k < 1500; ++k) {
      Bytes p = base;
      // Variant 0 stays intact, so each base payload is also compared undamaged.
      if (k > 0) {
        const int edits = 1 + static_cast<int>(rng() % 3);
        // A cut at position 0 leaves nothing, and the next modulo by p.size() would then divide by
        // zero; the empty check ends the edits first.
        for (int e = 0; e < edits && !p.empty(); ++e) {
          const std::size_t at = rng() % p.size();
          switch (rng() % 3) {
            case 0: p[at] = static_cast<char>(rng()); break;
            case 1: p.resize(at); break;
            default: p[at] = static_cast<char>(p[at] ^ (1 << (rng() % 8))); break;
          }
        }
      }
      const auto got = Decode(Msg(kOpMsg, 9, 1, p), false);
      if (!got.status.ok()) continue;  // framing refused it (too short)
      const auto want = reference(p);
      const auto& r = std::get<opDbCommandreply>(got.msg.opArgs);
      ASSERT_EQ(r.errorCode, want.errorCode) << "payload variant " << k;
      ASSERT_EQ(r.warnings, want.warnings) << "payload variant " << k;
      ++checked;
    }
  }
  // Seven payloads with 1500 variants give 10500 messages. If framing refused too many of them,
  // the comparisons would pass while proving little.
  EXPECT_GT(checked, 8000);
}

TEST_F(HandlersTest, OpMsgRequest) {
  const Bytes body = Doc(R"({"insert":"orders","$db":"shop","ordered":true})");
  const Bytes d1 = Doc(R"({"_id":1,"x":"a"})");
  // The document sequence is placed before the body to show that the body is found by its section
  // kind and not by its position.
  auto got = Decode(Msg(kOpMsg, 8, 0, OpMsgPayload({{1, {d1}}, {0, {body}}})), true);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  const auto& q = std::get<opQuery>(got.msg.opArgs);
  EXPECT_EQ(q.database, "shop");
  EXPECT_EQ(q.collection, "orders");
  EXPECT_EQ(q.method, "insert");
  EXPECT_FALSE(q.find);
  // The full text combines the sections again: the body first, untouched by
  // the walk.
  const auto combined = getOpMsgDoc(q.opMsg);
  ASSERT_TRUE(combined.ok());
  EXPECT_EQ(combined->doc[0].name, "insert");
  // The body's three fields and the two of d1 are merged into one list.
  EXPECT_EQ(combined->doc.size(), 5u);
  // The kept document starts at the body's own bytes, although the body is the second section in
  // the payload.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.bson.data()), body.size()), body);

  got = Decode(OpMsg(8, 0, R"({"find":"orders","filter":{},"$db":"shop"})"), true);
  EXPECT_TRUE(std::get<opQuery>(got.msg.opArgs).find);
}

TEST_F(HandlersTest, OpCommand) {
  // The spaces around the database and the capital in the command are there to check trimming and
  // lowercasing. The collection comes from the value of the "find" field in the arguments.
  auto got = Decode(OpCommand(4, " shop ", "Find", R"({"find":"orders","filter":{"a":1}})"), true);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  const auto& c = std::get<opDbCommand>(got.msg.opArgs);
  EXPECT_EQ(c.database, "shop");
  EXPECT_EQ(c.command, "find");
  EXPECT_EQ(c.collection, "orders");
  EXPECT_FALSE(c.bsonQuery.empty());
}

TEST(UnknownKindTest, Names) {
  // Only the type is set for each check, since the name is expected to follow from it without a
  // value.
  BsonValue v;
  v.type = BsonType::kDocument;
  EXPECT_EQ(UnknownKind(v), "UNK-document");
  v.type = BsonType::kDecimal128;
  EXPECT_EQ(UnknownKind(v), "UNK-decimal128");
  v.type = BsonType::kMinKey;
  EXPECT_EQ(UnknownKind(v), "UNK-minkey");
}

}  // namespace
}  // namespace qz::mongo
