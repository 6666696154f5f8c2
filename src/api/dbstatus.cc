/*
 * Keeps the latest checkpoint's time under a mutex and compares its age strictly with kAliveFor:
 * at exactly 15 seconds the mark is dead.
 */
#include "api/dbstatus.h"

#include <utility>

namespace qz::api {

DbStatus::DbStatus(Clock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

void DbStatus::SetCheckPoint() {
  const auto now = clock_();
  core::MutexLock l(mu_);
  checkPoint_ = now;
}

bool DbStatus::IsAlive() const {
  const auto now = clock_();
  core::MutexLock l(mu_);
  return checkPoint_ && now - *checkPoint_ < kAliveFor;
}

}  // namespace qz::api
