/*
 * Ends the process after a termination signal. Handle copies the identity, client and clean-up out
 * of the mutex-guarded shared state, starts the event and the clean-up as two side tasks and waits
 * for both on one channel until a common deadline. The outcome becomes a short summary in the last
 * log line, and then the exit function runs. SetIdentity and SetCleanup have to come before the
 * signal to count, because Handle works on its copies.
 */
#include "agent/shutdown.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/settings.h"
#include "agent/supervise.h"
#include "api/checkin.h"
#include "core/channel.h"
#include "core/signals.h"
#include "core/task.h"
#include "log/log.h"

namespace qz::agent {

// Only opts is without the lock: the constructor writes it and nothing changes it afterwards.
struct SignalShutdown::Shared {
  Options opts;
  core::Mutex mu;
  std::string name QZ_GUARDED_BY(mu) = "qz-mongo-query";
  // The program's own until SetIdentity: a signal during start-up is
  // summed up with it too.
  std::string version QZ_GUARDED_BY(mu) = Settings().Version;
  std::uint64_t host QZ_GUARDED_BY(mu) = 0;
  std::shared_ptr<api::Client> client QZ_GUARDED_BY(mu);
  Cleanup cleanup QZ_GUARDED_BY(mu);
  bool handled QZ_GUARDED_BY(mu) = false;
};

SignalShutdown::SignalShutdown() : SignalShutdown(Options{}) {}

SignalShutdown::SignalShutdown(Options o) : sh_(std::make_shared<Shared>()) {
  if (!o.exit) {
    // _Exit runs no atexit handlers or static destructors, which could wait for, or pull state
    // from under, tasks that are still running. It need not flush stdio either, hence the explicit
    // fflush.
    o.exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  sh_->opts = std::move(o);
}

void SignalShutdown::SetIdentity(std::string name, std::string version, std::uint64_t host,
                                 std::shared_ptr<api::Client> client) {
  core::MutexLock l(sh_->mu);
  sh_->name = std::move(name);
  sh_->version = std::move(version);
  sh_->host = host;
  sh_->client = std::move(client);
}

void SignalShutdown::SetCleanup(Cleanup c) {
  core::MutexLock l(sh_->mu);
  sh_->cleanup = std::move(c);
}

bool SignalShutdown::InProgress() const {
  core::MutexLock l(sh_->mu);
  return sh_->handled;
}

void SignalShutdown::AwaitIfInProgress() const {
  if (!InProgress()) return;
  // The signal task's bound ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string SignalShutdown::SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(signal);
  }
}

namespace {

// Which of the two side tasks reported.
enum Done { kEventDone = 1, kCleanupDone = 2 };

}  // namespace

void SignalShutdown::Handle(int signal) {
  // Taken before the lock and the first log line, so that their time counts against the bound too.
  const auto deadline = std::chrono::steady_clock::now() + sh_->opts.bound;
  std::string name, version;
  std::uint64_t host = 0;
  std::shared_ptr<api::Client> client;
  Cleanup cleanup;
  {
    core::MutexLock l(sh_->mu);
    // A second signal, or the same one again, ends here while the first is still being worked on.
    if (sh_->handled) return;
    sh_->handled = true;
    name = sh_->name;
    version = sh_->version;
    host = sh_->host;
    client = sh_->client;
    cleanup = sh_->cleanup;
  }
  const std::string sigName = SignalName(signal);
  log::Printf("received signal %s, shutting down", sigName);

  // Room for one report from each side task, so one that finishes after the deadline can still
  // send without a reader. Shared ownership keeps the channel alive for it.
  auto done = std::make_shared<core::Channel<int>>(2);
  int waiting = 0;
  // A sender given in the options wins over the client. With neither, send stays empty and no
  // event task is started.
  const std::function<void(const std::string&)> send =
      sh_->opts.sendEvent ? sh_->opts.sendEvent
      : client ? std::function<void(const std::string&)>([client, host](const std::string& message) {
                   api::checkin::SendShutdownEvent(*client, host, message);
                 })
               : nullptr;
  if (send) {
    ++waiting;
    const std::string message = log::Sprintf("%s %s stopped: signal received (%s)", name, version, sigName);
    core::Go("shutdownEvent", [send, message, done] {
      try {
        send(message);
      } catch (...) {
        // A failed send is still a finished one; the summary says so.
      }
      done->Send(kEventDone);
    });
  }

  // The clean-up's outcome, written by its task before it reports.
  struct Outcome {
    CleanupState state;
    std::atomic<int> result{0};  // 1 clean, 2 dirty, 3 panic
  };
  auto outcome = std::make_shared<Outcome>();
  if (cleanup) {
    ++waiting;
    core::Go("exitCleanup", [cleanup, signal, outcome, done] {
      try {
        outcome->result = cleanup(signal, outcome->state) ? 1 : 2;
      } catch (const std::exception& e) {
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", e.what(), CurrentStack());
        outcome->result = 3;
      } catch (...) {
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", "unknown exception", CurrentStack());
        outcome->result = 3;
      }
      done->Send(kCleanupDone);
    });
  }

  bool eventDone = false, cleanupDone = false;
  while (waiting > 0) {
    int which = 0;
    // Both waits use the same deadline: with a bound of 5.5 s, an event that takes 4 s leaves the
    // clean-up at most 1.5 s more.
    if (done->RecvUntil(which, deadline) != core::RecvStatus::kOk) break;
    --waiting;
    if (which == kEventDone) eventDone = true;
    if (which == kCleanupDone) cleanupDone = true;
  }

  std::string summary = !send ? "[event:none]" : eventDone ? "[event:sent]" : "[event:timeout]";
  if (cleanup) {
    if (cleanupDone) {
      const int r = outcome->result.load();
      summary += r == 1 ? " [extra:clean]" : r == 2 ? " [extra:dirty]" : " [extra:panic]";
    } else {
      // The overrunning clean-up may still be changing its state, so the text is read through the
      // state's own lock.
      summary += " [extra:timeout:" + outcome->state.Text() + "]";
    }
  }

  const std::string fatal = core::GetFatalExitMsg();
  if (!fatal.empty()) {
    if (log::Enabled(log::FATAL)) {
      log::detail::emit(log::FATAL, log::SourceLoc::current(),
                        log::Sprintf("%s;\n%s version %s exiting on FATAL %s", fatal, name, version, summary));
    }
    sh_->opts.exit(1);
    // Reached only when the exit function returns, as a replaced one can; it keeps exit from being
    // called a second time with 0.
    return;
  }
  log::Printf("%s version %s exiting on %s %s", name, version, sigName, summary);
  sh_->opts.exit(0);
}

}  // namespace qz::agent
