// The agent against the service's stand-in (qz-api-sink): what it fetches,
// reports, checks in and publishes over a run, and that "dry-run" lets only
// reads leave the process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "host/privileges.h"
#include "support/apisink.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using ::testing::HasSubstr;
using Records = qz::testing::ApiSink::Records;

// Starts the agent binary as a separate process and judges it from outside: by its exit status, by
// the requests the sink recorded and by the files it wrote. Each test makes its own temporary
// directory and sink first and hands both to the agent through flags, so no state passes between
// runs. The file-driven tests wait for the agent to exit before they read the sink, so the record
// is complete by then. The live test polls the sink while the agent runs, signals it, and reads
// the sink again after the exit. The small helpers pick single requests or event bodies out of the
// recorded list.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  return qz::testing::SpawnWithOutput(args, out, err);
}
int wait(pid_t pid) { return qz::testing::WaitExit(pid); }

std::string sample() { return qz::testing::DataDir() + "/sample.pcap"; }

// Returns the first record with this method whose path ends in pathEnd, or null if there is none,
// so callers assert on the result before using it. The pointer refers into rs and is valid only as
// long as that list lives and stays unchanged.
const nlohmann::json* find(const Records& rs, const std::string& method, const std::string& pathEnd) {
  for (const auto& r : rs) {
    const std::string path = r["path"];
    // The length test must come before the subtraction: sizes are unsigned, so a path shorter than
    // pathEnd would wrap around to a huge offset and compare would throw.
    if (r["method"] == method && path.size() >= pathEnd.size() &&
        path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0) {
      return &r;
    }
  }
  return nullptr;
}

// Unlike find, this wants the whole path to match. It copies the bodies, so a caller may pass the
// temporary that sink.Requests() returns.
std::vector<nlohmann::json> events(const Records& rs, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& r : rs) {
    // The order of the tests matters. The records are const, and a const JSON lookup requires the
    // key to exist, so the body's type is looked at only once method and path have shown the
    // record to be an event.
    if (r["method"] == "POST" && r["path"] == "/v2/events" && r["body"]["type"] == type) out.push_back(r["body"]);
  }
  return out;
}

// A capture file against an HTTPS stand-in: the configuration is fetched
// and applied below the command line, the report masks the token, and the
// check-in and start-up event go out.
TEST(AgentService, FileRunFetchesReportsAndChecksIn) {
  qz::testing::TempDir dir;
  const std::string config = dir.File("config.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the sink is started with it. max-conn is also given on the command line below and
  // log-level is not, so one shows precedence and the other shows that a fetched value takes
  // effect.
  std::ofstream(config) << R"({"max-conn": "321", "log-level": "4"})";
  qz::testing::ApiSink sink({{"--config", config}, true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  int aggrPort = 0;
  // Holds the aggregator port for the whole run, so it is closed only after the agent has exited.
  // Nothing here reads what arrives on it.
  const int aggr = qz::testing::BoundUdpSocket(&aggrPort);
  const pid_t agent =
      spawn({QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "42", "-api-token", "tok-secret-1", "-binding", "127.0.0.1:27017",
             "-dump-file", sample(), "-log-type", "stderr", "-api-uri", sink.Url(), "-skip-certs", "-aggr-uri",
             "127.0.0.1:" + std::to_string(aggrPort), "-max-conn", "99"},
            dir.File("out"), dir.File("err"));
  ASSERT_GT(agent, 0);
  EXPECT_EQ(wait(agent), 0) << qz::testing::ReadFile(dir.File("err"));
  ::close(aggr);
  const std::string err = qz::testing::ReadFile(dir.File("err"));
  // The agent logs to standard error here, so this file holds its log; the token it got on the
  // command line must not turn up there.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("tok-secret-1")));

  const Records rs = sink.Requests();
  const auto* get = find(rs, "GET", "/v2/hosts/42/agents/qz-mongo-query/config");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ((*get)["headers"]["authorization"], qz::testing::ApiSink::AuthorizationOf("tok-secret-1"));
  EXPECT_THAT((*get)["headers"]["user-agent"].get<std::string>(), HasSubstr("/v0.2.4"));

  const auto* report = find(rs, "PUT", "/v2/hosts/42/agents/qz-mongo-query/config/current");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ((*report)["query"], "version=1");
  EXPECT_EQ((*report)["content_encoding"], "gzip");
  const auto& elems = (*report)["body"]["Elems"];
  EXPECT_EQ(elems["api-token"]["value"], "secret");
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_EQ(elems["max-conn"]["value"], "99");  // the command line wins
  EXPECT_EQ(elems["max-conn"]["source"], "cmdline");
  EXPECT_EQ(elems["log-level"]["value"], "4");
  EXPECT_EQ(elems["log-level"]["source"], "api");

  const auto* checkin = find(rs, "POST", "/v2/hosts/42/agents/qz-mongo-query/checkin");
  ASSERT_NE(checkin, nullptr);
  // The agent is spawned directly, so the pid that spawn returned is the one it must report for
  // itself.
  EXPECT_EQ((*checkin)["body"]["pid"], agent);
  EXPECT_EQ((*checkin)["body"]["version"], "1.9.124");

  const auto startup = events(rs, "Agent Startup");
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0]["message"], "qz-mongo-query starting version 1.9.124");
  EXPECT_EQ(startup[0]["group"], "system");
  EXPECT_EQ(startup[0]["host"], 42);
  // The value differs from run to run, so only its length is checked: 32 characters is a UUID
  // without its four dashes.
  EXPECT_EQ(startup[0]["uuid"].get<std::string>().size(), 32u);
}

TEST(AgentService, DryRunSendsOnlyReads) {
  qz::testing::TempDir dir;
  qz::testing::ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  const pid_t agent = spawn({QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "42", "-api-token", "x", "-binding", "127.0.0.1:27017",
                             "-dump-file", sample(), "-log-type", "stderr", "-api-uri", sink.Url(), "-dry-run"},
                            dir.File("out"), dir.File("err"));
  ASSERT_GT(agent, 0);
  EXPECT_EQ(wait(agent), 0) << qz::testing::ReadFile(dir.File("err"));
  const Records rs = sink.Requests();
  // Without this the loop below would pass on an empty list, and an agent that never reached the
  // sink would look correct.
  ASSERT_FALSE(rs.empty());
  for (const auto& r : rs) EXPECT_EQ(r["method"], "GET") << r.dump();
}

// Every driver capture: each digest the decoder finds is registered once,
// with its id in decimal and its text as the event carries it, and written
// once to the query log.
TEST(AgentService, RegistersEveryDigestSeen) {
  ::setenv("TZ", "UTC", 1);  // the query log's times, as the agent writes them
  for (const std::string name : {"pymongo-plain", "pymongo-compressed-auth", "node-driver"}) {
    SCOPED_TRACE(name);
    qz::testing::TempDir dir;
    qz::testing::ApiSink sink;
    ASSERT_TRUE(sink.Ready()) << sink.Err();
    int aggrPort = 0;
    const int aggr = qz::testing::BoundUdpSocket(&aggrPort);
    const std::string data = QZ_TEST_DATA_DIR;
    const pid_t agent = spawn({QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "44", "-api-token", "x", "-binding", "127.0.0.1:27017",
                               "-dump-file", data + "/" + name + ".pcap", "-log-type", "stderr", "-api-uri", sink.Url(),
                               "-fetch-config=false", "-aggr-uri", "127.0.0.1:" + std::to_string(aggrPort),
                               "-query-log", dir.File("queries.csv")},
                              dir.File("out"), dir.File("err"));
    ASSERT_GT(agent, 0);
    EXPECT_EQ(wait(agent), 0) << qz::testing::ReadFile(dir.File("err"));
    ::close(aggr);

    std::map<std::string, std::string> want;  // decimal id → digest text
    std::set<std::pair<std::string, std::string>> wantDbTags;  // (decimal id, database)
    std::ifstream golden(data + "/golden/" + name + ".jsonl");
    for (std::string line; std::getline(golden, line);) {
      auto e = nlohmann::json::parse(line);
      if (e["digest"].get<std::string>().empty()) continue;
      // The golden files hold the id in hexadecimal while the service and the query log get it in
      // decimal, so "ff" becomes "255". An event that repeats a digest lands on the same map key,
      // which leaves one entry per id.
      const auto id = std::to_string(std::stoull(e["query_id"].get<std::string>(), nullptr, 16));
      want[id] = e["digest"];
      // A set of pairs, because one digest may be seen in several databases and each combination
      // is expected once.
      if (!e["database"].get<std::string>().empty()) wantDbTags.emplace(id, e["database"].get<std::string>());
    }
    // An empty expectation would equal an empty result, so both must hold something before they
    // are compared.
    ASSERT_GT(want.size(), 5u);
    ASSERT_FALSE(wantDbTags.empty());

    std::map<std::string, std::string> got;
    std::set<std::pair<std::string, std::string>> gotDbTags;
    int records = 0;
    for (const auto& r : sink.Requests()) {
      if (r["method"] != "PUT" || r["path"] != "/v2/queries") continue;
      for (const auto& q : r["body"]) {
        if (q["digest"].get<std::string>().empty()) {  // a tag registration
          if (q.contains("tags") && q["tags"].contains("db")) {
            for (const auto& db : q["tags"]["db"]) gotDbTags.emplace(q["id"].get<std::string>(), db.get<std::string>());
          }
          continue;
        }
        // Counted apart from the map, which hides repeats: with six digests and one of them sent
        // twice, got would still equal want, but records would be 7.
        ++records;
        got[q["id"]] = q["digest"];
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(records, static_cast<int>(want.size()));  // each once
    // Tags are registered under the ids of the digests they came with.
    EXPECT_EQ(gotDbTags, wantDbTags);

    // One query-log line per digest, in order of first sight.
    std::istringstream log(qz::testing::ReadFile(dir.File("queries.csv")));
    std::set<std::string> logged;
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
      const auto first = line.find(" UTC,");
      if (first == std::string::npos) continue;  // a quoted text's own line
      ++lines;
      // The id lies between " UTC,", which is 5 characters long, and the next comma. In "12:00:00
      // UTC,255,x" first is 8 and idEnd is 16, so the id starts at 13 and is 16 - 8 - 5 = 3
      // characters long.
      const auto idEnd = line.find(',', first + 5);
      logged.insert(line.substr(first + 5, idEnd - first - 5));
    }
    // The set of ids drops duplicates, so the line count is what shows that no digest was logged
    // twice.
    EXPECT_EQ(lines, static_cast<int>(want.size()));
    std::set<std::string> wantIds;
    for (const auto& [id, text] : want) wantIds.insert(id);
    EXPECT_EQ(logged, wantIds);
  }
}

// A live run until a signal: the periodic check-in names every running
// task, the feature states are published, and the signal sends the
// shutdown event.
TEST(AgentService, LiveRunChecksInPublishesFeaturesAndSaysGoodbye) {
  if (!host::CurrentProcessHasPrivileges(host::kPrivilegeCapture)) GTEST_SKIP() << "needs capture privileges";
  qz::testing::TempDir dir;
  qz::testing::ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  int aggrPort = 0;
  const int aggr = qz::testing::BoundUdpSocket(&aggrPort);
  const pid_t agent = spawn({QZ_AGENT_BINARY, "-lock-dir", dir.path(), "-host-id", "43", "-api-token", "x", "-binding",
                             "127.0.0.1:" + std::to_string(qz::testing::FreeUdpPort()), "-capture-device", "lo",
                             "-log-type", "stderr", "-api-uri", sink.Url(), "-fetch-config=false", "-aggr-uri",
                             "127.0.0.1:" + std::to_string(aggrPort)},
                            dir.File("out"), dir.File("err"));
  ASSERT_GT(agent, 0);

  const std::set<std::string> tasks = {"SampleMetrics", "SampleSnifferEvents", "aggregator.SendToAggregator",
                                       "GetApiTraffic", "sniffer.Run", "Pcap"};
  // True once a single check-in names all the tasks; names spread over several check-ins do not
  // count.
  auto checkinWithTasks = [&](const Records& rs) {
    for (const auto& r : rs) {
      if (r["path"] != "/v2/hosts/43/agents/qz-mongo-query/checkin") continue;
      std::set<std::string> seen;
      for (const auto& t : r["body"]["tasks"]) seen.insert(t["name"].get<std::string>());
      // std::includes needs both ranges sorted, which iterating a std::set gives. Further tasks in
      // the check-in are allowed.
      if (std::includes(seen.begin(), seen.end(), tasks.begin(), tasks.end())) return true;
    }
    return false;
  };
  auto features = [](const Records& rs) { return find(rs, "POST", "/agents/qz-mongo-query/features") != nullptr; };
  // Check-in and features may arrive in either order, so both are looked for in the same snapshot.
  // An empty result means that they did not both turn up, and the agent's log is then shown.
  auto seen = sink.WaitForRequests([&](const Records& rs) { return checkinWithTasks(rs) && features(rs); });
  ASSERT_TRUE(seen) << qz::testing::ReadFile(dir.File("err"));
  // A reference into the snapshot held by seen, not a copy.
  const auto& published = (*find(*seen, "POST", "/agents/qz-mongo-query/features"))["body"];
  std::map<std::string, std::string> states;
  for (const auto& f : published) states[f["name"]] = f["state"];
  // A feature that was not published reads as an empty string here, so it fails the comparison.
  EXPECT_EQ(states["Query Metrics"], "Initializing");
  EXPECT_EQ(states["Query Samples"], "Ok");

  ::kill(agent, SIGTERM);
  EXPECT_EQ(wait(agent), 0) << qz::testing::ReadFile(dir.File("err"));
  ::close(aggr);
  // Read afresh after the exit, since the earlier snapshot was taken before the signal.
  const auto goodbye = events(sink.Requests(), "Agent Shutdown");
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(goodbye[0]["message"], "qz-mongo-query 1.9.124 stopped: signal received (terminated)");
}

}  // namespace
}  // namespace qz::agent
