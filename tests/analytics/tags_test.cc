// The tag processor: which pairs go on, how they are batched and scheduled,
// one registration at a time, and the gauges of each tick.

#include "analytics/tags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::analytics {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1'700'000'000));
const std::string P = "agents.qz_mongo_query.querytag.";

std::uint32_t Unix(WallClock::time_point t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::map<std::string, double> Gauges(const std::optional<telemetry::Sample>& s) {
  std::map<std::string, double> out;
  if (!s) return out;
  for (const auto& [name, sp] : s->Points) {
    EXPECT_EQ(sp.Type, telemetry::kGauge) << name;
    out[name] = sp.Value;
  }
  return out;
}

// Every batch handed to the reporter.
struct Recorder : TagReporter {
  std::vector<std::vector<api::Query>> batches;
  void Report(const std::vector<api::Query>& queries) override { batches.push_back(queries); }
  std::size_t Pairs(std::size_t i) const {
    std::size_t n = 0;
    for (const auto& q : batches.at(i)) {
      for (const auto& [k, vs] : q.Tags) n += vs.size();
    }
    return n;
  }
};

// The service as the client's HTTP layer: requests are kept, answers
// scripted, and a request may be held until the test releases it. Shared
// with the send task.
struct FakeService {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<api::HttpRequest> sent;
  bool hold = false;
  long status = 200;
  std::string statusText = "200 OK";
  bool fail = false;

  std::size_t Sent() {
    std::lock_guard<std::mutex> lk(mu);
    return sent.size();
  }
  Json Body(std::size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return Json::parse(sent.at(i).Body);
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
};

std::shared_ptr<api::Client> ClientOf(const std::shared_ptr<FakeService>& svc) {
  auto c = api::Client::New("http://x", "t");
  c->SetGzip(false);
  c->SetRoundTripper([svc](const api::HttpRequest& r) -> core::Result<api::HttpAnswer> {
    std::unique_lock<std::mutex> lk(svc->mu);
    svc->sent.push_back(r);
    svc->cv.wait_for(lk, qz::testing::kPatience, [&] { return !svc->hold; });
    if (svc->fail) return core::Error("connection refused");
    api::HttpAnswer a;
    a.Response.StatusCode = svc->status;
    a.Response.Status = svc->statusText;
    a.Response.ContentLength = 0;
    return a;
  });
  return c;
}

// A processor on a hand-moved clock; the first send is due after kStart+60s.
class TagsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  Recorder reporter;
  WallClock::time_point now = kStart;
  double u = 0.5;  // jitter 1.0: the next send 60 s after the last

  TagsConfig Cfg(TagsConfig c = {}) {
    c.HostId = 42;
    if (c.MaxTagSlots == TagsConfig{}.MaxTagSlots) c.MaxTagSlots = 100'000;
    c.Now = [this] { return now; };
    c.Uniform = [this] { return u; };
    return c;
  }
  // Each processor starts at kStart.
  std::unique_ptr<TagProcessor> Make(TagsConfig c = {}, bool withClient = true) {
    now = kStart;
    return std::make_unique<TagProcessor>(withClient ? ClientOf(svc) : nullptr, reporter, "qz-mongo-query",
                                          Cfg(std::move(c)));
  }
  std::optional<telemetry::Sample> TickAt(TagProcessor& p, std::chrono::milliseconds sinceStart) {
    now = kStart + sinceStart;
    return p.Tick(Unix(now));
  }
};

TEST_F(TagsTest, SeenPairsAreDroppedAndPendingPairsAreSentPerDigest) {
  auto p = Make();
  for (const QueryTag& t : std::vector<QueryTag>{{7, "app", "a"},
                                                 {7, "app", "a"},  // definitely seen: dropped
                                                 {7, "app", "b"},
                                                 {3, "db", "shop"},
                                                 {7, "db", "shop"},  // another digest: a new pair
                                                 {0, "app", "x"}}) {  // counted, never sent
    p->Add(t);
  }
  EXPECT_EQ(p->Pending(), 5u);
  auto g = Gauges(TickAt(*p, 30s));
  EXPECT_EQ(g[P + "sketch.never_seen.tput"], 5);
  EXPECT_EQ(g[P + "sketch.definitely_seen.tput"], 1);
  EXPECT_EQ(svc->Sent(), 0u);

  g = Gauges(TickAt(*p, 61s));
  EXPECT_EQ(g[P + "new.tput"], 5);
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return svc->Sent() == 1; }));
  {
    std::lock_guard<std::mutex> lk(svc->mu);
    EXPECT_EQ(svc->sent[0].Method, "PUT");
    EXPECT_EQ(svc->sent[0].Url, "http://x/v2/queries");
  }
  const Json body = svc->Body(0);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["id"], "3");
  EXPECT_EQ(body[0]["tags"], Json::parse(R"({"db":["shop"]})"));
  EXPECT_EQ(body[1]["id"], "7");
  EXPECT_EQ(body[1]["tags"], Json::parse(R"({"app":["a","b"],"db":["shop"]})"));
  ASSERT_EQ(reporter.batches.size(), 1u);
  EXPECT_EQ(reporter.batches[0].size(), 2u);

  // The sketch outlives the send: a registered pair is not registered again.
  p->Add({7, "app", "a"});
  p->Add({9, "app", "a"});
  EXPECT_EQ(p->Pending(), 1u);
  g = Gauges(TickAt(*p, 62s));
  EXPECT_EQ(g[P + "sketch.definitely_seen.tput"], 1);
  EXPECT_EQ(g[P + "sketch.never_seen.tput"], 1);
}

TEST_F(TagsTest, AllowlistWinsOverDenylist) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::set<std::string> kept;
  } cases[] = {
      {{}, {"uuid"}, {"app", "db"}},
      {{"app"}, {}, {"app"}},
      {{"app"}, {"app", "db"}, {"app"}},  // the denylist does not count with an allowlist
      {{}, {}, {"app", "db", "uuid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allow) + " / " + ::testing::PrintToString(c.deny));
    reporter.batches.clear();
    auto p = Make({.Allowlist = c.allow, .Denylist = c.deny}, /*withClient=*/false);
    for (const char* name : {"app", "db", "uuid"}) p->Add({5, name, "v"});
    auto g = Gauges(TickAt(*p, 61s));
    EXPECT_EQ(g[P + "sketch.never_seen.tput"], static_cast<double>(c.kept.size()));
    ASSERT_EQ(reporter.batches.size(), 1u);
    ASSERT_EQ(reporter.batches[0].size(), 1u);
    std::set<std::string> names;
    for (const auto& [k, vs] : reporter.batches[0][0].Tags) names.insert(k);
    EXPECT_EQ(names, c.kept);
  }
}

TEST_F(TagsTest, PairsBeyondTheBatchLimitAreDiscardedAndTheLimitGrowsTo3000) {
  auto p = Make({}, /*withClient=*/false);
  for (int i = 0; i < 350; ++i) p->Add({1, "app", "v" + std::to_string(i)});
  auto g = Gauges(TickAt(*p, 61s));
  EXPECT_EQ(g[P + "new.tput"], 300);
  EXPECT_EQ(g[P + "sketch.never_seen.tput"], 300);
  EXPECT_EQ(g[P + "discarded.tput"], 50);
  ASSERT_EQ(reporter.batches.size(), 1u);
  EXPECT_EQ(reporter.Pairs(0), 300u);
  EXPECT_EQ(p->Limit(), 345u);

  // Discarded pairs were not remembered: offered again they are new.
  for (int i = 300; i < 700; ++i) p->Add({1, "app", "v" + std::to_string(i)});
  g = Gauges(TickAt(*p, 122s));
  EXPECT_EQ(reporter.Pairs(1), 345u);
  EXPECT_EQ(reporter.batches[1][0].Tags["app"].front(), "v300");
  EXPECT_EQ(g[P + "discarded.tput"], 55);

  // 300 + 60 × 45 = 3000, and no further.
  int sent = 700;
  auto at = 122s;
  for (std::size_t batch = 2; batch < 64; ++batch) {
    const std::size_t want = std::min<std::size_t>(300 + 45 * batch, 3000);
    for (std::size_t i = 0; i < want + 10; ++i) p->Add({1, "app", "v" + std::to_string(sent++)});
    at += 61s;
    TickAt(*p, at);
    ASSERT_EQ(reporter.batches.size(), batch + 1);
    ASSERT_EQ(reporter.Pairs(batch), want) << "batch " << batch;
  }
}

TEST_F(TagsTest, MemoryStaysBoundedUnder100000DistinctValues) {
  auto p = Make({.MaxTagSlots = 1'000'000}, /*withClient=*/false);
  for (int i = 0; i < 100'000; ++i) p->Add({1, "app", std::to_string(i)});
  EXPECT_EQ(p->Pending(), 300u);
  auto g = Gauges(TickAt(*p, 1s));
  EXPECT_EQ(g[P + "discarded.tput"], 99'700);
}

TEST_F(TagsTest, FirstSendOnTheFirstTickAfter60SecondsWithPendingTags) {
  auto p = Make();
  p->Add({1, "app", "a"});
  TickAt(*p, 59s);
  TickAt(*p, 60s);  // due only after 60 s
  EXPECT_TRUE(reporter.batches.empty());
  EXPECT_EQ(p->Pending(), 1u);
  TickAt(*p, 61s);
  EXPECT_EQ(reporter.batches.size(), 1u);
  // The send has ended (not only reached the service): one still running
  // would hold the next back.
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return svc->Sent() == 1 && !p->SendInFlight(); }));

  // Nothing pending: no send, and the schedule is not moved.
  TickAt(*p, 200s);
  EXPECT_EQ(reporter.batches.size(), 1u);
  p->Add({1, "app", "b"});
  TickAt(*p, 201s);
  EXPECT_EQ(reporter.batches.size(), 2u);
}

// The wall clock set back an hour after the processor started: the next
// tick with pending tags sends them, instead of waiting for the clock to
// come back to the old schedule.
TEST_F(TagsTest, ClockSetBackDoesNotStopTheSends) {
  auto p = Make();
  p->Add({1, "app", "a"});
  now = kStart - std::chrono::hours(1);
  (void)p->Tick(Unix(now));
  EXPECT_EQ(reporter.batches.size(), 1u);
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return svc->Sent() == 1 && !p->SendInFlight(); }));
  // From there the schedule runs on the new clock.
  p->Add({1, "app", "b"});
  now += 30s;
  (void)p->Tick(Unix(now));
  EXPECT_EQ(reporter.batches.size(), 1u);
  now += 31s;
  (void)p->Tick(Unix(now));
  EXPECT_EQ(reporter.batches.size(), 2u);
}

TEST_F(TagsTest, NextSendIsDue54To66SecondsAfterTheLast) {
  struct Case {
    double u;
    std::chrono::milliseconds due;
  } cases[] = {{0.0, 54'000ms}, {0.5, 60'000ms}, {0.99, 65'880ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    reporter.batches.clear();
    u = c.u;
    auto p = Make({}, /*withClient=*/false);
    p->Add({1, "app", "a"});
    TickAt(*p, 61s);
    ASSERT_EQ(reporter.batches.size(), 1u);
    p->Add({1, "app", "b"});
    TickAt(*p, 61s + c.due - 100ms);
    EXPECT_EQ(reporter.batches.size(), 1u);
    TickAt(*p, 61s + c.due + 100ms);
    EXPECT_EQ(reporter.batches.size(), 2u);
  }
}

TEST_F(TagsTest, ASlowSendDelaysTheNextUntilItEnds) {
  svc->hold = true;
  auto p = Make();
  p->Add({1, "app", "a"});
  TickAt(*p, 61s);
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return svc->Sent() == 1; }));
  EXPECT_TRUE(p->SendInFlight());

  p->Add({1, "app", "b"});
  for (auto at : {122s, 123s}) {
    auto g = Gauges(TickAt(*p, at));
    EXPECT_EQ(g[P + "send_wait.tput"], 1);
    EXPECT_EQ(g.count(P + "new.tput"), 0u);
  }
  EXPECT_EQ(reporter.batches.size(), 1u);
  EXPECT_EQ(p->Pending(), 1u);  // kept for later
  EXPECT_EQ(p->Limit(), 345u);  // grows only when a batch is taken
  EXPECT_EQ(svc->Sent(), 1u);

  svc->Release();
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return !p->SendInFlight(); }));
  auto g = Gauges(TickAt(*p, 124s));
  EXPECT_EQ(g[P + "new.tput"], 1);
  EXPECT_EQ(g.count(P + "send_wait.tput"), 0u);
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return svc->Sent() == 2; }));
  EXPECT_EQ(svc->Body(1)[0]["tags"], Json::parse(R"({"app":["b"]})"));
}

TEST_F(TagsTest, FailedRegistrationsAreLoggedAndNotRetried) {
  struct Case {
    bool fail;
    long status;
    std::string statusText, warning;
  } cases[] = {
      {false, 200, "200 OK", ""},
      {false, 204, "204 No Content", "can't update tags: HTTP 204 No Content"},
      {false, 500, "500 Internal Server Error", "can't update tags: "},
      {true, 0, "", "can't update tags: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusText);
    svc = std::make_shared<FakeService>();
    svc->fail = c.fail;
    svc->status = c.status;
    svc->statusText = c.statusText;
    qz::testing::LogCapture logs;
    {
      auto p = Make();
      p->Add({1, "app", "a"});
      TickAt(*p, 61s);
      ASSERT_TRUE(qz::testing::WaitUntil([&] { return !p->SendInFlight(); }));
      // Registered or not, the pair is known and nothing is pending.
      p->Add({1, "app", "a"});
      EXPECT_EQ(p->Pending(), 0u);
      TickAt(*p, 200s);
    }
    EXPECT_EQ(svc->Sent(), 1u);
    EXPECT_EQ(logs.Count("can't update tags"), c.warning.empty() ? 0 : 1);
    if (!c.warning.empty()) EXPECT_TRUE(logs.Contains(c.warning));
  }
}

TEST_F(TagsTest, DryRunAndDigestZeroReportButSendNothing) {
  {
    auto p = Make({.DryRun = true});
    p->Add({1, "app", "a"});
    TickAt(*p, 61s);
    EXPECT_FALSE(p->SendInFlight());
  }
  {
    auto p = Make();
    p->Add({0, "app", "a"});
    auto g = Gauges(TickAt(*p, 61s));
    EXPECT_EQ(g[P + "new.tput"], 1);
    EXPECT_FALSE(p->SendInFlight());
  }
  ASSERT_EQ(reporter.batches.size(), 2u);
  EXPECT_EQ(reporter.batches[0].size(), 1u);
  EXPECT_TRUE(reporter.batches[1].empty());
  EXPECT_EQ(svc->Sent(), 0u);
}

TEST_F(TagsTest, EachTickPutsTheNonZeroCountersOfItsSecondAndResetsThem) {
  auto p = Make();
  EXPECT_FALSE(TickAt(*p, 1s).has_value());  // nothing to say: no sample
  for (int i = 0; i < 299; ++i) p->Add({1, "app", std::to_string(i)});
  p->Add({1, "app", "0"});
  p->Add({1, "app", "299"});
  p->Add({1, "app", "0"});  // at the limit: discarded without a look-up
  auto s = TickAt(*p, 2s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Ts, Unix(kStart) + 2);
  EXPECT_EQ(Gauges(s), (std::map<std::string, double>{{P + "sketch.never_seen.tput", 300},
                                                      {P + "sketch.definitely_seen.tput", 1},
                                                      {P + "discarded.tput", 1}}));
  EXPECT_FALSE(TickAt(*p, 3s).has_value());
}

TEST_F(TagsTest, ASaturatedSketchLetsPairsThroughAsPerhapsSeen) {
  auto p = Make({.MaxTagSlots = 1}, /*withClient=*/false);  // rows of 2 to 17 slots
  for (int i = 0; i < 200; ++i) p->Add({1, "app", std::to_string(i)});
  auto g = Gauges(TickAt(*p, 1s));
  const double never = g[P + "sketch.never_seen.tput"], perhaps = g[P + "sketch.perhaps_seen.tput"];
  EXPECT_GT(perhaps, 100);
  EXPECT_EQ(never + perhaps + g[P + "sketch.definitely_seen.tput"], 200);
  EXPECT_EQ(static_cast<double>(p->Pending()), never + perhaps);
}

TEST(ResultLoggerTest, LogsTheNumberOfQueriesAtDebugLevel) {
  qz::testing::LogCapture logs;
  log::SetLevel(log::DEBUG);
  ResultLogger().Report(std::vector<api::Query>(2));
  log::SetLevel(log::INFO);
  EXPECT_TRUE(logs.Contains("Sent tags for 2 queries"));
}

// The task around the processor: tags queued before a tick count in that
// tick's sample, the tick sends when due, and either queue closing ends it.
TEST(ProcessTagsTest, TicksDriveSendsAndEitherQueueClosingEndsTheTask) {
  for (const bool closeTags : {true, false}) {
    SCOPED_TRACE(closeTags ? "tag queue closed" : "ticker stopped");
    auto svc = std::make_shared<FakeService>();
    std::atomic<std::int64_t> clock{0};
    TagsConfig cfg{.HostId = 42, .MaxTagSlots = 10'000};
    cfg.Now = [&] { return kStart + std::chrono::seconds(clock.load()); };
    Recorder reporter;
    // A ticker that never ticks by itself; the test delivers the ticks.
    auto ticker = core::polytick::Ticker::New(3600s, -1ns);
    auto sub = ticker->Subscribe("ProcessTags");
    auto& ticks = sub->C();
    core::Channel<QueryTag> tags(4096);
    core::Channel<telemetry::Sample> out(4);
    std::thread task(
        [&] { ProcessTags(tags, *sub, ClientOf(svc), reporter, "qz-mongo-query", out, cfg); });

    for (int i = 0; i < 100; ++i) ASSERT_EQ(tags.TrySend(QueryTag{1, "app", std::to_string(i)}), core::SendStatus::kOk);
    ASSERT_TRUE(ticks.Send(kStart + 1s));
    auto s = out.Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Ts, Unix(kStart) + 1);
    EXPECT_EQ(Gauges(s)[P + "sketch.never_seen.tput"], 100);

    clock = 61;
    ASSERT_TRUE(ticks.Send(kStart + 61s));
    s = out.Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(Gauges(s)[P + "new.tput"], 100);
    ASSERT_TRUE(qz::testing::WaitUntil([&] { return svc->Sent() == 1; }));
    EXPECT_EQ(svc->Body(0)[0]["tags"]["app"].size(), 100u);

    // Pairs that arrive after the last send are registered when the task ends.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tags.TrySend(QueryTag{2, "db", "d" + std::to_string(i)}), core::SendStatus::kOk);
    if (closeTags) {
      tags.Close();
    } else {
      ticker->Stop();
    }
    task.join();
    ASSERT_EQ(svc->Sent(), 2);
    EXPECT_EQ(svc->Body(1)[0]["id"], "2");
    EXPECT_EQ(svc->Body(1)[0]["tags"]["db"].size(), 5u);
    ticker->Stop();
    sub->Unsubscribe();
  }
}

}  // namespace
}  // namespace qz::analytics
