// The full-text renderer over arbitrary bytes: byte 0 picks the find flag,
// a collection and a wrapped name; the rest is taken as raw document bytes
// and, when it parses, also as a decoded list.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mongo/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qz::mongo;
  if (size < 1) return 0;
  const std::uint8_t ctl = data[0];
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  BsonStringer s;
  s.BsonBin = bytes;
  s.Find = ctl & 1;
  if (ctl & 2) s.Collection = "coll";
  if (ctl & 4) s.Wrapped = "count";
  (void)s.String();
  if (auto doc = ParseBson(bytes)) {
    s.BsonD = std::move(*doc);
    (void)s.String();
  }
  return 0;
}
