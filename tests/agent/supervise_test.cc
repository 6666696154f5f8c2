// Supervision: the robust runner's restarts and giving up, fatal exits, the
// lock file, the supervisor check and the uptime counter.
#include "agent/supervise.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/task.h"
#include "support/checkins.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = RunOptions::Clock;
using Gaps = std::vector<std::chrono::nanoseconds>;

Gaps repeat(int n, std::chrono::nanoseconds gap) { return Gaps(static_cast<std::size_t>(n), gap); }
Gaps operator+(Gaps a, const Gaps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The local time in "... since <time>" as seconds since the epoch.
double sinceTime(const std::string& msg) {
  const auto at = msg.find(" since ");
  if (at == std::string::npos) return 0;
  std::tm tm{};
  const char* rest = strptime(msg.c_str() + at + 7, "%Y-%m-%d %H:%M:%S", &tm);
  if (rest == nullptr || *rest != '.') return 0;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + std::strtod(rest, nullptr);
}

struct Outcome {
  int returned = -1;   // Run's result, when it returned
  std::string gaveUp;  // the panic's text, when it gave up
  std::size_t runs = 0;
};

// Runs a task that crashes on each of its first runs, `gaps[i]` after the
// previous crash on a fake clock, and returns normally after the last.
Outcome runScript(const Gaps& gaps, RunOptions o) {
  Clock::time_point now = Clock::time_point{} + 24h;
  Outcome out;
  o.Now = [&] { return now; };
  try {
    out.returned = agent::Run(
        [&] {
          if (out.runs == gaps.size()) return;
          now += gaps[out.runs++];
          throw core::Panic("crash");
        },
        o);
  } catch (const core::Panic& p) {
    out.gaveUp = p.what();
  }
  return out;
}

TEST(Run, RestartsUntilTheRateStaysTooHigh) {
  struct Case {
    const char* name;
    double rateLimit;
    std::chrono::nanoseconds timeout;
    Gaps gaps;
    std::size_t gaveUpAt;  // the crash it gives up on; 0: never
  };
  const Case cases[] = {
      {"once a minute, for ever", 1, 5s, repeat(200, 60s), 0},
      // 10/s: the average reads 0 for ten crashes, exceeds the limit from
      // the 11th on, and the violation lasts 5 s at the 61st.
      {"at every start", 1, 5s, repeat(1000, 100ms), 61},
      {"defaults: 1/s for 1 s", 0, 0s, repeat(1000, 100ms), 21},
      // Age 30 takes the simple average, which has no warm-up.
      {"age 30", 1, 30s, repeat(1000, 100ms), 301},
      {"under a higher limit", 20, 5s, repeat(1000, 100ms), 0},
      // Back within the limit at the 16th: the violation starts afresh at the 17th.
      {"a calm spell", 1, 1s, repeat(15, 100ms) + Gaps{10s} + repeat(100, 100ms), 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.RateLimit = c.rateLimit;
    o.Timeout = c.timeout;
    int reports = 0, sleeps = 0;
    o.Logger = [&](const std::string&) { ++reports; };
    o.Sleep = [&](std::chrono::nanoseconds) { ++sleeps; };
    const double wallNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Outcome out = runScript(c.gaps, o);
    EXPECT_EQ(reports, 0);  // no PrintStack
    EXPECT_EQ(sleeps, 0);   // no RetryDelay
    if (c.gaveUpAt == 0) {
      EXPECT_EQ(out.gaveUp, "");
      EXPECT_EQ(out.returned, static_cast<int>(c.gaps.size()));
      continue;
    }
    EXPECT_EQ(out.runs, c.gaveUpAt);
    EXPECT_THAT(out.gaveUp, StartsWith("giving up after " + std::to_string(c.gaveUpAt) + " errors at 10.00/sec since "));
    // Since the start of the violation, which began one timeout ago.
    const double timeout = std::chrono::duration<double>(c.timeout == 0s ? 1s : c.timeout).count();
    EXPECT_NEAR(sinceTime(out.gaveUp), wallNow - timeout, 0.5) << out.gaveUp;
  }
}

TEST(Run, ReportsEachCrashAndWaitsBeforeTheRerun) {
  std::vector<std::string> reports;
  std::vector<std::chrono::nanoseconds> sleeps;
  RunOptions o;
  o.PrintStack = true;
  o.RetryDelay = 250ms;
  o.Logger = [&](const std::string& text) { reports.push_back(text); };
  o.Sleep = [&](std::chrono::nanoseconds d) { sleeps.push_back(d); };
  int runs = 0;
  const int crashes = agent::Run(
      [&] {
        switch (runs++) {
          case 0: throw core::Panic("decoder fault");
          case 1: throw std::out_of_range("index 9");
          case 2: throw 42;
          default: return;
        }
      },
      o);
  EXPECT_EQ(crashes, 3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_THAT(reports[0], StartsWith("[robustly] decoder fault\n  "));
  EXPECT_THAT(reports[1], StartsWith("[robustly] index 9\n  "));
  EXPECT_THAT(reports[2], StartsWith("[robustly] unknown exception\n  "));
  EXPECT_THAT(reports[0], HasSubstr("qz::agent::Run("));  // the stack, demangled
  EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(3, 250ms));
}

// The agent's runner logs each crash at WARN and reruns the task.
TEST(Run, GoRobustLogsAndReruns) {
  qz::testing::LogCapture logs;
  auto done = std::make_shared<core::Channel<int>>(1);
  auto runs = std::make_shared<int>(0);
  GoRobust("flaky", [done, runs] {
    if ((*runs)++ < 2) throw std::runtime_error("flaky run");
    done->Send(*runs);
  });
  int n = 0;
  ASSERT_EQ(done->RecvUntil(n, Clock::now() + qz::testing::kPatience), core::RecvStatus::kOk);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(logs.Count("[WARN] pid["), 2);
  EXPECT_EQ(logs.Count("[robustly] flaky run"), 2);
}

// A rerun reports on the same check-in handle: the run that threw records
// Error but does not end the handle, so the next run's OK is taken (it was
// a panic on an exited handle, every run again, until the runner gave up),
// and the handle ends with the runner.
TEST(Run, ARerunReportsOnTheSameCheckin) {
  qz::testing::LogCapture logs;
  auto reg = std::make_shared<api::checkin::Registry>();
  auto state = reg->Start("flaky");
  auto statuses = std::make_shared<std::vector<std::string>>();
  auto runs = std::make_shared<int>(0);
  core::Task t = RobustTask("flaky", state, [state, statuses, runs, reg] {
    if ((*runs)++ == 0) throw std::runtime_error("first run");
    statuses->push_back(qz::testing::CheckinStatus(*reg, "flaky"));
    state->Ok();
    statuses->push_back(qz::testing::CheckinStatus(*reg, "flaky"));
  });
  t.Join();
  EXPECT_EQ(*runs, 2);
  EXPECT_EQ(*statuses, (std::vector<std::string>{"Error", "OK"}));
  EXPECT_THAT(qz::testing::CheckinStatus(*reg, "flaky"), StartsWith("Exited"));
  EXPECT_EQ(logs.Count("[robustly] first run"), 1);
}

TEST(RunDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core::SetPanicHandler(nullptr);
        core::Task t("robust", [] {
          Clock::time_point now = Clock::now();
          RunOptions o;
          o.Now = [&] { return now; };
          (void)agent::Run(
              [&] {
                now += 100ms;
                throw std::runtime_error("again");
              },
              o);
        });
        t.Join();
      },
      ::testing::ExitedWithCode(125), "panic in task robust: giving up after 21 errors at 10.00/sec since ");
}

TEST(SuperviseDeathTest, FatalExitsWithTheirStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CatchPanic("boom"), ::testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: boom
  .*qz::agent::CatchPanic)");
  EXPECT_EXIT(
      {
        try {
          throw std::out_of_range("index 9");
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: index 9)");
  EXPECT_EXIT(Fatalf(7, "failed to get config from the API: %v", "timeout"), ::testing::ExitedWithCode(7),
              R"(\[FATAL\] pid\[[0-9]+\] failed to get config from the API: timeout)");
  EXPECT_EXIT(Fatalln(4, "bad proxy:", 3.5), ::testing::ExitedWithCode(4), R"(\[FATAL\] pid\[[0-9]+\] bad proxy: 3.5)");
  // The line names the caller, not this module.
  EXPECT_EXIT(
      {
        log::SetLevel(log::SOURCE);
        Fatalf(9, "no capture");
      },
      ::testing::ExitedWithCode(9), R"(supervise_test.cc:[0-9]+: \[FATAL\] pid\[[0-9]+\] no capture)");
}

class LockFile : public ::testing::Test {
 protected:
  qz::testing::TempDir tmp;
  const std::string dir = tmp.File("lock");
};

TEST_F(LockFile, CreatesTheDirectoryAndTheFile) {
  const std::string deep = dir + "/a/b";
  auto fd = LockProcess(deep, "qz-mongo-query_7");
  ASSERT_TRUE(fd.ok()) << fd.message();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((deep + "/qz-mongo-query_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ::close(*fd);
}

// flock locks belong to an open of the file, so two opens in one process
// contend as two processes would.
TEST_F(LockFile, SecondOpenIsRefusedUntilTheFirstCloses) {
  auto first = LockProcess(dir, "x_1");
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = LockProcess(dir, "x_1");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.code(), core::Code::kUnavailable) << second.message();
  auto other = LockProcess(dir, "x_2");  // another host id
  ASSERT_TRUE(other.ok()) << other.message();
  ::close(*first);
  auto third = LockProcess(dir, "x_1");
  EXPECT_TRUE(third.ok()) << third.message();
  ::close(*other);
  if (third.ok()) ::close(*third);
}

TEST_F(LockFile, AnotherProcessHoldsIt) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/x_1";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Async-signal-safe calls only: the parent has other threads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0400);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::close(release[1]);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not lock";
  auto held = LockProcess(dir, "x_1");
  EXPECT_EQ(held.code(), core::Code::kUnavailable) << held.message();
  ::close(release[1]);  // the child ends, and its lock with it
  EXPECT_EQ(qz::testing::WaitExit(child), 0);
  auto free = LockProcess(dir, "x_1");
  EXPECT_TRUE(free.ok()) << free.message();
  ::close(ready[0]);
  if (free.ok()) ::close(*free);
}

TEST_F(LockFile, Errors) {
  qz::testing::WriteFile(tmp.File("plain"), "x");
  const std::string notADir = tmp.File("plain") + "/lock";
  auto noDir = LockProcess(notADir, "x_1");
  EXPECT_EQ(noDir.code(), kLockDirError);
  EXPECT_EQ(noDir.message(), "error creating locking directory (" + notADir + "): Not a directory");

  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/x_1").c_str(), 0755), 0);
  auto noOpen = LockProcess(dir, "x_1");  // a directory where the file goes
  ASSERT_FALSE(noOpen.ok());
  EXPECT_NE(noOpen.code(), kLockDirError);
  EXPECT_THAT(noOpen.message(), StartsWith("open " + dir + "/x_1: "));

  EXPECT_EQ(LockFile_NoBlock(-1).code(), core::Code::kInvalidArgument);
  const int fd = ::open(tmp.File("plain").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(LockFile_NoBlock(fd).code(), core::Code::kInvalidArgument);  // closed
}

TEST_F(LockFile, SwitchesToBlockingMode) {
  qz::testing::WriteFile(tmp.File("f"), "");
  const int fd = ::open(tmp.File("f").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LockFile_NoBlock(fd).ok());
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
}

TEST(SupervisorCheck, ReadsTheVariableOnce) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"no", true}};
  const log::LogLevel level = log::Level();
  log::SetLevel(log::DEBUG);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    qz::testing::LogCapture logs;
    int lookups = 0;
    SupervisorCheck check([&](const char* name) -> const char* {
      ++lookups;
      return std::strcmp(name, "__QZ_SUPERVISOR") == 0 ? c.value : "1";
    });
    EXPECT_EQ(check.Get(), c.want);
    EXPECT_EQ(check.Get(), c.want);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(logs.Count(std::string("IsSupervisorChild ") + (c.want ? "true" : "false")), 1);
  }
  log::SetLevel(level);
}

TEST(Uptime, CountsSeconds) {
  EXPECT_GE(Uptime(), 1u);
  StartUptimeCounter();
  StartUptimeCounter();  // no second counter
  const std::uint32_t start = Uptime();
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return Uptime() > start; }));
  const auto t0 = Clock::now();
  const std::uint32_t first = Uptime();
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return Uptime() >= first + 2; }));
  // Two more counts take two seconds: never faster, however busy the machine.
  EXPECT_GE(Clock::now() - t0, 1900ms);
}

}  // namespace
}  // namespace qz::agent
