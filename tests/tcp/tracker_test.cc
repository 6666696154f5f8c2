// The connection tracker and stream reassembly, driven by packet sequences:
// each scenario runs through an in-memory source in SYNC, AUTO and ASYNC
// mode and through a pcap file read by the file tracker, and must give the
// same decoder calls and connection events every time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/log_recorder.h"
#include "core/task.h"
#include "tcp/connection.h"
#include "tcp/tracker_harness.h"

namespace qz::tcp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Logs = std::map<int, std::vector<std::string>>;

// One row of the table run by ScenarioTest: a packet script and what the tracker must do with it.
// The trailing constructor arguments have defaults, so a row names options, recorder mode and
// decoded messages only where it needs them. Connections are numbered from 1 in the order they
// open, and these numbers key both want and messages.
struct Scenario {
  Scenario(std::string n, std::function<std::vector<Pkt>()> p, Logs w, std::vector<int> e, RunOptions o = {},
           Recorder::Mode m = Recorder::Mode::kMessages, std::map<int, std::vector<std::string>> msgs = {})
      : name(std::move(n)),
        packets(std::move(p)),
        want(std::move(w)),
        events(std::move(e)),
        opts(std::move(o)),
        mode(m),
        messages(std::move(msgs)) {}

  // Becomes the first half of the generated test name, so it must be unique within the table and
  // hold only characters GoogleTest accepts there, which rules out spaces and dashes.
  std::string name;
  // A function rather than a ready vector: the test body sets Conv::clock to zero first and builds
  // the packets afterwards, so capture times do not depend on how often the table itself was
  // constructed.
  std::function<std::vector<Pkt>()> packets;
  // Expected decoder calls for each connection. In the log text, brackets hold the readable
  // segments separated by a bar, so req[aa|b;] is one call that sees two segments; (nil) is an end
  // mark, and a suffix such as +16 counts packets queued behind a gap. Its size is also the exact
  // number of connections the run may open.
  Logs want;
  // Expected connection events in order. As the rows below show, 1 is a connection opened by a
  // SYN, 2 one picked up at a request without a SYN, 4 a FIN, 5 a RST, 6 an eviction, 8 a
  // replacement by a new SYN and 9 an encrypted stream. The close at the end of the run adds no
  // event.
  std::vector<int> events;
  RunOptions opts;
  Recorder::Mode mode = Recorder::Mode::kMessages;
  // Whole messages as the recorder cut them from the stream, checked in addition to the calls. A
  // row that leaves this empty skips the check instead of demanding that there be no messages.
  std::map<int, std::vector<std::string>> messages;
};

// The close at the end of the run (or a FIN/RST/eviction) flushes: the end
// mark of the response, then OnClear.
const std::vector<std::string> kClosed = {"resp(nil)", "clear"};

RunOptions withMaxConn(int n) {
  RunOptions o;
  o.maxConn = n;
  return o;
}
RunOptions withBindings(const std::string& b, bool ipv6 = false) {
  RunOptions o;
  o.bindings = b;
  o.supportIPv6 = ipv6;
  return o;
}
RunOptions withMode(CapSyncMode m) {
  RunOptions o;
  o.mode = m;
  return o;
}
RunOptions withLatency(std::shared_ptr<LatencyChannel> ch) {
  RunOptions o;
  o.latency = std::move(ch);
  return o;
}

// Takes its first argument by value and appends to that copy, so the shared kClosed list, passed
// as the second argument, is never altered by a row.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the table afresh on every call: once for the parameter range, again for each generated
// name and again inside each test. Tests pick a row by position, so the order must be the same on
// every call.
std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;

  out.push_back({"TypicalExchange",
                 [] {
                   Conv c;
                   std::vector<Pkt> v = {c.syn(), c.synAck(), c.ack(), c.req("hello;"), c.resp("world;"), c.ack()};
                   v.push_back(c.fin());
                   return v;
                 },
                 // SYN: the SYN rule's flush is only the end mark; the same
                 // for the SYN-ACK; the request starts a new turn.
                 {{1, cat({"resp(nil)", "clear", "resp(nil)", "clear", "resp(nil)", "reset", "req[hello;]",
                           "resp[world;]"},
                          kClosed)}},
                 {1, 4},
                 {},
                 Recorder::Mode::kMessages,
                 {{1, {"req:hello;", "resp:world;"}}}});

  // With no SYN, the first request opens the connection, hence event 2. The first reply is
  // consumed from a single segment, so the second request brings only a reset; compare
  // ReplyAcrossTheWrap, where a reply in two segments is followed by an end mark before the reset.
  out.push_back({"SecondExchangeResetsWithoutFlush",
                 [] {
                   Conv c;
                   return std::vector<Pkt>{c.req("a;"), c.resp("b;"), c.req("c;"), c.resp("d;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a;]", "resp[b;]", "reset", "req[c;]", "resp[d;]"}, kClosed)}},
                 {2}});

  // The turn's first message came in a segment of its own and was consumed;
  // the first response packet still finds the rest of the request complete,
  // so only the request is flushed (an end-of-response mark before the reply
  // would report the waiting request as unanswered). Split otherwise, the
  // same bytes give the same calls.
  // (Also with the turn crossing the 2^32 wrap of the client's sequence.)
  for (int variant = 0; variant < 3; ++variant) {
    // Variants 0 and 2 send the first message of the second turn in its own segment, and variant 1
    // joins it to the start of the next one. Only variant 2 starts four below the 32-bit limit;
    // the client sends eight payload bytes in all, so its numbers must wrap.
    const bool apart = variant != 1;
    const std::uint32_t isn = variant == 2 ? 0xFFFFFFFCu : 1000;
    out.push_back({variant == 0   ? "MessageConsumedEarlierInTheTurn"
                   : variant == 1 ? "MessageConsumedEarlierInTheTurnRegrouped"
                                  : "MessageConsumedEarlierInTheTurnAcrossTheWrap",
                   [apart, isn] {
                     Conv c("10.0.0.1", 5000, "10.0.0.2", isn);
                     std::vector<Pkt> v = {c.req("a;"), c.resp("b;")};
                     if (apart) {
                       v.push_back(c.req("c;"));
                       v.push_back(c.req("dd"));
                     } else {
                       // Here the segment stays queued because dd is incomplete, so the flush
                       // caused by the reply lists it again: req[c;dd] first, then req[c;dd|d;].
                       // In the split variants c; has already left the queue and the flush shows
                       // only req[dd|d;].
                       v.push_back(c.req("c;dd"));
                     }
                     v.push_back(c.req("d;"));
                     v.push_back(c.resp("e;"));
                     return v;
                   },
                   {{1, cat(apart ? std::vector<std::string>{"resp(nil)", "reset", "req[a;]", "resp[b;]", "reset",
                                                             "req[c;]", "req[dd]", "req[dd|d;]", "resp[e;]"}
                                  : std::vector<std::string>{"resp(nil)", "reset", "req[a;]", "resp[b;]", "reset",
                                                             "req[c;dd]", "req[c;dd|d;]", "resp[e;]"},
                            kClosed)}},
                   {2}});
  }

  // Sequence numbers wrap at 2^32 within a message (between segments, or
  // inside the first) and within the reply: the stream goes on across the
  // wrap as anywhere else.
  for (std::uint32_t isn : {0xFFFFFFFCu - 1, 0xFFFFFFFEu - 1}) {
    out.push_back({isn == 0xFFFFFFFCu - 1 ? "RequestAcrossTheWrapBetweenSegments" : "RequestAcrossTheWrapInASegment",
                   [isn] {
                     // A SYN uses up one sequence number, which is why the loop values subtract
                     // one. For the first value the data starts at 0xFFFFFFFC, aaaa fills the
                     // range up to 0xFFFFFFFF and b; starts at 0. For the second it starts at
                     // 0xFFFFFFFE, so aaaa itself holds the numbers 0xFFFFFFFE, 0xFFFFFFFF, 0 and
                     // 1.
                     Conv c("10.0.0.1", 5000, "10.0.0.2", isn);
                     return std::vector<Pkt>{c.syn(), c.synAck(), c.ack(), c.req("aaaa"), c.req("b;"), c.resp("ok;")};
                   },
                   {{1, cat({"resp(nil)", "clear", "resp(nil)", "clear", "resp(nil)", "reset", "req[aaaa]",
                             "req[aaaa|b;]", "resp[ok;]"},
                            kClosed)}},
                   {1},
                   {},
                   Recorder::Mode::kMessages,
                   {{1, {"req:aaaab;", "resp:ok;"}}}});
  }
  out.push_back({"ReplyAcrossTheWrap",
                 [] {
                   // The last argument is the server's initial sequence number. After the SYN-ACK
                   // has used one, rrrr covers 0xFFFFFFFC to 0xFFFFFFFF and s; continues at 0. The
                   // second exchange then checks that both directions still line up after the
                   // wrap.
                   Conv c("10.0.0.1", 5000, "10.0.0.2", 1000, 0xFFFFFFFBu);
                   return std::vector<Pkt>{c.syn(), c.synAck(), c.ack(), c.req("q;"), c.resp("rrrr"), c.resp("s;"),
                                           c.req("n;"), c.resp("t;")};
                 },
                 {{1, cat({"resp(nil)", "clear", "resp(nil)", "clear", "resp(nil)", "reset", "req[q;]", "resp[rrrr]",
                           "resp[rrrr|s;]", "resp(nil)", "reset", "req[n;]", "resp[t;]"},
                          kClosed)}},
                 {1},
                 {},
                 Recorder::Mode::kMessages,
                 {{1, {"req:q;", "resp:rrrrs;", "req:n;", "resp:t;"}}}});

  // A client SYN with a new sequence number on a key still tracked (the old
  // connection's FIN was never seen): the old connection is closed and a new
  // one opens; a retransmitted SYN is the same connection.
  out.push_back({"NewConnectionOnAReusedClientPort",
                 [] {
                   Conv a("10.0.0.1", 5000, "10.0.0.2", 1000, 50000);
                   // Same address and port as a, so both conversations map to one tracking key;
                   // only the sequence numbers tell them apart.
                   Conv b("10.0.0.1", 5000, "10.0.0.2", 900000, 70000);
                   const Pkt syn = a.syn();
                   Pkt again = syn;  // a retransmitted SYN: the same connection
                   // Only the capture time changes and the sequence number stays the same. The
                   // repeated SYN must therefore add neither a decoder call nor an event:
                   // connection 1 shows one end mark and clear for the SYN and one for the
                   // SYN-ACK, and the events are open, replaced, open.
                   again.tsMs = ++Conv::clock;
                   std::vector<Pkt> v = {syn, again, a.synAck(), a.ack(), a.req("a;"), a.resp("b;")};
                   for (Pkt p : {b.syn(), b.synAck(), b.ack(), b.req("c;"), b.resp("d;")}) v.push_back(p);
                   return v;
                 },
                 {{1, cat({"resp(nil)", "clear", "resp(nil)", "clear", "resp(nil)", "reset", "req[a;]", "resp[b;]"},
                          kClosed)},
                  {2, cat({"resp(nil)", "clear", "resp(nil)", "clear", "resp(nil)", "reset", "req[c;]", "resp[d;]"},
                          kClosed)}},
                 {1, 8, 1}});

  out.push_back({"RequestInThreeSegments",
                 [] {
                   Conv c;
                   return std::vector<Pkt>{c.req("aa"), c.req("bb"), c.req("cc;"), c.resp("ok;")};
                 },
                 // Later segments are only queued; the response flushes the
                 // whole request as one run.
                 {{1, cat({"resp(nil)", "reset", "req[aa]", "req[aa|bb|cc;]", "resp[ok;]"}, kClosed)}},
                 {2},
                 {},
                 Recorder::Mode::kMessages,
                 {{1, {"req:aabbcc;", "resp:ok;"}}}});

  out.push_back({"SegmentsOutOfOrderAndDuplicate",
                 [] {
                   Conv c;
                   // The numbers are byte offsets into the request: aa at 0, bb at 2 and cc; at 4.
                   // The last segment arrives before the middle one and once more afterwards, yet
                   // the flush must show each of them once and in stream order.
                   std::vector<Pkt> v = {c.reqAt(0, "aa"), c.reqAt(4, "cc;"), c.reqAt(2, "bb"), c.reqAt(4, "cc;")};
                   // Segments placed by offset need the conversation moved on by hand: 2 + 2 + 3
                   // bytes make 7. Without this step the reply would not acknowledge the end of
                   // the request and would be refused, as in ResponseNotAcknowledgingTheRequest.
                   c.skip(7);
                   v.push_back(c.resp("ok;"));
                   return v;
                 },
                 {{1, cat({"resp(nil)", "reset", "req[aa]", "req[aa|bb|cc;]", "resp[ok;]"}, kClosed)}},
                 {2}});

  // The first copy is consumed at once, so the second lies wholly behind the stream's position and
  // causes no call. It is still counted as a captured packet, because the test compares that count
  // with the number of packets sent.
  out.push_back({"RetransmittedRequestIsDropped",
                 [] {
                   Conv c;
                   Pkt r = c.req("a;");
                   Pkt again = r;
                   again.tsMs = ++Conv::clock;
                   return std::vector<Pkt>{r, again, c.resp("b;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a;]", "resp[b;]"}, kClosed)}},
                 {2}});

  out.push_back({"SegmentOlderThanTheStreamClears",
                 [] {
                   Conv c;
                   // The stream begins at the first segment seen, here offset 2, so a segment at
                   // offset 0 cannot be put in front of it. In SegmentsOutOfOrderAndDuplicate the
                   // late segment lies ahead of the stream's position and is merely queued.
                   return std::vector<Pkt>{c.reqAt(2, "bb"), c.reqAt(0, "aa;")};
                 },
                 // The queued segment is flushed (given up), the decoder
                 // cleared, and the older one starts the stream anew.
                 {{1, cat({"resp(nil)", "reset", "req[bb]", "req[bb]", "req(nil)", "resp(nil)", "clear", "req[aa;]"},
                          kClosed)}},
                 {2}});

  out.push_back({"ResponseNotAcknowledgingTheRequest",
                 [] {
                   Conv c;
                   std::vector<Pkt> v = {c.req("q;")};
                   Pkt bad = c.resp("x;");
                   // One less than the end of the request is enough for the reply to be refused.
                   // Neither x; nor the correctly numbered y; reaches the decoder; each yields
                   // just an end mark and a reset. The new request r; adds a third such pair and
                   // then restores normal pairing, so z; is delivered.
                   bad.ack -= 1;
                   v.push_back(bad);
                   v.push_back(c.resp("y;"));  // still no request pending
                   v.push_back(c.req("r;"));
                   v.push_back(c.resp("z;"));
                   return v;
                 },
                 {{1, cat({"resp(nil)", "reset", "req[q;]", "resp(nil)", "reset", "resp(nil)", "reset", "resp(nil)",
                           "reset", "req[r;]", "resp[z;]"},
                          kClosed)}},
                 {2}});

  out.push_back({"IncompleteRequestThenUnacknowledgingResponse",
                 [] {
                   Conv c;
                   // Unlike the previous row, the request is unfinished when the bad reply comes.
                   // It is offered to the decoder once more, given up with req(nil), and only then
                   // come the end mark of the response side and the reset.
                   std::vector<Pkt> v = {c.req("qq")};
                   Pkt bad = c.resp("x;");
                   bad.ack -= 1;
                   v.push_back(bad);
                   return v;
                 },
                 {{1, cat({"resp(nil)", "reset", "req[qq]", "req[qq]", "req(nil)", "resp(nil)", "reset"}, kClosed)}},
                 {2}});

  out.push_back({"FinWithPayloadIsNotDelivered",
                 [] {
                   Conv c;
                   // The FIN closes the connection with event 4 before its payload is looked at,
                   // so late; shows up in neither the calls nor the messages.
                   return std::vector<Pkt>{c.req("a;"), c.resp("b;"), c.fin("late;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a;]", "resp[b;]"}, kClosed)}},
                 {2, 4},
                 {},
                 Recorder::Mode::kMessages,
                 {{1, {"req:a;", "resp:b;"}}}});

  out.push_back({"ResetClosesWithEventFive",
                 [] {
                   Conv c;
                   // The server's ACK after the RST belongs to a connection that is already gone.
                   // It must not open a new one, which would show as an extra event and as a
                   // second handler.
                   return std::vector<Pkt>{c.req("aa"), c.rst(), c.serverAck()};
                 },
                 // The pending partial request is flushed at the close.
                 {{1, cat({"resp(nil)", "reset", "req[aa]", "req[aa]", "req(nil)"}, kClosed)}},
                 {2, 5}});

  out.push_back({"ResponseOfUntrackedConnectionIsIgnored",
                 [] {
                   Conv c;
                   // A reply alone cannot open a connection, since only a SYN or a request does so
                   // in these rows. The stray packet leaves no event behind, and the request after
                   // it becomes connection 1.
                   std::vector<Pkt> v = {c.resp("stray;")};
                   v.push_back(c.req("a;"));
                   return v;
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a;]"}, kClosed)}},
                 {2}});

  // There is room for a single connection, so each newcomer pushes out the one before it, and
  // event 6 precedes the newcomer's event 2. When the first client returns it gets a fresh handler
  // and number 3; its earlier state is not revived.
  out.push_back({"EvictionWithMaxConnOne",
                 [] {
                   Conv a("10.0.0.1", 5000), b("10.0.0.3", 6000);
                   return std::vector<Pkt>{a.req("a;"), b.req("b;"), a.req("c;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a;]"}, kClosed)},
                  {2, cat({"resp(nil)", "reset", "req[b;]"}, kClosed)},
                  {3, cat({"resp(nil)", "reset", "req[c;]"}, kClosed)}},
                 {2, 6, 2, 6, 2},
                 withMaxConn(1)});

  out.push_back({"PureAckAfterRequestKeepsConnectionYoung",
                 [] {
                   Conv a("10.0.0.1", 5000), b("10.0.0.3", 6000), c("10.0.0.4", 7000);
                   // a is older than b by its request, but its bare ACK comes while that request
                   // is still unanswered and counts as activity. That leaves b as the least
                   // recently used when c needs one of the two places.
                   return std::vector<Pkt>{a.req("a;"), b.req("b;"), a.ack(), c.req("c;"), c.resp("d;")};
                 },
                 // b is evicted (its close comes before c's first call in
                 // the combined log, checked separately).
                 {{1, cat({"resp(nil)", "reset", "req[a;]"}, kClosed)},
                  {2, cat({"resp(nil)", "reset", "req[b;]"}, kClosed)},
                  {3, cat({"resp(nil)", "reset", "req[c;]", "resp[d;]"}, kClosed)}},
                 {2, 2, 6, 2},
                 withMaxConn(2)});

  out.push_back({"PureAckAfterResponseDoesNotKeepConnection",
                 [] {
                   Conv a("10.0.0.1", 5000), b("10.0.0.3", 6000), c("10.0.0.4", 7000);
                   // Three clients again compete for two places, hence a single event 6 before the
                   // third opening. This time the bare ACK from a comes after its request was
                   // answered, where the row above sends it while the request is still open.
                   return std::vector<Pkt>{a.req("a;"), a.resp("r;"), b.req("b;"), a.ack(), c.req("c;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a;]", "resp[r;]"}, kClosed)},
                  {2, cat({"resp(nil)", "reset", "req[b;]"}, kClosed)},
                  {3, cat({"resp(nil)", "reset", "req[c;]"}, kClosed)}},
                 {2, 2, 6, 2},
                 withMaxConn(2)});

  out.push_back({"InterleavedClients",
                 [] {
                   // The two clients differ only in their port, so the port has to be part of the
                   // key. The unfinished a1 must stay with connection 1 while the whole exchange
                   // of connection 2 passes between its two segments.
                   Conv a("10.0.0.1", 5000), b("10.0.0.1", 5001);
                   return std::vector<Pkt>{a.req("a1"), b.req("b1;"), a.req("a2;"), b.resp("B;"), a.resp("A;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[a1]", "req[a1|a2;]", "resp[A;]"}, kClosed)},
                  {2, cat({"resp(nil)", "reset", "req[b1;]", "resp[B;]"}, kClosed)}},
                 {2, 2}});

  out.push_back({"IPv6Client",
                 [] {
                   // Uses a bracketed IPv6 binding and turns supportIPv6 on, which withBindings
                   // leaves off by default. Calls and events must have the same shape as in
                   // TypicalExchange.
                   Conv c("fd00::1", 5000, "fd00::2");
                   std::vector<Pkt> v = {c.syn(), c.synAck(), c.ack(), c.req("v6;"), c.resp("ok;")};
                   v.push_back(c.fin());
                   return v;
                 },
                 {{1, cat({"resp(nil)", "clear", "resp(nil)", "clear", "resp(nil)", "reset", "req[v6;]", "resp[ok;]"},
                          kClosed)}},
                 {1, 4},
                 withBindings("[fd00::2]:27017", true)});

  // The binding is written as an IPv4-mapped IPv6 address while the packets are plain IPv4. It
  // must match them, and without the IPv6 option being set.
  out.push_back({"IPv4MappedBinding",
                 [] {
                   Conv c;
                   return std::vector<Pkt>{c.req("m;"), c.resp("n;")};
                 },
                 {{1, cat({"resp(nil)", "reset", "req[m;]", "resp[n;]"}, kClosed)}},
                 {2},
                 withBindings("[::ffff:10.0.0.2]:27017")});

  out.push_back({"EncryptedConnectionIsIgnored",
                 [] {
                   Conv c;
                   // After the first request the decoder reports the stream as encrypted, which
                   // raises event 9. The reply and the later request then bring no calls, but the
                   // connection remains tracked, so the FIN still gives event 4 and the handler
                   // its final clear.
                   std::vector<Pkt> v = {c.req("\x16\x03\x01"), c.resp("\x16\x03\x03"), c.req("more;")};
                   v.push_back(c.fin());
                   return v;
                 },
                 // Only OnClear at the close: nothing is flushed.
                 {{1, {"resp(nil)", "reset", "req[\x16\x03\x01]", "clear"}}},
                 {2, 9, 4},
                 {},
                 Recorder::Mode::kEncrypted});
  return out;
}

// kSyncShards: SYNC with the connections decoded on three threads.
enum class Variant { kSync, kAuto, kAsync, kPcapSync, kPcapAsync, kSyncShards, kPcapSyncShards };
const char* variantName(Variant v) {
  // There is no default branch, so a compiler that warns about unhandled enumerators can point at
  // a variant added without a name. The return after the switch covers values outside the
  // enumeration.
  switch (v) {
    case Variant::kSyncShards: return "SyncShards";
    case Variant::kPcapSyncShards: return "PcapSyncShards";
    case Variant::kSync: return "Sync";
    case Variant::kAuto: return "Auto";
    case Variant::kAsync: return "Async";
    case Variant::kPcapSync: return "PcapSync";
    case Variant::kPcapAsync: return "PcapAsync";
  }
  return "";
}

// The parameter pairs a row's index in scenarios() with the way to run it. Each test rebuilds the
// row from the index, so no packet or option is shared between tests.
class ScenarioTest : public ::testing::TestWithParam<std::tuple<int, Variant>> {};

TEST_P(ScenarioTest, CallsAndEvents) {
  const auto [index, variant] = GetParam();
  const Scenario sc = scenarios()[static_cast<std::size_t>(index)];
  // The clock is shared by all conversations in the process. It has to be reset before
  // sc.packets() runs, or the capture times would carry on from whichever test ran earlier.
  Conv::clock = 0;
  Recorder rec;
  rec.mode = sc.mode;
  // A copy of the row's options in which the wait, the mode and, for the shard variants, the
  // number of workers are overwritten below. A mode set in a scenario's own options therefore has
  // no effect here.
  RunOptions o = sc.opts;
  // No timer may fire during a scenario: the calls must not depend on timing.
  o.asyncBaseWait = std::chrono::hours(1);
  o.mode = variant == Variant::kAuto                                       ? CapSyncMode::kAuto
           : variant == Variant::kAsync || variant == Variant::kPcapAsync ? CapSyncMode::kAsync
                                                                           : CapSyncMode::kSync;
  const bool shards = variant == Variant::kSyncShards || variant == Variant::kPcapSyncShards;
  if (shards) o.decodeWorkers = 3;
  const auto pkts = sc.packets();
  const bool pcap = variant == Variant::kPcapSync || variant == Variant::kPcapAsync || variant == Variant::kPcapSyncShards;
  const RunResult r = pcap ? runPcap(pkts, rec, o) : runScripted(pkts, rec, o);

  // Each packet fed in must be counted, including those the tracker drops, ignores or refuses.
  EXPECT_EQ(r.stats.Captured, pkts.size());
  for (const auto& [conn, want] : sc.want) EXPECT_THAT(rec.log(conn), ElementsAreArray(want)) << "connection " << conn;
  // The loop above looks only at the connections the row lists. This comparison catches a
  // connection that was opened without being expected.
  EXPECT_EQ(rec.connections(), static_cast<int>(sc.want.size()));
  EXPECT_EQ(rec.alive(), 0) << "every handler is released when its connection closes";
  for (const auto& [conn, want] : sc.messages) EXPECT_THAT(rec.messages(conn), ElementsAreArray(want));

  // Only plain SYNC runs the decoder on the capture thread throughout, so only there is the order
  // of all events fixed and the thread of every call known. With shards the opposite is required:
  // no call may happen on the capture thread. For AUTO and ASYNC the thread is not checked here.
  if (o.mode == CapSyncMode::kSync && !shards) {
    EXPECT_THAT(r.events, ElementsAreArray(sc.events));
    for (const auto& e : rec.entries()) EXPECT_TRUE(e.onCaptureThread) << e.text;
  } else {
    if (shards) {
      for (const auto& e : rec.entries()) EXPECT_FALSE(e.onCaptureThread) << e.text;
    }
    // Event 9 comes from the connection's strand, so its place may vary.
    auto without9 = [](std::vector<int> v) {
      v.erase(std::remove(v.begin(), v.end(), 9), v.end());
      return v;
    };
    EXPECT_EQ(without9(r.events), without9(sc.events));
    // The comparison above ignores where event 9 stands; this one makes sure that it is neither
    // lost nor raised twice.
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), 9), std::count(sc.events.begin(), sc.events.end(), 9));
  }
}

INSTANTIATE_TEST_SUITE_P(Tracker, ScenarioTest,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(scenarios().size())),
                                            ::testing::Values(Variant::kSync, Variant::kAuto, Variant::kAsync,
                                                              Variant::kPcapSync, Variant::kPcapAsync,
                                                              Variant::kSyncShards, Variant::kPcapSyncShards)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Variant>>& info) {
                           // Joins the row's name and the variant's, for example
                           // TypicalExchangePcapSync. GoogleTest requires these names to be unique
                           // within the suite, so two rows must not share a name.
                           return scenarios()[static_cast<std::size_t>(std::get<0>(info.param))].name +
                                  variantName(std::get<1>(info.param));
                         });

TEST(TrackerTest, EvictedConnectionClosesBeforeTheNewOneStarts) {
  Conv::clock = 0;
  Recorder rec;
  Conv a("10.0.0.1", 5000), b("10.0.0.3", 6000), c("10.0.0.4", 7000);
  runScripted({a.req("a;"), b.req("b;"), a.ack(), c.req("c;")}, rec, withMaxConn(2));
  // The combined log keeps the calls of all connections in one sequence, each prefixed with its
  // connection number. The separate logs could not show that b's close comes before c's first
  // request.
  const auto all = rec.all();
  const auto bClosed = std::find(all.begin(), all.end(), "2:clear");
  const auto cStarts = std::find(all.begin(), all.end(), "3:req[c;]");
  const auto aClosed = std::find(all.begin(), all.end(), "1:clear");
  ASSERT_NE(bClosed, all.end());
  EXPECT_LT(bClosed, cStarts);
  EXPECT_GT(aClosed, cStarts) << "a was kept: it closes only at the end of the run";
}

TEST(TrackerTest, AutoModeSwitchesToAStrandOnceAMessageSpansPackets) {
  Conv::clock = 0;
  Recorder rec;
  Conv c;
  RunOptions o = withMode(CapSyncMode::kAuto);
  // With the timer this far away, the strand can be made to deliver only by the reply or by the
  // close, so aa and bb; are certain to arrive in one call.
  o.asyncBaseWait = std::chrono::hours(1);
  runScripted({c.req("a;"), c.resp("b;"), c.req("aa"), c.req("bb;"), c.resp("ok;")}, rec, o);
  const auto e = rec.entries();
  std::vector<std::string> onCapture, onStrand;
  for (const auto& x : e) (x.onCaptureThread ? onCapture : onStrand).push_back(x.text);
  // The first turn fits in single segments and stays on the capture thread, and so does aa, the
  // first part of the second request. The segment bb; makes that message span packets, and from
  // then on every call, the closing ones included, runs on the strand.
  EXPECT_THAT(onCapture, ElementsAre("resp(nil)", "reset", "req[a;]", "resp[b;]", "reset", "req[aa]"));
  EXPECT_THAT(onStrand, ElementsAre("req[aa|bb;]", "resp[ok;]", "resp(nil)", "clear"));
}

TEST(TrackerTest, DecoderTimesAreCaptureTimes) {
  Conv::clock = 0;
  Recorder rec;
  Conv c;
  runScripted({c.req("aa"), c.req("b;"), c.resp("r;")}, rec);
  // The flush passes the time of the last readable packet; end marks carry
  // the zero time.
  const std::map<std::string, TimePoint> want = {
      {"req[aa]", timeOf(1)}, {"req[aa|b;]", timeOf(2)}, {"resp[r;]", timeOf(3)}, {"resp(nil)", TimePoint{}}};
  int checked = 0;
  for (const auto& e : rec.entries()) {
    auto it = want.find(e.text);
    if (it == want.end()) continue;
    EXPECT_EQ(e.time, it->second) << e.text;
    ++checked;
  }
  // Three calls with data plus two resp(nil) marks, one before the first request and one at the
  // close. Reset and clear are not in the map and are skipped. The count keeps the test from
  // passing when an expected call never came.
  EXPECT_EQ(checked, 5);
}

TEST(TrackerTest, SetupLatencyIsMeasuredWhenTheServerSpeaksFirst) {
  struct Case {
    std::string name;
    bool serverFirst;
    std::vector<std::int64_t> wantMs;
  };
  // The packets are 1 ms apart. When the server speaks first, the SYN is at 1 ms and its first
  // data at 3 ms, which gives 2. When the client sends data first, no value may be reported at
  // all.
  const Case cases[] = {{"server speaks first", true, {2}}, {"client speaks first", false, {}}};
  for (const auto& tc : cases) {
    Conv::clock = 0;
    Recorder rec;
    Conv c;
    std::vector<Pkt> v = {c.syn(), c.synAck()};
    if (tc.serverFirst) {
      v.push_back(c.resp("hello;"));
    } else {
      v.push_back(c.ack());
      v.push_back(c.req("hi;"));
      v.push_back(c.resp("hello;"));
    }
    auto latency = std::make_shared<LatencyChannel>(10);
    runScripted(v, rec, withLatency(latency));
    std::vector<std::int64_t> got;
    std::chrono::nanoseconds d;
    while (latency->TryRecv(d) == core::RecvStatus::kOk) got.push_back(d.count() / 1000000);
    EXPECT_EQ(got, tc.wantMs) << tc.name;
  }
}

TEST(TrackerTest, StreamLengthLimitForcesPartialDelivery) {
  Conv::clock = 0;
  Recorder rec;
  rec.mode = Recorder::Mode::kNeedMore;
  std::size_t most = 0;
  // Records the longest queue any decoder call gets to see, which must reach the limit of 400
  // packets but never pass it.
  rec.hook = [&most](int, bool, TcpReader& r) { most = std::max(most, r.Packets().size()); };
  Conv c;
  std::vector<Pkt> v;
  for (int i = 0; i < 401; ++i) v.push_back(c.req("x"));
  runScripted(v, rec);
  const auto log = rec.log(1);
  // Ten calls stand for 401 packets: the opening end mark and reset, the first x, then nothing
  // while 399 more are queued. The 401st brings the forced call, the give-up mark and a call for
  // itself, and the close adds the last four.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[2], "req[x]");
  std::string full = "req[x";
  for (int i = 1; i < 400; ++i) full += "|x";
  EXPECT_EQ(log[3], full + "]");  // the 401st packet: all 400 handed over, forced
  EXPECT_EQ(log[4], "req(nil)");   // and given up
  EXPECT_EQ(log[5], "req[x]");     // the 401st starts the stream again
  EXPECT_THAT(std::vector<std::string>(log.begin() + 6, log.end()),
              ElementsAre("req[x]", "req(nil)", "resp(nil)", "clear"));  // given up at the close
  EXPECT_EQ(most, 400u);

  // With the limit off nothing forces a delivery.
  Conv::clock = 0;
  Recorder unlimited;
  unlimited.mode = Recorder::Mode::kNeedMore;
  Conv d;
  v.clear();
  for (int i = 0; i < 1000; ++i) v.push_back(d.req("x"));
  RunOptions off;
  // Zero turns the limit off instead of meaning an empty queue.
  off.streamLengthLimit = 0;
  runScripted(v, unlimited, off);
  const auto l2 = unlimited.log(1);
  ASSERT_GE(l2.size(), 4u);
  EXPECT_EQ(l2[2], "req[x]");
  // Counts the letter x in the call text. The text around the segments contains no x, so the
  // number equals the number of packets handed over.
  EXPECT_EQ(std::count(l2[3].begin(), l2[3].end(), 'x'), 1000) << "flushed whole at the close";
}

TEST(TrackerTest, ByteTotalsAndSeenFlags) {
  Conv::clock = 0;
  Recorder rec;
  Conv c;
  RunOptions o;
  // One registry is passed to two separate runs, so its totals have to outlive the tracker that
  // added to them.
  o.registry = std::make_shared<TrackerRegistry>();
  runScripted({c.syn(), c.synAck(), c.req("abcd;")}, rec, o);
  runScripted({c.req("ef;")}, rec, o);
  const GlobalStats totals = o.registry->Totals();
  // Each packet counts 40 bytes of headers, 20 for IPv4 and 20 for TCP without options, plus its
  // payload. That gives 40 for the SYN, 45 for abcd; and 43 for ef;, in all 168. The SYN-ACK goes
  // to the response side.
  EXPECT_EQ(totals.requestBytes, 40u + 40 + 5 + 40 + 3) << "both runs add to the registry's totals";
  EXPECT_EQ(totals.responseBytes, 40u);
  EXPECT_TRUE(o.registry->TakeRequestSeen());
  // Taking the flag also clears it, so a second call reports only what has arrived since the
  // first, here nothing.
  EXPECT_FALSE(o.registry->TakeRequestSeen());
  EXPECT_FALSE(o.registry->TakeResponseSeen()) << "a SYN-ACK carries no payload";
}

TEST(TrackerTest, PanicOnTheCaptureThreadEndsTheRun) {
  auto& logs = qz::testing::LogRecorder::Get();
  logs.Mark();
  Conv::clock = 0;
  Recorder rec;
  rec.hook = [](int, bool, TcpReader&) { throw core::Panic("decoder fault"); };
  Conv c;
  const RunResult r = runScripted({c.req("a;"), c.resp("b;"), c.req("c;")}, rec);
  EXPECT_EQ(r.stats.Captured, 1u) << "the loop stopped at the faulty packet";
  // The log line puts the tracker's name before the text of the fault, as it does for the tracker
  // named zero further down.
  EXPECT_TRUE(logs.Contains("TCP sniffer exiting with panic: scripted decoder fault"));
}

TEST(TrackerTest, PanicOnADecodingThreadEndsTheRun) {
  auto& logs = qz::testing::LogRecorder::Get();
  logs.Mark();
  Conv::clock = 0;
  Recorder rec;
  // Atomic because the hook may run on both decoding threads at the same time.
  std::atomic<int> calls{0};
  rec.hook = [&calls](int, bool, TcpReader&) {
    ++calls;
    throw core::Panic("decoder fault");
  };
  RunOptions o;
  o.decodeWorkers = 2;
  Conv a("10.0.0.1", 5000), b("10.0.0.3", 6000);
  runScripted({a.req("a;"), b.req("b;"), a.resp("c;"), b.resp("d;"), a.req("e;")}, rec, o);
  EXPECT_TRUE(logs.Contains("TCP sniffer exiting with panic: scripted decoder fault"));
  // The faulty thread decodes nothing more; the other may have got as far as
  // its own first message before the run stopped.
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 2);
  EXPECT_EQ(rec.alive(), 0) << "every handler is released when the run ends";
}

TEST(TrackerTest, DecodingThreadsTakeAQuietLinksPacketsWithoutWaitingForMore) {
  // Nothing follows the request while the capture goes on: the decoding
  // thread must still get it, not wait for a batch to fill.
  Conv::clock = 0;
  Recorder rec;
  auto feed = std::make_shared<core::Channel<Pkt>>(8);
  TrackerConfig c = recordingConfig(rec);
  c.decodeWorkers = 2;
  TcpConnectionSniffer s("quiet", binds("10.0.0.2:27017"), c, std::make_unique<ScriptedSource>(feed));
  // Run blocks until its source ends, so it gets a thread of its own. The lambda holds a reference
  // to s, which means the thread must be joined before the test returns.
  std::thread run([&] { s.Run(100); });
  Conv a;
  feed->Send(a.req("a;"));
  // An EXPECT rather than an ASSERT, since leaving the test here would destroy a thread that is
  // still joinable and thereby terminate the whole process.
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return !rec.log(1).empty(); }));
  feed->Send(a.resp("b;"));
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return rec.log(1).size() >= 2; }));
  // Closing the feed is what lets Run return. It comes after both waits, so neither packet can owe
  // its delivery to the flush at the end of the run.
  feed->Close();
  run.join();
  EXPECT_EQ(rec.alive(), 0);
}

TEST(TrackerTest, DecodingThreadBehindStillTakesTheLastPartialBatch) {
  // The decoding thread is held in its first decoder call until every
  // packet is captured, so full batches and a partial one wait behind it;
  // then the link goes quiet. The partial batch must still reach it (its
  // wake-up may have been taken by the batch before). Several rounds, as
  // the order in which the thread sees the two is up to chance.
  constexpr int kPairs = 300;  // more packets than one batch holds
  for (int round = 0; round < 4; ++round) {
    Conv::clock = 0;
    Recorder rec;
    // Must hold all 600 packets, because the loop below fills the channel before anything reads
    // from it. With less room than kPairs * 2, Send would have to wait for a reader that has not
    // been started.
    auto feed = std::make_shared<core::Channel<Pkt>>(1000);
    auto source = std::make_unique<ScriptedSource>(feed);
    // Taken before the source is moved into the tracker. The pointer stays good because the
    // tracker owns the source and lives until the end of the round.
    ScriptedSource* src = source.get();
    std::atomic<bool> held{false};
    rec.hook = [src, &held](int, bool, TcpReader&) {
      // exchange returns the previous value, so only the very first decoder call waits for all the
      // packets to be captured; every later one returns at once.
      if (held.exchange(true)) return;
      EXPECT_TRUE(qz::testing::WaitUntil([src] { return src->delivered_.load() == 2u * kPairs; }));
    };
    TrackerConfig c = recordingConfig(rec);
    c.decodeWorkers = 2;
    TcpConnectionSniffer s("behind", binds("10.0.0.2:27017"), c, std::move(source));
    Conv a;
    for (int i = 0; i < kPairs; ++i) {
      feed->Send(a.req("q" + std::to_string(i) + ";"));
      feed->Send(a.resp("r" + std::to_string(i) + ";"));
    }
    std::thread run([&] { s.Run(100); });
    // The last reply is r299; with its separator. Including the separator makes the search match
    // that message alone and not a shorter number with the same beginning.
    const std::string last = "r" + std::to_string(kPairs - 1) + ";";
    EXPECT_TRUE(qz::testing::WaitUntil([&] {
      for (const auto& line : rec.log(1)) {
        if (line.find(last) != std::string::npos) return true;
      }
      return false;
    })) << "round " << round;
    // The feed is closed only once the last reply has been seen or the wait has run out. Closing
    // it earlier would end the run, and the flush there could deliver the partial batch and hide a
    // missed wake-up.
    feed->Close();
    run.join();
  }
}

TEST(TrackerTest, ZeroCapacityEndsTheRunAtOnce) {
  auto& logs = qz::testing::LogRecorder::Get();
  logs.Mark();
  Recorder rec;
  Conv c;
  auto feed = std::make_shared<core::Channel<Pkt>>(4);
  // A packet is ready and the feed already closed, so delivered_ staying at zero shows that the
  // capacity is checked before the source is read.
  feed->Send(c.req("a;"));
  feed->Close();
  auto source = std::make_unique<ScriptedSource>(feed);
  auto* src = source.get();
  TcpConnectionSniffer s("zero", binds("10.0.0.2:27017"), recordingConfig(rec), std::move(source));
  // Run is called on the test's own thread and has to return normally: the panic is caught and
  // logged inside it, the source is closed and the exit signal given, just as at the end of an
  // ordinary run.
  s.Run(0);
  EXPECT_TRUE(logs.Contains("TCP sniffer exiting with panic: zero invalid list capacity"));
  EXPECT_EQ(src->delivered_.load(), 0u);
  EXPECT_TRUE(src->closed_.load());
  EXPECT_TRUE(s.ExitSignal->Closed());
}

TEST(TrackerTest, PacketStatsWhileRunningAndAfter) {
  Recorder rec;
  auto feed = std::make_shared<core::Channel<Pkt>>(16);
  auto source = std::make_unique<ScriptedSource>(feed);
  auto* src = source.get();
  TcpConnectionSniffer s("stats", binds("10.0.0.2:27017"), recordingConfig(rec), std::move(source));
  // Statistics exist only while the tracker runs. Before and after that the call fails with EOF,
  // and NukeStopsEveryRunningTracker uses the same rule to find out whether a tracker is up.
  EXPECT_EQ(s.GetPacketStats().message(), "EOF") << "not running yet";
  std::thread run([&] { s.Run(10); });
  // Both clients use port 5000, so only the address part of the key keeps them apart.
  Conv a("10.0.0.1", 5000), b("10.0.0.3", 5000);
  feed->Send(a.req("x;"));
  feed->Send(b.req("y;"));
  Conv probe("10.0.0.9", 9);
  // Once this untracked response was handled, the two before it were too.
  feed->Send(probe.resp("z"));
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return src->delivered_.load() >= 3; }));
  auto st = s.GetPacketStats();
  ASSERT_TRUE(st) << st.message();
  // The probe is a reply without a connection: it raises the captured count to 3 but opens
  // nothing, so two connections remain.
  EXPECT_EQ(st->ConnTracked, 2u);
  EXPECT_EQ(st->Captured, 3u);
  feed->Close();
  run.join();
  EXPECT_EQ(s.GetPacketStats().message(), "EOF");
}

TEST(TrackerTest, NukeStopsEveryRunningTracker) {
  Recorder rec;
  std::vector<std::shared_ptr<core::Channel<Pkt>>> feeds;
  std::vector<std::unique_ptr<TcpConnectionSniffer>> trackers;
  std::vector<std::thread> runs;
  TrackerConfig c = recordingConfig(rec);
  c.registry = std::make_shared<TrackerRegistry>();
  // One tracker of another registry is left alone.
  auto otherFeed = std::make_shared<core::Channel<Pkt>>(1);
  // Its configuration is made separately and is not given the registry in c. It has to be seen
  // running before the others start, so that the check at the end compares a running tracker with
  // stopped ones.
  TcpConnectionSniffer other("other", binds("10.0.0.2:27017"), recordingConfig(rec),
                             std::make_unique<ScriptedSource>(otherFeed));
  std::thread otherRun([&] { other.Run(10); });
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return other.GetPacketStats().ok(); }));
  for (int i = 0; i < 3; ++i) {
    // The feeds stay open and empty, so none of the three runs can end by itself; only being
    // stopped lets them return.
    feeds.push_back(std::make_shared<core::Channel<Pkt>>(1));
    trackers.push_back(std::make_unique<TcpConnectionSniffer>("dev" + std::to_string(i), binds("10.0.0.2:27017"), c,
                                                              std::make_unique<ScriptedSource>(feeds.back())));
  }
  // Each thread refers to an element of trackers. That works because the vector is already
  // complete and does not move its elements again.
  for (auto& t : trackers) runs.emplace_back([&t] { t->Run(10); });
  // Wait until all three are registered (their stats answer).
  EXPECT_TRUE(qz::testing::WaitUntil([&] {
    bool all = true;
    for (auto& t : trackers) all = all && t->GetPacketStats().ok();
    return all;
  }));
  // Stopping one ends its run, which stops the others too.
  trackers[1]->Stop();
  // These joins return only when all three runs have ended, although Stop was called on just one
  // of them and no feed was closed.
  for (auto& r : runs) r.join();
  for (auto& t : trackers) EXPECT_TRUE(t->ExitSignal->Closed());
  EXPECT_TRUE(other.GetPacketStats().ok()) << "another registry's tracker still runs";
  otherFeed->Close();
  otherRun.join();
}

// A source whose filter installs fail as told.
class FilterSource : public ScriptedSource {
 public:
  // The errors are handed out in order, one for each attempt; once they are used up, every install
  // succeeds. An empty list therefore means success at the first try.
  explicit FilterSource(std::vector<core::Error> errors)
      : ScriptedSource(std::make_shared<core::Channel<Pkt>>(1)), errors_(std::move(errors)) {}
  core::Result<std::uint32_t> Setfilter(const std::string& text) override {
    // Recorded before the outcome is decided, so refused filters are listed too. The first entry
    // is the composed filter and the last one the final attempt.
    tried.push_back(text);
    if (next_ < errors_.size()) return errors_[next_++];
    // The value appears in the log line the test looks for, as in Applying filter [7].
    return 7u;
  }
  std::vector<std::string> tried;

 private:
  std::vector<core::Error> errors_;
  std::size_t next_ = 0;
};

TEST(SetupTest, InstallsTheComposedFilterAndRetriesWithoutIpProto) {
  auto& logs = qz::testing::LogRecorder::Get();
  logs.Mark();
  const std::vector<net::TCPAddr> v4 = {*net::ParseBind("10.0.0.2:27017")};
  const std::vector<net::TCPAddr> v6 = {*net::ParseBind("[fd00::2]:27017")};
  struct Case {
    std::string name;
    std::vector<core::Error> errors;
    std::vector<net::TCPAddr> binds;
    bool wantOk, wantIPv6issue;
    std::string wantFirst, wantInstalled, wantError;
  };
  const std::string body = "((dst host 10.0.0.2 and dst port 27017) or (src host 10.0.0.2 and src port 27017))";
  // In pcap filter syntax tcp is a keyword, so as a protocol name after ip proto it needs a
  // backslash, which the string literal doubles. The retry uses the plain form tcp and the same
  // body instead.
  const std::string full = "ip proto \\tcp and " + body;
  const std::string retried = "tcp and " + body;
  // Only the error about the unknown protocol leads to a second attempt; a syntax error is final.
  // An IPv6 binding is composed with the plain tcp form from the start, and its failure must carry
  // the separate code kFilterIPv6.
  const Case cases[] = {
      {"installed", {}, v4, true, false, full, full, ""},
      {"retried", {core::Error(core::Code::kUnimplemented, "unknown ip proto tcp")}, v4, true, false, full, retried, ""},
      {"failed", {core::Error(core::Code::kInvalidArgument, "syntax error")}, v4, false, false, full, "",
       "Error: setting filter [" + full + "] on dev0 failed: syntax error"},
      {"failed with IPv6", {core::Error(core::Code::kInvalidArgument, "bad ipv6")}, v6, false, true,
       "tcp and ((dst host fd00::2 and dst port 27017) or (src host fd00::2 and src port 27017))", "",
       "Error: setting filter [tcp and ((dst host fd00::2 and dst port 27017) or (src host fd00::2 and src port "
       "27017))] on dev0 failed: bad ipv6"},
  };
  for (const auto& c : cases) {
    FilterSource source(c.errors);
    auto* src = &source;
    Netdevice dev;
    dev.Name = "dev0";
    dev.Binds = c.binds;
    TrackerConfig config;
    config.supportIPv6 = true;
    const core::Status st = InstallCaptureFilter(source, dev, config);
    EXPECT_EQ(st.ok(), c.wantOk) << c.name << ": " << st.message();
    EXPECT_EQ(st.code() == core::Code::kFilterIPv6, c.wantIPv6issue) << c.name;
    // An ASSERT because front and back are called on the list below, which is undefined for an
    // empty vector.
    ASSERT_FALSE(src->tried.empty()) << c.name;
    EXPECT_EQ(src->tried.front(), c.wantFirst) << c.name;
    if (c.wantOk) {
      EXPECT_EQ(src->tried.back(), c.wantInstalled) << c.name;
      EXPECT_TRUE(logs.Contains("[dev0] Applying filter [7]: " + c.wantInstalled)) << c.name;
      // After a successful install the source has to stay open, since the capture still needs to
      // read from it.
      EXPECT_FALSE(src->closed_.load());
    } else {
      EXPECT_EQ(st.message(), c.wantError) << c.name;
      EXPECT_TRUE(src->closed_.load()) << c.name << ": the source is closed on failure";
    }
  }

  // No binds: the composition fails and nothing is installed.
  FilterSource source({});
  Netdevice dev;
  dev.Name = "dev1";
  const core::Status st = InstallCaptureFilter(source, dev, TrackerConfig{});
  EXPECT_THAT(st.message(), HasSubstr("composeBPF error"));
  EXPECT_TRUE(source.tried.empty());
}

// Reassembly on one connection, called directly.
class ReassemblyTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: rec_ and counters_ come before conn_, so
  // the pointers given to the connection are valid from the start and outlive it.
  ReassemblyTest() : conn_(1, std::make_unique<RecordingHandler>(&rec_)) { conn_.counters = &counters_; }

  TcpPacket request(std::uint32_t seq, const std::string& data) {
    // Each payload string has its own heap allocation. If the strings lay directly in the vector,
    // its growth would move short ones and leave the spans of earlier packets dangling.
    payloads_.push_back(std::make_unique<std::string>(data));
    TcpPacket p;
    p.IsRequest = true;
    p.Seq = seq;
    // The same acknowledgement number in every packet, so that the segments belong to one request
    // turn and differ only in sequence number and data.
    p.AckSeq = 7;
    p.Payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payloads_.back()->data()),
                                              data.size());
    return p;
  }

  Recorder rec_;
  StreamPolicy policy_;
  StreamCounters counters_;
  tcpConnection conn_;
  std::vector<std::unique_ptr<std::string>> payloads_;
};

TEST_F(ReassemblyTest, GapIsWaitedForWith16PacketsBehindAndGivenUpWith17) {
  rec_.mode = Recorder::Mode::kNeedMore;
  EXPECT_TRUE(conn_.pushPacket(request(100, "a"), policy_).pending);
  // 101 is missing; 16 packets queue behind the gap.
  for (std::uint32_t s = 102; s < 118; ++s) EXPECT_TRUE(conn_.pushPacket(request(s, "b"), policy_).pending);
  EXPECT_EQ(conn_.sendPartialPayload(Direction::kRequest, Urgency::kMayWait, Stamp::kLastPacket), Partial::kWaiting);
  EXPECT_EQ(conn_.request.packets.size(), 17u);
  // The decoder sees just a, the part before the gap, and learns how many packets wait behind it.
  // A waiting result leaves the queue as it was and counts no gap.
  EXPECT_EQ(rec_.log(1).back(), "req[a]+16");
  EXPECT_EQ(counters_.gaps.load(), 0u);

  EXPECT_TRUE(conn_.pushPacket(request(118, "b"), policy_).pending);
  EXPECT_EQ(conn_.sendPartialPayload(Direction::kRequest, Urgency::kMayWait, Stamp::kLastPacket), Partial::kDelivered);
  const auto log = rec_.log(1);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "req[a]+17");
  EXPECT_EQ(log[log.size() - 2], "req(nil)") << "a decoder without a gap handler sees the end of the stream";
  // Once the gap is given up, the 17 packets from 102 to 118 have no hole among them, so they are
  // offered as one run without a + suffix.
  EXPECT_EQ(log.back(), "req[b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b]");
  EXPECT_EQ(conn_.request.packets.size(), 17u) << "the decoder took nothing after the gap either";
  EXPECT_EQ(rec_.gaps(1), std::vector<std::string>{"req:1"});
  EXPECT_EQ(counters_.gaps.load(), 1u);
  EXPECT_EQ(counters_.gapBytes.load(), 1u);

  // Forced, the wait is over at once: the 17 bytes are given up too.
  EXPECT_EQ(conn_.sendPartialPayload(Direction::kRequest, Urgency::kForce, Stamp::kNone), Partial::kEmpty);
  EXPECT_TRUE(conn_.request.Empty());
  EXPECT_EQ(rec_.gaps(1), (std::vector<std::string>{"req:1", "req:17"}));
  EXPECT_EQ(counters_.gaps.load(), 2u);
  // The byte count adds up over both losses, 1 and then 17, while the number of gaps grows by one
  // for each.
  EXPECT_EQ(counters_.gapBytes.load(), 18u);
}

// What follows a gap is handed on with the capture time of its own packets,
// also in the flush's later rounds: a request decoded there must not be
// dated 1970.
TEST_F(ReassemblyTest, RequestAfterAGapCarriesItsCaptureTime) {
  auto at = [this](std::uint32_t seq, const std::string& data, int ms) {
    TcpPacket p = request(seq, data);
    p.Timestamp = timeOf(ms);
    return p;
  };
  EXPECT_TRUE(conn_.pushPacket(at(100, "a", 1), policy_).pending);
  // 101 is missing.
  EXPECT_TRUE(conn_.pushPacket(at(102, "b", 2), policy_).pending);
  EXPECT_TRUE(conn_.pushPacket(at(103, ";", 3), policy_).pending);
  // The flush takes two rounds: first a with two packets behind the gap, then the run after it.
  // Only the request side is flushed, and no more packets follow that could supply a time.
  conn_.pushFIN(policy_, Stamp::kLastPacket, FlushScope::kRequestOnly);
  std::map<std::string, TimePoint> seen;
  for (const auto& e : rec_.entries()) seen[e.text] = e.time;
  // Must stop the test if the call is missing, because indexing the map below would insert a zero
  // time and the comparison would then report a misleading value.
  ASSERT_TRUE(seen.count("req[b|;]")) << ::testing::PrintToString(rec_.log(1));
  EXPECT_EQ(seen["req[a]+2"], timeOf(1));
  // The run b|; takes the time of its last packet, 3 ms, and not the 1 ms used in the first round.
  EXPECT_EQ(seen["req[b|;]"], timeOf(3));
}

TEST_F(ReassemblyTest, StreamLengthLimitForcesTheDeliveryAndCountsWhatItGaveUp) {
  policy_.streamLengthLimit = 4;
  rec_.mode = Recorder::Mode::kNeedMore;
  // 101 is missing and the decoder never finishes a message.
  EXPECT_TRUE(conn_.pushPacket(request(100, "a"), policy_).pending);
  // Adds 102, 103 and 104, so the queue holds exactly four packets. Reaching the limit does
  // nothing yet; the cut happens when a further packet finds the queue full.
  for (std::uint32_t s = 102; s < 105; ++s) conn_.pushPacket(request(s, "b"), policy_);
  EXPECT_EQ(counters_.limitCuts.load(), 0u);
  // The fifth packet finds the stream full: "a" is given up at the gap.
  conn_.pushPacket(request(105, "c"), policy_);
  // The forced delivery drops a and skips the gap, leaving b, b and b. With c the queue is back at
  // four packets, so the very next packet forces another cut.
  EXPECT_EQ(counters_.limitCuts.load(), 1u);
  EXPECT_EQ(rec_.gaps(1), std::vector<std::string>{"req:1"});
  // Full again: the whole readable run goes.
  conn_.pushPacket(request(106, "d"), policy_);
  EXPECT_EQ(counters_.limitCuts.load(), 2u);
  // The second cut gives up b, b, b and c, four bytes in one readable run, and with the first loss
  // the byte total is 1 + 4 = 5. Only d is left in the stream.
  EXPECT_EQ(rec_.gaps(1), (std::vector<std::string>{"req:1", "req:4"}));
  EXPECT_EQ(counters_.gapBytes.load(), 5u);
  EXPECT_EQ(rec_.log(1).back(), "req[d]") << "the packet that found the stream full starts it anew";
}

TEST_F(ReassemblyTest, QueuedPacketsOwnTheirPayload) {
  rec_.mode = Recorder::Mode::kNeedMore;
  std::string volatileBytes = "first";
  TcpPacket p = request(10, "");
  // Points the packet at a buffer the test controls, in the way a capture buffer is reused for the
  // next frame.
  p.Payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(volatileBytes.data()), 5);
  conn_.pushPacket(p, policy_);
  // The same length as before, so the string overwrites its storage in place. A queued packet that
  // still referred to the buffer would now read XXXXX.
  volatileBytes = "XXXXX";
  ASSERT_EQ(conn_.request.packets.size(), 1u);
  EXPECT_TRUE(conn_.request.packets[0].Saved);
  const auto& kept = conn_.request.packets[0].Payload;
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "first");
}

TEST(KeyTest, ConnectionKeys) {
  auto ip = [](const char* t) { return *net::IP::Parse(t); };
  // IPv4: the address bytes in frame order as a little-endian number.
  EXPECT_EQ(tcpConnectionKey(ip("10.0.0.1"), 27017), (0x0100000AULL << 16) | 27017);
  EXPECT_EQ(tcpConnectionKey(ip("::ffff:10.0.0.1"), 27017), tcpConnectionKey(ip("10.0.0.1"), 27017));
  // IPv6: the 48-bit fold.
  std::uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  // The input bytes are 1 to 16, so each number in the formula is the index plus one. Every output
  // byte is a XOR of three terms; in the last two, one term is a sum of neighbouring bytes cut to
  // 8 bits: bytes 6 and 7 give 7 + 8, bytes 8 and 9 give 9 + 10.
  const std::uint64_t want = static_cast<std::uint64_t>(1 ^ 7 ^ 11) << 40 | static_cast<std::uint64_t>(2 ^ 8 ^ 12) << 32 |
                             static_cast<std::uint64_t>(3 ^ 9 ^ 13) << 24 | static_cast<std::uint64_t>(4 ^ 10 ^ 14) << 16 |
                             static_cast<std::uint64_t>(((7 + 8) & 255) ^ 5 ^ 15) << 8 |
                             static_cast<std::uint64_t>(((9 + 10) & 255) ^ 6 ^ 16);
  EXPECT_EQ(ipv6hash48(b), want);
  std::array<std::uint8_t, 16> a16;
  std::copy(b, b + 16, a16.begin());
  // The 48-bit fold and the 16-bit port together fill the 64-bit key exactly.
  EXPECT_EQ(tcpConnectionKey(net::IP::V6(a16), 1), want << 16 | 1);
  // Overflowing byte sums wrap.
  std::uint8_t hi[16] = {};
  hi[6] = 0xF0, hi[7] = 0x20;
  // 0xF0 + 0x20 is 0x110, of which 0x10 remains after the cut to 8 bits. The two bytes also enter
  // the top two output bytes unchanged, since everything they are combined with is zero.
  EXPECT_EQ(ipv6hash48(hi), (0xF0ULL << 40) | (0x20ULL << 32) | (0x10ULL << 8));
  // Two clients whose addresses fold alike share a key.
  // (b0 0xfd against b0 0xfc with b10 0x01.)
  EXPECT_EQ(tcpConnectionKey(ip("fd00::1"), 5), tcpConnectionKey(ip("fc00::100:0:1"), 5));
  EXPECT_NE(tcpConnectionKey(ip("fd00::1"), 5), tcpConnectionKey(ip("fd00::2"), 5));
}

}  // namespace
}  // namespace qz::tcp::testing
