#include "agent/profile.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#ifdef QZ_HAVE_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

#include "config/textform.h"
#include "core/duration.h"
#include "host/sysinfo.h"
#include "log/log.h"

namespace qz::agent {
namespace {

using core::Code;
using core::Error;
using core::Status;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

#ifdef QZ_HAVE_GPERFTOOLS
constexpr bool kHaveGperftools = true;
#else
constexpr bool kHaveGperftools = false;
#endif

enum class Kind { kCpu, kHeap, kBlock, kMutex, kThreadCreate, kThreads };

struct ProfileType {
  std::string_view name;
  Kind kind;
  bool needsGperftools;
};

constexpr ProfileType kTypes[] = {
    {"cpu", Kind::kCpu, true},         {"heap", Kind::kHeap, true},
    {"block", Kind::kBlock, false},    {"mutex", Kind::kMutex, false},
    {"threadcreate", Kind::kThreadCreate, false}, {"threads", Kind::kThreads, false},
};

const ProfileType* findType(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

struct Spec {
  const ProfileType* type;
  nanoseconds interval;
};

core::Result<Spec> parseSpec(const std::string& spec) {
  const auto slash = spec.find('/');
  if (slash == std::string::npos || spec.find('/', slash + 1) != std::string::npos) {
    return Error(Code::kInvalidArgument, "prof: option '" + spec + "' isn't type/duration");
  }
  std::string err;
  const auto interval = config::ParseDuration(std::string_view(spec).substr(slash + 1), &err);
  if (!interval) return Error(Code::kInvalidArgument, "prof: bad duration in option '" + spec + "': " + err);
  // Without a pause between them, profiles would go out as fast as they can
  // be made, at the expense of the agent and the service.
  if (interval->count() <= 0) {
    return Error(Code::kInvalidArgument, "prof: bad duration in option '" + spec + "': the interval must be positive");
  }
  const ProfileType* type = findType(std::string_view(spec).substr(0, slash));
  if (type == nullptr) return Error(Code::kInvalidArgument, "prof: bad profile type in option '" + spec + "'");
  if (type->needsGperftools && !kHaveGperftools) {
    return Error(Code::kUnimplemented,
                 "prof: " + std::string(type->name) + " profiles are not available in this build");
  }
  return Spec{type, *interval};
}

// Waits that a stop cuts short; once stopped, every later wait returns at once.
class Waiter {
 public:
  explicit Waiter(core::Channel<bool>* stop) : stop_(stop != nullptr ? stop : &never_) {}

  // False when a stop came first.
  bool Until(Clock::time_point deadline) {
    if (stopped_) return false;
    bool v;
    stopped_ = stop_->RecvUntil(v, deadline) != core::RecvStatus::kEmpty;
    return !stopped_;
  }
  bool For(nanoseconds d) { return Until(After(d)); }

  // Now + d, saturating: intervals may be as long as the duration syntax allows.
  static Clock::time_point After(nanoseconds d) {
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    return d >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d);
  }

 private:
  core::Channel<bool> never_{1};
  core::Channel<bool>* stop_;
  bool stopped_ = false;
};

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

// A directory only this process uses, removed with its contents: the
// profilers write files, and a shared temporary directory would let another
// user swap them for links.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& parent) {
    std::string base = parent;
    if (base.empty()) {
      std::error_code ec;
      const auto tmp = std::filesystem::temp_directory_path(ec);
      base = ec ? std::string("/tmp") : tmp.string();
    }
    std::string tmpl = base + "/qz-profile-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = std::move(tmpl);
    } else {
      const int e = errno;
      err_ = Error(Code::kUnavailable, "mkdtemp " + tmpl + ": " + errnoText(e));
    }
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const Status& err() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Status err_;
};

// A profile file may be large for a busy process, but never this large.
constexpr std::size_t kMaxProfileBytes = std::size_t{256} << 20;


// CPU sampling by libprofiler (SIGPROF at its default 100 Hz over the whole
// process) into a private file, read back when it stops.
class CpuSampling {
 public:
  explicit CpuSampling(const std::string& tempDir) : dir_(tempDir) {}
  // The reason it could not start, or OK.
  Status Start() {
#ifdef QZ_HAVE_GPERFTOOLS
    if (!dir_.err().ok()) return dir_.err();
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) {
      return Error(Code::kFailedPrecondition, std::string("CPU profiling already in use (writing ") +
                                                  state.profile_name + ")");
    }
    file_ = dir_.path() + "/cpu.prof";
    if (ProfilerStart(file_.c_str()) == 0) return Error(Code::kUnavailable, "cannot profile into " + file_);
    running_ = true;
    return Status::Ok();
#else
    return Error(Code::kUnimplemented, "not in this build");
#endif
  }
  ~CpuSampling() { stop(); }

  // Stops and returns the profile: gperftools' binary CPU profile, with
  // the process's memory map at its end for symbolisation.
  core::Result<std::string> Finish() {
    stop();
    bool truncated = false;
    auto data = host::ReadBoundedFile(file_, kMaxProfileBytes, &truncated);
    if (data.ok() && truncated) return Error(Code::kOutOfRange, "CPU profile larger than 256 MiB");
    return data;
  }

 private:
  void stop() {
#ifdef QZ_HAVE_GPERFTOOLS
    if (running_) ProfilerStop();
#endif
    running_ = false;
  }

  PrivateDir dir_;
  std::string file_;
  bool running_ = false;
};

// tcmalloc's heap profiler, on for the interval only. tcmalloc's sampled
// profile (GetHeapSample) would be cheaper, but its sampling is chosen by
// the environment before the process starts and cannot be switched on or
// retuned later; the heap profiler can, and it records every allocation
// and free, finer than a sample per 4 KiB. It is stopped after the
// snapshot, so allocation is slowed only while a profile is being made;
// one someone else started (HEAPPROFILE in the environment) is left as it
// was.
class HeapRecording {
 public:
  explicit HeapRecording(const std::string& tempDir) : dir_(tempDir) {
#ifdef QZ_HAVE_GPERFTOOLS
    if (!dir_.err().ok()) return;
    owned_ = IsHeapProfilerRunning() == 0;
    // The profiler dumps into files named after this prefix when a lot is
    // allocated; they go with the directory.
    if (owned_) HeapProfilerStart((dir_.path() + "/heap").c_str());
#endif
  }
  ~HeapRecording() { stop(); }
  HeapRecording(const HeapRecording&) = delete;
  HeapRecording& operator=(const HeapRecording&) = delete;

  // The text heap profile: of the allocations made during the interval,
  // those still live and all of them, by allocation stack; then the
  // process's memory map.
  core::Result<std::string> Finish() {
    if (!dir_.err().ok()) return dir_.err().error();
#ifdef QZ_HAVE_GPERFTOOLS
    char* p = GetHeapProfile();
    std::string out = p != nullptr ? p : "";
    ::free(p);
    stop();
    if (out.empty()) return Error(Code::kUnavailable, "the heap profiler is not running");
    return out;
#else
    return Error(Code::kUnimplemented, "not in this build");
#endif
  }

 private:
  void stop() {
#ifdef QZ_HAVE_GPERFTOOLS
    if (owned_) HeapProfilerStop();
#endif
    owned_ = false;
  }

  PrivateDir dir_;
  bool owned_ = false;
};

// --- threads, from /proc/self/task ---

constexpr std::string_view kTaskDir = "/proc/self/task";

std::string taskFile(int tid, std::string_view name) {
  std::string p(kTaskDir);
  p += '/';
  p += std::to_string(tid);
  p += '/';
  p += name;
  return p;
}

core::Result<std::string> readTaskFile(int tid, std::string_view name) {
  return host::ReadBoundedFile(taskFile(tid, name), host::kSmallFileCap);
}

std::optional<std::uint64_t> toU64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The value of "key:\tvalue" in a status file.
std::string_view statusField(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return trim(line.substr(key.size() + 1));
    }
    pos = nl + 1;
  }
  return {};
}

int ownTid() { return static_cast<int>(::syscall(SYS_gettid)); }

std::vector<int> listTids() {
  std::vector<int> tids;
  DIR* d = ::opendir(std::string(kTaskDir).c_str());
  if (d == nullptr) return tids;
  while (const dirent* e = ::readdir(d)) {
    if (auto v = toU64(e->d_name); v && *v <= INT_MAX) tids.push_back(static_cast<int>(*v));
  }
  ::closedir(d);
  std::sort(tids.begin(), tids.end());
  return tids;
}

struct ThreadStat {
  int tid = 0;
  std::string name;
  std::string state;  // "S (sleeping)"
  std::uint64_t startTicks = 0;  // clock ticks after boot
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
  bool sched = false;  // schedstat was readable
  std::uint64_t cpuNs = 0;
  std::uint64_t waitNs = 0;  // runnable, waiting for a CPU
};

// Field 22 of a stat line: the start time. The name (field 2) may hold
// spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::uint64_t> startTicksOf(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    rest = trim(rest);
    const auto sp = rest.find(' ');
    const std::string_view value = rest.substr(0, sp);
    if (field == 22) return toU64(value);
    if (sp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(sp);
  }
  return std::nullopt;
}

// Nullopt when the thread has gone.
std::optional<ThreadStat> readThread(int tid) {
  auto status = readTaskFile(tid, "status");
  if (!status.ok()) return std::nullopt;
  ThreadStat t;
  t.tid = tid;
  t.name = statusField(*status, "Name");
  t.state = statusField(*status, "State");
  t.voluntary = toU64(statusField(*status, "voluntary_ctxt_switches")).value_or(0);
  t.involuntary = toU64(statusField(*status, "nonvoluntary_ctxt_switches")).value_or(0);
  if (auto stat = readTaskFile(tid, "stat"); stat.ok()) t.startTicks = startTicksOf(*stat).value_or(0);
  // Absent from kernels built without scheduler statistics.
  if (auto s = readTaskFile(tid, "schedstat"); s.ok()) {
    const std::string_view v = *s;
    const auto sp = v.find(' ');
    if (sp != std::string_view::npos) {
      const auto cpu = toU64(v.substr(0, sp));
      const auto rest = v.substr(sp + 1);
      const auto wait = toU64(rest.substr(0, rest.find(' ')));
      if (cpu && wait) {
        t.sched = true;
        t.cpuNs = *cpu;
        t.waitNs = *wait;
      }
    }
  }
  return t;
}

std::vector<ThreadStat> readThreads() {
  std::vector<ThreadStat> out;
  for (int tid : listTids()) {
    if (auto t = readThread(tid)) out.push_back(std::move(*t));
  }
  return out;
}

// The kernel function the thread sleeps in; "" while it runs or when the
// kernel does not say.
std::string wchanOf(int tid) {
  auto w = readTaskFile(tid, "wchan");
  if (!w.ok()) return "";
  std::string_view v = trim(*w);
  return v == "0" ? "" : std::string(v);
}

// Microseconds are as fine as /proc's accounting is worth reading.
std::string durationText(nanoseconds d) {
  return core::FormatDuration(std::chrono::round<std::chrono::microseconds>(d));
}

// The kernel's name of its futex wait: "futex_wait_queue", or on newer
// kernels "__futex_wait".
bool isFutexWait(std::string_view wchan) {
  const auto name = wchan.find_first_not_of('_');
  return name != std::string_view::npos && wchan.substr(name, 5) == "futex";
}

std::string quoteName(const std::string& name) { return config::Quote(name); }

std::string threadCreateText() {
  const auto threads = readThreads();
  std::optional<std::uint64_t> procStart;
  if (auto stat = host::ReadBoundedFile("/proc/self/stat"); stat.ok()) procStart = startTicksOf(*stat);
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::string out = "threadcreate profile: " + std::to_string(threads.size()) + " threads\n";
  out += "tid\tstarted\tstate\tname\n";
  for (const auto& t : threads) {
    std::string started = "-";
    if (procStart && hz > 0 && t.startTicks >= *procStart) {
      const auto ticks = static_cast<std::int64_t>(t.startTicks - *procStart);
      started = "+" + core::FormatDuration(nanoseconds(ticks * (1000000000 / hz)));
    }
    out += std::to_string(t.tid) + "\t" + started + "\t" + t.state + "\t" + quoteName(t.name) + "\n";
  }
  return out;
}

std::string threadsText() {
  const auto threads = readThreads();
  std::string out = "threads profile: " + std::to_string(threads.size()) + " threads\n";
  for (const auto& t : threads) {
    const std::string wchan = wchanOf(t.tid);
    out += "\nthread " + std::to_string(t.tid) + " " + quoteName(t.name) + " " + t.state + " wchan " +
           (wchan.empty() ? "-" : wchan) + "\n";
    // Readable only with ptrace rights over the process, in practice root.
    if (auto stack = readTaskFile(t.tid, "stack"); stack.ok()) out += *stack;
  }
  return out;
}

// Watches every thread over an interval: counters at both ends, and where
// each one sleeps, sampled every kSamplePeriod.
class ThreadWatch {
 public:
  static constexpr auto kSamplePeriod = std::chrono::milliseconds(20);

  // False when stopped.
  bool Run(Waiter& w, nanoseconds interval) {
    self_ = ownTid();
    for (auto& t : readThreads()) before_.emplace(t.tid, std::move(t));
    const auto start = Clock::now();
    const auto deadline = Waiter::After(interval);
    for (auto next = start;;) {
      sample();
      next += kSamplePeriod;
      if (next >= deadline) break;
      if (!w.Until(next)) return false;
    }
    if (!w.Until(deadline)) return false;
    elapsed_ = Clock::now() - start;
    after_ = readThreads();
    return true;
  }

  std::string BlockText() const {
    struct Row {
      const ThreadStat* t;
      std::uint64_t switches;
      std::optional<nanoseconds> blocked;
    };
    std::vector<Row> rows;
    for (const auto& t : after_) {
      if (t.tid == self_) continue;
      Row r{&t, t.voluntary, std::nullopt};
      if (auto b = before_.find(t.tid); b != before_.end()) {
        r.switches -= std::min(r.switches, b->second.voluntary);
        if (t.sched && b->second.sched) {
          const auto busy = static_cast<std::int64_t>((t.cpuNs - b->second.cpuNs) + (t.waitNs - b->second.waitNs));
          r.blocked = std::max(nanoseconds(0), elapsed_ - nanoseconds(busy));
        }
      }
      rows.push_back(r);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const auto ab = a.blocked.value_or(nanoseconds(-1)), bb = b.blocked.value_or(nanoseconds(-1));
      return ab != bb ? ab > bb : a.switches > b.switches;
    });
    std::string out = header("block", rows.size());
    out +=
        "Per thread: voluntary context switches (each a wait for I/O, a lock, a condition or a sleep), time blocked "
        "(neither running nor waiting for a CPU; - for threads started meanwhile) and the kernel wait channels it was "
        "seen in.\n";
    out += "tid\tname\tswitches\tblocked\twait channels\n";
    for (const auto& r : rows) {
      out += std::to_string(r.t->tid) + "\t" + quoteName(r.t->name) + "\t" + std::to_string(r.switches) + "\t" +
             (r.blocked ? durationText(*r.blocked) : "-") + "\t" + waitChannels(r.t->tid) + "\n";
    }
    return out;
  }

  std::string MutexText() const {
    struct Row {
      const ThreadStat* t;
      int futexSamples;
      std::uint64_t involuntary;
      std::optional<nanoseconds> cpuWait;
    };
    std::vector<Row> rows;
    for (const auto& t : after_) {
      if (t.tid == self_) continue;
      Row r{&t, 0, t.involuntary, std::nullopt};
      if (auto s = samples_.find(t.tid); s != samples_.end()) {
        for (const auto& [wchan, n] : s->second) r.futexSamples += isFutexWait(wchan) ? n : 0;
      }
      if (auto b = before_.find(t.tid); b != before_.end()) {
        r.involuntary -= std::min(r.involuntary, b->second.involuntary);
        if (t.sched && b->second.sched) r.cpuWait = nanoseconds(static_cast<std::int64_t>(t.waitNs - b->second.waitNs));
      }
      rows.push_back(r);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const auto aw = a.cpuWait.value_or(nanoseconds(-1)), bw = b.cpuWait.value_or(nanoseconds(-1));
      return a.futexSamples != b.futexSamples ? a.futexSamples > b.futexSamples : aw > bw;
    });
    std::string out = header("mutex", rows.size());
    out +=
        "Per thread: the share of samples it spent in a futex wait (a lock, a condition variable or a channel: the "
        "kernel cannot tell a contended lock from an idle wait), involuntary context switches and the time it was "
        "runnable but waiting for a CPU.\n";
    out += "tid\tname\tfutex\tinvoluntary\tcpu wait\n";
    for (const auto& r : rows) {
      out += std::to_string(r.t->tid) + "\t" + quoteName(r.t->name) + "\t" +
             percent(r.futexSamples, samplesOf(r.t->tid)) + "\t" + std::to_string(r.involuntary) + "\t" +
             (r.cpuWait ? durationText(*r.cpuWait) : "-") + "\n";
    }
    return out;
  }

 private:
  void sample() {
    for (int tid : listTids()) {
      if (tid == self_) continue;
      ++samples_[tid][wchanOf(tid)];
    }
    ++rounds_;
  }

  int samplesOf(int tid) const {
    int n = 0;
    if (auto s = samples_.find(tid); s != samples_.end()) {
      for (const auto& [wchan, c] : s->second) n += c;
    }
    return n;
  }

  static std::string percent(int part, int whole) {
    if (whole == 0) return "-";
    return std::to_string((part * 100 + whole / 2) / whole) + "%";
  }

  // "futex_wait_queue 90%, do_epoll_wait 10%", the busiest first, at most four.
  std::string waitChannels(int tid) const {
    const auto s = samples_.find(tid);
    if (s == samples_.end()) return "-";
    std::vector<std::pair<std::string, int>> v(s->second.begin(), s->second.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const int total = samplesOf(tid);
    std::string out;
    for (std::size_t i = 0; i < v.size() && i < 4; ++i) {
      if (i > 0) out += ", ";
      out += (v[i].first.empty() ? std::string("running") : v[i].first) + " " + percent(v[i].second, total);
    }
    return out;
  }

  std::string header(std::string_view type, std::size_t threads) const {
    const auto elapsed = std::chrono::round<std::chrono::milliseconds>(elapsed_);
    return std::string(type) + " profile: " + core::FormatDuration(elapsed) + ", " + std::to_string(threads) +
           " threads, " + std::to_string(rounds_) + " samples every " + core::FormatDuration(kSamplePeriod) +
           " (the profiling thread left out)\n";
  }

  int self_ = 0;
  std::map<int, ThreadStat> before_;
  std::vector<ThreadStat> after_;
  std::map<int, std::map<std::string, int>> samples_;  // tid -> wait channel ("" running) -> samples
  int rounds_ = 0;
  nanoseconds elapsed_{0};
};

}  // namespace

bool ProfileAvailable(std::string_view type) {
  const ProfileType* t = findType(type);
  return t != nullptr && (!t->needsGperftools || kHaveGperftools);
}

Status Profile(api::Client& client, std::uint64_t hostId, const std::string& agentName, const std::string& spec,
               const ProfileOptions& opts) {
  auto parsed = parseSpec(spec);
  if (!parsed.ok()) return parsed.status();
  const std::string type(parsed->type->name);
  const Kind kind = parsed->type->kind;
  const nanoseconds interval = parsed->interval;
  log::Printf("will send %s profile every %v", type, core::FormatDuration(interval));

  Waiter wait(opts.Stop);
  for (;;) {
    core::Result<std::string> made = std::string();
    switch (kind) {
      case Kind::kCpu: {
        CpuSampling cpu(opts.TempDir);
        if (Status st = cpu.Start(); !st.ok()) {
          return Error(st.code(), "prof: error starting CPU profile: " + st.message());
        }
        if (!wait.For(interval)) return Status::Ok();
        made = cpu.Finish();
        break;
      }
      case Kind::kHeap: {
        HeapRecording heap(opts.TempDir);
        if (!wait.For(interval)) return Status::Ok();
        made = heap.Finish();
        break;
      }
      case Kind::kBlock:
      case Kind::kMutex: {
        ThreadWatch watch;
        if (!watch.Run(wait, interval)) return Status::Ok();
        made = kind == Kind::kBlock ? watch.BlockText() : watch.MutexText();
        break;
      }
      case Kind::kThreadCreate:
        if (!wait.For(interval)) return Status::Ok();
        made = threadCreateText();
        break;
      case Kind::kThreads:
        if (!wait.For(interval)) return Status::Ok();
        made = threadsText();
        break;
    }
    if (made.ok()) made = api::GzipAll(*made, Z_DEFAULT_COMPRESSION);
    if (!made.ok()) {
      log::Warnln("error making", type, "profile:", made.message());
      continue;
    }
    const api::Reply r = client.Agents().SendProfile(hostId, agentName, type, *made);
    if (!r.ok()) {
      log::Warnln("error sending", type, "profile:", r.Err.message());
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

}  // namespace qz::agent
