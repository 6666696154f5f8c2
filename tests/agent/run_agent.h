// Runs the built agent as a process for the agent's process tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace qz::agent::proc {

struct Ran {
  int status = -1;     // exit status, or 128 + signal
  long maxRssKiB = 0;  // the child's peak resident memory
  std::string out, err;
};

// Runs the agent (behind `prefix`, e.g. a privilege-dropping wrapper) with
// no environment but PATH, standard input from /dev/null, standard output
// and error kept apart, and waits for it.
inline Ran RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  qz::testing::TempDir dir;
  const std::string outPath = dir.File("out"), errPath = dir.File("err");
  std::vector<std::string> argv = prefix;
  argv.push_back(QZ_AGENT_BINARY);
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
    ADD_FAILURE() << "cannot start " << cargv[0] << ": " << std::strerror(rc);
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

}  // namespace qz::agent::proc
