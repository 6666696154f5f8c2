// The sampling filters one by one, and whole chains built from a
// configuration over short scripted event sequences. Time is given to
// Check and the probability filter's draws are scripted, so nothing waits.

#include "analytics/sampling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace qz::analytics {
namespace {

using ::testing::ElementsAre;

// A minute boundary: 1,700,000,040 = 28,333,334 × 60.
constexpr std::uint32_t kT0 = 1'700'000'040;

SampleTime At(std::uint32_t unixSeconds) { return SampleTime(std::chrono::seconds(unixSeconds)); }

// What a case says about an event; the rest is an ordinary fast query.
struct Ev {
  std::uint64_t id = 1;
  std::string text = "orders.find({\"status\":\"?\"})";
  std::string action = "query";
  std::chrono::nanoseconds duration = std::chrono::milliseconds(5);
  std::string error;
  std::uint32_t warnings = 0;
  std::string user;
  mongo::EventTags tags;

  // Each setter returns a reference to the same object, so calls chain on a temporary. The result
  // must be copied within that expression, as the tables do, because the temporary ends with it.
  Ev& Id(std::uint64_t v) { id = v; return *this; }
  Ev& Text(std::string v) { text = std::move(v); return *this; }
  Ev& Action(std::string v) { action = std::move(v); return *this; }
  Ev& Duration(std::chrono::nanoseconds v) { duration = v; return *this; }
  Ev& Error(std::string v) { error = std::move(v); return *this; }
  Ev& Warnings(std::uint32_t v) { warnings = v; return *this; }
  Ev& User(std::string v) { user = std::move(v); return *this; }
  Ev& Tags(mongo::EventTags v) { tags = std::move(v); return *this; }
};

// No timestamp is set: a filter learns the time only from the argument of Check, so a step's time
// is the one given to At.
mongo::QueryEvent Make(const Ev& e) {
  mongo::QueryEvent q;
  q.query = e.id;
  q.text = e.text;
  q.action = e.action;
  q.duration = e.duration;
  q.errors = e.error;
  q.warnings = e.warnings;
  q.user = e.user;
  q.tags = e.tags;
  return q;
}

// The in value stands for the marks that earlier filters would have left, so one filter can be
// tested as if it sat in the middle of a chain.
Result CheckOne(Filter& f, std::uint32_t t, const Ev& e, Result in = Result()) {
  auto q = Make(e);
  return f.Check(At(t), q, in);
}

// Draws that a test sets; counts how many were taken.
struct Draws {
  double u = 0;
  int taken = 0;
  // The returned function captures this and reads u at each draw. A test can therefore change u
  // between checks, but the Draws object must outlive the filter, which is why it is declared
  // first.
  UniformSource Source() {
    return [this] {
      ++taken;
      return u;
    };
  }
};

// The id the decoder gives the text "malformed query" (MD5, first 8 bytes).
constexpr std::uint64_t kMalformedId = 15326204447778236106u;

TEST(SamplingResult, RenderingsAndTests) {
  struct Case {
    std::uint8_t bits;
    const char* text;
    bool drop, sample, important, unimportant, audit, rateLimited;
  };
  // The rows show the bits: 0x01 drop, 0x02 sample, 0x04 important, 0x08 audit, 0x10 rate limited
  // and 0x20 unimportant. So 0x0E is 0x02 + 0x04 + 0x08, and 0x23 is 0x01 + 0x02 + 0x20.
  const Case cases[] = {
      {0x00, "[PASSTHROUGH]", false, false, false, false, false, false},
      {0x0E, "[SAMPLE|IMPORTANT|AUDIT]", false, true, true, false, true, false},
      {0x24, "[IMPORTANT]", false, false, true, false, false, false},  // importance wins over the mark
      {0x20, "[UNIMPORTANT]", false, false, false, true, false, false},
      {0x08, "[]", false, false, false, false, false, false},  // the audit mark alone is nothing
      {0x14, "[IMPORTANT|RATELIMITED]", false, false, true, false, false, true},
      {0x23, "[DROP|SAMPLE|UNIMPORTANT]", true, true, false, true, false, false},
      {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]", true, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    const Result r(c.bits);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.String(), c.text);
    EXPECT_EQ(r.Drop(), c.drop);
    EXPECT_EQ(r.Sample(), c.sample);
    EXPECT_EQ(r.Important(), c.important);
    EXPECT_EQ(r.Unimportant(), c.unimportant);
    EXPECT_EQ(r.Audit(), c.audit);
    EXPECT_EQ(r.RateLimited(), c.rateLimited);
  }
}

TEST(SamplingFilters, StatelessRules) {
  using std::chrono::nanoseconds;
  EligibleFilter eligible;
  // The threshold is in seconds and the comparison is strict: 1'000'000'001 ns is slow, exactly 1
  // s is not.
  LongRunningFilter slow(1.0);
  ErrorFilter errors;
  DropUnsampledFilter unsampled;
  DropQuazelQueriesFilter own;
  struct Case {
    const char* name;
    Filter& filter;
    Ev ev;
    std::uint8_t in;
    const char* want;
  };
  // Durations of 0 and of exactly 1000 ns count as unmeasured and get the unimportant mark, while
  // their neighbours 999 and 1001 pass untouched. The malformed id alone does not drop an event;
  // it takes an empty text as well. The unsampled rule looks at the sample bit only, so an
  // important event without it is dropped.
  const Case cases[] = {
      {"query", eligible, {}, 0, "[PASSTHROUGH]"},
      {"execute", eligible, Ev().Action("execute"), 0, "[PASSTHROUGH]"},
      {"fetch", eligible, Ev().Action("fetch"), 0, "[DROP]"},
      {"insert", eligible, Ev().Action("insert"), 0, "[DROP]"},
      {"empty text", eligible, Ev().Text(""), 0, "[UNIMPORTANT]"},
      {"own explain tag", eligible, Ev().Tags({{"qzopts", "sampleexplain"}}), 0, "[DROP]"},
      {"other tag value", eligible, Ev().Tags({{"qzopts", "explain"}, {"app", "sampleexplain"}}), 0, "[PASSTHROUGH]"},

      {"slower than threshold", slow, Ev().Duration(nanoseconds(1'000'000'001)), 0, "[SAMPLE|IMPORTANT]"},
      {"exactly the threshold", slow, Ev().Duration(std::chrono::seconds(1)), 0, "[PASSTHROUGH]"},
      {"slow beats unmeasured mark", slow, Ev().Duration(std::chrono::seconds(2)), 0x20, "[SAMPLE|IMPORTANT]"},
      {"0 ns", slow, Ev().Duration(nanoseconds(0)), 0, "[UNIMPORTANT]"},
      {"1000 ns", slow, Ev().Duration(nanoseconds(1000)), 0, "[UNIMPORTANT]"},
      {"999 ns", slow, Ev().Duration(nanoseconds(999)), 0, "[PASSTHROUGH]"},
      {"1001 ns", slow, Ev().Duration(nanoseconds(1001)), 0, "[PASSTHROUGH]"},

      {"error", errors, Ev().Error("E11000 duplicate key"), 0, "[SAMPLE|IMPORTANT]"},
      {"warning", errors, Ev().Warnings(1), 0, "[SAMPLE|IMPORTANT]"},
      {"malformed with text", errors, Ev().Id(kMalformedId), 0, "[SAMPLE|IMPORTANT]"},
      {"malformed without text", errors, Ev().Id(kMalformedId).Text(""), 0, "[DROP]"},
      {"plain", errors, {}, 0x20, "[UNIMPORTANT]"},

      {"unsampled", unsampled, {}, 0x04, "[DROP|IMPORTANT]"},
      {"sampled", unsampled, {}, 0x02, "[SAMPLE]"},

      {"own explain text", own, Ev().Text("x.aggregate({\"sampleexplain\":1})"), 0x02, "[DROP|SAMPLE]"},
      {"other text", own, Ev().Text("x.aggregate({\"explain\":1})"), 0x02, "[SAMPLE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A filter adds to the incoming marks instead of starting over, which is why an own explain
    // text that arrives with 0x02 ends as both dropped and sampled.
    EXPECT_EQ(CheckOne(c.filter, kT0, c.ev, Result(c.in)).String(), c.want);
  }
}

TEST(SamplingFilters, ProbabilitySamplesByTimeSinceLastLook) {
  Draws draws;
  ProbabilityFilter f(360, 100, draws.Source());
  struct Step {
    std::uint32_t at;
    std::uint64_t id;
    double u;
    std::uint8_t in;
    bool sampled;
    bool draws;
  };
  // An event is sampled when the seconds since the last look, divided by 360, reach 1 - u. At kT0
  // + 363 the last look was at kT0 + 3, so the ratio is 1 and even u = 0 passes. At kT0 + 722 only
  // 359 s have gone by, and the unimportant mark skips the draw altogether.
  const Step steps[] = {
      {kT0, 1, 0, 0, true, true},              // never seen: sure
      {kT0, 1, 0.9999, 0, false, false},       // looked at this second: no draw, no sample
      {kT0 + 1, 1, 0.5, 0, false, true},       // 1/360 < 1 - 0.5
      // 1/360 < 1 - 0.995 < 2/360: counted from the last look, not the last sample.
      {kT0 + 2, 1, 0.995, 0, false, true},
      {kT0 + 3, 1, 0.9973, 0, true, true},     // 1/360 >= 1 - 0.9973
      {kT0 + 363, 1, 0, 0, true, true},        // 360 s unseen: sure
      // An unmeasured event waits for the whole interval, and such a skip is
      // not a look: the next one still counts from kT0 + 363.
      {kT0 + 722, 1, 0.9999, 0x20, false, false},
      {kT0 + 723, 1, 0, 0x20, true, true},
      {kT0 + 724, 1, 0.9999, 0x24, true, true},  // important: the mark does not count
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - kT0);
    draws.u = s.u;
    // Comparing the counter around the check tells a refusal by the draw from one that never drew.
    const int before = draws.taken;
    const Result r = CheckOne(f, s.at, Ev().Id(s.id), Result(s.in));
    EXPECT_EQ(r.Sample(), s.sampled);
    // Nothing but the sample bit may change here; the marks of earlier filters have to survive.
    EXPECT_EQ(r.Bits() & ~Result::kSample, s.in);
    EXPECT_EQ(draws.taken - before, s.draws ? 1 : 0);
  }
}

TEST(SamplingFilters, ProbabilityPassesFivePerSecond) {
  // u stays 0, so only a digest unseen for the full interval can pass. All six below are new and
  // would be sure on their own, hence the refusal of the sixth comes from the budget of five.
  Draws draws;
  ProbabilityFilter f(360, 100, draws.Source());
  std::vector<bool> sampled;
  for (std::uint64_t id = 1; id <= 6; ++id) sampled.push_back(CheckOne(f, kT0, Ev().Id(id)).Sample());
  EXPECT_THAT(sampled, ElementsAre(true, true, true, true, true, false));
  // The budget is per second; a new digest the next second passes again.
  EXPECT_TRUE(CheckOne(f, kT0 + 1, Ev().Id(7)).Sample());
  // The sixth was looked at although not sampled: not sure any more.
  EXPECT_FALSE(CheckOne(f, kT0 + 1, Ev().Id(6)).Sample());
}

TEST(SamplingFilters, LimitCountsImportantSamplesPerMinute) {
  // The 2 applies twice: once to important samples and once, separately, to audits.
  LimitFilter f(2);
  // 0x06 is sample and important; 0x0E adds the audit bit, which moves the event to the other
  // budget.
  constexpr std::uint8_t kSI = 0x06, kAudit = 0x0E;
  struct Step {
    std::uint32_t at;
    std::uint64_t id;
    std::uint8_t in;
    const char* want;
  };
  // A refusal clears the sample bit and adds the rate limited one, but leaves important in place.
  // Digests 1 and 2 use up the first minute, so digest 3 is refused at 3 s and still at 59 s. At
  // 60 s both the budget and the per-digest memory start afresh, which lets digest 1 through again
  // at 61 s.
  const Step steps[] = {
      {kT0, 1, kSI, "[SAMPLE|IMPORTANT]"},
      {kT0 + 1, 1, kSI, "[IMPORTANT|RATELIMITED]"},  // this digest already gave one this minute
      {kT0 + 2, 2, kSI, "[SAMPLE|IMPORTANT]"},
      {kT0 + 3, 3, kSI, "[IMPORTANT|RATELIMITED]"},  // third of the minute
      {kT0 + 4, 4, 0x02, "[SAMPLE]"},                // not important: not counted
      {kT0 + 5, 9, kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},  // audits have their own budget...
      {kT0 + 6, 9, kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},  // ...and no per-digest rule
      {kT0 + 7, 9, kAudit, "[IMPORTANT|AUDIT|RATELIMITED]"},
      {kT0 + 59, 3, kSI, "[IMPORTANT|RATELIMITED]"},
      {kT0 + 60, 3, kSI, "[SAMPLE|IMPORTANT]"},  // next minute: refilled
      {kT0 + 61, 1, kSI, "[SAMPLE|IMPORTANT]"},
      {kT0 + 62, 1, kSI, "[IMPORTANT|RATELIMITED]"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - kT0);
    EXPECT_EQ(CheckOne(f, s.at, Ev().Id(s.id), Result(s.in)).String(), s.want);
  }
}

TEST(SamplingFilters, LimitLogsWhenTheMinuteIsUsedUp) {
  // The level is shared by the whole process, so the old one is kept and restored once the checks
  // are done.
  const auto level = log::Level();
  log::SetLevel(log::DEBUG);
  testing::LogCapture logs;
  LimitFilter f(2);
  (void)CheckOne(f, kT0, Ev().Id(0xa1), Result(0x06));
  (void)CheckOne(f, kT0 + 1, Ev().Id(0xa1), Result(0x06));  // per-digest rule: silent
  (void)CheckOne(f, kT0 + 2, Ev().Id(0xb2), Result(0x06));
  (void)CheckOne(f, kT0 + 3, Ev().Id(0xc3).Action("execute"), Result(0x06));
  log::SetLevel(level);
  // Four checks give one line. The second is refused by the silent per-digest rule, the third
  // takes the last of the two places, and only the fourth finds the minute used up.
  EXPECT_EQ(logs.Count("rate limiting sample for"), 1);
  EXPECT_TRUE(logs.Contains("rate limiting sample for 00000000000000c3/execute"));
}

TEST(SamplingFilters, AuditOncePerSecondPerMatchingDigest) {
  auto p = Pattern::Compile("orders");
  ASSERT_TRUE(p.ok());
  AuditFilter f(std::move(p).value());
  struct Step {
    std::uint32_t at;
    std::uint64_t id;
    const char* text;
    const char* want;
  };
  // The second event within kT0 keeps important and audit but loses the sample bit, and one second
  // later the same digest is sampled again. A match is remembered per digest; a miss is not, so
  // digest 2 is still caught once its text matches.
  const Step steps[] = {
      {kT0, 1, "orders.find({})", "[SAMPLE|IMPORTANT|AUDIT]"},
      {kT0, 1, "orders.find({})", "[IMPORTANT|AUDIT|RATELIMITED]"},
      {kT0 + 1, 1, "orders.find({})", "[SAMPLE|IMPORTANT|AUDIT]"},
      // A digest that matched once stays audited whatever its text.
      {kT0 + 2, 1, "users.find({})", "[SAMPLE|IMPORTANT|AUDIT]"},
      // One that did not match is matched again next time.
      {kT0 + 3, 2, "users.find({})", "[PASSTHROUGH]"},
      {kT0 + 4, 2, "orders.count({})", "[SAMPLE|IMPORTANT|AUDIT]"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - kT0);
    EXPECT_EQ(CheckOne(f, s.at, Ev().Id(s.id).Text(s.text)).String(), s.want);
  }
}

TEST(SamplingFilters, AuditFirstPerDigestAndUserAfterAnHourOfSilence) {
  AuditFirst f(100);
  // MD5 of 00 00 00 00 00 00 00 2a "alice", first 8 bytes.
  EXPECT_EQ(f.Key(42, "alice"), 0x5aa79372180f8b80u);
  struct Step {
    std::uint32_t at;
    const char* user;
    bool audit;
  };
  // Silence is counted from the last event, not the last audit. The event at kT0 + 3609 comes
  // 3,609 s after alice's audit but 3,599 s after her previous event, so it is not audited, yet it
  // restarts the clock: the next audit needs kT0 + 7209.
  const Step steps[] = {
      {kT0, "alice", true},
      {kT0 + 10, "alice", false},
      {kT0 + 10, "bob", true},
      {kT0 + 3609, "alice", false},  // 3,599 s after the last event
      {kT0 + 7209, "alice", true},   // 3,600 s of silence
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - kT0);
    const Result r = CheckOne(f, s.at, Ev().Id(42).User(s.user));
    EXPECT_EQ(r.String(), s.audit ? "[SAMPLE|IMPORTANT|AUDIT]" : "[PASSTHROUGH]");
  }
}

TEST(SamplingFilters, PatternsAllowAndDeny) {
  auto compile = [](const char* p) -> std::optional<Pattern> {
    // An empty string in the table stands for a pattern that is not configured, which is different
    // from a pattern that matches everything.
    if (!*p) return std::nullopt;
    auto r = Pattern::Compile(p);
    EXPECT_TRUE(r.ok()) << r.message();
    return std::move(r).value();
  };
  struct Case {
    const char* whitelist;
    const char* blacklist;
    const char* text;
    bool canSample;
  };
  // With a whitelist the text has to match it; with a blacklist the text must not match. When both
  // are set and both match, the text is refused.
  const Case cases[] = {
      {"", "", "anything", true},
      {"^orders\\.", "", "orders.find({})", true},
      {"^orders\\.", "", "users.find({\"from\":\"orders.\"})", false},  // anchors are the pattern's own
      {"", "password", "users.find({\"password\":\"?\"})", false},      // a match anywhere counts
      {"", "password", "users.find({})", true},
      {"users", "password", "users.find({\"password\":\"?\"})", false},  // deny wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.whitelist) + " / " + c.blacklist + " / " + c.text);
    PatternFilter f(compile(c.whitelist), compile(c.blacklist));
    EXPECT_EQ(f.CanSample(c.text), c.canSample);
    // The event arrives already sampled, to show that the drop is added whatever was decided
    // before.
    EXPECT_EQ(CheckOne(f, kT0, Ev().Text(c.text), Result(0x02)).Drop(), !c.canSample);
  }
}

// A filter that records that it ran and optionally drops.
class Probe final : public Filter {
 public:
  // The counter belongs to the test and is not owned, so it must outlive the chain that holds the
  // probe.
  Probe(int* calls, bool drop) : calls_(calls), drop_(drop) {}
  Result Check(SampleTime, const Event&, Result r) override {
    ++*calls_;
    // The probe that does not drop leaves a sample mark instead, so the final result shows whether
    // marks travel from one filter to the next.
    return drop_ ? r.With(Result::kDrop) : r.With(Result::kSample);
  }
  std::string_view Name() const override { return "Probe"; }

 private:
  int* calls_;
  bool drop_;
};

TEST(FilterChain, LeavesOutDisabledFiltersAndStopsAtDrop) {
  int before = 0, dropper = 0, after = 0;
  std::vector<std::unique_ptr<Filter>> list;
  list.push_back(std::make_unique<Probe>(&before, false));
  // Neither the null entry nor the DummyFilter after it appears in Names(), so a disabled filter
  // costs the chain nothing at run time.
  list.push_back(nullptr);
  list.push_back(std::make_unique<DummyFilter>());
  list.push_back(std::make_unique<Probe>(&dropper, true));
  list.push_back(std::make_unique<Probe>(&after, false));
  FilterChain chain = NewFilterChain(std::move(list));
  EXPECT_THAT(chain.Names(), ElementsAre("Probe", "Probe", "Probe"));
  auto q = Make({});
  // The sample mark comes from the first probe and the drop from the second. The third would not
  // alter this result, so only its call count proves that the chain stopped.
  EXPECT_EQ(chain.Check(At(kT0), q).String(), "[DROP|SAMPLE]");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(dropper, 1);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(FilterChain().Check(At(kT0), q), Result());
}

TEST(FilterChain, BuiltFromTheOptions) {
  // Starts from the default options, so each case states just what it changes.
  auto with = [](auto change) {
    SamplingConfig c;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    SamplingConfig cfg;
    std::vector<std::string_view> filters;
  };
  // The lists are in running order, which matters: a filter sees the marks of those before it, and
  // a drop ends the chain.
  const Case cases[] = {
      {"defaults",
       {},
       {"EligibleFilter", "LongRunningFilter", "ProbabilityFilter", "ErrorFilter", "LimitFilter",
        "DropUnsampledFilter", "DropQuazelQueriesFilter"}},
      {"everything off", with([](auto& c) {
         // Each of these four settings switches off one filter. An interval of 0.99 is already
         // off, while the 1 in the case below is on, so the limit lies between them.
         c.sampleMinFamilyTime = 0;
         c.sampleInterval = 0.99;
         c.sampleRateLimit = 0;
         c.debugQueryIds = {0};  // 0 is never an id
       }),
       {"EligibleFilter", "ErrorFilter", "DropUnsampledFilter", "DropQuazelQueriesFilter"}},
      {"no sample slots", with([](auto& c) { c.maxSampleSlots = 0; }),
       {"EligibleFilter", "LongRunningFilter", "ErrorFilter", "LimitFilter", "DropUnsampledFilter",
        "DropQuazelQueriesFilter"}},
      {"everything on", with([](auto& c) {
         c.sampleInterval = 1;
         c.auditPattern = "orders";
         c.auditFirst = true;
         // The 0 is discarded and 123 remains, so the debug filter is built, unlike in the case
         // with 0 alone.
         c.debugQueryIds = {0, 123};
         c.blacklistPattern = "password";
       }),
       {"EligibleFilter", "LongRunningFilter", "ProbabilityFilter", "ErrorFilter", "LimitFilter", "AuditFilter",
        "AuditFirst", "DebugQueriesFilter", "DropUnsampledFilter", "DropQuazelQueriesFilter", "PatternFilter"}},
      {"whitelist alone", with([](auto& c) { c.whitelistPattern = "orders"; }),
       {"EligibleFilter", "LongRunningFilter", "ProbabilityFilter", "ErrorFilter", "LimitFilter",
        "DropUnsampledFilter", "DropQuazelQueriesFilter", "PatternFilter"}},
      {"sizes out of range on disabled filters",
       with([](auto& c) {
         // A negative size turns the filter off before the size is checked, so the chain is still
         // built.
         c.maxSampleSlots = -1;
         c.sampleRateLimit = -1;
       }),
       {"EligibleFilter", "LongRunningFilter", "ErrorFilter", "DropUnsampledFilter", "DropQuazelQueriesFilter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = NewFilterChain(c.cfg);
    ASSERT_TRUE(chain.ok()) << chain.message();
    EXPECT_EQ(chain->Names(), c.filters);
  }
}

TEST(FilterChain, OptionErrors) {
  auto with = [](auto change) {
    SamplingConfig c;
    change(c);
    return c;
  };
  struct Case {
    SamplingConfig cfg;
    core::Code code;
    const char* message;
  };
  // A bad pattern is reported with the option it came from, followed by the regexp error. A size
  // is refused from one above kMaxSketchSize.
  const Case cases[] = {
      {with([](auto& c) { c.auditPattern = "(find"; }), core::Code::kInvalidArgument,
       "Invalid audit pattern: error parsing regexp: missing ): (find: `(find`"},
      {with([](auto& c) { c.whitelistPattern = "[a"; }), core::Code::kInvalidArgument,
       "Invalid whitelist pattern: error parsing regexp: missing ]: [a: `[a`"},
      {with([](auto& c) { c.blacklistPattern = "a**"; }), core::Code::kInvalidArgument,
       "Invalid blacklist pattern: error parsing regexp: bad repetition operator: **: `a**`"},
      {with([](auto& c) { c.maxSampleSlots = kMaxSketchSize + 1; }), core::Code::kOutOfRange,
       "NewSketch unsupported size"},
      {with([](auto& c) { c.sampleRateLimit = kMaxSketchSize + 1; }), core::Code::kOutOfRange,
       "NewSketch unsupported size"},
      {with([](auto& c) {
         // The same -1 that merely disables the probability filter is an error here, because
         // AuditFirst also takes its size from maxSampleSlots and is switched on.
         c.maxSampleSlots = -1;
         c.auditFirst = true;
       }),
       core::Code::kOutOfRange, "NewSketch unsupported size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto chain = NewFilterChain(c.cfg);
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.code(), c.code);
    EXPECT_EQ(chain.message(), c.message);
  }
}

// Whole chains over scripted sequences. Draws are 0, so the probability
// filter samples exactly the digests not looked at for the whole interval.
TEST(FilterChain, Scenarios) {
  struct Step {
    std::uint32_t at;
    Ev ev;
    const char* want;
  };
  struct Case {
    const char* name;
    SamplingConfig cfg;
    std::vector<Step> steps;
  };
  auto with = [](auto change) {
    SamplingConfig c;
    change(c);
    return c;
  };
  const auto slow = std::chrono::seconds(3);
  // Unmeasured on two counts, the empty text and the duration of exactly 1000 ns. Either one gives
  // the unimportant mark that makes the probability filter wait the full 360 s.
  const Ev unmeasured = Ev().Id(9).Text("").Duration(std::chrono::nanoseconds(1000));
  // The results follow from the filter order. A fetch is dropped by the first filter, so its error
  // and duration leave no mark. A repeated error is sampled by ErrorFilter, loses the sample bit
  // in LimitFilter and is then dropped as unsampled: [DROP|IMPORTANT|RATELIMITED]. Debug ids are
  // marked after the limit and so are not held back by it.
  const Case cases[] = {
      {"fetch dropped whatever else holds",
       with([](auto& c) { c.debugQueryIds = {5}; }),
       {{kT0, Ev().Id(5).Action("fetch").Duration(slow).Error("boom"), "[DROP]"}}},
      {"error then rate limited",
       {},
       {{kT0, Ev().Id(7).Error("boom"), "[SAMPLE|IMPORTANT]"},
        {kT0 + 1, Ev().Id(7).Error("boom"), "[DROP|IMPORTANT|RATELIMITED]"},
        {kT0 + 60, Ev().Id(7).Error("boom"), "[SAMPLE|IMPORTANT]"}}},
      {"limit 2 refills at the minute",
       with([](auto& c) { c.sampleRateLimit = 2; }),
       {{kT0, Ev().Id(1).Duration(slow), "[SAMPLE|IMPORTANT]"},
        {kT0, Ev().Id(2).Error("boom"), "[SAMPLE|IMPORTANT]"},
        {kT0 + 30, Ev().Id(3).Warnings(1), "[DROP|IMPORTANT|RATELIMITED]"},
        {kT0 + 60, Ev().Id(3).Warnings(1), "[SAMPLE|IMPORTANT]"}}},
      {"six new digests in one second",
       {},
       {{kT0, Ev().Id(1), "[SAMPLE]"},
        {kT0, Ev().Id(2), "[SAMPLE]"},
        {kT0, Ev().Id(3), "[SAMPLE]"},
        {kT0, Ev().Id(4), "[SAMPLE]"},
        {kT0, Ev().Id(5), "[SAMPLE]"},
        {kT0, Ev().Id(6), "[DROP]"},
        {kT0, Ev().Id(7).Error("boom"), "[SAMPLE|IMPORTANT]"}}},
      {"unimportant waits the whole interval",
       {},
       {{kT0, unmeasured, "[SAMPLE|UNIMPORTANT]"},
        {kT0 + 1, unmeasured, "[DROP|UNIMPORTANT]"},
        {kT0 + 359, unmeasured, "[DROP|UNIMPORTANT]"},
        {kT0 + 360, unmeasured, "[SAMPLE|UNIMPORTANT]"}}},
      {"debug ids are sampled every time, past the limit",
       with([](auto& c) { c.debugQueryIds = {0, 123, 255}; }),
       {{kT0, Ev().Id(123), "[SAMPLE|IMPORTANT]"},
        {kT0, Ev().Id(124), "[SAMPLE]"},
        {kT0, Ev().Id(0), "[SAMPLE]"},
        {kT0 + 1, Ev().Id(123), "[SAMPLE|IMPORTANT]"},
        {kT0 + 1, Ev().Id(255), "[SAMPLE|IMPORTANT]"},
        {kT0 + 1, Ev().Id(124), "[DROP]"},
        {kT0 + 1, Ev().Id(0), "[DROP]"}}},
      {"blacklist after audit",
       with([](auto& c) {
         // The pattern filter runs last, so a refused text keeps its sample and audit marks beside
         // the drop. The sample bit alone therefore does not mean that an event is kept.
         c.auditPattern = "orders";
         c.blacklistPattern = "secret";
       }),
       {{kT0, Ev().Id(2).Text("orders.find({\"secret\":\"?\"})"), "[DROP|SAMPLE|IMPORTANT|AUDIT]"},
        {kT0 + 1, Ev().Id(2).Text("orders.find({\"secret\":\"?\"})"), "[DROP|SAMPLE|IMPORTANT|AUDIT]"},
        {kT0, Ev().Id(3).Text("orders.find({})"), "[SAMPLE|IMPORTANT|AUDIT]"},
        {kT0 + 1, Ev().Id(3).Text("orders.find({})"), "[SAMPLE|IMPORTANT|AUDIT]"}}},
      {"audit first",
       with([](auto& c) { c.auditFirst = true; }),
       {{kT0, Ev().Id(4).User("alice"), "[SAMPLE|IMPORTANT|AUDIT]"},
        {kT0 + 1, Ev().Id(4).User("alice"), "[DROP]"},
        {kT0 + 1, Ev().Id(4).User("bob"), "[SAMPLE|IMPORTANT|AUDIT]"}}},
      {"own explain requests",
       {},
       {{kT0, Ev().Id(8).Tags({{"qzopts", "sampleexplain"}}), "[DROP]"},
        {kT0, Ev().Id(9).Text("c.aggregate({\"sampleexplain\":1})").Error("boom"),
         "[DROP|SAMPLE|IMPORTANT]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own chain, so budgets and remembered digests pass from step to step but
    // not from one case to the next.
    auto chain = NewFilterChain(c.cfg, [] { return 0.0; });
    ASSERT_TRUE(chain.ok()) << chain.message();
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.at - kT0) + " s, id " + std::to_string(s.ev.id));
      auto q = Make(s.ev);
      EXPECT_EQ(chain->Check(At(s.at), q).String(), s.want);
    }
  }
}

TEST(FilterChain, DroppedEventsKeepTheirTextUnrendered) {
  auto chain = NewFilterChain(SamplingConfig{}, [] { return 0.0; });
  ASSERT_TRUE(chain.ok());
  auto lazy = [] {
    // The text is empty and only the unrendered form is set. Each call builds a new event with its
    // own stringer, so rendering the first leaves the second untouched.
    mongo::QueryEvent q = Make(Ev().Id(3).Text(""));
    q.uncookedText = std::make_shared<mongo::BsonStringer>();  // renders nothing, and drops itself when it does
    return q;
  };
  auto first = lazy();
  EXPECT_TRUE(chain->Check(At(kT0), first).Sample());
  EXPECT_EQ(first.uncookedText, nullptr);  // a sample: rendered for the last filters
  auto seen = lazy();
  // The digest was looked at one second before, and with a draw of 0 a chance of 1/360 is not
  // enough. The event is dropped as unsampled before a filter that needs the text runs.
  EXPECT_TRUE(chain->Check(At(kT0 + 1), seen).Drop());
  // Still set, so the cost of rendering was not paid for an event that is thrown away. Placing a
  // filter that reads the text ahead of DropUnsampledFilter would break this.
  EXPECT_NE(seen.uncookedText, nullptr);
}

}  // namespace
}  // namespace qz::analytics
