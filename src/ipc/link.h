// A reconnecting link between two agents over one unix stream socket.
//
// ConnectAgents runs a set of per-connection functions (CommFunc) on the
// link's current connection, in either role: active (dial the socket, and
// dial again 250 ms after a failure or when the connection breaks) or
// passive (listen, and let the newest incoming connection replace the
// previous one). Every new connection runs every remaining function afresh
// with a fresh restart signal; a function's exit code decides whether the
// connection is renewed, the function is dropped, or the link ends.
//
// Threads: the manager, a watcher that turns an exit request into closing
// the connection, and one task per function per connection. The manager's
// mutex guards the connections and the current restart signal; signals may
// be closed by any party, only the first close counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin.h"
#include "api/records.h"
#include "core/channel.h"
#include "core/result.h"
#include "tcp/handler.h"

namespace qz::ipc {

using tcp::MetricAgentData;

enum CommFuncExitcode : std::uint8_t {
  kCommFuncRestart = 0,  // renew the connection; every function runs again on the next
  kCommFuncDone = 1,     // this function is finished for good; the others go on
  kCommFuncExit = 2,     // end the whole link (so does any other value)
};

// A signal that several parties may close; only the first close has an
// effect. Wait on Ch() (it never carries a value, it only closes).
class MulticloseChan {
 public:
  explicit MulticloseChan(std::string name) : name_(std::move(name)) {}
  // True for the call that closed it.
  bool Close();
  bool Closed() const { return exiting_.load() != 0; }
  core::Channel<bool>& Ch() { return ch_; }
  const std::string& Name() const { return name_; }

 private:
  core::Channel<bool> ch_{0};
  std::atomic<std::uint32_t> exiting_{0};
  const std::string name_;
};

// One connection of the link. Close may come from any thread and makes
// reads and writes in progress return; the descriptor itself is released
// with the last reference.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to `n` bytes; 0 at the end of input (or after Close).
  core::Result<std::size_t> Read(char* buf, std::size_t n);
  // All of `data`, or an error.
  core::Status Write(std::string_view data);
  void Close();
  bool Closed() const { return closed_.load(); }
  int Fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

using CommFunc = std::function<CommFuncExitcode(std::shared_ptr<Conn> conn, std::shared_ptr<MulticloseChan> restart)>;

enum class Role { kActive, kPassive };

struct LinkOptions {
  // Between failed dials or accepts.
  std::chrono::nanoseconds retryPeriod = std::chrono::milliseconds(250);
  // A warning on every warnEvery-th failure (about once a minute).
  std::uint64_t warnEvery = 240;
  // Where the link's status goes under its check-in name; none: nowhere.
  std::shared_ptr<api::checkin::Registry> checkins;
};

// Runs the link manager; without one it runs as a task of its own.
using Starter = std::function<void(std::function<void()> manager)>;

struct LinkSignals {
  // Closed by the caller to stop the link.
  std::shared_ptr<MulticloseChan> exitRequest;
  // Closed once the link has stopped and every function has returned.
  std::shared_ptr<MulticloseChan> exitCompleted;
};

// Starts a link on the unix socket `path`. With no functions nothing starts
// and exitCompleted is closed at once. Fatal set-up errors of the passive
// role (an unusable socket path or directory, a failed listen) end the
// process.
LinkSignals ConnectAgents(const std::string& path, const std::string& checkinName, Role role, Starter starter,
                          std::vector<CommFunc> funcs, LinkOptions opt = {});

// The metrics agent's socket: <runDir>/<metricsAgentName>_<hostId>/ipc.
std::string MetricsSocketPath(const std::string& runDir, const std::string& metricsAgentName, std::uint64_t hostId);

struct MetricsLinkConfig {
  std::string socketPath;
  // Where the link's and its functions' states go; none: nowhere.
  std::shared_ptr<api::checkin::Registry> checkins;
  LinkOptions link;  // its checkins are set from the above
  // Runs the link's manager (the agent: under its robust runner); none: a
  // plain task.
  Starter starter;
};

// Forwards samples to the metrics agent and collects its server variables,
// over a link in the active role ("connectToMetrics"). `samples` may be
// null (nothing is forwarded); closing it ends the link. Records of a
// non-zero type go on `connInfo` (waiting while it is full) when it is
// given. `exitRequest` receives the link's exit request as soon as it
// exists. Returns when the link has stopped, after sending one value on
// `linkEnded` when it is given.
void ConnectToMetrics(std::shared_ptr<core::Channel<api::QuerySample>> samples,
                      std::shared_ptr<core::Channel<bool>> linkEnded, const MetricsLinkConfig& cfg,
                      std::shared_ptr<core::Channel<MetricAgentData>> connInfo,
                      std::function<void(std::shared_ptr<MulticloseChan>)> exitRequest);

// The two functions of the metrics link, for tests and other links.
CommFunc ForwardSamples(std::shared_ptr<core::Channel<api::QuerySample>> samples,
                        std::shared_ptr<api::checkin::Registry> checkins);
CommFunc CollectServerVars(std::shared_ptr<core::Channel<MetricAgentData>> connInfo,
                           std::shared_ptr<api::checkin::Registry> checkins);

}  // namespace qz::ipc
