// Writes a large capture of MongoDB-like request/response exchanges for
// benchmarks: many client connections to one server, each exchange a request
// segment, a response segment and the client's ACK. Frames are streamed to
// the file, so millions of them need no memory.
//
//   gen-pcap OUT.pcap [FRAMES] [CONNECTIONS]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pcapgen.h"

using namespace qz::pcapgen;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.pcap [FRAMES=1000000] [CONNECTIONS=10000]\n", argv[0]);
    return 2;
  }
  const long frames = argc > 2 ? std::atol(argv[2]) : 1000000;
  const int conns = argc > 3 ? std::atoi(argv[3]) : 10000;
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  PcapWriter w(kDltEthernet, 65535);
  auto header = w.Header();
  std::fwrite(header.data(), 1, header.size(), out);

  std::mt19937 rng(42);
  std::vector<TcpFlow> flows;
  flows.reserve(static_cast<std::size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    Frame f;
    const bool v6 = i % 10 == 9;  // one connection in ten over IPv6
    f.src = v6 ? "fd00::" + std::to_string(1 + i % 250) : "10.1." + std::to_string(i / 250 % 250) + "." +
                                                              std::to_string(1 + i % 250);
    f.dst = v6 ? "fd00::ffff" : "10.0.0.2";
    f.srcPort = static_cast<std::uint16_t>(30000 + i % 30000);
    f.dstPort = 27017;
    flows.emplace_back(f, 1000u + static_cast<std::uint32_t>(i));
  }
  std::uniform_int_distribution<int> reqLen(60, 400), respLen(100, 1400);
  std::string payload(1500, 'x');
  std::int64_t usec = 1700000000LL * 1000000;
  long written = 0;
  auto emit = [&](const Frame& f) {
    auto bytes = Build(f);
    auto rec = w.Record(bytes, usec / 1000000, static_cast<std::uint32_t>(usec % 1000000));
    std::fwrite(rec.data(), 1, rec.size(), out);
    usec += 7;
    ++written;
  };
  for (std::size_t c = 0; written < frames; c = (c + 1) % flows.size()) {
    auto& flow = flows[c];
    emit(flow.ClientData(payload.substr(0, static_cast<std::size_t>(reqLen(rng)))));
    if (written >= frames) break;
    emit(flow.ServerData(payload.substr(0, static_cast<std::size_t>(respLen(rng)))));
    if (written >= frames) break;
    emit(flow.ClientData(std::string()));  // the client's pure ACK
  }
  std::fclose(out);
  std::printf("wrote %ld frames over %d connections to %s\n", written, conns, argv[1]);
  return 0;
}
