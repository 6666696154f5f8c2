// The agent and the companion metrics agent, played by qz-ipc-sink (Go's own
// encoding/gob): the samples the agent forwards over a driver capture, and
// the slow threshold it learns.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/testsupport.h"

namespace qz::agent {
namespace {

// Runs three parties: the sink as metrics agent, the real agent reading a capture file, and this
// test, which compares the forwarded samples with the capture's golden events.
TEST(AgentIpc, ForwardsSamplesAndLearnsTheSlowThreshold) {
  qz::testing::TempDir dir;
  // The agent is given the run directory and host id 45, not this path, so the directory name must
  // match what it derives from them.
  const std::string socket = dir.File("qz-mongo-metrics_45/ipc");
  const int sink = qz::testing::SpawnWithOutput(
      {QZ_IPC_SINK_BINARY, "--socket", socket, "--var", "slowOpThresholdMs=250"}, dir.File("samples.jsonl"),
      dir.File("sink.err"));
  ASSERT_GT(sink, 0);
  // The agent starts only once the sink listens; otherwise it could finish the short capture
  // before there was anything to connect to.
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("sink.err"), "qz-ipc-sink: listening on", sink))
      << qz::testing::ReadFile(dir.File("sink.err"));
  int aggrPort = 0;
  // A bound socket gives the agent's metrics a real destination on a free port. The test does not
  // read from it.
  const int aggr = qz::testing::BoundUdpSocket(&aggrPort);
  const std::string data = QZ_TEST_DATA_DIR;
  const int agent = qz::testing::SpawnWithOutput(
      {QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "45", "-api-token", "x", "-api-uri", "http://127.0.0.1:1", "-fetch-config=false",
       "-binding", "127.0.0.1:27017", "-dump-file", data + "/pymongo-plain.pcap", "-log-type", "stderr", "-run-dir",
       dir.path(), "-aggr-uri", "127.0.0.1:" + std::to_string(aggrPort)},
      dir.File("out"), dir.File("err"));
  ASSERT_GT(agent, 0);
  EXPECT_EQ(qz::testing::WaitExit(agent), 0) << qz::testing::ReadFile(dir.File("err"));
  ::close(aggr);
  ::kill(sink, SIGTERM);
  // Waiting for the sink to exit ensures that samples.jsonl is complete before it is read.
  qz::testing::WaitExit(sink);

  const std::string err = qz::testing::ReadFile(dir.File("err"));
  // 250 is the slowOpThresholdMs handed to the sink above, so this line shows that the value
  // travelled from sink to agent.
  EXPECT_NE(err.find("SlowQueryDuration changed from 1s to 250ms"), std::string::npos) << err;

  std::set<std::uint64_t> ids;  // the capture's query ids
  std::ifstream golden(data + "/golden/pymongo-plain.jsonl");
  for (std::string line; std::getline(golden, line);) {
    // The golden file holds ids as hexadecimal text and the samples hold numbers, hence base 16:
    // "ff" becomes 255.
    ids.insert(std::stoull(nlohmann::json::parse(line)["query_id"].get<std::string>(), nullptr, 16));
  }
  std::istringstream samples(qz::testing::ReadFile(dir.File("samples.jsonl")));
  int n = 0;
  for (std::string line; std::getline(samples, line);) {
    const auto s = nlohmann::json::parse(line);
    ++n;
    EXPECT_TRUE(ids.count(s["Query"].get<std::uint64_t>())) << line;
    EXPECT_EQ(s["Host"], 45);
    EXPECT_FALSE(s["Text"].get<std::string>().empty()) << line;
    // rfind from position 0 can match only at the start, so this is a prefix test; the client's
    // port varies.
    EXPECT_EQ(s["Origin"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << line;
  }
  // New digests are always sampled, so every run forwards some.
  EXPECT_GT(n, 5) << qz::testing::ReadFile(dir.File("sink.err"));
}

}  // namespace
}  // namespace qz::agent
