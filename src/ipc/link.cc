#include "ipc/link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/sync.h"
#include "core/task.h"
#include "ipc/common.h"
#include "ipc/gob.h"
#include "log/log.h"

namespace qz::ipc {

bool MulticloseChan::Close() {
  // fetch_add returns the count before the add, so of several concurrent callers just one sees 0
  // and goes on to close the channel. The count rises first, so whoever is woken by the channel
  // already finds Closed() true.
  if (exiting_.fetch_add(1) != 0) return false;
  ch_.Close();
  return true;
}

Conn::~Conn() { ::close(fd_); }

core::Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // After Close, a failing recv counts as end of input instead of an error. A result of 0 can
    // therefore mean either side ended the connection; callers ask Closed() to tell which.
    if (closed_.load()) return std::size_t{0};
    return core::Error(std::string("read: ") + std::strerror(errno), core::Code::kUnavailable);
  }
}

core::Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error; without it the default
    // SIGPIPE would end the process.
    const ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return core::Error(std::string("write: ") + std::strerror(errno), core::Code::kUnavailable);
    }
    // send may take only part of the data, so the loop goes on with the rest: if 300 of 1000 bytes
    // went out, the next call offers the remaining 700.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return core::Status::Ok();
}

void Conn::Close() {
  // Shut down rather than close: other tasks may still be inside a read or
  // a write on the descriptor, and must see it end, not a reused number.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Counts running functions; Wait returns when none runs.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // The count may rise again after this returns. Link calls Add only from its manager, so once the
  // manager's own Wait returns, the count stays at zero until the manager adds to it.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

core::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminating NUL needs the last byte.
  // That NUL comes from the zero-initialised addr, as the copy below takes only the characters.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return core::Error("invalid socket path length: " + path, core::Code::kInvalidArgument);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

core::Result<std::shared_ptr<Conn>> dial(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error(std::string("socket: ") + std::strerror(errno), core::Code::kUnavailable);
  // A peer that stopped accepting leaves its listen queue full, and a unix
  // connect then waits for room for as long as the send time-out allows:
  // bounded, so that the link (which dials under its lock) can still exit.
  // The connection itself then blocks as before.
  timeval bound{1, 0}, none{0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int e = errno;
    ::close(fd);
    return core::Error("dial unix " + path + ": " + std::strerror(e), core::Code::kUnavailable);
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::make_shared<Conn>(fd);
}

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string checkinName, Role role, std::vector<CommFunc> funcs, LinkOptions opt)
      : path_(std::move(path)),
        checkinName_(std::move(checkinName)),
        role_(role),
        opt_(std::move(opt)),
        exitRequest_(std::make_shared<MulticloseChan>("exitRequest")),
        exitCompleted_(std::make_shared<MulticloseChan>("exitCompleted")),
        intExit_(std::make_shared<MulticloseChan>(role == Role::kActive ? "intActive" : "intPassive")),
        managerDone_(std::make_shared<MulticloseChan>("managerDone")),
        funcs_(std::move(funcs)) {}

  LinkSignals Signals() const { return {exitRequest_, exitCompleted_}; }

  void Manage() {
    status(api::checkin::kStarted, "");
    if (role_ == Role::kActive) {
      active();
    } else {
      passive();
    }
    // The order matters: closing intExit_ wakes the watcher, which then waits for managerDone_.
    // The exited status is thus recorded before exitCompleted_ closes.
    intExit_->Close();
    status(api::checkin::kExited, "");
    managerDone_->Close();
  }

 private:
  void status(std::string_view s, const std::string& text) {
    if (opt_.checkins && !checkinName_.empty()) opt_.checkins->Update(checkinName_, s, text);
  }

  // Waits for the caller's exit request or the link's own end, then tears
  // the connection down and, once every function has returned, reports the
  // link stopped.
  void startWatcher() {
    core::Go("linkWatcher", [self = shared_from_this()] {
      std::optional<bool> a, b;
      (void)core::Select(core::OnRecv(self->exitRequest_->Ch(), a), core::OnRecv(self->intExit_->Ch(), b));
      // Closed before mu_ is taken. A manager that gets mu_ first leaves its new connection where
      // the teardown below finds it, and one that gets it later sees intExit_ closed and keeps
      // none.
      self->intExit_->Close();
      {
        core::MutexLock l(self->mu_);
        if (self->conn_) self->conn_->Close();
        if (self->prev_) self->prev_->Close();
        if (self->restart_) self->restart_->Close();
        // Wakes a manager blocked in accept4. The descriptor stays open here, since the manager
        // closes it after its loop.
        if (self->listenFd_ >= 0) ::shutdown(self->listenFd_, SHUT_RDWR);
      }
      self->wg_.Wait();
      // Fully stopped also means the manager has recorded its end.
      (void)self->managerDone_->Ch().Recv();
      self->exitCompleted_->Close();
    });
  }

  // Under mu_: a fresh restart signal and one task per remaining function.
  void runFunctions(const std::shared_ptr<Conn>& conn) QZ_REQUIRES(mu_) {
    restart_ = std::make_shared<MulticloseChan>(role_ == Role::kActive ? "restartActive" : "restartPassive");
    for (std::size_t i = 0; i < funcs_.size(); ++i) {
      // An empty slot belongs to a function that returned kCommFuncDone.
      if (!funcs_[i]) continue;
      // Counted before the task starts; if the task did this itself, Wait could return before it
      // had run.
      wg_.Add();
      // The task captures its own connection and restart signal, because conn_ and restart_ may
      // already point to the next ones when it ends.
      core::Go("linkFunc", [self = shared_from_this(), i, fn = funcs_[i], conn, restart = restart_] {
        CommFuncExitcode code;
        try {
          code = fn(conn, restart);
        } catch (const std::exception& e) {
          // A fault in one connection's function renews the connection
          // rather than ending the agent.
          log::Warnf("link function failed: %s", e.what());
          code = kCommFuncRestart;
        }
        self->finished(i, code, conn, restart);
      });
    }
  }

  void finished(std::size_t i, CommFuncExitcode code, const std::shared_ptr<Conn>& conn,
                const std::shared_ptr<MulticloseChan>& restart) {
    {
      core::MutexLock l(mu_);
      switch (code) {
        case kCommFuncRestart:
          conn->Close();
          restart->Close();
          break;
        case kCommFuncDone: {
          // The slot is emptied, not erased, since tasks still running hold indexes into funcs_.
          funcs_[i] = nullptr;
          bool all = true;
          for (const auto& f : funcs_) all = all && !f;
          // A passive manager sits in accept4 and would not notice that nothing is left to run, so
          // the link is ended from here. An active manager waits on wg_ and finds out through
          // pruneFunctions. With two functions, the first Done leaves one slot filled and changes
          // nothing; the second closes intExit_.
          if (all && role_ == Role::kPassive) intExit_->Close();
          break;
        }
        default:
          conn->Close();
          restart->Close();
          intExit_->Close();
          break;
      }
    }
    // Comes last and outside mu_, so that a manager woken by it finds the exit code already
    // applied.
    wg_.Done();
  }

  // Drops the functions that are done; true when none is left.
  bool pruneFunctions() {
    // Erasing shifts the indexes that running tasks hold, so call this only after wg_.Wait().
    core::MutexLock l(mu_);
    std::erase_if(funcs_, [](const CommFunc& f) { return !f; });
    return funcs_.empty();
  }

  void failure(const char* what, const std::string& err) {
    status(api::checkin::kError, err);
    // With warnEvery at 240, failures 240, 480 and so on are logged, while the check-in status
    // gets each one. ConnectAgents raises a warnEvery of 0 to 1, which keeps this modulo defined.
    if (++failures_ % opt_.warnEvery == 0) log::Warnf("%s %s", what, err);
    // Interruptible, so that an exit does not wait for the period.
    bool ignored;
    (void)intExit_->Ch().RecvFor(ignored, opt_.retryPeriod);
  }

  void active() {
    startWatcher();
    bool ran = false;
    for (;;) {
      // Blocks for as long as functions run on the current connection; on the first pass the count
      // is zero and it returns at once.
      wg_.Wait();
      if (pruneFunctions()) intExit_->Close();
      // A connection that broke is dialled again after the period, as a
      // failed dial is: a peer that accepts and closes at once must not
      // make this loop spin (and log) without pause.
      if (ran && !intExit_->Closed()) {
        bool ignored;
        (void)intExit_->Ch().RecvFor(ignored, opt_.retryPeriod);
      }
      // Cleared so that a failed dial pauses once, inside failure, and not a second time at the
      // top of the next pass.
      ran = false;
      std::shared_ptr<Conn> conn;
      core::Status err = core::Status::Ok();
      {
        core::MutexLock l(mu_);
        // Functions that all returned kCommFuncDone leave the connection open, so it is closed
        // here if the watcher has not done so yet.
        if (conn_) conn_->Close();
        conn_.reset();
        if (restart_) restart_->Close();
        if (!intExit_->Closed()) {
          auto c = dial(path_);
          if (c.ok()) {
            conn_ = *c;
          } else {
            err = c.status();
          }
        }
        conn = conn_;
      }
      // Tested before the dial result, so a link that is ending does not report a dial error. Past
      // this point a null conn means that the dial was tried and failed.
      if (intExit_->Closed()) break;
      if (!conn) {
        failure("error dialing connection:", err.message());
        continue;
      }
      status(api::checkin::kOK, "");
      core::MutexLock l(mu_);
      // Tested again under mu_: the functions either start before the watcher's teardown, which
      // then closes their connection and signal, or do not start. The lock ends with this pass, as
      // finished needs mu_ before the next Wait can return.
      if (conn_ == conn && !intExit_->Closed()) {
        runFunctions(conn);
        ran = true;
      }
    }
  }

  void listen() {
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash);
    if (dir.empty() || dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", path_);
    if (::unlink(path_.c_str()) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (!ec) {
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
      }
      if (ec) log::Fatalln("error creating run dir:", ec.message());
    }
    auto addr = unixAddress(path_);
    if (!addr.ok()) log::Fatalln(addr.message());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) log::Fatalln("listen unix", path_ + ":", std::strerror(errno));
    // Only the owner may talk to the agent: the mode is set before listen,
    // so that no one can connect while the socket still has the umask's.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::chmod(path_.c_str(), 0700) != 0 || ::listen(fd, 16) != 0) {
      const int e = errno;
      ::close(fd);
      log::Fatalln("listen unix", path_ + ":", std::strerror(e));
    }
    core::MutexLock l(mu_);
    listenFd_ = fd;
  }

  void passive() {
    // listen comes first so that listenFd_ is set by the time the watcher may have to shut it
    // down.
    listen();
    startWatcher();
    while (!intExit_->Closed()) {
      int lfd;
      {
        core::MutexLock l(mu_);
        // The functions of the current connection keep running during the accept, and prev_
        // remembers that connection so it can be closed once accept4 returns.
        prev_ = conn_;
        lfd = listenFd_;
      }
      // Counts the accept as running work, so the watcher's Wait also covers the handling of its
      // result. mu_ is not held meanwhile, because finished and the watcher need it.
      wg_.Add();
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      const int acceptErr = errno;
      std::shared_ptr<Conn> conn;
      {
        core::MutexLock l(mu_);
        if (fd >= 0) {
          conn = std::make_shared<Conn>(fd);
          if (intExit_->Closed()) {
            conn->Close();
          } else {
            conn_ = conn;
          }
        }
        // The newest connection replaces the previous one, whose functions end.
        if (prev_) prev_->Close();
        if (restart_) restart_->Close();
      }
      // Must precede the Wait below, which would otherwise wait for the manager's own count.
      wg_.Done();
      wg_.Wait();
      if (pruneFunctions()) intExit_->Close();
      if (intExit_->Closed()) break;
      if (fd < 0) {
        failure("error accepting connection:", std::strerror(acceptErr));
        continue;
      }
      status(api::checkin::kOK, "");
      core::MutexLock l(mu_);
      runFunctions(conn);
    }
    core::MutexLock l(mu_);
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      // Reset under mu_, so that a watcher arriving later does not shut down a descriptor number
      // that has been reused.
      listenFd_ = -1;
    }
  }

  const std::string path_, checkinName_;
  const Role role_;
  const LinkOptions opt_;
  const std::shared_ptr<MulticloseChan> exitRequest_, exitCompleted_, intExit_, managerDone_;
  core::Mutex mu_;
  std::vector<CommFunc> funcs_ QZ_GUARDED_BY(mu_);
  std::shared_ptr<Conn> conn_ QZ_GUARDED_BY(mu_), prev_ QZ_GUARDED_BY(mu_);
  std::shared_ptr<MulticloseChan> restart_ QZ_GUARDED_BY(mu_);
  int listenFd_ QZ_GUARDED_BY(mu_) = -1;
  WaitGroup wg_;
  std::uint64_t failures_ = 0;  // over the link's life; the manager's only
};

}  // namespace

LinkSignals ConnectAgents(const std::string& path, const std::string& checkinName, Role role, Starter starter,
                          std::vector<CommFunc> funcs, LinkOptions opt) {
  if (opt.warnEvery == 0) opt.warnEvery = 1;
  if (funcs.empty()) {
    LinkSignals s{std::make_shared<MulticloseChan>("exitRequest"), std::make_shared<MulticloseChan>("exitCompleted")};
    s.exitCompleted->Close();
    return s;
  }
  auto link = std::make_shared<Link>(path, checkinName, role, std::move(funcs), std::move(opt));
  auto manager = [link] { link->Manage(); };
  if (starter) {
    // The signals are returned only after the starter returns, so a starter that ran the manager
    // inline would hold the caller until the link ended.
    starter(manager);
  } else {
    core::Go("linkManager", manager);
  }
  return link->Signals();
}

std::string MetricsSocketPath(const std::string& runDir, const std::string& metricsAgentName, std::uint64_t hostId) {
  return CleanPath(runDir + "/" + metricsAgentName + "_" + std::to_string(hostId) + "/ipc");
}


namespace {

// A check-in handle without time-out, or none.
std::shared_ptr<api::checkin::State> handle(const std::shared_ptr<api::checkin::Registry>& checkins,
                                            const std::string& name) {
  if (!checkins) return nullptr;
  auto h = checkins->Start(name);
  h->Warn("");
  return h;
}

}  // namespace

CommFunc ForwardSamples(std::shared_ptr<core::Channel<api::QuerySample>> samples,
                        std::shared_ptr<api::checkin::Registry> checkins) {
  return [samples, checkins](std::shared_ptr<Conn> conn, std::shared_ptr<MulticloseChan> restart) {
    auto h = handle(checkins, "forwardSamples");
    api::checkin::ExitGuard exitGuard(h);
    // A new stream per connection: it starts with the type definitions.
    SampleEncoder enc;
    const GobWriter write = [&conn](std::string_view b) { return conn->Write(b); };
    for (;;) {
      std::optional<api::QuerySample> sample;
      std::optional<bool> stop;
      // The restart signal is watched because this function touches the connection only when a
      // sample arrives; while idle it would not notice that the other function saw the connection
      // break.
      if (core::Select(core::OnRecv(restart->Ch(), stop), core::OnRecv(*samples, sample)) == 0) {
        return kCommFuncRestart;
      }
      // An empty sample means the channel was closed, which ends the whole link.
      if (!sample) return kCommFuncExit;
      if (auto st = enc.Encode(*sample, write); !st.ok()) {
        // Torn down by the link itself (another function's restart, an exit):
        // not a fault of the peer.
        if (conn->Closed()) return kCommFuncRestart;
        if (h) h->Error(st.message());
        log::Warnf("error encoding sample: %s", st.message());
        return kCommFuncRestart;
      }
      if (h) h->Ok();
    }
  };
}

CommFunc CollectServerVars(std::shared_ptr<core::Channel<MetricAgentData>> connInfo,
                           std::shared_ptr<api::checkin::Registry> checkins) {
  // The restart signal is left unnamed: closing the connection is what ends a blocked Read here.
  return [connInfo, checkins](std::shared_ptr<Conn> conn, std::shared_ptr<MulticloseChan>) {
    auto h = handle(checkins, "collectServerVars");
    api::checkin::ExitGuard exitGuard(h);
    MetricDecoder dec;
    std::string buf(64 * 1024, '\0');
    auto fail = [&](const std::string& err) {
      // Torn down by the link itself: not a fault of the peer.
      if (conn->Closed()) return kCommFuncRestart;
      if (h) h->Error(err);
      log::Warnf("error reading server vars: %s", err);
      return kCommFuncRestart;
    };
    for (;;) {
      // Asked before each read, so that all records contained in one received block are delivered
      // before more bytes are fed.
      auto rec = dec.Next();
      if (!rec.ok()) return fail(rec.message());
      if (!*rec) {
        auto n = conn->Read(buf.data(), buf.size());
        if (!n.ok()) return fail(n.message());
        if (*n == 0) return fail("EOF");
        dec.Feed(std::string_view(buf.data(), *n));
        continue;
      }
      const MetricAgentData& d = **rec;
      if (d.Type != 0 && connInfo) (void)connInfo->Send(d);
      if (h) h->Ok();
    }
  };
}

void ConnectToMetrics(std::shared_ptr<core::Channel<api::QuerySample>> samples,
                      std::shared_ptr<core::Channel<bool>> linkEnded, const MetricsLinkConfig& cfg,
                      std::shared_ptr<core::Channel<MetricAgentData>> connInfo,
                      std::function<void(std::shared_ptr<MulticloseChan>)> exitRequest) {
  std::vector<CommFunc> funcs{CollectServerVars(std::move(connInfo), cfg.checkins)};
  if (samples) funcs.push_back(ForwardSamples(std::move(samples), cfg.checkins));
  LinkOptions opt = cfg.link;
  opt.checkins = cfg.checkins;
  LinkSignals s = ConnectAgents(cfg.socketPath, "connectToMetrics", Role::kActive, cfg.starter, std::move(funcs), opt);
  // Handed out before the wait below, which lasts until the link has stopped; later the caller
  // would have no use for it.
  if (exitRequest) exitRequest(s.exitRequest);
  (void)s.exitCompleted->Ch().Recv();
  if (linkEnded) (void)linkEnded->Send(true);
}

}  // namespace qz::ipc
