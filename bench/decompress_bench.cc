// Cost of undoing OP_COMPRESSED: the libraries alone, with a context made per
// message against one kept and reset (and, for zlib, libdeflate's
// whole-buffer inflater when it is installed), then GetMsg over a
// compressed message as the decoder meets it (framing, decompression,
// validation). Inputs: a find reply of three documents (~1.5 KiB) and a bulk
// insert (~150 KiB), the sizes the benchmark capture carries.
#include <benchmark/benchmark.h>
#if QZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mongo/framing.h"
#include "mongo_wire.h"

namespace {

using namespace qz::benchwire;

const char* const kWords[] = {"alpha", "delivery", "north", "station", "silver", "order", "ready", "blue",
                              "parcel", "express", "garden", "harbor", "window", "paper", "crystal", "market"};

std::string text(std::mt19937& rng, int bytes) {
  std::string s;
  while (static_cast<int>(s.size()) < bytes) {
    if (!s.empty()) s += ' ';
    s += kWords[rng() % 16];
    if (rng() % 5 == 0) s += std::to_string(rng() % 10000);
  }
  return s;
}

Bson item(std::mt19937& rng, int i, int desc) {
  return Bson()
      .oid("_id", 0x65a1b2c3d4e5f601ULL + static_cast<unsigned>(i), static_cast<std::uint32_t>(i))
      .str("sku", "SKU-" + std::to_string(rng() % 1000000))
      .str("name", text(rng, 24))
      .dbl("price", static_cast<double>(rng() % 100000) / 100)
      .i32("qty", static_cast<std::int32_t>(rng() % 500))
      .date("createdAt", 1700000000000LL + i * 37)
      .str("description", text(rng, desc));
}

// The uncompressed messages, header included.
std::string smallReply() {
  std::mt19937 rng(1);
  std::vector<Bson> docs;
  for (int i = 0; i < 3; ++i) docs.push_back(item(rng, i, 300));
  Bson cursor = Bson().arr("firstBatch", docs).i64("id", 0).str("ns", "shop.items");
  return opMsg(2, 1, Bson().doc("cursor", cursor).dbl("ok", 1));
}
std::string bigInsert() {
  std::mt19937 rng(2);
  std::vector<std::string> docs;
  for (int i = 0; i < 60; ++i) docs.push_back(item(rng, i, 2300).done());
  return opMsg(1, 0, Bson().str("insert", "items").boolean("ordered", false).str("$db", "shop"), "documents", &docs);
}

const std::string& inner(int size) {
  static const std::string small = smallReply(), big = bigInsert();
  return size == 0 ? small : big;
}

// The compressed body of OP_COMPRESSED (after its 9-byte header).
struct Input {
  std::string message;  // the whole OP_COMPRESSED message
  std::span<const std::uint8_t> data;
  std::size_t declared = 0;
};
Input input(int compressor, int size) {
  Input in;
  in.message = compressMsg(inner(size), compressor);
  in.data = std::span(reinterpret_cast<const std::uint8_t*>(in.message.data()) + 25, in.message.size() - 25);
  in.declared = inner(size).size() - 16;
  return in;
}

void done(benchmark::State& state, std::size_t declared) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(declared));
}

// ---- zlib ----

// One whole message through a ready stream.
void inflateOnce(z_stream& z, const Input& in, std::vector<std::uint8_t>& out) {
  z.next_in = const_cast<Bytef*>(in.data.data());
  z.avail_in = static_cast<uInt>(in.data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  benchmark::DoNotOptimize(inflate(&z, Z_NO_FLUSH));
}

void BM_ZlibStreamNewContext(benchmark::State& state) {
  const Input in = input(kZlib, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(in.declared + 1);
  for (auto _ : state) {
    z_stream z{};
    inflateInit(&z);
    inflateOnce(z, in, out);
    inflateEnd(&z);
  }
  done(state, in.declared);
}
BENCHMARK(BM_ZlibStreamNewContext)->Arg(0)->Arg(1);

void BM_ZlibStreamKeptContext(benchmark::State& state) {
  const Input in = input(kZlib, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(in.declared + 1);
  z_stream z{};
  inflateInit(&z);
  for (auto _ : state) {
    inflateReset(&z);
    inflateOnce(z, in, out);
  }
  inflateEnd(&z);
  done(state, in.declared);
}
BENCHMARK(BM_ZlibStreamKeptContext)->Arg(0)->Arg(1);

#if QZ_HAVE_LIBDEFLATE
// Whole-buffer inflation, which the declared size would allow (not used: it
// takes some damaged streams zlib refuses).
void BM_LibdeflateWholeBuffer(benchmark::State& state) {
  const Input in = input(kZlib, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(in.declared + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    std::size_t used = 0, made = 0;
    benchmark::DoNotOptimize(
        libdeflate_zlib_decompress_ex(d, in.data.data(), in.data.size(), out.data(), out.size(), &used, &made));
  }
  libdeflate_free_decompressor(d);
  done(state, in.declared);
}
BENCHMARK(BM_LibdeflateWholeBuffer)->Arg(0)->Arg(1);
#endif

// ---- zstd ----

void zstdLoop(ZSTD_DStream* ds, const Input& in, std::vector<std::uint8_t>& out) {
  ZSTD_inBuffer ib{in.data.data(), in.data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (true) {
    const std::size_t rc = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(rc) || rc == 0 || ob.pos == ob.size || ib.pos == ib.size) break;
  }
}

void BM_ZstdNewContext(benchmark::State& state) {
  const Input in = input(kZstd, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(in.declared + 1);
  for (auto _ : state) {
    ZSTD_DStream* ds = ZSTD_createDStream();
    zstdLoop(ds, in, out);
    ZSTD_freeDStream(ds);
  }
  done(state, in.declared);
}
BENCHMARK(BM_ZstdNewContext)->Arg(0)->Arg(1);

void BM_ZstdKeptContext(benchmark::State& state) {
  const Input in = input(kZstd, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(in.declared + 1);
  ZSTD_DStream* ds = ZSTD_createDStream();
  for (auto _ : state) {
    ZSTD_DCtx_reset(ds, ZSTD_reset_session_only);
    zstdLoop(ds, in, out);
  }
  ZSTD_freeDStream(ds);
  done(state, in.declared);
}
BENCHMARK(BM_ZstdKeptContext)->Arg(0)->Arg(1);

// ---- snappy ----

void BM_SnappyNewBuffer(benchmark::State& state) {
  const Input in = input(kSnappy, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> out(in.declared);
    snappy::RawUncompress(reinterpret_cast<const char*>(in.data.data()), in.data.size(),
                          reinterpret_cast<char*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  done(state, in.declared);
}
BENCHMARK(BM_SnappyNewBuffer)->Arg(0)->Arg(1);

void BM_SnappyKeptBuffer(benchmark::State& state) {
  const Input in = input(kSnappy, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(in.declared);
  for (auto _ : state) {
    snappy::RawUncompress(reinterpret_cast<const char*>(in.data.data()), in.data.size(),
                          reinterpret_cast<char*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  done(state, in.declared);
}
BENCHMARK(BM_SnappyKeptBuffer)->Arg(0)->Arg(1);

// ---- the framer ----

// GetMsg over one OP_COMPRESSED message (compressor: range 0, 0 = none
// wrapping the same bytes; size: range 1), as the decoder calls it: the
// message read, the previous one released first.
void BM_GetMsgCompressed(benchmark::State& state) {
  const int compressor = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  const std::string msg = compressMsg(inner(size), compressor == 0 ? kSnappy : compressor);
  std::string wire = msg;
  if (compressor == 0) {
    // OP_COMPRESSED with compressor 0 carries the bytes as they are.
    const std::string& raw = inner(size);
    wire = header(static_cast<std::int32_t>(16 + 9 + raw.size() - 16), 1, 0, 2012);
    put32(wire, 2013);
    put32(wire, static_cast<std::int32_t>(raw.size() - 16));
    wire += '\0';
    wire += raw.substr(16);
  }
  const std::vector<std::uint8_t> bytes(wire.begin(), wire.end());
  qz::tcp::tcpStream stream;
  qz::capture::TcpPacket p;
  p.Payload = bytes;
  stream.packets.push_back(p);
  qz::mongo::DecoderConfig cfg;
  qz::tcp::TcpReader r(stream);
  for (auto _ : state) {
    r.SetPosition({0, 0});
    qz::mongo::mongoMsgType m;
    const auto st = qz::mongo::GetMsg(r, size == 1, m, cfg);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m.payload.get());
  }
  done(state, inner(size).size() - 16);
}
// Requests for the big insert, the reply decoded on the response side.
BENCHMARK(BM_GetMsgCompressed)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
