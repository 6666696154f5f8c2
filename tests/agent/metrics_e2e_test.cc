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

// What the decoder sees in a capture (its golden file), as the counters the
// aggregator must receive: by family, database, user, verb, and the total.
std::map<std::string, double> wantedCounters(const std::string& capture) {
  std::map<std::string, double> want;
  double events = 0;
  std::ifstream golden(std::string(QZ_TEST_DATA_DIR) + "/golden/" + capture + ".jsonl");
  for (std::string line; std::getline(golden, line);) {
    auto e = nlohmann::json::parse(line);
    const std::string action = e["action"];
    EXPECT_FALSE(action.empty());
    want["host.queries." + action.substr(0, 1) + "." + e["query_id"].get<std::string>() + ".tput"] += 1;
    want["host.dbs." + e["database"].get<std::string>() + ".tput"] += 1;
    want["host.users." + e["user"].get<std::string>() + ".tput"] += 1;
    want["host.verbs." + e["verb"].get<std::string>() + ".tput"] += 1;
    events += 1;
  }
  want["host.totals.queries.tput"] = events;
  return want;
}

// What the sink printed: the counters ('c') of `want` added up over the
// seconds, and the largest cumulative value of each other name.
struct Received {
  std::map<std::string, double> counters;
  std::map<std::string, double> largest;
};
Received received(const std::string& sinkOutput, const std::map<std::string, double>& want) {
  Received r;
  std::istringstream lines(sinkOutput);
  for (std::string line; std::getline(lines, line);) {
    auto o = nlohmann::json::parse(line, nullptr, false);
    if (o.is_discarded()) continue;  // a line still being written
    const std::string name = o["name"];
    EXPECT_EQ(o["host"].get<std::uint64_t>(), 77u);
    const double v = o["value"].get<double>();
    if (want.count(name)) r.counters[name] += v;
    r.largest[name] = std::max(r.largest[name], v);
  }
  return r;
}

// Each driver capture at one processor and at three, where its connections
// are decoded on three threads: the aggregator receives what the capture's
// golden events add up to either way.
struct DriverCase {
  const char* capture;
  const char* numProcs;
};
class AgentMetricsDriver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(AgentMetricsDriver, CaptureReachesTheAggregator) {
  const DriverCase& c = GetParam();
  qz::testing::TempDir dir;
  const std::string sock = dir.File("aggr.sock");
  const pid_t sink = spawn({QZ_AGGR_SINK_BINARY, "--unix", sock}, dir.File("sink.out"), dir.File("sink.err"));
  ASSERT_GT(sink, 0);
  // Its "listening" line, not the socket file: the file exists from bind()
  // on, before a connect can succeed.
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("sink.err"), "qz-aggr-sink: listening", sink))
      << readFile(dir.File("sink.err"));

  const std::string data = std::string(QZ_TEST_DATA_DIR);
  const pid_t agent = spawn({QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "77", "-api-token", "x", "-binding", "127.0.0.1:27017",
                             "-dump-file", data + "/" + c.capture + ".pcap", "-aggr-uri", sock, "-log-type",
                             "stderr", "-fetch-config=false", "-num-procs", c.numProcs},
                            dir.File("agent.out"), dir.File("agent.err"));
  ASSERT_GT(agent, 0);
  const int status = wait(agent);
  EXPECT_EQ(status, 0) << readFile(dir.File("agent.err"));
  EXPECT_THAT(readFile(dir.File("agent.err")), ::testing::HasSubstr("Using aggregator URI " + sock));
  // Every task ended in order.
  EXPECT_THAT(readFile(dir.File("agent.err")), ::testing::HasSubstr("qz-mongo-query version 1.9.124 exiting main\n"));
  EXPECT_THAT(readFile(dir.File("agent.err")), ::testing::Not(::testing::HasSubstr("didn't exit")));
  ::kill(sink, SIGTERM);
  EXPECT_EQ(wait(sink), 0) << readFile(dir.File("sink.err"));

  const auto want = wantedCounters(c.capture);
  ASSERT_GT(want.at("host.totals.queries.tput"), 20);
  const Received got = received(readFile(dir.File("sink.out")), want);
  EXPECT_EQ(got.counters, want);
  // The cumulative count of processed events.
  EXPECT_EQ(got.largest.at("agents.qz_mongo_query.queries.tput"), want.at("host.totals.queries.tput"));
  bool timeUs = false;
  for (const auto& [name, v] : got.largest) {
    if (name.rfind("host.queries.q.", 0) == 0 && name.size() > 8 &&
        name.compare(name.size() - 8, 8, ".time_us") == 0) {
      timeUs = true;
    }
  }
  EXPECT_TRUE(timeUs);
}

INSTANTIATE_TEST_SUITE_P(Captures, AgentMetricsDriver,
                         ::testing::Values(DriverCase{"pymongo-compressed-auth", "1"},
                                           DriverCase{"pymongo-compressed-auth", "3"},
                                           DriverCase{"pymongo-plain", "3"}, DriverCase{"node-driver", "3"}),
                         [](const ::testing::TestParamInfo<DriverCase>& i) {
                           std::string name = std::string(i.param.capture) + "_" + i.param.numProcs + "procs";
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// The same driver capture, replayed by tcpreplay onto one end of a veth pair
// in a network namespace of its own while the agent captures live on the
// other end: the aggregator receives what it receives from the file.
TEST(AgentMetrics, ReplayedCaptureEqualsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (::access("/usr/bin/tcpreplay", X_OK) != 0) GTEST_SKIP() << "tcpreplay is not installed";
  qz::testing::TempDir dir;
  const std::string sock = dir.File("aggr.sock");
  const pid_t sink = spawn({QZ_AGGR_SINK_BINARY, "--unix", sock}, dir.File("sink.out"), dir.File("sink.err"));
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("sink.err"), "qz-aggr-sink: listening", sink))
      << readFile(dir.File("sink.err"));

  // The agent runs in the namespace it makes (unshare without a fork: the
  // process spawned is the agent). The capture was taken on loopback, so the
  // veth pair carries loopback-sized frames.
  const std::string setup =
      "ip link set lo up && ip link add qzr0 type veth peer name qzr1 && "
      "ip link set qzr0 mtu 65535 up && ip link set qzr1 mtu 65535 up && ip addr add 10.77.0.2/24 dev qzr1 && exec ";
  const pid_t agent = spawn({"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                             setup + "\"$0\" \"$@\"", QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "77", "-api-token", "x",
                             "-api-uri", "http://127.0.0.1:1", "-fetch-config=false", "-binding", "127.0.0.1:27017",
                             "-capture-device", "qzr1", "-aggr-uri", sock, "-log-type", "stderr"},
                            dir.File("agent.out"), dir.File("agent.err"));
  ASSERT_GT(agent, 0);
  if (!qz::testing::WaitForText(dir.File("agent.err"), "Applying filter", agent)) {
    ::kill(agent, SIGTERM);
    wait(agent);
    ::kill(sink, SIGTERM);
    wait(sink);
    const std::string err = readFile(dir.File("agent.err"));
    if (err.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << "no network namespace here";
    FAIL() << err;
  }

  const pid_t replay = spawn({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(agent) + "/ns/net",
                              "/usr/bin/tcpreplay", "-i", "qzr0",
                              std::string(QZ_TEST_DATA_DIR) + "/pymongo-compressed-auth.pcap"},
                             dir.File("replay.out"), dir.File("replay.err"));
  EXPECT_EQ(wait(replay), 0) << readFile(dir.File("replay.err"));

  // Every event reaches a one-second emission after the replay.
  const auto want = wantedCounters("pymongo-compressed-auth");
  const double events = want.at("host.totals.queries.tput");
  EXPECT_TRUE(qz::testing::WaitUntil([&] {
    return received(readFile(dir.File("sink.out")), want).counters["host.totals.queries.tput"] >= events;
  })) << readFile(dir.File("agent.err"));
  ::kill(agent, SIGTERM);
  EXPECT_EQ(wait(agent), 0) << readFile(dir.File("agent.err"));
  ::kill(sink, SIGTERM);
  EXPECT_EQ(wait(sink), 0);

  const Received got = received(readFile(dir.File("sink.out")), want);
  EXPECT_EQ(got.counters, want);
  EXPECT_EQ(got.largest.at("agents.all.libpcap.qzr1.packets_dropped.tput"), 0);
}

// The log file on a full file system: the writes fail, the work goes on,
// and the aggregator receives everything the capture holds.
TEST(AgentMetrics, AFullDiskUnderTheLogDoesNotStopCapture) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  qz::testing::TempDir dir;
  const std::string sock = dir.File("aggr.sock");
  const pid_t sink = spawn({QZ_AGGR_SINK_BINARY, "--unix", sock}, dir.File("sink.out"), dir.File("sink.err"));
  ASSERT_TRUE(qz::testing::WaitForText(dir.File("sink.err"), "qz-aggr-sink: listening", sink));
  const std::string logDir = dir.File("logs");
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  // A mount namespace of its own, so the mount goes with the agent; the
  // filler takes every block before the agent starts.
  const std::string setup = "mount -t tmpfs -o size=64k none \"$1\" && { dd if=/dev/zero of=\"$1\"/filler bs=4k "
                            "2>/dev/null; true; } && shift && exec \"$@\"";
  const pid_t agent =
      spawn({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", setup, "sh", logDir, QZ_AGENT_BINARY, "-lock-dir",
             dir.path(), "-host-id", "77", "-api-token", "x", "-binding", "127.0.0.1:27017", "-dump-file",
             std::string(QZ_TEST_DATA_DIR) + "/pymongo-compressed-auth.pcap", "-aggr-uri", sock, "-log-type", "file",
             "-log-dir", logDir, "-fetch-config=false"},
            dir.File("agent.out"), dir.File("agent.err"));
  const int status = wait(agent);
  if (status != 0 && readFile(dir.File("agent.err")).find("mount") != std::string::npos) {
    ::kill(sink, SIGTERM);
    wait(sink);
    GTEST_SKIP() << "cannot mount here: " << readFile(dir.File("agent.err"));
  }
  EXPECT_EQ(status, 0) << readFile(dir.File("agent.err"));
  ::kill(sink, SIGTERM);
  EXPECT_EQ(wait(sink), 0);
  const auto want = wantedCounters("pymongo-compressed-auth");
  EXPECT_EQ(received(readFile(dir.File("sink.out")), want).counters, want);
}

}  // namespace
}  // namespace qz::agent
