// Timestamps as the metrics and check-ins carry them: unsigned 32-bit Unix
// seconds. A value type; any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <initializer_list>

namespace qz::core {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(std::uint32_t seconds) : v_(seconds) {}
  // The second `t` falls in (truncated; wraps past 2106 like the wire value).
  static Ts FromTime(std::chrono::system_clock::time_point t);

  constexpr std::uint32_t Value() const { return v_; }
  // The start of this second, UTC.
  std::chrono::sys_seconds Time() const { return std::chrono::sys_seconds(std::chrono::seconds(v_)); }

  // A second in [t, t + n) that depends only on t and the first `extra`
  // value (when given), so that many agents with different extras spread a
  // periodic job over the period while each keeps its own slot:
  // t + (first 4 bytes, big-endian, of MD5(big-endian 4 bytes of t + extra)) mod n,
  // all in 32-bit wrapping arithmetic. n must be positive (a Panic otherwise).
  Ts RandomlyWithinNext(std::uint32_t n, std::initializer_list<std::uint32_t> extra = {}) const;

  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  std::uint32_t v_ = 0;
};

// The current second.
Ts Now();

}  // namespace qz::core
