// Family metrics: event sequences in, the specimens of the next emission out.

#include "analytics/metrics.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analytics/tagrate.h"
#include "core/polytick.h"

namespace qz::analytics {
namespace {

using namespace std::chrono_literals;
using mongo::QueryEvent;

constexpr std::uint64_t kId = 0x00ab00cd00ef0012ULL;
const std::string kHex = "00ab00cd00ef0012";
const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1'700'000'000));

QueryEvent Ev(std::string action = "query", std::chrono::nanoseconds d = 2ms) {
  QueryEvent e;
  e.query = kId;
  e.action = std::move(action);
  e.database = "shop";
  e.verb = "find";
  e.duration = d;
  return e;
}

using Points = std::map<std::string, double>;

Points Of(const telemetry::Sample& s) {
  Points p;
  for (const auto& [k, v] : s.Points) {
    EXPECT_EQ(k, v.Name);
    p[k] = v.Value;
  }
  return p;
}

// Drops the always-present histogram and cumulative points so that the
// expectations list only what an event sequence changes.
Points Interesting(const telemetry::Sample& s) {
  Points p = Of(s);
  for (auto it = p.begin(); it != p.end();) {
    const bool noise = it->first.rfind("host.totals.queries.latency.", 0) == 0 ||
                       it->first == "agents.qz_mongo_query.queries.tput" ||
                       it->first == "host.totals.queries.digest_truncated.tput";
    it = noise ? p.erase(it) : std::next(it);
  }
  return p;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTaggingEnabled(true); }
  void TearDown() override { SetTaggingEnabled(true); }

  // Feeds events far enough apart that every one passes the quantile gate.
  telemetry::Sample Run(FamilyMetrics& fm, const std::vector<QueryEvent>& evs) {
    auto now = kStart;
    for (const auto& e : evs) {
      now += 1ms;
      fm.Add(e, now);
    }
    auto s = fm.Emit(1'700'000'001);
    EXPECT_TRUE(s.has_value());
    return s ? *s : telemetry::Sample{};
  }
};

TEST_F(MetricsTest, OneQueryMakesFamilyTotalsDbVerbAndCumulativeCounters) {
  FamilyMetrics fm(MetricsConfig{.HostId = 42}, kStart);
  auto s = Run(fm, {Ev()});
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Ts, 1'700'000'001u);
  const std::string q = "host.queries.q." + kHex;
  EXPECT_EQ(Interesting(s), (Points{{q + ".tput", 1},
                                    {q + ".time_us", 2000},
                                    {q + ".p99_latency_us", 2000},
                                    {"host.totals.queries.tput", 1},
                                    {"host.totals.queries.time_us", 2000},
                                    {"host.totals.queries.p99_latency_us", 2000},
                                    {"host.dbs.shop.tput", 1},
                                    {"host.dbs.shop.time_us", 2000},
                                    {"host.dbs.shop.p99_latency_us", 2000},
                                    {"host.verbs.find.tput", 1},
                                    {"host.verbs.find.time_us", 2000},
                                    {"host.verbs.find.p99_latency_us", 2000}}));
  const auto all = Of(s);
  EXPECT_EQ(all.at("agents.qz_mongo_query.queries.tput"), 1);
  EXPECT_EQ(s.Points.at("agents.qz_mongo_query.queries.tput").Type, telemetry::kCumulative);
  EXPECT_EQ(all.at("host.totals.queries.digest_truncated.tput"), 0);
  EXPECT_EQ(s.Points.at(q + ".tput").Type, telemetry::kCounter);
}

TEST_F(MetricsTest, QueryAndFetchOfOneDigestAreTwoFamilies) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  auto p = Of(Run(fm, {Ev("query"), Ev("fetch"), Ev("close"), Ev("xyz")}));
  EXPECT_EQ(p.at("host.queries.q." + kHex + ".tput"), 1);
  EXPECT_EQ(p.at("host.queries.f." + kHex + ".tput"), 1);
  EXPECT_EQ(p.at("host.queries.c." + kHex + ".tput"), 1);
  // The unknown action is ignored completely.
  EXPECT_EQ(p.at("host.totals.queries.tput"), 3);
  EXPECT_EQ(p.at("agents.qz_mongo_query.queries.tput"), 3);
}

TEST_F(MetricsTest, DimensionNames) {
  struct Case {
    std::string db, user, origin, verb;
    std::vector<std::string> want;  // names whose .tput must be 1
  };
  const std::vector<Case> cases = {
      {"", "", "", "", {"host.dbs.unknown_database"}},
      {"  Shop12  ", "Alice", "10.0.0.1:5555", "find",
       {"host.dbs.shop?", "host.users.alice", "host.callers.10_0_0_1", "host.verbs.find"}},
      {"unknown_database", " ", "'[fe80::1]:27017'", "Find Me",
       {"host.dbs.unknown_database", "host.callers.fe80_1", "host.verbs.find_me"}},
      {"!!!", "", "\" `web-1` \"", "", {"host.dbs.unknown_database", "host.callers.web_1"}},
  };
  for (const auto& c : cases) {
    FamilyMetrics fm(MetricsConfig{}, kStart);
    auto e = Ev();
    e.database = c.db;
    e.user = c.user;
    e.origin = c.origin;
    e.verb = c.verb;
    auto p = Of(Run(fm, {e}));
    std::vector<std::string> got;
    for (const auto& [k, v] : p) {
      if (k.size() > 5 && k.compare(k.size() - 5, 5, ".tput") == 0 &&
          (k.rfind("host.dbs.", 0) == 0 || k.rfind("host.users.", 0) == 0 || k.rfind("host.callers.", 0) == 0 ||
           k.rfind("host.verbs.", 0) == 0)) {
        got.push_back(k.substr(0, k.size() - 5));
        EXPECT_EQ(v, 1) << k;
      }
    }
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "db=" << c.db << " origin=" << c.origin;
  }
}

TEST(CallerKeyTest, DropsOnlyAPortThatCannotChangeTheCallersName) {
  struct Case {
    std::string origin, key;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:5555", "10.0.0.1"},
      {"web-1.example_a:80", "web-1.example_a"},
      {"[fe80::1]:27017", "[fe80::1]"},
      {"10.0.0.1", "10.0.0.1"},            // no port
      {"10.0.0.1:", "10.0.0.1:"},          // nothing after the colon
      {":5555", ":5555"},                  // no host
      {"fe80::1:27017", "fe80::1:27017"},  // unbracketed v6: named by its first part
      {"'10.0.0.1':5", "'10.0.0.1':5"},    // quotes are trimmed only around the whole
      {"a :5", "a :5"},                    // white space
      {"[]:5", "[]:5"},
      {"[a]b]:5", "[a]b]:5"},
      {"10.0.0.1:5x", "10.0.0.1:5x"},
      {"'[fe80::1]:27017'", "'[fe80::1]:27017'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallerKey(c.origin), c.key) << c.origin;
    EXPECT_EQ(CleanCaller(CallerKey(c.origin)), CleanCaller(c.origin)) << c.origin;
  }
}

TEST_F(MetricsTest, DisabledDimensionsAndDigitsKeptWithoutDigestMetrics) {
  FamilyMetrics fm(MetricsConfig{.DisableUserMetrics = true, .DisableCallerMetrics = true, .DigestMetrics = false},
                   kStart);
  auto e = Ev();
  e.database = "shop12";
  e.user = "bob";
  e.origin = "1.2.3.4:1";
  auto p = Of(Run(fm, {e}));
  EXPECT_EQ(p.count("host.dbs.shop12.tput"), 1u);
  for (const auto& [k, v] : p) {
    EXPECT_EQ(k.find("host.users."), std::string::npos) << k;
    EXPECT_EQ(k.find("host.callers."), std::string::npos) << k;
  }
}

TEST_F(MetricsTest, ErrorsPerCodeWithAndWithoutServerTypeNames) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  auto a = Ev(), b = Ev(), c = Ev();
  a.errors = "11000";
  b.errors = "11000";
  c.errors = "E 50";
  auto p = Of(Run(fm, {a, b, c, Ev()}));
  const std::string q = "host.queries.q." + kHex;
  EXPECT_EQ(p.at(q + ".errors.tput"), 3);
  EXPECT_EQ(p.at(q + ".errors.mongo.tput"), 3);
  EXPECT_EQ(p.at(q + ".errors.11000.tput"), 2);
  EXPECT_EQ(p.at(q + ".errors.mongo.11000.tput"), 2);
  EXPECT_EQ(p.at(q + ".errors.e_50.tput"), 1);
  EXPECT_EQ(p.at("host.totals.queries.errors.mongo.e_50.tput"), 1);
  EXPECT_EQ(p.at("host.dbs.shop.errors.11000.tput"), 2);
  EXPECT_EQ(p.count("host.dbs.shop.errors.mongo.tput"), 0u);
  EXPECT_EQ(p.count("host.dbs.shop.errors.mongo.11000.tput"), 0u);
}

TEST_F(MetricsTest, LatencyBandsAtTheirBoundaries) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string band;  // empty: no band
  };
  const std::vector<Case> cases = {
      {100us, "band_0000000us_0000100us"},   {101us, "band_0000100us_0000500us"},
      {1s, "band_0640000us_1000000us"},      {2s, "band_1000000us_inf"},
      {500ns, ""},                           {1us, ""},
      {2us, "band_0000000us_0000100us"},     {640ms, "band_0320000us_0640000us"},
  };
  for (const auto& c : cases) {
    FamilyMetrics fm(MetricsConfig{}, kStart);
    auto s = Run(fm, {Ev("query", c.d)});
    int bands = 0;
    for (const auto& [k, v] : Of(s)) {
      if (k.rfind("host.totals.queries.latency.", 0) != 0) continue;
      ++bands;
      const double want = !c.band.empty() && k == "host.totals.queries.latency." + c.band + ".count" ? 1 : 0;
      EXPECT_EQ(v, want) << k << " for " << c.d.count() << "ns";
    }
    EXPECT_EQ(bands, 13);
    // Counted in the family even when in no band.
    EXPECT_EQ(Of(s).at("host.totals.queries.tput"), 1);
  }
}

TEST_F(MetricsTest, SubsamplingScalesCountsButNotBands) {
  FamilyMetrics fm(MetricsConfig{.SubsampleScale = 8}, kStart);
  auto p = Of(Run(fm, {Ev("query", 3ms)}));
  const std::string q = "host.queries.q." + kHex;
  EXPECT_EQ(p.at(q + ".tput"), 8);
  EXPECT_EQ(p.at(q + ".time_us"), 8 * 3000);
  EXPECT_EQ(p.at(q + ".p99_latency_us"), 3000);  // not scaled
  EXPECT_EQ(p.at("host.totals.queries.latency.band_0001000us_0005000us.count"), 1);
}

TEST_F(MetricsTest, ExplainTaggedEventCountsButHasNoErrorsOrTags) {
  auto queue = std::make_unique<core::Channel<QueryTag>>(16);
  FamilyMetrics fm(MetricsConfig{}, kStart, nullptr, queue.get());
  auto e = Ev();
  e.errors = "11000";
  e.user = "bob";
  e.tags = {{"qzopts", "sampleexplain"}, {"app", "web"}};
  auto p = Of(Run(fm, {e}));
  const std::string q = "host.queries.q." + kHex;
  EXPECT_EQ(p.at(q + ".tput"), 1);
  EXPECT_EQ(p.count(q + ".errors.tput"), 0u);
  for (const auto& [k, v] : p) EXPECT_EQ(k.find("tagged"), std::string::npos) << k;
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(MetricsTest, TagsGoToTaggedFamiliesAndTheTagQueue) {
  auto queue = std::make_unique<core::Channel<QueryTag>>(16);
  FamilyMetrics fm(MetricsConfig{}, kStart, nullptr, queue.get());
  auto e = Ev();
  e.user = "bob";
  e.origin = "1.2.3.4:9";
  e.tags = {{"App", "Web"}, {"", "dropped"}};
  auto p = Of(Run(fm, {e}));
  EXPECT_EQ(p.at("host.queries.tagged.app.web.tput"), 1);
  EXPECT_EQ(p.at("host.totals.queries.tagged.tput"), 1);
  EXPECT_EQ(p.at("agents.qz_mongo_query.tags.per_tag_totals"), 1);
  std::vector<QueryTag> got;
  QueryTag t;
  while (queue->TryRecv(t) == core::RecvStatus::kOk) got.push_back(t);
  EXPECT_EQ(got, (std::vector<QueryTag>{{kId, "db", "shop"}, {kId, "user", "bob"}, {kId, "origin", "1_2_3_4"},
                                        {kId, "app", "web"}}));
}

// An event that carries one tag twice counts it once, in its family, the
// tagged totals and the tag queue alike.
TEST_F(MetricsTest, ATagCarriedTwiceCountsOnce) {
  struct Case {
    const char* name;
    mongo::EventTags tags;
    std::map<std::string, double> tagged;
  } cases[] = {
      {"repeated", {{"app", "web"}, {"app", "web"}}, {{"app.web", 1}}},
      {"the same once scrubbed", {{"App", "Web"}, {"app", "web"}}, {{"app.web", 1}}},
      {"two values", {{"app", "web"}, {"app", "api"}, {"app", "web"}}, {{"app.web", 1}, {"app.api", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_unique<core::Channel<QueryTag>>(16);
    FamilyMetrics fm(MetricsConfig{}, kStart, nullptr, queue.get());
    auto e = Ev();
    e.tags = c.tags;
    auto p = Of(Run(fm, {e}));
    std::map<std::string, double> tagged;
    for (const auto& [k, v] : p) {
      const std::string prefix = "host.queries.tagged.", suffix = ".tput";
      if (k.rfind(prefix, 0) == 0 && k.size() > prefix.size() + suffix.size() &&
          k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0) {
        tagged[k.substr(prefix.size(), k.size() - prefix.size() - suffix.size())] = v;
      }
    }
    EXPECT_EQ(tagged, c.tagged);
    EXPECT_EQ(p.at("host.totals.queries.tagged.tput"), 1);
    std::size_t queued = 0;
    QueryTag t;
    while (queue->TryRecv(t) == core::RecvStatus::kOk) queued += t.Key == "app" ? 1 : 0;
    EXPECT_EQ(queued, c.tagged.size());
  }
}

TEST_F(MetricsTest, TagsWaitForTheEndOfTheirBatch) {
  auto queue = std::make_unique<core::Channel<QueryTag>>(16);
  FamilyMetrics fm(MetricsConfig{}, kStart, nullptr, queue.get());
  auto e = Ev();
  e.tags = {{"app", "web"}};
  fm.Add(e, kStart);
  fm.Add(e, kStart + 1ms);
  EXPECT_EQ(queue->Size(), 0u);
  fm.FlushTags();
  // Two events, each with its database and its tag; one send for both, and
  // what does not fit the queue is dropped rather than kept back.
  EXPECT_EQ(queue->Size(), 4u);
  for (int i = 0; i < 8; ++i) fm.Add(e, kStart + 2ms);
  fm.FlushTags();
  EXPECT_EQ(queue->Size(), 16u);
  fm.FlushTags();
  EXPECT_EQ(queue->Size(), 16u);
}

TEST_F(MetricsTest, TaggingOffSendsNoTagsAndNoTagMetrics) {
  SetTaggingEnabled(false);
  auto queue = std::make_unique<core::Channel<QueryTag>>(16);
  FamilyMetrics fm(MetricsConfig{}, kStart, nullptr, queue.get());
  auto e = Ev();
  e.tags = {{"app", "web"}};
  auto p = Of(Run(fm, {e}));
  for (const auto& [k, v] : p) EXPECT_EQ(k.find("tag"), std::string::npos) << k;
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(MetricsTest, IdleRecordsEmitNothingAndGoAtTheMinute) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  Run(fm, {Ev()});
  EXPECT_EQ(fm.Records(), 3u);  // the family, the database and the verb
  auto idle = fm.Emit(1'700'000'002);
  ASSERT_TRUE(idle.has_value());  // the family map is not empty yet
  EXPECT_EQ(Interesting(*idle), Points{});
  fm.MinuteCleanup();
  EXPECT_EQ(fm.Records(), 0u);
  EXPECT_FALSE(fm.Emit(1'700'000'003).has_value());
}

// Databases, users and callers are remembered from event to event: a text
// seen again after the minute dropped its record gets a new record, and
// many texts that share cache slots each count in their own.
TEST_F(MetricsTest, DimensionsSeenAgainAfterTheMinuteAndManyAtOnce) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  QueryEvent e = Ev();
  e.user = "app";
  e.origin = "10.0.0.7:40000";
  Run(fm, {e});
  (void)fm.Emit(1'700'000'002);
  fm.MinuteCleanup();
  ASSERT_EQ(fm.Records(), 0u);
  Points p = Interesting(Run(fm, {e, e}));
  EXPECT_EQ(p["host.dbs.shop.tput"], 2);
  EXPECT_EQ(p["host.users.app.tput"], 2);
  EXPECT_EQ(p["host.callers.10_0_0_7.tput"], 2);

  // Database names lose their digits in metric names: letters instead.
  auto letters = [](int i) { return std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)}; };
  std::vector<QueryEvent> many;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      QueryEvent m = Ev();
      m.database = "db" + letters(i);
      m.user = "user" + std::to_string(i);
      m.origin = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":" + std::to_string(1000 + round);
      many.push_back(m);
    }
  }
  p = Interesting(Run(fm, many));
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(p["host.dbs.db" + letters(i) + ".tput"], 3) << n;
    EXPECT_EQ(p["host.users.user" + n + ".tput"], 3) << n;
    EXPECT_EQ(p["host.callers.10_1_" + std::to_string(i / 256) + "_" + std::to_string(i % 256) + ".tput"], 3) << n;
  }
}

// Bytes the C library's allocator has handed out and not got back; none in a
// sanitized build, whose allocator is not the C library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_METRICS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZ_METRICS_TEST_SANITIZED 1
#endif
#endif
std::optional<std::size_t> HeapInUse() {
#ifdef QZ_METRICS_TEST_SANITIZED
  return std::nullopt;
#else
  const auto mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// A caller, database or family record that never received a gated duration
// has no quantile stream: its map node and bucket are all it costs.
TEST_F(MetricsTest, RecordsWithoutAGatedDurationStaySmall) {
  static_assert(sizeof(familyStats) <= 128);
  FamilyMetrics fm(MetricsConfig{}, kStart);
  const auto now = kStart + 1ms;
  fm.Add(Ev(), now);  // opens the gate: the totals, the family, the database and the verb get streams
  EXPECT_EQ(fm.QuantileStreams(), 4u);
  const std::size_t bytesBefore = fm.RecordBytes();
  const auto heapBefore = HeapInUse();
  constexpr int kClients = 20000;
  for (int i = 0; i < kClients; ++i) {
    auto e = Ev();
    e.origin = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":40000";
    fm.Add(e, now);  // the same instant: the gate stays shut
  }
  EXPECT_EQ(fm.Records(), 3u + kClients);
  EXPECT_EQ(fm.QuantileStreams(), 4u);
  const double accounted = static_cast<double>(fm.RecordBytes() - bytesBefore) / kClients;
  EXPECT_LE(accounted, 256) << "bytes per caller record, accounted";
  if (const auto heapAfter = HeapInUse(); heapBefore && heapAfter) {
    const double heap = (static_cast<double>(*heapAfter) - static_cast<double>(*heapBefore)) / kClients;
    EXPECT_LE(heap, 256) << "bytes per caller record, on the heap";
  }
  // The callers report as before: calls and time, no p99 without a gated duration.
  const auto p = Of(*fm.Emit(1'700'000'001));
  EXPECT_EQ(p.at("host.callers.10_2_0_7.tput"), 1);
  EXPECT_EQ(p.at("host.callers.10_2_0_7.time_us"), 2000);
  EXPECT_EQ(p.count("host.callers.10_2_0_7.p99_latency_us"), 0u);
  EXPECT_EQ(p.at("host.totals.queries.tput"), 1 + kClients);
}

// 200,000 distinct clients within one minute, some of them with gated
// durations and errors: the next minute boundary drops their records, gives
// their bytes back down to the steady level, and has the allocator release
// its free memory once. The steady records report the same values after.
TEST_F(MetricsTest, MinuteBoundaryReturnsTheMemoryOfTheRecords) {
  int releases = 0;
  MetricsConfig cfg;
  cfg.ReleaseFreeMemory = [&] { ++releases; };
  FamilyMetrics fm(cfg, kStart);
  auto now = kStart;
  std::uint32_t sec = 1'700'000'000;
  // The steady load: one application host, a few calls per second.
  auto steady = [&] {
    for (int i = 0; i < 5; ++i) {
      now += 1ms;
      auto e = Ev();
      e.origin = "10.9.9.9:4000";
      e.user = "app";
      fm.Add(e, now);
    }
  };
  auto second = [&] {
    steady();
    auto s = fm.Emit(++sec);
    EXPECT_TRUE(s.has_value());
    return s ? Interesting(*s) : Points{};
  };
  // A steady minute, ending part-way through a second as a real tick does.
  for (int i = 0; i < 4; ++i) second();
  steady();
  fm.MinuteCleanup();
  EXPECT_EQ(releases, 0);
  const std::size_t steadyRecords = fm.Records(), steadyStreams = fm.QuantileStreams();
  const std::size_t steadyBytes = fm.RecordBytes();
  EXPECT_EQ(steadyRecords, 5u);  // family, database, user, caller, verb
  const auto steadyHeap = HeapInUse();
  const Points steadyPoints = second();  // the part before the boundary and a second after it
  EXPECT_EQ(steadyPoints.at("host.callers.10_9_9_9.tput"), 10);

  // The burst: 200,000 short-lived clients over 10 seconds.
  constexpr int kClients = 200'000;
  for (int i = 0; i < kClients; ++i) {
    auto e = Ev();
    e.origin = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256) + ":50000";
    if (i % 100 == 0) now += 1ms;  // the gate opens for one client in a hundred
    if (i % 1000 == 0) e.errors = "11000";
    fm.Add(e, now);
    if (i % 20'000 == 19'999) second();
  }
  EXPECT_GT(fm.Records(), std::size_t{kClients});
  EXPECT_GT(fm.QuantileStreams(), std::size_t{kClients / 100});
  const std::size_t burstBytes = fm.RecordBytes();
  EXPECT_GT(burstBytes, std::size_t{kClients} * 150);

  // The minute boundary, again part-way through a second.
  second();
  steady();
  fm.MinuteCleanup();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(fm.Records(), steadyRecords);
  EXPECT_EQ(fm.QuantileStreams(), steadyStreams);
  EXPECT_LE(fm.RecordBytes(), steadyBytes + 1024) << "burst held " << burstBytes;
  if (const auto heap = HeapInUse(); steadyHeap && heap) {
    EXPECT_LE(*heap, *steadyHeap + (256u << 10)) << "heap in use, steady " << *steadyHeap;
  }
  EXPECT_EQ(second(), steadyPoints);
}

TEST_F(MetricsTest, CumulativeCounterNeverDecreases) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  double last = 0;
  for (int sec = 0; sec < 5; ++sec) {
    std::vector<QueryEvent> evs(static_cast<std::size_t>(sec), Ev());
    auto e = Ev();
    e.truncated = true;
    evs.push_back(e);
    auto s = Run(fm, evs);
    const double v = Of(s).at("agents.qz_mongo_query.queries.tput");
    EXPECT_GE(v, last);
    last = v;
    EXPECT_EQ(Of(s).at("host.totals.queries.digest_truncated.tput"), sec + 1);
  }
  EXPECT_EQ(last, 15);
}

TEST_F(MetricsTest, QuantileGateLetsOneEventIn333Microseconds) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  // Event i arrives (i+1) µs after the start and lasts (i+1) µs: the gate
  // opens at 334 µs and again at 668 µs, so the streams hold {334, 668} µs,
  // whose buffered 0.99 quantile is the smaller one.
  for (int i = 0; i < 1000; ++i) {
    fm.Add(Ev("query", std::chrono::microseconds(i + 1)), kStart + std::chrono::microseconds(i + 1));
  }
  auto p = Of(*fm.Emit(1'700'000'001));
  EXPECT_EQ(p.at("host.totals.queries.tput"), 1000);
  EXPECT_EQ(p.at("host.totals.queries.p99_latency_us"), 334);
  EXPECT_EQ(p.at("host.queries.q." + kHex + ".p99_latency_us"), 334);
}

// The wall clock set back an hour: the next event still reaches the
// quantile streams, so the second still reports its p99.
TEST_F(MetricsTest, QuantileGateOpensWhenTheClockIsSetBack) {
  FamilyMetrics fm(MetricsConfig{}, kStart);
  fm.Add(Ev("query", std::chrono::microseconds(100)), kStart + std::chrono::seconds(1));
  (void)fm.Emit(1'700'000'001);
  fm.Add(Ev("query", std::chrono::microseconds(700)), kStart - std::chrono::hours(1));
  auto p = Of(*fm.Emit(1'700'000'002));
  EXPECT_EQ(p.at("host.totals.queries.tput"), 1);
  EXPECT_EQ(p.at("host.totals.queries.p99_latency_us"), 700);
}

TEST(FanOutTest, BlockingOutputsGetEverythingAndNonBlockingDropsWhenFull) {
  auto in = std::make_shared<EventChannel>(8);
  auto outs = FanOut(in, 4, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  std::thread reader([&] {
    int n = 0;
    while (outs[0]->Recv()) ++n;
    EXPECT_EQ(n, 100);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(in->Send(Ev()));
  in->Close();
  reader.join();
  // Nobody read output 1: it holds at most its capacity, then it was closed.
  int kept = 0;
  while (outs[1]->Recv()) ++kept;
  EXPECT_EQ(kept, 4);
}

TEST(SampleMetricsTest, TicksEmitAndClosingTheTickerEndsTheTask) {
  auto ticker = core::polytick::Ticker::New(1s, 1s);
  auto sub = ticker->Subscribe("SampleMetrics");
  auto minute = std::make_unique<core::Channel<core::polytick::Tick>>(1);
  EventChannel events(16);
  core::Channel<telemetry::Sample> out(4);
  std::thread task([&] { SampleMetrics(events, out, *sub, *minute, nullptr, nullptr, MetricsConfig{}); });
  ASSERT_TRUE(events.Send(Ev()));
  // The first tick may come before the event was taken; wait for the sample
  // that carries it.
  bool seen = false;
  while (!seen) {
    auto s = out.Recv();
    ASSERT_TRUE(s.has_value());
    seen = s->Points.count("host.queries.q." + kHex + ".tput") == 1;
  }
  ticker->Stop();
  task.join();
  sub->Unsubscribe();
}

TEST(SampleMetricsTest, TagsReachTheQueueWithoutWaitingForATick) {
  SetTaggingEnabled(true);
  // A ticker that never ticks by itself: only the batch can hand the tags on.
  auto ticker = core::polytick::Ticker::New(3600s, -1ns);
  auto sub = ticker->Subscribe("SampleMetrics");
  auto minute = std::make_unique<core::Channel<core::polytick::Tick>>(1);
  EventChannel events(16);
  core::Channel<telemetry::Sample> out(4);
  core::Channel<QueryTag> tags(64);
  std::thread task([&] { SampleMetrics(events, out, *sub, *minute, nullptr, &tags, MetricsConfig{}); });
  auto e = Ev();
  e.tags = {{"app", "web"}};
  ASSERT_TRUE(events.Send(std::move(e)));
  std::vector<QueryTag> got;
  for (int i = 0; i < 2; ++i) {
    QueryTag t;
    if (tags.RecvFor(t, 30s) != core::RecvStatus::kOk) break;
    got.push_back(t);
  }
  EXPECT_EQ(got, (std::vector<QueryTag>{{kId, "db", "shop"}, {kId, "app", "web"}}));
  events.Close();
  ticker->Stop();
  task.join();
  sub->Unsubscribe();
}

TEST(SampleMetricsTest, DryRunKeepsEmittingAfterEventsCloseAndEndsOnZeroTick) {
  // A ticker that never ticks by itself; the test delivers ticks by hand.
  auto ticker = core::polytick::Ticker::New(3600s, -1ns);
  auto sub = ticker->Subscribe("SampleMetrics");
  auto minute = std::make_unique<core::Channel<core::polytick::Tick>>(1);
  EventChannel events(16);
  core::Channel<telemetry::Sample> out(4);
  auto& ticks = sub->C();
  std::thread task([&] {
    SampleMetrics(events, out, *sub, *minute, nullptr, nullptr, MetricsConfig{.DryRun = true});
  });
  events.Close();
  ASSERT_EQ(ticks.Send(core::polytick::Tick{}), true);
  auto s = out.Recv();
  ASSERT_TRUE(s.has_value());  // dry-run emits even with no records
  EXPECT_EQ(s->Ts, 0u);
  task.join();
  ticker->Stop();
  sub->Unsubscribe();
}

}  // namespace
}  // namespace qz::analytics
