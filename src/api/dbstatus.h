// The database-alive mark: whether the monitored server showed signs of life
// recently. Whoever sees the server answer sets a checkpoint; the parts that
// report on the database ask IsAlive.
//
// The agent owns one and hands it down. Any thread may call either function.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/sync.h"

namespace qz::api {

class DbStatus {
 public:
  // Monotonic, so a wall-clock step neither revives nor kills the mark;
  // injectable for tests.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kAliveFor{15};

  explicit DbStatus(Clock clock = nullptr);

  void SetCheckPoint();
  // Less than kAliveFor since the last checkpoint; false before the first.
  bool IsAlive() const;

 private:
  const Clock clock_;
  mutable core::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> checkPoint_ QZ_GUARDED_BY(mu_);
};

}  // namespace qz::api
