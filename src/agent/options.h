// The agent's option set.
//
// Every option is registered on the configuration object bound to its field
// of a Settings record (agent/settings.h), in three groups that run in this
// order: the entry's own options, the sniffing agent's and the database
// agent's; the last group is followed by parsing (agent/startup.h). After
// parsing, the start-up sequence derives further values from the options
// with the Derive* functions below, in the order it calls them.
//
// All of it runs on the start-up thread before any other task; the Config
// keeps pointers to the Settings fields, so both must outlive each other's
// use (the process-wide pair is AgentConfig() and Current()).
#pragma once

#include "ipc/common.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/settings.h"
#include "config/config.h"
#include "core/result.h"
#include "tcp/handler.h"

namespace qz::agent {

// The process's configuration object, bound to Current() at start-up.
config::Config& AgentConfig();

// Name, version, synopsis, configuration files and environment prefix.
void SetConfigIdentity(config::Config& cfg, const Settings& s);

// The three registration groups; cfg.Init() must have run. RegisterOptions
// calls them in order.
void RegisterMainOptions(config::Config& cfg, Settings& s);
void RegisterSnifferOptions(config::Config& cfg, Settings& s);
void RegisterDbOptions(config::Config& cfg, Settings& s);
void RegisterOptions(config::Config& cfg, Settings& s);

// Values derived once the options (and any settings from the service) are
// in: the API root, "{RUNDIR}" in the aggregator addresses, the sample
// length clamps and "dyn-sample-text".
void DeriveAfterParse(Settings& s);

// "capture-mode", in any case: sync, async or auto; else "Unknown capture mode".
core::Result<tcp::CapSyncMode> ParseCaptureMode(const std::string& text);

// Subsampling scale, digest length clamp, tag lists (which may switch off
// per-db, per-user and per-client metrics, with a log line each), the
// sampling patterns (an invalid one is the error) and "debug-queries".
core::Status DeriveCaptureSettings(Settings& s);

// Digest levels, collapsible prefixes (warning on bad ones) and tag
// digesting.
void DeriveDigestSettings(Settings& s);

// `uri` with its first "{RUNDIR}" replaced by `runDir` and cleaned as a
// slash-separated path; unchanged when it has no "{RUNDIR}".
std::string ExpandRunDir(const std::string& uri, const std::string& runDir);
// Lexical clean of a slash-separated path: repeated slashes, "." and ".."
// elements removed; "" becomes ".".
using ipc::CleanPath;

// The query ids of "debug-queries": blank-separated tokens, each decimal, or
// exactly 16 hexadecimal digits; other tokens are logged and skipped.
std::set<std::uint64_t> ParseDebugQueries(const std::string& text);

// A list in the log's plain list form: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

}  // namespace qz::agent
