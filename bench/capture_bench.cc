// The capture path against libpcap's own loop, in one process over the same
// file: a bare pcap_loop with an empty callback, and the agent's Pcap handle
// decoding every frame into its packet record and calling a consumer.
//   capture_bench [--benchmark flags]   (QZ_BENCH_PCAP=file to choose the capture)
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <string>

#include "capture/pcap.h"

namespace {

std::string benchFile() {
  const char* f = std::getenv("QZ_BENCH_PCAP");
  return f && *f ? f : "/tmp/qz-bench/bench-1000000.pcap";
}

void emptyCallback(unsigned char* user, const pcap_pkthdr*, const unsigned char*) { ++*reinterpret_cast<long*>(user); }

void BM_BarePcapLoop(benchmark::State& state) {
  long frames = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(benchFile().c_str(), errbuf);
    if (!p) {
      state.SkipWithError(errbuf);
      return;
    }
    pcap_loop(p, -1, emptyCallback, reinterpret_cast<unsigned char*>(&frames));
    pcap_close(p);
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentCaptureDecode(benchmark::State& state) {
  long frames = 0, payload = 0;
  for (auto _ : state) {
    auto opened = qz::capture::Pcap::OpenOffline(benchFile());
    if (!opened) {
      state.SkipWithError(opened.message().c_str());
      return;
    }
    opened.value()->LoopWithCallbackAllocless(0, [&](qz::capture::TcpPacket& p) {
      ++frames;
      payload += static_cast<long>(p.Payload.size());
      return false;
    });
    opened.value()->Close();
  }
  benchmark::DoNotOptimize(payload);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_AgentCaptureDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
