/*
 * Turns clock time into 32-bit seconds and derives a repeatable offset within a period from an MD5
 * of the timestamp.
 */
#include "core/ts.h"

// One-shot MD5 on the stack: no allocation, as elsewhere in the agent.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "core/task.h"

namespace qz::core {

Ts Ts::FromTime(std::chrono::system_clock::time_point t) {
  // Floor rounds down before 1970 as well: -0.5 s becomes -1, not 0.
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<std::uint32_t>(s));
}

Ts Ts::RandomlyWithinNext(std::uint32_t n, std::initializer_list<std::uint32_t> extra) const {
  if (n == 0) throw Panic("Ts.RandomlyWithinNext: n must be positive");
  // The extra value shifts the hash input but not the base: with t = 100 and extra 7, 107 is
  // hashed and the offset is added to 100.
  const std::uint32_t v = v_ + (extra.size() > 0 ? *extra.begin() : 0u);
  const unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char sum[MD5_DIGEST_LENGTH];
  MD5(in, sizeof in, sum);
  const std::uint32_t h = std::uint32_t{sum[0]} << 24 | std::uint32_t{sum[1]} << 16 | std::uint32_t{sum[2]} << 8 |
                          std::uint32_t{sum[3]};
  return Ts(v_ + h % n);
}

Ts Now() { return Ts::FromTime(std::chrono::system_clock::now()); }

}  // namespace qz::core
