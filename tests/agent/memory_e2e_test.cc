// The built agent's memory under hostile traffic: a capture of 200,000 short
// client connections, each from its own address (so each a new caller record
// for the metrics), read at full speed. The bound is on the child's peak
// resident memory as the kernel counts it (wait4's rusage), not a timing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcapgen.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kClients = 200'000;
constexpr long kPeakBoundKiB = 256 * 1024;

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  long maxRssKiB = 0;
  std::string out, err;
};

// Runs the agent with no environment but PATH and returns its exit status,
// output and peak resident set size.
Ran runAgent(const std::vector<std::string>& args, const qz::testing::TempDir& dir) {
  const std::string outPath = dir.File("out"), errPath = dir.File("err");
  std::vector<std::string> argv = {QZ_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Ran r;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << cargv[0] << ": " << strerror(rc);
    return r;
  }
  int ws = 0;
  struct rusage ru {};
  while (::wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.maxRssKiB = ru.ru_maxrss;  // kilobytes on Linux
  r.out = qz::testing::ReadFile(outPath);
  r.err = qz::testing::ReadFile(errPath);
  return r;
}

TEST(AgentMemory, TwoHundredThousandShortClientsStayUnder256MiB) {
#ifndef QZ_HAVE_GPERFTOOLS
  // Sanitized builds run on the sanitizer's allocator, whose shadow memory
  // and quarantine the bound is not about.
  GTEST_SKIP() << "the bound holds for the agent's own allocator (tcmalloc), not a sanitizer's";
#endif
  qz::testing::TempDir dir;
  const std::string capture = dir.File("short-clients.pcap");
  pcapgen::ShortClients opts;
  opts.clients = kClients;
  ASSERT_TRUE(pcapgen::WriteShortClients(capture, opts)) << capture;

  Ran r = runAgent({"-host-id", "1", "-api-token", "x", "-binding", "127.0.0.1:27017", "-dump-file", capture,
                    "-log-type", "stderr", "-dry-run", "-fetch-config=false", "-lock-dir", dir.path()},
                   dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // Every connection was followed and every find became an event (counted
  // as the decoders hand them on, whatever sampling could keep up with).
  EXPECT_THAT(r.out, HasSubstr("connection events: open.syn=200000 close.fin=200000\n"));
  EXPECT_THAT(r.out, HasSubstr("query events: 200000 (with errors: 0)\n"));
  EXPECT_GT(r.maxRssKiB, 0);
  EXPECT_LT(r.maxRssKiB, kPeakBoundKiB) << "peak resident memory " << r.maxRssKiB / 1024 << " MiB";
  std::printf("agent peak resident memory over %zu short clients: %.1f MiB\n", kClients,
              static_cast<double>(r.maxRssKiB) / 1024);
}

}  // namespace
}  // namespace qz::agent
