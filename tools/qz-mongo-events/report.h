// The --report summary of qz-mongo-events: the events of every file grouped
// by query family (query id), ranked by the time the server spent on them.
// Fed and printed by the one printing thread; not shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mongo/event.h"

namespace qz::events {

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
    std::map<std::string, std::uint64_t> errors;  // code -> events
    std::map<std::string, std::uint64_t> databases, users, clients;
    qz::mongo::TimePoint first{}, last{};
    std::string digest;
  };
  std::map<std::uint64_t, Family> families_;
  std::uint64_t events_ = 0;
  std::uint64_t noReply_ = 0;
  qz::mongo::TimePoint first_{}, last_{};
};

}  // namespace qz::events
