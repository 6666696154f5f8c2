// Runs the start-up sequence in-process on a fresh configuration object and
// settings record, with the host and service hooks replaced by fixed ones:
// capture privileges present, no stored configuration, a fixed interface
// list, and no configuration files or environment.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/startup.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace qz::agent::testing {

// lo with loopback addresses only; eth0 and eth1 with global addresses.
inline core::Result<std::vector<tcp::Interface>> FakeInterfaces() {
  return std::vector<tcp::Interface>{
      {"lo", tcp::kIfUp | tcp::kIfLoopback, {"127.0.0.1/8", "::1/128"}},
      {"eth0", tcp::kIfUp | tcp::kIfRunning, {"10.0.0.5/24", "fe80::1/64", "2001:db8::5/64"}},
      {"eth1", tcp::kIfUp | tcp::kIfRunning, {"10.0.1.5/24"}},
  };
}

inline StartupHooks TestHooks() {
  StartupHooks h = StartupHooks::System();
  h.hasCapturePrivileges = [] { return true; };
  h.checkHelper = [](const std::string&) { return core::Status::Ok(); };
  h.fetchConfig = [](const Settings&, api::Client&) { return std::map<std::string, std::string>{}; };
  h.interfaces = FakeInterfaces;
  return h;
}

// The options every run needs to get past the required-option checks.
inline std::vector<std::string> BaseArgs() {
  return {"-host-id", "1", "-api-token", "x", "-binding", "127.0.0.1:27017", "-log-type", "stderr"};
}

struct StartupRun {
  config::Config cfg;
  Settings s;
  std::ostringstream out;
  std::optional<StartupExit> exit;
  std::unique_ptr<qz::testing::LogCapture> logs;
};

inline std::unique_ptr<StartupRun> RunWith(const std::vector<std::string>& args,
                                           const StartupHooks& hooks = TestHooks(),
                                           std::vector<std::string> environ = {}) {
  auto r = std::make_unique<StartupRun>();
  SetConfigIdentity(r->cfg, r->s);
  r->cfg.ConfigFile = "";
  r->cfg.SetEnviron(std::move(environ));
  r->cfg.SetOutput(&r->out);
  r->cfg.SetProcessArgs({});
  r->logs = std::make_unique<qz::testing::LogCapture>();
  r->exit = RunStartup(r->cfg, r->s, args, hooks);
  log::SetLevel(log::INFO);
  return r;
}

// BaseArgs followed by `extra` (later options win).
inline std::unique_ptr<StartupRun> RunBase(std::vector<std::string> extra, const StartupHooks& hooks = TestHooks()) {
  auto args = BaseArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  return RunWith(args, hooks);
}

}  // namespace qz::agent::testing
