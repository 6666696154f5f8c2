// Feeds arbitrary option lists to the agent's start-up sequence (with the
// host and service stubbed out), and the same text to the binding-list
// cleaner, the interface-binding parser and the debug-query reader.
// Arguments are separated by NUL or newline bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "agent/startup.h"
#include "log/log.h"

namespace {

class NullWriter : public qz::log::LineWriter {
 public:
  void WriteLine(std::string_view) override {}
};

// Listings, version and licence texts go nowhere: printing them for every
// input would spend the run's time on output instead of on exploring.
std::ostream& nullStream() {
  static std::ostream null(nullptr);
  return null;
}

qz::core::Result<std::vector<qz::tcp::Interface>> interfaces() {
  return std::vector<qz::tcp::Interface>{
      {"eth0", qz::tcp::kIfUp, {"10.0.0.5/24", "2001:db8::5/64"}},
      {"eth1", qz::tcp::kIfUp, {"10.0.1.5/24"}},
  };
}

qz::agent::StartupHooks hooks() {
  qz::agent::StartupHooks h = qz::agent::StartupHooks::System();
  h.hasCapturePrivileges = [] { return true; };
  h.checkHelper = [](const std::string&) { return qz::core::Status::Ok(); };
  h.fetchConfig = [](const qz::agent::Settings&, qz::api::Client&) { return std::map<std::string, std::string>{}; };
  h.setupLogging = [](const qz::agent::Settings&) { return qz::core::Status::Ok(); };
  h.interfaces = interfaces;
  h.out = &nullStream();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qz::log::SetWriter(std::make_unique<NullWriter>());
    return true;
  }();
  (void)quiet;
  static const qz::agent::StartupHooks kHooks = hooks();

  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fuzzed;
  std::string cur;
  for (char c : in) {
    if (c == '\0' || c == '\n') {
      fuzzed.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  fuzzed.push_back(cur);
  std::vector<std::string> args = {"-host-id", "1", "-api-token", "x", "-binding", "127.0.0.1:27017"};
  for (auto& a : fuzzed) {
    // Listing and version options would only print, and files and the
    // parameter store would be read; host names in a binding would go to
    // the resolver. Keep the run on the derivation path.
    const bool skip = a.find("help") != std::string::npos || a.find("version") != std::string::npos ||
                      a.find("license") != std::string::npos || a.find("config-file") != std::string::npos ||
                      a.find("parameter-store") != std::string::npos ||
                      (a.find("binding") != std::string::npos && a.find("add-interfaces") == std::string::npos);
    args.push_back(skip ? "-dry-run" : a);
  }

  qz::config::Config cfg;
  qz::agent::Settings s;
  qz::agent::SetConfigIdentity(cfg, s);
  cfg.ConfigFile = "";
  cfg.SetOutput(&nullStream());
  cfg.SetEnviron({});
  cfg.SetProcessArgs({});
  (void)qz::agent::RunStartup(cfg, s, args, kHooks);

  const std::string text(in);
  (void)qz::agent::cleanBindings(text);
  (void)qz::agent::parseIfaceBinding(text, true, interfaces);
  (void)qz::agent::ParseDebugQueries(text);
  return 0;
}
