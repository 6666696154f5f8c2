// Feeds arbitrary bytes to the gob record decoder of the metrics-agent link:
// whole, and cut into chunks the way a socket delivers them (the first byte
// picks the chunk size). Both must give the same records and end the same
// way, whatever the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/gob.h"

namespace {

struct Outcome {
  std::vector<qz::ipc::MetricAgentData> records;
  qz::core::Code code = qz::core::Code::kOk;
};

// Takes records until the decoder waits for bytes or fails.
bool Drain(qz::ipc::MetricDecoder& d, Outcome& out) {
  for (;;) {
    auto r = d.Next();
    if (!r.ok()) {
      out.code = r.code();
      return false;
    }
    if (!*r) return true;
    out.records.push_back(std::move(**r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  // An exactly sized copy, so that any read past the end is caught.
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole;
  {
    qz::ipc::MetricDecoder d;
    d.Feed(in);
    (void)Drain(d, whole);
  }

  Outcome chunked;
  qz::ipc::MetricDecoder d;
  for (std::size_t off = 0; off < in.size(); off += chunk) {
    d.Feed(std::string_view(in).substr(off, chunk));
    if (!Drain(d, chunked)) break;
  }
  if (chunked.code != whole.code || chunked.records != whole.records) __builtin_trap();
  return 0;
}
