/*
 * Runs the check-in registry, its per-task handles, the stall watch, the send loop, the agent
 * events and the database liveness check against a hand-set clock and a scripted HTTP answer. A
 * status goes from a handle into the registry and on to the handle's subscribers; the tests read
 * both ends and compare them. A sent check-in passes through the real client into FakeApi, which
 * keeps the request so that its JSON body can be parsed afterwards. The clock and the fake service
 * are reached through plain pointers in callbacks, so tests declare them before the registry that
 * uses them.
 */
#include "api/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "api/dbstatus.h"
#include "core/task.h"
#include "log/log.h"
#include "support/checkins.h"
#include "support/testsupport.h"

namespace qz::api::checkin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A wall clock the test moves by hand; read by the watch tasks too.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t unix) { Set(unix); }
  // The explicit cast is needed where Time counts in units coarser than nanoseconds, since chrono
  // does not convert to those implicitly; the remainder is cut off.
  Time Now() const { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns_.load()))); }
  // 1'700'000'000 s becomes 1.7e18 ns, which fits a signed 64-bit count (about 9.2e18).
  void Set(std::int64_t unix) { ns_.store(unix * 1'000'000'000); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  Clock Fn() const {
    // Captures this object and not a copy of the time, so later Set and Advance calls show through
    // the function. The clock must outlive whatever calls it.
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{0};
};

Time At(std::int64_t unix) { return Time(std::chrono::seconds(unix)); }

// The service as the client sees it: every request is kept, the answer is
// the test's choice (200 by default).
class FakeApi {
 public:
  FakeApi() {
    // Body() parses the request text as it stands, so compression has to be off.
    client->SetGzip(false);
    client->SetRoundTripper([this](const HttpRequest& r) -> core::Result<HttpAnswer> {
      // The lock is held while answer_ runs, so a scripted answer must not call Answer() or
      // Requests() on the same object: the mutex is not recursive and would deadlock.
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer is chosen, so requests that end in an error are counted too.
      requests_.push_back(r);
      if (answer_) return answer_(r);
      HttpAnswer a;
      a.Response.StatusCode = 200;
      a.Response.Status = "200 OK";
      return a;
    });
  }
  void Answer(std::function<core::Result<HttpAnswer>(const HttpRequest&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(fn);
  }
  std::vector<HttpRequest> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    // Returns a copy made under the lock, so a test can walk it while other requests arrive.
    return requests_;
  }
  static nlohmann::json Body(const HttpRequest& r) { return nlohmann::json::parse(r.Body); }

  std::shared_ptr<Client> client = Client::New("http://127.0.0.1:1", "tok");

 private:
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::function<core::Result<HttpAnswer>(const HttpRequest&)> answer_;
};

// The shared log capture, at DEBUG for the test's life.
class LogCapture : public qz::testing::LogCapture {
 public:
  // The old level is saved in the initialiser, before the body changes it. The destructor restores
  // it before the base class ends the capture.
  LogCapture() : level_(log::Level()) { log::SetLevel(log::DEBUG); }
  ~LogCapture() { log::SetLevel(level_); }

 private:
  const log::LogLevel level_;
};

// What a handle reports, and what its subscriber heard.
struct Seen {
  std::vector<std::string> statuses;
  void Attach(State& st) {
    // Hears only what is reported after Attach, so the "Started" set by Registry::Start is not in
    // the list. The callback points at this Seen, which must still exist when the handle reports.
    st.Subscribe([this](const std::string& s) { statuses.push_back(s); });
  }
};

struct Op {
  enum Kind { kOk, kWarn, kError, kExit } kind;
  // Used by kWarn and kError only; the empty default lets the table write {Op::kOk}.
  std::string text{};
};

void Apply(State& st, const Op& op) {
  // Without a default case, a compiler's switch warning can point out a new kind that is not
  // handled here.
  switch (op.kind) {
    case Op::kOk: st.Ok(); break;
    case Op::kWarn: st.Warn(op.text); break;
    case Op::kError: st.Error(op.text); break;
    case Op::kExit: st.Exit(); break;
  }
}

AgentTaskStatus Entry(const Registry& reg, const std::string& name) { return qz::testing::CheckinEntry(reg, name); }

// Exit takes its final status from the one stored just before and clears the event text: Warn
// "lagging" becomes ExitedWarn with "". Only the latest status counts, so Warn, Ok, Exit ends as
// ExitedOK.
TEST(CheckinState, StatusesThroughExit) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // Status and event text stored after each operation.
    std::vector<std::pair<std::string, std::string>> stored;
  };
  const Case cases[] = {
      {"ok then exit", {{Op::kOk}, {Op::kExit}}, {{"OK", ""}, {"ExitedOK", ""}}},
      {"warn then exit", {{Op::kWarn, "lagging"}, {Op::kExit}}, {{"Warn", "lagging"}, {"ExitedWarn", ""}}},
      {"error then exit", {{Op::kError, "boom"}, {Op::kExit}}, {{"Error", "boom"}, {"Exited", ""}}},
      {"exit straight after start", {{Op::kExit}}, {{"ExitedOK", ""}}},
      {"recovered before exit",
       {{Op::kWarn, "w"}, {Op::kOk}, {Op::kExit}},
       {{"Warn", "w"}, {"OK", ""}, {"ExitedOK", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(1'700'000'000);
    Registry reg(clock.Fn());
    auto st = reg.Start("capture");
    EXPECT_EQ(Entry(reg, "capture").Status, "Started");
    Seen seen;
    seen.Attach(*st);
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::string> heard;
    for (const auto& op : c.ops) {
      // Time moves before each operation, so an entry that kept its earlier timestamp fails the Ts
      // check: the first operation must be stamped 1'700'000'001, not the start time.
      clock.Advance(1s);
      Apply(*st, op);
      const auto e = Entry(reg, "capture");
      stored.emplace_back(e.Status, e.Event);
      heard.push_back(e.Status);
      EXPECT_EQ(e.Ts, static_cast<UnixSeconds>(std::chrono::duration_cast<std::chrono::seconds>(
                          clock.Now().time_since_epoch()).count()));
    }
    EXPECT_EQ(stored, c.stored);
    // Subscribers must be told the status as stored, for example "ExitedWarn", and not the bare
    // "Exited".
    EXPECT_EQ(seen.statuses, heard);
    EXPECT_TRUE(st->Exited());
  }
}

TEST(CheckinRegistry, ExitFollowsThePreviousStatus) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "ExitedOK"},          {"OK", "ExitedOK"},     {"Started", "ExitedOK"}, {"ExitedOK", "ExitedOK"},
      {"Warn", "ExitedWarn"},    {"ExitedWarn", "ExitedWarn"},
      {"Error", "Exited"},       {"Timeout", "Exited"},
  };
  for (const auto& [prev, want] : cases) {
    SCOPED_TRACE(prev);
    Registry reg;
    // The row with the empty string skips this call, so the exit then meets a task that has no
    // entry at all and still becomes ExitedOK.
    if (*prev != '\0') (void)reg.Update("t", prev, "");
    // Update maps "Exited" by the previous status and returns what it stored. The event text given
    // with it is kept, unlike the empty one left by State::Exit().
    EXPECT_EQ(reg.Update("t", "Exited", "bye"), want);
    EXPECT_EQ(Entry(reg, "t").Status, want);
    EXPECT_EQ(Entry(reg, "t").Event, "bye");
  }
}

// A guard destroyed by a passing exception can tell that the task failed but not why, because no
// handler has caught the exception yet; its Error entry therefore has no text. Passing the caught
// exception to Exit gives the text "disk full". Both paths report Error first and then Exited.
TEST(CheckinState, FailingTaskReportsErrorThenExited) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<State>)> task;
    std::vector<std::string> heard;
    std::string errorText;  // the Error entry's text, when there is one
  };
  const Case cases[] = {
      {"guard, task throws",
       [](std::shared_ptr<State> st) {
         try {
           ExitGuard guard(st);
           throw std::runtime_error("disk full");
         } catch (const std::runtime_error&) {
         }
       },
       {"Error", "Exited"}, ""},
      {"exit with the failure",
       [](std::shared_ptr<State> st) {
         try {
           throw std::runtime_error("disk full");
         } catch (...) {
           st->Exit(std::current_exception());
         }
       },
       {"Error", "Exited"}, "disk full"},
      {"guard, task returns", [](std::shared_ptr<State> st) { ExitGuard guard(st); }, {"ExitedOK"}, ""},
      {"guard after an explicit exit",
       [](std::shared_ptr<State> st) {
         // The guard's destructor must notice the explicit exit and stay silent. A second exit
         // would panic, and an exception leaving a destructor ends the process by default.
         ExitGuard guard(st);
         st->Warn("w");
         st->Exit();
       },
       {"Warn", "ExitedWarn"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    auto st = reg.Start("t");
    std::vector<std::string> heard;
    // Differs from the empty text expected of the guard, so an Error that was never heard cannot
    // pass for one without text.
    std::string errorText = "(none)";
    st->Subscribe([&](const std::string& s) {
      heard.push_back(s);
      // The text has to be read while Error is being announced, as the exit that follows
      // overwrites the entry. This also requires that a subscriber may call back into the
      // registry.
      if (s == "Error") errorText = Entry(reg, "t").Event;
    });
    c.task(st);
    EXPECT_EQ(heard, c.heard);
    if (c.heard.front() == "Error") {
      EXPECT_EQ(errorText, c.errorText);
    }
    EXPECT_TRUE(st->Exited());
  }
}

TEST(CheckinState, StatusAfterExitPanics) {
  const std::pair<Op, const char*> cases[] = {
      {{Op::kOk}, "checkin OK for exited t"},
      {{Op::kWarn, "w"}, "checkin Warn for exited t"},
      {{Op::kError, "e"}, "checkin Error for exited t"},
      {{Op::kExit}, "checkin Exited for exited t"},
  };
  for (const auto& [op, what] : cases) {
    SCOPED_TRACE(what);
    Registry reg;
    auto st = reg.Start("t");
    st->Exit();
    Seen seen;
    // Attached after the exit, so the list stays empty unless the refused report gets through to
    // subscribers.
    seen.Attach(*st);
    try {
      Apply(*st, op);
      ADD_FAILURE() << "no panic";
    } catch (const core::Panic& p) {
      EXPECT_STREQ(p.what(), what);
    }
    EXPECT_TRUE(seen.statuses.empty());
    // A refused report must leave the stored entry as it was, even when it is a second exit.
    EXPECT_EQ(Entry(reg, "t").Status, "ExitedOK");
  }
}

TEST(CheckinRegistry, RestartOverwritesAndEndedTasksStay) {
  Registry reg;
  auto a = reg.Start("a");
  a->Error("lost");
  a->Exit();
  // The handle is dropped at once, yet the entry keeps its OK: letting go of a handle is not an
  // exit.
  reg.Start("b")->Ok();
  auto again = reg.Start("a");
  const auto snap = reg.Snapshot();
  // Starting "a" again replaces its entry, so there are two tasks and not three.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Name, "a");
  EXPECT_EQ(snap[0].Status, "Started");
  EXPECT_EQ(snap[1].Name, "b");
  EXPECT_EQ(snap[1].Status, "OK");
  // The new handle is not the exited one.
  again->Exit();
  // The first run of "a" failed, which would give plain Exited. The restart put Started in its
  // place, so this exit counts as a good one.
  EXPECT_EQ(Entry(reg, "a").Status, "ExitedOK");
}

// The watch's step, driven by the fake clock. The time-out is an hour so the
// watch task itself (which first sleeps a real hour) never joins in.
TEST(CheckinTimeout, StallIsReportedOnceAndWarnedEveryMinute) {
  LogCapture logs;
  FakeClock clock(1000);
  Registry reg(clock.Fn());
  auto st = reg.StartWithTimeout("db", 1h);
  Seen seen;
  seen.Attach(*st);
  const auto warns = [&] { return logs.Count("checkin timeout for db"); };

  clock.Set(1000 + 3599);
  // Not stalled yet: CheckStall returns the moment at which the time-out would be reached, counted
  // from the last report, 1000 + 3600.
  EXPECT_EQ(st->CheckStall(), At(1000 + 3600));  // the rest of the hour
  EXPECT_TRUE(seen.statuses.empty());

  clock.Set(1000 + 3600);
  // Reaching the time-out exactly already counts as a stall. The next look is then a full time-out
  // after now: 4600 + 3600 = 8200.
  EXPECT_EQ(st->CheckStall(), At(1000 + 7200));
  EXPECT_THAT(seen.statuses, ElementsAre("Timeout"));
  EXPECT_EQ(Entry(reg, "db").Status, "Timeout");
  EXPECT_EQ(Entry(reg, "db").Event, "");
  EXPECT_EQ(warns(), 1);

  clock.Set(1000 + 3659);  // still stalled: no new status, no new warning yet
  (void)st->CheckStall();
  EXPECT_EQ(seen.statuses.size(), 1u);
  EXPECT_EQ(warns(), 1);
  // 60 s after the first warning, so the log gets a second one, while subscribers and the entry's
  // status see no further change.
  clock.Set(1000 + 3660);
  (void)st->CheckStall();
  EXPECT_EQ(seen.statuses.size(), 1u);
  EXPECT_EQ(warns(), 2);

  // A report ends the stall; the next one is reported afresh.
  st->Ok();
  clock.Set(1000 + 3660 + 3599);
  // Ok was reported at 1000 + 3660 = 4660, so the deadline is now 4660 + 3600 = 8260, and 8259 is
  // still in time.
  EXPECT_EQ(st->CheckStall(), At(1000 + 3660 + 3600));
  clock.Set(1000 + 3660 + 3600);
  (void)st->CheckStall();
  EXPECT_THAT(seen.statuses, ElementsAre("Timeout", "OK", "Timeout"));
  EXPECT_EQ(warns(), 3);

  st->Exit();
  // No next time tells the caller that there is nothing left to watch.
  EXPECT_EQ(st->CheckStall(), std::nullopt);
}

TEST(CheckinTimeout, WatchEndsWhenTheTaskExits) {
  Registry reg;
  // The hour-long time-out keeps the watch asleep, so the handle can be released this early only
  // if Exit wakes it.
  auto st = reg.StartWithTimeout("db", 1h);
  std::weak_ptr<State> watched = st;
  st->Exit();
  st.reset();
  // Only the watch still holds the handle; it lets go once Exit woke it.
  EXPECT_TRUE(qz::testing::WaitUntil([&] { return watched.expired(); }));
}

TEST(CheckinSend, PostsEveryTaskWithTheAgentIdentity) {
  FakeApi api;
  FakeClock clock(1'700'000'000);
  Registry reg(clock.Fn());
  reg.Setup("qz-mongo-query", "1.2.3", "1.2.3 2024-01-01 abc123", api.client);
  reg.Start("capture")->Ok();
  // The two steps keep the times apart: "capture" is stamped +0 s, "db" +2 s and the check-in
  // itself +5 s, so a mix-up of report time and send time shows in the body.
  clock.Advance(2s);
  // The angle brackets must come back unchanged once the JSON is parsed.
  reg.Start("db")->Warn("slow <login>");
  clock.Advance(3s);
  reg.Send(42);

  const auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Url, "http://127.0.0.1:1/v2/hosts/42/agents/qz-mongo-query/checkin");
  const auto body = FakeApi::Body(reqs[0]);
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["sha"], "abc123");
  EXPECT_EQ(body["started"], 1'700'000'000);
  EXPECT_EQ(body["ts"], 1'700'000'005);
  ASSERT_EQ(body["tasks"].size(), 2u);
  EXPECT_EQ(body["tasks"][0],
            (nlohmann::json{{"name", "capture"}, {"status", "OK"}, {"event", ""}, {"ts", 1'700'000'000}}));
  EXPECT_EQ(body["tasks"][1],
            (nlohmann::json{{"name", "db"}, {"status", "Warn"}, {"event", "slow <login>"}, {"ts", 1'700'000'002}}));
}

TEST(CheckinSetup, ShaIsTheLastWordOfTheBuild) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3 2024-01-01 abc123", "abc123"},
      {"abc123", ""},
      {" abc123", ""},  // a leading space is not a separator
      {"1.2.3 ", ""},
      {"", ""},
  };
  for (const auto& [build, sha] : cases) {
    SCOPED_TRACE(build);
    FakeApi api;
    Registry reg;
    reg.Setup("agent", "1", build, api.client);
    reg.Send(1);
    ASSERT_EQ(api.Requests().size(), 1u);
    EXPECT_EQ(FakeApi::Body(api.Requests()[0])["sha"], sha);
  }
}

// Only status 200 counts as a successful check-in. A 204 gets a message of its own, with the code,
// while a 500 and a failed connection are both logged as "checkin failed:".
TEST(CheckinSend, OutcomeIsLoggedAndNotRetried) {
  struct Case {
    const char* name;
    std::function<core::Result<HttpAnswer>(const HttpRequest&)> answer;
    const char* logged;
  };
  const auto status = [](long code, const char* text) {
    // Captures by value because the parameters are gone when the answer is asked for; text points
    // to a string literal, which lives as long as the program.
    return [=](const HttpRequest&) -> core::Result<HttpAnswer> {
      HttpAnswer a;
      a.Response.StatusCode = code;
      a.Response.Status = text;
      return a;
    };
  };
  const Case cases[] = {
      {"ok", status(200, "200 OK"), "checkin OK"},
      {"accepted without 200", status(204, "204 No Content"), "checkin failed with http status 204"},
      {"server error", status(500, "500 Internal Server Error"), "checkin failed:"},
      {"no connection",
       [](const HttpRequest&) -> core::Result<HttpAnswer> {
         return core::Error(core::Code::kUnavailable, "connection refused");
       },
       "checkin failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeApi api;
    api.Answer(c.answer);
    Registry reg;
    reg.Setup("agent", "1", "1 x", api.client);
    reg.Send(7);
    // Still one request after a failure: Send does not try again.
    EXPECT_EQ(api.Requests().size(), 1u);
    EXPECT_EQ(logs.Count(c.logged), 1);
  }
}

TEST(CheckinSchedule, SeedAndSecondAreFixedFunctions) {
  // Values worked out independently from the MD5 definition.
  EXPECT_EQ(CheckinSeed("qz-mongo-query", 42), 722535060u);
  EXPECT_EQ(CheckinSeed("qz-mongo-query", 43), 3252820805u);
  EXPECT_EQ(CheckinSeed("abc", 1), 2595919008u);

  struct Case {
    std::int64_t now;
    std::uint32_t seed;
    std::int64_t want;
  };
  // The time is rounded up to a full minute, then the seed picks a second within it: 1'700'000'099
  // goes up to 1'700'000'100, and second 7 gives 1'700'000'107. The same seed picks second 32 in
  // the minute before, so the second is not fixed per host.
  const Case cases[] = {
      {1'700'000'040, 722535060u, 1'700'000'072},  // on a minute: that minute
      {1'700'000'001, 722535060u, 1'700'000'072},  // rounded up to the minute
      {1'700'000'099, 722535060u, 1'700'000'107},
      {1'700'000'040, 3252820805u, 1'700'000'051},
      {1'700'000'099, 2595919008u, 1'700'000'150},
      {1'700'000'040, 0xFFFFFFF0u, 1'700'000'056},  // minute + seed wraps
      {1'700'000'040, 0u, 1'700'000'076},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextCheckinTime(c.now, c.seed), c.want) << c.now << " " << c.seed;
  }
}

TEST(CheckinSchedule, SecondDependsOnTheMinuteAndTheHost) {
  const std::uint32_t a = CheckinSeed("qz-mongo-query", 1001);
  const std::uint32_t b = CheckinSeed("qz-mongo-query", 1002);
  int same = 0;
  for (std::int64_t m = 1'700'000'040; m < 1'700'000'040 + 100 * 60; m += 60) {
    const std::int64_t at = NextCheckinTime(m, a);
    EXPECT_GE(at, m);
    EXPECT_LT(at, m + 60);
    // The 59 seconds before a minute round up to it and must give the same plan, whichever of them
    // the caller asks at.
    for (std::int64_t now = m - 59; now < m; ++now) ASSERT_EQ(NextCheckinTime(now, a), at) << now;
    // Adds 1 when both hosts land on the same second. With 100 minutes and 60 seconds to choose
    // from, about 1.7 matches are expected.
    same += at == NextCheckinTime(m, b);
  }
  // One minute in sixty on average; a bug that ignores the host makes it all.
  EXPECT_LT(same, 10);
}

TEST(CheckinSendLoop, FirstTickThenTheScheduledSecondUntilClosed) {
  FakeApi api;
  const std::int64_t t0 = 1'700'000'001;
  FakeClock clock(t0);  // stays put: every check-in plans the same next time
  Registry reg(clock.Fn());
  reg.Setup("agent", "1", "1 x", api.client);
  const std::int64_t next = NextCheckinTime(t0, CheckinSeed("seed", 9));
  // Keeps the tick just before the planned second distinct from the first tick, which checks in
  // whatever the plan says.
  ASSERT_GT(next - 1, t0);

  core::Channel<core::polytick::Tick> ticks(0);
  core::Task loop("checkin-loop", [&] { reg.SendLoop("seed", 9, ticks); });
  // The first tick sends and plans `next`; the two ticks after it come too early; the last one is
  // due.
  for (std::int64_t t : {t0, t0 + 1, next - 1, next}) {
    ASSERT_TRUE(ticks.Send(core::polytick::Tick(std::chrono::seconds(t))));
  }
  ticks.Close();
  // The loop has to end before the requests are read, or the check-in of the last tick might still
  // be under way.
  loop.Join();
  const auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the first tick and `next`
  // The path takes the agent name from Setup and the host id from SendLoop; "seed" only decides
  // the schedule.
  EXPECT_EQ(reqs[1].Url, "http://127.0.0.1:1/v2/hosts/9/agents/agent/checkin");
}

// A wall clock set back further than a check-in is ever planned ahead
// checks in at once; a small step back waits for the planned second.
TEST(CheckinSendLoop, AClockSetBackChecksInAtOnce) {
  const std::int64_t t0 = 1'700'000'001;
  struct Case {
    const char* name;
    std::int64_t back;
    std::size_t checkins;
  } cases[] = {{"an hour back", 3600, 2}, {"half a minute back", 30, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    FakeClock clock(t0);  // stays put: the ticks carry the step
    Registry reg(clock.Fn());
    reg.Setup("agent", "1", "1 x", api.client);
    core::Channel<core::polytick::Tick> ticks(0);
    core::Task loop("checkin-loop", [&] { reg.SendLoop("seed", 9, ticks); });
    // The first tick checks in and plans a second from 1'700'000'040 to 1'700'000'099. The second
    // tick is earlier than that in both cases, so only the size of the step back can bring an
    // extra check-in.
    for (std::int64_t t : {t0, t0 - c.back}) {
      ASSERT_TRUE(ticks.Send(core::polytick::Tick(std::chrono::seconds(t))));
    }
    ticks.Close();
    loop.Join();
    EXPECT_EQ(api.Requests().size(), c.checkins);
  }
}

TEST(CheckinEvents, StartupAndShutdown) {
  FakeApi api;
  // The event functions take no clock, so the real time is read beforehand and serves as a lower
  // bound for "start".
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  SendStartupEvent(*api.client, 42, "qz-mongo-query", "1.2.3");
  SendShutdownEvent(*api.client, 42, "stopping on signal");
  const auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::pair<const char*, const char*> want[] = {
      {"Agent Startup", "qz-mongo-query starting version 1.2.3"},
      {"Agent Shutdown", "stopping on signal"},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(reqs[i].Url, "http://127.0.0.1:1/v2/events");
    const auto body = FakeApi::Body(reqs[i]);
    EXPECT_EQ(body["type"], want[i].first);
    EXPECT_EQ(body["message"], want[i].second);
    EXPECT_EQ(body["level"], "info");
    EXPECT_EQ(body["host"], 42);
    EXPECT_GE(body["start"].get<std::int64_t>(), before);
    EXPECT_EQ(body["uuid"].get<std::string>().size(), 32u);
  }
  // Each event needs its own id, 32 characters long and so without the usual dashes.
  EXPECT_NE(FakeApi::Body(reqs[0])["uuid"], FakeApi::Body(reqs[1])["uuid"]);
}

}  // namespace
}  // namespace qz::api::checkin

namespace qz::api {
namespace {

TEST(DbStatus, AliveForFifteenSecondsAfterACheckpoint) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{1000s};
  // Captures now by reference, so assigning to it moves the time DbStatus sees.
  DbStatus db([&] { return now; });
  EXPECT_FALSE(db.IsAlive());  // never seen
  db.SetCheckPoint();
  // The limit itself is outside: 14999 ms after the checkpoint is alive, 15 s is not.
  const std::pair<std::chrono::nanoseconds, bool> cases[] = {
      {0s, true}, {14s, true}, {14999ms, true}, {15s, false}, {20s, false},
  };
  // Each case is counted from the checkpoint. The loop overwrites now, so adding to it would pile
  // the steps up.
  const auto mark = now;
  for (const auto& [after, alive] : cases) {
    now = mark + after;
    EXPECT_EQ(db.IsAlive(), alive) << after.count();
  }
  // The time is now 20 s past the first checkpoint and the database counts as gone; a new
  // checkpoint must bring it back.
  db.SetCheckPoint();
  EXPECT_TRUE(db.IsAlive());
}

}  // namespace
}  // namespace qz::api
