// Version texts: strict and lenient parsing, padding and ordering.
#include "core/version.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::core {
namespace {

TEST(Version, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Version want;
  };
  const Case cases[] = {
      {"3.10.0", true, {3, 10, 0}},
      {"9999.0.9999", true, {9999, 0, 9999}},
      {"10000.0.0", false, {}},       // above 9999
      {"2147483648.0.0", false, {}},  // beyond 32 bits
      {"3.10", false, {}},
      {"1.2.3.4", false, {}},
      {"1..3", false, {}},
      {"1.2.x", false, {}},
      {"1.2.3-rc1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::Parse(c.text);
    ASSERT_EQ(v.ok(), c.ok) << v.message();
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(v.code(), Code::kInvalidArgument);
      EXPECT_EQ(v.message(), "invalid version string '" + std::string(c.text) + "'");
    }
  }
}

TEST(Version, NewGeneric) {
  struct Case {
    const char* text;
    const char* want;  // the version's text, or the error
  };
  const Case cases[] = {
      {"4.18", "4.18.0"},
      {"5", "5.0.0"},
      {"3.10.0-1160.el7", "3.10.0"},
      {"4.18-rc1", "4.18.0"},
      {"1.2.3.4", "1.2.3"},             // only the first three numbers
      {"1.2.3.99999", "1.2.3"},         // the ignored ones are not checked
      {"10000.1.1", "invalid version string '10000.1.1'"},
      {"1..3", "invalid version string '1..3'"},
      {"3.10.x", "invalid version string '3.10.'"},  // the error names the cut text
      {"v4.18", "invalid version string ''"},
      {"", "invalid version string ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewGeneric(c.text);
    EXPECT_EQ(v.ok() ? v->String() : v.message(), c.want);
  }
}

TEST(Version, Padded) {
  struct Case {
    const char* version;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {"3.10.0", 4, "0003.0010.0000"},
      {"3.10.0", 0, "0003.0010.0000"},   // below 1: 4
      {"3.10.0", -2, "0003.0010.0000"},
      {"3.10.0", 1, "3.10.0"},
      {"3.10.0", 2, "03.10.00"},
      {"3.10.0", 6, "000003.000010.000000"},
      {"1.2.x", 2, "01.02.00"},          // what was read before the fault stays
      {"1.99999.2", 4, "0001.0000.0000"},
      {"3.10", 4, "0000.0000.0000"},     // not three parts: all 0
      {"1.2.3.4", 4, "0000.0000.0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " width " + std::to_string(c.width));
    EXPECT_EQ(Padded(c.version, c.width), c.want);
  }
  EXPECT_EQ(Padded("3.10.0"), "0003.0010.0000");
}

TEST(Version, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"3.2.0", "3.10.0", -1},  // numerically, not as text
      {"3.10.0", "3.2.0", 1},
      {"3.10.0", "3.10.0", 0},
      {"10.0.0", "9.9.9", 1},
      {"4.0.1", "4.0.0", 1},
      {"3.10", "0.0.0", 0},     // malformed reads as zeros
      {"3.x.9", "3.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace qz::core
