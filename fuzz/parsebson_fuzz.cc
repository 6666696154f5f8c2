// The command walk over arbitrary BSON: byte 0 picks the digest levels, find
// mode, a small maximum digest length and the tag delimiters; the rest is
// one document. The direct reading of the document must agree with
// libbson's; the walk must not crash, and its text never exceeds the maximum
// digest length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "mongo/bson.h"
#include "mongo/config.h"
#include "mongo/digest.h"
#include "mongo/tags.h"
#include "mongo/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qz::mongo;
  if (size < 1) return 0;
  const std::uint8_t ctl = data[0];
  static DecoderConfig cfg;
  cfg.levels->Set(ctl & 3, (ctl >> 2) & 3);
  const bool findMode = ctl & 0x10;
  cfg.SetMaxDigestLength((ctl & 0x20) ? 16 : 2048);
  (void)cfg.SetTagDelimiters((ctl & 0x40) ? "=;" : "= ");
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto doc = ParseBson(bytes);
  if (doc.has_value() != ParseBsonLibbson(bytes, nullptr, nullptr).has_value()) std::abort();
  if (!doc) return 0;
  BsonDoc copy = *doc;
  std::string buf;
  WalkResult r = ParseBSON(copy, buf, findMode, cfg);
  if (buf.size() > cfg.maxDigestLength) std::abort();
  for (const auto& t : r.Tags) {
    if (t.Name.empty() || t.Value.empty()) std::abort();
  }
  (void)DigestId(buf);
  return 0;
}
