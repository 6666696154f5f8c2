// The built agent run as a process: its listings, the exit statuses and
// fatal lines of start-up, and a start-up that reaches capture.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/privileges.h"
#include "agent/run.h"
#include "run_agent.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using proc::Ran;

std::string readFile(const std::string& path) { return qz::testing::ReadFile(path); }

// A prefix is a command that starts the agent in its place, such as setpriv with its options; by
// default the agent runs directly.
Ran runAgent(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  return proc::RunAgent(args, prefix);
}

std::string sample() { return qz::testing::DataDir() + "/sample.pcap"; }

TEST(AgentBinary, Listings) {
  // These files can set option values, and the listings print them, so the comparison with the
  // golden texts holds only on a machine without them.
  for (const char* f : {"/etc/quazel/qz-mongo-query.conf", "/etc/quazel/global.conf"}) {
    if (::access(f, F_OK) == 0) GTEST_SKIP() << f << " would change the listed values";
  }
  const std::pair<const char*, const char*> listings[] = {
      {"-help", "help.txt"},
      {"--help-json", "help.json"},
      {"-help-secret", "help-secret.txt"},
  };
  for (const auto& [flag, golden] : listings) {
    SCOPED_TRACE(flag);
    Ran r = runAgent({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so a change to an option's name, default or help text needs
    // new golden files.
    EXPECT_EQ(r.out, readFile(std::string(QZ_AGENT_GOLDEN_DIR) + "/" + golden));
  }
  Ran v = runAgent({"-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "qz-mongo-query version 1.9.124\n");
}

// Each case runs the real binary and pins both the exit status and the fatal line, because scripts
// that start the agent can see either.
TEST(AgentBinary, FatalStartup) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string line;  // the end of the fatal line; empty: nothing on standard error
  };
  // Options that would otherwise be complete but for the host id and token. Fetching is off, so
  // these cases need no service.
  const std::vector<std::string> file = {"-dump-file", sample(), "-binding", "127.0.0.1:27017", "-fetch-config=false"};
  // Extra options go at the end because a later option wins; the unreachable-service run below
  // relies on that to turn fetching back on.
  auto with = [&](std::vector<std::string> extra) {
    auto a = file;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The cases also pin which check comes first. "no api token" and "logging disabled" both lack
  // the token and exit with 3, but at log level 0 the line is not written.
  const Case cases[] = {
      {"no options", {}, 1, "host-id flag required."},
      {"unknown option", {"-host-id", "1", "-bogus"}, 1, "flag provided but not defined: -bogus"},
      {"no api token", with({"-host-id", "1"}), 3, "api-token flag required."},
      {"bad proxy", with({"-host-id", "1", "-api-token", "x", "-proxy-uri", "gopher://p"}), 4,
       "bad proxy: unknown scheme gopher"},
      {"bad log type", with({"-host-id", "1", "-api-token", "x", "-log-type", "console"}), 1,
       "illegal value for --log-type:console"},
      {"bad capture mode",
       with({"-host-id", "1", "-api-token", "x", "-log-type", "stderr", "-capture-mode", "fast"}), 1,
       "Unknown capture mode"},
      {"no binding", {"-host-id", "1", "-api-token", "x", "-log-type", "stderr", "-fetch-config=false"}, 1,
       "binding flag required."},
      {"logging disabled", with({"-host-id", "1", "-log-level", "0"}), 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = runAgent(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
      // The leading bracket and the line break tie the expected text to the whole message, so
      // extra words before or after it fail the test.
      EXPECT_THAT(r.err, HasSubstr("] " + c.line + "\n"));
    }
  }
  // A service that cannot be reached for the configuration ends start-up.
  Ran unreachable = runAgent(with({"-host-id", "1", "-api-token", "x", "-fetch-config=true", "-api-uri",
                                   "http://127.0.0.1:1", "-log-type", "stderr"}));
  EXPECT_EQ(unreachable.status, 7);
  // The match stops before the reason for the failure, whose wording may depend on the system.
  EXPECT_THAT(unreachable.err, HasSubstr("] failed to get config from the API: GET \"http://127.0.0.1:1/v2/hosts/1/"
                                         "agents/qz-mongo-query/config\": "));
  // The request's authorization header must not leak into the error text.
  EXPECT_THAT(unreachable.err, Not(HasSubstr("Bearer")));

  // Below INFO a fixed-status fatal line still names the process.
  Ran quiet = runAgent(with({"-host-id", "1", "-log-level", "2"}));
  EXPECT_EQ(quiet.status, 3);
  EXPECT_THAT(quiet.err, HasSubstr("[FATAL] pid["));
}

// A dry run over a capture file goes through start-up to the closing summary without a live
// interface. The lock goes to a temporary directory, so an agent running on the same machine does
// not interfere.
TEST(AgentBinary, ReachesCapture) {
  qz::testing::TempDir dir;
  Ran r = runAgent({"-host-id", "1", "-api-token", "x", "-binding", "127.0.0.1:27017", "-dump-file", sample(),
                    "-log-type", "stderr", "-dry-run", "-fetch-config=false", "-lock-dir", dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("capture on QZtestDEV ended\n"));
  // This is the number of frames in sample.pcap; replacing that file means changing it.
  EXPECT_THAT(r.out, HasSubstr("frames captured: 484\n"));
  EXPECT_THAT(r.err, HasSubstr("[INFO] pid["));
  EXPECT_THAT(r.err, HasSubstr("creating qz-mongo-query sniffer agent for file: " + sample()));
}

// Calls the formatter directly, without a process, to check that the optional lines of the summary
// appear only with something to report.
TEST(CaptureSummary, StreamGapsShowOnlyWhenThereWereAny) {
  qz::agent::CaptureTotals totals;
  qz::capture::Stat quiet;
  quiet.Captured = 10;
  EXPECT_THAT(qz::agent::FormatCaptureSummary("eth0", quiet, totals), Not(HasSubstr("stream gaps")));

  // A copy of quiet, so the gap and limit fields alone account for the difference in the text.
  qz::capture::Stat cut = quiet;
  cut.StreamGaps = 2;
  cut.StreamGapBytes = 700;
  cut.StreamLimitCuts = 1;
  EXPECT_THAT(qz::agent::FormatCaptureSummary("eth0", cut, totals),
              HasSubstr("  stream gaps: 2 (700 bytes given up), length-limit cuts: 1, payloads dropped at the limit: 0\n"
                        "  connection events: none\n"));
  // Events sampling could not take are said apart; the count is of every event.
  EXPECT_THAT(qz::agent::FormatCaptureSummary("eth0", quiet, totals), Not(HasSubstr("not sampled")));
  // totals is changed only now, as the checks above need it at its defaults. The 3 dropped events
  // are part of the 9 and are not subtracted from them.
  totals.queries.events = 9;
  totals.queries.errors = 2;
  totals.queries.dropped = 3;
  EXPECT_THAT(qz::agent::FormatCaptureSummary("eth0", quiet, totals),
              HasSubstr("  query events: 9 (with errors: 2)\n"
                        "  query events not sampled (the sampling task fell behind): 3\n"));
}

TEST(AgentBinary, LogFile) {
  qz::testing::TempDir dir;
  // Unlike the other runs this one names a log directory and no log type. The host id 7 shows up
  // in the file's name.
  Ran r = runAgent({"-host-id", "7", "-api-token", "x", "-binding", "127.0.0.1:27017", "-dump-file", sample(),
                    "-log-dir", dir.path(), "-dry-run", "-fetch-config=false", "-lock-dir", dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // With a log file in use nothing may reach standard error, so the summary and the log lines are
  // both looked for in the file.
  EXPECT_EQ(r.err, "");
  // The log file takes standard output over too.
  const std::string logged = readFile(dir.File("qz-mongo-query_7.log"));
  EXPECT_THAT(logged, HasSubstr("creating qz-mongo-query sniffer agent for file:"));
  EXPECT_THAT(logged, HasSubstr("capture on QZtestDEV ended"));
}

// Without capture privileges the agent needs a helper it can trust.
TEST(AgentBinary, Unprivileged) {
  std::vector<std::string> prefix;
  // Root has to give up its rights to test their absence, so the agent is started through setpriv
  // as user 65534. Any other user runs it directly, unless that user already holds the capture
  // privilege.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else if (host::CurrentProcessHasPrivileges(host::kPrivilegeCapture)) {
    GTEST_SKIP() << "this user may capture";
  }
  // A trial run: the binary may sit where the unprivileged user cannot reach it, and then the
  // statuses below would say nothing about privileges.
  if (runAgent({"-version"}, prefix).status != 0) GTEST_SKIP() << "the agent cannot run as the unprivileged user";

  // There is no -dump-file here, so these options ask for a live capture, which is what needs
  // privileges.
  const std::vector<std::string> base = {"-host-id", "1", "-api-token", "x", "-binding", "127.0.0.1:27017",
                                         "-log-type", "stderr", "-fetch-config=false"};
  Ran none = runAgent(base, prefix);
  EXPECT_EQ(none.status, 9);
  EXPECT_THAT(none.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(none.err, HasSubstr("] need to run as root / elevated admin\n"));

  qz::testing::TempDir dir;
  // User 65534 must be able to enter the directory to get at the helper and the capture copy.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string helper = dir.File("qz-dump");
  std::ofstream(helper) << "#!/bin/sh\n";
  // Mode 0755 is one bit over the permitted 0754: others may execute the helper. That bit alone
  // must get it refused, with the same status 9 as having no helper.
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  auto args = base;
  args.insert(args.end(), {"-pcap-helper", helper});
  Ran open = runAgent(args, prefix);
  EXPECT_EQ(open.status, 9);
  const std::string q = "\"" + helper + "\"";
  EXPECT_THAT(open.err, HasSubstr("] pcap-helper " + q + " invalid: File permissions for " + q +
                                  " are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\"\n"));

  // A capture file needs neither. The checkout may sit in a directory only
  // root can enter, so the unprivileged run reads a copy beside the helper.
  const std::string capture = dir.File("sample.pcap");
  // The stream is a temporary and closes at the end of the statement, so the copy is complete
  // before the agent opens it.
  std::ofstream(capture, std::ios::binary) << readFile(sample());
  ASSERT_EQ(::chmod(capture.c_str(), 0644), 0);
  // Its lock goes where that user may write.
  const std::string lockDir = dir.File("lock");
  ASSERT_EQ(::mkdir(lockDir.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask: with 022 the directory would come out as 0755 and user
  // 65534 could not create a lock in it. chmod sets the full mode.
  ASSERT_EQ(::chmod(lockDir.c_str(), 0777), 0);
  // Starting again from base drops the -pcap-helper option, so this run succeeds through the
  // capture file alone.
  args = base;
  args.insert(args.end(), {"-dump-file", capture, "-dry-run", "-lock-dir", lockDir});
  Ran file = runAgent(args, prefix);
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_THAT(file.out, HasSubstr("capture on QZtestDEV ended"));
  EXPECT_THAT(file.err, Not(HasSubstr("FATAL")));
}

}  // namespace
}  // namespace qz::agent
