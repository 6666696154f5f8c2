// The qz-aggr-sink tool run as a program: it receives over a unix socket and
// UDP what the agent's clients and senders write, and prints it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/task.h"
#include "support/testsupport.h"
#include "telemetry/aggregator.h"
#include "telemetry/client.h"
#include "telemetry/encode.h"

namespace qz::telemetry {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const std::string kSink = QZ_AGGR_SINK_BINARY;

using qz::testing::ReadFile;

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The sink as a child process, its output in files of a temporary directory.
class SinkProcess {
 public:
  explicit SinkProcess(std::vector<std::string> extra = {}) {
    sock_ = dir_.File("aggr.sock");
    // Port 0: the sink says which port it got.
    udp_ = "127.0.0.1:0";
    std::vector<std::string> args = {kSink, "--unix", sock_, "--udp", udp_, "--exit-after", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(dir_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(dir_.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Ready once it says it listens: the socket file exists from bind() on,
    // before listen(), when a connect is still refused.
    ready_ = qz::testing::WaitForText(dir_.File("err"), "qz-aggr-sink: listening", pid_) &&
             qz::testing::WaitForText(dir_.File("err"), "\n", pid_);
    const std::string said = Err();
    const auto at = said.find(" on udp ");
    if (at != std::string::npos) udp_ = said.substr(at + 8, said.find('\n', at) - at - 8);
    ready_ = ready_ && udp_ != "127.0.0.1:0";
  }
  ~SinkProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends the signal and returns the exit status (-1 unless a normal exit).
  int Stop(int sig) {
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The printed lines, once there are at least `n` (or when waiting for
  // them runs out of patience). A line still being written is not counted.
  std::vector<json> Lines(std::size_t n) {
    std::vector<json> v;
    qz::testing::WaitUntil([&] {
      v.clear();
      std::istringstream in(Out());
      std::string line;
      while (std::getline(in, line) && !in.eof()) v.push_back(json::parse(line));
      return v.size() >= n;
    });
    return v;
  }
  std::string Out() { return ReadFile(dir_.File("out")); }
  std::string Err() { return ReadFile(dir_.File("err")); }
  const std::string& Sock() const { return sock_; }
  const std::string& Udp() const { return udp_; }
  bool Ready() const { return ready_; }

 private:
  testing::TempDir dir_;
  std::string sock_, udp_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

Observation obs(std::string name, double value, std::uint8_t type, std::uint64_t host, std::uint32_t ts) {
  Observation o;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Host = host;
  o.Ts = ts;
  return o;
}

std::string message(const std::vector<Observation>& v) {
  std::vector<std::uint8_t> buf(kPacketMessageSize);
  BinbufResult r = encodeObservationsBinbuf(v, buf);
  return std::string(buf.begin(), buf.begin() + static_cast<long>(r.length));
}

// A port beyond 65535 is refused rather than wrapped by the resolver.
TEST(SinkTool, RefusesAPortOutOfRange) {
  testing::TempDir dir;
  const pid_t pid = qz::testing::SpawnWithOutput({kSink, "--udp", "127.0.0.1:70000"}, dir.File("out"), dir.File("err"));
  EXPECT_NE(qz::testing::WaitExit(pid), 0);
  EXPECT_EQ(ReadFile(dir.File("err")), "qz-aggr-sink: --udp 127.0.0.1:70000: port out of range\n");
}

TEST(SinkTool, PrintsWhatArrivesOverUnixAndUdp) {
  SinkProcess sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();

  // Two messages in one write, a third split over two writes.
  auto unix = NewClient("unix", sink.Sock());
  ASSERT_TRUE(unix.ok());
  const std::string m1 = message({obs("u.a", 1, kCounter, 5, 1700000000), obs("u.b", 0.5, kGauge, 5, 1700000000)});
  const std::string m2 = message({obs("u.c", 3, kCumulative, 5, 1700000001)});
  const std::string m3 = message({obs("u.d", 4, kGauge, 6, 1700000002)});
  ASSERT_TRUE((*unix)->Write(m1 + m2 + m3.substr(0, 7)).ok());
  // The sink has read the first part before the rest is written.
  ASSERT_EQ(sink.Lines(3).size(), 3u) << sink.Out() << sink.Err();
  ASSERT_TRUE((*unix)->Write(std::string_view(m3).substr(7)).ok());
  // And all of it before the datagrams, so that u.a comes first.
  ASSERT_EQ(sink.Lines(4).size(), 4u) << sink.Out() << sink.Err();

  auto udp = NewClient("udp", sink.Udp());
  ASSERT_TRUE(udp.ok());
  ASSERT_TRUE((*udp)->Write(std::string_view()).ok());  // a probe: ignored
  ASSERT_TRUE((*udp)->Write(message({obs("d.bin", 7, kCounter, 8, 1700000003)})).ok());
  ASSERT_TRUE((*udp)->Write(std::string_view("9 d.text 2 c\nd.lat 1.5us t\n")).ok());

  auto lines = sink.Lines(7);
  ASSERT_EQ(lines.size(), 7u) << sink.Out() << sink.Err();
  EXPECT_EQ(lines[0].dump(), R"({"host":5,"ts":1700000000,"name":"u.a","value":1.0,"type":"c"})");
  std::map<std::string, json> byName;
  for (const auto& l : lines) byName[l["name"].get<std::string>()] = l;
  EXPECT_EQ(byName["u.b"]["value"], 0.5);
  EXPECT_EQ(byName["u.c"]["type"], "d");
  EXPECT_EQ(byName["u.d"]["host"], 6);
  EXPECT_EQ(byName["d.bin"]["ts"], 1700000003);
  EXPECT_EQ(byName["d.text"]["host"], 9);
  EXPECT_EQ(byName["d.lat"]["value"], 1500);
  EXPECT_EQ(byName["d.lat"]["type"], "t");

  EXPECT_EQ(sink.Stop(SIGTERM), 0);
  EXPECT_FALSE(exists(sink.Sock()));
}

TEST(SinkTool, MalformedInputIsDroppedAndServingGoesOn) {
  SinkProcess sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  auto bad = NewClient("unix", sink.Sock());
  ASSERT_TRUE(bad.ok());
  // A good message, then one whose length is below the header.
  const std::string good = message({obs("before", 1, kCounter, 1, 1700000000)});
  ASSERT_TRUE((*bad)->Write(good + std::string("\x00\x05\x00\x00", 4) + std::string(12, '\0')).ok());
  auto udp = NewClient("udp", sink.Udp());
  ASSERT_TRUE(udp.ok());
  ASSERT_TRUE((*udp)->Write(std::string_view("not a line\n")).ok());

  auto next = NewClient("unix", sink.Sock());
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE((*next)->Write(message({obs("after", 2, kCounter, 1, 1700000000)})).ok());
  ASSERT_TRUE((*udp)->Write(std::string_view("also 3 g")).ok());

  auto lines = sink.Lines(3);
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after", "also", "before"})) << sink.Err();
  const std::string err = sink.Err();
  EXPECT_NE(err.find("bad message: message length 5 is below the header size; dropping the connection"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dropping the datagram"), std::string::npos) << err;
  EXPECT_EQ(sink.Stop(SIGINT), 0);
  EXPECT_FALSE(exists(sink.Sock()));
}

// The whole transport: the entry picks the sink's unix socket and the stream
// path packs a large sample into several messages.
TEST(SinkTool, ReceivesTheStreamPathOfTheEntry) {
  SinkProcess sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  core::Channel<Sample> samples(400);
  core::Channel<int> done(1);
  core::Task t("aggr", [&] { EXPECT_TRUE(SendToAggregator({sink.Sock()}, true, "qz_mongo_query", samples, &done).ok()); });
  Sample s;
  s.Host = 77;
  s.Ts = 1700000100;
  for (int i = 0; i < 300; ++i) s.Add("host.queries.q." + std::string(16, 'a') + ".m" + std::to_string(i), i, kCounter);
  ASSERT_TRUE(samples.Send(s));
  samples.Close();
  t.Join();
  int v = 0;
  EXPECT_EQ(done.TryRecv(v), core::RecvStatus::kOk);

  auto lines = sink.Lines(301);
  ASSERT_EQ(lines.size(), 301u) << sink.Err();
  std::map<std::string, double> byName;
  for (const auto& l : lines) {
    EXPECT_EQ(l["host"], 77);
    EXPECT_EQ(l["ts"], 1700000100);
    byName[l["name"].get<std::string>()] = l["value"].get<double>();
  }
  EXPECT_EQ(byName.size(), 301u);
  EXPECT_EQ(byName["agents.qz_mongo_query.metrics_sent.count"], 300);
  EXPECT_EQ(byName["host.queries.q.aaaaaaaaaaaaaaaa.m299"], 299);
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
}

TEST(SinkTool, TopShowsTheBusiestFamilies) {
  // What the families are, as the events tool prints them.
  testing::TempDir names;
  qz::testing::WriteFile(names.File("events.jsonl"),
                         R"j({"action":"query","query_id":"00000000000000b1","digest":"find(orders, {status:?})",)j"
                         R"j("database":"shop","verb":"find"})j"
                         "\nnot json\n"
                         R"j({"action":"query","query_id":"00000000000000a2","digest":"listdatabases(nameonly:?)",)j"
                         R"j("database":"administration","verb":"listdatabases"})j"
                         "\n");
  SinkProcess sink({"--top", "--names", names.File("events.jsonl")});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  auto udp = NewClient("udp", sink.Udp());
  ASSERT_TRUE(udp.ok());
  const std::string busy = "host.queries.q.00000000000000b1";
  const std::string quiet = "host.queries.q.00000000000000a2";
  ASSERT_TRUE((*udp)
                  ->Write(message({obs(quiet + ".tput", 3, kCounter, 1, 1700000000),
                                   obs(busy + ".tput", 250, kCounter, 1, 1700000000),
                                   obs(busy + ".time_us", 12000, kCounter, 1, 1700000000),
                                   obs(busy + ".p99_latency_us", 480, kGauge, 1, 1700000000),
                                   obs("host.other.tput", 1, kCounter, 1, 1700000000)}))
                  .ok());
  std::string out;
  qz::testing::WaitUntil([&] {
    out = sink.Out();
    return out.find("q.00000000000000a2") != std::string::npos;
  });
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
  const auto b = out.rfind("q.00000000000000b1");
  const auto a = out.rfind("q.00000000000000a2");
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(a, std::string::npos) << out;
  EXPECT_LT(b, a);  // the busier first
  // The busy row: qps, time and p99 with their units, what the family is.
  const std::string busyRow = out.substr(b, out.find('\n', b) - b);
  EXPECT_THAT(busyRow, ::testing::HasSubstr(" 250 "));
  EXPECT_THAT(busyRow, ::testing::HasSubstr("12.0 ms"));
  EXPECT_THAT(busyRow, ::testing::HasSubstr("480 \u00b5s"));
  EXPECT_THAT(busyRow, ::testing::HasSubstr("shop"));
  EXPECT_THAT(busyRow, ::testing::HasSubstr("find(orders, {status:?})"));
  // The quiet one reported no p99.
  const std::string quietRow = out.substr(a, out.find('\n', a) - a);
  EXPECT_THAT(quietRow, ::testing::HasSubstr("\u2013"));
  EXPECT_EQ(out.find("host.other"), std::string::npos);
  // Into a file: no screen-control codes, a time stamp and the legend.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_THAT(out, ::testing::HasSubstr("2023-11-14 22:13:20 UTC"));
  EXPECT_THAT(out, ::testing::HasSubstr("qps: queries per second"));
  EXPECT_THAT(sink.Err(), ::testing::HasSubstr("2 query families named from"));
  // Columns line up in terminal columns, whatever the bytes of "–" and "µ"
  // and however long a name: each row's text starts under the heading's.
  auto columnOf = [](const std::string& row, std::size_t at) {
    std::size_t cols = 0;
    for (std::size_t i = 0; i < at; ++i) cols += (static_cast<unsigned char>(row[i]) & 0xc0) != 0x80;
    return cols;
  };
  const auto h = out.rfind("family ");
  const std::string header = out.substr(h, out.find('\n', h) - h);
  const std::size_t textCol = columnOf(header, header.find("text"));
  EXPECT_EQ(columnOf(busyRow, busyRow.find("find(orders")), textCol) << header << "\n" << busyRow;
  EXPECT_EQ(columnOf(quietRow, quietRow.find("listdatabases(")), textCol) << header << "\n" << quietRow;
}

}  // namespace
}  // namespace qz::telemetry
