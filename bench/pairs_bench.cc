// Decoding alone: request/reply pairs of one connection through the
// message decoder, the command walk, the digest, the pairing and the event
// handed to a sink that only counts, on one core. No capture, no tracker,
// no queue: what every MongoDB message costs before the metrics see it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mongo/decoder.h"
#include "mongo/wire_builder.h"

namespace {

using namespace qz;
using namespace qz::mongo::wire;

class CountingSink final : public mongo::EventSink {
 public:
  void Deliver(mongo::QueryEvent&& e) override {
    ++events;
    benchmark::DoNotOptimize(e.query);
  }
  std::uint64_t events = 0;
};

// One side of the connection: one packet per message, sequence numbers
// following on, the bytes kept by the caller.
struct Side {
  tcp::tcpStream stream;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 5000;
  tcp::TcpReader Feed(const std::vector<std::uint8_t>& msg, std::int64_t us) {
    stream.Clear();
    capture::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Source = 40000;
    p.Dest = 27017;
    p.SrcAddr0 = 10 | 1u << 24;
    p.Timestamp = std::chrono::system_clock::time_point(std::chrono::microseconds(us));
    p.Payload = std::span<const std::uint8_t>(msg);
    seq += static_cast<std::uint32_t>(msg.size());
    stream.packets.push_back(p);
    return tcp::TcpReader(stream);
  }
};

std::vector<std::uint8_t> bytes(const Bytes& b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

void runPairs(benchmark::State& state, const Bytes& request, const Bytes& reply) {
  auto sink = std::make_shared<CountingSink>();
  auto config = std::make_shared<mongo::DecoderConfig>();
  mongo::MongoDBConnectionState conn(sink, config);
  // Request ids are not rewritten per pair: the decoder pairs a reply with
  // the pending request it answers, which is always the one just read.
  const auto req = bytes(request), rsp = bytes(reply);
  Side c, s;
  std::int64_t us = 0;
  for (auto _ : state) {
    auto r1 = c.Feed(req, us += 10);
    conn.OnRequest(tcp::TimePoint(std::chrono::microseconds(us)), &r1);
    auto r2 = s.Feed(rsp, us += 90);
    conn.OnResponse(tcp::TimePoint(std::chrono::microseconds(us)), &r2);
  }
  if (sink->events != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("not every pair became an event");
  state.SetItemsProcessed(state.iterations());
}

void BM_PairFind(benchmark::State& state) {
  runPairs(state,
           OpMsg(7, 0,
                 R"({"find":"orders","filter":{"customer_id":12345,"status":"open"},"sort":{"created":-1},)"
                 R"("limit":20,"lsid":{"id":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}},)"
                 R"("$clusterTime":{"clusterTime":{"$timestamp":{"t":1,"i":1}}},"$db":"shop"})"),
           OpMsg(8, 7,
                 R"({"cursor":{"firstBatch":[{"_id":1,"total":10.5,"status":"open"},{"_id":2,"total":3.25,"status":"open"}],)"
                 R"("id":{"$numberLong":"0"},"ns":"shop.orders"},"ok":1.0})"));
}
BENCHMARK(BM_PairFind);

void BM_PairInsertError(benchmark::State& state) {
  runPairs(state,
           OpMsg(7, 0, R"({"insert":"items","documents":[{"_id":1,"sku":"A-1","price":{"amount":3,"currency":"EUR"}}],)"
                       R"("ordered":true,"$db":"shop"})"),
           OpMsg(8, 7, R"({"n":0,"writeErrors":[{"index":0,"code":11000,"errmsg":"E11000 duplicate key"}],"ok":1.0})"));
}
BENCHMARK(BM_PairInsertError);

void BM_PairFindZstd(benchmark::State& state) {
  runPairs(state,
           Compressed(OpMsg(7, 0, R"({"find":"orders","filter":{"customer_id":12345},"limit":20,"$db":"shop"})"), kZstd),
           Compressed(OpMsg(8, 7, R"({"cursor":{"firstBatch":[{"_id":1,"total":10.5}],"id":{"$numberLong":"0"},)"
                                  R"("ns":"shop.orders"},"ok":1.0})"),
                      kZstd));
}
BENCHMARK(BM_PairFindZstd);

}  // namespace

BENCHMARK_MAIN();
