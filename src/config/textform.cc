/*
 * Converts option text to integers, floats, booleans and durations, and turns floats and strings
 * back into text. Failures come back as values: an error code, an empty optional or a message.
 * ParseInt strips the sign and leaves the digits to ParseUint, while ParseFloat tries the named
 * values first, then checks the grammar and only then converts. Both number paths note underscores
 * while scanning and have underscoreOK judge their placement in the unstripped text. ParseDuration
 * does its own integer scan and uses Quote to show the input in its messages. The one lasting
 * object is a "C" locale, created on first use.
 */
#include "config/textform.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qz::config {
namespace {

// Setting bit 0x20 folds ASCII case without consulting the locale. Other characters change too
// ('@' becomes '`'), but only letters can land in 'a'..'z', so comparing the result with a letter
// is exact.
char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1F" passes although "_1F" does not.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must have a digit after it as well: "1_.5" stops here, while "1._5" fails
    // above because the dot left saw at '!'.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Accepts exactly the float syntax ParseFloat documents; the conversion
// itself is left to strtod once the text is known to be well formed.
bool validFloatSyntax(std::string_view s, bool* underscores) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  // Needs at least one character after the "0x". A bare "0x" stays decimal and fails at the 'x'.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false, sawDigits = false;
  *underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      *underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      // Stops at the first character outside the mantissa. Only an exponent may follow, so a
      // second dot is caught by the final length check.
      break;
    }
  }
  if (!sawDigits) return false;
  // In hexadecimal 'e' is a mantissa digit, which is why the exponent letter there is 'p'.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') *underscores = true;
    }
  } else if (hex) {
    return false;  // hexadecimal floats need a binary exponent
  }
  if (i != s.size()) return false;
  return !*underscores || underscoreOK(s);
}

// word must be lower case, since only s is folded.
size_t commonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) n++;
  return n;
}

// Handles the values that have no digits and that validFloatSyntax would reject. Empty means "not
// a named value", not an error. A sign is accepted before the infinities but not before nan.
std::optional<double> special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixIgnoreCase(s, "nan") == 3) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  size_t n = commonPrefixIgnoreCase(rest, "infinity");
  // Only the full words count: "inf" matches 3 and "infinity" 8, while "infin" matches 5 and is
  // refused. Comparing with the size rejects trailing text such as "infx".
  if ((n == 3 || n == 8) && n == rest.size()) return sign * std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// strtod takes its decimal point from the current locale, so a process running under a comma
// locale would stop at the dot in "1.5". Pinning "C" avoids that. The static is initialised once,
// even with concurrent first calls, and kept for the life of the process.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes are not
// valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeRune(std::string_view s, char32_t* r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  // The lead byte gives the length, its payload bits and the smallest value that needs that
  // length. For C2 B5, v starts as 2 and becomes (2 << 6) | 0x35 = 0xB5.
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so it is refused.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Control, format, separator (other than the ASCII space), private-use and
// non-character code points do not print. Unassigned code points are not
// tracked; they count as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// Accepts no sign. On kRange the value is the largest that fits in bits, which lets a caller
// clamp.
NumResult<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return {0, NumError::kSyntax};
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing to scan and yields 0. "0x" without digits also comes here and
      // fails on the 'x', which is no octal digit.
      base = 8, s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so full width is a case of its own.
  const uint64_t maxVal = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; testing it first keeps the
  // multiplication from wrapping.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= base) return {0, NumError::kSyntax};
    if (n >= cutoff) return {maxVal, NumError::kRange};
    n *= base;
    uint64_t n1 = n + d;
    // The addition can still wrap: in base 10, 1844674407370955161 passes the cutoff, and a next
    // digit of 5 gives exactly the maximum while 6 wraps to 0.
    if (n1 < n || n1 > maxVal) return {maxVal, NumError::kRange};
    n = n1;
  }
  // Checks s0 rather than s, because an underscore right after the base prefix is legal only while
  // the prefix is visible.
  if (underscores && !underscoreOK(s0)) return {0, NumError::kSyntax};
  return {n, NumError::kNone};
}

NumResult<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return {0, NumError::kSyntax};
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseUint(digits, bits);
  if (u.error == NumError::kSyntax) return {0, NumError::kSyntax};
  // The negative side reaches one further than the positive. With bits = 8 the cutoff is 128:
  // "-128" is accepted, "128" is kRange with 127.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (u.error == NumError::kRange || (!neg && u.value >= cutoff) || (neg && u.value > cutoff)) {
    // Unsigned negation wraps by definition, so even 2^63 converts to the minimum int64_t without
    // signed overflow.
    return {neg ? static_cast<int64_t>(-cutoff) : static_cast<int64_t>(cutoff - 1), NumError::kRange};
  }
  return {neg ? static_cast<int64_t>(0 - u.value) : static_cast<int64_t>(u.value), NumError::kNone};
}

NumResult<double> ParseFloat(std::string_view s) {
  if (auto v = special(s)) return {*v, NumError::kNone};
  bool underscores = false;
  if (!validFloatSyntax(s, &underscores)) return {0, NumError::kSyntax};
  // strtod needs a terminated string and knows no underscores, so it gets a cleaned copy.
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '_') text.push_back(c);
  }
  // strtod sets errno on failure but does not clear it on success, so a stale ERANGE must be wiped
  // first.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size()) return {0, NumError::kSyntax};
  // ERANGE is also reported for underflow; only an infinite result is treated as an error.
  if (errno == ERANGE && std::isinf(v)) return {v, NumError::kRange};
  return {v, NumError::kNone};
}

// Matches exact spellings only, so mixed forms such as "tRUE" give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then laid out in exponent form for
  // exponents below -4 or from 6 up, plain decimals otherwise.
  char buf[64];
  // Yields text like "1.23456e+05". Below, it is split into the digits "123456" and the exponent
  // 5, from which either layout is built.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left in place.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (digits == "0") exp = 0;
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to two digits, as in 1e+06.
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  int dp = exp + 1;  // digits before the decimal point
  // Value below 1: 0.0001 has digits "1" and exponent -4, so dp is -3 and three zeros go after
  // "0.".
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits);
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out.append(digits);
    // Integer with trailing zeros: 1200 has digits "12" and dp 4, so two zeros are added.
    out.append(dp - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out.push_back('.');
    out.append(digits, dp);
  }
  return out;
}

std::optional<Duration> ParseDuration(std::string_view s, std::string* err) {
  const std::string_view orig = s;
  auto fail = [&](std::string msg) -> std::optional<Duration> {
    if (err) *err = std::move(msg);
    return std::nullopt;
  };
  auto invalid = [&] { return fail("time: invalid duration " + Quote(orig)); };
  // 2^63 is one more than the largest int64_t. It is allowed while accumulating because the most
  // negative duration has this magnitude; the positive case is narrowed at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" and "+0" pass
  // too.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + (s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps as many digits as fit, ignores the rest.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); i++) {
        // Surplus digits are still walked over so that i covers them; otherwise they would be left
        // in s and mistaken for what follows.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + (s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, "." does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or dot, which is what separates the parts of "1h30m".
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]);) i++;
    if (i == 0) return fail("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ull * 1000000000;
    } else if (u == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 5 * 360000000000 ns to the whole hour. The cast
      // truncates, so "1.5ns" gives 1 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negating while unsigned lets a magnitude of 2^63 become the minimum value.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    size_t n = decodeRune(s, &r);
    // Only one byte is consumed, so decoding resumes at the next one and valid text after a bad
    // byte stays readable.
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          } else {
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace qz::config
