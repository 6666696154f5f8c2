// The trackers of one process: which run, and what they saw in all.
#include <exception>

#include "log/log.h"
#include "tcp/sniffer.h"

namespace qz::tcp {

void TrackerRegistry::add(const std::string& device, TcpConnectionSniffer* t) {
  core::MutexLock lk(mu_);
  running_[device] = t;
}

void TrackerRegistry::remove(const std::string& device, const TcpConnectionSniffer* t) {
  core::MutexLock lk(mu_);
  auto it = running_.find(device);
  if (it != running_.end() && it->second == t) running_.erase(it);
}

bool TrackerRegistry::running(const std::string& device, const TcpConnectionSniffer* t) const {
  core::MutexLock lk(mu_);
  auto it = running_.find(device);
  return it != running_.end() && it->second == t;
}

void TrackerRegistry::StopAll() {
  // Under the lock, so that no tracker is destroyed while it is told to stop
  // (a tracker leaves the registry before it goes).
  core::MutexLock lk(mu_);
  for (auto& [device, t] : running_) {
    try {
      t->Stop();
    } catch (const std::exception& e) {
      log::Warnln("nukeAllSniffers:", device, e.what());
    } catch (...) {
      log::Warnln("nukeAllSniffers:", device);
    }
  }
}

GlobalStats TrackerRegistry::Totals() const {
  return {requestBytes_.load(std::memory_order_relaxed), responseBytes_.load(std::memory_order_relaxed)};
}

}  // namespace qz::tcp
