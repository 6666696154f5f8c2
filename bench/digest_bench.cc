// Cost of the command walk plus digest id per request, over a realistic mix
// of OP_MSG command documents (find, insert, update, aggregate, getMore),
// of rendering the full text for one sampled request, and of the whole
// connection decoder per request/reply pair (framing, validation, walk,
// digest, pairing and the event on the queue).
#include <benchmark/benchmark.h>

#include <bson/bson.h>

#include <string>
#include <vector>

#include "mongo/bson.h"
#include "mongo/decoder.h"
#include "mongo/digest.h"
#include "mongo/walk.h"
#include "tcp/stream.h"

namespace {

using namespace qz::mongo;

std::vector<std::uint8_t> fromJson(const char* j) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j), -1, &err);
  if (!b) std::abort();
  std::vector<std::uint8_t> out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

// An OP_MSG with one body section.
std::vector<std::uint8_t> opMsg(std::uint32_t requestId, std::uint32_t responseTo,
                                const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> m;
  auto put32 = [&m](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(16 + 4 + 1 + body.size()));
  put32(requestId);
  put32(responseTo);
  put32(2013);
  put32(0);
  m.push_back(0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<std::vector<std::uint8_t>> makeMix() {
  const char* docs[] = {
      R"({"find":"orders","filter":{"status":"A","qty":{"$lt":30},"customer":{"$in":["a","b","c"]}},
          "sort":{"created":-1},"limit":10,"$db":"shop","lsid":{"id":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}},
          "$clusterTime":{"clusterTime":{"$timestamp":{"t":1,"i":1}}}})",
      R"({"insert":"events","ordered":true,"documents":[{"_id":{"$oid":"5f1a2b3c4d5e6f7a8b9c0d1e"},"type":"click","user":{"id":42,"name":"x"},"tags":["a","b"]},
          {"_id":{"$oid":"5f1a2b3c4d5e6f7a8b9c0d1f"},"type":"view","user":{"id":43,"name":"y"},"tags":[]}],"$db":"app"})",
      R"({"update":"users","updates":[{"q":{"_id":7},"u":{"$set":{"lastSeen":{"$date":{"$numberLong":"1600000000000"}},"visits":3}},"upsert":false}],
          "ordered":true,"$db":"app","comment":"app=web team=core"})",
      R"({"aggregate":"orders","pipeline":[{"$match":{"status":"A"}},{"$group":{"_id":"$cust","total":{"$sum":"$amount"}}},{"$sort":{"total":-1}}],
          "cursor":{},"$db":"shop"})",
      R"({"getMore":{"$numberLong":"8123123123"},"collection":"orders","batchSize":101,"$db":"shop"})",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* j : docs) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j), -1, &err);
    if (!b) continue;
    out.emplace_back(bson_get_data(b), bson_get_data(b) + b->len);
    bson_destroy(b);
  }
  return out;
}

void BM_ParseWalkDigest(benchmark::State& state) {
  const auto mix = makeMix();
  std::string buf;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& bytes = mix[i++ % mix.size()];
    auto doc = ParseBson(bytes);
    WalkResult r = ParseBSON(*doc, buf, false, *DefaultDecoderConfig());
    benchmark::DoNotOptimize(DigestId(buf));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseWalkDigest);

void BM_WalkDigestOnly(benchmark::State& state) {
  const auto mix = makeMix();
  std::vector<BsonDoc> docs;
  for (const auto& m : mix) docs.push_back(*ParseBson(m));
  std::string buf;
  std::size_t i = 0;
  for (auto _ : state) {
    BsonDoc d = docs[i++ % docs.size()];
    WalkResult r = ParseBSON(d, buf, false, *DefaultDecoderConfig());
    benchmark::DoNotOptimize(DigestId(buf));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkDigestOnly);

void BM_FullText(benchmark::State& state) {
  const auto mix = makeMix();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& bytes = mix[i++ % mix.size()];
    BsonStringer s;
    s.BsonBin = bytes;
    benchmark::DoNotOptimize(s.String());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullText);

// One request and its reply through a connection decoder, the events queue
// drained as it fills. Replies are typical: a cursor with a small batch, an
// acknowledged write, an aggregate batch, a getMore batch.
void decoderPairs(benchmark::State& state, bool emptyQueue) {
  const auto requests = makeMix();
  const std::vector<std::uint8_t> replies[] = {
      fromJson(R"({"cursor":{"firstBatch":[{"_id":1,"status":"A","qty":5,"customer":"a"},
                   {"_id":2,"status":"A","qty":7,"customer":"b"}],"id":{"$numberLong":"0"},"ns":"shop.orders"},"ok":1.0})"),
      fromJson(R"({"n":2,"ok":1.0})"),
      fromJson(R"({"n":1,"nModified":1,"ok":1.0})"),
      fromJson(R"({"cursor":{"firstBatch":[{"_id":"a","total":100},{"_id":"b","total":50}],"id":{"$numberLong":"0"},
                   "ns":"shop.orders"},"ok":1.0})"),
      fromJson(R"({"cursor":{"nextBatch":[{"_id":3}],"id":{"$numberLong":"0"},"ns":"shop.orders"},"ok":1.0})"),
  };
  auto events = std::make_shared<EventsChannel>(1024);
  auto handler = NewMongoHandlerFactory(events, DefaultDecoderConfig())();
  // The wire messages, with request ids that pair each reply to its request.
  std::vector<std::vector<std::uint8_t>> reqWire, rspWire;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    reqWire.push_back(opMsg(static_cast<std::uint32_t>(i + 1), 0, requests[i]));
    rspWire.push_back(opMsg(static_cast<std::uint32_t>(i + 1001), static_cast<std::uint32_t>(i + 1), replies[i]));
  }
  qz::tcp::tcpStream req, rsp;
  auto packet = [](const std::vector<std::uint8_t>& bytes, bool isRequest) {
    qz::capture::TcpPacket p;
    p.SrcAddr0 = 0x0100000a;
    p.Source = 40000;
    p.Dest = 27017;
    p.IsRequest = isRequest;
    p.Payload = std::span<const std::uint8_t>(bytes);
    return p;
  };
  const qz::tcp::TimePoint t0(std::chrono::seconds(1700000000));
  std::size_t i = 0;
  QueryEvent e;
  for (auto _ : state) {
    const std::size_t k = i++ % reqWire.size();
    req.packets.push_back(packet(reqWire[k], true));
    qz::tcp::TcpReader rr(req);
    handler->OnRequest(t0, &rr);
    req.Clear();
    rsp.packets.push_back(packet(rspWire[k], false));
    qz::tcp::TcpReader rs(rsp);
    handler->OnResponse(t0 + std::chrono::microseconds(50), &rs);
    rsp.Clear();
    // Drained by half, as a consumer keeping up would: a queue emptied
    // every time gives its room back and grows it again, which is the
    // queue's cost rather than the decoder's (BM_DecoderPairEmptying).
    if (events->Size() >= 512) {
      const int take = emptyQueue ? 1024 : 256;
      for (int n = 0; n < take && events->TryRecv(e) == qz::core::RecvStatus::kOk; ++n) {
        benchmark::DoNotOptimize(e.query);
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecoderPair(benchmark::State& state) { decoderPairs(state, false); }
BENCHMARK(BM_DecoderPair);
void BM_DecoderPairEmptying(benchmark::State& state) { decoderPairs(state, true); }
BENCHMARK(BM_DecoderPairEmptying);

}  // namespace

BENCHMARK_MAIN();
