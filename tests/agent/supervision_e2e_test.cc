// The built agent as a process under the signals, locks and environments of
// a service manager: a signal ends it within its bound whatever the service
// does, a second instance for the same host is refused, dry-run sends
// nothing anywhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/privileges.h"
#include "support/apisink.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::string tools() { return std::string(QZ_TEST_DATA_DIR) + "/../../tools"; }

// A TCP port that accepts connections (the kernel completes them) but never
// answers: a service that hangs.
struct SilentService {
  SilentService() {
    fd = qz::testing::BoundTcpSocket(&port);
    ::listen(fd, 64);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // AwaitClient polls
  }
  ~SilentService() {
    for (int c : accepted) ::close(c);
    ::close(fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Waits until a client has connected (and keeps the connection open,
  // unanswered): the agent's service client exists and is waiting.
  bool AwaitClient() {
    return qz::testing::WaitUntil([&] {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
      if (c >= 0) accepted.push_back(c);
      return c >= 0;
    });
  }
  int fd = -1;
  int port = 0;
  std::vector<int> accepted;
};

// Live capture on loopback for `host`, its log on standard error.
std::vector<std::string> liveArgs(const std::string& host, const std::string& apiUri, const std::string& lockDir) {
  return {QZ_AGENT_BINARY, "-host-id",     host,         "-api-token",      "x",      "-api-uri",  apiUri,
          "-binding",      "127.0.0.1:27017", "-capture-device", "lo", "-log-type", "stderr", "-fetch-config=false",
          "-lock-dir",     lockDir,      "-aggr-uri",   "127.0.0.1:9"};
}

class AgentSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host::CurrentProcessHasPrivileges(host::kPrivilegeCapture)) GTEST_SKIP() << "needs capture privileges";
  }
  // Starts the agent and waits for `ready` in its log (by default: it
  // captures).
  pid_t start(const std::vector<std::string>& args, const std::string& tag = "agent",
              const std::string& ready = "Applying filter") {
    const pid_t pid = qz::testing::SpawnWithOutput(args, dir.File(tag + ".out"), dir.File(tag + ".err"));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(qz::testing::WaitForText(dir.File(tag + ".err"), ready, pid)) << err(tag);
    return pid;
  }
  std::string err(const std::string& tag = "agent") { return qz::testing::ReadFile(dir.File(tag + ".err")); }
  qz::testing::TempDir dir;
};

// A service that does not answer cannot hold the process: exit 0 within
// 5.5 s of the signal (plus the time to be scheduled), and a second signal
// changes nothing.
TEST_F(AgentSignals, AHangingServiceDelaysTheExitByTheBoundAtMost) {
  SilentService api;
  // The first check-in now waits for the service (up to a minute); the
  // signal comes meanwhile.
  const pid_t agent = start(liveArgs("31", api.Url(), dir.File("lock")), "agent", " starting, binding to ");
  // Signalled once the agent waits for the service, not before its client
  // exists (then there would be no event to time out).
  ASSERT_TRUE(api.AwaitClient()) << err();
  const auto signalled = Clock::now();
  ::kill(agent, SIGTERM);
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("agent.err"), "shutting down", agent));
  ::kill(agent, SIGTERM);
  EXPECT_EQ(qz::testing::WaitExit(agent), 0) << err();
  EXPECT_LT(Clock::now() - signalled, 30s);  // the 5.5 s bound, not the service's minute
  EXPECT_THAT(err(), HasSubstr("qz-mongo-query version 1.9.124 exiting on terminated [event:timeout]"));
  EXPECT_EQ(qz::testing::ReadFile(dir.File("agent.err")).find("received signal", err().find("received signal") + 1),
            std::string::npos)
      << "the second signal was acted on";
}

// With the service there, the shutdown event goes out and capture ends in
// order: the summary is printed and every task ends.
TEST_F(AgentSignals, AnAnsweringServiceHearsOfTheShutdown) {
  qz::testing::ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  const pid_t agent = start(liveArgs("32", sink.Url(), dir.File("lock")));
  ::kill(agent, SIGINT);
  EXPECT_EQ(qz::testing::WaitExit(agent), 0) << err();
  EXPECT_THAT(err(), HasSubstr("exiting on interrupt [event:sent] [extra:clean]"));
  EXPECT_THAT(err(), HasSubstr("qz-mongo-query version 1.9.124 exiting main"));
  EXPECT_THAT(err(), Not(HasSubstr("Some tickers didn't exit")));
  EXPECT_THAT(qz::testing::ReadFile(dir.File("agent.out")), HasSubstr("capture on lo ended"));
  bool shutdownEvent = false;
  for (const auto& r : sink.Requests()) {
    if (r["path"] == "/v2/events" && r["body"]["type"] == "Agent Shutdown") {
      shutdownEvent = true;
      EXPECT_EQ(r["body"]["message"], "qz-mongo-query 1.9.124 stopped: signal received (interrupt)");
    }
  }
  EXPECT_TRUE(shutdownEvent);
}

// One agent per host id; the supervisor keeps its children apart itself, so
// under it no lock is taken.
TEST_F(AgentSignals, ASecondInstanceForTheSameHostIsRefused) {
  qz::testing::ApiSink api;
  ASSERT_TRUE(api.Ready()) << api.Err();
  const std::string lock = dir.File("lock");
  const pid_t first = start(liveArgs("33", api.Url(), lock), "first");
  const pid_t second =
      qz::testing::SpawnWithOutput(liveArgs("33", api.Url(), lock), dir.File("second.out"), dir.File("second.err"));
  EXPECT_EQ(qz::testing::WaitExit(second), 5);
  EXPECT_EQ(qz::testing::ReadFile(dir.File("second.err")), "another instance appears to be running\n");
  // Another host id is another lock.
  const pid_t other = start(liveArgs("34", api.Url(), lock), "other");
  EXPECT_EQ(::kill(first, 0), 0) << "the first instance must keep running";

  ::setenv("__QZ_SUPERVISOR", "1", 1);
  const pid_t supervised = start(liveArgs("33", api.Url(), lock), "supervised");
  ::unsetenv("__QZ_SUPERVISOR");
  for (pid_t p : {first, other, supervised}) {
    ::kill(p, SIGTERM);
    EXPECT_EQ(qz::testing::WaitExit(p), 0);
  }

  // A lock file that cannot be opened is no second instance: the line says
  // what failed.
  ASSERT_EQ(::mkdir((lock + "/qz-mongo-query_36").c_str(), 0755), 0);
  const pid_t blocked =
      qz::testing::SpawnWithOutput(liveArgs("36", api.Url(), lock), dir.File("blocked.out"), dir.File("blocked.err"));
  EXPECT_EQ(qz::testing::WaitExit(blocked), 5);
  EXPECT_EQ(qz::testing::ReadFile(dir.File("blocked.err")),
            "another instance appears to be running (open " + lock + "/qz-mongo-query_36: Is a directory)\n");
}

// Before the pipeline exists (a configuration fetch from a service that
// hangs), a signal still ends the process within the bound.
TEST(AgentSignalsAtStartup, ASignalDuringTheConfigurationFetchEndsTheProcess) {
  qz::testing::TempDir dir;
  SilentService api;
  const pid_t agent = qz::testing::SpawnWithOutput(
      {QZ_AGENT_BINARY, "-host-id", "35", "-api-token", "x", "-api-uri", api.Url(), "-binding", "127.0.0.1:27017",
       "-log-type", "stderr", "-lock-dir", dir.File("lock"), "-dump-file", qz::testing::DataDir() + "/sample.pcap"},
      dir.File("out"), dir.File("err"));
  // The agent is in the fetch once its connection is there to accept.
  int conn = -1;
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return (conn = ::accept4(api.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }));
  const auto signalled = Clock::now();
  ::kill(agent, SIGTERM);
  EXPECT_EQ(qz::testing::WaitExit(agent), 0) << qz::testing::ReadFile(dir.File("err"));
  EXPECT_LT(Clock::now() - signalled, 30s);  // the 5.5 s bound, not the service's minute
  EXPECT_THAT(qz::testing::ReadFile(dir.File("err")), HasSubstr("qz-mongo-query version 1.9.124 exiting on terminated [event:none]"));
  ::close(conn);
}

// Dry-run computes everything and sends nothing: no check-in, event,
// registration or configuration report to the service (reads only), nothing
// to the aggregator, no connection to the metrics agent.
TEST(AgentDryRun, NothingLeavesTheProcess) {
  qz::testing::TempDir dir;
  qz::testing::ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  int aggrPort = 0;
  const int aggr = qz::testing::BoundUdpSocket(&aggrPort);
  const std::string socket = dir.File("qz-mongo-metrics_36/ipc");
  const int ipc = qz::testing::SpawnWithOutput({QZ_IPC_SINK_BINARY, "--socket", socket}, dir.File("samples.jsonl"),
                                               dir.File("ipc.err"));
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("ipc.err"), "qz-ipc-sink: listening on", ipc));
  const pid_t agent = qz::testing::SpawnWithOutput(
      {QZ_AGENT_BINARY, "-host-id", "36", "-api-token", "x", "-api-uri", sink.Url(), "-binding", "127.0.0.1:27017",
       "-dump-file", std::string(QZ_TEST_DATA_DIR) + "/pymongo-compressed-auth.pcap", "-log-type", "stderr",
       "-lock-dir", dir.File("lock"), "-run-dir", dir.path(), "-aggr-uri", "127.0.0.1:" + std::to_string(aggrPort),
       "-enable-query-tags", "-dry-run"},
      dir.File("out"), dir.File("err"));
  EXPECT_EQ(qz::testing::WaitExit(agent), 0) << qz::testing::ReadFile(dir.File("err"));
  // It did the work.
  EXPECT_THAT(qz::testing::ReadFile(dir.File("out")), HasSubstr("query events: "));
  EXPECT_THAT(qz::testing::ReadFile(dir.File("out")), Not(HasSubstr("query events: 0 ")));
  for (const auto& r : sink.Requests()) EXPECT_EQ(r["method"], "GET") << r.dump();
  char buf[2048];
  EXPECT_LT(::recv(aggr, buf, sizeof buf, MSG_DONTWAIT), 0) << "the aggregator got a datagram";
  ::close(aggr);
  ::kill(ipc, SIGTERM);
  qz::testing::WaitExit(ipc);
  EXPECT_EQ(qz::testing::ReadFile(dir.File("samples.jsonl")), "");
  EXPECT_THAT(qz::testing::ReadFile(dir.File("ipc.err")), Not(HasSubstr("connected")));
}

}  // namespace
}  // namespace qz::agent
