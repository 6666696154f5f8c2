// Writes a large capture of MongoDB-like request/response exchanges for
// benchmarks: many client connections to one server, each exchange a request
// segment, a response segment and the client's ACK. Frames are streamed to
// the file, so millions of them need no memory.
//
//   gen-pcap [--mongo] OUT.pcap [FRAMES] [CONNECTIONS]
//
// Without --mongo the payloads are filler bytes. With --mongo every exchange
// is a real OP_MSG find and its reply (matching request ids, one cursor
// batch), so the whole decoding path can be measured over the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pcapgen.h"

using namespace qz::pcapgen;

namespace {

// Just enough BSON for a find and its reply.
struct Bson {
  std::string b = std::string(4, '\0');
  void name(char type, const std::string& n) {
    b += type;
    b += n;
    b += '\0';
  }
  void i32(std::int32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
  }
  Bson& str(const std::string& n, const std::string& v) {
    name(0x02, n);
    i32(static_cast<std::int32_t>(v.size() + 1));
    b += v;
    b += '\0';
    return *this;
  }
  Bson& int32(const std::string& n, std::int32_t v) {
    name(0x10, n);
    i32(v);
    return *this;
  }
  Bson& int64(const std::string& n, std::int64_t v) {
    name(0x12, n);
    i32(static_cast<std::int32_t>(v & 0xffffffff));
    i32(static_cast<std::int32_t>(v >> 32));
    return *this;
  }
  Bson& dbl(const std::string& n, double v) {
    name(0x01, n);
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b += static_cast<char>((u >> (8 * i)) & 0xff);
    return *this;
  }
  Bson& doc(const std::string& n, const Bson& d, char type = 0x03) {
    name(type, n);
    b += d.done();
    return *this;
  }
  std::string done() const {
    std::string out = b + '\0';
    const auto len = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out;
  }
};

// OP_MSG (2013) with one body section.
std::string opMsg(std::int32_t requestId, std::int32_t responseTo, const Bson& body) {
  Bson h;  // reuses the little-endian writer; the 4 leading bytes become the length
  h.b.clear();
  const std::string doc = body.done();
  h.i32(static_cast<std::int32_t>(16 + 4 + 1 + doc.size()));
  h.i32(requestId);
  h.i32(responseTo);
  h.i32(2013);
  h.i32(0);  // flagBits
  h.b += '\0';  // section kind 0
  return h.b + doc;
}

std::string findRequest(std::int32_t id, int key) {
  Bson filter;
  filter.str("sku", "sku-" + std::to_string(key));
  Bson cmd;
  cmd.str("find", "items").doc("filter", filter).int32("limit", 1).str("$db", "shop");
  return opMsg(id, 0, cmd);
}

std::string findReply(std::int32_t id, std::int32_t to, int key) {
  Bson item;
  item.str("sku", "sku-" + std::to_string(key)).dbl("price", 9.5 + key % 100).int32("stock", key % 37);
  Bson batch;
  batch.doc("0", item);
  Bson cursor;
  cursor.doc("firstBatch", batch, 0x04).int64("id", 0).str("ns", "shop.items");
  Bson reply;
  reply.doc("cursor", cursor).dbl("ok", 1.0);
  return opMsg(id, to, reply);
}

}  // namespace

int main(int argc, char** argv) {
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
    emit(flow.ClientData(mongo ? findRequest(id, key)
                               : payload.substr(0, static_cast<std::size_t>(reqLen(rng)))));
    if (written >= frames) break;
    emit(flow.ServerData(mongo ? findReply(id + 1000000000, id, key)
                               : payload.substr(0, static_cast<std::size_t>(respLen(rng)))));
    if (written >= frames) break;
    emit(flow.ClientData(std::string()));  // the client's pure ACK
  }
  std::fclose(out);
  std::printf("wrote %ld frames over %d connections to %s\n", written, conns, argv[1]);
  return 0;
}
