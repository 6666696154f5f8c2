/*
 * Checks the watchdog at two levels: its minute-by-minute state through plain calls, and the whole
 * task on a thread of its own. For the task, a rig supplies callbacks that record what they are
 * asked to do, and the test sends the ticks itself, one per simulated minute. Each tick makes the
 * task compare binding signatures and look for traffic, and the recorded exits, reports and
 * counters show what it decided. Because the task runs concurrently, results are polled for or
 * read after a join. The last test builds signatures from a made-up interface list.
 */
#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::tcp {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogState, BindingChecks) {
  struct Case {
    std::string name;
    std::string reference;
    std::vector<std::string> checks;  // signatures, one per minute
    int messageAt;                    // 1-based check that yields the message; 0: none
    std::string message;
  };
  const std::vector<std::string> fourteenEmpty(14, "");
  // The vector is taken by value, so fourteenEmpty itself stays at 14 entries for the rows that
  // follow.
  auto plus = [](std::vector<std::string> v, std::string last) {
    v.push_back(std::move(last));
    return v;
  };
  const Case cases[] = {
      {"unchanged", "lo-127.0.0.1:27017-", {"lo-127.0.0.1:27017-", "lo-127.0.0.1:27017-"}, 0, ""},
      {"a new address", "lo-127.0.0.1:27017-", {"lo-127.0.0.1:27017-", "lo-127.0.0.1:27017-127.0.0.2:27017-"}, 2,
       "Bindings ([lo]/127.0.0.1:27017/false) changed from {lo-127.0.0.1:27017-} to "
       "{lo-127.0.0.1:27017-127.0.0.2:27017-}"},
      {"14 unresolvable minutes are tolerated", "lo-127.0.0.1:27017-", plus(fourteenEmpty, "lo-127.0.0.1:27017-"), 0,
       ""},
      {"the 15th is not", "lo-127.0.0.1:27017-", plus(fourteenEmpty, ""), 15,
       "Bindings ([lo]/127.0.0.1:27017/false) changed from {lo-127.0.0.1:27017-} to {unresolvable}"},
      {"never resolved", "", plus(fourteenEmpty, ""), 15, "Could not resolve bindings"},
      {"resolved late becomes the reference", "", {"", "lo-1.2.3.4:1-", "lo-1.2.3.4:1-"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogState st(c.reference, "[lo]/127.0.0.1:27017/false");
    int at = 0;
    std::string message;
    // The loop stops at the first message, so `at` is the 1-based minute that produced it and
    // stays 0 if none did. With 14 empty signatures and one more, i is 14 and `at` becomes 15.
    for (std::size_t i = 0; i < c.checks.size() && at == 0; ++i) {
      if (auto m = st.CheckBindings(c.checks[i])) {
        at = static_cast<int>(i) + 1;
        message = *m;
      }
    }
    EXPECT_EQ(at, c.messageAt);
    EXPECT_EQ(message, c.message);
  }
}

TEST(WatchdogState, TrafficMinutes) {
  WatchdogState st("x", "d");
  std::vector<bool> reports;
  // Records each report, so a minute that reports nothing can be told from one that reports ok.
  auto report = [&](bool ok) { reports.push_back(ok); };
  // The first quiet minute leaves the state; the second reports an error;
  // a minute with traffic reports ok again.
  EXPECT_TRUE(st.CheckTraffic(false, report).message.empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(st.CheckTraffic(false, report).message.empty());
  EXPECT_EQ(reports, std::vector<bool>{false});
  EXPECT_TRUE(st.CheckTraffic(true, report).message.empty());
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
  EXPECT_EQ(st.Inactive(), 0);

  // The minute with traffic set the count back to 0. These are quiet minutes 1 to 60, which must
  // pass without a message; the call after the loop is the 61st.
  for (int i = 1; i < 61; ++i) ASSERT_TRUE(st.CheckTraffic(false, report).message.empty()) << i;
  const WatchdogVerdict v = st.CheckTraffic(false, report);
  EXPECT_EQ(v.message, "No sniffer activity in 61 minutes, forcing agent exit");
  EXPECT_TRUE(v.noTraffic);
}

// The task, driven tick by tick.
struct Rig {
  // The period of an hour is far longer than a test, so the ticks that drive the task are those
  // sent by Tick().
  std::shared_ptr<core::polytick::Ticker> ticker = core::polytick::Ticker::New(3600s, -1ns);
  std::shared_ptr<core::polytick::Subscriber> sub = ticker->Subscribe("watchdog");
  core::Channel<core::polytick::Empty> quit{0};
  std::atomic<int> signatureCalls{0};
  std::vector<std::string> signatures;  // per call; the last repeats
  std::atomic<bool> request{false}, response{false};
  std::mutex mu;
  std::vector<int> exits;  // seconds given to exitAfter
  std::vector<bool> reports;
  std::atomic<int> noTraffic{0}, stopped{0};
  std::thread task;

  WatchdogConfig Config() {
    WatchdogConfig cfg;
    cfg.captureDevices = {"lo"};
    cfg.bindingText = "127.0.0.1:27017";
    // The index stops at the last entry: with three signatures, calls 0 to 3 return entries 0, 1,
    // 2 and 2. The vector must be filled before Start(), since the task reads it without a lock
    // and an empty one has no last entry.
    cfg.signature = [this] {
      const int i = signatureCalls++;
      return signatures[std::min<std::size_t>(i, signatures.size() - 1)];
    };
    // Both directions must have been seen. Without a response the && stops early and the request
    // flag stays set; with both, the two flags are cleared for the next minute.
    cfg.trafficSeen = [this] { return response.exchange(false) && request.exchange(false); };
    cfg.report = [this](bool ok) {
      // The callbacks run on the task's thread while the test reads the same vectors, so both
      // sides take mu.
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(ok);
    };
    cfg.noTraffic = [this] { ++noTraffic; };
    cfg.stopTrackers = [this] { ++stopped; };
    cfg.exitAfter = [this](std::chrono::seconds d) {
      std::lock_guard<std::mutex> l(mu);
      exits.push_back(static_cast<int>(d.count()));
    };
    cfg.stopTicker = [this] { ticker->Stop(); };
    // Returns at once, so the task can come to its end and be joined.
    cfg.waitForever = [] {};
    return cfg;
  }
  void Start() {
    auto& ch = sub->C();
    // Config() is evaluated here, on the test's thread, and the result moves into the lambda. Its
    // callbacks point back to this rig, so the rig must outlive the thread.
    task = std::thread([this, &ch, cfg = Config()] { Watchdog(cfg, ch, quit); });
  }
  // A failed ASSERT returns from Tick() only; the test that called it goes on.
  void Tick() { ASSERT_TRUE(sub->C().Send(std::chrono::system_clock::now())); }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> l(mu);
    return exits;
  }
  // Closing quit lets the task finish, and the join must come before the members its callbacks use
  // are destroyed. A test may have joined already, hence the joinable() check.
  ~Rig() {
    quit.Close();
    if (task.joinable()) task.join();
    ticker->Stop();
    sub->Unsubscribe();
  }
};

TEST(Watchdog, ChangedBindingsEndTheAgentWithinTwentySeconds) {
  qz::testing::LogCapture logs;
  Rig r;
  // The task takes the first signature as its reference at the start. The first tick then sees the
  // second entry and the second tick the third.
  r.signatures = {"lo-127.0.0.1:27017-", "lo-127.0.0.1:27017-", "lo-127.0.0.1:27017-127.0.0.2:27017-"};
  r.request = r.response = true;
  r.Start();
  r.Tick();  // unchanged, with traffic
  r.Tick();  // changed
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.Exits() == std::vector<int>{20}; }));
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.stopped == 1; }));
  EXPECT_EQ(logs.Count("Bindings ([lo]/127.0.0.1:27017/false) changed from {lo-127.0.0.1:27017-} to "
                       "{lo-127.0.0.1:27017-127.0.0.2:27017-}"),
            1);
  // An exit for changed bindings is not counted as one for missing traffic.
  EXPECT_EQ(r.noTraffic, 0);
  // It waits for capture to end before it says the loop broke.
  EXPECT_FALSE(logs.Contains("BreakLoop worked"));
  r.quit.Close();
  r.task.join();
  EXPECT_TRUE(logs.Contains("BreakLoop worked"));
}

TEST(Watchdog, TrafficInOneDirectionOnlyIsInactivity) {
  Rig r;
  r.signatures = {"lo-127.0.0.1:27017-"};
  r.Start();
  // No response ever arrives, so each tick counts as quiet and the 61st reaches the limit.
  for (int minute = 1; minute <= 61; ++minute) {
    r.request = true;  // requests, never a response
    r.Tick();
  }
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.noTraffic == 1; }));
  // Read without waiting, which relies on exitAfter being called before noTraffic.
  EXPECT_EQ(r.Exits(), std::vector<int>{20});
  // The trackers are stopped from a task of its own, which uses the rig.
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.stopped == 1; }));
  std::lock_guard<std::mutex> l(r.mu);
  EXPECT_EQ(r.reports, std::vector<bool>(60, false));  // from the second minute on
}

TEST(Watchdog, QuitStopsTheTrackersAndExitsWithinTenSeconds) {
  Rig r;
  r.signatures = {"lo-127.0.0.1:27017-"};
  r.Start();
  r.quit.Close();
  r.task.join();
  // The join guarantees that exitAfter has run. The trackers are stopped separately, so that count
  // still has to be waited for.
  EXPECT_EQ(r.Exits(), std::vector<int>{10});
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return r.stopped == 1; }));
}

TEST(ComputeCurrentBindings, SignatureOfTheDevicesThatSeeBinds) {
  InterfaceLister interfaces = [] {
    return core::Result<std::vector<Interface>>(std::vector<Interface>{
        {"lo", kIfUp | kIfLoopback, {"127.0.0.1/8"}}, {"eth0", kIfUp | kIfBroadcast, {"10.0.0.5/24"}}});
  };
  // Fixes the second argument of ParseBindings, leaving a function of the binding text alone. In
  // the first signature below, the addresses come out sorted, not in the order given.
  auto parse = [](const std::string& t) { return host::ParseBindings(t, false); };
  // Specific binds go with every device that exists; one that does not adds
  // nothing.
  EXPECT_EQ(ComputeCurrentBindings({"lo"}, "127.0.0.1:27017,10.0.0.5:27017", false, parse, interfaces),
            "lo-10.0.0.5:27017-127.0.0.1:27017-");
  EXPECT_EQ(ComputeCurrentBindings({"gone"}, "127.0.0.1:27017", false, parse, interfaces), "");
  EXPECT_EQ(ComputeCurrentBindings({"eth0"}, "0.0.0.0:27017", false, parse, interfaces), "eth0-10.0.0.5:27017-");
  // Text that cannot be parsed gives an empty signature, just as a missing device does.
  EXPECT_EQ(ComputeCurrentBindings({"lo"}, "not a binding", false, parse, interfaces), "");
  EXPECT_EQ(GetDeviceList({"eth0"}), std::vector<std::string>{"eth0"});
  // An empty list selects the machine's network devices, so the wanted value is computed and not
  // written out.
  EXPECT_EQ(GetDeviceList({}), NetworkDevices());
}

}  // namespace
}  // namespace qz::tcp
