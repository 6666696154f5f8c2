#include "ipc/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "support/log_capture.h"
#include "support/checkins.h"
#include "support/testsupport.h"

namespace qz::ipc {
namespace {

using namespace std::chrono_literals;
using qz::testing::WaitUntil;

// A listening unix socket the test accepts on itself.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so sun_path stays
    // terminated even if a long path is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A constructor cannot return the failure, so tests assert ok() before using the listener. The
    // backlog lets a dial succeed before Accept is called.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Blocks until a peer dials. The descriptor belongs to the caller; it is negative on failure.
  int Accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Gives the caller a connected descriptor to close, or -1 when nobody accepts at the path. A
// failed socket is closed first, so this can be polled without using up descriptors.
int Dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Looks without blocking, which makes it usable as a WaitUntil condition.
bool Completed(const LinkSignals& s) { return s.exitCompleted->Closed(); }

// Reads until the connection ends, then asks for a new one.
CommFunc Reader(std::atomic<int>& runs) {
  return [&runs](std::shared_ptr<Conn> c, std::shared_ptr<MulticloseChan>) {
    ++runs;
    char buf[64];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      // An error and a zero-length read both count as the end of the connection; data that does
      // arrive is dropped.
      if (!n.ok() || *n == 0) return kCommFuncRestart;
    }
  };
}

// Waits for the restart signal.
CommFunc Waiter(std::atomic<int>& runs, CommFuncExitcode code = kCommFuncRestart) {
  return [&runs, code](std::shared_ptr<Conn>, std::shared_ptr<MulticloseChan> restart) {
    // Counted before blocking, so a test can see the function running while it still waits.
    ++runs;
    (void)restart->Ch().Recv();
    return code;
  };
}

TEST(MulticloseChan, OnlyTheFirstCloseCounts) {
  MulticloseChan c("restartActive");
  EXPECT_FALSE(c.Closed());
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Close());
  EXPECT_TRUE(c.Closed());
  // Receiving from the closed channel returns at once with no value. Waiter relies on this to wake
  // up.
  EXPECT_EQ(c.Ch().Recv(), std::nullopt);
}

TEST(ConnectAgents, NoFunctionsCompletesAtOnce) {
  auto s = ConnectAgents("/nonexistent/ipc", "x", Role::kActive, nullptr, {});
  EXPECT_TRUE(Completed(s));
}

// A peer that stopped accepting, its listen queue full: a dial waits for
// room, but not for good, so the link can still be asked to exit.
TEST(ConnectAgents, APeerThatStoppedAcceptingDoesNotHoldTheExit) {
  qz::testing::TempDir dir;
  const std::string path = dir.File("ipc");
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  auto reg = std::make_shared<api::checkin::Registry>();
  std::atomic<int> runs{0};
  auto s = ConnectAgents(path, "stalled", Role::kActive, nullptr, {Reader(runs)},
                         LinkOptions{.retryPeriod = 1ms, .checkins = reg});
  // The dial gave up: it did not wait for room for good.
  EXPECT_TRUE(WaitUntil([&] { return qz::testing::CheckinStatus(*reg, "stalled") == "Error"; }));
  s.exitRequest->Close();
  EXPECT_TRUE(WaitUntil([&] { return Completed(s); }));
  EXPECT_EQ(runs, 0);
  for (int fd : queued) ::close(fd);
  ::close(lfd);
}

TEST(ConnectAgents, NoListenerIsAnErrorWarnedAboutEveryFewFailures) {
  qz::testing::TempDir dir;
  qz::testing::LogCapture logs;
  auto reg = std::make_shared<api::checkin::Registry>();
  std::atomic<int> runs{0};
  const auto start = std::chrono::steady_clock::now();
  auto s = ConnectAgents(dir.File("ipc"), "link", Role::kActive, nullptr, {Reader(runs)},
                         LinkOptions{.retryPeriod = 1ms, .warnEvery = 240, .checkins = reg});
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("error dialing connection:") >= 2; }));
  // At least 480 waits of the period have passed: not a warning per failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 480ms);
  EXPECT_EQ(qz::testing::CheckinStatus(*reg, "link"), "Error");
  EXPECT_EQ(runs, 0);
  s.exitRequest->Close();
  ASSERT_TRUE(WaitUntil([&] { return Completed(s); }));
  EXPECT_LE(logs.Count("error dialing connection:"), 3);
  ASSERT_TRUE(WaitUntil([&] { return qz::testing::CheckinStatus(*reg, "link").starts_with("Exited"); }));
}

TEST(ConnectAgents, ABrokenConnectionRunsEveryFunctionAgainOnTheNext) {
  qz::testing::TempDir dir;
  Listener peer(dir.File("ipc"));
  ASSERT_TRUE(peer.ok());
  auto reg = std::make_shared<api::checkin::Registry>();
  std::atomic<int> reads{0}, waits{0};
  // Only Reader notices the peer closing; Waiter returns only once its restart channel closes.
  // Both counts reaching 2 therefore shows that one function's restart released the other.
  auto s = ConnectAgents(dir.File("ipc"), "link", Role::kActive, nullptr, {Reader(reads), Waiter(waits)},
                         LinkOptions{.retryPeriod = 1ms, .checkins = reg});
  int first = peer.Accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return reads == 1 && waits == 1; }));
  EXPECT_EQ(qz::testing::CheckinStatus(*reg, "link"), "OK");
  ::close(first);  // the peer goes away: the reader sees the end, the waiter its restart
  int second = peer.Accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return reads == 2 && waits == 2; }));
  s.exitRequest->Close();
  ASSERT_TRUE(WaitUntil([&] { return Completed(s); }));
  ::close(second);
}

// A peer that accepts and closes at once: each new dial waits the retry
// period, as after a failed dial, instead of spinning (a lower bound holds
// on a busy machine).
TEST(ConnectAgents, ABrokenConnectionIsDialledAgainAfterTheRetryPeriod) {
  qz::testing::TempDir dir;
  Listener peer(dir.File("ipc"));
  ASSERT_TRUE(peer.ok());
  std::atomic<int> reads{0};
  auto s = ConnectAgents(dir.File("ipc"), "", Role::kActive, nullptr, {Reader(reads)},
                         LinkOptions{.retryPeriod = 200ms});
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (int i = 0; i < 3; ++i) {
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    // Taken before the close. The link cannot notice the end any earlier, so the gap to the next
    // accept contains the whole retry wait.
    accepted.push_back(std::chrono::steady_clock::now());
    ::close(fd);
  }
  for (std::size_t i = 1; i < accepted.size(); ++i) EXPECT_GE(accepted[i] - accepted[i - 1], 200ms) << i;
  s.exitRequest->Close();
  ASSERT_TRUE(WaitUntil([&] { return Completed(s); }));
}

TEST(ConnectAgents, ExitCodes) {
  // A function that is done leaves the others running; one that exits ends
  // the link.
  qz::testing::TempDir dir;
  Listener peer(dir.File("ipc"));
  ASSERT_TRUE(peer.ok());
  std::atomic<int> done{0}, reads{0};
  CommFunc doneOnce = [&done](std::shared_ptr<Conn>, std::shared_ptr<MulticloseChan>) {
    ++done;
    return kCommFuncDone;
  };
  auto s = ConnectAgents(dir.File("ipc"), "", Role::kActive, nullptr, {doneOnce, Reader(reads)},
                         LinkOptions{.retryPeriod = 1ms});
  int first = peer.Accept();
  ASSERT_TRUE(WaitUntil([&] { return reads == 1 && done == 1; }));
  ::close(first);
  int second = peer.Accept();
  ASSERT_TRUE(WaitUntil([&] { return reads == 2; }));
  EXPECT_EQ(done, 1);  // not run again
  EXPECT_FALSE(Completed(s));
  // The second connection is still open and Reader is blocked on it, so completion shows that an
  // exit request also ends a pending read.
  s.exitRequest->Close();
  ASSERT_TRUE(WaitUntil([&] { return Completed(s); }));
  ::close(second);

  std::atomic<int> waits{0};
  CommFunc exitNow = [](std::shared_ptr<Conn>, std::shared_ptr<MulticloseChan>) { return kCommFuncExit; };
  // The first link has completed, so the next connection on the same listener can only come from
  // this one.
  auto s2 = ConnectAgents(dir.File("ipc"), "", Role::kActive, nullptr, {exitNow, Waiter(waits)},
                          LinkOptions{.retryPeriod = 1ms});
  int third = peer.Accept();
  ASSERT_TRUE(WaitUntil([&] { return Completed(s2); }));  // the waiter was released too
  EXPECT_EQ(waits, 1);
  ::close(third);
}

TEST(ConnectAgents, PassiveRoleTakesTheNewestConnection) {
  qz::testing::TempDir dir;
  const std::string path = dir.File("run/agent_7/ipc");  // the directory is made
  auto reg = std::make_shared<api::checkin::Registry>();
  std::atomic<int> reads{0}, waits{0};
  auto s = ConnectAgents(path, "passive", Role::kPassive, nullptr, {Reader(reads), Waiter(waits)},
                         LinkOptions{.retryPeriod = 1ms, .checkins = reg});
  int a = -1;
  // The socket appears some time after ConnectAgents returns, so early dials may fail and are
  // repeated until one gives a descriptor.
  ASSERT_TRUE(WaitUntil([&] { return (a = Dial(path)) >= 0; }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WaitUntil([&] { return reads == 1 && waits == 1; }));
  const int b = Dial(path);
  ASSERT_GE(b, 0);
  // The test still holds the first connection open, so this second run is caused by the new dial
  // and not by a peer going away.
  ASSERT_TRUE(WaitUntil([&] { return reads == 2 && waits == 2; }));
  // The first connection was closed by the agent.
  char c;
  EXPECT_EQ(::read(a, &c, 1), 0);
  EXPECT_EQ(qz::testing::CheckinStatus(*reg, "passive"), "OK");
  s.exitRequest->Close();
  ASSERT_TRUE(WaitUntil([&] { return Completed(s); }));
  // A read of 0 is the end of the stream: the exit closed the agent's side of the newest
  // connection as well.
  EXPECT_EQ(::read(b, &c, 1), 0);
  ::close(a);
  ::close(b);
}

TEST(MetricsSocketPath, FromRunDirAgentNameAndHost) {
  EXPECT_EQ(MetricsSocketPath("/var/run/quazel", "qz-mongo-metrics", 7), "/var/run/quazel/qz-mongo-metrics_7/ipc");
  // A trailing slash on the run directory is not doubled.
  EXPECT_EQ(MetricsSocketPath("/tmp/r/", "m", 0), "/tmp/r/m_0/ipc");
}

}  // namespace
}  // namespace qz::ipc
