// Throughput of the connection tracker and stream reassembly, and the memory
// one idle tracked connection costs.
//
// The capture is generated once (QZ_TRACKER_BENCH_PCAP names the file; by
// default a file in the temporary directory): 10,000 client connections of
// one server, each opened with a handshake and then making short exchanges
// (request, response, the client's ACK), 1.2 million frames in all.
//
//   BM_PcapLoopOnly      reading and decoding the file, no tracking (baseline)
//   BM_TrackerSyncFile   the file through a SYNC tracker with a decoder that
//                        consumes each message
//   BM_TrackerSyncMemory the same packets, already decoded, through the
//                        tracker alone (no libpcap)
//   BM_TrackerAsyncFile  the file through an ASYNC tracker (strands)
//   BM_IdleConnection    heap bytes per tracked idle connection
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "pcapgen.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"
#include "tcp/stream.h"

namespace {

using namespace qz;
using namespace qz::pcapgen;

constexpr int kConnections = 10000;
constexpr long kFrames = 1200000;

std::atomic<std::uint64_t> g_messages{0};

// Consumes each message: skips what is readable and drops the packets. It
// counts in a plain member and adds to the shared total when it goes away, as
// a decoder keeps its own per-connection state: a locked add per message
// would measure the counter, not the tracker.
class ConsumingHandler : public tcp::TcpConnectionHandler {
 public:
  ~ConsumingHandler() override { g_messages.fetch_add(messages_, std::memory_order_relaxed); }
  void OnClear() override {}
  void OnConninfo(const tcp::MetricAgentData&) override {}
  void OnReset() override {}
  tcp::DecoderResponse OnRequest(tcp::TimePoint, tcp::TcpReader* r) override { return take(r); }
  tcp::DecoderResponse OnResponse(tcp::TimePoint, tcp::TcpReader* r) override { return take(r); }

 private:
  tcp::DecoderResponse take(tcp::TcpReader* r) {
    if (r) {
      ++messages_;
      benchmark::DoNotOptimize(r->Seek(static_cast<std::int64_t>(r->PayloadStats().readableBytes), 0));
      r->DiscardAll();
    }
    return tcp::DecoderResponse::kConsumed;
  }

  std::uint64_t messages_ = 0;
};

tcp::TcpConnectionHandlerFactory factory() {
  return [] { return std::make_unique<ConsumingHandler>(); };
}

std::string clientAddr(int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// Writes the capture unless it is there already; returns its path.
const std::string& capturePath() {
  static const std::string path = [] {
    const char* env = std::getenv("QZ_TRACKER_BENCH_PCAP");
    std::string p = env ? env : "/tmp/qz_tracker_bench.pcap";
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      std::fclose(f);
      return p;
    }
    FILE* out = std::fopen(p.c_str(), "wb");
    if (!out) std::abort();
    PcapWriter w(kDltEthernet, 65535);
    auto header = w.Header();
    std::fwrite(header.data(), 1, header.size(), out);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> reqLen(40, 300), respLen(60, 600);
    const std::string bytes(1500, 'x');
    std::int64_t usec = 1700000000LL * 1000000;
    long written = 0;
    auto emit = [&](const Frame& f) {
      auto rec = w.Record(Build(f), usec / 1000000, static_cast<std::uint32_t>(usec % 1000000));
      std::fwrite(rec.data(), 1, rec.size(), out);
      usec += 3;
      ++written;
    };
    std::vector<TcpFlow> flows;
    flows.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      Frame f;
      f.src = clientAddr(i);
      f.dst = "10.0.0.2";
      f.srcPort = static_cast<std::uint16_t>(30000 + i % 30000);
      f.dstPort = 27017;
      f.seq = 1000u + static_cast<std::uint32_t>(i) * 7919u;
      flows.emplace_back(f, 50000u + static_cast<std::uint32_t>(i));
      for (const auto& h : flows.back().Handshake()) emit(h);
    }
    for (std::size_t c = 0; written < kFrames; c = (c + 1) % flows.size()) {
      auto& flow = flows[c];
      emit(flow.ClientData(bytes.substr(0, static_cast<std::size_t>(reqLen(rng)))));
      emit(flow.ServerData(bytes.substr(0, static_cast<std::size_t>(respLen(rng)))));
      emit(flow.ClientData(std::string()));
    }
    std::fclose(out);
    return p;
  }();
  return path;
}

void reportPackets(benchmark::State& state, std::uint64_t packets, std::uint64_t messages = 0) {
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  if (messages) state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_PcapLoopOnly(benchmark::State& state) {
  const std::string& path = capturePath();
  std::uint64_t packets = 0;
  for (auto _ : state) {
    auto p = capture::Pcap::OpenOffline(path);
    if (!p) state.SkipWithError(p.message().c_str());
    std::uint64_t n = 0;
    p.value()->LoopWithCallbackAllocless(0, [&n](capture::TcpPacket& pkt) {
      benchmark::DoNotOptimize(pkt.Seq);
      ++n;
      return false;
    });
    packets += n;
  }
  reportPackets(state, packets);
}
BENCHMARK(BM_PcapLoopOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void runFile(benchmark::State& state, tcp::CapSyncMode mode) {
  const std::string& path = capturePath();
  std::uint64_t packets = 0;
  const std::uint64_t before = g_messages.load();
  for (auto _ : state) {
    tcp::TrackerConfig config;
    config.factory = factory();
    config.syncMode = mode;
    auto made = tcp::NewTracker(tcp::CaptureSource::File(path, "10.0.0.2:27017"), config);
    if (!made) {
      state.SkipWithError(made.message().c_str());
      return;
    }
    made.value()->Run(kConnections + 1000);
    packets += made.value()->Source().Counters().Captured;
  }
  reportPackets(state, packets, g_messages.load() - before);
}

void BM_TrackerSyncFile(benchmark::State& state) { runFile(state, tcp::CapSyncMode::kSync); }
BENCHMARK(BM_TrackerSyncFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_TrackerAsyncFile(benchmark::State& state) { runFile(state, tcp::CapSyncMode::kAsync); }
BENCHMARK(BM_TrackerAsyncFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Hands decoded packets to the tracker the way the capture handle does: one
// shared record, overwritten for every packet.
class MemorySource : public tcp::TcpPacketGenerator {
 public:
  explicit MemorySource(const std::vector<capture::TcpPacket>* pkts) : pkts_(pkts) {}
  void BreakLoop() override {}
  void Close() override {}
  int Datalink() override { return 1; }
  core::Result<tcp::Stat> GetStats() override { return tcp::Stat{}; }
  tcp::Stat Counters() override { return {}; }
  core::Result<std::uint32_t> Setfilter(const std::string&) override { return 1u; }
  void LoopWithCallbackAllocless(int, Callback cb) override {
    for (const auto& p : *pkts_) {
      record_ = p;
      record_.Saved = false;
      if (cb(record_)) return;
    }
  }

 private:
  const std::vector<capture::TcpPacket>* pkts_;
  capture::TcpPacket record_;
};

const std::vector<capture::TcpPacket>& decodedPackets() {
  static const std::vector<capture::TcpPacket> pkts = [] {
    std::vector<capture::TcpPacket> out;
    out.reserve(kFrames + 3 * kConnections);
    auto p = capture::Pcap::OpenOffline(capturePath());
    if (!p) std::abort();
    p.value()->LoopWithCallbackAllocless(0, [&out](capture::TcpPacket& pkt) {
      out.push_back(pkt.Save());
      return false;
    });
    return out;
  }();
  return pkts;
}

void BM_TrackerSyncMemory(benchmark::State& state) {
  const auto& pkts = decodedPackets();
  std::uint64_t packets = 0;
  const std::uint64_t before = g_messages.load();
  for (auto _ : state) {
    tcp::TrackerConfig config;
    config.factory = factory();
    tcp::TcpConnectionSniffer s("bench", {*net::ParseBind("10.0.0.2:27017")}, config,
                                std::make_unique<MemorySource>(&pkts));
    s.Run(kConnections + 1000);
    packets += pkts.size();
  }
  reportPackets(state, packets, g_messages.load() - before);
}
BENCHMARK(BM_TrackerSyncMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Opens kConnections connections with one exchange each and measures the
// heap while they sit idle in the table (the loop's last packet checks).
void BM_IdleConnection(benchmark::State& state) {
  std::vector<capture::TcpPacket> pkts;
  std::vector<std::vector<std::uint8_t>> frames;
  const std::string req(100, 'q'), resp(300, 'r');
  for (int i = 0; i < kConnections; ++i) {
    Frame f;
    f.src = clientAddr(i);
    f.dst = "10.0.0.2";
    f.srcPort = static_cast<std::uint16_t>(30000 + i % 30000);
    TcpFlow flow(f);
    for (const auto& fr : {flow.ClientData(req), flow.ServerData(resp), flow.ClientData(std::string())}) {
      auto bytes = Build(fr);
      capture::TcpPacket p;
      const auto n = static_cast<std::uint32_t>(bytes.size());
      if (capture::DecodeFrame(1700000000, 0, n, n, bytes.data(), kDltEthernet, &p) != capture::kDecodeOk) std::abort();
      pkts.push_back(p.Save());
    }
  }
  double perConn = 0;
  for (auto _ : state) {
    tcp::TrackerConfig config;
    config.factory = factory();
    tcp::TcpConnectionSniffer s("bench-idle", {*net::ParseBind("10.0.0.2:27017")}, config,
                                std::make_unique<MemorySource>(&pkts));
    const std::size_t before = mallinfo2().uordblks;
    std::size_t during = 0;
    std::size_t seen = 0;
    s.Consumer = [&](capture::TcpPacket&) {
      if (++seen == pkts.size()) during = mallinfo2().uordblks;
      return false;
    };
    s.Run(kConnections + 1000);
    perConn = (static_cast<double>(during) - static_cast<double>(before)) / kConnections;
  }
  state.counters["bytes_per_idle_conn"] = perConn;
}
BENCHMARK(BM_IdleConnection)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
