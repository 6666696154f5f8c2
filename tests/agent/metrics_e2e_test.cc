// The agent over a real driver capture, sending to qz-aggr-sink on a unix
// socket: the query families, totals and dimensions the sink receives must
// add up to the events the decoder finds in that capture (its golden file).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace qz::agent {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  return qz::testing::SpawnWithOutput(args, out, err);
}
int wait(pid_t pid) { return qz::testing::WaitExit(pid); }

std::string readFile(const std::string& path) { return qz::testing::ReadFile(path); }

TEST(AgentMetrics, DriverCaptureReachesTheAggregator) {
  qz::testing::TempDir dir;
  const std::string sock = dir.File("aggr.sock");
  const pid_t sink = spawn({QZ_AGGR_SINK_BINARY, "--unix", sock}, dir.File("sink.out"), dir.File("sink.err"));
  ASSERT_GT(sink, 0);
  // Its "listening" line, not the socket file: the file exists from bind()
  // on, before a connect can succeed.
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("sink.err"), "qz-aggr-sink: listening", sink))
      << readFile(dir.File("sink.err"));

  const std::string data = std::string(QZ_TEST_DATA_DIR);
  const pid_t agent = spawn({QZ_AGENT_BINARY, "-host-id", "77", "-api-token", "x", "-binding", "127.0.0.1:27017",
                             "-dump-file", data + "/pymongo-compressed-auth.pcap", "-aggr-uri", sock, "-log-type",
                             "stderr", "-fetch-config=false"},
                            dir.File("agent.out"), dir.File("agent.err"));
  ASSERT_GT(agent, 0);
  const int status = wait(agent);
  EXPECT_EQ(status, 0) << readFile(dir.File("agent.err"));
  EXPECT_THAT(readFile(dir.File("agent.err")), ::testing::HasSubstr("Using aggregator URI " + sock));
  ::kill(sink, SIGTERM);
  EXPECT_EQ(wait(sink), 0) << readFile(dir.File("sink.err"));

  // What the decoder sees in this capture, by family, database, user, verb.
  std::map<std::string, double> want;
  double events = 0;
  std::ifstream golden(data + "/golden/pymongo-compressed-auth.jsonl");
  for (std::string line; std::getline(golden, line);) {
    auto e = nlohmann::json::parse(line);
    const std::string action = e["action"];
    ASSERT_FALSE(action.empty());
    want["host.queries." + action.substr(0, 1) + "." + e["query_id"].get<std::string>() + ".tput"] += 1;
    want["host.dbs." + e["database"].get<std::string>() + ".tput"] += 1;
    want["host.users." + e["user"].get<std::string>() + ".tput"] += 1;
    want["host.verbs." + e["verb"].get<std::string>() + ".tput"] += 1;
    events += 1;
  }
  want["host.totals.queries.tput"] = events;
  ASSERT_GT(events, 50);

  // Counters ('c') add up over the seconds; the cumulative event count is
  // the largest value seen.
  std::map<std::string, double> got;
  double processed = 0;
  bool timeUs = false;
  std::istringstream lines(readFile(dir.File("sink.out")));
  for (std::string line; std::getline(lines, line);) {
    auto o = nlohmann::json::parse(line);
    const std::string name = o["name"];
    EXPECT_EQ(o["host"].get<std::uint64_t>(), 77u);
    if (name == "agents.qz_mongo_query.queries.tput") processed = std::max(processed, o["value"].get<double>());
    if (name.rfind("host.queries.q.", 0) == 0 && name.size() > 8 &&
        name.compare(name.size() - 8, 8, ".time_us") == 0) {
      timeUs = true;
    }
    if (want.count(name)) got[name] += o["value"].get<double>();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(processed, events);
  EXPECT_TRUE(timeUs);
}

}  // namespace
}  // namespace qz::agent
