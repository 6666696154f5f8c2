// A mutex whose users the compiler checks: members marked QZ_GUARDED_BY(mu)
// may only be touched with `mu` held, and functions marked QZ_REQUIRES(mu)
// only called so. Clang checks it (-Wthread-safety, on in clang builds);
// other compilers see plain locking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

#define QZ_CAPABILITY(x) QZ_THREAD_ANNOTATION(capability(x))
#define QZ_SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
#define QZ_GUARDED_BY(x) QZ_THREAD_ANNOTATION(guarded_by(x))
#define QZ_PT_GUARDED_BY(x) QZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define QZ_REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QZ_EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QZ_ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QZ_RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QZ_NO_THREAD_SAFETY_ANALYSIS QZ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qz::core {

class QZ_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QZ_ACQUIRE() { mu_.lock(); }
  void Unlock() QZ_RELEASE() { mu_.unlock(); }

  // Waits on `cv` until `done()` holds or `deadline` passes, with the lock
  // held by the caller before and after (released while waiting). True when
  // `done()` held.
  template <class Clock, class Pred>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock> deadline, Pred done)
      QZ_REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    const bool ok = cv.wait_until(lk, deadline, done);
    lk.release();  // still held: the caller's scope releases it
    return ok;
  }
  // The same without a deadline.
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred done) QZ_REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    cv.wait(lk, done);
    lk.release();
  }
  // One wait until notified or `deadline` (either may also wake early).
  template <class Clock>
  void WaitOnce(std::condition_variable& cv, std::chrono::time_point<Clock> deadline) QZ_REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    cv.wait_until(lk, deadline);
    lk.release();
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; may give it up and take it again inside.
class QZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QZ_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QZ_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QZ_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() QZ_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace qz::core
