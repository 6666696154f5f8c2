/*
 * Sums query events as they arrive and turns the sums into a text report and an SVG chart. Each
 * event is folded into its query family by Report::Add and into its second of capture time by
 * Timeline::Add; the two keep separate state and neither needs the other. Every duration of a
 * replied event is kept, since exact percentiles need the whole set, so memory grows with the
 * number of replies. Sorting and percentiles wait until Render, or Svg through Points, is called;
 * these are const and work on copies, so more events can be added afterwards. There is no locking
 * here.
 */
#include "report.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "mongo/text.h"

namespace qz::events {
namespace {

// How many distinct databases, users and clients a block lists; the rest
// are summed as "others".
constexpr std::size_t kTopValues = 3;
// The digest of a large document (an insert of many fields) would fill the
// screen: the example is cut here.
constexpr std::size_t kExampleChars = 160;

// Takes nanoseconds and picks the unit by size: 850000 gives "850 µs", 12400000 gives "12.40 ms".
std::string latency(std::int64_t ns) {
  char buf[32];
  if (ns < 1'000'000) {
    std::snprintf(buf, sizeof buf, "%.0f µs", static_cast<double>(ns) / 1e3);
  } else if (ns < 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.2f ms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ns) / 1e9);
  }
  return buf;
}

// Right-aligned in `width` terminal columns; "µ" is two bytes but one column.
std::string right(const std::string& s, std::size_t width) {
  // Counts the bytes that do not continue a UTF-8 sequence, which is one per character. "850 µs"
  // is 7 bytes but 6 columns, so a width of 10 puts 4 spaces before it. A string already wide
  // enough is returned uncut.
  std::size_t cols = 0;
  for (unsigned char c : s) cols += (c & 0xc0) != 0x80;
  return cols >= width ? s : std::string(width - cols, ' ') + s;
}

std::string utc(qz::mongo::TimePoint t) {
  using namespace std::chrono;
  // Split into whole seconds for the calendar fields and a remainder for the six decimals: 1500000
  // µs after the epoch prints as 1970-01-01 00:00:01.500000.
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

// Nearest rank over sorted values: always one of the measured durations.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, int p) {
  // Integer ceiling of size * p / 100. With 10 values, p50 gives (500 + 99) / 100 = rank 5, index
  // 4, and p95 gives 1049 / 100 = rank 10, the largest. The input must be sorted ascending and not
  // empty; callers check for empty first.
  std::size_t rank = (sorted.size() * static_cast<std::size_t>(p) + 99) / 100;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// The client host: the port changes with every connection, so counting
// "address:port" would split one application into many entries.
std::string clientHost(const std::string& origin) {
  // Searches from the right because an IPv6 address has colons of its own: "[::1]:5000" is cut to
  // "[::1]" and then loses its brackets, giving "::1". An origin without a colon is counted as it
  // stands.
  const auto colon = origin.rfind(':');
  if (colon == std::string::npos) return origin;
  std::string host = origin.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// "shop 10, billing 3, +2 others 4": the most frequent first.
std::string topValues(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> v(counts.begin(), counts.end());
  // The pairs come out of the map in name order and the stable sort keeps that order among equal
  // counts, so the same counts always give the same text.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i >= kTopValues) {
      rest += v[i].second;
      continue;
    }
    // An empty name is shown as a pair of quotes, so that its count does not seem to belong to
    // nothing.
    out += (out.empty() ? "" : ", ") + (v[i].first.empty() ? std::string("\"\"") : v[i].first) + " " +
           std::to_string(v[i].second);
  }
  if (v.size() > kTopValues) {
    out += ", +" + std::to_string(v.size() - kTopValues) + " others " + std::to_string(rest);
  }
  return out;
}

std::string seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(d.count()) / 1e9);
  return buf;
}

// Names of the codes operators meet most, for replies that carry no
// "codeName" (servers before 3.4, legacy replies, write errors).
const std::map<std::string, const char*>& knownErrors() {
  // Built once, on the first call, and then shared by reference. The keys are strings because the
  // codes are looked up as the text the event carries.
  static const std::map<std::string, const char*> names = {
      {"2", "BadValue"},
      {"8", "UnknownError"},
      {"9", "FailedToParse"},
      {"11", "UserNotFound"},
      {"13", "Unauthorized"},
      {"18", "AuthenticationFailed"},
      {"26", "NamespaceNotFound"},
      {"43", "CursorNotFound"},
      {"48", "NamespaceExists"},
      {"50", "MaxTimeMSExpired"},
      {"59", "CommandNotFound"},
      {"64", "WriteConcernFailed"},
      {"91", "ShutdownInProgress"},
      {"112", "WriteConflict"},
      {"121", "DocumentValidationFailure"},
      {"189", "PrimarySteppedDown"},
      {"251", "NoSuchTransaction"},
      {"262", "ExceededTimeLimit"},
      {"11000", "DuplicateKey"},
      {"11600", "InterruptedAtShutdown"},
      {"11601", "Interrupted"},
      {"10107", "NotWritablePrimary"},
      {"13435", "NotPrimaryNoSecondaryOk"},
      {"13436", "NotPrimaryOrSecondary"},
  };
  return names;
}

}  // namespace

std::string FormatLatency(std::int64_t ns) { return latency(ns); }

// Takes a double because Render also passes means, which are rarely whole numbers. Units are
// multiples of 1024: 1536 gives "1.5 KiB".
std::string FormatBytes(double bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
  } else if (bytes < 1024.0 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
  }
  return buf;
}

std::string ErrorText(const std::string& code, const std::string& serverName) {
  // A name sent by the server wins over the table. Report::Add uses the result as a map key, so a
  // code sent without a name is counted together with the named one when both spell it alike:
  // "11000" alone also becomes "11000 DuplicateKey".
  if (!serverName.empty()) return code + " " + serverName;
  const auto& known = knownErrors();
  if (auto it = known.find(code); it != known.end()) return code + " " + it->second;
  return code;
}

void Report::Add(const qz::mongo::QueryEvent& e) {
  // Creates an empty family the first time an id is seen; its zero call count is what marks it as
  // new below, so calls may only be raised after that test.
  Family& f = families_[e.QueryID()];
  const auto ts = e.Timestamp();
  if (f.calls == 0) {
    f.id = e.QueryID();
    // The first event's digest stands for the whole family and becomes the example in the report.
    f.digest = e.Digest();
    f.first = f.last = ts;
  }
  f.first = std::min(f.first, ts);
  f.last = std::max(f.last, ts);
  // The times are seeded from the first event because a default time point is the epoch, which
  // would win every later min. This has to happen before events_ is raised.
  if (events_ == 0) first_ = last_ = ts;
  first_ = std::min(first_, ts);
  last_ = std::max(last_, ts);
  ++events_;
  ++f.calls;
  // A request without a reply (an unacknowledged write, killCursors) has a
  // duration of 0 that means nothing: it is not a fast one.
  if (!e.Replied()) {
    ++f.noReply;
    ++noReply_;
  } else {
    // Durations, total and reply bytes grow only here, so the number of durations is also the
    // number of replies, and Render divides by it for both means.
    f.durations.push_back(e.Duration().count());
    f.total += e.Duration().count();
    f.replyBytes += e.ReplyBytes();
    f.maxReply = std::max<std::uint64_t>(f.maxReply, e.ReplyBytes());
  }
  f.requestBytes += e.RequestBytes();
  f.maxRequest = std::max<std::uint64_t>(f.maxRequest, e.RequestBytes());
  // Counted whether or not the event is marked as replied, so errors are independent of the
  // latency figures.
  if (!e.Error().empty()) ++f.errors[ErrorText(e.Error(), e.ErrorName())];
  ++f.databases[e.Database()];
  ++f.users[e.User()];
  ++f.clients[clientHost(e.Origin())];
}

std::string Report::Render(const std::vector<std::string>& files) const {
  // Pointers into the map spare copying the families with their duration lists; they stay valid
  // because Render does not change families_.
  std::vector<const Family*> ranked;
  ranked.reserve(families_.size());
  std::int64_t allTotal = 0;
  for (const auto& [id, f] : families_) {
    ranked.push_back(&f);
    allTotal += f.total;
  }
  // Ties (families without replies, mostly) go by calls, then id, so a
  // file always gives the same report.
  std::sort(ranked.begin(), ranked.end(), [](const Family* a, const Family* b) {
    if (a->total != b->total) return a->total > b->total;
    if (a->calls != b->calls) return a->calls > b->calls;
    // Ids are the map's keys and so unique: no two families compare equal and the order is fully
    // determined.
    return a->id < b->id;
  });

  std::string out = "files     ";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? " " : "") + files[i];
  out += "\nevents    " + std::to_string(events_) + " in " + std::to_string(families_.size()) +
         " families, no reply " + std::to_string(noReply_) + ", total time " + latency(allTotal) + "\n";
  if (events_ > 0) {
    out += "span      " + utc(first_) + " to " + utc(last_) + " UTC (" + seconds(last_ - first_) + ")\n";
  }

  int rank = 0;
  for (const Family* f : ranked) {
    ++rank;
    // A sorted copy, as percentile needs ascending order and the last element serves as the
    // maximum.
    std::vector<std::int64_t> d = f->durations;
    std::sort(d.begin(), d.end());
    // Sixteen hex digits and the terminating zero.
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(f->id));
    char head[160];
    // Share of the summed server time: 30 ms out of 120 ms is 25.0%. When no event had a reply the
    // sum is 0, and the test avoids dividing by it.
    const double share = allTotal > 0 ? 100.0 * static_cast<double>(f->total) / static_cast<double>(allTotal) : 0;
    std::snprintf(head, sizeof head, "\n#%-4d query %s  calls %-6llu total %s  %5.1f%%\n", rank, id,
                  static_cast<unsigned long long>(f->calls), right(d.empty() ? "-" : latency(f->total), 10).c_str(), share);
    out += head;
    out += "  latency ";
    for (const char* col : {"mean", "p50", "p95", "p99", "max"}) out += " " + right(col, 10);
    out += "\n";
    out += "          ";
    if (d.empty()) {
      out += " " + right("-", 10) + "  (no replies)\n";
    } else {
      // Only reached with at least one reply, so the divisor is not zero. Integer division drops
      // fractions of a nanosecond.
      const std::int64_t mean = f->total / static_cast<std::int64_t>(d.size());
      for (std::int64_t v : {mean, percentile(d, 50), percentile(d, 95), percentile(d, 99), d.back()}) {
        out += " " + right(latency(v), 10);
      }
      out += "\n";
    }
    if (f->noReply > 0) out += "  no reply  " + std::to_string(f->noReply) + "\n";
    if (!f->errors.empty()) {
      std::string errs;
      for (const auto& [code, n] : f->errors) errs += (errs.empty() ? "" : ", ") + code + " x" + std::to_string(n);
      out += "  errors    " + errs + "\n";
    }
    // At least 1, because Add counts a call in every family it creates.
    const double calls = static_cast<double>(f->calls);
    out += "  bytes     requests " + FormatBytes(static_cast<double>(f->requestBytes) / calls) + " mean, " +
           FormatBytes(static_cast<double>(f->maxRequest)) + " max";
    if (!d.empty()) {
      out += "; replies " + FormatBytes(static_cast<double>(f->replyBytes) / static_cast<double>(d.size())) +
             " mean, " + FormatBytes(static_cast<double>(f->maxReply)) + " max";
    }
    out += "\n";
    out += "  seen      " + utc(f->first) + " to " + utc(f->last) + " UTC\n";
    out += "  databases " + topValues(f->databases) + "\n";
    out += "  users     " + topValues(f->users) + "\n";
    out += "  clients   " + topValues(f->clients) + "\n";
    std::string example = f->digest;
    // Line breaks and tabs become spaces so that the example stays on one line.
    for (auto& c : example) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    if (example.size() > kExampleChars) {
      // The byte at `cut` is the first one dropped. If a two-byte character fills bytes 159 and
      // 160, byte 160 is a continuation, so the cut moves back to 159 and the character is left
      // out whole.
      std::size_t cut = kExampleChars;
      // Not in the middle of a UTF-8 sequence.
      while (cut > 0 && (static_cast<unsigned char>(example[cut]) & 0xc0) == 0x80) --cut;
      example = example.substr(0, cut) + "...";
    }
    out += "  example   " + example + "\n";
  }
  return out;
}

void Timeline::Add(const qz::mongo::QueryEvent& e) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(e.Timestamp().time_since_epoch()).count();
  // Rounds down also before the epoch, where plain division would round towards zero: -1 µs
  // belongs to second -1, not to second 0, which would otherwise collect two seconds' worth of
  // events.
  const std::int64_t sec = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  Second& s = seconds_[sec];
  ++s.calls;
  if (e.Replied()) s.durations.push_back(e.Duration().count());
}

std::vector<Timeline::Point> Timeline::Points(std::int64_t& step) const {
  std::vector<Point> points;
  // Set before the early return, so the caller gets a usable step even without events.
  step = 1;
  if (seconds_.empty()) return points;
  const std::int64_t first = seconds_.begin()->first, last = seconds_.rbegin()->first;
  // A few hundred points fill a chart; more only blur into one another.
  constexpr std::int64_t kMaxPoints = 600;
  static constexpr std::int64_t kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 86400};
  // Takes the first step that fits. For a span of 3600 s, 5 s would give 721 points and 10 s gives
  // 361, so 10 is used. If none fits, the largest stays and is doubled below until it does.
  for (std::int64_t s : kSteps) {
    step = s;
    if ((last - first) / s + 1 <= kMaxPoints) break;
  }
  while ((last - first) / step + 1 > kMaxPoints) step *= 2;
  // Aligns the start down to a multiple of the step, so that points fall on round times: 103 with
  // a step of 5 starts at 100. Adding the step before the second remainder keeps this right for
  // negative seconds: -3 starts at -5.
  const std::int64_t start = first - ((first % step) + step) % step;
  auto it = seconds_.begin();
  for (std::int64_t t = start; t <= last; t += step) {
    Point p;
    p.start = t;
    std::uint64_t calls = 0;
    std::vector<std::int64_t> d;
    // The iterator is never reset: seconds_ is ordered and the steps follow each other without
    // gaps, so each second is added to exactly one point. A step without events leaves the loop at
    // once and gives a point with 0 qps.
    for (; it != seconds_.end() && it->first < t + step; ++it) {
      calls += it->second.calls;
      // The raw durations are merged, since the p99 of a wide step cannot be worked out from the
      // p99 of its seconds.
      d.insert(d.end(), it->second.durations.begin(), it->second.durations.end());
    }
    p.qps = static_cast<double>(calls) / static_cast<double>(step);
    // Without a reply in the step p99 keeps its default of -1, which Svg takes as a gap.
    if (!d.empty()) {
      std::sort(d.begin(), d.end());
      p.p99 = percentile(d, 99);
    }
    points.push_back(p);
  }
  return points;
}

namespace {

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A file name need not be UTF-8; an XML document must be.
      const std::size_t n = mongo::Utf8SequenceLength(s, i);
      if (n == 0) {
        // The UTF-8 bytes of U+FFFD, the replacement character; only the one bad byte is skipped
        // and decoding resumes at the next.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s, i, n);
        // One less than the sequence length, as the loop adds the last step itself.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// 1, 2 or 5 times a power of ten, at least `v`: the top of an axis.
double niceCeil(double v) {
  // Zero has no logarithm, and the result is used as a divisor when values are scaled, so an
  // all-zero series gets an axis up to 1.
  if (v <= 0) return 1;
  // The power of ten at or below `v`: for 37 this is 10, and of 10, 20 and 50 the first to reach
  // 37 is 50.
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= v) return m * p;
  }
  return 10 * p;
}

std::string number(double v) {
  char buf[32];
  // Whole numbers are printed in full, others with three significant digits: 830 stays "830" and
  // 0.25 stays "0.25".
  if (v == std::floor(v) && std::fabs(v) < 1e12) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", v);
  }
  return buf;
}

std::string hms(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string Timeline::Svg(const std::string& title) const {
  constexpr double kWidth = 960, kLeft = 80, kRight = 50, kPlotW = kWidth - kLeft - kRight;
  constexpr double kPanelH = 170;
  // Top edges of the two panels. Index 0 is queries per second and 1 is latency, here as in `top`,
  // `names` and the panel loop.
  constexpr double kTop[2] = {82, 330};
  std::int64_t step = 1;
  const auto points = Points(step);
  double maxQps = 0, maxP99 = 0;
  for (const auto& p : points) {
    maxQps = std::max(maxQps, p.qps);
    // Points without a p99 hold -1 and are left out; the others go from nanoseconds to
    // milliseconds, the unit of that axis.
    if (p.p99 >= 0) maxP99 = std::max(maxP99, static_cast<double>(p.p99) / 1e6);
  }
  const double top[2] = {niceCeil(maxQps), niceCeil(maxP99)};
  const std::string stepText = step == 1 ? "per second" : "per " + std::to_string(step) + " s";
  const char* names[2] = {"queries per second", "p99 latency (ms)"};

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"540\" viewBox=\"0 0 960 540\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"960\" height=\"540\" fill=\"white\"/>\n";
  out += "<text x=\"" + number(kLeft) + "\" y=\"24\" font-size=\"15\">" + xmlEscape(title) + "</text>\n";
  // Returns a complete document, and keeps front() and back() below from being called on an empty
  // vector.
  if (points.empty()) {
    out += "<text x=\"" + number(kLeft) + "\" y=\"60\">no events</text>\n</svg>\n";
    return out;
  }
  const std::int64_t first = points.front().start;
  const double span = static_cast<double>(points.back().start - first);
  auto x = [&](std::int64_t t) {
    // A single point has no span to divide by and is placed in the middle of the plot, at 80 + 415
    // = 495.
    return kLeft + (span > 0 ? kPlotW * static_cast<double>(t - first) / span : kPlotW / 2);
  };
  // The end shown is the last second the final step covers: a 10 s step starting at 12:00:00 ends
  // at 12:00:09.
  out += "<text x=\"" + number(kLeft) + "\" y=\"42\" fill=\"#555\">" + xmlEscape(hms(first)) + " to " +
         xmlEscape(hms(points.back().start + step - 1)) + " UTC, " + stepText + "</text>\n";
  for (int panel = 0; panel < 2; ++panel) {
    const double y0 = kTop[panel], y1 = kTop[panel] + kPanelH;
    // SVG's y grows downwards, so 0 lies on the bottom edge y1 and the axis top on y0.
    auto y = [&](double v) { return y1 - kPanelH * v / top[panel]; };
    out += "<g class=\"" + std::string(panel == 0 ? "qps" : "p99") + "\">\n";
    out += "<text x=\"" + number(kLeft) + "\" y=\"" + number(y0 - 8) + "\" font-weight=\"bold\">" + names[panel] +
           "</text>\n";
    out += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(y0) + "\" width=\"" + number(kPlotW) + "\" height=\"" +
           number(kPanelH) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    for (double f : {0.0, 0.5, 1.0}) {
      const double v = top[panel] * f;
      out += "<text x=\"" + number(kLeft - 6) + "\" y=\"" + number(y(v) + 4) + "\" text-anchor=\"end\">" + number(v) +
             "</text>\n";
      // Only the middle needs a line; the frame already marks the bottom and the top.
      if (f == 0.5) {
        out += "<line x1=\"" + number(kLeft) + "\" x2=\"" + number(kLeft + kPlotW) + "\" y1=\"" + number(y(v)) +
               "\" y2=\"" + number(y(v)) + "\" stroke=\"#ddd\"/>\n";
      }
    }
    // Time labels under each panel, at most six.
    const std::size_t every = std::max<std::size_t>(1, (points.size() + 5) / 6);
    // The stride is the point count divided by six, rounded up: 600 points are labelled every 100,
    // 7 points every 2.
    for (std::size_t i = 0; i < points.size(); i += every) {
      out += "<text x=\"" + number(x(points[i].start)) + "\" y=\"" + number(y1 + 16) +
             "\" text-anchor=\"middle\" fill=\"#555\">" + hms(points[i].start) + "</text>\n";
    }
    // A step without a reply has no p99: the line breaks there rather
    // than pretending it was zero. A point alone between breaks is a dot.
    const char* colour = panel == 0 ? "#1f77b4" : "#d62728";
    std::vector<std::pair<double, double>> run;
    // Writes out the unbroken stretch collected in `run` and empties it for the next one; with
    // nothing collected it writes nothing, so several gaps in a row do no harm.
    auto draw = [&] {
      char seg[96];
      if (run.size() == 1) {
        std::snprintf(seg, sizeof seg, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>\n", run[0].first,
                      run[0].second, colour);
        out += seg;
      } else if (run.size() > 1) {
        std::string d;
        for (std::size_t i = 0; i < run.size(); ++i) {
          // The first point moves the pen (M), the later ones draw to it (L), as in "M80.0 252.0
          // L495.0 167.0".
          std::snprintf(seg, sizeof seg, "%s%c%.1f %.1f", i ? " " : "", i ? 'L' : 'M', run[i].first, run[i].second);
          d += seg;
        }
        out += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
      }
      run.clear();
    };
    for (const auto& p : points) {
      if (panel == 1 && p.p99 < 0) {
        draw();
        continue;
      }
      const double v = panel == 0 ? p.qps : static_cast<double>(p.p99) / 1e6;
      run.emplace_back(x(p.start), y(v));
    }
    // The last stretch has no gap after it to trigger the drawing. The qps panel has no gaps at
    // all, so its whole line is drawn here.
    draw();
    out += "</g>\n";
  }
  out += "</svg>\n";
  return out;
}

}  // namespace qz::events
