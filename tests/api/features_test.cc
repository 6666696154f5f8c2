/*
 * Drives features, their registry and the publisher on a clock that the tests set by hand, so that
 * expected times can be written as exact seconds. The state tests call a feature's setters and
 * compare the status it reports; the mirror tests let a check-in task's reports, stall and exit
 * set that status instead. In the publisher tests a script changes features just before chosen
 * ticks, and a round-tripper inside the process records each request with the fake second and
 * answers it. The checks then read those seconds and the JSON bodies.
 */
#include "api/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/task.h"

namespace qz::api::features {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A wall clock the test moves by hand.
class FakeClock {
 public:
  // Takes whole seconds since the Unix epoch, so 110 here compares equal to Time(110s).
  explicit FakeClock(std::int64_t unix) { Set(unix); }
  Time Now() const { return Time(std::chrono::seconds(unix_.load())); }
  std::int64_t Unix() const { return unix_.load(); }
  void Set(std::int64_t unix) { unix_.store(unix); }
  // The returned function holds a pointer to this object, so the clock has to outlive the
  // registries that were given it. The tests declare it first for that reason.
  Clock Fn() const {
    return [this] { return Now(); };
  }

 private:
  // Atomic, so one thread may read the time while another sets it.
  std::atomic<std::int64_t> unix_{0};
};

// The severity is the resolved one: a case may report with SeverityDefault, but what it expects
// here is the concrete value that the status ends up with.
struct Want {
  ServiceState state;
  ServiceStateSeverity severity;
  std::string extra;
};

// Reads the status once, so the three checks belong to the same moment, and compares the text
// forms so that a failure prints names instead of numbers.
void ExpectStatus(const Feature& f, const Want& w) {
  const FeatureStatus st = f.Status();
  EXPECT_EQ(StateText(st.State), StateText(w.state));
  EXPECT_EQ(SeverityText(st.Severity), SeverityText(w.severity));
  EXPECT_EQ(st.Extra, w.extra);
}

// Only the status after a case's last call is checked. With the same state and severity, "refused"
// does not replace "timeout"; with the severity raised from warn to error, "b" does replace "a".
TEST(FeatureState, Transitions) {
  struct Call {
    ServiceState state;
    // With these defaults {{Failed}} is a complete call: default severity, no extra text, no
    // override.
    ServiceStateSeverity severity = SeverityDefault;
    std::string extra{};
    bool overrideOk = false;  // OverrideOkState instead of SetStateExtra
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    Want want;
  };
  const Case cases[] = {
      {"first reason for a failure stays",
       {{TemporaryFailure, SeverityDefault, "timeout"}, {TemporaryFailure, SeverityDefault, "refused"}},
       {TemporaryFailure, SeverityWarn, "timeout"}},
      {"ok clears the reason",
       {{TemporaryFailure, SeverityDefault, "timeout"}, {Ok, SeverityDefault, "ignored"}},
       {Ok, SeverityInfo, ""}},
      {"a new severity takes the new reason",
       {{TemporaryFailure, SeverityDefault, "a"}, {TemporaryFailure, SeverityError, "b"}},
       {TemporaryFailure, SeverityError, "b"}},
      {"failed defaults to error", {{Failed}}, {Failed, SeverityError, ""}},
      {"setup required defaults to warn",
       {{SetupRequired, SeverityDefault, "no user"}},
       {SetupRequired, SeverityWarn, "no user"}},
      {"cancelled defaults to info", {{Cancelled}}, {Cancelled, SeverityInfo, ""}},
      {"ok override replaces ok",
       {{TemporaryFailure, SeverityWarn, "degraded", true}, {Ok}},
       {TemporaryFailure, SeverityWarn, "degraded"}},
      {"override leaves other states alone",
       {{TemporaryFailure, SeverityWarn, "degraded", true}, {Failed, SeverityDefault, "x"}},
       {Failed, SeverityError, "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps an override or a kept reason from reaching the next one.
    Registry reg;
    auto f = reg.Register("capture", "Packet capture");
    for (const auto& call : c.calls) {
      if (call.overrideOk) {
        f->OverrideOkState(call.state, call.severity, call.extra);
      } else {
        f->SetStateExtra(call.state, call.severity, call.extra);
      }
    }
    ExpectStatus(*f, c.want);
  }
}

// Ok is first reported at 110 and repeated at 120: the start stays at 110, while the last time and
// the count move on. Failed at 130 begins a new state. The initial Uninitialized is not counted as
// a report, so the totals are 2 and then 3.
TEST(FeatureState, TimesMoveOnlyWithAChange) {
  FakeClock clock(100);
  Registry reg(clock.Fn());
  auto f = reg.Register("capture", "");
  EXPECT_EQ(f->Status().State, Uninitialized);
  clock.Set(110);
  f->SetState(Ok);
  clock.Set(120);
  f->SetStateExtra(Ok, SeverityDefault, "again");
  FeatureStatus st = f->Status();
  EXPECT_EQ(st.StateStartingTs, Time(110s));
  EXPECT_EQ(st.StateLastTs, Time(120s));
  EXPECT_EQ(st.TotalReports, 2u);
  clock.Set(130);
  f->SetState(Failed);
  st = f->Status();
  EXPECT_EQ(st.StateStartingTs, Time(130s));
  EXPECT_EQ(st.TotalReports, 3u);
}

TEST(FeatureState, InvalidStatePanics) {
  // Each pair has one bad half. Uninitialized is the state a feature starts in, yet it is refused
  // as a report.
  const std::pair<ServiceState, ServiceStateSeverity> cases[] = {
      {Uninitialized, SeverityDefault},
      {static_cast<ServiceState>(0), SeverityDefault},
      {static_cast<ServiceState>(10), SeverityDefault},
      {Ok, static_cast<ServiceStateSeverity>(4)},
      {Failed, static_cast<ServiceStateSeverity>(200)},
  };
  for (const auto& [state, severity] : cases) {
    // Puts the state in the thousands and the severity in the last three digits, so a severity of
    // 200 can be read off the trace.
    SCOPED_TRACE(static_cast<int>(state) * 1000 + static_cast<int>(severity));
    Registry reg;
    auto f = reg.Register("capture", "");
    // Starts from a known good state, so that a rejected call which still changed something would
    // show in the check at the end.
    f->SetState(Ok);
    try {
      f->SetStateExtra(state, severity, "x");
      ADD_FAILURE() << "no panic";
    } catch (const core::Panic& p) {
      EXPECT_STREQ(p.what(), "invalid state");
    }
    // The panic comes before any change: neither the state nor the extra "x" is kept.
    ExpectStatus(*f, {Ok, SeverityInfo, ""});
  }
}

// Values without a name give "?". SeverityDefault is one of them, as it only asks for the state's
// own severity.
TEST(FeatureState, TextForms) {
  EXPECT_EQ(StateText(TemporaryFailure), "TemporaryFailure");
  EXPECT_EQ(StateText(static_cast<ServiceState>(0)), "?");
  EXPECT_EQ(SeverityText(SeverityWarn), "warn");
  EXPECT_EQ(SeverityText(SeverityDefault), "?");
}

// The time-out is an hour so the watch task (which first sleeps a real hour)
// never joins in; the test drives the watch's step with the fake clock.
TEST(FeatureMirror, TaskThatTimesOutShowsTemporaryFailure) {
  FakeClock clock(1000);
  // The task registry and the feature registry share one clock, so moving it ages the task and
  // stamps the feature alike.
  checkin::Registry tasks(clock.Fn());
  Registry reg(clock.Fn());
  auto f = reg.Register("db", "Database connection");
  auto st = tasks.StartWithTimeout("db", 1h);
  f->MirrorCheckin(*st);
  st->Ok();
  ExpectStatus(*f, {Ok, SeverityInfo, ""});

  // Exactly the time-out after the last report at 1000: 4600 - 1000 = 3600 seconds, so reaching
  // the limit already counts as a stall.
  clock.Set(1000 + 3600);
  (void)st->CheckStall();
  ExpectStatus(*f, {TemporaryFailure, SeverityWarn, "timeout"});

  // A later good report ends the time-out and clears its text.
  st->Ok();
  ExpectStatus(*f, {Ok, SeverityInfo, ""});
  st->Exit();
  ExpectStatus(*f, {Cancelled, SeverityInfo, ""});
}

// Warnings and errors look the same while the task runs, and their messages do not reach the extra
// text. The difference comes at the exit: a task whose last report was good ends as Cancelled, one
// that had a warning or an error ends as Failed.
TEST(FeatureMirror, FollowsTheTaskToItsEnd) {
  struct Case {
    const char* name;
    std::function<void(checkin::State&)> task;
    Want want;
  };
  const Case cases[] = {
      {"warning", [](checkin::State& s) { s.Warn("lagging"); }, {TemporaryFailure, SeverityWarn, ""}},
      {"error", [](checkin::State& s) { s.Error("lost"); }, {TemporaryFailure, SeverityWarn, ""}},
      {"ends well", [](checkin::State& s) { s.Ok(); s.Exit(); }, {Cancelled, SeverityInfo, ""}},
      {"ends after a warning", [](checkin::State& s) { s.Warn("w"); s.Exit(); }, {Failed, SeverityError, ""}},
      {"ends after an error", [](checkin::State& s) { s.Error("e"); s.Exit(); }, {Failed, SeverityError, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkin::Registry tasks;
    Registry reg;
    auto f = reg.Register("db", "");
    auto st = tasks.Start("db");
    f->MirrorCheckin(*st);
    c.task(*st);
    ExpectStatus(*f, c.want);
  }
}

// The publishing schedule: ticks once a second on a fake clock, requests
// kept with the second they were sent in.
class PublisherTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kT0 = 1'700'000'000;

  PublisherTest() {
    // The bodies are parsed as plain JSON below, so they must not be compressed.
    client_->SetGzip(false);
    client_->SetRoundTripper([this](const HttpRequest& r) -> core::Result<HttpAnswer> {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the outcome is chosen, so a request that is made to fail appears in the
      // list too.
      sent_.emplace_back(clock_.Unix(), r);
      if (failures_ > 0) {
        --failures_;
        return core::Error(core::Code::kUnavailable, "connection refused");
      }
      HttpAnswer a;
      a.Response.StatusCode = 200;
      a.Response.Status = "200 OK";
      return a;
    });
    capture_ = reg_.Register("capture", "Packet capture");
    decode_ = reg_.Register("decode", "Wire protocol decoding");
  }

  // Ticks every second of [from, to], running the script's step for a
  // second before that second's tick.
  void Run(Publisher& p, std::int64_t from, std::int64_t to,
           const std::map<std::int64_t, std::function<void()>>& script = {}) {
    for (std::int64_t t = from; t <= to; ++t) {
      // The clock moves before the script and the tick, so a change made for second t is stamped t
      // and a request sent by that tick is recorded at t.
      clock_.Set(t);
      if (auto it = script.find(t); it != script.end()) it->second();
      p.OnTick(t);
    }
  }
  std::vector<std::int64_t> SentAt() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::int64_t> out;
    for (const auto& [t, r] : sent_) out.push_back(t);
    return out;
  }
  // Returns a copy taken under the lock. at() throws when there is no such request, which fails
  // the test instead of reading past the end.
  HttpRequest Sent(std::size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return sent_.at(i).second;
  }
  // name → "state/severity/extra" of a request's records.
  std::map<std::string, std::string> States(std::size_t i) {
    std::map<std::string, std::string> out;
    // Keyed by name, so the result does not depend on the order of the records in the body.
    for (const auto& rec : Json::parse(Sent(i).Body)) {
      out[rec["name"]] = rec["state"].get<std::string>() + "/" + rec["severity"].get<std::string>() + "/" +
                         rec["extra"].get<std::string>();
    }
    return out;
  }

  // Must stay above reg_: members are built in order, and the registry is given this clock.
  FakeClock clock_{kT0};
  Registry reg_{clock_.Fn()};
  // Nothing connects to this address, because the round-tripper set in the constructor answers. It
  // is seen only in the URLs.
  std::shared_ptr<Client> client_ = Client::New("http://127.0.0.1:1", "tok");
  std::shared_ptr<Feature> capture_, decode_;
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, HttpRequest>> sent_;
  // How many of the next requests are refused; each refusal takes one off.
  int failures_ = 0;
};

TEST_F(PublisherTest, ChangesWhileIdleGoOutTogetherAfterSettling) {
  Publisher p(reg_, "qz-mongo-query", 42, client_);
  EXPECT_EQ(p.Next(), kT0 + 15);
  // The change at +40 fixes the sending time at +43, and the one at +41 joins it without moving it
  // to +44.
  Run(p, kT0, kT0 + 60,
      {
          {kT0 + 40, [&] { capture_->SetState(Ok); }},
          {kT0 + 41, [&] { decode_->SetStateExtra(Failed, SeverityDefault, "bad frame"); }},
      });
  // The registrations at once (nothing was quiet before), then both changes
  // in one request three seconds after the first was seen.
  EXPECT_EQ(SentAt(), (std::vector<std::int64_t>{kT0 + 15, kT0 + 43}));
  EXPECT_EQ(Sent(1).Url, "http://127.0.0.1:1/v2/hosts/42/agents/qz-mongo-query/features");
  EXPECT_EQ(States(0), (std::map<std::string, std::string>{{"capture", "Uninitialized/info/"},
                                                           {"decode", "Uninitialized/info/"}}));
  EXPECT_EQ(States(1), (std::map<std::string, std::string>{{"capture", "Ok/info/"},
                                                           {"decode", "Failed/error/bad frame"}}));
  const Json first = Json::parse(Sent(1).Body)[0];
  EXPECT_EQ(first["description"], "Packet capture");
  // The time of the change itself, not the second +43 in which it was sent.
  EXPECT_EQ(first["ts"], kT0 + 40);
}

TEST_F(PublisherTest, FailedPublishIsRepeatedWithTheSameRecords) {
  failures_ = 1;
  Publisher p(reg_, "agent", 1, client_);
  Run(p, kT0, kT0 + 80);
  // The refused request at +15 is tried again at +52. The run goes on to +80, so a needless third
  // request would show.
  EXPECT_EQ(SentAt(), (std::vector<std::int64_t>{kT0 + 15, kT0 + 15 + 37}));
  EXPECT_EQ(Sent(0).Body, Sent(1).Body);
}

TEST_F(PublisherTest, ChangeUndoneWhileSettlingIsNotSent) {
  Publisher p(reg_, "agent", 1, client_);
  // The comparison is with what was last sent. Ok went out at +30, so Failed at +50 and Ok again
  // at +51 leave no difference when +53 comes.
  Run(p, kT0, kT0 + 80,
      {
          {kT0 + 16, [&] { capture_->SetState(Ok); }},     // sent at +30, when due
          {kT0 + 50, [&] { capture_->SetState(Failed); }},  // after a quiet tick: settles until +53
          {kT0 + 51, [&] { capture_->SetState(Ok); }},      // and is undone meanwhile
          {kT0 + 70, [&] { capture_->SetAttribute("iface", "eth0"); capture_->SetState(Failed); }},
      });
  EXPECT_EQ(SentAt(), (std::vector<std::int64_t>{kT0 + 15, kT0 + 30, kT0 + 73}));
  // Only a difference counts: the attribute rides with the next change.
  const Json capture = Json::parse(Sent(2).Body)[0];
  EXPECT_EQ(capture["attributes"], (Json{{"iface", "eth0"}}));
}

// A wall clock set back an hour: a change goes out at once, as it would
// have without the step, not when the clock has caught up with the plan.
TEST_F(PublisherTest, AClockSetBackDoesNotHoldTheStatesBack) {
  Publisher p(reg_, "agent", 1, client_);
  Run(p, kT0, kT0 + 20);
  // Only 11 seconds are run after the step back, so a publisher still waiting for its old plan
  // would send nothing here.
  Run(p, kT0 - 3600, kT0 - 3590, {{kT0 - 3600, [&] { capture_->SetState(Ok); }}});
  EXPECT_EQ(SentAt(), (std::vector<std::int64_t>{kT0 + 15, kT0 - 3600}));
}

TEST_F(PublisherTest, SendLoopRunsUntilTheTicksClose) {
  core::Channel<core::polytick::Tick> ticks(0);
  core::Task loop("features-loop", [&] { reg_.SendLoop("agent", 1, client_, ticks); });
  // The loop takes its time from the ticks, as the fake clock stays at kT0. The ticks at 0 and 14
  // seconds are too early, and the one at 15 sends.
  for (std::int64_t t : {kT0, kT0 + 14, kT0 + 15}) {
    ASSERT_TRUE(ticks.Send(core::polytick::Tick(std::chrono::seconds(t))));
  }
  // Closing ends the loop, and joining makes sure the last tick has been dealt with before the
  // requests are counted.
  ticks.Close();
  loop.Join();
  EXPECT_EQ(SentAt().size(), 1u);
}

}  // namespace
}  // namespace qz::api::features
