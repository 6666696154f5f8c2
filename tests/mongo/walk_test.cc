/*
 * Tests the walk that turns a command document into a short digest with "?" for values, and that
 * reports method, collection, tags and extracted arguments beside it. Most tests hand JSON to
 * Walk, which parses it, runs ParseBSON with the test's own cfg_ and leaves the text in buf_.
 * Others call the command table, the extractors or parseBSONrec directly. Levels, delimiters and
 * length limits set on cfg_ stay in force for later walks of the same test. A failed walk shows as
 * an empty method and an empty buffer.
 */
#include "mongo/walk.h"

#include <gtest/gtest.h>

#include "mongo/digest.h"
#include "walk_fixture.h"

namespace qz::mongo {
namespace {

using testing::Doc;

// Each walk replaces the text in buf_, so a test must check or copy it before it walks again.
class WalkTest : public testing::DigestSettings {
 protected:
  // The parsed document is gone on return. Tests that look at what the walk removed from it call
  // ParseBSON themselves.
  WalkResult Walk(const std::string& json, bool findMode = false) {
    auto d = Doc(json);
    // The parsed document views these bytes; held here, they outlive d until the next Walk.
    keep_ = d.bytes;
    return ParseBSON(d.doc, buf_, findMode, cfg_);
  }
  std::shared_ptr<std::vector<std::uint8_t>> keep_;
  std::string buf_;
};

TEST(CommandTable, EntriesAndFlags) {
  // Adding or dropping a table entry changes this count, so the two have to be updated together.
  EXPECT_EQ(CommandTableSize(), 186u);
  struct Case {
    const char* name;
    bool coll, ignoreWarn, find;
    const char* troublesome;
    bool args, collEx;
  } cases[] = {
      {"find", true, false, true, "", false, false},
      {"findandmodify", true, false, true, "update", false, false},
      {"insert", true, false, false, "documents", false, false},
      {"update", true, false, false, "updates", false, false},
      {"delete", true, false, false, "deletes", false, false},
      {"getmore", true, false, false, "", false, true},
      {"killcursors", true, false, false, "", true, false},
      {"authenticate", false, false, false, "", true, false},
      {"saslstart", false, false, false, "", true, false},
      {"replsetgetstatus", false, true, false, "", false, false},
      {"aggregate", true, false, false, "", false, false},
      {"indexstats", true, false, false, "", false, false},
      {"endsessions", false, false, false, "", false, false},
      {"mapreduce.shardedfinish", false, false, false, "", false, false},
  };
  for (const auto& c : cases) {
    const MongoMethodDesc* e = LookupCommand(c.name);
    // Stops the test here, since the checks below dereference the entry.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->HasCollection, c.coll) << c.name;
    EXPECT_EQ(e->IgnoreWarnings, c.ignoreWarn) << c.name;
    EXPECT_EQ(e->ItsAfind, c.find) << c.name;
    EXPECT_EQ(e->TroublesomeField, c.troublesome) << c.name;
    // Only the presence of the extractors is checked here; what they return is tested further
    // down.
    EXPECT_EQ(e->ArgsExtractor != nullptr, c.args) << c.name;
    EXPECT_EQ(e->CollExtractor != nullptr, c.collEx) << c.name;
  }
  // With no entry in the table, "hello" serves as the unknown command in the level tests.
  EXPECT_EQ(LookupCommand("hello"), nullptr);
  EXPECT_EQ(LookupCommand("Find"), nullptr);  // lookups are by lowercase name
}

// Sort level 0 keeps the field order, 1 sorts only the bulk documents, and 2 also sorts the
// arguments and merges equal ones: a1 and a2 both become "a?", written once. Strip level 0 keeps
// all structure, 1 cuts below the bulk documents' own fields, 2 writes the bulk field as "?" but
// keeps a filter's structure, and 3 reduces every argument to "?". The fields $db and lsid never
// reach the text.
TEST_F(WalkTest, TextsAtLevels) {
  struct Case {
    int sort, strip;
    const char* doc;
    const char* text;
    const char* method;
    const char* collection;
  } cases[] = {
      {2, 2, R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30}},"limit":10,"$db":"shop","lsid":{"id":1}})",
       "orders.find(filter:{qty:{$lt:?}, status:?}, limit:?)", "find", "orders"},
      {0, 2, R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30}},"limit":10,"$db":"shop","lsid":{"id":1}})",
       "orders.find(filter:{status:?, qty:{$lt:?}}, limit:?)", "find", "orders"},
      {2, 0, R"({"insert":"c","documents":[{"a":1,"b":{"x":1}},{"a":2}],"ordered":true})",
       "c.insert(documents:{a:?, b:{x:?}}, {a:?}, ordered:?)", "insert", "c"},
      {2, 1, R"({"insert":"c","documents":[{"a":1,"b":{"x":1}},{"a":2}],"ordered":true})",
       "c.insert(documents:{a:?, b:?}, {a:?}, ordered:?)", "insert", "c"},
      {2, 2, R"({"insert":"c","documents":[{"a":1,"b":{"x":1}},{"a":2}],"ordered":true})",
       "c.insert(documents:?, ordered:?)", "insert", "c"},
      // Polite sort: the arguments keep their order, the bulk documents are sorted.
      {1, 0, R"({"insert":"c","ordered":true,"documents":[{"b":1,"a":1}]})",
       "c.insert(ordered:?, documents:{a:?, b:?})", "insert", "c"},
      // Everything stripped: no structure below the arguments.
      {3, 3, R"({"find":"c","filter":{"a":1},"sort":{"b":1}})", "c.find(filter:?, sort:?)", "find", "c"},
      {2, 2, R"({"getMore":{"$numberLong":"5"},"collection":"orders","batchSize":10})", "orders.getmore(batchsize:?)",
       "getmore", "orders"},
      {2, 2, R"({"ping":1,"user1":1})", "ping(user?:?)", "ping", ""},
      {2, 2, R"({"find":"c","a1":1,"a2":2})", "c.find(a?:?)", "find", "c"},
      {0, 2, R"({"find":"c","a1":1,"a2":2})", "c.find(a?:?, a?:?)", "find", "c"},
      // Unknown commands always sort their arguments.
      {0, 2, R"({"hello":1,"b":1,"a":1})", "hello(a:?, b:?)", "hello", ""},
      // Names: trimmed, lowercased, one leading "_" dropped.
      {2, 2, R"({" _isMaster ":1})", "ismaster()", "ismaster", ""},
      // A blank name is an unknown command with an empty method.
      {2, 2, R"({"\u000b":1,"a":1})", "(a:?)", "", ""},
      {2, 2, R"({"count":" My.Coll2 ","query":{}})", "my.coll?.count(query:{})", "count", "My.Coll2"},
      // Arrays: documents shown, "?" at the first other item, "?" when empty.
      {0, 0, R"({"ping":1,"x":[{"a":1},2,{"b":1}],"y":[],"z":[1,{"a":1}]})", "ping(x:{a:?}, ?, y:?, z:?)", "ping",
       ""},
      // Byte lists are values; a document inside an array inside a nested document.
      {0, 0, R"({"ping":1,"b":{"$binary":{"base64":"AAE=","subType":"00"}},"n":{"a":[{"c":1}]}})",
       "ping(b:?, n:{a:{c:?}})", "ping", ""},
  };
  for (const auto& c : cases) {
    // Both levels are set for each case, so the cases do not depend on their order.
    cfg_.levels->Set(c.sort, c.strip);
    auto r = Walk(c.doc);
    EXPECT_EQ(buf_, c.text) << c.doc << " at " << c.sort << "/" << c.strip;
    EXPECT_EQ(r.Method, c.method) << c.doc;
    // The reported collection is trimmed but keeps its case and digits: " My.Coll2 " gives
    // "My.Coll2" here and "my.coll?" in the text.
    EXPECT_EQ(r.Collection, c.collection) << c.doc;
    EXPECT_FALSE(r.Truncated);
  }
}

TEST_F(WalkTest, GetMoreDropsCollectionField) {
  auto d = Doc(R"({"getMore":{"$numberLong":"5"},"collection":"orders","batchSize":10})");
  // Called directly because the walk edits the document it is given, and the checks below look at
  // what is left.
  auto r = ParseBSON(d.doc, buf_, false, cfg_);
  EXPECT_EQ(r.Collection, "orders");
  // Of the three fields, the command and its collection are taken out. The assertion also guards
  // the index on the next line.
  ASSERT_EQ(d.doc.size(), 1u);
  // Lowercasing affects the digest only; the field in the document keeps its spelling.
  EXPECT_EQ(d.doc[0].name, "batchSize");
  // No "collection" string: no collection, so the walk fails.
  auto r2 = Walk(R"({"getMore":{"$numberLong":"5"},"collection":1})");
  EXPECT_EQ(r2.Method, "");
  EXPECT_EQ(buf_, "");
}

TEST_F(WalkTest, UnwrapsQuery) {
  auto r = Walk(R"({"$query":{"count":"c","query":{"a":1}},"$readPreference":{"mode":"x"}})");
  EXPECT_EQ(r.Method, "count");
  EXPECT_EQ(r.Collection, "c");
  // Wrapped holds the command name as it was spelt, which is why "Ping" below differs from the
  // method "ping".
  EXPECT_EQ(r.Wrapped, "count");
  // The wrapped document supplies the command and the collection. Its own query argument does not
  // show in the digest, and neither does $readPreference.
  EXPECT_EQ(buf_, "c.count()");
  // Nested wrappers unwrap until a command appears; an empty wrapper stays.
  auto r2 = Walk(R"({"query":{"$query":{"Ping":1}}})");
  EXPECT_EQ(r2.Method, "ping");
  EXPECT_EQ(r2.Wrapped, "Ping");
  auto r3 = Walk(R"({"$query":{}})");
  // With nothing inside to unwrap, the wrapper's own name is taken as the command.
  EXPECT_EQ(r3.Method, "$query");
  EXPECT_EQ(buf_, "$query()");
}

TEST_F(WalkTest, Failures) {
  // Lets the messages counted below through whatever the default level is; TearDown puts the saved
  // level back.
  log::SetLevel(log::DEBUG);
  const char* bad[] = {
      R"({"aggregate":1,"pipeline":[]})",  // collection command without a collection
      R"({"$msg":"x"})",
      R"({"$query":{"$msg":1}})",
      R"({"killCursors":"c"})",  // extractor failure
  };
  for (const char* b : bad) {
    // Stale text proves that a failing walk clears the buffer instead of leaving it as it was.
    buf_ = "junk";
    auto r = Walk(b);
    EXPECT_EQ(r.Method, "") << b;
    EXPECT_EQ(r.Collection, "") << b;
    EXPECT_EQ(buf_, "") << b;
    EXPECT_TRUE(r.Tags.empty());
  }
  // Just one of the four inputs fails for this reason: aggregate needs a collection, and the
  // number 1 does not name one.
  EXPECT_EQ(Logged("cannot get collection"), 1);
  EXPECT_EQ(Logged("invalid args for command [killcursors] err=no cursors"), 1);
  BsonDoc empty;
  // An empty document fails here but succeeds in find mode, where no command name is needed.
  EXPECT_EQ(ParseBSON(empty, buf_, false, cfg_).Method, "");
}

// What has been logged is remembered beyond a single test, so the inputs here must stay unique to
// it. If another test walked helloOnce first, the count below would be 0, as each fixture starts
// with an empty list of lines.
TEST_F(WalkTest, LogsOncePerProcess) {
  auto r = Walk(R"({"helloOnce":1})");
  EXPECT_EQ(buf_, "helloonce()");
  EXPECT_EQ(r.Method, "helloonce");
  Walk(R"({"helloOnce":1})");
  EXPECT_EQ(Logged("Unknown method helloonce"), 1);

  Walk(R"({"authenticate":1,"user":{"$numberLong":"1"}})");
  Walk(R"({"authenticate":1,"user":{"$numberLong":"2"}})");
  // The two users differ in value but not in type, so both walks produce the same message and it
  // appears once.
  EXPECT_EQ(Logged("invalid args for command [authenticate] err=user type int64"), 1);
}

// In find mode the document is the filter itself, with no command field in front. The method is
// therefore always "find", and the collection stays empty for the caller to supply.
TEST_F(WalkTest, FindMode) {
  auto d = Doc(R"({"status":"A","qty":{"$lt":30},"$db":"x"})");
  auto r = ParseBSON(d.doc, buf_, true, cfg_);
  // The third field, $db, is left out of the text although it stays in the document.
  EXPECT_EQ(buf_, "find(qty:{$lt:?}, status:?)");
  EXPECT_EQ(r.Method, "find");
  EXPECT_EQ(r.Collection, "");
  EXPECT_EQ(d.doc.size(), 3u);  // nothing removed
  BsonDoc empty;
  EXPECT_EQ(ParseBSON(empty, buf_, true, cfg_).Method, "find");
  EXPECT_EQ(buf_, "find()");
}

TEST_F(WalkTest, Truncation) {
  cfg_.SetMaxDigestLength(20);
  auto r = Walk(R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30}}})");
  EXPECT_TRUE(r.Truncated);
  // The cut is made at the byte limit, even inside open braces: 20 bytes end at
  // "orders.find(filter:{".
  EXPECT_EQ(buf_, std::string("orders.find(filter:{qty:{$lt:?}, status:?})").substr(0, 20));
  // The limit applies to the text alone, so the method is still reported in full.
  EXPECT_EQ(r.Method, "find");
  // Exactly one byte short of the limit still closes.
  cfg_.SetMaxDigestLength(7);
  r = Walk(R"({"ping":1})");
  EXPECT_EQ(buf_, "ping()");
  EXPECT_FALSE(r.Truncated);
  cfg_.SetMaxDigestLength(5);
  r = Walk(R"({"ping":1})");
  // The five bytes of "ping(" fill the limit, which leaves no room for the closing parenthesis.
  EXPECT_EQ(buf_, "ping(");
  EXPECT_TRUE(r.Truncated);
}

// Half of the delimiter string splits name from value and the other half splits the pairs, so
// "==;;" means "==" and ";;" and finds nothing in app=web. A piece with two name separators, such
// as app=web;team=core split at spaces, yields no tag, and neither does a pair with an empty side.
// Tags are normalised like names: x=Y1 becomes x and "y?".
TEST_F(WalkTest, Tags) {
  struct Case {
    const char* delims;
    const char* doc;
    std::vector<Tag> tags;
    const char* text;
  } cases[] = {
      {"= ", R"({"find":"c","comment":"app=web team=core"})", {{"app", "web"}, {"team", "core"}}, "c.find(comment:?)"},
      {"=;", R"({"find":"c","comment":"app=web;team=core"})", {{"app", "web"}, {"team", "core"}}, "c.find(comment:?)"},
      {"= ", R"({"find":"c","comment":"app=web;team=core"})", {}, "c.find(comment:?)"},
      {"==;;", R"({"find":"c","comment":"app=web"})", {}, "c.find(comment:?)"},
      {"= ", R"({"find":"c","comment":"a= =b x=Y1 z=1"})", {{"x", "y?"}, {"z", "?"}}, "c.find(comment:?)"},
      // Tags of a $comment document come from its string fields.
      {"= ", R"({"find":"c","$comment":{"App":"Web","n":1,"e":""}})", {{"app", "web"}}, "c.find($comment:?)"},
      {"= ", R"({"find":"c","$comment":["app=web"]})", {}, "c.find($comment:?)"},
      // A "comment" that is not a string is walked as a value.
      {"= ", R"({"find":"c","comment":{"app":"web"}})", {}, "c.find(comment:{app:?})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cfg_.SetTagDelimiters(c.delims).ok());
    auto r = Walk(c.doc);
    EXPECT_EQ(r.Tags, c.tags) << c.doc << " with " << c.delims;
    EXPECT_EQ(buf_, c.text) << c.doc;
  }
}

// "$add" is written "$?" like "$db" (its letters are all hex digits), but
// only "$db" is left out: pipelines that differ by an $add digest apart.
TEST_F(WalkTest, DollarNamesSpeltInHexLettersAreKept) {
  // Without stripping, the content of the pipeline stays in the digest, and that is the only place
  // where the two commands differ.
  cfg_.levels->Set(0, 0);
  Walk(R"({"aggregate":"c","pipeline":[{"$project":{"t":{"$add":["$a",1]}}}],"$db":"shop"})");
  // A copy, because the next Walk overwrites buf_.
  const std::string withAdd = buf_;
  Walk(R"({"aggregate":"c","pipeline":[{"$project":{"t":{}}}],"$db":"shop"})");
  EXPECT_NE(withAdd, buf_);
  EXPECT_NE(withAdd.find("$?:"), std::string::npos) << withAdd;
  for (const char* db : {R"({"find":"c","$db":"shop"})", R"({"find":"c","$DB":"shop"})"}) {
    Walk(db);
    // No other name in these commands starts with "$", so any "$" in the text would come from the
    // database field, in either spelling.
    EXPECT_EQ(buf_.find('$'), std::string::npos) << db << " -> " << buf_;
  }
}

// Tags come from the comment at every digest level, also at the top strip
// level, where the walk writes "?" for every top-level value.
TEST_F(WalkTest, TagsAtEveryDigestLevel) {
  for (const char* doc : {R"({"find":"c","comment":"app=web"})", R"({"find":"c","$comment":{"app":"web"}})"}) {
    // Sort and strip move together here, from 0/0 to 3/3.
    for (int level = 0; level <= 3; ++level) {
      cfg_.levels->Set(level, level);
      auto r = Walk(doc);
      EXPECT_EQ(r.Tags, (std::vector<Tag>{{"app", "web"}})) << doc << " at " << level;
    }
  }
}

// Negative cursor ids are skipped, so 5, -1 and 7 give "5,7". An empty cursor list is valid and
// gives empty arguments, while a missing one makes the walk fail. User names are trimmed. The
// payload "xxx" does not have the SCRAM form; that walk still succeeds, and Args holds "censored"
// in place of the payload.
TEST_F(WalkTest, Extractors) {
  struct Case {
    const char* doc;
    const char* args;  // nullptr: the walk fails
    const char* text;
  } cases[] = {
      {R"({"killCursors":"c","cursors":[{"$numberLong":"5"},{"$numberLong":"-1"},{"$numberLong":"7"}]})", "5,7",
       "c.killcursors(cursors:?)"},
      {R"({"killCursors":"c","cursors":[]})", "", "c.killcursors(cursors:?)"},
      {R"({"authenticate":1,"user":" bob ","mechanism":"MONGODB-X509"})", "bob",
       "authenticate(user:?, mechanism:?)"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-256","payload":"n,,n=alice,r=abc"})", "alice",
       "saslstart(mechanism:?, payload:?)"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":{"$binary":{"base64":"biwsbj1ib2Iscj14","subType":"00"}}})",
       "bob", "saslstart(mechanism:?, payload:?)"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"xxx"})", "censored",
       "saslstart(mechanism:?, payload:?)"},
  };
  for (const auto& c : cases) {
    auto r = Walk(c.doc);
    EXPECT_EQ(r.Args, c.args) << c.doc;
    // The extracted arguments appear only in Args; the digest shows "?" in their place.
    EXPECT_EQ(buf_, c.text) << c.doc;
  }
}

TEST(Extractors, Failures) {
  struct Case {
    const char* doc;
    // Called directly, not through the table, so the error can be read from the result instead of
    // from the log.
    ArgsExtractorFn fn;
    const char* err;
  } cases[] = {
      {R"({"killCursors":"c"})", ArgsExtractor_killCursors, "no cursors"},
      {R"({"killCursors":"c","cursors":"x"})", ArgsExtractor_killCursors, "cursors type string"},
      {R"({"killCursors":"c","cursors":[1]})", ArgsExtractor_killCursors, "cursor type int32"},
      {R"({"authenticate":1})", ArgsExtractor_authenticate, "no user"},
      {R"({"authenticate":1,"user":1})", ArgsExtractor_authenticate, "user type int32"},
      {R"({"saslStart":1})", ArgsExtractor_saslstart, "no mechanism"},
      {R"({"saslStart":1,"mechanism":1})", ArgsExtractor_saslstart, "unsupported mechanism type int32"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1"})", ArgsExtractor_saslstart, "SCRAM-SHA-1 with no payload"},
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":1})", ArgsExtractor_saslstart, "PLAIN with payload type int32"},
      {R"({"saslStart":1,"mechanism":"GSSAPI","payload":""})", ArgsExtractor_saslstart, "unsupported mechanism GSSAPI"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-256","payload":"p=tls-server-end-point,,n=alice,r=abc"})",
       ArgsExtractor_saslstart, "SCRAM-SHA-256 with 4 parts"},
      {R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"n,,n=alice"})", ArgsExtractor_saslstart,
       "SCRAM-SHA-1 with 3 parts"},
      // Only binary of the generic subtypes is a payload.
      {R"({"saslStart":1,"mechanism":"PLAIN","payload":{"$binary":{"base64":"AAE=","subType":"04"}}})",
       ArgsExtractor_saslstart, "PLAIN with payload type binary"},
  };
  for (const auto& c : cases) {
    auto d = Doc(c.doc);
    auto r = c.fn(d.doc);
    EXPECT_FALSE(r.ok()) << c.doc;
    // A SCRAM message gives the number of comma-separated parts whatever the cause. The payload
    // starting with "p=" has 4, as many as the accepted "n,,n=alice,r=abc", and is still refused.
    EXPECT_EQ(r.message(), c.err) << c.doc;
  }
}

TEST(Extractors, Plain) {
  using namespace std::string_view_literals;
  struct Case {
    // The sv suffix makes the views carry their length, so the NUL bytes inside do not end them.
    std::string_view payload;
    bool ok;
    const char* text;
  } cases[] = {
      {"alice\0secret"sv, true, "alice"},
      {" alice \0 alice \0secret"sv, true, "alice"},
      {"\0alice\0secret"sv, false, "PLAIN with 3 parts"},
      {"alice\0bob\0secret"sv, false, "PLAIN with 3 parts"},
      {"\0secret"sv, false, "PLAIN with 2 parts"},
      {"alice"sv, false, "PLAIN with 1 parts"},
  };
  // Two parts are name and password. With three, the first two must be equal after trimming, so
  // "alice" twice passes but "alice" with "bob" does not. An empty name fails in both forms, and
  // the error then gives the count of parts.
  for (const auto& c : cases) {
    auto r = ArgsExtractor_saslstart_Plain(c.payload);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The text column holds the name on success and the error otherwise; the check above keeps one
    // from passing as the other.
    EXPECT_EQ(r.ok() ? r.value() : r.message(), c.text);
  }
}

TEST_F(WalkTest, ParseBsonRec) {
  auto d = Doc(R"({"b":1,"A1":{"$db":1,"c":[{"x":1}]},"lsid":2})");
  std::string out;
  // With both flags true, fields are sorted and nested documents opened; with both false, the
  // order stays and A1 shrinks to "?". Either way lsid is left out, and the first text shows that
  // $db is dropped inside nested documents too.
  ASSERT_TRUE(parseBSONrec(d.doc, out, true, true));
  EXPECT_EQ(out, "{a?:{c:{x:?}}, b:?}");
  out.clear();
  ASSERT_TRUE(parseBSONrec(d.doc, out, false, false));
  EXPECT_EQ(out, "{b:?, a?:?}");
  // Sorting never reorders the shared nested documents themselves.
  EXPECT_EQ(d.doc[0].name, "b");
}

// Nested {a: {a: ...}} documents `levels` deep, as raw BSON.
std::vector<std::uint8_t> nestedBytes(int levels) {
  // Built from the outside in with loops, so the depth is not bound by the call stack. The
  // innermost document takes 5 bytes and each level around it adds 8: four of length, three for
  // type and name, one terminator. Two levels make 13 bytes.
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(levels) * 8);
  for (int k = levels; k >= 2; --k) {
    // The length of the document that starts here, with k levels from this one down: 5 for k = 1,
    // 13 for k = 2.
    const auto n = static_cast<std::uint32_t>(5 + 8 * (k - 1));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    // Type 0x03 is an embedded document, followed by the field name "a" and its NUL.
    out.insert(out.end(), {0x03, 'a', 0});
  }
  out.insert(out.end(), {5, 0, 0, 0, 0});
  // The terminators of all outer levels come together at the end; the innermost document already
  // has its own.
  out.insert(out.end(), static_cast<std::size_t>(levels - 1), 0);
  return out;
}

// The number itself is left at its default, since the digest writes "?" for it.
BsonValue scalar() {
  BsonValue v;
  v.type = BsonType::kInt32;
  return v;
}

// Arrays also keep their items in doc, as elements named by index, so this serves both kinds.
BsonValue docValue(BsonType t, std::shared_ptr<BsonDoc> d) {
  BsonValue v;
  v.type = t;
  v.doc = std::move(d);
  return v;
}

TEST_F(WalkTest, DeepDocuments) {
  cfg_.levels->Set(0, 0);
  // The deepest valid document walks through.
  auto ok = nestedBytes(kMaxBsonDepth);
  // The parsed document views these bytes, so they are kept in a named vector for the rest of the
  // test.
  auto parsed = ParseBson(ok);
  ASSERT_TRUE(parsed.has_value());
  // The walk takes the command from the first field, so ping goes in front. The nested field is
  // added beside it, which leaves the depth unchanged.
  BsonDoc withCommand = {BsonElement{"ping", scalar()}};
  withCommand.insert(withCommand.end(), parsed->begin(), parsed->end());
  auto r = ParseBSON(withCommand, buf_, false, cfg_);
  EXPECT_EQ(r.Method, "ping");
  // Only the beginning is compared, as the full text has as many levels as the document.
  EXPECT_TRUE(buf_.starts_with("ping(a:{a:{a:"));
  std::string json;
  EXPECT_TRUE(AppendExtJsonDoc(json, *parsed));  // and renders in full

  // A stranger's 100,000 levels never reach the walk.
  EXPECT_FALSE(ParseBson(nestedBytes(100000)).has_value());

  // A list built by hand deeper than any valid document fails the walk.
  auto inner = std::make_shared<BsonDoc>();
  // Keeps hold of the outermost list while inner moves down one level per step.
  auto top = inner;
  for (int i = 0; i < 3 * kMaxBsonDepth; ++i) {
    auto next = std::make_shared<BsonDoc>();
    // The new list is linked in while still empty. The pointer is shared, so what the next round
    // adds to it is visible from above.
    inner->push_back(BsonElement{"a", docValue(BsonType::kDocument, next)});
    inner = next;
  }
  BsonDoc deep = {BsonElement{"ping", scalar()}, BsonElement{"x", docValue(BsonType::kDocument, top)}};
  // ParseBson is not involved with this list, so the walk has to apply its own depth limit.
  r = ParseBSON(deep, buf_, false, cfg_);
  EXPECT_EQ(r.Method, "");
  EXPECT_EQ(buf_, "");
  // Also inside an array.
  auto items = std::make_shared<BsonDoc>(BsonDoc{BsonElement{"0", docValue(BsonType::kDocument, top)}});
  // The extra array level hides the same deep list one step lower, so the check has to hold on the
  // array path too.
  BsonDoc arr = {BsonElement{"ping", scalar()}, BsonElement{"x", docValue(BsonType::kArray, items)}};
  EXPECT_EQ(ParseBSON(arr, buf_, false, cfg_).Method, "");
  // The full-text renderer refuses it too.
  std::string out;
  EXPECT_FALSE(AppendExtJsonDoc(out, arr));
}

}  // namespace
}  // namespace qz::mongo
