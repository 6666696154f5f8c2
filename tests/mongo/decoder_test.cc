/*
 * Exercises the MongoDB decoder from whole connections down to single functions, checking the
 * events that come out. The connection tests feed built wire messages through the fixture's
 * Request and Response, which carry a capture time, and read back a list that keeps growing over
 * one test. Request times are remembered until a reply naming the request's id arrives, so
 * expected durations are differences between the millisecond arguments. Further down, the tracker
 * is driven without the connection state machine, and the message decoder without the tracker,
 * both with recording sinks. The last tests cover event text, the process-wide slow threshold and
 * duration formatting.
 */
#include "mongo/decoder.h"

#include <gtest/gtest.h>

#include "core/duration.h"
#include "decoder_fixture.h"
#include "log/log.h"
#include "mongo/handlers.h"

namespace qz::mongo {
namespace {

using namespace wire;
using tcp::DecoderResponse;
using std::chrono::milliseconds;

class DecoderTest : public DecoderFixture {};

// The id is what replies refer to. The 0 after it is the responseTo field, which a request leaves
// unset.
Bytes Find(std::int32_t id, const std::string& coll = "orders") {
  return OpMsg(id, 0, R"({"find":")" + coll + R"(","filter":{"a":1},"$db":"shop"})");
}
// The reply's own id is 100 above the request's, so Ok(1) has id 101 and responseTo 1. Pairing
// uses responseTo, so the 101 only keeps the two from being confused.
Bytes Ok(std::int32_t rspTo) { return OpMsg(100 + rspTo, rspTo, R"({"ok":1})"); }

// The cut at byte 30 falls behind the 16-byte message header, inside the body. The fixture empties
// a stream only on kConsumed, so the first piece stays there and the second call sees both pieces
// in a row.
TEST_F(DecoderTest, SplitRequestResumes) {
  const Bytes m = Find(1);
  EXPECT_EQ(Request({m.substr(0, 30)}, 10), DecoderResponse::kNeedMoreData);
  EXPECT_EQ(dec->state(), ST_REQ_PROCESSING);
  EXPECT_EQ(reqLeft, 1u);
  EXPECT_EQ(Request({m.substr(30)}, 12), DecoderResponse::kConsumed);
  EXPECT_EQ(reqLeft, 0u);
  EXPECT_EQ(dec->state(), ST_REQ_PROCESSED);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 1u);
  // The request was complete at 12 and the reply comes at 20, hence the 8 ms below, not the 10
  // counted from the first piece.
  EXPECT_EQ(Response({Ok(1)}, 20), DecoderResponse::kConsumed);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verb(), "find");
  EXPECT_EQ(ev[0].Database(), "shop");
  EXPECT_EQ(ev[0].Collection(), "orders");
  EXPECT_EQ(ev[0].Action(), "query");
  EXPECT_EQ(ev[0].Origin(), "10.0.0.1:40000");
  EXPECT_EQ(ev[0].User(), "unknown_user");
  EXPECT_EQ(ev[0].QueryID(), DigestId(ev[0].Digest()));
  EXPECT_EQ(ev[0].Duration(), milliseconds(8));  // from the call that completed the request
  EXPECT_EQ(dec->state(), ST_RSP_PROCESSED);
}

// The reply's end is the call that completes it: the request at 10 and the last piece at 17 give 7
// ms. The cut at 20 leaves a whole header and four bytes of body.
TEST_F(DecoderTest, SplitReplyResumes) {
  Request({Find(1)}, 10);
  const Bytes r = Ok(1);
  EXPECT_EQ(Response({r.substr(0, 20)}, 15), DecoderResponse::kNeedMoreData);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Response({r.substr(20)}, 17), DecoderResponse::kConsumed);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Duration(), milliseconds(7));
}

TEST_F(DecoderTest, LargeMessagesOverManyPacketsAndCompression) {
  const Bytes big = OpMsg(1, 0, R"({"insert":"orders","documents":[{"blob":")" + std::string(100000, 'b') +
                                    R"("}],"$db":"shop"})");
  std::vector<Bytes> packets;
  // Cuts the message into pieces of 1460 bytes, the last one shorter. A body of a little over
  // 100000 bytes makes 69 packets, so the next call gets 68 and still must not register a request.
  for (std::size_t at = 0; at < big.size(); at += 1460) packets.push_back(big.substr(at, 1460));
  // All but the last packet: nothing yet.
  EXPECT_EQ(Request(std::vector<Bytes>(packets.begin(), packets.end() - 1), 10), DecoderResponse::kNeedMoreData);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 0u);
  EXPECT_EQ(Request({packets.back()}, 11), DecoderResponse::kConsumed);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 1u);
  const Bytes reply =
      Compressed(OpMsg(2, 1, R"({"ok":0,"code":121,"codeName":"DocumentValidationFailure","errmsg":"invalid"})"), kZstd);
  Response({reply}, 15);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verb(), "insert");
  EXPECT_EQ(ev[0].Error(), "121");
  EXPECT_EQ(ev[0].ErrorName(), "DocumentValidationFailure");
  // From the last request packet at 11 to the reply at 15.
  EXPECT_EQ(ev[0].Duration(), milliseconds(4));
  // Sizes as on the wire: the reply as compressed.
  EXPECT_TRUE(ev[0].Replied());
  EXPECT_EQ(ev[0].RequestBytes(), big.size());
  EXPECT_EQ(ev[0].ReplyBytes(), reply.size());
}

TEST_F(DecoderTest, PipelinedRequestsAndReplies) {
  // Both messages sit in one packet, so one call must go on reading after the first and register
  // two pending requests with the same time.
  Request({Find(1) + Find(2, "items")}, 10);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 2u);
  // Replies in the other order, in one packet.
  Response({Ok(2) + Ok(1)}, 25);
  // Events leave in the order of the replies, not of the requests: request 2 (items) comes first.
  // Both durations are 25 - 10 = 15.
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Collection(), "items");
  EXPECT_EQ(ev[1].Collection(), "orders");
  for (const auto& e : ev) EXPECT_EQ(e.Duration(), milliseconds(15));
  EXPECT_EQ(dec->tracker().GetPendingCount(), 0u);
}

// A legacy OP_INSERT has no reply of its own. With nothing after it in the stream, no getLastError
// can claim it, so the event goes out during the request call, with zero duration and zero reply
// bytes.
TEST_F(DecoderTest, UnacknowledgedWriteIsSentAtOnce) {
  Request({OpInsert(3, "shop.orders", R"({"a":1})")}, 10);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verb(), "insert");
  EXPECT_EQ(ev[0].Digest(), "insert into " + DigestString("shop.orders"));
  // The database field holds the digest of the whole namespace here, not the part before the dot.
  EXPECT_EQ(ev[0].Database(), DigestString("shop.orders"));
  EXPECT_EQ(ev[0].Duration(), milliseconds(0));
  EXPECT_FALSE(ev[0].Replied());
  EXPECT_EQ(ev[0].RequestBytes(), OpInsert(3, "shop.orders", R"({"a":1})").size());
  EXPECT_EQ(ev[0].ReplyBytes(), 0u);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 0u);
  // A request still waiting when its connection goes has no reply either.
  Request({Find(4)}, 20);
  dec->OnReset();
  // Events() returns everything gathered since the test began, so the insert is still at index 0
  // and the find released by the reset is at index 1.
  ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Verb(), "find");
  EXPECT_FALSE(ev[1].Replied());
}

// Decoders of one process may run with different settings: each reads only
// the configuration its factory was given.
TEST(DecoderConfigTest, EachFactoryUsesItsOwnConfiguration) {
  auto plain = std::make_shared<DecoderConfig>();
  auto custom = std::make_shared<DecoderConfig>();
  custom->SetCollapsiblePrefixes({"tmp_"});
  custom->SetMaxDigestLength(20);
  const Bytes find = OpMsg(7, 0, R"({"find":"tmp_orders","filter":{"status":"A","qty":{"$lt":30}},"$db":"shop"})");
  // Builds a complete connection for one configuration, with its own queue, and runs one request
  // and its reply through it. The reply is needed because a find's event is delivered only when it
  // is answered.
  auto digestWith = [&](std::shared_ptr<const DecoderConfig> cfg) {
    auto events = std::make_shared<EventsChannel>(16);
    auto h = NewMongoHandlerFactory(events, cfg)();
    StreamBuilder req, rsp;
    req.Add(find, 10);
    tcp::TcpReader r(req.stream);
    EXPECT_EQ(h->OnRequest(At(10), &r), DecoderResponse::kConsumed);
    rsp.Add(OpMsg(8, 7, R"({"ok":1})"), 20);
    tcp::TcpReader s(rsp.stream);
    EXPECT_EQ(h->OnResponse(At(20), &s), DecoderResponse::kConsumed);
    QueryEvent e;
    EXPECT_EQ(events->TryRecv(e), core::RecvStatus::kOk);
    return std::make_pair(e.Digest(), e.DigestIsTruncated());
  };
  const auto [plainDigest, plainCut] = digestWith(plain);
  const auto [customDigest, customCut] = digestWith(custom);
  // The filter was sent with status before qty, yet the digest lists qty first, so key order in a
  // query does not change its digest. Values become a question mark while the operator name stays.
  EXPECT_EQ(plainDigest, "tmp_orders.find(filter:{qty:{$lt:?}, status:?})");
  EXPECT_FALSE(plainCut);
  // The collection collapses to tmp_? and the text is then cut to 20 characters, leaving
  // "tmp_?.find(filter:{q".
  EXPECT_EQ(customDigest, std::string("tmp_?.find(filter:{qty:{$lt:?}, status:?})").substr(0, 20));
  EXPECT_TRUE(customCut);
  // The first decoder's answer did not change by making the second.
  EXPECT_EQ(digestWith(plain).first, plainDigest);
}

// Pairing without a connection decoder: typed messages straight into a
// RequestTracker, its events recorded.
class RecordingEventSink final : public EventSink {
 public:
  void Deliver(QueryEvent&& e) override { events.push_back(std::move(e)); }
  std::vector<QueryEvent> events;
};

// Reads one message as the connection decoder does and hands it to the
// tracker through the opcode's processor.
core::Status Feed(RequestTracker& t, const Bytes& wire, bool isRequest) {
  // No capture time is given, so tests built on this function check pairing, errors and users but
  // not durations.
  StreamBuilder sb;
  sb.Add(wire);
  tcp::TcpReader r(sb.stream);
  mongoMsgType m;
  if (auto st = GetMsg(r, isRequest, m, t.config()); !st.ok()) return st;
  return LookupOpcode(m.op, isRequest)->processor(t, m);
}

// The tracker is fed directly, so a reply nobody waits for shows up as a returned status. In a
// connection the same reply corrupts the stream and drops the pending requests; here the waiting
// request survives.
TEST(RequestTrackerTest, PairsTypedMessagesIntoEvents) {
  struct Step {
    Bytes wire;
    bool isRequest;
  };
  // wantVerbs and wantErrors run in parallel and must have the same length, since the loop below
  // indexes both with one counter.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> wantVerbs;   // delivered, in order
    std::vector<std::string> wantErrors;  // the same events' error codes
    std::string wantUser;                 // learned by the end
    std::size_t wantPending;
  } cases[] = {
      {"replies out of order",
       {{OpMsg(1, 0, R"({"find":"a","$db":"shop"})"), true},
        {OpMsg(2, 0, R"({"insert":"b","documents":[{"x":1}],"$db":"shop"})"), true},
        {OpMsg(11, 2, R"({"ok":0,"code":11000})"), false},
        {OpMsg(12, 1, R"({"ok":1})"), false}},
       {"insert", "find"},
       {"11000", ""},
       "unknown_user",
       0},
      {"a reply nobody waits for changes nothing",
       {{OpMsg(1, 0, R"({"find":"a","$db":"shop"})"), true}, {OpMsg(11, 7, R"({"ok":1})"), false}},
       {},
       {},
       "unknown_user",
       1},
      {"a successful authentication names the user",
       {{OpMsg(1, 0, R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":"n,,n=alice,r=abc","$db":"admin"})"),
         true},
        {OpMsg(11, 1, R"({"ok":1})"), false},
        {OpMsg(2, 0, R"({"find":"a","$db":"shop"})"), true},
        {OpMsg(12, 2, R"({"ok":1})"), false}},
       {"saslstart", "find"},
       {"", ""},
       "alice",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink and the configuration are declared before the tracker so that they are destroyed
    // after it.
    RecordingEventSink sink;
    DecoderConfig cfg;
    RequestTracker t(sink, cfg);
    bool unmatched = false;
    for (const auto& step : c.steps) {
      const core::Status st = Feed(t, step.wire, step.isRequest);
      if (!st.ok()) {
        // The one failure a step may have is a reply without a waiting request. It does not end
        // the case, so later steps still run.
        EXPECT_EQ(st.code(), core::Code::kNotFound) << st.message();
        unmatched = true;
      }
    }
    // Ties the two outcomes together: in these cases a request is left pending exactly when some
    // reply matched nothing. A new case that leaves a request unanswered but has no stray reply
    // would need this line changed.
    EXPECT_EQ(unmatched, c.wantPending != 0);
    // Must stop the test on a mismatch, or the loop would index past the end of the expected
    // lists.
    ASSERT_EQ(sink.events.size(), c.wantVerbs.size());
    for (std::size_t k = 0; k < sink.events.size(); ++k) {
      EXPECT_EQ(sink.events[k].Verb(), c.wantVerbs[k]);
      EXPECT_EQ(sink.events[k].Error(), c.wantErrors[k]);
    }
    // Only the last event is compared, as earlier ones may precede the authentication. The guard
    // is for the case that delivers nothing, where back() would be undefined.
    if (!sink.events.empty()) {
      EXPECT_EQ(sink.events.back().User(), c.wantUser);
    }
    EXPECT_EQ(t.user(), c.wantUser);
    EXPECT_EQ(t.GetPendingCount(), c.wantPending);
  }
}

// The message decoder alone: what it hands on, recorded as text.
class RecordingMessageSink final : public MessageSink {
 public:
  // The call is recorded before it is refused, so a refused message still appears in the list.
  core::Status OnMessage(bool isRequest, mongoMsgType& msg) override {
    calls.push_back(log::Sprintf("%s %s reqID=%d rspTo=%d", isRequest ? "req" : "rsp", OpcodeName(msg.op),
                                 msg.reqID, msg.rspTo));
    if (refuse) return core::Error(core::Code::kNotFound, "refused");
    return {};
  }
  // Four characters are enough to tell what was passed on. The HTTP case expects "HTTP" and not
  // "GET ", so the decoder hands on text of its own in front of the request.
  void OnHttp(const std::string& request) override { calls.push_back("http " + request.substr(0, 4)); }
  const std::string& origin() const override { return origin_; }
  void setOrigin(std::string o) override { origin_ = std::move(o); }
  void setRequestTime(tcp::TimePoint) override {}
  void setResponseTime(tcp::TimePoint) override {}
  void resetTimes() override {}
  void clear() override {}
  std::size_t GetPendingCount() const override { return 0; }
  void deleteAllPendings() override { calls.push_back("drop"); }
  void sendAllPendings(const std::string& reason) override { calls.push_back("send " + reason); }

  std::vector<std::string> calls;
  bool refuse = false;

 private:
  std::string origin_;
};

TEST(MessageDecoderTest, HandsOnWhatItReads) {
  // The expected list also shows what is not passed on. In the first case the getLastError is
  // absorbed: its id 4 replaces the insert's 3. Without one the insert gets id 0, the mark of a
  // request that awaits no reply. After a refusal the second message is never read.
  struct Case {
    const char* name;
    Bytes request;
    bool refuse;
    std::vector<std::string> want;
    std::uint8_t wantState;
  } cases[] = {
      {"an insert takes the request id of the getLastError after it",
       OpInsert(3, "shop.orders", R"({"a":1})") + OpQuery(4, "shop.$cmd", R"({"getlasterror":1})"),
       false,
       {"req insert reqID=4 rspTo=0"},
       ST_REQ_PROCESSED},
      {"an insert without one has none",
       OpInsert(3, "shop.orders", R"({"a":1})") + OpMsg(5, 0, R"({"find":"a","$db":"shop"})"),
       false,
       {"req insert reqID=0 rspTo=0", "req msg reqID=5 rspTo=0"},
       ST_REQ_PROCESSED},
      {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, {"http HTTP"}, ST_HTTP},
      {"a refused message corrupts the stream",
       OpMsg(5, 0, R"({"find":"a","$db":"shop"})") + OpMsg(6, 0, R"({"find":"b","$db":"shop"})"),
       true,
       {"req msg reqID=5 rspTo=0", "drop"},
       ST_CORRUPTED_REQ},
      {"a damaged message corrupts the stream", Msg(4242, 5, 6, "xx"), false, {"drop"}, ST_CORRUPTED_REQ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingMessageSink sink;
    sink.refuse = c.refuse;
    DecoderConfig cfg;
    MessageDecoder d(sink, cfg);
    // Puts the decoder in its first state. Whatever that made it tell the sink is thrown away, so
    // the comparison starts with OnRequest.
    d.OnClear();
    sink.calls.clear();
    StreamBuilder req;
    req.Add(c.request, 10);
    tcp::TcpReader r(req.stream);
    // Consumed is the answer for refused and damaged input too: a corrupted stream is discarded,
    // not kept for another try.
    EXPECT_EQ(d.OnRequest(At(10), &r), DecoderResponse::kConsumed);
    // The first request after a fresh start sends whatever was pending.
    std::vector<std::string> want = {"send OnRequest overdue"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(sink.calls, want);
    EXPECT_EQ(d.state(), c.wantState);
  }
}

TEST_F(DecoderTest, GetLastErrorPairing) {
  // insert + getLastError, then an update followed by an unrelated query.
  Request({OpInsert(3, "shop.orders", R"({"a":1})") + OpQuery(4, "shop.$cmd", R"({"getlasterror":1})") +
           OpUpdate(5, "shop.orders", R"({"a":1})", R"({"$set":{"b":1}})") + OpQuery(6, "shop.orders", R"({"a":1})")},
          10);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);  // the unacknowledged update
  EXPECT_EQ(ev[0].Verb(), "update");
  EXPECT_EQ(dec->tracker().GetPendingCount(), 2u);  // the insert (as request 4) and the query
  // The first reply names request 4, the getLastError, and still completes the insert, since that
  // was registered under this id. The duration is 30 - 10 = 20.
  Response({OpReply(4, {Doc(R"({"ok":1,"err":null,"code":11000})")}) + OpReply(6, {Doc("{}")})}, 30);
  ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].Verb(), "insert");
  EXPECT_EQ(ev[1].Duration(), milliseconds(20));
  EXPECT_EQ(ev[2].Verb(), "find");
}

// The write's getLastError cut by a segment boundary: the write waits for
// it rather than going out unacknowledged, and keeps its own time. Cut right
// after the write, the first segment holds nothing of what follows and the
// write goes out alone; a getLastError that never completes lets the write
// go out unacknowledged rather than lose it.
TEST_F(DecoderTest, GetLastErrorInTheNextSegment) {
  const Bytes insert = OpInsert(3, "shop.orders", R"({"a":1})");
  const Bytes gle = OpQuery(4, "shop.$cmd", R"({"getlasterror":1})");
  const Bytes update = OpUpdate(2, "shop.orders", R"({"a":1})", R"({"$set":{"b":1}})");
  // One row per cut. verbs and replied describe the same events in order, so they must be equally
  // long.
  const struct {
    const char* name;
    Bytes first, rest;
    bool gap;  // the rest never comes: the stream is cut
    std::vector<std::string> verbs;
    std::vector<bool> replied;
  } cases[] = {
      {"inside the header", insert + gle.substr(0, 5), gle.substr(5), false, {"insert"}, {true}},
      {"inside the body", insert + gle.substr(0, 20), gle.substr(20), false, {"insert"}, {true}},
      {"after a write read ahead", update + insert + gle.substr(0, 5), gle.substr(5), false, {"update", "insert"},
       {false, true}},
      {"right after the write", insert, gle, false, {"insert", "getlasterror"}, {false, true}},
      {"never completed", insert + gle.substr(0, 5), {}, true, {"insert"}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp replaces the queue and the handler but not the streams or the gathered list. Those are
    // emptied by hand, or bytes and events of the previous row would leak into this one.
    SetUp();
    req = {};
    rsp = {};
    got.clear();
    Request({c.first}, 10);
    if (c.gap) {
      // The partial getLastError is thrown away and an unrelated find follows. The reply to 4 then
      // matches nothing, which drops the find unsent, so the insert is the single event of this
      // row.
      handler->OnGap(tcp::Direction::kRequest, At(11), 5);
      req = {};
      Request({Find(9)}, 12);
    } else {
      Request({c.rest}, 12);
    }
    Response({OpReply(4, {Doc(R"({"ok":1,"err":null})")})}, 30);
    const auto ev = Events();
    ASSERT_EQ(ev.size(), c.verbs.size());
    for (std::size_t k = 0; k < ev.size(); ++k) {
      EXPECT_EQ(ev[k].Verb(), c.verbs[k]) << k;
      EXPECT_EQ(ev[k].Replied(), c.replied[k]) << k;
    }
    // Picks the rows where the insert was acknowledged. Its time is that of the first segment, 10,
    // though the getLastError was complete only at 12, so the duration is 30 - 10 = 20 and not 18.
    if (c.replied.back() && c.verbs.back() == "insert") {
      EXPECT_EQ(ev.back().Timestamp(), At(10));
      EXPECT_EQ(ev.back().Duration(), milliseconds(20));
    }
  }
}

// An OP_MSG with moreToCome gets no reply: it goes out at once, unanswered
// and without a duration, instead of waiting among the pending requests
// and taking the time of the next request's reply.
TEST_F(DecoderTest, MoreToComeRequestGoesOutAtOnce) {
  // 2 is the moreToCome bit of the OP_MSG flags. The run with 0 is the control: the same message
  // without the bit must keep waiting.
  for (std::uint32_t flags : {0u, 2u}) {
    SCOPED_TRACE(flags);
    SetUp();
    req = {};
    rsp = {};
    got.clear();
    const Bytes write = Msg(2013, 1, 0, OpMsgPayload({{0, {Doc(R"({"insert":"orders","$db":"shop"})")}}}, flags));
    Request({write + Find(2)}, 10);
    // The find waits in both runs; the insert joins it only when the flag is clear.
    EXPECT_EQ(dec->tracker().GetPendingCount(), flags ? 1u : 2u);
    Response({Ok(2)}, 20);
    const auto ev = Events();
    if (flags) {
      ASSERT_EQ(ev.size(), 2u);
      EXPECT_EQ(ev[0].Verb(), "insert");
      EXPECT_FALSE(ev[0].Replied());
      EXPECT_EQ(ev[0].Duration(), milliseconds(0));
      EXPECT_EQ(ev[1].Verb(), "find");
      EXPECT_EQ(ev[1].Duration(), milliseconds(10));
    } else {
      ASSERT_EQ(ev.size(), 1u);  // the insert still waits for a reply
      EXPECT_EQ(ev[0].Verb(), "find");
    }
  }
}

// At most 32 requests wait at a time. The 33rd pushes out the oldest, whose event is sent rather
// than lost: its timestamp is that of request 1, and the count stays at 32.
TEST_F(DecoderTest, ThirtyThreePendings) {
  std::vector<Bytes> msgs;
  for (int i = 1; i <= 32; ++i) Request({Find(i)}, i);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(dec->tracker().GetPendingCount(), 32u);
  Request({Find(33)}, 40);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Timestamp(), At(1));
  EXPECT_EQ(dec->tracker().GetPendingCount(), 32u);
}

// Once a reply fits no request, pairing can no longer be relied on, so both waiting requests are
// dropped without events and replies are ignored. The next request starts afresh.
TEST_F(DecoderTest, UnmatchedReplyCorruptsUntilTheNextRequest) {
  Request({Find(1) + Find(2)}, 10);
  Response({Ok(9)}, 20);
  EXPECT_EQ(dec->state(), ST_CORRUPTED_RSP);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 0u);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(rspLeft, 0u);
  // This reply would have matched request 1 had it not been dropped.
  Response({Ok(1)}, 21);  // discarded
  EXPECT_TRUE(Events().empty());
  Request({Find(3)}, 30);
  Response({Ok(3)}, 35);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Duration(), milliseconds(5));
}

TEST_F(DecoderTest, GarbageRequestDiscardsUntilAResponse) {
  Request({Find(1)}, 5);
  Request({Bytes(64, 'z')}, 10);
  EXPECT_EQ(dec->state(), ST_CORRUPTED_REQ);
  EXPECT_EQ(dec->tracker().GetPendingCount(), 0u);  // pending dropped unsent
  EXPECT_EQ(reqLeft, 0u);
  Request({Find(2)}, 11);  // still ignored
  // The reply is not paired with anything, as request 2 was ignored. It only moves the state on,
  // so that the next request is read again.
  Response({Ok(2)}, 12);
  EXPECT_EQ(dec->state(), ST_CORRUPTED_RSP);
  Request({Find(3)}, 20);
  Response({Ok(3)}, 22);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Timestamp(), At(20));
}

TEST_F(DecoderTest, PartialReplyThenGarbageRequest) {
  Request({Find(1) + Find(2)}, 10);
  // Ten bytes are less than a header, so the second reply stays incomplete while the first one's
  // event goes out at once.
  const Bytes second = Ok(2);
  EXPECT_EQ(Response({Ok(1) + second.substr(0, 10)}, 20), DecoderResponse::kNeedMoreData);
  EXPECT_EQ(Events().size(), 1u);
  // The client moves on; the saved reply position must not be used on the
  // request stream (which is shorter than it).
  EXPECT_EQ(Request({Bytes(20, 'z')}, 30), DecoderResponse::kConsumed);
  EXPECT_EQ(dec->state(), ST_CORRUPTED_REQ);
}

// Nothing was asked, so the reply is swallowed and the state stays as it was; a later request
// starts normally.
TEST_F(DecoderTest, ResponseWithoutRequestIsDropped) {
  EXPECT_EQ(Response({Ok(1)}, 5), DecoderResponse::kConsumed);
  EXPECT_EQ(dec->state(), ST_INIT);
  EXPECT_TRUE(Events().empty());
}

TEST_F(DecoderTest, HttpIsReportedOnce) {
  Request({"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, 10);
  EXPECT_EQ(dec->state(), ST_HTTP);
  EXPECT_TRUE(Events().empty());
  dec->OnReset();  // no effect in this state
  EXPECT_EQ(dec->state(), ST_HTTP);
  // The event is held back until the server's answer arrives, which gives it a duration of 12 - 10
  // = 2. The find and its reply after that leave no trace, because only OnClear leaves this state.
  Response({"HTTP/1.0 200 OK\r\n\r\n"}, 12);
  EXPECT_EQ(dec->state(), ST_HTTP_ANSWERED);
  Request({Find(1)}, 13);
  Response({Ok(1)}, 14);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verb(), "invalid");
  EXPECT_EQ(ev[0].Error(), "HTTP_TO_NATIVE_PORT");
  // Carriage returns and the blank lines at the end of the request are removed from the text.
  EXPECT_EQ(ev[0].Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: x");
  EXPECT_EQ(ev[0].Digest(), "http detected in native driver port");
  EXPECT_EQ(ev[0].Database(), "unknown_database");
  EXPECT_EQ(ev[0].Duration(), milliseconds(2));
  dec->OnClear();
  EXPECT_EQ(dec->state(), ST_INIT);
}

// Without an answer the held event would be lost, so clearing the connection sends it.
TEST_F(DecoderTest, HttpEventSentOnClear) {
  Request({"GET /x HTTP/1.1\r\n\r\n"}, 10);
  dec->OnClear();
  ASSERT_EQ(Events().size(), 1u);
}

TEST_F(DecoderTest, TlsIsEncrypted) {
  // The length 11 is required: the literal contains zero bytes and would otherwise end after the
  // third character.
  const Bytes hello = Bytes("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + Bytes(30, 'r');
  EXPECT_EQ(Request({hello}, 1), DecoderResponse::kEncrypted);
  // Unlike garbage, encrypted data is left in the stream and not marked as consumed.
  EXPECT_EQ(reqLeft, 1u);
}

TEST_F(DecoderTest, EndOfStreamSendsPendingsWithoutDuration) {
  Request({Find(1)}, 10);
  // A null reader stands for the end of the stream. There is no reply time to subtract from, so
  // the waiting find goes out with duration 0.
  EXPECT_EQ(dec->OnResponse(tcp::TimePoint{}, nullptr), DecoderResponse::kConsumed);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Duration(), milliseconds(0));
}

TEST_F(DecoderTest, ResetAndClearSendPendings) {
  Request({Find(1)}, 10);
  dec->OnReset();
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(dec->state(), ST_RESET);
  Request({Find(2)}, 20);
  dec->OnClear();
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(dec->origin(), "");
}

TEST_F(DecoderTest, OverdueRequestsAreSentOnTheNextBurst) {
  Request({Find(1)}, 10);
  dec->OnReset();
  // The result is ignored, but the event stays in the fixture's list and counts towards the 2
  // below.
  Events();
  Request({Find(2)}, 20);
  Response({Ok(2)}, 25);
  // State 1 sends what is pending before reading: nothing here.
  EXPECT_EQ(Events().size(), 2u);
}

// A reply that carries a cursor ties that cursor to the query's digest, and a getMore on 555
// inherits it. The second reply returns cursor 0, meaning exhausted, so the third getMore finds no
// entry and gets a generic digest.
TEST_F(DecoderTest, CursorsFollowGetMore) {
  Request({OpQuery(1, "shop.orders", R"({"a":1})")}, 10);
  Response({OpReply(1, {Doc(R"({"a":1})")}, 0, 555)}, 11);
  Request({OpGetMore(2, "shop.orders", 555)}, 20);
  Response({OpReply(2, {Doc(R"({"a":1})")}, 0, 0)}, 21);
  Request({OpGetMore(3, "shop.orders", 555)}, 30);
  Response({OpReply(3, {})}, 31);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].Action(), "fetch");
  EXPECT_EQ(ev[1].Digest(), ev[0].Digest());  // inherited from the query
  EXPECT_EQ(ev[1].QueryID(), ev[0].QueryID());
  EXPECT_EQ(ev[1].Verb(), "find");
  // The cursor came back as 0: forgotten.
  EXPECT_EQ(ev[2].Digest(), DigestString("shop.orders") + ".find(unknown args)");
}

TEST_F(DecoderTest, CursorMapKeeps256) {
  // Opens cursors 1001 to 1257, one more than the map holds. The first, 1001, must be the one
  // evicted, and the map and its LRU list must shrink together.
  for (std::uint64_t c = 1; c <= 257; ++c) {
    const auto id = static_cast<std::int32_t>(c);
    Request({OpQuery(id, "shop.orders", R"({"a":1})")}, static_cast<std::int64_t>(c));
    Response({OpReply(id, {Doc("{}")}, 0, 1000 + c)}, static_cast<std::int64_t>(c));
  }
  ASSERT_TRUE(dec->tracker().hasCursors());
  EXPECT_EQ(dec->tracker().cursors()->size(), 256u);
  EXPECT_EQ(dec->tracker().cursors()->count(1001), 0u);
  EXPECT_EQ(dec->tracker().cursors()->count(1257), 1u);
  EXPECT_EQ(dec->tracker().cursorLru()->Len(), 256u);
  // Killing cursors forgets them.
  Request({OpKillCursors(900, {1257, 1256})}, 400);
  // Two of the 256 were killed.
  EXPECT_EQ(dec->tracker().cursors()->size(), 254u);
  // The kill is the last event although no reply was fed, since OP_KILL_CURSORS is never answered.
  auto ev = Events();
  EXPECT_EQ(ev.back().Digest(), "kill cursors");
  EXPECT_EQ(ev.back().Action(), "close");
  EXPECT_EQ(ev.back().Verb(), "kill");
  EXPECT_EQ(ev.back().QueryID(), DigestId("kill cursors"));
}

TEST_F(DecoderTest, UserLearntFromSaslStart) {
  // "n,,n=alice,r=abc" in base64.
  const std::string sasl =
      R"({"saslStart":1,"mechanism":"SCRAM-SHA-256","payload":{"$binary":{"base64":"biwsbj1hbGljZSxyPWFiYw==","subType":"00"}},"$db":"admin"})";
  // The same login is tried twice. The name can be read from the request, but it is adopted only
  // once the server answers ok: the find after the failure is still unknown_user, the one after
  // the success is alice.
  Request({OpMsg(1, 0, sasl)}, 10);
  Response({OpMsg(50, 1, R"({"ok":0,"code":18,"errmsg":"auth failed"})")}, 11);
  Request({Find(2)}, 12);
  Response({Ok(2)}, 13);
  Request({OpMsg(3, 0, sasl)}, 14);
  Response({OpMsg(51, 3, R"({"ok":1,"conversationId":1})")}, 15);
  Request({Find(4)}, 16);
  Response({Ok(4)}, 17);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].Error(), "18");
  EXPECT_EQ(ev[1].User(), "unknown_user");
  EXPECT_EQ(ev[3].User(), "alice");
  // The user belongs to one connection, so clearing must forget it.
  dec->OnClear();
  EXPECT_EQ(dec->tracker().user(), "unknown_user");
}

TEST_F(DecoderTest, FailedWritesAreErrors) {
  Request({OpMsg(1, 0, R"({"insert":"orders","documents":[{"_id":1}],"$db":"shop"})")}, 10);
  // The command itself reports ok 1. The error code is taken from the first entry of writeErrors,
  // so a failed write does not pass as a success.
  Response({OpMsg(60, 1, R"({"n":0,"writeErrors":[{"index":0,"code":11000,"errmsg":"dup"}],"ok":1})")}, 11);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Error(), "11000");
}

// Both replies consist of an errmsg alone. For ping it counts as a warning; for replSetGetStatus
// it is ignored.
TEST_F(DecoderTest, WarningsIgnoredForReplSetGetStatus) {
  Request({OpQuery(1, "admin.$cmd", R"({"replSetGetStatus":1})")}, 10);
  Response({OpReply(1, {Doc(R"({"errmsg":"not running"})")})}, 11);
  Request({OpQuery(2, "admin.$cmd", R"({"ping":1})")}, 12);
  Response({OpReply(2, {Doc(R"({"errmsg":"hm"})")})}, 13);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Warnings(), 0u);
  EXPECT_EQ(ev[1].Warnings(), 1u);
}

// Request id 0 cannot be referred to by a reply, so that command is sent at once. With id 7 it
// waits and takes the error and the time, 22 - 20 = 2, from its reply.
TEST_F(DecoderTest, OpCommandPendingOnlyWithRequestId) {
  Request({OpCommand(0, "shop", "find", R"({"find":"orders"})")}, 10);
  EXPECT_EQ(Events().size(), 1u);
  Request({OpCommand(7, "shop", "find", R"({"find":"orders"})")}, 20);
  Response({OpCommandReply(7, R"({"ok":0,"code":50})")}, 22);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Error(), "50");
  EXPECT_EQ(ev[1].Verb(), "find");
  EXPECT_EQ(ev[1].Duration(), milliseconds(2));
}

TEST_F(DecoderTest, TextAndInternal) {
  Request({Find(1)}, 10);
  Response({Ok(1)}, 11);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  auto internal = ev[0].Internal();
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->at("collection"), (std::vector<std::uint8_t>{'o', 'r', 'd', 'e', 'r', 's'}));
  // A command name is stored as a key with the single byte 1, while the collection is stored as
  // the bytes of its name.
  EXPECT_EQ(internal->at("find"), (std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(ev[0].TextIsEmpty());
  EXPECT_NE(ev[0].Text(), "");
  EXPECT_EQ(ev[0].TextEmptyReason(), "");
}

TEST(QueryEventTest, UnrenderableTextIsEmpty) {
  QueryEvent e;
  e.uncookedText = std::make_shared<BsonStringer>();
  static const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6};
  e.uncookedText->BsonBin = junk;
  // The order of these checks matters: text is rendered on demand, so the event does not know that
  // it has none until Text() has tried and failed.
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.TextIsEmpty());
  EXPECT_FALSE(e.Internal());
}

TEST(SlowThresholdTest, ConnectionInformation) {
  // The threshold is shared by the whole process, so it is saved here and put back at the end, or
  // other tests would see the changed value.
  const Duration saved = SlowThreshold();
  QueryEvent e;
  e.duration = milliseconds(300);
  SetSlowThreshold(std::chrono::seconds(1));
  EXPECT_FALSE(e.SlowQueryFlag());
  ApplyConnInfo({1, "slowOpThresholdMs", "250"});
  EXPECT_EQ(SlowThreshold(), milliseconds(250));
  EXPECT_TRUE(e.SlowQueryFlag());
  // Zero, negative numbers, non-numbers and numbers with trailing characters are rejected, and the
  // previous value stays in force.
  for (const char* bad : {"0", "abc", "-5", "12x"}) {
    ApplyConnInfo({1, "slowOpThresholdMs", bad});
    EXPECT_EQ(SlowThreshold(), milliseconds(250)) << bad;
  }
  // The value is valid, but entries whose first field is 2 instead of 1 are ignored.
  ApplyConnInfo({2, "slowOpThresholdMs", "5"});
  EXPECT_EQ(SlowThreshold(), milliseconds(250));
  e.duration = milliseconds(250);
  EXPECT_FALSE(e.SlowQueryFlag());  // strictly greater

  auto q = std::make_shared<ConnInfoChannel>(4);
  q->Send({1, "slowOpThresholdMs", "40"});
  // Closing comes after sending and before the task runs on this thread. The queued entry is still
  // applied, and the task then returns.
  q->Close();
  RunConnInfoTask(q);
  EXPECT_EQ(SlowThreshold(), milliseconds(40));
  SetSlowThreshold(saved);
}

// A fraction drops its trailing zeros, 1500 ms being 1.5s. Once hours are written, zero minutes
// and seconds are written too, while a zero duration is just 0s.
TEST(DurationText, GoLikeForms) {
  EXPECT_EQ(core::FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(core::FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(core::FormatDuration(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(core::FormatDuration(Duration(0)), "0s");
}

}  // namespace
}  // namespace qz::mongo
