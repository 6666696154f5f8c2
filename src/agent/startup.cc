/*
 * Turns the command line and the settings stored with the service into one consistent Settings
 * record, or into a reason to end the process. RunStartup keeps a fixed order because later steps
 * read what earlier ones wrote: local options yield a transport and a client, the client fetches
 * further options, and only then are logging, bindings and derived values settled. A failing step
 * returns at once and leaves the settings and the service record partly filled, so neither may be
 * used for capture then. Startup turns the returned result into a process exit.
 */
#include "agent/startup.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>

#include "agent/fatal.h"
#include "agent/options.h"
#include "capture/helper.h"
#include "host/privileges.h"
#include "log/log.h"

namespace qz::agent {

const char kLicenseText[] =
    "qz-mongo-query, Quazel's MongoDB query capture agent.\n"
    "Copyright Quazel. All rights reserved. Use of this program is subject to the terms of your\n"
    "Quazel service agreement.\n"
    "\n"
    "This program includes or links the following components, each under its own licence:\n"
    "  libpcap (BSD licence), libbson (Apache License 2.0), snappy (BSD licence),\n"
    "  zlib (zlib licence), zstd (BSD licence), OpenSSL (Apache License 2.0),\n"
    "  libcurl (curl licence), nlohmann/json (MIT licence), RE2 (BSD licence).\n";

namespace {

// The source label of settings fetched from the service.
constexpr char kSourceApi[] = "api";

// Leaves fixedCode false, so Startup ends through log::Fatal; fatalCode below keeps its own
// status, such as 3 for a missing token.
StartupExit fatal(std::string message) { return StartupExit{1, std::move(message), false}; }
StartupExit fatalCode(int status, std::string message) { return StartupExit{status, std::move(message), true}; }

// Empty fields are kept: "a,,b" gives three items and an empty text gives one empty item, so
// callers see a stray comma as an invalid item.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal number of [lo, hi], digits only.
bool parsePort(const std::string& text, unsigned lo, unsigned hi, unsigned* out) {
  // from_chars stops at the first non-digit, so "27017x" parses but leaves ptr short of end and is
  // refused. *out may already be written when the range check fails; use it only after a true
  // result.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end && *out >= lo && *out <= hi;
}

// T has to be a signed type at least as wide as int, because both int limits are converted to T
// before comparing.
template <class T>
int clampInt(T v) {
  return static_cast<int>(std::clamp<T>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Bindings that name a container: join the network namespace of the one
// process whose listening sockets match them.
bool setupNetNamespace(const host::Bindings& b) { return host::SetupNetNamespace(b); }

}  // namespace

// The hooks receive the settings at call time instead of capturing them, so setupLogging, called
// after the fetch, sees values that came from the service.
StartupHooks StartupHooks::System() {
  StartupHooks h;
  h.hasCapturePrivileges = [] { return host::CurrentProcessHasPrivileges(host::kPrivilegeCapture); };
  h.checkHelper = [](const std::string& path) { return capture::CheckExePermissions(path, false); };
  h.netSetup = [](const Settings& s) { return net::NetSetup(s.ProxyUri, s.OverrideOsCerts, s.SkipCerts); };
  h.fetchConfig = [](const Settings& s, api::Client& client) -> core::Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    auto reply = client.Agents().GetConfig(s.HostId, s.Name, out);
    if (!reply.ok()) return reply.Err.error();
    return out;
  };
  h.setupLogging = [](const Settings& s) {
    return log::SetupFromOptions(s.LogType, s.LogDir, s.Name, static_cast<int64_t>(s.HostId), s.LogMaxSize,
                                 clampInt(s.LogMaxBackups));
  };
  h.setupNamespace = setupNetNamespace;
  h.interfaces = tcp::SystemInterfaces;
  return h;
}

core::Result<std::string> cleanBindings(const std::string& binding) {
  const auto items = split(binding, ',');
  // A single item has no partner port to compare with and returns before any validation.
  if (items.size() <= 1) return binding;

  std::map<std::string, std::set<std::uint16_t>> ports;  // host → ports
  for (const auto& item : items) {
    // The last colon separates the port, so "[::1]:27017" gives host "[::1]" and port 27017.
    auto colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0) return core::Error(log::Sprintf("invalid binding (%s)", item));
    unsigned port = 0;
    if (!parsePort(item.substr(colon + 1), 1, 65535, &port)) {
      return core::Error(log::Sprintf("invalid binding port (%s)", item));
    }
    ports[item.substr(0, colon)].insert(static_cast<std::uint16_t>(port));
  }

  // Old servers answer HTTP status requests 1000 ports above the wire
  // protocol; that port carries no queries.
  std::string result;
  for (const auto& [host, set] : ports) {
    for (std::uint16_t p : set) {
      // With 27017 and 28017 listed for one host, 28017 is dropped because 27017 is in the set.
      // The same port on another host stays, as the sets are per host.
      if (set.count(static_cast<std::uint16_t>(p - 1000))) continue;
      result += log::Sprintf("%s:%d,", host, p);
    }
  }
  if (!result.empty()) result.pop_back();

  // No item is written longer than it was read, so equal length means nothing was dropped. The
  // caller's own order is then kept instead of the map's sorted one.
  if (result.size() == binding.size()) return binding;
  log::Printf("Removed HTTP endpoint from bindings: (%s) => (%s)", binding, result);
  return result;
}

std::vector<std::string> parseIfaceBinding(const std::string& text, bool allowIPv6,
                                           const tcp::InterfaceLister& interfaces) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  bool invalid = false;
  // The split on commas comes first, so an interface pattern cannot contain one. It may contain
  // colons, since the port is taken after the last.
  for (const auto& item : split(text, ',')) {
    auto colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon == item.size() - 1) {
      invalid = true;
      continue;
    }
    const std::string pattern = trimSpace(item.substr(0, colon));
    const std::string portText = trimSpace(item.substr(colon + 1));
    unsigned port = 0;
    if (pattern.empty() || portText.empty() || !parsePort(portText, 1, 65534, &port)) {
      invalid = true;
      continue;
    }
    for (const auto& ip : tcp::SniffableDeviceIPs(pattern, allowIPv6, interfaces)) {
      const std::string addr = ip.String();
      std::string bind = addr.find(':') != std::string::npos ? "[" + addr + "]:" + portText : addr + ":" + portText;
      // Overlapping patterns can find the same address twice; only the first insertion reports
      // true. The set holds its own copy, so moving the string afterwards is fine.
      if (seen.insert(bind).second) result.push_back(std::move(bind));
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, ListText(result));
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, ListText(result));
  }
  return result;
}

std::optional<StartupExit> RunStartup(config::Config& cfg, Settings& s, const std::vector<std::string>& args,
                                      const StartupHooks& hooks, Service* service) {
  // Registration in the order the agent's layers add their options, then
  // every source.
  cfg.Init();
  RegisterOptions(cfg, s);
  auto parsed = cfg.ParseNoExit(args);
  if (parsed.error) return fatal(*parsed.error);
  // A default StartupExit has status 0, which ends the process cleanly and differs from the
  // nullopt that lets capture start.
  if (parsed.exit) return StartupExit{};
  if (s.HelpSecret) {
    cfg.Usage(true);
    return StartupExit{};
  }
  if (s.License) {
    std::ostream& out = hooks.out ? *hooks.out : std::cout;
    out << kLicenseText;
    out.flush();
    return StartupExit{};
  }
  log::SetLevel(clampInt(s.LogLevel));
  if (s.HostId == 0) return fatal("host-id flag required.");

  // A capture file needs no privilege; otherwise capture is either ours or
  // the helper's, and a helper others could replace is refused.
  auto checkCapture = [&]() -> std::optional<StartupExit> {
    // Clearing the helper records that this process captures by itself. With a capture file the
    // privilege hook is not even asked.
    if (!s.DumpFile.empty() || hooks.hasCapturePrivileges()) {
      s.PcapHelper.clear();
    } else if (!s.PcapHelper.empty()) {
      if (auto st = hooks.checkHelper(s.PcapHelper); !st) {
        return fatalCode(kExitCannotCapture, log::Sprintf("pcap-helper %q invalid: %s", s.PcapHelper, st.message()));
      }
    } else {
      return fatalCode(kExitCannotCapture, "need to run as root / elevated admin");
    }
    return std::nullopt;
  };
  if (auto exit = checkCapture()) return *exit;

  if (s.ApiToken.empty()) return fatalCode(kExitNoApiToken, "api-token flag required.");
  s.ApiBase = s.ApiUri;

  // The transport is needed for the fetch below, so the proxy and certificate options it is built
  // from can only come from local sources.
  auto transport = hooks.netSetup(s);
  if (!transport) return fatalCode(kExitBadProxy, "bad proxy: " + transport.message());
  // Without a caller's record the transport and client live in this local one and are released
  // when the function returns.
  Service local;
  Service& svc = service ? *service : local;
  svc.transport = transport.value();
  svc.client = api::Client::New(s.ApiBase, s.ApiToken, svc.transport, svc.clients.get());

  if (s.FetchConfig) {
    auto fetched = hooks.fetchConfig(s, *svc.client);
    if (!fetched) return fatalCode(kExitConfigFetch, "failed to get config from the API: " + fetched.message());
    // Dynamic sampling is decided locally; the service only switches it on
    // at run time.
    const bool dynSampleText = s.DynSampleText;
    // Taken after the first check, which may have cleared the helper. A helper filled in by the
    // service therefore differs from this copy and is checked again.
    const std::string helper = s.PcapHelper, dumpFile = s.DumpFile;
    cfg.SetMultipleWithSource(kSourceApi, fetched.value());
    s.DynSampleText = dynSampleText;
    // The service's settings fill what no local source set, the capture
    // helper and file too: checked as a local one is, or a privileged agent
    // would start a helper nobody checked.
    if (s.PcapHelper != helper || s.DumpFile != dumpFile) {
      if (auto exit = checkCapture()) return *exit;
    }
  }

  // Placed after the fetch so that values derived here rest on the merged options.
  DeriveAfterParse(s);
  svc.client->SetReadOnly(s.DryRun);

  if (auto st = hooks.setupLogging(s); !st) return fatal(st.message());
  // The level is set a second time because the service's settings may have changed it since the
  // options were parsed.
  log::SetLevel(clampInt(s.LogLevel));
  // The line is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  svc.client->SetLog([](const std::string& line) { log::Warnf("%s", line); });

  // Checked this late because the service may supply the binding.
  if (s.Binding.empty()) return fatal("binding flag required.");

  if (!s.BindingAddInterfaces.empty()) {
    // Under "auto" IPv6 addresses are let through, since the resulting bindings decide about IPv6
    // further down; only "false" keeps them out.
    auto extra = parseIfaceBinding(s.BindingAddInterfaces, !s.SupportIpv6.Is("false"), hooks.interfaces);
    if (!extra.empty()) s.Binding += "," + join(extra, ",");
  }

  auto bindings = host::ParseBindings(s.Binding, true);
  if (!bindings) return fatal("invalid binding " + s.Binding);
  if (!hooks.setupNamespace(*bindings)) return fatal("invalid binding namespace " + s.Binding);
  // Kept before resolution, but with the interface addresses appended above.
  s.GivenBinding = s.Binding;
  s.Binding = bindings->GetBinds();
  const bool bindingsIPv6 = bindings->RequiresIPv6();

  if (s.SupportIpv6.Is("true")) {
    s.Ipv6Enabled = true;
  } else if (s.SupportIpv6.Is("false")) {
    s.Ipv6Enabled = false;
  } else {
    s.Ipv6Enabled = bindingsIPv6;
  }

  auto mode = ParseCaptureMode(s.CaptureModeName);
  if (!mode) return fatal(mode.message());
  s.CaptureMode = mode.value();

  if (auto st = DeriveCaptureSettings(s); !st) return fatal(st.message());
  DeriveDigestSettings(s);

  // Runs last, so GivenBinding still lists the status endpoints that Binding loses, and the IPv6
  // choice was made with them present.
  auto cleaned = cleanBindings(s.Binding);
  if (!cleaned) return fatal(cleaned.message());
  s.Binding = cleaned.value();
  return std::nullopt;
}

void Startup(int argc, char** argv, Service& service) {
  config::Config& cfg = AgentConfig();
  Settings& s = Current();
  SetConfigIdentity(cfg, s);
  // Skips the program name. With argc 0 the minimum gives an empty range instead of one that
  // starts past its end.
  cfg.SetProcessArgs(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  // The empty argument list makes RunStartup use the process arguments set just above.
  auto exit = RunStartup(cfg, s, {}, StartupHooks::System(), &service);
  if (!exit) return;
  if (exit->status == 0) {
    std::fflush(stdout);
    std::exit(0);
  }
  if (exit->fixedCode) ExitFatal(exit->status, exit->message);
  log::Fatal(exit->message);
}

}  // namespace qz::agent
