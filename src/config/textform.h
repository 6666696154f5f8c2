// Text forms of option values: parsing and printing numbers, booleans and
// durations the way the agent's command line, environment and configuration
// files write them, and quoting text for listings.
//
// The grammar is fixed by what users already type: integers take 0x/0o/0b/0
// base prefixes and "_" digit separators, durations are unit sequences such
// as 1h30m or 1.5s, floats print in their shortest form switching to
// exponent notation at 1e+06 and below 1e-04. Pure functions; any thread.
#pragma once

#include "core/duration.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::config {

// Nanosecond durations, the unit every duration option is stored in.
using Duration = std::chrono::nanoseconds;

enum class NumError { kNone, kSyntax, kRange };

template <class T>
struct NumResult {
  T value{};
  NumError error = NumError::kNone;
  bool ok() const { return error == NumError::kNone; }
};

// Integers in base 10, or 16/8/2 with a 0x/0o/0b prefix, or 8 with a bare
// leading 0; an optional sign for signed values. bits is the width of the
// destination (8..64); values outside it are kRange.
NumResult<int64_t> ParseInt(std::string_view s, int bits = 64);
NumResult<uint64_t> ParseUint(std::string_view s, int bits = 64);

// Decimal or hexadecimal (0x1.8p3) floats, inf, infinity and nan in any
// case. Overflow is kRange; underflow quietly rounds toward zero.
NumResult<double> ParseFloat(std::string_view s);

// 1, t, T, true, TRUE, True and their false counterparts.
std::optional<bool> ParseBool(std::string_view s);

// Shortest text that reads back as the same double: 1e+06, 123456, 0.0001,
// 1e-05, +Inf, NaN.
std::string FormatFloat(double v);

// Unit sequences: ns, us, µs (either micro sign), ms, s, m, h; "0" alone is
// zero. On failure *err (when given) receives the reason.
std::optional<Duration> ParseDuration(std::string_view s, std::string* err = nullptr);

// 1h0m0s, 1m30s, 1.5s, 2ms, 0s.
using core::FormatDuration;

// Double-quoted with backslash escapes for quotes, backslashes, control
// characters, bytes that are not UTF-8 and code points that do not print.
std::string Quote(std::string_view s);

}  // namespace qz::config
