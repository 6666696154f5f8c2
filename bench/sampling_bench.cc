// Cost of the sampling filter chain per event in its common case: a digest
// already looked at, fast, without error, which the chain drops. Once with
// the default options, once with an audit pattern the text does not match
// and the audit-first filter on (both then run for every eligible event).
// Also counts operator new calls per event, which should be 0. Then the whole
// sampling task's work for such an event: the registration lookup in the
// digest queue's LRU, the chain, and the state code handed to the tracker.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include <thread>

#include "analytics/digests.h"
#include "analytics/samples.h"
#include "analytics/sampling.h"
#include "core/polytick.h"

namespace {

std::uint64_t g_allocations = 0;

// Out of line so the compiler does not pair the free with a builtin new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace qz::analytics {
namespace {

void BM_CheckSeenDigestDropped(benchmark::State& state) {
  SamplingConfig cfg;
  if (state.range(0) == 1) {
    cfg.auditPattern = "^accounts\\.(find|aggregate)\\(.*\"ssn\"";
    cfg.auditFirst = true;
  }
  // Draws of 0.5 never win for a digest looked at a second ago.
  auto chain = NewFilterChain(cfg, [] { return 0.5; });
  if (!chain.ok()) {
    state.SkipWithError(chain.message().c_str());
    return;
  }
  mongo::QueryEvent ev;
  ev.query = 0x1234567890abcdefu;
  ev.action = "query";
  ev.text = R"(orders.find({"status":"A","qty":{"$lt":30}}))";
  ev.user = "app";
  ev.duration = std::chrono::milliseconds(3);

  auto now = SampleTime(std::chrono::seconds(1'700'000'040));
  (void)chain->Check(now, ev);  // the first look samples it
  std::uint64_t dropped = 0;
  const std::uint64_t allocationsBefore = g_allocations;
  for (auto _ : state) {
    // A new second every time, so that the probability filter draws.
    now += std::chrono::seconds(1);
    const Result r = chain->Check(now, ev);
    dropped += r.Drop();
    benchmark::DoNotOptimize(r);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs/event"] = static_cast<double>(g_allocations - allocationsBefore) / n;
  state.counters["dropped"] = static_cast<double>(dropped) / n;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckSeenDigestDropped)->ArgName("audit")->Arg(0)->Arg(1);

void BM_SampleOneKnownDigest(benchmark::State& state) {
  auto chain = NewFilterChain(SamplingConfig{}, [] { return 0.5; });
  if (!chain.ok()) {
    state.SkipWithError(chain.message().c_str());
    return;
  }
  // A ticker that never ticks: the digest queue's sender stays idle.
  auto ticker = core::polytick::Ticker::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  auto digests = NewDigestQueue(1000, 20'000, 0, nullptr, ticker->Subscribe("DigestQueue"));
  core::Channel<std::uint8_t> states(1000);
  std::thread tracker([&] {
    while (states.Recv()) {
    }
  });
  core::Channel<api::QuerySample> samples(102);

  mongo::QueryEvent ev;
  ev.query = 0x1234567890abcdefu;
  ev.action = "query";
  ev.text = R"(orders.find({"status":"A","qty":{"$lt":30}}))";
  ev.digest = std::make_shared<const std::string>(R"(orders.find({status:?, qty:{$lt:?}}))");
  ev.user = "app";
  ev.duration = std::chrono::milliseconds(3);

  auto now = SampleTime(std::chrono::seconds(1'700'000'040));
  SampleStatsConfig cfg;
  SampleStatsDeps deps;
  deps.queueDigest = [&](std::uint64_t id, const std::string& text) {
    return static_cast<int>(digests->QueueQueryDigest(id, 0, "", text));
  };
  deps.decide = [&](std::chrono::system_clock::time_point t, mongo::QueryEvent& e) {
    return DecisionOf(chain->Check(t, e));
  };
  deps.now = [&] { return now; };
  deps.samples = &samples;
  deps.states = &states;
  SampleOne(ev, cfg, deps);  // registers the digest and samples it
  const std::uint64_t allocationsBefore = g_allocations;
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    SampleOne(ev, cfg, deps);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs/event"] = static_cast<double>(g_allocations - allocationsBefore) / n;
  state.SetItemsProcessed(state.iterations());
  states.Close();
  tracker.join();
  ticker->Stop();
}
BENCHMARK(BM_SampleOneKnownDigest);

}  // namespace
}  // namespace qz::analytics

BENCHMARK_MAIN();
