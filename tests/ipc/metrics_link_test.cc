// The link to the metrics agent against qz-ipc-sink, which plays the metrics
// agent with Go's own encoding/gob, and CollectServerVars over streams that
// Go wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ipc/link.h"
#include "support/checkins.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::ipc {
namespace {

using namespace std::chrono_literals;
using qz::testing::WaitUntil;

// Reads the whole file again on each call, so a polling test sees lines appended since the last
// one. Empty lines are skipped.
std::vector<nlohmann::json> JsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(qz::testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// qz-ipc-sink on `socket`, sending `vars`; its samples go to `out`.
class Sink {
 public:
  // Returns only after the process reports that it is listening, or with ready_ false if it did
  // not start or never said so. Output files carry the given name, so two sinks can share a
  // directory.
  Sink(const qz::testing::TempDir& dir, const std::string& socket, const std::vector<std::string>& vars,
       const std::string& name)
      : out_(dir.File(name + ".jsonl")), err_(dir.File(name + ".err")) {
    std::vector<std::string> args{QZ_IPC_SINK_BINARY, "--socket", socket};
    for (const auto& v : vars) {
      args.push_back("--var");
      args.push_back(v);
    }
    pid_ = qz::testing::SpawnWithOutput(args, out_, err_);
    ready_ = pid_ > 0 && qz::testing::WaitForText(err_, "qz-ipc-sink: listening on", pid_);
  }
  ~Sink() { Stop(); }
  bool Ready() const { return ready_; }
  // May be called more than once: clearing pid_ makes the destructor's call do nothing after an
  // explicit Stop, so a process that was already waited for is not signalled again. The process
  // has exited by the time this returns.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      qz::testing::WaitExit(pid_);
      pid_ = -1;
    }
  }
  std::vector<nlohmann::json> Samples() const { return JsonLines(out_); }
  std::string Err() const { return qz::testing::ReadFile(err_); }

 private:
  std::string out_, err_;
  int pid_ = -1;
  bool ready_ = false;
};

api::QuerySample Sample(std::uint64_t id, std::string text) {
  api::QuerySample s;
  s.Query = id;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.5:40000";
  s.Host = 7;
  s.Ts = 1'797'000'000;
  s.Latency = 0.25;
  s.Text = std::move(text);
  // Unprintable bytes, to check that they come through the encoding unchanged.
  s.Internal = {{"cursor", "\x01\x02"}};
  return s;
}

struct Running {
  std::shared_ptr<core::Channel<api::QuerySample>> samples = std::make_shared<core::Channel<api::QuerySample>>(102);
  std::shared_ptr<core::Channel<bool>> ended = std::make_shared<core::Channel<bool>>(1);
  std::shared_ptr<core::Channel<MetricAgentData>> connInfo = std::make_shared<core::Channel<MetricAgentData>>(512);
  std::shared_ptr<api::checkin::Registry> checkins = std::make_shared<api::checkin::Registry>();
  std::shared_ptr<MulticloseChan> exit;
  // Guards exit, which the link's thread sets through the callback while the test reads it.
  std::mutex mu;
  std::thread link;

  void Start(const std::string& socket) {
    MetricsLinkConfig cfg;
    cfg.socketPath = socket;
    cfg.checkins = checkins;
    cfg.link.retryPeriod = 5ms;
    link = std::thread([this, cfg] {
      ConnectToMetrics(samples, ended, cfg, connInfo, [this](std::shared_ptr<MulticloseChan> e) {
        std::lock_guard<std::mutex> l(mu);
        exit = std::move(e);
      });
    });
  }
  // The exit request is handed over after the link's manager has started, so
  // the manager may already have dialled (and failed) before it is there.
  bool RequestExit() {
    std::shared_ptr<MulticloseChan> e;
    WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      e = exit;
      return e != nullptr;
    });
    if (!e) return false;
    e->Close();
    return true;
  }
  MetricAgentData NextVar() {
    MetricAgentData d;
    EXPECT_EQ(connInfo->RecvFor(d, qz::testing::kPatience), core::RecvStatus::kOk);
    return d;
  }
};

TEST(MetricsLink, ForwardsSamplesLearnsVariablesAndEndsWithTheSamples) {
  qz::testing::TempDir dir;
  const std::string socket = MetricsSocketPath(dir.path(), "qz-mongo-metrics", 7);
  Sink sink(dir, socket, {"slowOpThresholdMs=250", "other=x"}, "sink");
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Running r;
  r.Start(socket);

  // Variables arrive in the order of the sink's arguments, each split at the equals sign:
  // "slowOpThresholdMs=250" becomes that name with the value "250".
  EXPECT_EQ(r.NextVar(), (MetricAgentData{1, "slowOpThresholdMs", "250"}));
  EXPECT_EQ(r.NextVar(), (MetricAgentData{1, "other", "x"}));
  ASSERT_TRUE(r.samples->Send(Sample(1, "shop.orders.find({\"a\":1})")));
  ASSERT_TRUE(r.samples->Send(Sample(2, "second")));
  // The count comes from the file the sink writes, so reaching 2 means both samples were sent,
  // decoded and written out.
  ASSERT_TRUE(WaitUntil([&] { return sink.Samples().size() == 2; })) << sink.Err();
  const auto got = sink.Samples();
  EXPECT_EQ(got[0]["Query"], 1);
  EXPECT_EQ(got[0]["Text"], "shop.orders.find({\"a\":1})");
  EXPECT_EQ(got[0]["Database"], "shop");
  EXPECT_EQ(got[0]["Host"], 7);
  EXPECT_EQ(got[0]["Latency"], 0.25);
  EXPECT_EQ(got[0]["Internal"]["cursor"], "\x01\x02");
  EXPECT_EQ(got[1]["Text"], "second");
  ASSERT_TRUE(WaitUntil([&] { return qz::testing::CheckinStatus(*r.checkins, "forwardSamples") == "OK"; }));
  EXPECT_EQ(qz::testing::CheckinStatus(*r.checkins, "connectToMetrics"), "OK");

  // Closing the samples ends the link, and the caller hears of it.
  r.samples->Close();
  EXPECT_EQ(r.ended->Recv(), true);
  r.link.join();
  // The thread has been joined, so the final status is already there and needs no polling.
  EXPECT_TRUE(qz::testing::CheckinStatus(*r.checkins, "connectToMetrics").starts_with("Exited"));
}

TEST(MetricsLink, APeerRestartRunsBothFunctionsAgainWithFreshDefinitions) {
  qz::testing::TempDir dir;
  const std::string socket = MetricsSocketPath(dir.path(), "m", 1);
  auto first = std::make_unique<Sink>(dir, socket, std::vector<std::string>{"slowOpThresholdMs=100"}, "first");
  ASSERT_TRUE(first->Ready()) << first->Err();
  Running r;
  r.Start(socket);
  EXPECT_EQ(r.NextVar().Value, "100");
  ASSERT_TRUE(r.samples->Send(Sample(1, "before")));
  ASSERT_TRUE(WaitUntil([&] { return first->Samples().size() == 1; }));

  first->Stop();
  // The read error renews the connection; redials fail until the peer is back.
  ASSERT_TRUE(WaitUntil([&] { return qz::testing::CheckinStatus(*r.checkins, "connectToMetrics") == "Error"; }));
  Sink second(dir, socket, {"slowOpThresholdMs=200"}, "second");
  ASSERT_TRUE(second.Ready()) << second.Err();
  EXPECT_EQ(r.NextVar().Value, "200");
  ASSERT_TRUE(r.samples->Send(Sample(2, "after")));
  // Go's decoder on the new connection can read it only if the type
  // definitions came again.
  ASSERT_TRUE(WaitUntil([&] { return second.Samples().size() == 1; })) << second.Err();
  EXPECT_EQ(second.Samples()[0]["Text"], "after");

  ASSERT_TRUE(r.RequestExit());  // the other way to stop it
  EXPECT_EQ(r.ended->Recv(), true);
  r.link.join();
}

TEST(MetricsLink, NoMetricsAgentKeepsSamplesWaiting) {
  qz::testing::TempDir dir;
  qz::testing::LogCapture logs;
  Running r;
  r.Start(MetricsSocketPath(dir.path(), "m", 2));
  ASSERT_TRUE(r.samples->Send(Sample(1, "waits")));
  ASSERT_TRUE(WaitUntil([&] { return qz::testing::CheckinStatus(*r.checkins, "connectToMetrics") == "Error"; }));
  EXPECT_EQ(r.samples->Size(), 1u);
  ASSERT_TRUE(r.RequestExit());
  EXPECT_EQ(r.ended->Recv(), true);
  r.link.join();
  EXPECT_EQ(logs.Count("error reading server vars"), 0);
}

// A stream Go wrote, sent by a fake peer over a socket pair.
TEST(CollectServerVars, PassesOnEveryRecordButTypeZero) {
  qz::testing::TempDir dir;
  // The helper writes the encoded stream to its standard output, kept in stream.gob, and the
  // records it contains to expect.jsonl. It must finish before either file is read.
  const int pid = qz::testing::SpawnWithOutput({QZ_GOBPEER_BINARY, "metrics", "extrafields", dir.File("expect.jsonl")},
                                               dir.File("stream.gob"), dir.File("peer.err"));
  ASSERT_EQ(qz::testing::WaitExit(pid), 0) << qz::testing::ReadFile(dir.File("peer.err"));
  const std::string stream = qz::testing::ReadFile(dir.File("stream.gob"));
  std::vector<MetricAgentData> want;
  for (const auto& e : JsonLines(dir.File("expect.jsonl"))) {
    // Records of type zero are left out here because the function under test drops them.
    if (e["Type"] != 0) want.push_back({e["Type"].get<std::uint8_t>(), e["Name"], e["Value"]});
  }
  // Keeps the comparison below from passing on an empty or trivial list.
  ASSERT_GE(want.size(), 2u);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The function reads from this end; the test writes to the other and closes it to play the
  // departing peer.
  auto conn = std::make_shared<Conn>(fds[0]);
  auto connInfo = std::make_shared<core::Channel<MetricAgentData>>(512);
  auto checkins = std::make_shared<api::checkin::Registry>();
  qz::testing::LogCapture logs;
  // Starts as a different code, so the restart checked at the end must have come from the
  // function.
  CommFuncExitcode code = kCommFuncDone;
  // The function blocks reading until the peer goes, so it needs its own thread. Its result is
  // read only after the join, which makes the unguarded variable sound.
  std::thread fn([&] { code = CollectServerVars(connInfo, checkins)(conn, std::make_shared<MulticloseChan>("r")); });
  // Byte by byte, so that values arrive split across reads.
  for (char c : stream) ASSERT_EQ(::write(fds[1], &c, 1), 1);
  std::vector<MetricAgentData> got;
  // Records add up in got across polls, since each one can be received only once.
  ASSERT_TRUE(WaitUntil([&] {
    MetricAgentData d;
    while (connInfo->TryRecv(d) == core::RecvStatus::kOk) got.push_back(d);
    return got.size() >= want.size();
  }));
  // Compares order as well as content, so a record of type zero that slipped through among the
  // others would show.
  EXPECT_EQ(got, want);
  EXPECT_EQ(qz::testing::CheckinStatus(*checkins, "collectServerVars"), "OK");
  ::close(fds[1]);  // the peer goes away
  fn.join();
  EXPECT_EQ(code, kCommFuncRestart);
  // The peer's normal departure is logged as well, exactly once, and leads to a restart code
  // rather than an exit.
  EXPECT_EQ(logs.Count("error reading server vars: EOF"), 1);
  EXPECT_EQ(qz::testing::CheckinStatus(*checkins, "collectServerVars"), "Exited");
}

}  // namespace
}  // namespace qz::ipc
