// Metric values on their way to the aggregator: every periodic producer puts
// Samples on the one telemetry channel; the transport turns their points into
// Observations and encodes them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qz::telemetry {

// Type letters of a value.
constexpr std::uint8_t kCounter = 'c';     // amount for the interval just ended
constexpr std::uint8_t kCumulative = 'd';  // count since the agent started
constexpr std::uint8_t kGauge = 'g';       // a level
constexpr std::uint8_t kDuration = 't';    // nanoseconds (text protocol only)

struct Specimen {
  std::string Name;
  double Value = 0;
  std::uint8_t Type = kCounter;
};

struct Sample {
  std::uint64_t Host = 0;
  std::uint32_t Ts = 0;  // Unix seconds
  // Keyed by the specimen's Name.
  std::unordered_map<std::string, Specimen> Points;

  void Add(std::string name, double value, std::uint8_t type) {
    Specimen s{name, value, type};
    Points.insert_or_assign(std::move(name), std::move(s));
  }
};

struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  std::uint8_t Type = kCounter;
  std::uint32_t Ts = 0;
  double Rate = 0;  // not used by this agent
};

}  // namespace qz::telemetry
