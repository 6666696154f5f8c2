// Feeds arbitrary bytes to the aggregator protocol decoders: as one datagram,
// and as a stream cut into chunks the way a receiver reads it. The first byte
// picks the chunk size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "telemetry/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  // Copy into an exactly sized buffer so any over-read is caught.
  std::vector<std::uint8_t> in(data + 1, data + size);
  std::vector<qz::telemetry::Observation> obs;
  (void)qz::telemetry::DecodeDatagram(in, obs);

  obs.clear();
  std::vector<std::uint8_t> buf;
  for (std::size_t off = 0; off < in.size(); off += chunk) {
    const std::size_t n = std::min(chunk, in.size() - off);
    buf.insert(buf.end(), in.begin() + static_cast<std::ptrdiff_t>(off),
               in.begin() + static_cast<std::ptrdiff_t>(off + n));
    std::size_t used = 0;
    for (;;) {
      std::vector<std::uint8_t> view(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.end());
      auto r = qz::telemetry::DecodeMessage(view, obs);
      if (!r) return 0;
      if (*r == 0) break;
      if (*r > view.size()) __builtin_trap();
      used += *r;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return 0;
}
