/*
 * Checks how a listen specification, either a plain comma-separated list of address:port items or
 * such a list wrapped as name@(list), is parsed, printed and compared. Parsing yields an optional,
 * which is empty when any part is bad, and the comparison helpers take such optionals directly, so
 * absent values are tested as well. The parsing tests go through text, while the comparison table
 * builds its values by constructor and can use short made-up binds.
 */
#include "host/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qz::host {
namespace {

using ::testing::ElementsAre;

TEST(ParseBindings, Accepted) {
  struct Case {
    const char* in;
    bool resolve;
    const char* text;  // String()
    const char* ns;
    std::vector<std::string> binds;
    bool ipv6;
  } cases[] = {
      {"10.0.0.5:27017,10.0.0.6:27017", false, "10.0.0.5:27017,10.0.0.6:27017", "",
       {"10.0.0.5:27017", "10.0.0.6:27017"}, false},
      {"HN=0a1b2c3d4e5f@(10.0.0.5:27017)", false, "HN=0a1b2c3d4e5f@(10.0.0.5:27017)", "HN=0a1b2c3d4e5f",
       {"10.0.0.5:27017"}, false},
      {"0:27017", false, "[::]:27017", "", {"[::]:27017"}, true},
      // Normalised, in the given order without resolution ...
      {"[::1]:27017,::ffff:127.0.0.1:27017", false, "[::1]:27017,127.0.0.1:27017", "",
       {"[::1]:27017", "127.0.0.1:27017"}, true},
      // ... and sorted byte-wise with it.
      {"[::1]:27017,127.0.0.1:27017", true, "127.0.0.1:27017,[::1]:27017", "",
       {"127.0.0.1:27017", "[::1]:27017"}, true},
      {"x@(10.0.0.5:1,10.0.0.5:2)", false, "x@(10.0.0.5:1,10.0.0.5:2)", "x", {"10.0.0.5:1", "10.0.0.5:2"}, false},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, c.resolve);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(b.has_value()) << c.in;
    EXPECT_EQ(b->String(), c.text) << c.in;
    EXPECT_EQ(b->GetNamespace(), c.ns) << c.in;
    EXPECT_EQ(b->Binds(), c.binds) << c.in;
    EXPECT_EQ(b->RequiresIPv6(), c.ipv6) << c.in;
  }
}

TEST(ParseBindings, Rejected) {
  const char* cases[] = {
      "",
      "@(10.0.0.5:27017)",                 // no name
      "HN=x@10.0.0.5:27017",               // no "@("
      "HN=x@(10.0.0.5:27017",              // no ")"
      "HN=x@()",                           // empty list
      "a@(10.0.0.5:1)@(10.0.0.5:2)",       // two "@("
      "10.0.0.5:27017,bogus",              // one bad item rejects all
      "10.0.0.5:27017,",                   // an empty item too
      "10.0.0.5:27017, 10.0.0.6:27017",    // items are not trimmed
      "localhost:27017",                   // names need resolution
      "10.0.0.5:65536",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseBindings(c, false).has_value()) << c;
  // Resolution does not loosen the rule: one item that cannot be used still rejects the whole
  // list, the good first item included.
  EXPECT_FALSE(ParseBindings("10.0.0.5:27017,a b:1", true).has_value());
}

TEST(ParseBindings, ResolvesHostNames) {
  auto b = ParseBindings("localhost:27017,10.0.0.5:27017", true);
  ASSERT_TRUE(b.has_value());
  // localhost may also resolve to ::1, so the count is only a lower bound; it guards the index
  // below too.
  ASSERT_GE(b->Binds().size(), 2u);
  // The input names localhost first, so this order can only come from sorting: "10." precedes
  // "127." because '0' is less than '2'.
  EXPECT_EQ(b->Binds().front(), "10.0.0.5:27017");  // sorted
  EXPECT_EQ(b->Binds()[1], "127.0.0.1:27017");
}

TEST(Bindings, GetBindsAndAbsentText) {
  auto b = ParseBindings("HN=0a1b2c3d4e5f@(10.0.0.5:27017,10.0.0.6:27017)", false);
  ASSERT_TRUE(b.has_value());
  // GetBinds leaves out the namespace and the parentheses, which String puts back.
  EXPECT_EQ(b->GetBinds(), "10.0.0.5:27017,10.0.0.6:27017");
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_EQ(String(b), "HN=0a1b2c3d4e5f@(10.0.0.5:27017,10.0.0.6:27017)");
}

TEST(Bindings, EqualAndContains) {
  auto B = [](std::vector<std::string> binds, std::string ns = "") {
    return std::optional<Bindings>(Bindings(std::move(binds), std::move(ns)));
  };
  const std::optional<Bindings> none;
  // Contains looks for each bind of b in a, under the same namespace. For lists of equal size it
  // gives the same answer as Equal, so {a, b} does not contain {b, a}, although {a, b, c} contains
  // {b}. Two absent values are equal and contain each other; one absent value matches nothing.
  struct Case {
    std::optional<Bindings> a, b;
    bool equal, contains;
  } cases[] = {
      {B({"a", "b", "c"}), B({"b"}), false, true},
      {B({"a", "b"}), B({"b", "c"}), false, false},
      {B({"a", "b"}), B({"a", "b"}), true, true},
      {B({"a", "b"}), B({"b", "a"}), false, false},  // same size compares the text
      {B({"b"}), B({"a", "b", "c"}), false, false},
      {B({"a"}, "x"), B({"a"}, "y"), false, false},
      {B({"a", "b"}, "x"), B({"a"}, "x"), false, true},
      {B({"a", "b"}, "x"), B({"a"}), false, false},
      {B({"ab", "c"}), B({"a"}), false, false},  // whole binds only
      {none, none, true, true},
      {none, B({"a"}), false, false},
      {B({"a"}), none, false, false},
  };
  for (const auto& c : cases) {
    const std::string label = String(c.a) + " / " + String(c.b);
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << label;
    EXPECT_EQ(Contains(c.a, c.b), c.contains) << label;
  }
}

TEST(SetDefaultNetNamespace, ReleaseIsCallable) {
  auto release = SetDefaultNetNamespace();
  // An empty callable has to fail here, before it is called.
  ASSERT_TRUE(static_cast<bool>(release));
  release();
}

}  // namespace
}  // namespace qz::host
