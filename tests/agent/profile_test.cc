// The built-in profiler against the service's stand-in: what a bad spec
// says, that each profile type arrives compressed under its name with
// content that measured the interval, and that a failing service is only
// warned about.
#include "agent/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifdef QZ_HAVE_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

#include "api/client.h"
#include "core/channel.h"
#include "core/task.h"
#include "support/apisink.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qz::testing::ApiSink;
using qz::testing::LogCapture;

// A wait channel of the kernel's futex wait ("futex_wait_queue", or
// "__futex_wait" on newer kernels).
const std::regex kFutex("^_*futex");

constexpr std::uint64_t kHost = 7;
constexpr const char* kAgent = "qz-mongo-query";

std::string profilePath(const std::string& type) {
  return "/v2/hosts/" + std::to_string(kHost) + "/agents/" + kAgent + "/profiles/" + type;
}

std::string unbase64(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = kAlphabet.find(c);
    if (v == std::string::npos) return "";
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Nullopt when `in` is not one whole gzip stream.
std::optional<std::string> gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The profiles of `type` the sink received, as made (unpacked); a body that
// is not base64 of gzip shows as "<undecodable>".
std::vector<std::string> profilesOf(const ApiSink::Records& rs, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    if (r["path"] != profilePath(type)) continue;
    std::optional<std::string> p;
    if (r["method"] == "POST" && r["body"].is_string()) p = gunzip(unbase64(r["body"].get<std::string>()));
    out.push_back(p.value_or("<undecodable>"));
  }
  return out;
}

int gettid() { return static_cast<int>(::syscall(SYS_gettid)); }

// Profile on its own task, stopped and joined when the test ends.
class ProfileRun {
 public:
  ProfileRun(api::Client& client, const std::string& spec, const std::string& tempDir) {
    ProfileOptions opts;
    opts.Stop = &stop_;
    opts.TempDir = tempDir;
    task_ = core::Task("profile",
                       [this, &client, spec, opts] { result_ = Profile(client, kHost, kAgent, spec, opts); });
  }
  ~ProfileRun() { (void)Stop(); }
  core::Status Stop() {
    stop_.Close();
    if (task_.Joinable()) task_.Join();
    return result_;
  }

 private:
  core::Channel<bool> stop_{1};
  core::Status result_;
  core::Task task_;
};

// A thread that does `step` until the test ends.
class Busy {
 public:
  template <class F>
  Busy(const std::string& name, F step)
      : task_(name, [this, step]() mutable {
          tid_ = gettid();
          while (!done_) step();
        }) {
    EXPECT_TRUE(qz::testing::WaitUntil([&] { return tid_.load() != 0; }));
  }
  ~Busy() {
    done_ = true;
    task_.Join();
  }
  int Tid() const { return tid_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> tid_{0};
  core::Task task_;
};

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_->Ready()) << sink_->Err();
    client_ = api::Client::New(sink_->Url(), "tok");
  }
  void TearDown() override {
    // The profilers' files go with each profile.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << tmp_.path();
  }

  // The first profile of `type` for which `pred` holds.
  std::optional<std::string> WaitForProfile(const std::string& type,
                                            const std::function<bool(const std::string&)>& pred) {
    std::optional<std::string> found;
    sink_->WaitForRequests([&](const ApiSink::Records& rs) {
      for (const auto& p : profilesOf(rs, type)) {
        if (pred(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  qz::testing::TempDir tmp_;
  std::unique_ptr<ApiSink> sink_ = std::make_unique<ApiSink>();
  std::shared_ptr<api::Client> client_;
};

TEST(ProfileSpec, BadSpecsEndAtOnce) {
  LogCapture logs;
  auto client = api::Client::New("http://127.0.0.1:1", "tok");
  struct Case {
    std::string spec;
    std::string error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"a/b/c", "prof: option 'a/b/c' isn't type/duration"},
      {"heap/30s/", "prof: option 'heap/30s/' isn't type/duration"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"cpu/xyz", "prof: bad duration in option 'cpu/xyz': time: invalid duration \"xyz\""},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
      // The interval is read before the type.
      {"disk/xyz", "prof: bad duration in option 'disk/xyz': time: invalid duration \"xyz\""},
      // Profiles back to back would swamp the agent and the service.
      {"threads/0s", "prof: bad duration in option 'threads/0s': the interval must be positive"},
      {"threads/-1s", "prof: bad duration in option 'threads/-1s': the interval must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const core::Status st = Profile(*client, kHost, kAgent, c.spec);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.code(), core::Code::kInvalidArgument);
    EXPECT_EQ(st.message(), c.error);
  }
  EXPECT_FALSE(logs.Contains("will send"));
}

// Builds without gperftools (sanitized ones) refuse its types up front.
TEST(ProfileSpec, TypesThisBuildLacksEndAtOnce) {
  if (ProfileAvailable("cpu")) GTEST_SKIP() << "this build has gperftools";
  auto client = api::Client::New("http://127.0.0.1:1", "tok");
  for (const std::string type : {"cpu", "heap"}) {
    const core::Status st = Profile(*client, kHost, kAgent, type + "/1s");
    EXPECT_EQ(st.code(), core::Code::kUnimplemented);
    EXPECT_EQ(st.message(), "prof: " + type + " profiles are not available in this build");
  }
  EXPECT_TRUE(ProfileAvailable("threads"));
  EXPECT_FALSE(ProfileAvailable("goroutine"));
}

// The heap profile covers what was allocated during the interval, and the
// profiler is off again once the profile is made.
TEST_F(ProfileTest, HeapProfileMeasuresTheInterval) {
  if (!ProfileAvailable("heap")) GTEST_SKIP() << "no gperftools in this build";
  LogCapture logs;
  constexpr std::size_t kBlock = 64 << 10;
  std::vector<std::unique_ptr<char[]>> keep(16);
  std::size_t next = 0;
  Busy allocator("qz-allocator", [&] {
    auto p = std::make_unique<char[]>(kBlock);
    std::memset(p.get(), 1, kBlock);
    keep[next++ % keep.size()] = std::move(p);
    ::usleep(1000);
  });
  ProfileRun run(*client_, "heap/200ms", tmp_.path());
  // "heap profile: <live n>: <live bytes> [<all n>: <all bytes>] @ heapprofile"
  const auto profile = WaitForProfile("heap", [&](const std::string& p) {
    long liveN, live, allN, all;
    return std::sscanf(p.c_str(), "heap profile: %ld: %ld [ %ld: %ld]", &liveN, &live, &allN, &all) == 4 &&
           all >= static_cast<long>(kBlock);
  });
  ASSERT_TRUE(profile) << "requests: " << nlohmann::json(sink_->Requests()).dump();
  EXPECT_THAT(*profile, StartsWith("heap profile:"));
  EXPECT_THAT(*profile, HasSubstr("MAPPED_LIBRARIES:"));
  EXPECT_TRUE(run.Stop().ok());
  EXPECT_TRUE(logs.Contains("will send heap profile every 200ms"));
  EXPECT_TRUE(logs.Contains("sent heap profile"));
#ifdef QZ_HAVE_GPERFTOOLS
  EXPECT_EQ(IsHeapProfilerRunning(), 0);
#endif
}

// The CPU profile is gperftools' binary format: a header of five words
// (0, 3, version 0, the sampling period in microseconds, 0), samples, a
// trailer (0, 1, 0) and the memory map as text.
TEST_F(ProfileTest, CpuProfileHasSamples) {
  if (!ProfileAvailable("cpu")) GTEST_SKIP() << "no gperftools in this build";
  volatile std::uint64_t sink = 0;
  Busy burner("qz-burner", [&] {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i) * 7;
  });
  ProfileRun run(*client_, "cpu/300ms", tmp_.path());
  using Word = std::uintptr_t;
  const auto words = [](const std::string& p) {
    std::vector<Word> w(p.size() / sizeof(Word));
    std::memcpy(w.data(), p.data(), w.size() * sizeof(Word));
    return w;
  };
  // On a loaded machine an interval may pass without a sample: wait for one
  // that has some.
  const auto profile = WaitForProfile("cpu", [&](const std::string& p) {
    const auto w = words(p);
    return w.size() > 8 && !(w[5] == 0 && w[6] == 1 && w[7] == 0);
  });
  ASSERT_TRUE(profile) << "requests: " << sink_->Requests().size();
  const auto w = words(*profile);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 3u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_GT(w[3], 0u);
  EXPECT_EQ(w[4], 0u);
  EXPECT_THAT(*profile, HasSubstr("r-xp"));
  EXPECT_TRUE(run.Stop().ok());
#ifdef QZ_HAVE_GPERFTOOLS
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
#endif
}

// The CPU profiler is the process's: a second user cannot start it.
TEST_F(ProfileTest, CpuProfilerInUse) {
  if (!ProfileAvailable("cpu")) GTEST_SKIP() << "no gperftools in this build";
#ifdef QZ_HAVE_GPERFTOOLS
  const std::string other = tmp_.File("other.prof");
  ASSERT_NE(ProfilerStart(other.c_str()), 0);
  const core::Status st = Profile(*client_, kHost, kAgent, "cpu/1s", {nullptr, tmp_.path()});
  ProfilerStop();
  std::filesystem::remove(other);
  EXPECT_EQ(st.code(), core::Code::kFailedPrecondition);
  EXPECT_THAT(st.message(), StartsWith("prof: error starting CPU profile: CPU profiling already in use"));
  EXPECT_TRUE(sink_->Requests().empty());
#endif
}

// The profiles made from /proc, each checked on what its type tells of two
// threads: one blocked on a channel for good, one waiting on a channel
// again and again.
TEST_F(ProfileTest, ThreadProfiles) {
  core::Channel<int> hold(1);
  std::atomic<int> sleeperTid{0};
  core::Task sleeper("qz-sleeper", [&] {
    sleeperTid = gettid();
    (void)hold.Recv();
  });
  struct Release {
    core::Channel<int>& ch;
    core::Task& t;
    ~Release() {
      ch.Close();
      t.Join();
    }
  } release{hold, sleeper};
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return sleeperTid.load() != 0; }));
  const std::string sleeping = std::to_string(sleeperTid.load());
  ASSERT_TRUE(qz::testing::WaitUntil(
      [&] { return std::regex_search(qz::testing::ReadFile("/proc/self/task/" + sleeping + "/wchan"), kFutex); }));
  core::Channel<int> never(1);
  Busy waiter("qz-waiter", [&] {
    int v;
    (void)never.RecvFor(v, std::chrono::milliseconds(1));
  });
  const std::string waiting = std::to_string(waiter.Tid());
  const bool schedstat = !qz::testing::ReadFile("/proc/self/task/" + waiting + "/schedstat").empty();

  // The row of thread `tid` in a tab-separated table.
  const auto row = [](const std::string& p, const std::string& tid) -> std::vector<std::string> {
    std::istringstream in(p);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(tid + "\t", 0) != 0) continue;
      std::vector<std::string> cols;
      std::istringstream l(line);
      for (std::string c; std::getline(l, c, '\t');) cols.push_back(c);
      return cols;
    }
    return {};
  };
  struct Case {
    std::string type;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"threadcreate",
       [&](const std::string& p) {
         EXPECT_THAT(p, StartsWith("threadcreate profile: "));
         const auto r = row(p, sleeping);
         ASSERT_EQ(r.size(), 4u) << p;
         EXPECT_THAT(r[1], StartsWith("+"));
         EXPECT_EQ(r[2], "S (sleeping)");
         EXPECT_EQ(r[3], "\"qz-sleeper\"");
         EXPECT_EQ(row(p, waiting).size(), 4u);
       }},
      {"threads",
       [&](const std::string& p) {
         EXPECT_THAT(p, StartsWith("threads profile: "));
         EXPECT_THAT(p, ContainsRegex("\nthread " + sleeping + " \"qz-sleeper\" S \\(sleeping\\) wchan _*futex"));
         EXPECT_THAT(p, HasSubstr("\nthread " + waiting + " \"qz-waiter\" "));
         // Its kernel stack is there when this process may read it.
         if (!qz::testing::ReadFile("/proc/self/task/" + sleeping + "/stack").empty()) {
           EXPECT_THAT(p, ContainsRegex("\\[<0>\\] _*futex_wait"));
         }
       }},
      {"block",
       [&](const std::string& p) {
         EXPECT_THAT(p, StartsWith("block profile: "));
         const auto r = row(p, waiting);
         ASSERT_EQ(r.size(), 5u) << p;
         EXPECT_EQ(r[1], "\"qz-waiter\"");
         EXPECT_GT(std::stoull(r[2]), 0u) << "voluntary switches";
         if (schedstat) {
           EXPECT_NE(r[3], "-") << "time blocked";
         }
         EXPECT_THAT(r[4], HasSubstr("futex")) << "wait channels";
         // Blocked all along, never switching.
         const auto s = row(p, sleeping);
         ASSERT_EQ(s.size(), 5u) << p;
         EXPECT_EQ(s[2], "0");
         EXPECT_TRUE(std::regex_search(s[4], kFutex)) << "wait channels: " << s[4];
         EXPECT_THAT(s[4], HasSubstr("100%"));
       }},
      {"mutex",
       [&](const std::string& p) {
         EXPECT_THAT(p, StartsWith("mutex profile: "));
         const auto r = row(p, sleeping);
         ASSERT_EQ(r.size(), 5u) << p;
         EXPECT_EQ(r[1], "\"qz-sleeper\"");
         EXPECT_EQ(r[2], "100%");
         EXPECT_EQ(r[3], "0");
         const auto w = row(p, waiting);
         ASSERT_EQ(w.size(), 5u) << p;
         EXPECT_NE(w[2], "0%");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture logs;
    ProfileRun run(*client_, c.type + "/300ms", tmp_.path());
    const auto profile = WaitForProfile(c.type, [](const std::string&) { return true; });
    ASSERT_TRUE(profile);
    c.check(*profile);
    EXPECT_TRUE(run.Stop().ok());
    EXPECT_TRUE(logs.Contains("will send " + c.type + " profile every 300ms"));
    EXPECT_TRUE(logs.Contains("sent " + c.type + " profile"));
  }
}

// A failing service costs a warning per profile; profiling goes on.
TEST_F(ProfileTest, ServiceErrorIsWarnedAbout) {
  sink_ = std::make_unique<ApiSink>(qz::testing::ApiSinkOptions{{"--status", "503"}});
  ASSERT_TRUE(sink_->Ready()) << sink_->Err();
  client_ = api::Client::New(sink_->Url(), "tok");
  LogCapture logs;
  ProfileRun run(*client_, "threadcreate/50ms", tmp_.path());
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return logs.Count("error sending threadcreate profile:") >= 2; }));
  EXPECT_TRUE(run.Stop().ok());
  bool warned = false;
  for (const auto& l : logs.Lines()) {
    if (l.find("error sending threadcreate profile:") == std::string::npos) continue;
    EXPECT_THAT(l, HasSubstr("[WARN]"));
    EXPECT_THAT(l, HasSubstr("503"));
    warned = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(logs.Contains("sent threadcreate profile"));
}

// A stop ends a profile being made at once, however long the interval.
TEST_F(ProfileTest, StopCutsTheIntervalShort) {
  for (const std::string type : {"cpu", "heap", "block", "threads"}) {
    if (!ProfileAvailable(type)) continue;
    SCOPED_TRACE(type);
    LogCapture logs;
    ProfileRun run(*client_, type + "/1h", tmp_.path());
    ASSERT_TRUE(qz::testing::WaitUntil([&] { return logs.Contains("will send " + type + " profile every 1h0m0s"); }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.Stop().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  EXPECT_TRUE(sink_->Requests().empty());
}

}  // namespace
}  // namespace qz::agent
