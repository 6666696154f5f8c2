// The benchmark capture: MongoDB traffic shaped like what drivers send to a
// busy server, synthesised in one pass so that scripts/bench can make it in
// seconds and the same bytes every time (a fixed seed, no clock).
//
// About 2,000 client connections from 40 application hosts to 10.0.0.2:27017,
// many open at once and interleaved. Each starts with a legacy OP_QUERY
// isMaster handshake that negotiates compression, most log in with SCRAM
// (saslStart and two saslContinue, a few refused), then run a mix of OP_MSG
// finds, aggregates, getMore chains, small and large inserts (70-300 KiB
// through a kind-1 document sequence), updates, deletes, server errors and
// some legacy opcodes (OP_QUERY/OP_REPLY, OP_INSERT followed by
// getLastError). About one message in eight travels in OP_COMPRESSED with
// snappy, zlib or zstd, as connections that negotiated it send them. Segments
// are cut at an Ethernet MSS of 1448 bytes and the receiver of a long message
// ACKs every second segment.
//
//   bench-capture OUT.pcap [MIN_PACKETS]
// Prints "packets N messages M connections C bytes B" on stdout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mongo_wire.h"
#include "pcapgen.h"

namespace {

using namespace qz::pcapgen;
using namespace qz::benchwire;

// item() indexes this list with a fixed 24, so it must keep at least 24 entries, while text()
// takes the size from the array. Changing a word or its position changes the generated bytes.
const char* const kWords[] = {"alpha", "delivery", "north",  "station", "silver", "order",   "ready",  "blue",
                              "parcel", "express",  "garden", "harbor",  "window", "paper",   "crystal", "market",
                              "river",  "summit",   "copper", "lantern", "meadow", "quarter", "signal", "timber"};

// Run() picks an open connection at random for each step. step() chooses an operation, exchange()
// or legacyStep() builds the request with its reply, pair() compresses and counts them, send()
// cuts them into segments and emit() writes the frames. Every random choice draws from the one
// rng_, so adding or removing a draw changes the traffic after it.
class Gen {
 public:
  // The file header has to precede the first record, so it is written here. The stream stays the
  // caller's to close.
  Gen(std::FILE* out, std::size_t minPackets) : out_(out), minPackets_(minPackets), writer_(kDltEthernet) {
    const auto h = writer_.Header();
    std::fwrite(h.data(), 1, h.size(), out_);
  }

  void Run() {
    std::vector<Conn> live;
    int opened = 0;
    // Enough connections are open at once to interleave like a pool of
    // busy application servers; a finished one is replaced by a new one
    // until the packet count is reached and the 2,000 connections are used.
    while (packets_ < minPackets_ || opened < 2000) {
      while (live.size() < 300 && (opened < 2000 || packets_ < minPackets_)) live.push_back(open(opened++));
      // live cannot be empty here: when it holds fewer than 300 connections, the loop condition
      // that let us in also makes the fill above open at least one.
      const std::size_t k = rng_() % live.size();
      Conn& c = live[k];
      // With opsLeft at 40 a connection gets 40 steps and is closed the next time it is picked.
      if (c.opsLeft-- <= 0) {
        if (c.lsid && pct() < 50) exchange(c, command(c, Bson().arr("endSessions", {lsid(c)})), ok());
        for (const auto& f : c.flow.Close()) emit(f);
        // The order of live has no meaning, so the last connection fills the gap. The reference c
        // must not be used after this, hence the continue.
        live[k] = std::move(live.back());
        live.pop_back();
        continue;
      }
      step(c);
    }
    // Connections still open once both targets are met are closed at once, whatever their opsLeft,
    // and without endSessions.
    for (auto& c : live) {
      for (const auto& f : c.flow.Close()) emit(f);
    }
    // The byte count covers what emit() wrote, so the file header from the constructor is not in
    // it.
    std::printf("packets %zu messages %zu connections %d bytes %zu\n", packets_, messages_, opened, bytes_);
  }

 private:
  // What a connection carries from one step to the next. These objects move when live grows or a
  // slot is refilled, so no reference may be kept across an open or a close.
  struct Conn {
    TcpFlow flow;
    int compressor = kNone;
    int opsLeft = 0;
    // Taken by legacy and modern requests alike; the isMaster handshake uses 1.
    std::int32_t nextId = 1;
    // 0 means no session, which is how legacy connections stay; command() then leaves the field
    // out.
    std::uint64_t lsid = 0;
    // 0 means no cursor is open, matching the id a reply carries when nothing is left to fetch.
    std::int64_t cursor = 0;
    // getMore replies still to come for the open cursor, counting the one that ends it.
    int cursorBatches = 0;
    int db = 0;
    bool legacy = false;  // an old driver: legacy opcodes for reads and writes
  };

  // Gives 0 to 99, so pct() < 30 holds in about 30 cases of 100.
  int pct() { return static_cast<int>(rng_() % 100); }
  // Both ends are included and hi must not be below lo: range(0, 1) gives 0 or 1.
  int range(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<unsigned>(hi - lo + 1)); }

  // Adds whole words until the length is reached, so the result can run over by up to 12 bytes:
  // text(24) yields 24 to 36. Zero or less gives an empty string.
  std::string text(int bytes) {
    std::string s;
    while (static_cast<int>(s.size()) < bytes) {
      if (!s.empty()) s += ' ';
      s += kWords[rng_() % (sizeof kWords / sizeof *kWords)];
      if (pct() < 20) s += std::to_string(rng_() % 10000);
    }
    return s;
  }

  // serial_ goes into the _id, so documents differ even when their random fields agree. It is
  // raised before createdAt is computed, which puts the first document at 1700000000037 and each
  // later one 37 ms on.
  Bson item(int descBytes) {
    Bson d;
    d.oid("_id", 0x65a1b2c3d4e5f601ULL + serial_, static_cast<std::uint32_t>(serial_));
    ++serial_;
    d.str("sku", "SKU-" + std::to_string(rng_() % 1000000))
        .str("name", text(24))
        .dbl("price", static_cast<double>(rng_() % 100000) / 100)
        .i32("qty", range(0, 500))
        .strs("tags", {kWords[rng_() % 24], kWords[rng_() % 24]})
        .date("createdAt", 1700000000000LL + static_cast<std::int64_t>(serial_) * 37)
        .doc("supplier", Bson().str("name", text(16)).str("country", pct() < 50 ? "NL" : "DE").i32("rating", range(1, 5)));
    if (descBytes > 0) d.str("description", text(descBytes));
    return d;
  }
  // Returns encoded documents, the form that opInsert, opReply and a document sequence take;
  // cursor() needs Bson values and calls item() itself.
  std::vector<std::string> items(int n, int descBytes) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(item(descBytes).done());
    return v;
  }

  // open() draws the index modulo 4, so the list and that number must change together.
  static const char* dbName(int db) {
    static const char* const names[] = {"shop", "inventory", "billing", "accounts"};
    return names[db];
  }
  // step() draws the index modulo 5, which must match the number of names.
  static const char* collName(int k) {
    static const char* const names[] = {"items", "orders", "customers", "events", "stock"};
    return names[k];
  }

  // Binary subtype 4 is a UUID and needs exactly 16 bytes; the first 8 come from the connection's
  // number and the rest stay zero.
  Bson lsid(const Conn& c) {
    std::string uuid(16, '\0');
    std::memcpy(uuid.data(), &c.lsid, 8);
    return Bson().bin("id", 4, uuid);
  }

  // The fields every command of a modern driver carries.
  Bson command(Conn& c, Bson body, const char* db = nullptr) {
    // The server reads the command name from the first field of the body, so the shared fields are
    // appended after whatever the caller built.
    body.str("$db", db ? db : dbName(c.db));
    if (c.lsid) body.doc("lsid", lsid(c));
    if (pct() < 60) {
      // Cluster time moves one second per 40,000 packets, in step with the 25 microseconds emit()
      // adds for each: at packet 100,000 it reads 1700000002 while the capture clock stands at 2.5
      // seconds.
      body.doc("$clusterTime", Bson()
                                   .timestamp("clusterTime", 1700000000 + static_cast<std::uint32_t>(packets_ / 40000), 7)
                                   .doc("signature", Bson().bin("hash", 0, std::string(20, '\0')).i64("keyId", 0)));
    }
    return body;
  }
  Bson ok(Bson body = Bson()) {
    body.dbl("ok", 1);
    if (pct() < 60) {
      body.doc("$clusterTime", Bson()
                                   .timestamp("clusterTime", 1700000000 + static_cast<std::uint32_t>(packets_ / 40000), 9)
                                   .doc("signature", Bson().bin("hash", 0, std::string(20, '\0')).i64("keyId", 0)))
          .timestamp("operationTime", 1700000000 + static_cast<std::uint32_t>(packets_ / 40000), 9);
    }
    return body;
  }
  // The reply to a command that failed as a whole. Errors on single documents of a write go
  // through ok() with writeErrors instead.
  Bson fail(int code, const char* name, const std::string& msg) {
    return Bson().dbl("ok", 0).str("errmsg", msg).i32("code", code).str("codeName", name);
  }
  // An id of 0 tells the client that this batch is the last. The batch is named firstBatch in
  // answer to find or aggregate and nextBatch in answer to getMore.
  Bson cursor(const Conn& c, const char* coll, std::int64_t id, const char* batchName, int n, int descBytes) {
    std::vector<Bson> docs;
    for (int i = 0; i < n; ++i) docs.push_back(item(descBytes));
    return ok(Bson().doc("cursor", Bson()
                                        .arr(batchName, docs)
                                        .i64("id", id)
                                        .str("ns", std::string(dbName(c.db)) + "." + coll)));
  }

  Conn open(int n) {
    Frame f;
    f.src = "10.1." + std::to_string(n % 40) + "." + std::to_string(10 + n % 40);
    f.dst = "10.0.0.2";
    f.srcPort = static_cast<std::uint16_t>(40000 + n / 40);
    f.dstPort = 27017;
    f.seq = static_cast<std::uint32_t>(rng_());
    // Two one-byte no-ops pad the 10-byte timestamp option to 12, as TCP options must fill whole
    // 4-byte words.
    f.tcpOptions = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    Conn c{TcpFlow(f, static_cast<std::uint32_t>(rng_()))};
    const int r = pct();
    // One connection in seven negotiates compression: with the messages a
    // compressed connection carries, about one message in eight.
    c.compressor = r < 5 ? kSnappy : r < 10 ? kZlib : r < 14 ? kZstd : kNone;
    c.legacy = pct() < 6;
    c.db = static_cast<int>(rng_() % 4);
    c.opsLeft = range(40, 240);
    // The TCP handshake has to be in the capture before any data of this flow.
    for (const auto& fr : c.flow.Handshake()) emit(fr);

    std::vector<std::string> offered;
    // The same list goes into the request and the reply, so the server agrees to exactly what was
    // offered; without a compressor both are empty.
    if (c.compressor) offered = {c.compressor == kSnappy ? "snappy" : c.compressor == kZlib ? "zlib" : "zstd"};
    Bson hello;
    hello.i32("isMaster", 1).boolean("helloOk", true);
    hello.doc("client", Bson()
                            .doc("driver", Bson().str("name", c.legacy ? "legacy-driver" : "app-driver").str("version", "4.6.1"))
                            .doc("os", Bson().str("type", "Linux").str("name", "Linux").str("architecture", "x86_64"))
                            .str("platform", "runtime 3.11"));
    hello.strs("compression", offered);
    const std::int32_t id = c.nextId++;
    Bson reply = Bson()
                     .boolean("ismaster", true)
                     .i32("maxBsonObjectSize", 16777216)
                     .i32("maxMessageSizeBytes", 48000000)
                     .i32("maxWriteBatchSize", 100000)
                     .date("localTime", 1700000000000LL)
                     .i32("logicalSessionTimeoutMinutes", 30)
                     .i32("connectionId", n + 1)
                     .i32("minWireVersion", 0)
                     .i32("maxWireVersion", 17)
                     .strs("compression", offered)
                     .dbl("ok", 1);
    // Sent uncompressed, since nothing is agreed until this reply arrives.
    pair(c, opQuery(id, "admin.$cmd", 0, -1, hello), opReply(reqBase_ + id, id, 0, {reply.done()}), false);
    // The multiplier is odd, so different connections get different session numbers and none gets
    // 0. It is set before login(), whose commands already carry it.
    if (!c.legacy) c.lsid = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(n + 1);
    if (pct() < 85) login(c, n);
    return c;
  }

  // Plays the SCRAM conversation from fixed texts around a nonce that ends in n; no proof is
  // computed. Its exchanges pass false for compressible because MongoDB drivers must not compress
  // authentication commands.
  void login(Conn& c, int n) {
    const std::string user = "app" + std::to_string(n % 12);
    const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL" + std::to_string(n);
    exchange(c,
             command(c,
                     Bson().i32("saslStart", 1).str("mechanism", "SCRAM-SHA-256").bin("payload", 0, "n,,n=" + user + ",r=" + nonce).doc("options", Bson().boolean("skipEmptyExchange", true)),
                     "admin"),
             ok(Bson().i32("conversationId", 1).boolean("done", false).bin("payload", 0, "r=" + nonce + "3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=15000")),
             false);
    // Connections 0, 97, 194 and so on are refused if they log in at all, and the conversation
    // stops after the error.
    if (n % 97 == 0) {
      exchange(c, command(c, Bson().i32("saslContinue", 1).i32("conversationId", 1).bin("payload", 0, "c=biws,r=" + nonce + ",p=bad"), "admin"),
               fail(18, "AuthenticationFailed", "Authentication failed."), false);
      return;
    }
    exchange(c,
             command(c, Bson().i32("saslContinue", 1).i32("conversationId", 1).bin("payload", 0, "c=biws,r=" + nonce + ",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="), "admin"),
             ok(Bson().i32("conversationId", 1).boolean("done", false).bin("payload", 0, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")), false);
    // Only this last reply says done is true, which ends the conversation.
    exchange(c, command(c, Bson().i32("saslContinue", 1).i32("conversationId", 1).bin("payload", 0, ""), "admin"),
             ok(Bson().i32("conversationId", 1).boolean("done", true).bin("payload", 0, "")), false);
  }

  // An open cursor comes first: 80% of steps fetch its next batch, 10% kill it and the other 10%
  // leave it open and run an ordinary operation. Legacy connections never get a cursor.
  void step(Conn& c) {
    const char* coll = collName(rng_() % 5);
    const std::string ns = std::string(dbName(c.db)) + "." + coll;
    if (c.cursor && pct() < 80) {
      // The next batch of an open cursor; the last one closes it.
      const bool last = --c.cursorBatches <= 0;
      // With cursorBatches at 3 the replies carry the id, the id again and then 0.
      exchange(c, command(c, Bson().i64("getMore", c.cursor).str("collection", coll).i32("batchSize", 101)),
               cursor(c, coll, last ? 0 : c.cursor, "nextBatch", range(20, 101), range(0, 200)));
      if (last) c.cursor = 0;
      return;
    }
    if (c.cursor && pct() < 50) {
      exchange(c, command(c, Bson().str("killCursors", coll).strs("cursors", {})), ok(Bson().strs("cursorsKilled", {})));
      c.cursor = 0;
      return;
    }
    if (c.legacy) {
      legacyStep(c, ns);
      return;
    }
    // One draw selects the operation and each limit is cumulative: below 36 is a find, 36 to 43 an
    // aggregate, and so on. Widening one branch narrows the next unless all later limits move too.
    const int r = pct();
    if (r < 36) {
      Bson filter = Bson().str("sku", "SKU-" + std::to_string(rng_() % 1000000));
      if (pct() < 30) filter.doc("qty", Bson().i32("$gt", range(1, 100)));
      Bson find = Bson().str("find", coll).doc("filter", filter);
      if (pct() < 40) find.doc("sort", Bson().i32("createdAt", -1));
      if (pct() < 30) find.i32("limit", range(1, 50));
      const bool many = pct() < 8;
      // The mask keeps the id positive and the added 1 keeps it from being 0, which would mean an
      // exhausted cursor.
      const std::int64_t id = many ? static_cast<std::int64_t>(rng_() & 0x7fffffffffffLL) + 1 : 0;
      exchange(c, command(c, find), cursor(c, coll, id, "firstBatch", many ? 101 : range(0, 6), range(0, many ? 100 : 300)));
      if (many) {
        // Later steps on this connection pick the cursor up from here.
        c.cursor = id;
        c.cursorBatches = range(1, 4);
      }
    } else if (r < 44) {
      Bson pipeline = Bson().doc("$match", Bson().str("supplier.country", "NL"));
      Bson group = Bson().doc("$group", Bson().str("_id", "$sku").doc("total", Bson().str("$sum", "$qty")));
      exchange(c, command(c, Bson().str("aggregate", coll).arr("pipeline", {pipeline, group}).doc("cursor", Bson())),
               cursor(c, coll, 0, "firstBatch", range(1, 30), 0));
    } else if (r < 56) {
      const int n = range(1, 4);
      // The description size is drawn once for the whole batch. docs has to outlive the exchange()
      // call, which takes only a pointer.
      const auto docs = items(n, range(0, 200));
      exchange(c, command(c, Bson().str("insert", coll).boolean("ordered", true)), ok(Bson().i32("n", n)), true,
               "documents", &docs);
    } else if (r < 58) {
      // A bulk load: 70-300 KiB of documents in one message.
      const int total = range(70, 300) * 1024;
      const int each = range(1000, 4000);
      // The 200 stands for the other fields of a document. For 100 KiB and 1,000-byte descriptions
      // this gives 102400 / 1200 = 85 documents; the ranges above keep n between 17 and 256.
      const int n = total / (each + 200);
      const auto docs = items(n, each);
      exchange(c, command(c, Bson().str("insert", coll).boolean("ordered", false)), ok(Bson().i32("n", n)), true,
               "documents", &docs);
    } else if (r < 72) {
      Bson u = Bson()
                   .doc("q", Bson().str("sku", "SKU-" + std::to_string(rng_() % 1000000)))
                   .doc("u", Bson().doc("$set", Bson().i32("qty", range(0, 500))).doc("$currentDate", Bson().boolean("updatedAt", true)));
      // nModified may be 0 while n is 1: the document matched but did not change.
      exchange(c, command(c, Bson().str("update", coll).arr("updates", {u}).boolean("ordered", true)),
               ok(Bson().i32("n", 1).i32("nModified", range(0, 1))));
    } else if (r < 77) {
      // A limit of 0 deletes every match, so the reply may report more than one.
      Bson d = Bson().doc("q", Bson().date("createdAt", 1690000000000LL)).i32("limit", 0);
      exchange(c, command(c, Bson().str("delete", coll).arr("deletes", {d}).boolean("ordered", true)),
               ok(Bson().i32("n", range(0, 40))));
    } else if (r < 82) {
      exchange(c, command(c, Bson().str("count", coll).doc("query", Bson().str("supplier.country", "DE"))),
               ok(Bson().i32("n", range(0, 100000))));
    } else if (r < 86) {
      exchange(c, command(c, Bson().i32("hello", 1), "admin"),
               ok(Bson().boolean("isWritablePrimary", true).i32("maxWireVersion", 17).date("localTime", 1700000000000LL)));
    } else if (r < 92) {
      // Server errors: a duplicate key in a write, a bad query, a missing
      // privilege.
      const int e = pct();
      if (e < 40) {
        const auto docs = items(1, 50);
        // A duplicate key fails one document, not the command, so the reply still has ok 1, with n
        // 0 and the error listed by its index in the batch.
        Bson we = Bson().i32("index", 0).i32("code", 11000).str("errmsg", "E11000 duplicate key error collection: " + ns + " index: sku_1 dup key");
        exchange(c, command(c, Bson().str("insert", coll).boolean("ordered", true)),
                 ok(Bson().i32("n", 0).arr("writeErrors", {we})), true, "documents", &docs);
      } else if (e < 75) {
        exchange(c, command(c, Bson().str("find", coll).doc("filter", Bson().doc("qty", Bson().i32("$bogus", 1)))),
                 fail(2, "BadValue", "unknown operator: $bogus"));
      } else {
        exchange(c, command(c, Bson().str("dropIndexes", coll).str("index", "sku_1")),
                 fail(13, "Unauthorized", "not authorized on " + std::string(dbName(c.db)) + " to execute command"));
      }
    } else {
      exchange(c, command(c, Bson().str("findAndModify", coll).doc("query", Bson().str("sku", "SKU-1")).doc("update", Bson().doc("$inc", Bson().i32("qty", -1)))),
               ok(Bson().doc("lastErrorObject", Bson().i32("n", 1).boolean("updatedExisting", true)).doc("value", item(100))));
    }
  }

  void legacyStep(Conn& c, const std::string& ns) {
    const int r = pct();
    if (r < 70) {
      const std::int32_t id = c.nextId++;
      // Drawn once, since the request's count and the number of documents in the reply have to
      // agree.
      const int n = range(0, 8);
      pair(c, opQuery(id, ns, 0, -n, Bson().str("sku", "SKU-" + std::to_string(rng_() % 1000000))),
           opReply(reqBase_ + id, id, 0, items(n, range(0, 300))), true);
    } else {
      // A write then getLastError in the same segment, as old drivers sent
      // them.
      std::int32_t id = c.nextId++;
      std::string req = opInsert(id, ns, items(range(1, 3), 100));
      // OP_INSERT gets no reply, so the reply below answers the id of getLastError.
      id = c.nextId++;
      req += opQuery(id, std::string(dbName(c.db)) + ".$cmd", 0, -1, Bson().i32("getLastError", 1));
      // pair() counts one request and one reply, but this request string holds two messages.
      ++messages_;
      pair(c, req, opReply(reqBase_ + id, id, 0, {Bson().i32("n", 0).dbl("ok", 1).done()}), true);
    }
  }

  // Gives the request the next id and ties the reply to it. seqName and seq go together: when set,
  // those documents travel beside the request body instead of in it.
  void exchange(Conn& c, const Bson& req, const Bson& reply, bool compressible = true, const char* seqName = nullptr,
                const std::vector<std::string>* seq = nullptr) {
    const std::int32_t id = c.nextId++;
    pair(c, opMsg(id, 0, req, seqName, seq), opMsg(reqBase_ + id, id, reply), compressible);
  }

  // Takes both messages by value because compression replaces them. The request must be sent
  // before the reply, as both directions advance the same flow.
  void pair(Conn& c, std::string req, std::string reply, bool compressible) {
    if (compressible && c.compressor) {
      req = compressMsg(req, c.compressor);
      reply = compressMsg(reply, c.compressor);
    }
    messages_ += 2;
    send(c, req, true);
    send(c, reply, false);
    // The client's delayed ACK of the reply, half of the time.
    if (pct() < 50) {
      Frame a = c.flow.ClientData(std::string());
      // An empty data frame with its flags cut down to ACK serves as a pure acknowledgement.
      a.flags = kTcpAck;
      emit(a);
    }
  }

  void send(Conn& c, const std::string& msg, bool fromClient) {
    // What is left of a 1500-byte Ethernet payload after 20 bytes of IPv4 header, 20 of TCP header
    // and the 12 bytes of options set in open().
    constexpr std::size_t kMss = 1448;
    std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    for (std::size_t off = 0, seg = 0; off < all.size(); off += kMss, ++seg) {
      const auto part = all.subspan(off, std::min(kMss, all.size() - off));
      emit(fromClient ? c.flow.ClientData(part) : c.flow.ServerData(part));
      // Acknowledges after the second, fourth and later even segments, but not after the final
      // one. A 5,000-byte message makes four segments and gets one ACK, after the second.
      if (seg % 2 == 1 && off + kMss < all.size()) {
        Frame a = fromClient ? c.flow.ServerData(std::string()) : c.flow.ClientData(std::string());
        a.flags = kTcpAck;
        emit(a);
      }
    }
  }

  // Every frame passes through here, so file order is time order across all connections and the
  // counters match what was written.
  void emit(const Frame& f) {
    const auto bytes = Build(f);
    const auto rec = writer_.Record(bytes, clockUsec_ / 1000000, static_cast<std::uint32_t>(clockUsec_ % 1000000));
    std::fwrite(rec.data(), 1, rec.size(), out_);
    clockUsec_ += 25;
    ++packets_;
    bytes_ += rec.size();
  }

  std::FILE* out_;
  std::size_t minPackets_;
  PcapWriter writer_;
  std::mt19937_64 rng_{20231114};
  // Microseconds since the Unix epoch, starting at the same second as the cluster times in
  // command() and ok().
  std::int64_t clockUsec_ = 1700000000LL * 1000000;
  std::size_t packets_ = 0, messages_ = 0, bytes_ = 0;
  std::uint64_t serial_ = 0;
  // Server message ids start far above the client's, so the two do not collide within a
  // connection.
  const std::int32_t reqBase_ = 1000000;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.pcap [MIN_PACKETS]\n", argv[0]);
    return 2;
  }
  // A lower bound: the run also goes on until 2,000 connections have been opened, so a small
  // number still gives a sizeable file.
  const std::size_t minPackets = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 2000000;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  // Static because the stream uses it until fclose and 1 MiB is a lot for a stack. setvbuf has to
  // come before the first write, which the constructor of Gen makes.
  static char buf[1 << 20];
  std::setvbuf(out, buf, _IOFBF, sizeof buf);
  Gen(out, minPackets).Run();
  // The last buffered block may be written only now, so a full disk can show up here first.
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
