// Finding the server's listening addresses in other network namespaces
// (containers) and joining the namespace of the process that listens there.
//
// Discovery reads /proc only: the TCP tables of a process's namespace
// (<root>/<pid>/net/tcp, tcp6), its socket descriptors (<root>/<pid>/fd),
// its namespace (<root>/<pid>/ns/net), environment and cgroups. Every reader
// takes a ProcContext: where /proc is and which network namespace is the
// agent's own, so tests can run it over a fake tree. Reads are bounded: a
// TCP table is read up to kTcpTableCap bytes, other files up to
// kSmallFileCap (host/sysinfo.h), and at most kMaxOpenFiles descriptors of
// a process are looked at; what lies beyond is ignored. A process that
// vanishes mid-scan is skipped.
//
// Joining: setns changes the network namespace of the calling thread only.
// NetNamespaceJoin keeps the joined namespace open and puts a thread into it
// for the span of an Enter() ... release(), returning the thread to where it
// was on release; Join() itself tries the namespace on a dedicated thread
// that ends with it, so the caller's thread never moves. The process-wide
// join (SetupNetNamespace, SetDefaultNetNamespace in host/bindings.h) is
// made once at start-up, before any capture task exists.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/sync.h"
#include "core/task.h"
#include "host/bindings.h"
#include "net/addr.h"

namespace qz::host {

inline constexpr std::size_t kTcpTableCap = std::size_t{16} << 20;
inline constexpr std::size_t kMaxOpenFiles = std::size_t{1} << 18;

// Where /proc is and the inode of the agent's own network namespace; 0 means
// namespace support is off (an old kernel, or no /proc).
struct ProcContext {
  std::string root = "/proc";
  std::uint64_t ownNetNs = 0;
};

// Namespaces are supported from kernel release 3.0.0 on; the release is
// compared leniently ("5.15.0-91-generic" is 5.15.0 with a suffix, which
// ranks below 5.15.0 itself). False when it does not parse.
bool KernelSupportsNamespaces(std::string_view release);

// The own-namespace inode for a proc tree: that of PID 1's namespace when
// the kernel release under `root` supports namespaces, else 0.
std::uint64_t ownNetNamespace(std::string_view root = "/proc");

// Switches namespace support on for the process when the kernel allows it;
// later calls do nothing. Called on first use of SystemProcContext.
void EnableNamespaces();
// The real /proc with the agent's namespace support.
const ProcContext& SystemProcContext();

// The inode of <root>/<pid>/ns/net (links followed), or 0 when the process
// is gone or it is neither a regular file nor a link.
std::uint64_t getNetNamespaceInode(std::uint64_t pid, std::string_view root = "/proc");

// The fields of one TCP table line that discovery uses.
struct ProcSocket {
  std::string local;  // field 1: hex address ":" hex port
  std::string state;  // field 3: "0A" is LISTEN
  std::string inode;  // field 9: the socket inode
};

// The lines of a kernel TCP table after its header with more than 9 fields.
// Empty lines and lines of fewer than 3 fields all "0" are skipped quietly,
// other short lines with a warning. An unreadable file gives nothing.
std::vector<ProcSocket> getSocketsData(const std::string& path);
// The same from the text of a table; `path` names it in warnings.
std::vector<ProcSocket> parseSocketsData(std::string_view text, std::string_view path);
// getSocketsData of <root>/<pid>/net/tcp, then of .../tcp6.
std::vector<ProcSocket> GetProcessSocketData(std::uint64_t pid, std::string_view root = "/proc");

// A TCP table address ("0100007F:6989" is 127.0.0.1:27017): hexadecimal in
// the kernel's byte order, 8 digits for IPv4, 32 for IPv6 (four 4-byte
// groups, each reversed), and a port of at most 4 hex digits.
std::optional<net::IP> parseIPFromProc(std::string_view hex);
std::optional<net::TCPAddr> parseAddrFromProc(std::string_view text);

// The link targets of <root>/<pid>/fd/ entries that can be read, in
// directory order (at most kMaxOpenFiles entries).
std::vector<std::string> getOpenFiles(std::uint64_t pid, std::string_view root = "/proc");

// The listening TCP sockets that `pid` holds open, in the order of its
// descriptors. A socket inode listed more than once is ambiguous and left
// out, as is one whose address does not parse.
std::vector<ProcSocket> getListenSockets(std::uint64_t pid, std::string_view root = "/proc");

// The name of the container `pid` runs in: "HN=" + a 12-digit hexadecimal
// HOSTNAME of its environment, else "HN=" + the first 12 digits of its
// docker container id (from the devices cgroup), else "LX=" + its lxc
// container name. Fails with the notes of each rule tried, joined by "; ",
// or "no NS support".
core::Result<std::string> getContainerName(std::uint64_t pid, const ProcContext& ctx);
// The same from the texts of the environ and cgroup files (null: unreadable).
core::Result<std::string> containerName(const std::string* environ, const std::string* cgroup);

// The container bindings of `pid`: its listening addresses under its
// container name. None when the process shares the agent's namespace, its
// container has no name, or it listens on nothing. `quiet` drops the logs.
std::optional<Bindings> getProcessBindingsNS(std::uint64_t pid, bool quiet, bool resolve, const ProcContext& ctx);

// The processes (numeric entries of root greater than 1, in directory order)
// whose container bindings contain (`contains`) or equal `bindings`.
std::vector<std::uint64_t> getBindingsPIDs(const std::optional<Bindings>& bindings, bool contains, bool resolve,
                                           const ProcContext& ctx);

// A join of one other process's network namespace. Joins at most one PID
// for its whole life; watches that process and calls onProcessGone when it
// disappears. Join is for start-up; Enter and JoinedPid are safe from any
// thread.
class NetNamespaceJoin {
 public:
  struct Options {
    std::string procRoot = "/proc";
    std::chrono::milliseconds watchPeriod = std::chrono::seconds(5);
    std::chrono::milliseconds exitDelay = std::chrono::seconds(10);
    // Called on the watchdog's task once the joined process is gone and
    // exitDelay has passed; the default ends the process with status 0, for
    // its supervisor to restart it.
    std::function<void()> onProcessGone;
  };

  NetNamespaceJoin();
  explicit NetNamespaceJoin(Options opts);
  // Stops the watchdog (without calling onProcessGone) and closes the
  // namespace.
  ~NetNamespaceJoin();
  NetNamespaceJoin(const NetNamespaceJoin&) = delete;
  NetNamespaceJoin& operator=(const NetNamespaceJoin&) = delete;

  // pid != 0: joins its namespace (tried on a dedicated thread; logs "Joined
  // net namespace of PID" when `verbose`) and starts the watchdog on the
  // first join. kNotFound when the namespace cannot be opened,
  // kPermissionDenied when it cannot be joined, kInternal for a second PID.
  // pid == 0: ok unless a PID was joined (kFailedPrecondition).
  core::Status Join(std::uint64_t pid, bool verbose);
  // Joins the one process whose container bindings contain `bindings`
  // (kNotFound for none, kFailedPrecondition for several); bindings without
  // a container name need no join.
  core::Status Setup(const std::optional<Bindings>& bindings, const ProcContext& ctx);
  // Puts the calling thread into the joined namespace; the returned function
  // puts it back and must run on the same thread. Without a join, or when
  // the thread cannot enter, it stays where it is and the release does
  // nothing.
  ReleaseFunc Enter();
  std::uint64_t JoinedPid() const { return joinedPid_.load(std::memory_order_acquire); }

 private:
  void watch(std::uint64_t pid);

  Options opts_;
  core::Mutex mu_;  // serialises Join
  int nsFd_ = -1;   // written before joinedPid_ is published
  std::atomic<std::uint64_t> joinedPid_{0};

  core::Mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ QZ_GUARDED_BY(stopMu_) = false;
  core::Task watchdog_;
};

// The process's own join, used by SetupNetNamespace and
// SetDefaultNetNamespace.
NetNamespaceJoin& ProcessNetNamespace();

}  // namespace qz::host
