// The name normaliser and the scrubbers over arbitrary text. Byte 0 picks
// whether collapsible prefixes are configured. The normalised name holds no
// uppercase letter and grows by at most one byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qz::mongo;
  if (size < 1) return 0;
  static const std::vector<std::string> kPrefixes = {"tmp_", "a.", "$"};
  const bool withPrefixes = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = withPrefixes ? DigestString(in, kPrefixes) : DigestString(in);
  if (out.size() > in.size() + 1) std::abort();
  for (char c : out) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  const std::string scrubbed = ScrubMetricNameComponent(in);
  if (scrubbed.size() > in.size()) std::abort();
  if (DigestNumbers(in).size() > in.size()) std::abort();
  (void)DigestId(out);
  return 0;
}
