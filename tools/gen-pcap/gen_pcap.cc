// Writes a large capture of MongoDB-like request/response exchanges for
// benchmarks: many client connections to one server, each exchange a request
// segment, a response segment and the client's ACK. Frames are streamed to
// the file, so millions of them need no memory.
//
//   gen-pcap [--mongo] OUT.pcap [FRAMES] [CONNECTIONS]
//   gen-pcap --short-clients CLIENTS [--distinct-dbs] OUT.pcap
//
// Without --mongo the payloads are filler bytes. With --mongo every exchange
// is a real OP_MSG find and its reply (matching request ids, one cursor
// batch), so the whole decoding path can be measured over the file.
//
// --short-clients writes CLIENTS short connections instead, each from its own
// client address: handshake, one find and its reply, close (the hostile
// traffic of many short-lived clients; see pcapgen.h, WriteShortClients).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pcapgen.h"

using namespace qz::pcapgen;

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--short-clients") {
    ShortClients opts;
    opts.clients = static_cast<std::size_t>(std::atol(argv[2]));
    argc -= 2;
    argv += 2;
    if (argc > 1 && std::string(argv[1]) == "--distinct-dbs") {
      opts.distinctDatabases = true;
      --argc;
      ++argv;
    }
    if (argc != 2) {
      std::fprintf(stderr, "usage: gen-pcap --short-clients CLIENTS [--distinct-dbs] OUT.pcap\n");
      return 2;
    }
    if (!WriteShortClients(argv[1], opts)) {
      std::perror(argv[1]);
      return 1;
    }
    std::printf("wrote %zu short client connections to %s\n", opts.clients, argv[1]);
    return 0;
  }
  bool mongo = false;
  if (argc > 1 && std::string(argv[1]) == "--mongo") {
    mongo = true;
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen-pcap [--mongo] OUT.pcap [FRAMES=1000000] [CONNECTIONS=10000]\n");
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
  std::int32_t nextId = 1;
  for (std::size_t c = 0; written < frames; c = (c + 1) % flows.size()) {
    auto& flow = flows[c];
    const std::int32_t id = nextId++;
    const int key = static_cast<int>(rng() % 100000);
    emit(flow.ClientData(mongo ? MongoFindRequest(id, key)
                               : payload.substr(0, static_cast<std::size_t>(reqLen(rng)))));
    if (written >= frames) break;
    emit(flow.ServerData(mongo ? MongoFindReply(id + 1000000000, id, key)
                               : payload.substr(0, static_cast<std::size_t>(respLen(rng)))));
    if (written >= frames) break;
    emit(flow.ClientData(std::string()));  // the client's pure ACK
  }
  std::fclose(out);
  std::printf("wrote %ld frames over %d connections to %s\n", written, conns, argv[1]);
  return 0;
}
