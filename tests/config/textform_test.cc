/*
 * Pins down the text forms used for configuration values: numbers, booleans, durations and quoted
 * strings. Each test walks a table of inputs with exact results, and the parsers' tables include
 * malformed text and values at or just past the limits. Parsing and formatting are tied together
 * for durations, where each formatted text is parsed back to the same value. The tables are the
 * specification, so a changed row means changed behaviour for existing configuration text.
 */
#include "config/textform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qz::config {
namespace {

using namespace std::chrono_literals;

// Short aliases that keep the table rows below on one line.
constexpr NumError kOk = NumError::kNone;
constexpr NumError kSyntax = NumError::kSyntax;
constexpr NumError kRange = NumError::kRange;

TEST(TextFormTest, ParseInt) {
  struct Case {
    const char* in;
    int bits;
    // Compared only when `err` is kOk; the zeros in failing rows are fillers.
    int64_t want;
    NumError err;
  };
  // The prefix picks the base: 0x, 0o, 0b, or a plain leading zero for octal, so "017" is 15 and
  // "08" is a syntax error. An underscore may stand between digits or right after a prefix, but
  // not first, last or doubled. kRange means well-formed text that does not fit `bits`: 2147483648
  // fails at 32 bits, while -2147483648 still fits.
  const Case cases[] = {
      {"42", 64, 42, kOk},
      {"+42", 64, 42, kOk},
      {"-42", 64, -42, kOk},
      {"0x1F", 64, 31, kOk},
      {"0X1f", 64, 31, kOk},
      {"-0x10", 64, -16, kOk},
      {"0o17", 64, 15, kOk},
      {"017", 64, 15, kOk},
      {"0b101", 64, 5, kOk},
      {"0", 64, 0, kOk},
      {"1_000_000", 64, 1000000, kOk},
      {"0x_1F", 64, 31, kOk},
      {"9223372036854775807", 64, INT64_MAX, kOk},
      {"-9223372036854775808", 64, INT64_MIN, kOk},
      {"9223372036854775808", 64, 0, kRange},
      {"-9223372036854775809", 64, 0, kRange},
      {"2147483647", 32, 2147483647, kOk},
      {"2147483648", 32, 0, kRange},
      {"-2147483648", 32, -2147483648LL, kOk},
      {"", 64, 0, kSyntax},
      {"-", 64, 0, kSyntax},
      {"0x", 64, 0, kSyntax},
      {"08", 64, 0, kSyntax},
      {"0b2", 64, 0, kSyntax},
      {"_1", 64, 0, kSyntax},
      {"1__0", 64, 0, kSyntax},
      {"1_", 64, 0, kSyntax},
      {"1e3", 64, 0, kSyntax},
      {" 1", 64, 0, kSyntax},
      {"1.0", 64, 0, kSyntax},
      {"abc", 64, 0, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.bits);
    EXPECT_EQ(r.error, c.err);
    if (c.err == kOk) {
      EXPECT_EQ(r.value, c.want);
    }
  }
}

TEST(TextFormTest, ParseUint) {
  struct Case {
    const char* in;
    int bits;
    uint64_t want;
    NumError err;
  };
  // Unlike ParseInt, no sign is accepted, not even '+'. The limit follows `bits`: 255 fits 8 bits
  // and 256 does not.
  const Case cases[] = {
      {"18446744073709551615", 64, UINT64_MAX, kOk},
      {"0xffffffffffffffff", 64, UINT64_MAX, kOk},
      {"18446744073709551616", 64, 0, kRange},
      {"4294967295", 32, 4294967295u, kOk},
      {"4294967296", 32, 0, kRange},
      {"255", 8, 255, kOk},
      {"256", 8, 0, kRange},
      {"-1", 64, 0, kSyntax},
      {"+1", 64, 0, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseUint(c.in, c.bits);
    EXPECT_EQ(r.error, c.err);
    if (c.err == kOk) {
      EXPECT_EQ(r.value, c.want);
    }
  }
}

TEST(TextFormTest, ParseFloat) {
  struct Case {
    const char* in;
    double want;
    NumError err;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Too large and too small are treated differently: "1e400" is a range error, while "1e-400"
  // quietly becomes 0. A hexadecimal number needs a 'p' exponent, so "0x1p-2" is 0.25 but "0x1" is
  // a syntax error. Infinity may be signed, NaN may not.
  const Case cases[] = {
      {"1.5", 1.5, kOk},
      {"-2", -2, kOk},
      {"+.5", 0.5, kOk},
      {"5.", 5, kOk},
      {"1e3", 1000, kOk},
      {"1E-2", 0.01, kOk},
      {"1_000.5", 1000.5, kOk},
      {"0x1p-2", 0.25, kOk},
      {"0x1.8P1", 3, kOk},
      {"inf", inf, kOk},
      {"-Infinity", -inf, kOk},
      {"+INF", inf, kOk},
      {"1e-400", 0, kOk},
      {"1e400", 0, kRange},
      {"0x1", 0, kSyntax},
      {"infin", 0, kSyntax},
      {"+nan", 0, kSyntax},
      {"1e", 0, kSyntax},
      {"1.5x", 0, kSyntax},
      {".", 0, kSyntax},
      {"", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1_", 0, kSyntax},
      {"1..2", 0, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    EXPECT_EQ(r.error, c.err);
    if (c.err == kOk) {
      EXPECT_EQ(r.value, c.want);
    }
  }
  // NaN is unequal to itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
}

TEST(TextFormTest, ParseBool) {
  // Only these exact spellings count; "tRUE" and " true" give nullopt, which is distinct from
  // false.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

TEST(TextFormTest, FormatFloat) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used for decimal exponents from -4 to 5, so 123456 stays as it is while
  // 1000000 becomes "1e+06" and 0.00001 becomes "1e-05". The digits are the fewest that identify
  // the value, and negative zero keeps its sign.
  const Case cases[] = {
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {100, "100"},
      {3, "3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(TextFormTest, ParseDuration) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Both UTF-8 spellings of the micro sign mean "us". A fraction may lack digits on one side of
  // the point. The negative limit is one larger in size than the positive one, so its digits
  // cannot be parsed as a positive value and then negated.
  const Case good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"1h0m0s", 1h},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"+2us", 2us},
      {"2\xC2\xB5s", 2us},
      {"2\xCE\xBCs", 2us},
      {".5m", 30s},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : good) {
    std::string err;
    auto d = ParseDuration(c.in, &err);
    ASSERT_TRUE(d) << c.in << ": " << err;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // Overflow is reported as an invalid duration: 3000000h is about 1.08e19 ns, above the limit of
  // about 9.22e18. A bare number needs a unit, zero being the exception accepted above.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    std::string err;
    EXPECT_FALSE(ParseDuration(c.in, &err)) << c.in;
    EXPECT_EQ(err, c.err);
  }
}

TEST(TextFormTest, FormatDuration) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Below one second a single unit with a fraction is used. From one second up, the text runs from
  // the largest nonzero unit down to seconds, zeros included, so 1h is "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // The round trip must be exact to the nanosecond, also at both ends of the range.
    EXPECT_EQ(ParseDuration(c.want), c.in) << c.want;
  }
}

TEST(TextFormTest, Quote) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xFF", R"("\xff")"},
      {"\xC0\x80", R"("\xc0\x80")"},        // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xE6\x97", R"("\xe6\x97")"},          // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace qz::config
