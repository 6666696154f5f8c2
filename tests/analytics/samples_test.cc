/*
 * Drives the sampling step and the query log end to end with hand-built events and stubbed
 * collaborators. A shared fixture supplies the registration callback, the decision callback and
 * two bounded channels; each test sets the status and decision it needs, calls SampleOne, then
 * reads what arrived on the channels. Registration codes come before sampling codes, and batched
 * codes reach their channel only through SendStates. The log tests read the file back after Flush,
 * since logged lines stay buffered until then.
 */
#include "analytics/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "support/testsupport.h"

namespace qz::analytics {
namespace {

// Everything but the id and the text length is fixed, so the tests can compare against literals:
// 1500 microseconds must come out as a latency of 0.0015 seconds.
mongo::QueryEvent event(std::uint64_t id, std::size_t textLen) {
  mongo::QueryEvent ev;
  ev.query = id;
  ev.digest = std::make_shared<const std::string>("db.c.find({a: ?})");
  ev.text = std::string(textLen, 'x');
  ev.database = "db";
  ev.user = "u";
  ev.origin = "10.0.0.1";
  ev.action = "find";
  ev.duration = std::chrono::microseconds(1500);
  ev.timestamp = mongo::TimePoint(std::chrono::seconds(1700000000));
  return ev;
}

// The callbacks capture `this` and the deps point at the two channels, so a Rig must stay where it
// was built; copying or moving it would leave them aimed at the old object. Both callbacks read
// `status` and `decision` when called, so a test may set these after construction.
struct Rig {
  core::Channel<api::QuerySample> samples{4};
  core::Channel<std::uint8_t> states{64};
  std::vector<std::uint64_t> queued;
  int status = kDigestNewlyQueued;
  SampleDecision decision;
  SampleStatsConfig cfg;
  SampleStatsDeps deps;

  Rig() {
    cfg.HostId = 7;
    deps.queueDigest = [this](std::uint64_t id, const std::string&) {
      queued.push_back(id);
      return status;
    };
    deps.decide = [this](auto, mongo::QueryEvent&) { return decision; };
    deps.samples = &samples;
    deps.states = &states;
  }
  // Drains the channel without waiting, so a second call returns only codes sent since the first.
  std::vector<int> States() {
    std::vector<int> out;
    std::optional<std::uint8_t> s;
    while (states.TryRecv(s) == core::RecvStatus::kOk) {
      out.push_back(*s);
      s.reset();
    }
    return out;
  }
};

SampleDecision sampled(bool important) {
  SampleDecision d;
  d.drop = false;
  d.sample = true;
  d.important = important;
  return d;
}

TEST(SampleStats, TruncationToTheTwoLimits) {
  struct Case {
    const char* name;
    bool important;
    std::int64_t maxLen, maxImportant;
    std::size_t textLen, want;
    bool truncated;
  };
  // The important flag picks which limit applies: 5000 characters are cut to 4096 ordinarily, yet
  // kept whole under 16384. A text of exactly 4096 is not marked truncated, so the comparison must
  // stay strict.
  const Case cases[] = {
      {"ordinary cut", false, 4096, 16384, 5000, 4096, true},
      {"important kept", true, 4096, 16384, 5000, 5000, false},
      {"important cut", true, 4096, 4500, 5000, 4500, true},
      {"exactly the limit", false, 4096, 16384, 4096, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cfg.MaxSampleLength = c.maxLen;
    rig.cfg.MaxImportantSampleLength = c.maxImportant;
    rig.decision = sampled(c.important);
    auto ev = event(42, c.textLen);
    SampleOne(ev, rig.cfg, rig.deps);
    auto s = rig.samples.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text.size(), c.want);
    EXPECT_EQ(s->Truncated, c.truncated);
    EXPECT_EQ(s->Query, 42u);
    EXPECT_EQ(s->Host, 7u);
    EXPECT_EQ(s->Ts, 1700000000u);
    EXPECT_DOUBLE_EQ(s->Latency, 0.0015);
    EXPECT_EQ(s->Database, "db");
    EXPECT_EQ(s->Origin, "10.0.0.1");
  }
}

// The codes the digest tracker counts, per registration status and
// decision.
TEST(SampleStats, StateCodes) {
  struct Case {
    const char* name;
    int status;
    SampleDecision decision;
    std::uint64_t id;
    std::vector<int> want;
  };
  SampleDecision auditLimited;
  auditLimited.drop = true;
  auditLimited.audit = true;
  auditLimited.rateLimited = true;
  SampleDecision importantSample = sampled(true);
  // Expected codes are in sending order. An already known digest adds no registration code, and
  // audit and rate-limit codes precede the final drop. Id 0 yields no code at all, even though its
  // decision asks for a sample.
  const Case cases[] = {
      {"new digest, dropped", kDigestNewlyQueued, SampleDecision{}, 1, {kDigestQueued, kSampleDrop}},
      {"known digest, dropped", kDigestKnown, SampleDecision{}, 1, {kSampleDrop}},
      {"registration full", kDigestFull, SampleDecision{}, 1, {kDigestQueueFull, kSampleDrop}},
      {"audit and rate limited", kDigestKnown, auditLimited, 1, {kSampleAudit, kSampleRateLimited, kSampleDrop}},
      {"important sample", kDigestKnown, importantSample, 1, {kSampleImportant, kSampleSent}},
      {"digest id 0 is never sampled", kDigestKnown, sampled(false), 0, {}},
  };
  for (const auto& c : cases) {
    // Sent one by one, or gathered and sent after the batch: the same codes
    // in the same order.
    for (const bool batched : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ""));
      Rig rig;
      std::vector<std::uint8_t> codes;
      if (batched) rig.deps.stateBatch = &codes;
      rig.status = c.status;
      rig.decision = c.decision;
      auto ev = event(c.id, 10);
      SampleOne(ev, rig.cfg, rig.deps);
      // While a batch vector is set, nothing may reach the channel before SendStates, which must
      // also empty the vector so that codes are not sent twice.
      if (batched) {
        EXPECT_EQ(rig.states.Size(), 0u);
        SendStates(rig.deps);
        EXPECT_TRUE(codes.empty());
      }
      EXPECT_EQ(rig.States(), c.want);
      // The empty check has to come first, because back() on an empty vector is undefined. A
      // sample is expected only where the last code is kSampleSent.
      EXPECT_EQ(rig.samples.Size(), c.want.empty() || c.want.back() != kSampleSent ? 0u : 1u);
    }
  }
}

TEST(SampleStats, FullSampleQueueLosesTheSample) {
  Rig rig;
  rig.status = kDigestKnown;
  rig.decision = sampled(false);
  // Nothing receives during the loop, so four samples fill the channel of capacity 4 and the fifth
  // must be reported as lost instead of blocking the caller.
  for (int i = 0; i < 5; ++i) {
    auto ev = event(9, 10);
    SampleOne(ev, rig.cfg, rig.deps);
  }
  const auto states = rig.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), kSampleSent), 4);
  EXPECT_EQ(std::count(states.begin(), states.end(), kSampleLost), 1);
}

// Dry-run registers nothing and logs nothing, but still decides and builds
// samples; without a sample queue only registration happens.
TEST(SampleStats, DryRunAndNoSampling) {
  // Declared before the log so that it is destroyed after it, while the log's file is still in
  // place.
  qz::testing::TempDir dir;
  auto log = QueryLog::Open(dir.File("q.csv"), 0);
  ASSERT_TRUE(log.ok()) << log.message();
  Rig rig;
  rig.deps.queryLog = log->get();
  rig.decision = sampled(false);
  rig.cfg.DryRun = true;
  auto ev = event(3, 10);
  SampleOne(ev, rig.cfg, rig.deps);
  (*log)->Flush();
  EXPECT_TRUE(rig.queued.empty());
  // The flush beforehand makes this meaningful: an empty file shows that no line was written, not
  // that one is still buffered.
  EXPECT_EQ(qz::testing::ReadFile(dir.File("q.csv")), "");
  EXPECT_EQ(rig.samples.Size(), 1u);

  Rig off;
  off.deps.samples = nullptr;
  // Reuses the same log; the dry run left it empty, so the line found below can only come from
  // event 4.
  off.deps.queryLog = log->get();
  off.decision = sampled(false);
  auto ev2 = event(4, 10);
  SampleOne(ev2, off.cfg, off.deps);
  EXPECT_EQ(off.queued, std::vector<std::uint64_t>{4});
  EXPECT_EQ(off.States(), std::vector<int>{kDigestQueued});
  (*log)->Flush();
  // Only the end of the line is matched, because this test does not fix the time zone that the
  // leading timestamp depends on.
  EXPECT_THAT(qz::testing::ReadFile(dir.File("q.csv")), ::testing::HasSubstr(",4,db.c.find({a: ?}),xxxxxxxxxx\n"));
}

TEST(QueryLog, CsvQuoting) {
  // A comma, quote, line feed, carriage return, leading space or tab forces quoting, as does a
  // field that is exactly a backslash and a dot. Inner quotes are doubled. Empty fields and
  // trailing spaces stay bare.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"", "x"}, ",x\n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines"}, "\"two\nlines\"\n"},
      {{"cr\r"}, "\"cr\r\"\n"},
      {{" leading"}, "\" leading\"\n"},
      {{"\tleading"}, "\"\tleading\"\n"},
      {{"trailing "}, "trailing \n"},
      {{"\\."}, "\"\\.\"\n"},
  };
  for (const auto& [fields, want] : cases) EXPECT_EQ(CsvRecord(fields), want);
}

TEST(QueryLog, TimeFormatAndFileMode) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const auto base = mongo::TimePoint(seconds(1709647629));  // 2024-03-05 14:07:09 UTC
  // Trailing zeros of the fraction are dropped, so 500 ms prints as .5, and a whole second prints
  // no fraction or dot.
  EXPECT_EQ(QueryLogTime(base + milliseconds(500)), "2024-03-05 14:07:09.5 +0000 UTC");
  EXPECT_EQ(QueryLogTime(base), "2024-03-05 14:07:09 +0000 UTC");
  EXPECT_EQ(QueryLogTime(base + nanoseconds(123456789)), "2024-03-05 14:07:09.123456789 +0000 UTC");

  qz::testing::TempDir dir;
  // The umask is cleared so that the mode checked is the one Open asks for; a mask of 077 would
  // turn 0640 into 0600. It is process-wide, hence restored before any assertion can leave the
  // test.
  const mode_t old = ::umask(0);
  auto log = QueryLog::Open(dir.File("q.csv"), 10);
  ::umask(old);
  ASSERT_TRUE(log.ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("q.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto ev = event(12, 3);
  ev.timestamp = base;
  (*log)->Log(ev);
  EXPECT_EQ(qz::testing::ReadFile(dir.File("q.csv")), "");  // buffered until the flush
  (*log)->Flush();
  EXPECT_EQ(qz::testing::ReadFile(dir.File("q.csv")), "2024-03-05 14:07:09 +0000 UTC,12,db.c.find({a: ?}),xxx\n");
}

}  // namespace
}  // namespace qz::analytics
