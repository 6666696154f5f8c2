// Digest registration (statuses, the LRU, the sender's batches) and the
// digest tracker (metrics, the digest-level raise and its event).

#include "analytics/digests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::analytics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An API client whose HTTP layer is a function: every request is kept as
// (path, JSON body); failing makes the service answer 500.
struct FakeApi {
  std::shared_ptr<api::Client> client = api::Client::New("http://x", "t");
  std::atomic<bool> failing{false};
  mutable std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> requests;  // guarded by mu

  FakeApi() {
    client->SetGzip(false);
    client->SetRoundTripper([this](const api::HttpRequest& r) -> core::Result<api::HttpAnswer> {
      // Decided before the request shows: a test that saw it may switch at once.
      const bool fail = failing;
      {
        std::lock_guard<std::mutex> l(mu);
        requests.emplace_back(r.Url.substr(std::string("http://x/v2").size()), nlohmann::json::parse(r.Body));
      }
      api::HttpAnswer a;
      a.Response.StatusCode = fail ? 500 : 200;
      a.Response.Status = fail ? "500 Internal Server Error" : "200 OK";
      a.Response.ContentLength = 0;
      return a;
    });
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> l(mu);
    return requests.size();
  }
  nlohmann::json Body(std::size_t i) const {
    std::lock_guard<std::mutex> l(mu);
    return requests.at(i).second;
  }
  std::string Path(std::size_t i) const {
    std::lock_guard<std::mutex> l(mu);
    return requests.at(i).first;
  }
  // The number of records in each BulkCreate, in order.
  std::vector<std::size_t> BatchSizes() const {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::size_t> out;
    for (const auto& [path, body] : requests) out.push_back(body.size());
    return out;
  }
  // The ids of every record sent, in order.
  std::vector<std::uint64_t> Ids() const {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::uint64_t> out;
    for (const auto& [path, body] : requests) {
      for (const auto& q : body) out.push_back(std::stoull(q["id"].get<std::string>()));
    }
    return out;
  }
};

// A digest queue on a ticker that ticks only when told to.
class DigestQueueTest : public ::testing::Test {
 protected:
  void Make(std::size_t queueSize, std::uint32_t slots = 20000, int obfuscation = 0) {
    queue = NewDigestQueue(queueSize, slots, obfuscation, api.client, ticker->Subscribe("DigestQueue"), checkins,
                           [this] { ++quits; });
  }
  void TearDown() override {
    ticker->Stop();
    queue.reset();
  }
  DigestQueueStatus Offer(std::uint64_t id) { return queue->QueueQueryDigest(id, 0, "", "db.c.find({a: ?})"); }
  // Offers ids from..to, all expected to be newly queued.
  void OfferAll(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t id = from; id <= to; ++id) ASSERT_EQ(Offer(id), kDigestNewlyQueued) << id;
  }
  // One tick, and the request it must cause.
  void TickAndSend() {
    const std::size_t before = api.Count();
    ticker->Deliver(std::chrono::system_clock::now());
    ASSERT_TRUE(qz::testing::WaitUntil([&] { return api.Count() == before + 1; }));
  }
  std::string CheckinStatus() const {
    for (const auto& e : checkins->Snapshot()) {
      if (e.Name == "SendDigestsToAPI") return e.Status;
    }
    return "<none>";
  }

  FakeApi api;
  std::shared_ptr<core::polytick::Ticker> ticker = core::polytick::Ticker::New(1h, -1ns);
  std::shared_ptr<api::checkin::Registry> checkins = std::make_shared<api::checkin::Registry>();
  std::atomic<int> quits{0};
  std::unique_ptr<DigestQueue> queue;
};

TEST_F(DigestQueueTest, StatusesOfAnOffer) {
  Make(2);
  EXPECT_EQ(CheckinStatus(), "Started");
  EXPECT_EQ(queue->QueueQueryDigest(0, 0, "", "db.c.find()"), kDigestKnown);  // no id
  EXPECT_EQ(queue->QueueQueryDigest(5, 0, "", ""), kDigestKnown);            // no text
  EXPECT_EQ(Offer(5), kDigestNewlyQueued);
  EXPECT_EQ(Offer(5), kDigestKnown);
  EXPECT_EQ(Offer(6), kDigestNewlyQueued);
  // Full: not remembered, so the same id is offered again later.
  EXPECT_EQ(Offer(7), kDigestFull);
  EXPECT_EQ(Offer(7), kDigestFull);
  EXPECT_EQ(queue->Known(), 2u);
  queue->Close();
  EXPECT_EQ(Offer(8), kDigestKnown);  // nobody would send it
}

TEST_F(DigestQueueTest, TheLruRemembersTheMostRecentlyOfferedIds) {
  Make(30000);
  const std::uint64_t a = 1, b = 2;
  OfferAll(a, b);
  OfferAll(100, 100 + 19997);  // the LRU is now full
  EXPECT_EQ(Offer(b), kDigestKnown);  // b becomes the most recently used
  OfferAll(100000, 100000);           // evicts a, the least recently used
  EXPECT_EQ(Offer(a), kDigestNewlyQueued);  // evicts 100, not b
  EXPECT_EQ(Offer(b), kDigestKnown);
  EXPECT_EQ(queue->Known(), 20000u);
}

TEST_F(DigestQueueTest, AFloodOfNewIdsIsBoundedByTheQueue) {
  Make(500);
  std::map<DigestQueueStatus, int> seen;
  for (std::uint64_t id = 1; id <= 100000; ++id) ++seen[Offer(id)];
  EXPECT_EQ(seen[kDigestNewlyQueued], 500);
  EXPECT_EQ(seen[kDigestFull], 100000 - 500);
  EXPECT_EQ(queue->Known(), 500u);
}

TEST_F(DigestQueueTest, BatchHalvesOnEachFailureThenGrowsAfterThreeFullSuccesses) {
  Make(500);
  OfferAll(1, 200);  // never more than half the queue: kept through failures
  api.failing = true;
  for (int i = 0; i < 8; ++i) TickAndSend();
  EXPECT_EQ(CheckinStatus(), "Error");
  api.failing = false;
  for (int i = 0; i < 10; ++i) TickAndSend();
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return CheckinStatus() == "OK"; }));
  EXPECT_THAT(api.BatchSizes(), ElementsAre(64, 32, 16, 8, 4, 2, 1, 1,  // failures
                                            1, 1, 1, 2, 2, 2, 4, 4, 4, 8));
  // What failed was sent again, in order, once it went through.
  std::vector<std::uint64_t> ok = api.Ids();
  ok.erase(ok.begin(), ok.begin() + (64 + 32 + 16 + 8 + 4 + 2 + 1 + 1));
  std::vector<std::uint64_t> want;
  for (std::uint64_t id = 1; id <= 1 + 1 + 1 + 2 + 2 + 2 + 4 + 4 + 4 + 8; ++id) want.push_back(id);
  EXPECT_EQ(ok, want);
  EXPECT_EQ(api.Path(0), "/queries");
}

TEST_F(DigestQueueTest, BatchDoublesOnlyWhileMoreWaitThanItHolds) {
  Make(500);
  OfferAll(1, 400);
  for (int i = 0; i < 5; ++i) TickAndSend();
  EXPECT_THAT(api.BatchSizes(), ElementsAre(64, 64, 64, 128, 80));
  std::vector<std::uint64_t> want;
  for (std::uint64_t id = 1; id <= 400; ++id) want.push_back(id);
  EXPECT_EQ(api.Ids(), want);
  // Sent ids stay known.
  EXPECT_EQ(Offer(1), kDigestKnown);
}

TEST_F(DigestQueueTest, AFailureWithMoreThanHalfTheQueueWaitingDropsTheBatch) {
  struct Case {
    std::uint64_t waiting;
    bool dropped;
  };
  for (const Case c : {Case{250, false}, Case{251, true}}) {
    SCOPED_TRACE(c.waiting);
    TearDown();
    api.requests.clear();
    ticker = core::polytick::Ticker::New(1h, -1ns);
    Make(500);
    api.failing = true;
    OfferAll(1, c.waiting);
    TickAndSend();
    if (c.dropped) {
      // Every id of the batch is forgotten, not only the 64 tried.
      ASSERT_TRUE(qz::testing::WaitUntil([&] { return queue->Known() == 0; }));
      EXPECT_EQ(Offer(c.waiting), kDigestNewlyQueued);
      api.failing = false;
      TickAndSend();
      EXPECT_EQ(api.Ids().back(), c.waiting);
      EXPECT_EQ(api.BatchSizes().back(), 1u);  // the dropped records are gone
    } else {
      EXPECT_EQ(queue->Known(), c.waiting);
      EXPECT_EQ(Offer(1), kDigestKnown);
      api.failing = false;
      TickAndSend();
      EXPECT_EQ(api.Ids()[64], 1u);  // the failed records are sent again
    }
  }
}

TEST_F(DigestQueueTest, ObfuscationAboveOneSendsNoText) {
  for (int obfuscation : {0, 1, 2}) {
    SCOPED_TRACE(obfuscation);
    TearDown();
    ticker = core::polytick::Ticker::New(1h, -1ns);
    Make(500, 20000, obfuscation);
    const std::size_t first = api.Count();
    ASSERT_EQ(queue->QueueQueryDigest(0x1234, 77, "find", "db.c.find({a: ?})", {{"app", {"web"}}}),
              kDigestNewlyQueued);
    TickAndSend();
    const auto q = api.Body(first).at(0);
    EXPECT_EQ(q["id"], std::to_string(0x1234));
    EXPECT_EQ(q["created"], 77);
    EXPECT_EQ(q["type"], "find");
    EXPECT_EQ(q["tags"]["app"][0], "web");
    EXPECT_EQ(q["digest"], obfuscation > 1 ? "" : "db.c.find({a: ?})");
  }
}

TEST_F(DigestQueueTest, CloseSendsWhatIsLeftInOneRequestAndEnds) {
  Make(500);
  OfferAll(1, 100);
  queue->Close();
  TickAndSend();
  EXPECT_THAT(api.BatchSizes(), ElementsAre(100));  // the whole batch, not 64
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return quits == 1; }));
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return CheckinStatus() == "ExitedOK"; }));
  queue.reset();  // the sender has ended: nothing to wait for
}

TEST_F(DigestQueueTest, CloseWithNothingLeftEndsWithoutWaitingForATick) {
  Make(500);
  OfferAll(1, 3);
  TickAndSend();
  // The ticker here ticks only when told: the sender must end on the close
  // alone, since nothing is left for a tick to send.
  queue->Close();
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return quits == 1; }));
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return CheckinStatus() == "ExitedOK"; }));
  queue.reset();
  EXPECT_EQ(api.Count(), 1u);
}

TEST_F(DigestQueueTest, AClosedTickQueueEndsTheSenderWithoutSending) {
  Make(500);
  OfferAll(1, 10);
  ticker->Stop();
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return quits == 1; }));
  queue.reset();
  EXPECT_EQ(api.Count(), 0u);
  EXPECT_EQ(CheckinStatus(), "ExitedOK");  // it reported nothing but its start
  // The sender left the shutdown barrier.
  core::polytick::Empty e;
  EXPECT_EQ(ticker->FinishCh().RecvFor(e, qz::testing::kPatience), core::RecvStatus::kClosed);
}

// ---- the tracker ----

constexpr std::int64_t kT0 = 1'700'000'010;  // 10 s into a 90-second bucket
constexpr std::int64_t kB1 = (kT0 / 90 + 1) * 90;

using Points = std::map<std::string, std::pair<double, std::uint8_t>>;

Points Of(const telemetry::Sample& s) {
  Points p;
  for (const auto& [k, v] : s.Points) p[k] = {v.Value, v.Type};
  return p;
}

TEST(DigestTracker, CountsEveryCodeCumulatively) {
  qz::testing::LogCapture logs;
  DigestTrackerConfig cfg;
  cfg.Host = 42;
  cfg.Now = [] { return kT0; };
  DigestTracker t(nullptr, cfg);
  for (std::uint8_t code = 0; code < 8; ++code) {
    for (int i = 0; i <= code; ++i) t.Count(code, kT0);
  }
  t.Count(9, kT0);
  EXPECT_EQ(logs.Count("Unknown Sample status sent to TrackSamplesDigests 9"), 1);
  const auto s = t.Tick(1234);
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Ts, 1234u);
  const std::uint8_t d = telemetry::kCumulative, g = telemetry::kGauge;
  EXPECT_EQ(Of(s), (Points{
                       {"agents.qz_mongo_query.samples_sent.tput", {1, d}},
                       {"agents.qz_mongo_query.samples_failedsend.tput", {2, d}},
                       {"agents.qz_mongo_query.samples_audit.tput", {3, d}},
                       {"agents.qz_mongo_query.samples_important.tput", {4, d}},
                       {"agents.qz_mongo_query.samples_ratelimited.tput", {5, d}},
                       {"agents.qz_mongo_query.samples_dropped.tput", {6, d}},
                       {"agents.qz_mongo_query.digests_sent.tput", {7, d}},
                       {"agents.qz_mongo_query.digests_discarded.tput", {8, d}},
                       {"agents.qz_mongo_query.digests.avg_tput", {0, g}},
                   }));
  // Counters are totals since the start, not per tick.
  t.Count(0, kT0);
  EXPECT_EQ(Of(t.Tick(1235))["agents.qz_mongo_query.samples_sent.tput"].first, 2);
}

TEST(DigestTracker, HighDistinctRateRaisesTheDigestLevelOnce) {
  struct Case {
    const char* name;
    bool autolimit;
    int startRung;
    bool apiFails;
    int wantRung;
    bool wantEvent;
  };
  const Case cases[] = {
      {"raise", true, 0, false, 1, true},
      {"event fails, level stays raised", true, 1, true, 2, true},
      {"autolimit off", false, 0, false, 0, false},
      {"already at the top", true, 2, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz::testing::LogCapture logs;
    FakeApi api;
    api.failing = c.apiFails;
    auto ladder = std::make_shared<mongo::DigestLevelLadder>();
    for (int i = 0; i < c.startRung; ++i) ladder->Increase();
    std::int64_t now = kT0;
    DigestTrackerConfig cfg;
    cfg.Host = 42;
    cfg.AutolimitDigestRate = c.autolimit;
    cfg.Levels = ladder;
    cfg.Now = [&now] { return now; };
    DigestTracker t(api.client, cfg);

    for (int b = 0; b < 4; ++b) {
      const std::int64_t at = kB1 + 90 * b;
      for (int i = 0; i < 40; ++i) t.Count(kDigestQueued, at);
      t.Count(kSampleDrop, at + 1);
    }
    // Three buckets over the threshold seen, not yet high: the rate shown
    // stays under the threshold.
    auto p = Of(t.Tick(static_cast<std::uint32_t>(kB1 + 300)));
    EXPECT_EQ(p["agents.qz_mongo_query.digests.avg_tput"].first, 9);
    EXPECT_EQ(p.count("agents.qz_mongo_query.digests.high_rate"), 0u);
    EXPECT_EQ(ladder->Rung(), c.startRung);

    now = kB1 + 360;
    t.Count(kSampleSent, now);
    ASSERT_TRUE(t.Detector().HighRate());
    p = Of(t.Tick(static_cast<std::uint32_t>(now)));
    EXPECT_EQ(p["agents.qz_mongo_query.digests.high_rate"], std::make_pair(1.0, telemetry::kGauge));
    EXPECT_EQ(p["agents.qz_mongo_query.digests.avg_tput"].first, 20);
    EXPECT_EQ(ladder->Rung(), c.wantRung);
    // The event goes out from a task of its own, the tracker not waiting.
    if (c.wantEvent) {
      ASSERT_TRUE(qz::testing::WaitUntil([&] { return api.Count() == 1; }));
      if (c.apiFails) {
        ASSERT_TRUE(qz::testing::WaitUntil([&] { return logs.Count("High distinct query rate detected at ~20.0") == 1; }));
      }
    }
    ASSERT_EQ(api.Count(), c.wantEvent ? 1u : 0u);
    // A raise starts the detector afresh; otherwise the condition holds on.
    EXPECT_EQ(t.Detector().HighRate(), !c.wantEvent);
    if (!c.wantEvent) continue;

    EXPECT_EQ(api.Path(0), "/events");
    const auto e = api.Body(0);
    EXPECT_EQ(e["start"], now);
    EXPECT_EQ(e["host"], 42);
    EXPECT_EQ(e["type"], "High Distinct Query Rate");
    EXPECT_EQ(e["metric"], "agents.qz_mongo_query.digests.avg_tput");
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["message"],
              "High distinct query rate detected at ~20.0 new queries / sec. The digest level has been increased in "
              "the agent to limit the number of distinct queries. Please contact Quazel for support.");
    EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
    EXPECT_EQ(logs.Count("Failed to send high distinct query rate event:"), c.apiFails ? 1 : 0);
    EXPECT_EQ(logs.Count("High distinct query rate detected at ~20.0"), c.apiFails ? 1 : 0);
    // The next tick neither reports a high rate nor raises again.
    p = Of(t.Tick(static_cast<std::uint32_t>(now + 1)));
    EXPECT_EQ(p.count("agents.qz_mongo_query.digests.high_rate"), 0u);
    EXPECT_EQ(ladder->Rung(), c.wantRung);
    EXPECT_EQ(api.Count(), 1u);
  }
}

TEST(TrackSamplesDigests, OneSamplePerTickOfWhatArrivedBeforeItUnlessDryRun) {
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun);
    core::Channel<std::uint8_t> states(500);
    core::Channel<core::polytick::Tick> ticks(0);  // a send returns once the task took the tick
    core::Channel<telemetry::Sample> out(8);
    DigestTrackerConfig cfg;
    cfg.Host = 9;
    cfg.DryRun = dryRun;
    core::Task task("tracker", [&] { TrackSamplesDigests(nullptr, states, ticks, out, cfg); });
    for (std::uint8_t code : std::initializer_list<std::uint8_t>{0, 6, 6, 7}) states.Send(code);
    ticks.Send(core::polytick::Tick(std::chrono::seconds(1'700'000'123)));
    // Taken only once the first tick has been handled.
    ticks.Send(core::polytick::Tick(std::chrono::seconds(1'700'000'124)));
    if (dryRun) {
      EXPECT_EQ(out.Size(), 0u);
    } else {
      telemetry::Sample s;
      ASSERT_EQ(out.RecvFor(s, qz::testing::kPatience), core::RecvStatus::kOk);
      EXPECT_EQ(s.Ts, 1'700'000'123u);
      EXPECT_EQ(s.Host, 9u);
      auto p = Of(s);
      EXPECT_EQ(p["agents.qz_mongo_query.samples_sent.tput"].first, 1);
      EXPECT_EQ(p["agents.qz_mongo_query.digests_sent.tput"].first, 2);
      EXPECT_EQ(p["agents.qz_mongo_query.digests_discarded.tput"].first, 1);
    }
    states.Close();  // ends the task
    task.Join();
  }
}

}  // namespace
}  // namespace qz::analytics
