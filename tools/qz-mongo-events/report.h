// The --report summary of qz-mongo-events: the events of every file grouped
// by query family (query id), ranked by the time the server spent on them,
// and the per-second timeline behind --chart. Fed and printed by the one
// printing thread; not shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mongo/event.h"

namespace qz::events {

// A latency with the unit that keeps it short: 850 µs, 12.4 ms, 2.31 s.
std::string FormatLatency(std::int64_t ns);
// A byte count with the unit that keeps it short: 512 B, 1.5 KiB, 3.2 MiB.
std::string FormatBytes(double bytes);
// "11000 DuplicateKey": the code with the server's name for it, or the
// usual name of a well-known code when the server sent none (older servers,
// legacy replies, write errors); the code alone when neither is known.
std::string ErrorText(const std::string& code, const std::string& serverName);

class Report {
 public:
  void Add(const qz::mongo::QueryEvent& e);
  // The whole report as text, fixed-width, for a terminal.
  std::string Render(const std::vector<std::string>& files) const;

 private:
  struct Family {
    std::uint64_t id = 0;
    std::uint64_t calls = 0;
    std::uint64_t noReply = 0;
    std::vector<std::int64_t> durations;  // ns, replied events only
    std::int64_t total = 0;               // ns
    std::uint64_t requestBytes = 0, replyBytes = 0, maxRequest = 0, maxReply = 0;
    std::map<std::string, std::uint64_t> errors;  // ErrorText -> events
    std::map<std::string, std::uint64_t> databases, users, clients;
    qz::mongo::TimePoint first{}, last{};
    std::string digest;
  };
  std::map<std::uint64_t, Family> families_;
  std::uint64_t events_ = 0;
  std::uint64_t noReply_ = 0;
  qz::mongo::TimePoint first_{}, last_{};
};

// Queries per second and their 99th percentile latency over capture time,
// drawn as an SVG chart. Long captures are summed into wider steps so the
// chart keeps a readable number of points.
class Timeline {
 public:
  void Add(const qz::mongo::QueryEvent& e);
  bool empty() const { return seconds_.empty(); }
  // The chart, titled `title`; an empty chart says that there were no events.
  std::string Svg(const std::string& title) const;

  struct Point {
    std::int64_t start = 0;  // unix seconds
    double qps = 0;
    std::int64_t p99 = -1;   // ns; -1 when no request of the step had a reply
  };
  // The points drawn: one per step of `step` seconds from the first event's
  // second to the last one's, steps without events included.
  std::vector<Point> Points(std::int64_t& step) const;

 private:
  struct Second {
    std::uint64_t calls = 0;
    std::vector<std::int64_t> durations;
  };
  std::map<std::int64_t, Second> seconds_;
};

}  // namespace qz::events
