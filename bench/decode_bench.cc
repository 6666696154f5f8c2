// Cost of decoding one captured frame, over a realistic mix of link types,
// VLAN tags, address families and payload sizes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "capture/packet.h"
#include "pcapgen.h"

namespace {

using namespace qz::pcapgen;

// A built frame together with the link type DecodeFrame needs to read it.
struct Sample {
  std::vector<std::uint8_t> bytes;
  int dlt;
};

// The fixed seed gives each run the same frames.
std::vector<Sample> makeMix() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> size(0, 1400);
  std::vector<Sample> out;
  for (int i = 0; i < 1024; ++i) {
    Frame f;
    switch (i % 8) {
      case 0: f.link = Link::kLinuxSll; break;
      case 1: f.vlanTpids = {kTpid8021Q}; break;
      case 2: f.src = "fd00::1"; f.dst = "fd00::2"; break;
      default: break;
    }
    if (i % 3 == 0) f.tcpOptions = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps, as Linux sends them
    // Every fourth frame is empty, like a bare ACK. Those have i % 8 equal to 3 or 7, so they
    // always fall on the default link and address case.
    f.payload.assign(static_cast<std::size_t>(i % 4 == 3 ? 0 : size(rng)), 0x5a);
    out.push_back({Build(f), DltOf(f.link)});
  }
  return out;
}

void BM_DecodeFrame(benchmark::State& state) {
  // Static, so the frames are built once and outside the timed loop.
  static const std::vector<Sample> mix = makeMix();
  qz::capture::TcpPacket p;
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index and works only while the mix holds exactly 1024 frames.
    const Sample& s = mix[i++ & 1023];
    auto n = static_cast<std::uint32_t>(s.bytes.size());
    benchmark::DoNotOptimize(qz::capture::DecodeFrame(1700000000, 1, n, n, s.bytes.data(), s.dlt, &p));
    benchmark::DoNotOptimize(p.Payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFrame);

}  // namespace

BENCHMARK_MAIN();
