// The agent and a server in a container of its own: a real network namespace
// whose process carries a container host name. The agent finds the process
// from /proc, joins its namespace, captures the queries a driver sends there
// (the samples it forwards prove it), and ends ten seconds after the server
// is gone.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/privileges.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using namespace std::chrono_literals;

// The first child of `pid`, or 0.
int childOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  in >> child;
  return child;
}

std::string tools() { return std::string(QZ_TEST_DATA_DIR) + "/../../tools"; }

TEST(AgentNetns, CapturesInsideTheContainerAndEndsWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  qz::testing::TempDir dir;
  const int box = qz::testing::SpawnWithOutput(
      {"/usr/bin/unshare", "--net", "--fork", "/bin/sh", "-c",
       "ip link set lo up && exec env HOSTNAME=0123456789ab /usr/bin/python3 " + tools() +
           "/mongo-wire-server.py --port 27017"},
      dir.File("box.out"), dir.File("box.err"));
  ASSERT_GT(box, 0);
  if (!qz::testing::WaitForText(dir.File("box.err"), "mongo-wire-server: listening on", box)) {
    qz::testing::WaitExit(box);
    GTEST_SKIP() << "no network namespace here: " << qz::testing::ReadFile(dir.File("box.err"));
  }
  int server = 0;
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return (server = childOf(box)) > 0; }));

  const std::string socket = dir.File("qz-mongo-metrics_46/ipc");
  const int sink = qz::testing::SpawnWithOutput({QZ_IPC_SINK_BINARY, "--socket", socket}, dir.File("samples.jsonl"),
                                                dir.File("sink.err"));
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("sink.err"), "qz-ipc-sink: listening on", sink));
  int aggrPort = 0;
  const int aggr = qz::testing::BoundUdpSocket(&aggrPort);
  const int agent = qz::testing::SpawnWithOutput(
      {QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "46", "-api-token", "x", "-api-uri", "http://127.0.0.1:1", "-fetch-config=false",
       "-binding", "HN=0123456789ab@(127.0.0.1:27017)", "-log-type", "stderr", "-run-dir", dir.path(), "-aggr-uri",
       "127.0.0.1:" + std::to_string(aggrPort)},
      dir.File("out"), dir.File("err"));
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("err"), "Joined net namespace of PID " + std::to_string(server), agent))
      << qz::testing::ReadFile(dir.File("err"));
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("err"), "Applying filter", agent))
      << qz::testing::ReadFile(dir.File("err"));

  // A driver inside the container.
  const int driver = qz::testing::SpawnWithOutput(
      {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(server) + "/ns/net", "/usr/bin/python3",
       tools() + "/mongo-client-workload.py", "--port", "27017"},
      dir.File("driver.out"), dir.File("driver.err"));
  EXPECT_EQ(qz::testing::WaitExit(driver), 0) << qz::testing::ReadFile(dir.File("driver.err"));
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return !qz::testing::ReadFile(dir.File("samples.jsonl")).empty(); }))
      << qz::testing::ReadFile(dir.File("err"));

  // The server goes: the agent follows within its ten seconds (and a check).
  const auto gone = std::chrono::steady_clock::now();
  ::kill(server, SIGTERM);
  qz::testing::WaitExit(box);
  EXPECT_EQ(qz::testing::WaitExit(agent), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 30s);
  EXPECT_NE(qz::testing::ReadFile(dir.File("err")).find("disappeared, exiting in"), std::string::npos);
  ::close(aggr);
  ::kill(sink, SIGTERM);
  qz::testing::WaitExit(sink);
}

}  // namespace
}  // namespace qz::agent
