// Channel throughput between one producer thread and the benchmark thread as
// consumer, by capacity, for a plain Recv loop and for a Select loop that also
// watches a second, idle channel (the usual "data or quit" shape).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "core/channel.h"

namespace qz::core {
namespace {

// Sends increasing numbers until the channel is closed.
std::thread startProducer(Channel<std::int64_t>& ch) {
  return std::thread([&ch] {
    for (std::int64_t i = 0;; ++i) {
      if (!ch.Send(i)) return;
    }
  });
}

void BM_SendRecv(benchmark::State& state) {
  Channel<std::int64_t> ch(static_cast<std::size_t>(state.range(0)));
  std::thread producer = startProducer(ch);
  for (auto _ : state) {
    auto v = ch.Recv();
    benchmark::DoNotOptimize(v);
  }
  ch.Close();
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRecv)->ArgName("capacity")->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_SelectRecv(benchmark::State& state) {
  Channel<std::int64_t> ch(static_cast<std::size_t>(state.range(0)));
  Channel<std::int64_t> quit(0);
  std::thread producer = startProducer(ch);
  std::optional<std::int64_t> v, q;
  for (auto _ : state) {
    int fired = Select(OnRecv(ch, v), OnRecv(quit, q));
    benchmark::DoNotOptimize(fired);
    benchmark::DoNotOptimize(v);
  }
  ch.Close();
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectRecv)->ArgName("capacity")->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
}  // namespace qz::core

BENCHMARK_MAIN();
