// The figures behind qz-mongo-events --report and --chart, from events made
// up in the test.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "mongo/event.h"
#include "report.h"

namespace {

using namespace std::chrono;
using qz::events::Timeline;

qz::mongo::QueryEvent at(std::int64_t unixSeconds, std::int64_t usInto, std::int64_t durationUs, bool replied = true) {
  qz::mongo::QueryEvent e;
  e.timestamp = qz::mongo::TimePoint(seconds(unixSeconds) + microseconds(usInto));
  e.duration = microseconds(durationUs);
  e.replied = replied;
  return e;
}

TEST(EventsTimeline, SecondsWithGapsAndWithoutReplies) {
  Timeline t;
  const std::int64_t t0 = 1'700'000'000;
  for (int i = 0; i < 100; ++i) t.Add(at(t0, i * 1000, 1000 + i));  // p99 of 1000..1099 µs is 1098
  t.Add(at(t0 + 1, 5, 0, false));                                      // a second with no reply
  t.Add(at(t0 + 3, 999'999, 7000));
  std::int64_t step = 0;
  const auto p = t.Points(step);
  EXPECT_EQ(step, 1);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].start, t0);
  EXPECT_EQ(p[0].qps, 100);
  EXPECT_EQ(p[0].p99, 1098'000);
  EXPECT_EQ(p[1].qps, 1);
  EXPECT_EQ(p[1].p99, -1);
  EXPECT_EQ(p[2].qps, 0);  // the gap is a point of its own
  EXPECT_EQ(p[2].p99, -1);
  EXPECT_EQ(p[3].p99, 7'000'000);
  // The p99 line breaks over the steps without replies: its two points
  // alone are dots; the rate is one line over all four.
  const std::string svg = t.Svg("t");
  const std::string qps = svg.substr(0, svg.find("<g class=\"p99\">"));
  const std::string p99 = svg.substr(qps.size());
  const std::regex path("<path d=\"([^\"]*)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(qps, m, path)) << svg;
  const std::string d = m[1];
  EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 1);
  EXPECT_EQ(std::count(d.begin(), d.end(), 'L'), 3);
  EXPECT_FALSE(std::regex_search(p99, m, path)) << svg;
  std::size_t dots = 0;
  for (std::size_t at = p99.find("<circle"); at != std::string::npos; at = p99.find("<circle", at + 1)) ++dots;
  EXPECT_EQ(dots, 2u) << svg;
}

// A day of events is summed into wider steps, every event counted once.
TEST(EventsTimeline, LongCapturesInWiderSteps) {
  Timeline t;
  const std::int64_t t0 = 1'700'000'000;
  std::uint64_t n = 0;
  for (std::int64_t s = 0; s < 86'400; s += 7) {
    t.Add(at(t0 + s, 0, 500));
    ++n;
  }
  std::int64_t step = 0;
  const auto p = t.Points(step);
  EXPECT_LE(p.size(), 600u);
  EXPECT_GE(p.size(), 100u);
  EXPECT_GT(step, 1);
  double sum = 0;
  for (const auto& x : p) sum += x.qps * static_cast<double>(step);
  EXPECT_DOUBLE_EQ(sum, static_cast<double>(n));
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i].start - p[i - 1].start, step);
}

TEST(EventsTimeline, TitleIsEscapedAndEmptyChartSaysSo) {
  Timeline t;
  const std::string empty = t.Svg("a<b & \"c\"");
  EXPECT_NE(empty.find("a&lt;b &amp; &quot;c&quot;"), std::string::npos) << empty;
  EXPECT_NE(empty.find("no events"), std::string::npos);
  t.Add(at(1'700'000'000, 0, 10));
  const std::string one = t.Svg("x");
  // A single point draws no line: it is shown as a dot in both panels.
  std::size_t dots = 0;
  for (std::size_t at = one.find("<circle"); at != std::string::npos; at = one.find("<circle", at + 1)) ++dots;
  EXPECT_EQ(dots, 2u) << one;
}

// Titles come from file names, which need not be UTF-8: the document stays
// well-formed UTF-8 (a byte that starts no valid sequence becomes U+FFFD).
TEST(EventsTimeline, TitleBytesThatAreNotUtf8AreReplaced) {
  const struct {
    std::string title, want;
  } cases[] = {
      {"caf\xe9.pcap", "caf\xef\xbf\xbd.pcap"},
      {"caf\xc3\xa9.pcap", "caf\xc3\xa9.pcap"},
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // a surrogate is not UTF-8
      {"\x01" "a\tb", "a\tb"},
  };
  for (const auto& c : cases) {
    const std::string svg = Timeline().Svg(c.title);
    EXPECT_NE(svg.find(">" + c.want + "<"), std::string::npos) << c.title << "\n" << svg;
  }
}

TEST(EventsReport, ErrorText) {
  EXPECT_EQ(qz::events::ErrorText("26", "NamespaceNotFound"), "26 NamespaceNotFound");
  EXPECT_EQ(qz::events::ErrorText("11000", ""), "11000 DuplicateKey");  // write errors carry no name
  EXPECT_EQ(qz::events::ErrorText("424242", ""), "424242");
  EXPECT_EQ(qz::events::ErrorText("UNK-BsonParse", ""), "UNK-BsonParse");
}

}  // namespace
