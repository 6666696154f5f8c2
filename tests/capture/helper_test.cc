/*
 * Runs shell scripts as the capture helper and checks the way from start to end: file permissions,
 * the arguments passed, the packets read from the script's output, and how its exit is logged and
 * reported. A script writes a prepared stream and then exits or sleeps, which lets a test choose
 * whether the helper or the tracker stops first. Packets reach a test through the tracker's
 * consumer callback, and the exit through a shared flag set from another task. Tests therefore
 * wait for the flag before they look at the process.
 */
#include "capture/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.h"
#include "pcapgen.h"
#include "support/testsupport.h"
#include "tcp/sniffer.h"

namespace qz::capture {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string S(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// The temporary stream closes at the end of its statement, so the script isn't open for writing
// when it is run, which Linux would refuse. chmod then sets the mode regardless of the umask.
void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(CheckExePermissions, Modes) {
  qz::testing::TempDir dir;
  struct Case {
    mode_t mode;
    bool exact;
    std::string want;  // empty: accepted
  };
  const std::string path = dir.File("qz-dump");
  const std::string q = "\"" + path + "\"";
  // Without exact, a mode fails when it has a bit outside 0754: 0755 adds 0001 and 0770 adds 0020,
  // while 0000 passes because missing bits don't count. With exact the mode must equal 0500, so
  // 0700 fails though it passes the looser check.
  const Case cases[] = {
      {0755, false, "File permissions for " + q + " are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0750, false, ""},
      {0754, false, ""},
      {0700, false, ""},
      {0500, false, ""},
      {0000, false, ""},
      {0770, false, "File permissions for " + q + " are \"rwxrwx---\" and that's more permissive than \"rwxr-xr--\""},
      {0756, false, "File permissions for " + q + " are \"rwxr-xrw-\" and that's more permissive than \"rwxr-xr--\""},
      {0500, true, ""},
      {0700, true, "File permissions for " + q + " are \"rwx------\" and expected \"r-x------\""},
      {0550, true, "File permissions for " + q + " are \"r-xr-x---\" and expected \"r-x------\""},
  };
  WriteText(path, "#!/bin/sh\n", 0700);
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto st = CheckExePermissions(path, c.exact);
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.exact ? " exact" : ""));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.message(), c.want);
    }
  }

  const std::string missing = dir.File("missing");
  for (bool exact : {false, true}) {
    auto st = CheckExePermissions(missing, exact);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.message(), StartsWith("Could not stat() file \"" + missing + "\": "));
    EXPECT_THAT(st.message(), HasSubstr("No such file or directory"));
  }
}

// Set once from the helper's wait task, which may outlive the test.
struct ExitFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // The predicate covers a flag set before the wait began as well as spurious wakeups; false means
  // the time ran out.
  bool Wait(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return fired; });
  }
};

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qz::testing::LogRecorder::Get().Mark();
    // A cooked-capture stream as the helper writes it for the "any" device.
    pcapgen::PcapWriter w(pcapgen::kDltLinuxSll);
    pcapgen::Frame client;
    client.link = pcapgen::Link::kLinuxSll;
    client.src = "10.1.1.1";
    client.dst = "10.1.1.2";
    client.srcPort = 45000;
    client.dstPort = 27017;
    pcapgen::TcpFlow flow(client);
    // Three handshake frames and two with data make five packets, the count the tests below rely
    // on.
    for (const auto& f : flow.Handshake()) w.Add(f);
    w.Add(flow.ClientData("request via helper"));
    w.Add(flow.ServerData("reply via helper"));
    ASSERT_TRUE(w.WriteFile(dir_.File("stream.pcap")));
  }

  // A helper script (mode 0750, as CheckExePermissions wants it) that records
  // its arguments, writes the stream and then runs `tail`.
  std::string Script(const std::string& tail) {
    const std::string path = dir_.File("qz-dump");
    // The arguments are written before the stream, so they are complete once a packet has arrived.
    // Quoting "$@" puts one argument on a line, even the filter with its spaces, and printf's %s
    // leaves the backslash in the filter alone.
    WriteText(path,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" + dir_.File("args") + "'\n"
              "cat '" + dir_.File("stream.pcap") + "'\n" + tail + "\n",
              0750);
    EXPECT_TRUE(CheckExePermissions(path, false));
    return path;
  }

  // The "any" device seeing the server's one binding.
  static tcp::Netdevice Any() {
    tcp::Netdevice any;
    any.Name = "any";
    any.Binds = {*net::ParseBind("10.1.1.2:27017")};
    return any;
  }

  tcp::CaptureSource Source(const std::string& path) {
    // The callback gets its own share of the flag and not this fixture, which may be gone when the
    // helper's exit is reported.
    auto flag = exit_;
    tcp::CaptureSource s = tcp::CaptureSource::Helper(path, Any(), [flag] {
      std::lock_guard<std::mutex> lk(flag->mu);
      flag->fired = true;
      flag->cv.notify_all();
    });
    s.helperStartDelayMs = 200;
    return s;
  }

  static tcp::TrackerConfig Config() {
    tcp::TrackerConfig c;
    // The extra 12345 bytes make the rounding in -B visible. The registry below is this config's
    // own, so StopAll reaches no tracker of another test.
    c.bufferSize = 5 * 1048576 + 12345;
    c.snaplen = 65552;
    c.registry = std::make_shared<tcp::TrackerRegistry>();
    return c;
  }

  std::vector<std::string> RecordedArgs() {
    std::ifstream in(dir_.File("args"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Signal 0 sends nothing and just asks whether the pid exists. An exited child keeps its pid
  // until it is waited for, so ESRCH means that its exit status has been collected.
  static bool Reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  qz::testing::TempDir dir_;
  std::shared_ptr<ExitFlag> exit_ = std::make_shared<ExitFlag>();
  std::mutex mu_;
  std::vector<TcpPacket> packets_;
};

TEST_F(HelperTest, ArgumentsStreamAndExit) {
  auto made = tcp::NewTracker(Source(Script("exit 3")), Config());
  ASSERT_TRUE(made) << made.message();
  auto& sniffer = *made.value();
  EXPECT_EQ(sniffer.DeviceName(), "helper");
  ASSERT_EQ(sniffer.Binds().size(), 1u);
  EXPECT_EQ(sniffer.Binds()[0].String(), "10.1.1.2:27017");
  // Returning false keeps the capture going, so Run has to end by itself when the script exits and
  // its pipe closes.
  sniffer.Consumer = [this](TcpPacket& p) {
    std::lock_guard<std::mutex> lk(mu_);
    packets_.push_back(p.Save());
    return false;
  };
  sniffer.Run(100);  // ends with the stream: the helper exited

  // The helper filters, with the filter composed for its cooked capture.
  const std::string filter = "ip proto \\tcp and ((dst host 10.1.1.2 and dst port 27017) or (src host 10.1.1.2 and src "
                             "port 27017))";
  const std::vector<std::string> want = {"-i", "any", "-B", "5", "-s", "65552", "-q", "-p", "-n",
                                         "-w", "-",   "-f", filter};
  EXPECT_EQ(RecordedArgs(), want);
  EXPECT_EQ(tcp::HelperArgs(5 * 1048576 + 12345, 65552, filter), want);
  // Element 3 is the -B value in whole MiB: 8388608 / 1048576 is 8, and 1048575, one byte short of
  // a MiB, gives 0.
  EXPECT_EQ(tcp::HelperArgs(8388608, 65552, "tcp")[3], "8");
  EXPECT_EQ(tcp::HelperArgs(1048575, 65552, "tcp")[3], "0");

  ASSERT_EQ(packets_.size(), 5u);
  EXPECT_EQ(S(packets_[3].Payload), "request via helper");
  EXPECT_EQ(packets_[3].GetDst(), "10.1.1.2:27017");
  EXPECT_EQ(S(packets_[4].Payload), "reply via helper");
  EXPECT_EQ(sniffer.Source().Counters().Captured, 5u);

  // The exit is reported from another task and may come after Run returns, so the log and pid
  // checks wait for it first.
  ASSERT_TRUE(exit_->Wait()) << "the helper's exit was not reported";
  auto& logs = qz::testing::LogRecorder::Get();
  EXPECT_TRUE(logs.WaitFor("qz-dump finished with exit code: exit status 3"));
  EXPECT_TRUE(Reaped(sniffer.Helper->Pid()));
}

TEST_F(HelperTest, RunEndingKillsTheHelper) {
  // exec puts sleep in the shell's own process, so the kill ends it at once and leaves no child
  // holding the pipe open.
  auto made = tcp::NewTracker(Source(Script("exec sleep 60")), Config());
  ASSERT_TRUE(made) << made.message();
  auto& sniffer = *made.value();
  sniffer.Consumer = [this](TcpPacket& p) {
    std::lock_guard<std::mutex> lk(mu_);
    packets_.push_back(p.Save());
    return packets_.size() == 5;  // the whole stream seen: stop
  };
  const auto start = std::chrono::steady_clock::now();
  sniffer.Run(100);
  EXPECT_EQ(packets_.size(), 5u);

  ASSERT_TRUE(exit_->Wait()) << "the helper was not killed";
  // Well under the script's 60-second sleep, so a helper that ended by itself can't pass for a
  // killed one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  auto& logs = qz::testing::LogRecorder::Get();
  EXPECT_TRUE(logs.WaitFor("sniffer exited, killing helper"));
  EXPECT_TRUE(logs.WaitFor("qz-dump finished with exit code: signal: killed"));
  EXPECT_TRUE(Reaped(sniffer.Helper->Pid()));
}

TEST_F(HelperTest, StoppingTheTrackersEndsAQuietHelper) {
  const tcp::TrackerConfig config = Config();
  auto made = tcp::NewTracker(Source(Script("exec sleep 60")), config);
  ASSERT_TRUE(made) << made.message();
  auto& sniffer = *made.value();
  auto seen = std::make_shared<std::promise<void>>();
  sniffer.Consumer = [this, seen](TcpPacket& p) {
    std::lock_guard<std::mutex> lk(mu_);
    packets_.push_back(p.Save());
    // Exactly at five, because setting a promise twice throws.
    if (packets_.size() == 5) seen->set_value();
    return false;
  };
  std::promise<void> ran;
  auto ranFuture = ran.get_future();
  // Run blocks, so it gets a thread of its own while the test stops the trackers. The consumer
  // returns false throughout, leaving StopAll as the one thing that should end it.
  std::thread run([&] {
    sniffer.Run(100);
    ran.set_value();
  });
  ASSERT_EQ(seen->get_future().wait_for(10s), std::future_status::ready);

  // The helper writes nothing more, so the loop sits in a read of the pipe.
  config.registry->StopAll();
  const bool ended = ranFuture.wait_for(10s) == std::future_status::ready;
  // Without the kill, a stuck Run would keep join waiting for the sleep to end. The assertion
  // comes after join because destroying a joinable std::thread terminates the process.
  if (!ended) sniffer.Helper->Kill();  // unblock before failing
  run.join();
  ASSERT_TRUE(ended) << "the tracker did not stop";
  ASSERT_TRUE(exit_->Wait());
  auto& logs = qz::testing::LogRecorder::Get();
  EXPECT_TRUE(logs.WaitFor("qz-dump finished with exit code: signal: killed"));
  // The helper's watcher sees the tracker end or the helper end, whichever
  // it wakes for first, and says so: the test must not end (and the
  // process with it) before the watcher has.
  EXPECT_TRUE(qz::testing::WaitUntil(
      [&] { return logs.Contains("sniffer exited, killing helper") || logs.Contains("qz-dump exited"); }));
  EXPECT_TRUE(Reaped(sniffer.Helper->Pid()));
}

TEST_F(HelperTest, StartFailures) {
  const std::string missing = dir_.File("no-such-helper");
  auto made = tcp::NewTracker(Source(missing), Config());
  ASSERT_FALSE(made);
  EXPECT_THAT(made.message(), StartsWith("Pcap Helper exec \"" + missing + "\" failed: "));
  EXPECT_THAT(made.message(), HasSubstr("No such file or directory"));

  const std::string notExecutable = dir_.File("not-executable");
  // 0640 is readable but has no execute bit, so exec fails with a different error from that of the
  // missing file.
  WriteText(notExecutable, "#!/bin/sh\n", 0640);
  made = tcp::NewTracker(Source(notExecutable), Config());
  ASSERT_FALSE(made);
  EXPECT_THAT(made.message(), StartsWith("Pcap Helper exec \"" + notExecutable + "\" failed: "));
  EXPECT_THAT(made.message(), HasSubstr("Permission denied"));
  EXPECT_FALSE(exit_->Wait(100ms)) << "no helper ran, so none can have exited";
}

TEST(HelperProcessTest, WaitDescribesHowItEnded) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Exit code 0 reads "<nil>", not "exit status 0".
  const Case cases[] = {
      {{"-c", "exit 0"}, "<nil>"},
      {{"-c", "exit 7"}, "exit status 7"},
  };
  for (const auto& c : cases) {
    auto started = HelperProcess::Start("/bin/sh", c.args, 2);
    ASSERT_TRUE(started) << started.message();
    EXPECT_EQ(started.value()->Wait(), c.want) << c.args[1];
  }
  auto term = HelperProcess::Start("/bin/sh", {"-c", "kill -TERM $$"}, 2);
  ASSERT_TRUE(term) << term.message();
  EXPECT_THAT(term.value()->Wait(), StartsWith("signal: "));
  auto sleeper = HelperProcess::Start("/bin/sh", {"-c", "exec sleep 60"}, 2);
  ASSERT_TRUE(sleeper) << sleeper.message();
  sleeper.value()->Kill();
  // A second Kill must do no harm: Wait still reports the one kill.
  sleeper.value()->Kill();
  EXPECT_EQ(sleeper.value()->Wait(), "signal: killed");
}

}  // namespace
}  // namespace qz::capture
