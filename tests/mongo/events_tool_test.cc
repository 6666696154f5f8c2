// The qz-mongo-events tool run as a program over the bundled driver
// captures: the whole path from pcap file to printed events. Each capture's
// output is compared with its golden file (tests/data/golden/<name>.jsonl);
// QZ_UPDATE_GOLDEN=1 rewrites them after the captures were made again. The
// checks besides the golden hold what tests/data/README.md says each capture
// contains, so a golden made from a wrong decoder does not pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace {

// Ordered, so the key order of a line can be checked.
using json = nlohmann::ordered_json;

const std::string kTool = QZ_EVENTS_BINARY;
const std::string kData = QZ_TEST_DATA_DIR;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A shell command line whose standard error is kept apart.
RunResult runCommand(const std::string& command) {
  RunResult r;
  char errPath[] = "/tmp/qz-events-err-XXXXXX";
  int fd = mkstemp(errPath);
  if (fd < 0) return r;
  ::close(fd);
  // The tool prints UTC; TZ is set all the same so nothing local leaks in.
  const std::string cmd = "TZ=UTC " + command + " 2>" + errPath;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errPath);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  std::remove(errPath);
  return r;
}

RunResult runTool(const std::string& args) { return runCommand(kTool + " " + args); }

std::vector<json> parseLines(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) v.push_back(json::parse(line));
  return v;
}

std::string readFile(const std::string& path) { return qz::testing::ReadFile(path); }

using Counts = std::map<std::string, int>;

struct Capture {
  std::string name;  // file name without .pcap
  std::string file;  // path
  std::string args;  // extra tool arguments
  Counts verbs;      // events per verb: one per request
  Counts errors;     // "verb code" -> events
  Counts tags;       // "name=value,name=value" -> events
  std::set<std::string> noReply;  // "verb db.collection" of requests without a reply
  std::map<std::string, std::string> userOfDatabase;  // every event on the database has this user
  std::set<std::string> users;
};

Capture capture(std::string name, std::string file, std::string args) {
  Capture c;
  c.name = std::move(name);
  c.file = std::move(file);
  c.args = std::move(args);
  return c;
}

std::ostream& operator<<(std::ostream& os, const Capture& c) { return os << c.name; }

// Command counts shared by both pymongo captures.
Counts pymongoVerbs(int ismaster) {
  return {{"aggregate", 4}, {"count", 2},       {"createindexes", 4},   {"delete", 3},        {"distinct", 2},
          {"drop", 3},      {"endsessions", 3}, {"find", 29},           {"findandmodify", 3}, {"frobnicate", 1},
          {"getmore", 6},   {"insert", 9},      {"ismaster", ismaster}, {"killcursors", 2},   {"listcollections", 1},
          {"listdatabases", 1}, {"ping", 3},    {"update", 5}};
}
const Counts kPymongoErrors = {{"drop 26", 3},   {"insert 11000", 1}, {"find 2", 1},  {"aggregate 40324", 1},
                               {"getmore 43", 1}, {"frobnicate 59", 1}, {"update 9", 1}};
const Counts kPymongoTags = {{"app=inventory,team=catalog", 17}, {"app=billing,team=billing", 13},
                             {"app=inventory,team=search", 1},   {"app=inventory,team=finance", 1},
                             {"app=inventory,team=media", 1},    {"app=ops,team=sre", 1}};

std::vector<Capture> captures() {
  std::vector<Capture> v;
  {
    Capture c = capture("pymongo-plain", kData + "/pymongo-plain.pcap", "--tag-delimiters =,");
    c.verbs = pymongoVerbs(6);
    c.errors = kPymongoErrors;
    c.tags = kPymongoTags;
    c.userOfDatabase = {{"shop", "unknown_user"}, {"billing", "unknown_user"}, {"audit", "unknown_user"}};
    c.users = {"unknown_user"};
    c.noReply = {"insert audit.log"};  // w:0
    v.push_back(c);
  }
  {
    Capture c = capture("pymongo-compressed-auth", kData + "/pymongo-compressed-auth.pcap", "--tag-delimiters =,");
    c.verbs = pymongoVerbs(10);
    c.verbs["saslstart"] = 5;
    c.verbs["saslcontinue"] = 4;
    c.errors = kPymongoErrors;
    c.errors["saslstart 18"] = 1;
    c.errors["saslcontinue 18"] = 1;
    c.tags = kPymongoTags;
    // ops-cli logs in on shop itself, so its saslStart there is still anonymous.
    c.userOfDatabase = {{"billing", "report_user"}, {"audit", "report_user"}};
    c.users = {"unknown_user", "app_user", "report_user", "shop_owner"};
    c.noReply = {"insert audit.log"};
    v.push_back(c);
  }
  {
    Capture c = capture("node-driver", kData + "/node-driver.pcap", "--tag-delimiters =,");
    c.verbs = {{"aggregate", 4},     {"count", 2},         {"createindexes", 4}, {"delete", 2},
               {"distinct", 2},      {"drop", 4},          {"endsessions", 3},   {"find", 27},
               {"findandmodify", 2}, {"getmore", 11},      {"hello", 2},         {"insert", 8},
               {"ismaster", 6},      {"killcursors", 1},   {"ping", 3},          {"reindexeverything", 1},
               {"saslcontinue", 3},  {"saslstart", 3},     {"update", 4}};
    c.errors = {{"drop 26", 4},   {"insert 11000", 1}, {"saslcontinue 18", 1},
                {"find 2", 1},    {"getmore 43", 1},   {"reindexeverything 59", 1}};
    c.tags = {{"app=checkout,team=payments", 19}, {"app=storefront,team=web", 18},
              {"app=storefront,team=search", 5},  {"app=search,team=relevance", 4},
              {"app=checkout,team=archive", 2},   {"app=storefront,team=finance", 1}};
    // The Node.js driver sends endSessions unacknowledged too.
    c.noReply = {"insert orders.events", "endsessions admin."};
    c.userOfDatabase = {{"shop", "app_user"}, {"orders", "unknown_user"}, {"search", "report_user"}};
    c.users = {"unknown_user", "app_user", "report_user"};
    v.push_back(c);
  }
  {
    // The bundled sample uses the default delimiters in its comments.
    Capture c = capture("sample", std::string(QZ_TEST_DATA_DIR) + "/../../data/sample.pcap", "");
    c.verbs = {{"aggregate", 6},      {"buildinfo", 1},   {"count", 2},          {"createindexes", 2},
               {"delete", 3},         {"distinct", 1},    {"drop", 6},           {"endsessions", 2},
               {"find", 127},         {"findandmodify", 1}, {"frobnicate", 1},   {"getmore", 7},
               {"insert", 35},        {"ismaster", 6},    {"killcursors", 1},    {"listcollections", 2},
               {"listdatabases", 1},  {"ping", 2},        {"saslstart", 1},      {"update", 11}};
    c.errors = {{"drop 26", 5}, {"aggregate 40324", 1}, {"insert 11000", 1},
                {"find 2", 1},  {"frobnicate 59", 1},   {"saslstart 18", 1}};
    c.tags = {{"app=web,team=checkout", 1}, {"app=web,team=search", 1}, {"app=analytics,team=growth", 2},
              {"app=reports,team=finance", 1}};
    c.userOfDatabase = {{"shop", "unknown_user"}, {"analytics", "unknown_user"}};
    c.users = {"unknown_user"};
    c.noReply = {"insert shop.orders"};
    v.push_back(c);
  }
  return v;
}

class EventsToolCapture : public ::testing::TestWithParam<Capture> {
 protected:
  void SetUp() override {
    run_ = runTool(GetParam().args + " " + GetParam().file);
    ASSERT_EQ(run_.status, 0) << run_.err;
    events_ = parseLines(run_.out);
    ASSERT_FALSE(events_.empty());
  }
  RunResult run_;
  std::vector<json> events_;
};

TEST_P(EventsToolCapture, MatchesGolden) {
  const std::string golden = kData + "/golden/" + GetParam().name + ".jsonl";
  if (const char* u = std::getenv("QZ_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(golden, std::ios::binary) << run_.out;
  }
  // Line by line so a difference names its event.
  std::istringstream want(readFile(golden)), got(run_.out);
  std::string w, g;
  int line = 0;
  while (true) {
    ++line;
    bool hw = static_cast<bool>(std::getline(want, w)), hg = static_cast<bool>(std::getline(got, g));
    if (!hw && !hg) break;
    ASSERT_EQ(hg ? g : "<end of output>", hw ? w : "<end of golden>") << golden << " line " << line;
  }
}

TEST_P(EventsToolCapture, EveryKeyHasItsType) {
  const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  const std::regex id("[0-9a-f]{16}");
  const std::vector<std::string> keys = {
      "ts",         "origin",      "user",     "database",    "collection",    "action",      "verb",
      "digest",     "query_id",    "error",    "error_name",  "warnings",      "duration_us", "replied",
      "request_bytes", "reply_bytes", "truncated", "tags"};
  for (const auto& e : events_) {
    std::vector<std::string> have;
    for (auto it = e.begin(); it != e.end(); ++it) have.push_back(it.key());
    ASSERT_EQ(have, keys) << e.dump();
    EXPECT_TRUE(std::regex_match(e["ts"].get<std::string>(), ts)) << e.dump();
    EXPECT_TRUE(std::regex_match(e["query_id"].get<std::string>(), id)) << e.dump();
    EXPECT_TRUE(e["warnings"].is_number_unsigned()) << e.dump();
    // A duration only where a reply came.
    EXPECT_EQ(e["duration_us"].is_number_integer(), e["replied"].get<bool>()) << e.dump();
    EXPECT_EQ(e["duration_us"].is_null(), !e["replied"].get<bool>()) << e.dump();
    EXPECT_GT(e["request_bytes"].get<int>(), 16) << e.dump();
    EXPECT_EQ(e["reply_bytes"].get<int>() > 16, e["replied"].get<bool>()) << e.dump();
    if (e["error"].get<std::string>().empty()) EXPECT_EQ(e["error_name"], "") << e.dump();
  }
  // The server's names for its codes, where its replies carried them (the
  // write errors of a duplicate key carry none).
  const std::map<std::string, std::string> names = {
      {"2", "BadValue"}, {"26", "NamespaceNotFound"}, {"43", "CursorNotFound"}, {"59", "CommandNotFound"}, {"11000", ""}};
  for (const auto& e : events_) {
    auto it = names.find(e["error"].get<std::string>());
    if (it != names.end()) EXPECT_EQ(e["error_name"], it->second) << e.dump();
    EXPECT_TRUE(e["truncated"].is_boolean()) << e.dump();
    for (const auto& t : e["tags"]) EXPECT_TRUE(t.is_array() && t.size() == 2) << e.dump();
    EXPECT_THAT(e["origin"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
  }
}

// One event per request, each completed by its own reply: the counts per
// verb and the reply errors are the capture's, only requests that get no
// reply are marked so, and events come in the order of their requests.
TEST_P(EventsToolCapture, RequestsPairedWithTheirReplies) {
  const Capture& c = GetParam();
  Counts verbs, errors;
  std::set<std::string> noReply;
  std::string lastTs;
  for (const auto& e : events_) {
    const std::string verb = e["verb"];
    ++verbs[verb];
    if (!e["error"].get<std::string>().empty()) ++errors[verb + " " + e["error"].get<std::string>()];
    if (!e["replied"].get<bool>()) {
      noReply.insert(verb + " " + e["database"].get<std::string>() + "." + e["collection"].get<std::string>());
    } else {
      EXPECT_GE(e["duration_us"].get<std::int64_t>(), 0);
    }
    EXPECT_LE(lastTs, e["ts"].get<std::string>()) << e.dump();
    lastTs = e["ts"];
  }
  EXPECT_EQ(verbs, c.verbs);
  EXPECT_EQ(errors, c.errors);
  EXPECT_EQ(noReply, c.noReply);
}

TEST_P(EventsToolCapture, UsersAfterLogin) {
  const Capture& c = GetParam();
  std::set<std::string> users;
  for (const auto& e : events_) {
    users.insert(e["user"].get<std::string>());
    auto it = c.userOfDatabase.find(e["database"].get<std::string>());
    if (it != c.userOfDatabase.end()) {
      EXPECT_EQ(e["user"], it->second) << e.dump();
    }
  }
  EXPECT_EQ(users, c.users);
}

TEST_P(EventsToolCapture, TagsFromComments) {
  Counts tags;
  for (const auto& e : events_) {
    if (e["tags"].empty()) continue;
    std::string key;
    for (const auto& t : e["tags"]) key += (key.empty() ? "" : ",") + t[0].get<std::string>() + "=" + t[1].get<std::string>();
    ++tags[key];
  }
  EXPECT_EQ(tags, GetParam().tags);
}

// Queries of one shape share a digest and its id; different shapes do not.
TEST_P(EventsToolCapture, DigestsAndQueryIds) {
  std::map<std::string, std::string> idOf;
  std::map<std::string, std::string> digestOf;
  int repeated = 0;
  for (const auto& e : events_) {
    const std::string d = e["digest"], id = e["query_id"];
    ASSERT_FALSE(d.empty()) << e.dump();
    auto [it, fresh] = idOf.emplace(d, id);
    EXPECT_EQ(it->second, id) << d;
    if (!fresh) ++repeated;
    auto [jt, freshId] = digestOf.emplace(id, d);
    EXPECT_EQ(jt->second, d) << id;
    // No value of the query is left in its digest.
    if (e["verb"] == "find") {
      EXPECT_THAT(d, ::testing::HasSubstr(":?")) << d;
    }
    EXPECT_THAT(d, ::testing::Not(::testing::HasSubstr("app="))) << d;
  }
  EXPECT_GT(repeated, 10);
}

INSTANTIATE_TEST_SUITE_P(Captures, EventsToolCapture, ::testing::ValuesIn(captures()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// Point finds of the same shape with changing values: one digest.
TEST(EventsTool, PointFindsShareOneDigest) {
  auto r = runTool(kData + "/pymongo-plain.pcap");
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> finds;
  for (const auto& e : parseLines(r.out)) {
    if (e["verb"] == "find" && e["database"] == "billing") ++finds[e["digest"].get<std::string>()];
  }
  // 10 finds by customer.id, one drained in batches.
  std::vector<int> sizes;
  for (const auto& [d, n] : finds) sizes.push_back(n);
  EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(10, 1)) << ::testing::PrintToString(finds);
}

TEST(EventsTool, TextOnRequest) {
  auto plain = runTool(kData + "/node-driver.pcap");
  auto withText = runTool("--text " + kData + "/node-driver.pcap");
  ASSERT_EQ(withText.status, 0) << withText.err;
  auto a = parseLines(plain.out), b = parseLines(withText.out);
  ASSERT_EQ(a.size(), b.size());
  int texts = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(b[i].contains("text"));
    json without = b[i];
    without.erase("text");
    EXPECT_EQ(without, a[i]);
    const std::string t = b[i]["text"];
    if (!t.empty()) ++texts;
    // The full text keeps the values the digest drops.
    if (b[i]["digest"].get<std::string>().find("owner.id:?") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(t, std::regex(R"("owner\.id":\d+)"))) << t;
    }
  }
  EXPECT_GT(texts, static_cast<int>(a.size()) / 2);
}

struct ServerChoice {
  std::string name;
  std::string args;
  bool events;
};

class EventsToolServer : public ::testing::TestWithParam<ServerChoice> {};

// The default server (port 27017 on any address) is the same as naming the
// capture's server; another port or address sees none of its traffic.
TEST_P(EventsToolServer, SelectsTheServer) {
  const std::string file = kData + "/pymongo-plain.pcap";
  static const std::string byDefault = runTool(file).out;
  auto r = runTool(GetParam().args + " " + file);
  ASSERT_EQ(r.status, 0) << r.err;
  if (GetParam().events) {
    EXPECT_EQ(r.out, byDefault);
  } else {
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, EventsToolServer,
                         ::testing::Values(ServerChoice{"binding", "--binding 127.0.0.1:27017", true},
                                           ServerChoice{"port", "--port 27017", true},
                                           ServerChoice{"otherPort", "--port 27018", false},
                                           ServerChoice{"otherAddress", "--binding 10.1.2.3:27017", false}),
                         [](const auto& info) { return info.param.name; });

// Several files: their events one after the other, in the order given.
TEST(EventsTool, SeveralFiles) {
  const std::string a = kData + "/pymongo-plain.pcap", b = kData + "/node-driver.pcap";
  auto both = runTool(a + " " + b);
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, runTool(a).out + runTool(b).out);
}

// The connection limit only bounds the table: a capture far below it gives
// the same events with any limit that holds its connections.
TEST(EventsTool, ConnectionLimitFlag) {
  const std::string file = kData + "/node-driver.pcap";
  auto r = runTool("--max-conn 1000 " + file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, runTool(file).out);
}

TEST(EventsTool, CountOnly) {
  const std::string file = kData + "/node-driver.pcap";
  auto r = runTool("--count " + file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(parseLines(runTool(file).out).size()) + "\n");
}

// What --report says of one query family, read back from its text.
struct ReportBlock {
  int rank = 0;
  std::string id;
  int calls = 0;
  int noReply = 0;
  std::vector<std::string> latencies;  // mean, p50, p95, p99, max; empty without replies
  Counts errors;                       // code -> events
  std::set<std::string> errorTexts;    // "26 NamespaceNotFound"
};

std::vector<ReportBlock> parseReport(const std::string& out, int& events, int& families, int& noReply) {
  std::vector<ReportBlock> blocks;
  const std::regex head(R"(^#(\d+) +query ([0-9a-f]{16})  calls (\d+) +total +.*%$)");
  const std::regex summary(R"(^events +(\d+) in (\d+) families, no reply (\d+), .*)");
  const std::regex value(R"(\d+(\.\d+)? (µs|ms|s))");
  std::istringstream in(out);
  std::string line;
  bool valuesNext = false;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, summary)) {
      events = std::stoi(m[1]);
      families = std::stoi(m[2]);
      noReply = std::stoi(m[3]);
    } else if (std::regex_match(line, m, head)) {
      ReportBlock b;
      b.rank = std::stoi(m[1]);
      b.id = m[2];
      b.calls = std::stoi(m[3]);
      blocks.push_back(b);
    } else if (blocks.empty()) {
      continue;
    } else if (line.rfind("  latency ", 0) == 0) {
      valuesNext = true;
      continue;
    } else if (valuesNext) {
      for (auto it = std::sregex_iterator(line.begin(), line.end(), value); it != std::sregex_iterator(); ++it) {
        blocks.back().latencies.push_back(it->str());
      }
    } else if (line.rfind("  no reply  ", 0) == 0) {
      blocks.back().noReply = std::stoi(line.substr(12));
    } else if (line.rfind("  errors    ", 0) == 0) {
      std::istringstream errs(line.substr(12));
      std::string item;
      while (std::getline(errs, item, ',')) {
        // "26 NamespaceNotFound x3": the code, its name when known, the count.
        std::istringstream parts(item);
        std::vector<std::string> words;
        for (std::string w; parts >> w;) words.push_back(w);
        if (words.size() < 2) {
          ADD_FAILURE() << "error item without a count: " << line;
          continue;
        }
        blocks.back().errors[words.front()] = std::stoi(words.back().substr(1));
        std::string text;
        for (std::size_t i = 0; i + 1 < words.size(); ++i) text += (i ? " " : "") + words[i];
        blocks.back().errorTexts.insert(text);
      }
    }
    valuesNext = false;
  }
  return blocks;
}

// A printed latency stands for `us` microseconds: the unit fits the size
// and the figure is `us` rounded to the digits shown.
void expectLatency(const std::string& printed, double us, const std::string& what) {
  SCOPED_TRACE(what + " " + printed + " for " + std::to_string(us) + " µs");
  std::istringstream in(printed);
  double v = 0;
  std::string unit;
  in >> v >> unit;
  const std::string want = us < 1e3 ? "µs" : us < 1e6 ? "ms" : "s";
  EXPECT_EQ(unit, want);
  const double scale = unit == "µs" ? 1 : unit == "ms" ? 1e3 : 1e6;
  const double step = unit == "µs" ? 0.5 : 0.005 * scale;
  EXPECT_NEAR(v * scale, us, step + 1);  // +1: the mean is taken in whole nanoseconds
}

class EventsToolReport : public ::testing::TestWithParam<std::string> {};

// The report over a capture agrees with the tool's own events of that
// capture: one block per query id, ranked by total time, with its calls,
// requests without a reply kept out of the latencies, its errors, and the
// mean, median and maximum of its durations.
TEST_P(EventsToolReport, AgreesWithTheEvents) {
  const std::string file = kData + "/" + GetParam() + ".pcap";
  const auto jsonRun = runTool(file);
  const auto reportRun = runTool("--report " + file);
  ASSERT_EQ(jsonRun.status, 0) << jsonRun.err;
  ASSERT_EQ(reportRun.status, 0) << reportRun.err;

  struct Family {
    std::string id;
    int calls = 0, noReply = 0;
    std::int64_t total = 0;
    std::vector<std::int64_t> durations;
    Counts errors;
    std::set<std::string> namedErrors;  // as the server named them
  };
  std::map<std::string, Family> byId;
  const auto events = parseLines(jsonRun.out);
  int noReply = 0;
  for (const auto& e : events) {
    Family& f = byId[e["query_id"].get<std::string>()];
    f.id = e["query_id"];
    ++f.calls;
    if (!e["replied"].get<bool>()) {
      ++f.noReply;
      ++noReply;
    } else {
      const std::int64_t us = e["duration_us"];
      f.durations.push_back(us);
      f.total += us;
    }
    if (!e["error"].get<std::string>().empty()) ++f.errors[e["error"].get<std::string>()];
    if (!e["error_name"].get<std::string>().empty()) {
      f.namedErrors.insert(e["error"].get<std::string>() + " " + e["error_name"].get<std::string>());
    }
  }
  std::vector<Family> ranked;
  for (auto& [id, f] : byId) {
    std::sort(f.durations.begin(), f.durations.end());
    ranked.push_back(f);
  }
  std::sort(ranked.begin(), ranked.end(), [](const Family& a, const Family& b) {
    if (a.total != b.total) return a.total > b.total;
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.id < b.id;
  });

  int repEvents = -1, repFamilies = -1, repNoReply = -1;
  const auto blocks = parseReport(reportRun.out, repEvents, repFamilies, repNoReply);
  EXPECT_EQ(repEvents, static_cast<int>(events.size()));
  EXPECT_EQ(repFamilies, static_cast<int>(ranked.size()));
  EXPECT_EQ(repNoReply, noReply);
  ASSERT_EQ(blocks.size(), ranked.size()) << reportRun.out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ReportBlock& b = blocks[i];
    const Family& f = ranked[i];
    SCOPED_TRACE("rank " + std::to_string(i + 1) + " query " + f.id);
    EXPECT_EQ(b.rank, static_cast<int>(i + 1));
    ASSERT_EQ(b.id, f.id);
    EXPECT_EQ(b.calls, f.calls);
    EXPECT_EQ(b.noReply, f.noReply);
    EXPECT_EQ(b.errors, f.errors);
    for (const auto& named : f.namedErrors) EXPECT_TRUE(b.errorTexts.count(named)) << named;
    if (f.durations.empty()) {
      EXPECT_TRUE(b.latencies.empty());
      continue;
    }
    ASSERT_EQ(b.latencies.size(), 5u);
    const auto n = f.durations.size();
    expectLatency(b.latencies[0], static_cast<double>(f.total) / static_cast<double>(n), "mean");
    expectLatency(b.latencies[1], static_cast<double>(f.durations[(n + 1) / 2 - 1]), "p50");
    expectLatency(b.latencies[4], static_cast<double>(f.durations.back()), "max");
  }
  // The captures hold both kinds the figures must tell apart.
  EXPECT_GT(events.size(), ranked.size());
  if (GetParam() == "node-driver") {
    EXPECT_GT(noReply, 0);
  }
}

// The readable lines are the JSON events, one for one and in the same
// order: the same time, "no reply" exactly where none came, the error named.
TEST(EventsTool, ReadableLinesFollowTheEvents) {
  const std::string file = kData + "/node-driver.pcap";
  const auto jsonRun = runTool(file);
  const auto textRun = runTool("--readable " + file);
  ASSERT_EQ(textRun.status, 0) << textRun.err;
  const auto events = parseLines(jsonRun.out);
  std::vector<std::string> lines;
  std::istringstream in(textRun.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& e = events[i];
    const std::string& l = lines[i];
    SCOPED_TRACE(l);
    std::string ts = e["ts"];
    ts[10] = ' ';
    ts.pop_back();
    EXPECT_EQ(l.substr(0, ts.size()), ts);
    EXPECT_EQ(l.find("no reply") != std::string::npos, !e["replied"].get<bool>());
    EXPECT_NE(l.find(" " + e["verb"].get<std::string>() + " "), std::string::npos);
    EXPECT_NE(l.find(e["user"].get<std::string>() + "@" + e["origin"].get<std::string>()), std::string::npos);
    const std::string err = e["error"];
    EXPECT_EQ(l.find(" ERROR ") != std::string::npos, !err.empty());
    if (!e["error_name"].get<std::string>().empty()) {
      EXPECT_NE(l.find("ERROR " + err + " " + e["error_name"].get<std::string>()), std::string::npos);
    }
    EXPECT_NE(l.find(e["digest"].get<std::string>()), std::string::npos);
  }
}

// --chart writes an SVG document of both series next to the report, and a
// chart it cannot write fails the run.
TEST(EventsTool, ChartFile) {
  qz::testing::TempDir dir;
  const std::string svg = dir.path() + "/chart.svg";
  const auto r = runTool("--report --chart " + svg + " " + kData + "/node-driver.pcap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("events "), std::string::npos);
  const std::string chart = readFile(svg);
  EXPECT_EQ(chart.rfind("<?xml", 0), 0u) << chart;
  EXPECT_NE(chart.find("<svg"), std::string::npos);
  EXPECT_NE(chart.find("queries per second"), std::string::npos);
  EXPECT_NE(chart.find("p99 latency (ms)"), std::string::npos);
  EXPECT_NE(chart.find("</svg>"), std::string::npos);
  // Well formed as far as xmllint goes, when it is there.
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("xmllint --noout " + svg).c_str()), 0);
  }
  const auto bad = runTool("--chart " + dir.path() + "/missing/chart.svg " + kData + "/node-driver.pcap");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot write"), std::string::npos) << bad.err;
}

// Progress goes to standard error only: with --progress at least the final
// line of each pass, off a terminal nothing by default.
TEST(EventsTool, ProgressOnStandardError) {
  const std::string file = kData + "/node-driver.pcap";
  const auto quiet = runTool("--count " + file);
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const auto shown = runTool("--progress --count " + file);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, quiet.out);
  EXPECT_THAT(shown.err, ::testing::ContainsRegex("node-driver.pcap: reading 100% \\(0 MB of 0 MB\\), [0-9.]+ s done"));
  EXPECT_THAT(shown.err, ::testing::ContainsRegex("node-driver.pcap: finding the servers 100% .* done"));
  const auto never = runTool("--no-progress --count " + file);
  EXPECT_EQ(never.err, "");
}

INSTANTIATE_TEST_SUITE_P(Captures, EventsToolReport, ::testing::Values("pymongo-plain", "node-driver"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

struct BadRun {
  std::string name;
  std::string args;
  int status;
  std::string message;
};

class EventsToolErrors : public ::testing::TestWithParam<BadRun> {};

TEST_P(EventsToolErrors, FailsClearlyWithoutOutput) {
  auto r = runTool(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Bad, EventsToolErrors,
    ::testing::Values(
        BadRun{"missingFile", "/nonexistent/x.pcap", 1, "cannot read /nonexistent/x.pcap"},
        // A readable file first: nothing is printed before every file is known good.
        BadRun{"missingSecondFile", kData + "/pymongo-plain.pcap /nonexistent/y.pcap", 1,
               "cannot read /nonexistent/y.pcap"},
        BadRun{"missingFileWithBinding", "--binding 127.0.0.1:27017 " + kData + "/node-driver.pcap /nonexistent/z.pcap",
               1, "cannot read /nonexistent/z.pcap"},
        BadRun{"notAPcap", kData + "/README.md", 1, "cannot read"},
        BadRun{"noFile", "", 2, "usage:"}, BadRun{"badPort", "--port 70000 x.pcap", 2, "bad port 70000"},
        BadRun{"unknownOption", "--frob x.pcap", 2, "unknown option --frob"},
        BadRun{"bothServers", "--port 1 --binding 127.0.0.1:1 x.pcap", 2, "not both"},
        BadRun{"countAndReport", "--count --report x.pcap", 2, "give --count or --report, not both"},
        BadRun{"badDelimiters", "--tag-delimiters abc x.pcap", 2, "invalid number of delimiters"},
        BadRun{"zeroConnections", "--max-conn 0 x.pcap", 2, "bad connection limit 0"},
        BadRun{"connectionsNotANumber", "--max-conn 10k x.pcap", 2, "bad connection limit 10k"},
        BadRun{"tooManyConnections", "--max-conn 1048577 x.pcap", 2, "bad connection limit 1048577"},
        BadRun{"connectionsMissing", "--max-conn", 2, "--max-conn needs a value"}),
    [](const auto& info) { return info.param.name; });

// A scratch directory removed with the test.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/qz-events-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf " + path).c_str());
  }
  std::string path;
};

// Rewrites an Ethernet capture under another link type, frame by frame:
// the link header is replaced by `header(ethertype)` (empty for raw IP).
template <class Header>
bool relink(const std::string& in, const std::string& out, int dlt, Header header) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* src = pcap_open_offline(in.c_str(), err);
  if (!src) return false;
  pcap_t* dead = pcap_open_dead(dlt, 262144);
  pcap_dumper_t* dump = pcap_dump_open(dead, out.c_str());
  bool ok = dump != nullptr && pcap_datalink(src) == DLT_EN10MB;
  pcap_pkthdr* h;
  const u_char* bytes;
  while (ok && pcap_next_ex(src, &h, &bytes) == 1) {
    if (h->caplen < 14 || h->caplen != h->len) return false;
    std::vector<u_char> frame = header(static_cast<std::uint16_t>((bytes[12] << 8) | bytes[13]));
    frame.insert(frame.end(), bytes + 14, bytes + h->caplen);
    pcap_pkthdr nh = *h;
    nh.caplen = nh.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dump), &nh, frame.data());
  }
  if (dump) pcap_dump_close(dump);
  pcap_close(dead);
  pcap_close(src);
  return ok;
}

std::vector<u_char> cookedV2Header(std::uint16_t proto) {
  return {static_cast<u_char>(proto >> 8), static_cast<u_char>(proto), 0, 0, 0, 0, 0, 1,  // protocol, ifindex 1
          0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};  // ARPHRD_ETHER, to us, 6-byte address
}

std::vector<u_char> noHeader(std::uint16_t) { return {}; }

// tcpdump -i any on current systems writes cooked v2; other tools write
// raw IP. Both must give exactly the events of the Ethernet capture.
TEST(EventsToolLinkTypes, SameEventsAsTheEthernetCapture) {
  TempDir dir;
  for (const std::string name : {"pymongo-plain", "node-driver"}) {
    const std::string eth = kData + "/" + name + ".pcap";
    const auto want = runTool("--text " + eth);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_FALSE(want.out.empty());
    for (const auto& [dlt, header] : {std::pair{DLT_LINUX_SLL2, &cookedV2Header}, std::pair{DLT_RAW, &noHeader}}) {
      SCOPED_TRACE(name + " as " + pcap_datalink_val_to_name(dlt));
      const std::string out = dir.path + "/" + name + "-" + std::to_string(dlt) + ".pcap";
      ASSERT_TRUE(relink(eth, out, dlt, header));
      auto got = runTool("--text " + out);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, "");
    }
  }
}

TEST(EventsToolLinkTypes, UnsupportedLinkTypeFails) {
  TempDir dir;
  const std::string file = dir.path + "/wifi.pcap";
  ASSERT_TRUE(relink(kData + "/pymongo-plain.pcap", file, DLT_IEEE802_11, noHeader));
  auto r = runTool(file);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::HasSubstr(file + ": link type IEEE802_11 (105) is not supported"));
}

// A file cut short prints what it holds up to the cut, then fails: the
// events stop being a prefix of the whole file's only if decoding went wrong.
TEST(EventsTool, TruncatedFileFails) {
  TempDir dir;
  const std::string whole = kData + "/node-driver.pcap";
  const std::string content = readFile(whole);
  const std::string cut = dir.path + "/cut.pcap";
  qz::testing::WriteFile(cut, content.substr(0, content.size() * 2 / 3));
  auto full = runTool(whole);
  ASSERT_EQ(full.status, 0);
  auto r = runTool(cut);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr(cut + " is truncated or damaged: truncated dump file"));
  EXPECT_FALSE(r.out.empty());
  EXPECT_LT(r.out.size(), full.out.size());
}

// The server is elsewhere: the run succeeds with no events, and says on which
// ports the file does carry MongoDB traffic.
TEST(EventsTool, NothingMatchedNamesTheMongoPorts) {
  const std::string file = kData + "/pymongo-plain.pcap";
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--port 27018 " + file,
       file + ": no packet matched port 27018; the file carries MongoDB traffic on port(s) 27017"},
      {"--binding 127.0.0.1:27999 " + file,
       file + ": no packet matched the binding 127.0.0.1:27999; the file carries MongoDB traffic on port(s) 27017"},
      {"-r " + file + " host 10.9.9.9", file + ": no packet matched port 27017 and the expression \"host 10.9.9.9\"; the file carries "
                                     "MongoDB traffic on port(s) 27017"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runTool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
  }
}

// Standard input redirected from a file and through a pipe, which can be
// read only once, with and without a binding (which skips the search for
// endpoints), and the tcpdump spelling with a trailing expression.
TEST(EventsTool, StandardInputAndReadFlag) {
  const std::string file = kData + "/node-driver.pcap";
  const auto want = runTool(file);
  ASSERT_EQ(want.status, 0);
  ASSERT_FALSE(want.out.empty());
  const std::string cases[] = {
      kTool + " - < " + file,
      "cat " + file + " | TZ=UTC " + kTool + " -",
      "cat " + file + " | TZ=UTC " + kTool + " --binding 127.0.0.1:27017 -r -",
      kTool + " -r " + file + " tcp and not udp",
      kTool + " -r " + file + " -- tcp port 27017",
  };
  for (const auto& cmd : cases) {
    SCOPED_TRACE(cmd);
    auto r = runCommand(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, "");
  }
}

// A reader that stops early ends the run quietly, with success.
TEST(EventsTool, ReaderStoppingEarly) {
  const std::string cmd = kTool + " " + kData + "/../../data/sample.pcap 2>&1 | head -n 3; exit ${PIPESTATUS[0]}";
  FILE* p = popen(("bash -c '" + cmd + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_EQ(parseLines(out).size(), 3u);
}

}  // namespace
