#include "report.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace qz::events {
namespace {

// How many distinct databases, users and clients a block lists; the rest
// are summed as "others".
constexpr std::size_t kTopValues = 3;
// The digest of a large document (an insert of many fields) would fill the
// screen: the example is cut here.
constexpr std::size_t kExampleChars = 160;

// A latency with the unit that keeps it short: 850 µs, 12.4 ms, 2.31 s.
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
  std::size_t cols = 0;
  for (unsigned char c : s) cols += (c & 0xc0) != 0x80;
  return cols >= width ? s : std::string(width - cols, ' ') + s;
}

std::string utc(qz::mongo::TimePoint t) {
  using namespace std::chrono;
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
  std::size_t rank = (sorted.size() * static_cast<std::size_t>(p) + 99) / 100;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// The client host: the port changes with every connection, so counting
// "address:port" would split one application into many entries.
std::string clientHost(const std::string& origin) {
  const auto colon = origin.rfind(':');
  if (colon == std::string::npos) return origin;
  std::string host = origin.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// "shop 10, billing 3, +2 others 4": the most frequent first.
std::string topValues(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i >= kTopValues) {
      rest += v[i].second;
      continue;
    }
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

}  // namespace

void Report::Add(const qz::mongo::QueryEvent& e) {
  Family& f = families_[e.QueryID()];
  const auto ts = e.Timestamp();
  if (f.calls == 0) {
    f.id = e.QueryID();
    f.digest = e.Digest();
    f.first = f.last = ts;
  }
  f.first = std::min(f.first, ts);
  f.last = std::max(f.last, ts);
  if (events_ == 0) first_ = last_ = ts;
  first_ = std::min(first_, ts);
  last_ = std::max(last_, ts);
  ++events_;
  ++f.calls;
  // The decoder leaves the duration at zero when no reply came (an
  // unacknowledged write, killCursors): such a request is not a fast one.
  if (e.Duration().count() == 0) {
    ++f.noReply;
    ++noReply_;
  } else {
    f.durations.push_back(e.Duration().count());
    f.total += e.Duration().count();
  }
  if (!e.Error().empty()) ++f.errors[e.Error()];
  ++f.databases[e.Database()];
  ++f.users[e.User()];
  ++f.clients[clientHost(e.Origin())];
}

std::string Report::Render(const std::vector<std::string>& files) const {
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
    std::vector<std::int64_t> d = f->durations;
    std::sort(d.begin(), d.end());
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(f->id));
    char head[160];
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
    out += "  seen      " + utc(f->first) + " to " + utc(f->last) + " UTC\n";
    out += "  databases " + topValues(f->databases) + "\n";
    out += "  users     " + topValues(f->users) + "\n";
    out += "  clients   " + topValues(f->clients) + "\n";
    std::string example = f->digest;
    for (auto& c : example) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    if (example.size() > kExampleChars) {
      std::size_t cut = kExampleChars;
      // Not in the middle of a UTF-8 sequence.
      while (cut > 0 && (static_cast<unsigned char>(example[cut]) & 0xc0) == 0x80) --cut;
      example = example.substr(0, cut) + "...";
    }
    out += "  example   " + example + "\n";
  }
  return out;
}

}  // namespace qz::events
