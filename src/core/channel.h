// Bounded, closable channels: the only way the agent's tasks hand data to
// each other.
//
// A Channel<T> holds at most `capacity` items. Senders block while it is full,
// receivers while it is empty. Close() is idempotent and wakes everybody:
// later sends fail, receives drain what is left and then report kClosed.
// A capacity of 0 makes a rendezvous channel: Send returns only once a
// receiver has taken the item (or fails, keeping nothing queued, when the
// channel is closed first).
//
// Select() waits on the receive side of several channels at once, with an
// optional deadline, and tells which one fired; a closed channel fires too,
// so a loop can see the close. When several are ready at once the starting
// point is random, so no channel starves the others.
//
// Every member function may be called from any thread. Channels are shared
// between tasks by std::shared_ptr or by a reference whose owner outlives the
// tasks; the producer side closes (the consumer sees the close).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qz::core {

using Clock = std::chrono::steady_clock;

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kEmpty, kClosed };  // kEmpty also means "timed out"

constexpr int kSelectTimeout = -1;

namespace detail {

// One waiting Select(). Channels signal it when an item arrives or they
// close; the Select then polls its cases again. A Select fires exactly once:
// whoever claims it first (its own poll, or a TrySend handing an item straight
// to it) decides which case fired, so no item is taken twice or dropped.
// Lock order: a channel's mutex, then the waiter's; never the reverse.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;  // guarded by mu
  int fired = -1;         // guarded by mu; index of the case that fired

  void Signal() {
    std::lock_guard<std::mutex> lk(mu);
    signaled = true;
    cv.notify_one();
  }
  // True when `index` won; false when another case fired first.
  bool Claim(int index) {
    std::lock_guard<std::mutex> lk(mu);
    if (fired >= 0) return false;
    fired = index;
    return true;
  }
  int Fired() {
    std::lock_guard<std::mutex> lk(mu);
    return fired;
  }
};

// The queue of a channel: a ring that grows by doubling up to what the
// channel holds, so a busy channel allocates nothing per item (a deque
// allocates a node per item once items are large). Room beyond a few
// kilobytes is given back when the ring runs empty at least a second after
// it last grew: a burst must not pin memory in each of thousands of idle
// connection queues, and a busy channel that a consumer keeps emptying must
// not free and regrow its ring on every batch.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == cap_) grow();
    slots_[(head_ + size_) & (cap_ - 1)].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    if (size_ == 0) trim();
  }
  void pop_back() {
    --size_;
    slots_[(head_ + size_) & (cap_ - 1)].reset();
    if (size_ == 0) trim();
  }

 private:
  static constexpr std::size_t kKeepBytes = 4096;

  void trim() {
    if (cap_ * sizeof(std::optional<T>) <= kKeepBytes) return;
    if (std::chrono::steady_clock::now() - grown_ < std::chrono::seconds(1)) return;
    slots_.reset();
    cap_ = 0;
    head_ = 0;
  }

  void grow() {
    const std::size_t cap = cap_ == 0 ? 8 : cap_ * 2;
    auto next = std::make_unique<std::optional<T>[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) next[i].emplace(std::move(*slots_[(head_ + i) & (cap_ - 1)]));
    slots_ = std::move(next);
    cap_ = cap;
    head_ = 0;
    grown_ = std::chrono::steady_clock::now();
  }

  std::unique_ptr<std::optional<T>[]> slots_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::chrono::steady_clock::time_point grown_{};
};

}  // namespace detail

// The receive side of one channel inside a Select(). Internal to Select().
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // If the channel has an item (or is closed), claims `w` for `index` and
  // takes the item. Returns the index `w` fired with (which is another
  // case's when that one was claimed first), or -1 when nothing is ready.
  virtual int Poll(detail::SelectWaiter* w, int index) = 0;
  virtual void Register(detail::SelectWaiter* w, int index) = 0;
  virtual void Unregister(detail::SelectWaiter* w) = 0;
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room (or, for a rendezvous channel, until a
  // receiver took the item). False when the channel is or becomes closed
  // before the item was accepted; the item is then dropped.
  bool Send(const T& v) {
    T copy(v);
    return Send(std::move(copy));
  }
  bool Send(T&& v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_ && items_.size() >= slots()) {
      ++waiting_senders_;
      not_full_.wait(lk, [&] { return closed_ || items_.size() < slots(); });
      --waiting_senders_;
    }
    if (closed_) return false;
    push(lk, std::move(v));
    if (capacity_ > 0) return true;
    const std::uint64_t ticket = pushed_;
    taken_.wait(lk, [&] { return popped_ >= ticket || closed_; });
    if (popped_ >= ticket) return true;
    // Closed before anybody took it: withdraw the item, the send failed.
    items_.pop_back();
    --pushed_;
    if (waiting_senders_ > 0) not_full_.notify_one();
    return false;
  }

  // Never blocks. On kFull or kClosed `v` is left untouched with the caller.
  // A rendezvous channel accepts only when a receiver is waiting: a blocked
  // Recv/RecvUntil (which is bound to take the item) or a blocked Select,
  // to which the item is handed directly.
  SendStatus TrySend(T&& v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return SendStatus::kClosed;
    if (items_.size() >= slots()) return SendStatus::kFull;
    if (capacity_ == 0 && waiting_receivers_ == 0) {
      // A Select may still fire on another case and leave, so it counts as a
      // receiver only once it has been claimed for this channel.
      for (const auto& r : waiters_) {
        std::lock_guard<std::mutex> wl(r.waiter->mu);
        if (r.waiter->fired >= 0) continue;
        r.out->emplace(std::move(v));
        r.waiter->fired = r.index;
        r.waiter->cv.notify_one();
        return SendStatus::kOk;
      }
      return SendStatus::kFull;
    }
    push(lk, std::move(v));
    return SendStatus::kOk;
  }
  // Moves the items of `items`, in order, waiting for room as Send does;
  // each stretch of room is filled under one lock with one wake-up. Returns
  // how many were accepted: fewer when the channel is or becomes closed
  // (the items not accepted stay in `items` as they were).
  std::size_t SendBatch(std::vector<T>& items) {
    if (capacity_ == 0) {
      std::size_t n = 0;
      while (n < items.size() && Send(std::move(items[n]))) ++n;
      return n;
    }
    std::unique_lock<std::mutex> lk(mu_);
    std::size_t n = 0;
    while (n < items.size()) {
      if (!closed_ && items_.size() >= capacity_) {
        ++waiting_senders_;
        not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        --waiting_senders_;
      }
      if (closed_) break;
      n = pushSome(items, n);
    }
    return n;
  }

  // Never blocks: moves as many of `items`, in order, as there is room for
  // now; returns that count (the rest stay in `items`). A rendezvous
  // channel tries each as TrySend does.
  std::size_t TrySendBatch(std::vector<T>& items) {
    if (capacity_ == 0) {
      std::size_t n = 0;
      while (n < items.size() && TrySend(std::move(items[n])) == SendStatus::kOk) ++n;
      return n;
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return 0;
    return pushSome(items, 0);
  }

  SendStatus TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (items_.empty()) return std::nullopt;
    return pop();
  }

  // Blocks until at least one item arrives, then moves up to `max` queued
  // items to the end of `out` in one go (senders are woken once for all the
  // room made). Returns the count moved; 0 once closed and drained.
  std::size_t RecvBatch(std::vector<T>& out, std::size_t max) {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_receivers_;
      not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
      --waiting_receivers_;
    }
    return popSome(out, max);
  }

  // Never blocks: moves up to `max` queued items to the end of `out` under
  // one lock. Returns the count moved.
  std::size_t TryRecvBatch(std::vector<T>& out, std::size_t max) {
    std::lock_guard<std::mutex> lk(mu_);
    return popSome(out, max);
  }

  RecvStatus TryRecv(T& out) {
    std::lock_guard<std::mutex> lk(mu_);
    return tryPopLocked(out);
  }
  // As TryRecv, for item types without a default constructor.
  RecvStatus TryRecv(std::optional<T>& out) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!items_.empty()) {
      out.emplace(pop());
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  RecvStatus RecvUntil(T& out, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    not_empty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return tryPopLocked(out);
  }

  template <class Rep, class Period>
  RecvStatus RecvFor(T& out, std::chrono::duration<Rep, Period> d) {
    return RecvUntil(out, Clock::now() + d);
  }

  // Idempotent; wakes every blocked sender, receiver and Select.
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_.notify_all();
    for (const auto& r : waiters_) r.waiter->Signal();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return capacity_ == 0 ? 0 : items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // Internal to Select(); see SelectCase.
  int pollForSelect(detail::SelectWaiter* w, int index, std::optional<T>& out) {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.empty() && !closed_) return -1;
    // Claim before taking: if another case already fired, the item stays.
    if (!w->Claim(index)) return w->Fired();
    if (items_.empty()) {
      out.reset();
    } else {
      out.emplace(pop());
    }
    return index;
  }
  void registerWaiter(detail::SelectWaiter* w, int index, std::optional<T>* out) {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back({w, index, out});
  }
  void unregisterWaiter(detail::SelectWaiter* w) {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [w](const SelectReg& r) { return r.waiter == w; }),
                   waiters_.end());
  }

 private:
  struct SelectReg {
    detail::SelectWaiter* waiter;
    int index;
    std::optional<T>* out;
  };

  // A rendezvous channel still stages one item while its sender waits.
  std::size_t slots() const { return capacity_ == 0 ? 1 : capacity_; }

  void push(std::unique_lock<std::mutex>&, T&& v) {
    items_.push_back(std::move(v));
    ++pushed_;
    // Waking is a system call; skip it when nobody sleeps on the queue.
    if (waiting_receivers_ > 0) not_empty_.notify_one();
    for (const auto& r : waiters_) r.waiter->Signal();
  }

  // Moves up to `max` queued items to the end of `out`, the lock held;
  // wakes senders once for all the room made.
  std::size_t popSome(std::vector<T>& out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++popped_;
      ++n;
    }
    if (n > 0) {
      if (waiting_senders_ > 0) not_full_.notify_all();
      if (capacity_ == 0) taken_.notify_all();
    }
    return n;
  }

  // Moves items[from..] into the free room of a buffered channel; returns
  // the index after the last one moved. Wakes receivers once.
  std::size_t pushSome(std::vector<T>& items, std::size_t from) {
    std::size_t n = from;
    while (n < items.size() && items_.size() < capacity_) {
      items_.push_back(std::move(items[n]));
      ++pushed_;
      ++n;
    }
    if (n > from) {
      if (waiting_receivers_ > 0) not_empty_.notify_all();
      for (const auto& r : waiters_) r.waiter->Signal();
    }
    return n;
  }

  T pop() {
    T v = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    if (waiting_senders_ > 0) not_full_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  RecvStatus tryPopLocked(T& out) {
    if (!items_.empty()) {
      out = pop();
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_;
  detail::Ring<T> items_;
  std::vector<SelectReg> waiters_;
  // Blocked Recv/RecvUntil calls; each takes an item before it leaves if one
  // is there, so a rendezvous TrySend may hand an item to them.
  std::size_t waiting_receivers_ = 0;
  // Senders blocked on a full queue; pops notify only when there are some.
  std::size_t waiting_senders_ = 0;
  std::uint64_t pushed_ = 0, popped_ = 0;
  bool closed_ = false;
};

// Receive case: after Select() returns its index, `out` holds the item, or
// is empty when the channel was closed and drained.
template <class T>
class RecvCase final : public SelectCase {
 public:
  RecvCase(Channel<T>& ch, std::optional<T>& out) : ch_(ch), out_(out) {}
  int Poll(detail::SelectWaiter* w, int index) override { return ch_.pollForSelect(w, index, out_); }
  void Register(detail::SelectWaiter* w, int index) override { ch_.registerWaiter(w, index, &out_); }
  void Unregister(detail::SelectWaiter* w) override { ch_.unregisterWaiter(w); }

 private:
  Channel<T>& ch_;
  std::optional<T>& out_;
};

template <class T>
RecvCase<T> OnRecv(Channel<T>& ch, std::optional<T>& out) {
  return RecvCase<T>(ch, out);
}

// Waits for the first of `cases` to fire; returns its index, or
// kSelectTimeout when `deadline` passes first. No deadline waits forever.
int SelectImpl(SelectCase* const* cases, std::size_t n, std::optional<Clock::time_point> deadline);

template <class... Cases>
int Select(Cases&&... cases) {
  std::array<SelectCase*, sizeof...(Cases)> arr{&cases...};
  return SelectImpl(arr.data(), arr.size(), std::nullopt);
}

template <class... Cases>
int SelectUntil(Clock::time_point deadline, Cases&&... cases) {
  std::array<SelectCase*, sizeof...(Cases)> arr{&cases...};
  return SelectImpl(arr.data(), arr.size(), deadline);
}

// For a consumer that is not in a hurry (counters, registrations): after it
// took `taken` items from `ch` in one go. A consumer quicker than a busy
// producer sleeps and is woken once per item, two system calls and a
// context switch each; when the batch shows a busy producer that is far from
// filling the queue, a short pause lets the next batch build up instead.
// The pause is shorter for a small queue, which a burst fills long before
// 500 us are up and whose producer would then wait out the rest (64
// connection events in a storm of short connections: the capture thread
// stood still most of the time).
template <class T>
void PaceConsumer(const Channel<T>& ch, std::size_t taken) {
  if (taken >= 2 && taken < ch.Capacity() / 4) {
    const std::size_t us = std::clamp<std::size_t>(ch.Capacity() / 2, 20, 500);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

}  // namespace qz::core
