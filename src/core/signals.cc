#include "core/signals.h"

#include <signal.h>

#include <condition_variable>
#include <utility>

#include "core/sync.h"
#include "core/task.h"

namespace qz::core {

sigset_t StandardSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStandardSignals() {
  const sigset_t set = StandardSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct SignalWatch::State {
  mutable Mutex mu;
  std::condition_variable cv;  // the watcher has published its thread
  bool started QZ_GUARDED_BY(mu) = false;
  bool stopped QZ_GUARDED_BY(mu) = false;
  std::string fatalExitMsg QZ_GUARDED_BY(mu);
  bool watching QZ_GUARDED_BY(mu) = false;
  pthread_t watcher QZ_GUARDED_BY(mu){};
  Task watcherTask QZ_GUARDED_BY(mu);
  // Offers take mu, so the queue and the message share one lock; receivers
  // wait on the queue alone.
  Channel<int> queue{1};

  bool offer(int signal) {
    MutexLock lk(mu);
    if (stopped) return false;
    return queue.TrySend(signal) == SendStatus::kOk;
  }

  static void watch(const std::shared_ptr<State>& st) {
    const sigset_t set = StandardSignals();
    // Already blocked since birth (see Start); sigwait needs it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
      MutexLock lk(st->mu);
      st->watcher = pthread_self();
      st->watching = true;
      st->cv.notify_all();
    }
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        MutexLock lk(st->mu);
        if (st->stopped) return;
      }
      (void)st->offer(sig);  // a pending signal already ends the process: drop this one
    }
  }
};

SignalWatch::SignalWatch() : state_(std::make_shared<State>()) {}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Start() {
  State& st = *state_;
  MutexLock lk(st.mu);
  if (st.started) throw Panic("HandleStandardSignals called twice");
  st.started = true;
  if (st.stopped) return;
  // The watcher must never run with the signals open: it is created while
  // they are blocked here, and inherits that.
  const sigset_t set = StandardSignals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  st.watcherTask = Task("signals", [s = state_] { State::watch(s); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  st.mu.Wait(st.cv, [&st]() QZ_REQUIRES(st.mu) { return st.watching; });
}

void SignalWatch::Handle(const SignalHandler& handler) {
  Start();
  for (;;) {
    std::optional<int> sig = state_->queue.Recv();
    if (!sig) return;
    handler(*sig);
  }
}

bool SignalWatch::Offer(int signal) { return state_->offer(signal); }

std::optional<int> SignalWatch::Next(Clock::time_point deadline) {
  int sig = 0;
  if (state_->queue.RecvUntil(sig, deadline) != RecvStatus::kOk) return std::nullopt;
  return sig;
}

bool SignalWatch::Raise(int signal) {
  MutexLock lk(state_->mu);
  if (!state_->watching || state_->stopped) return false;
  return pthread_kill(state_->watcher, signal) == 0;
}

void SignalWatch::Stop() {
  State& st = *state_;
  Task watcher;
  {
    MutexLock lk(st.mu);
    if (st.stopped) return;
    st.stopped = true;
    if (st.watching) {
      watcher = std::move(st.watcherTask);
      // Wakes the watcher from sigwait; it sees `stopped` and ends.
      pthread_kill(st.watcher, SIGHUP);
    }
  }
  st.queue.Close();
  watcher.Join();
}

std::string SignalWatch::FatalExitMsg() const {
  MutexLock lk(state_->mu);
  return state_->fatalExitMsg;
}

void SignalWatch::SetFatalExitMsg(std::string msg) {
  MutexLock lk(state_->mu);
  state_->fatalExitMsg = std::move(msg);
}

SignalWatch& ProcessSignals() {
  // Never destroyed: its watcher runs until the process ends.
  static SignalWatch* const watch = new SignalWatch();
  return *watch;
}

void HandleStandardSignals(const SignalHandler& handler) {
  ProcessSignals().Handle(handler);
  // The process's watch is never stopped, so its queue never closes.
  throw Panic("the signal queue closed");
}

bool SelfInterrupt() { return ProcessSignals().Offer(SIGINT); }

std::string GetFatalExitMsg() { return ProcessSignals().FatalExitMsg(); }

void SetFatalExitMsg(std::string msg) { ProcessSignals().SetFatalExitMsg(std::move(msg)); }

}  // namespace qz::core
