// The agent's start-up sequence: from the command line to the settings that
// capture runs with.
//
// RunStartup registers the options (agent/options.h), reads every option
// source, checks the required options and how the agent may capture,
// validates the network settings, applies settings stored with the service,
// sets up logging, resolves the server bindings and derives the remaining
// settings, in that order. It never exits: whatever should end the process
// comes back as a StartupExit, so tests can run every path in-process.
// Startup is the thin wrapper the entry calls; it ends the process for those
// results.
//
// Everything here runs on the start-up thread before any other task; the
// logging destination and level are process-wide and set from here.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/service.h"
#include "agent/settings.h"
#include "config/config.h"
#include "core/result.h"
#include "host/bindings.h"
#include "tcp/devices.h"

namespace qz::agent {

// Exit statuses of start-up, besides 0 and the 1 of log::Fatal.
inline constexpr int kExitNoApiToken = 3;
inline constexpr int kExitBadProxy = 4;
inline constexpr int kExitLocked = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitCannotCapture = 9;

// Why start-up ends the process.
struct StartupExit {
  int status = 0;
  // The fatal line's text; empty for the clean exits of the help, version
  // and licence options.
  std::string message;
  // Written by ExitFatal with `status`; otherwise a non-zero status means
  // log::Fatal (status 1).
  bool fixedCode = false;
};

// What start-up asks of the host and of other subsystems; tests replace
// members. System() gives the real ones.
struct StartupHooks {
  std::function<bool()> hasCapturePrivileges;
  std::function<core::Status(const std::string& helperPath)> checkHelper;
  std::function<core::Result<std::shared_ptr<const net::Transport>>(const Settings&)> netSetup;
  std::function<core::Result<std::map<std::string, std::string>>(const Settings&, api::Client&)> fetchConfig;
  std::function<core::Status(const Settings&)> setupLogging;
  std::function<bool(const host::Bindings&)> setupNamespace;
  tcp::InterfaceLister interfaces;
  std::ostream* out = nullptr;  // licence text; null: standard output

  static StartupHooks System();
};

// The start-up steps on `cfg` (whose identity fields are filled, see
// SetConfigIdentity) and `s`. `args` empty means the process's arguments as
// set on `cfg`. Returns nothing when capture may start. The transport and
// the API client made on the way go into `service` when one is given.
std::optional<StartupExit> RunStartup(config::Config& cfg, Settings& s, const std::vector<std::string>& args,
                                      const StartupHooks& hooks, Service* service = nullptr);

// RunStartup on AgentConfig() and Current() with argv, exiting the process
// when it asks to.
void Startup(int argc, char** argv, Service& service);

// A binding list with the HTTP status endpoints of old servers (port + 1000
// on the same host) left out; a single item is returned as is. An item
// without a host or with a bad port is the error "invalid binding (%s)" or
// "invalid binding port (%s)".
core::Result<std::string> cleanBindings(const std::string& binding);

// Binds for "interfaceRegex:port" items (comma-separated): every global
// address of the matching interfaces with that port, "a.b.c.d:port" or
// "[v6]:port", each once in order of discovery. Invalid items are skipped
// and reported in a warning.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool allowIPv6,
                                           const tcp::InterfaceLister& interfaces = tcp::SystemInterfaces);

// The licence notices printed by "-license".
extern const char kLicenseText[];

}  // namespace qz::agent
