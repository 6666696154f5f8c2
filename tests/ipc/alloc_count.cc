// Global allocation counting for the ipc tests: the gob encoder must not
// allocate once warm. Counting is off unless a test turns it on.
#include <atomic>
#include <cstdlib>
#include <new>

namespace qz::ipc::allocs {
std::atomic<bool> gCountAllocs{false};
std::atomic<long> gAllocs{0};
}  // namespace qz::ipc::allocs

void* operator new(std::size_t n) {
  if (qz::ipc::allocs::gCountAllocs.load(std::memory_order_relaxed)) {
    qz::ipc::allocs::gAllocs.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
