/*
 * Builds the text from its last character to its first, filling a stack buffer from the end, so
 * each unit goes in before its number and the minus sign goes in last.
 */
#include "core/duration.h"

#include <cstdint>

namespace qz::core {

std::string FormatDuration(std::chrono::nanoseconds dur) {
  std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  // Unsigned negation also gives the right magnitude for the smallest int64, where negating d
  // would overflow.
  if (neg) u = 0 - u;
  char buf[40];
  std::size_t w = sizeof buf;
  // Writes v / 10^prec's fraction digits without trailing zeros.
  auto frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  };
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    // For 1500000000 this writes ".5" before the 's' and leaves u = 1 whole second.
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace qz::core
