// The built agent's memory under hostile traffic: a capture of 200,000 short
// client connections, each from its own address (so each a new caller record
// for the metrics), read at full speed. The bound is on the child's peak
// resident memory as the kernel counts it (wait4's rusage), not a timing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pcapgen.h"
#include "run_agent.h"
#include "support/testsupport.h"

namespace qz::agent {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kClients = 200'000;
constexpr long kPeakBoundKiB = 256 * 1024;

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

  const auto r = proc::RunAgent({"-host-id", "1", "-api-token", "x", "-binding", "127.0.0.1:27017", "-dump-file",
                                 capture, "-log-type", "stderr", "-dry-run", "-fetch-config=false", "-lock-dir",
                                 dir.path()});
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
