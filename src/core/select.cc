#include <random>
#include <thread>

#include "core/channel.h"

namespace qz::core {

namespace {

// Where a Select starts polling. Random per call and per thread: a shared
// rotating counter lets selects that run in lockstep (two consumers, or one
// loop alternating between two selects) always start at the same case and
// starve the others; a thread-local generator also avoids a contended counter.
std::size_t startIndex(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() % n;
}

// Polls every case once, beginning at `start`; the index `w` fired with, or -1.
int pollAll(SelectCase* const* cases, std::size_t n, std::size_t start, detail::SelectWaiter& w) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const int fired = cases[i]->Poll(&w, static_cast<int>(i));
    if (fired >= 0) return fired;
  }
  return -1;
}

}  // namespace

int SelectImpl(SelectCase* const* cases, std::size_t n, std::optional<Clock::time_point> deadline) {
  if (n == 0) {
    if (deadline) std::this_thread::sleep_until(*deadline);
    return kSelectTimeout;
  }
  const std::size_t start = startIndex(n);
  detail::SelectWaiter waiter;

  // Nobody else knows the waiter yet, so the claim inside Poll is uncontended.
  int fired = pollAll(cases, n, start, waiter);
  if (fired >= 0) return fired;

  for (std::size_t i = 0; i < n; ++i) cases[i]->Register(&waiter, static_cast<int>(i));
  for (;;) {
    // Registered before polling, so an item arriving in between signals us.
    fired = pollAll(cases, n, start, waiter);
    if (fired >= 0) break;
    std::unique_lock<std::mutex> lk(waiter.mu);
    const auto ready = [&] { return waiter.signaled || waiter.fired >= 0; };
    if (deadline) {
      if (!waiter.cv.wait_until(lk, *deadline, ready)) break;  // the final check below still runs
    } else {
      waiter.cv.wait(lk, ready);
    }
    if (waiter.fired >= 0) break;  // a TrySend handed us an item
    waiter.signaled = false;
  }
  for (std::size_t i = 0; i < n; ++i) cases[i]->Unregister(&waiter);
  // Unregistered now, so the outcome is final. A rendezvous TrySend may have
  // handed over an item after the last poll; that counts as fired. Otherwise
  // look once more in case an item raced the deadline.
  fired = waiter.Fired();
  if (fired < 0) fired = pollAll(cases, n, start, waiter);
  return fired < 0 ? kSelectTimeout : fired;
}

}  // namespace qz::core
