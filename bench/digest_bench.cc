// Cost of the command walk plus digest id per request, over a realistic mix
// of OP_MSG command documents (find, insert, update, aggregate, getMore),
// and of rendering the full text for one sampled request.
#include <benchmark/benchmark.h>

#include <bson/bson.h>

#include <string>
#include <vector>

#include "mongo/bson.h"
#include "mongo/digest.h"
#include "mongo/walk.h"

namespace {

using namespace qz::mongo;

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
    WalkResult r = ParseBSON(*doc, buf, false);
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
    WalkResult r = ParseBSON(d, buf, false);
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

}  // namespace

BENCHMARK_MAIN();
