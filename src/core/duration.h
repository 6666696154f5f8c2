// Durations as the agent's option listings and log lines write them:
// "1h0m0s", "1m30s", "1.5s", "2ms", "250µs", "0s".
#pragma once

#include <chrono>
#include <string>

namespace qz::core {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qz::core
