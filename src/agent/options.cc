/*
 * Binds each command-line or configuration option to a field of one Settings record, then turns
 * the parsed fields into the values the capture code runs on. Registration only ties names to
 * fields, so nothing is checked until the derive functions read those fields back. They rewrite
 * the same record in place: limits are clamped, addresses expanded, patterns test-compiled and
 * lists turned into flags or id sets. DeriveAfterParse has to come before DeriveCaptureSettings,
 * which checks the aggregator addresses in the form it finds them. Bad input is handled in one of
 * three ways: an error status, a silent clamp to a limit, or a logged warning that drops the item.
 */
#include "agent/options.h"

#include "ipc/common.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "analytics/primes.h"
#include "log/log.h"
#include "tcp/devices.h"
#include "telemetry/client.h"

namespace qz::agent {

namespace {

// Samples and digests longer than this are cut; the options' "infinite"
// values (-1, 0) mean these limits.
constexpr std::int64_t kMaxSampleLength = 63488;
constexpr std::int64_t kMaxDigestLength = 65000;

// The options every listing hides, by the group that lists them. Some names
// are never registered; hiding them costs nothing and keeps old
// configurations quiet in the listings.
void hideSnifferOptions(config::Config& cfg) {
  // Two of these names, "max-sample-length" and "query-log", are registered only later, by
  // RegisterDbOptions, so hiding goes by name and must not depend on the option being registered
  // already.
  cfg.AddHidden({"metrics-agent-name", "tag-with-conn-id-level", "robust-rate", "robust-timeout",
                 "override-os-certs", "skip-certs", "sample-batch-size", "dump-file", "capture-mode",
                 "binding-add-interfaces", "capture-subsampling", "subsample-scaling", "profiling", "fetch-config",
                 "query-log-buffer-size", "pid-dir", "query-comment-pattern", "mysql-metrics-uri",
                 "query-audit-pattern", "enable-audit-first-filter", "block-fanout", "autolimit-digest-rate",
                 "max-sample-length", "query-log", "samples-per-interval", "sample-distribution-factor"});
}

// Unlike the sniffer list, this one names only options that RegisterDbOptions itself has
// registered by the time it calls this.
void hideDbOptions(config::Config& cfg) {
  cfg.AddHidden({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
                 "disable-caller-metrics", "digest-stopwords", "tag-blacklist", "dry-run",
                 "enable-cardinality-metrics", "max-cardinality-slots"});
}

// Exact, case-sensitive match: a denylist entry "DB" does not count as "db".
bool contains(const config::StringSlice& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A regular expression the sampling filters will use, checked now so that a
// bad one stops start-up instead of sampling.
core::Status checkPattern(const std::string& pattern) {
  // An empty pattern means the option is not set, so there is nothing to compile.
  if (pattern.empty()) return core::Status::Ok();
  RE2::Options opts;
  // RE2 logs a bad pattern by itself by default; that is turned off because the same text goes
  // back to the caller in the status.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return core::Error("error parsing regexp: " + re.error() + ": `" + pattern + "`");
  return core::Status::Ok();
}

// strconv-style unsigned parse of the whole token in one base; the error
// text is the one users know from the warning line.
std::string parseUint(const std::string& token, int base, std::uint64_t* out) {
  // Returns "" on success, otherwise the error text. std::from_chars accepts no leading blanks,
  // plus sign or "0x", and stops at the first character that is not a digit of the base, so `ptr
  // != last` catches trailing text: "12ab" in base 10 stops at 'a' and is invalid syntax.
  const char* first = token.data();
  const char* last = first + token.size();
  auto [ptr, ec] = std::from_chars(first, last, *out, base);
  if (token.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return "strconv.ParseUint: parsing " + config::Quote(token) + ": invalid syntax";
  }
  // Tested after the syntax check, since from_chars consumes all the digits even when they
  // overflow: a number that is too large and has letters after it is reported as invalid syntax,
  // not as out of range. On either error from_chars leaves `*out` as it was.
  if (ec == std::errc::result_out_of_range) {
    return "strconv.ParseUint: parsing " + config::Quote(token) + ": value out of range";
  }
  return "";
}

// An all-blank string gives "", which ParseDebugQueries uses to skip the gaps between repeated
// spaces.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Built on the first call and kept until the process exits; each call returns the same object, so
// registration and later lookups see one option set.
config::Config& AgentConfig() {
  static config::Config cfg;
  return cfg;
}

// Name and version are taken from `s` as it stands at the call, so they must be set there first.
void SetConfigIdentity(config::Config& cfg, const Settings& s) {
  cfg.Name = s.Name;
  cfg.Version = s.Version;
  cfg.Synopsis = "Quazel's MongoDB query capture agent.\n";
  cfg.ConfigFile = "/etc/quazel/qz-mongo-query.conf,/etc/quazel/global.conf";
  cfg.EnvPrefix = "QZ";
  cfg.ParameterStorePrefix = "";
  cfg.BuildVersion = "";
}

// Has to run before the options are parsed: it empties DigestPfxCollapse, which
// RegisterSnifferOptions then binds, and running it later would throw away the prefixes a user
// gave.
void RegisterMainOptions(config::Config& cfg, Settings& s) {
  // This agent's own defaults for settings of the shared sniffing code:
  // the companion agent's name, the connection limit and incomplete-payload
  // reports are the Settings defaults already; collapsing starts empty.
  s.DigestPfxCollapse = config::StringSlice();

  cfg.Add(&s.RtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&s.SlowQueryTime, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow. Note that this value will be "
          "updated to MongoDB's slowOpThresholdMs once a connection is established");
  cfg.Add(&s.DigestSort, "digest-sort",
          "What to sort; polite sorts highly variable fields of insert/update, and aggresive all field of "
          "find/insert/update");
  cfg.Add(&s.DigestStrip, "digest-strip",
          "What to digest down to '?'; polite strips 2nd level of highly variable fields of insert/update, and "
          "aggressive all levels");
  cfg.Add(&s.DigestTags, "digest-tags", "Whether to digest tag components");
  cfg.AddHidden({"digest-sort", "digest-strip"});
}

// Besides binding options this reseeds the C library's process-wide generator, so a second call
// would restart that sequence for everything that uses it.
void RegisterSnifferOptions(config::Config& cfg, Settings& s) {
  // Whatever draws from the C generator gets a different sequence per start.
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));

  cfg.Add(&s.MetricsAgentName, "metrics-agent-name",
          "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(&s.TagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&s.RobustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&s.RobustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&s.AggrUri, "aggr-uri", "The URI of the Quazel qz-aggregator agent");
  cfg.Add(&s.ProxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  // It may carry a password: masked where options are listed or reported.
  cfg.AddSensitive("proxy-uri");
  cfg.Add(&s.ApiUri, "api-uri", "The URI of the Quazel API");
  cfg.Add(&s.OverrideOsCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&s.SkipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&s.AggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to qz-aggregator");
  cfg.Add(&s.SampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(&s.ApiToken, "api-token", "The token to use for API communications");
  cfg.AddSensitive("api-token");
  cfg.Add(&s.QueryObfuscation, "query-obfuscation",
          log::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(&s.DumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&s.PcapHelper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(&s.CaptureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&s.CaptureModeName, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&s.CaptureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&s.CaptureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&s.CaptureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  cfg.Add(&s.SupportIpv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&s.VlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&s.VlanId, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&s.BindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&s.MaxConn, "max-conn", "Track at most this many connections");
  cfg.Add(&s.Binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is the exponent n, not the ratio: 3 means one connection in 8. DeriveCaptureSettings
  // turns it into the factor the counts are multiplied by.
  cfg.Add(&s.CaptureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&s.SubsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&s.LogDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&s.LogType, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&s.LogMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&s.LogMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&s.Profiling, "profiling", "Run the built-in profiler, as type/interval (e.g. cpu/30s)");
  cfg.Add(&s.FetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&s.QueryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  cfg.Add(&s.LockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&s.PidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&s.StreamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&s.DisableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&s.DynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&s.QueryCommentPattern, "query-comment-pattern", "DEPRECATED");
  // Zero, negative and too large values are all accepted here and become the upper limit in
  // DeriveCaptureSettings.
  cfg.Add(&s.MaxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&s.MysqlMetricsUri, "mysql-metrics-uri", "The URI of the Quazel qz-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&s.RunDir, "run-dir", "Base run directory for Quazel's agents");
  cfg.Add(&s.MaxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  // A prefix takes effect only when it ends in one of the separators DeriveDigestSettings looks
  // for; others are dropped there with a warning.
  cfg.Add(&s.DigestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&s.QueryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&s.QueryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&s.QueryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will "
          "be sampled at the first occurrence.");
  cfg.Add(&s.EnableAuditFirstFilter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(&s.NumProcs, "num-procs", "Number of processor threads that run the agent's tasks at once");
  cfg.Add(&s.DigestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are "
          "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.");
  cfg.Add(&s.BlockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&s.DebugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&s.AutolimitDigestRate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
  hideSnifferOptions(cfg);
}

void RegisterDbOptions(config::Config& cfg, Settings& s) {
  cfg.Add(&s.License, "license", "Print the usage terms of this program");
  cfg.Add(&s.HelpSecret, "help-secret", "Print all configuration options");
  cfg.Add(&s.LogLevel, "log-level",
          log::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::DISABLED), log::LevelName(log::FATAL),
                       log::LevelName(log::DEBUG)));
  cfg.Add(&s.DisableTagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&s.DisableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&s.DisableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&s.DisableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&s.HostId, "host-id", "Perform work related to this host ID");
  cfg.Add(&s.DigestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&s.DigestHexInObjectNames, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&s.DigestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  // Parsed without a range check; DeriveCaptureSettings rejects a value that is negative or above
  // the sketch limit, as it does for "max-tag-slots".
  cfg.Add(&s.MaxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&s.TagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&s.MaxTagSlots, "max-tag-slots", "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&s.TagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Bound to the same field as "tag-denylist", so tags given under either name reach the checks
  // for "db", "user" and "origin" in DeriveCaptureSettings.
  cfg.Add(&s.TagDenylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&s.TagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&s.EnableQueryTags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  cfg.Add(&s.DryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&s.MaxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&s.EnableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&s.MaxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&s.SampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&s.SampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&s.SampleRateLimit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&s.MaxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(&s.MaxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&s.QueryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  hideDbOptions(cfg);
}

// The main group goes first because it resets a field that the sniffer group binds.
void RegisterOptions(config::Config& cfg, Settings& s) {
  RegisterMainOptions(cfg, s);
  RegisterSnifferOptions(cfg, s);
  RegisterDbOptions(cfg, s);
}

std::string ExpandRunDir(const std::string& uri, const std::string& runDir) {
  return ipc::ReplacePathPart(uri, "{RUNDIR}", runDir);
}

// Expects parsed options. The run directory is put into the aggregator addresses here so that the
// later address check in DeriveCaptureSettings sees real paths and not the "{RUNDIR}" marker.
void DeriveAfterParse(Settings& s) {
  s.ApiBase = s.ApiUri;

  // The expanded addresses are collected in a separate list, because the field is being iterated;
  // order and duplicates are kept.
  std::vector<std::string> aggr;
  for (const auto& uri : s.AggrUri) aggr.push_back(ExpandRunDir(uri, s.RunDir));
  s.AggrUri = config::StringSlice(std::move(aggr));

  // Out of range on either side means the maximum: -1, 0 and 70000 all become 63488, while 100
  // stays 100.
  if (s.MaxSampleLength < 1 || s.MaxSampleLength > kMaxSampleLength) s.MaxSampleLength = kMaxSampleLength;
  if (s.MaxImportantSampleLength < 1 || s.MaxImportantSampleLength > kMaxSampleLength) {
    s.MaxImportantSampleLength = kMaxSampleLength;
  }
  // Important queries are never cut shorter than ordinary ones: limits of 5000 and 1000
  // (important) become 5000 and 5000. This must follow both clamps, since a raw 0 or -1 stands for
  // the maximum and would compare as the smallest value.
  if (s.MaxImportantSampleLength < s.MaxSampleLength) s.MaxImportantSampleLength = s.MaxSampleLength;

  // Allowing full-text samples on demand needs sampling to be on, so this option wins when
  // "disable-sampling" is given as well.
  if (s.DynSampleText) s.DisableSampling = false;
}

// Ignores case but not blanks: "Sync" is accepted, " sync" is an error. The lambda takes an
// unsigned char because std::tolower is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
core::Result<tcp::CapSyncMode> ParseCaptureMode(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "sync") return tcp::CapSyncMode::kSync;
  if (lower == "async") return tcp::CapSyncMode::kAsync;
  if (lower == "auto") return tcp::CapSyncMode::kAuto;
  return core::Error("Unknown capture mode");
}

// Splits at the space character alone; other white space is only trimmed from the ends of a token,
// so two ids with just a tab between them form one token that fails to parse. Repeated ids
// collapse in the set.
std::set<std::uint64_t> ParseDebugQueries(const std::string& text) {
  std::set<std::uint64_t> ids;
  size_t start = 0;
  while (start <= text.size()) {
    // With no space left the token runs to the end of the text, and `start` then becomes size + 1,
    // which ends the loop. An empty text makes one pass with an empty token and gives an empty
    // set.
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string token = trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (token.empty()) continue;
    std::uint64_t id = 0;
    // Decimal is tried first, so sixteen characters that are all decimal digits are read as a
    // decimal number, never as hexadecimal. "00000000000000ff" fails here at the first 'f' and is
    // read below as 255. Zero is not accepted as an id in either form.
    if (parseUint(token, 10, &id).empty() && id != 0) {
      ids.insert(id);
      continue;
    }
    // Digest ids are also written as their 16 hexadecimal digits.
    std::string err = parseUint(token, 16, &id);
    // The length is checked because a short word can be valid hexadecimal by accident: "ff" parses
    // without an error but is refused for having 2 digits.
    if (err.empty() && token.size() == 16 && id != 0) {
      ids.insert(id);
      continue;
    }
    // "<nil>" is logged when the token did parse as hexadecimal but was refused for its length or
    // for being zero.
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, token, err.empty() ? "<nil>" : err);
  }
  return ids;
}

// Stops at the first error, which may leave `s` partly derived: a bad pattern, for instance, is
// found after the scale, the digest length and the metric switches have been set. The record
// should not be used for capture after an error.
core::Status DeriveCaptureSettings(Settings& s) {
  // Nothing would be tracked: a run that reads everything and reports
  // nothing looks like success.
  if (s.MaxConn < 1) return core::Error(log::Sprintf("max-conn must be at least 1, not %d", s.MaxConn));
  // Each of these sizes a sketch (the digest rate sizes the tag-rate
  // detector's, as two minutes of that rate), and no sketch can be larger
  // than kMaxSketchSize: an error here, not a task that panics at every start.
  using Slots = std::pair<const char*, std::int64_t>;
  // Both ends of the range are accepted, so 0 slots passes. The name travels with the value so
  // that the error can say which option is wrong.
  for (const auto& [name, slots] :
       {Slots{"max-sample-slots", s.MaxSampleSlots}, Slots{"max-tag-slots", s.MaxTagSlots}}) {
    if (slots < 0 || slots > analytics::kMaxSketchSize) {
      return core::Error(log::Sprintf("%s must be within [0, %d], not %d", name,
                                      static_cast<long long>(analytics::kMaxSketchSize), slots));
    }
  }
  // The integer division rounds down, which keeps 120 seconds at the highest accepted rate within
  // the sketch limit. If the limit were 1000, the highest rate would be 8, and 8 * 120 = 960 still
  // fits.
  constexpr double kMaxDigestRate = static_cast<double>(analytics::kMaxSketchSize / 120);
  // Written as a negated range because comparisons with NaN are false: a NaN rate is rejected
  // here, whereas testing for "<= 0" or "> max" would let it through.
  if (!(s.MaxAvgDigestRate > 0 && s.MaxAvgDigestRate <= kMaxDigestRate)) {
    return core::Error(log::Sprintf("max-avg-digest-rate must be above 0 and at most %.0f, not %v", kMaxDigestRate,
                                    s.MaxAvgDigestRate));
  }
  for (const auto& uri : s.AggrUri) {
    if (auto st = telemetry::CheckAddress(uri); !st) return core::Error("invalid aggr-uri: " + st.message());
  }
  // The capture filter follows one connection in 2^n for n up to 8 and
  // treats a larger n as 8: the counts are scaled by what it does (a scale of
  // 2^n beyond it inflated them, and n of 64 or more made every count 0).
  if (!s.SubsampleScaling) {
    // A factor of 1 leaves the counts as those of the captured connections alone, even when
    // subsampling is in use.
    s.SubsamplingScale = 1;
  } else {
    // An exponent of 3 gives 8, and 10 is cut to 8 and gives 256. The 1 is 64 bits wide so that
    // the result has the width of the scale field.
    s.SubsamplingScale = std::uint64_t{1} << std::min<std::uint64_t>(s.CaptureSubsampling, tcp::kMaxSubsampling);
  }

  // As with the sample lengths, -1 and 0 select the maximum, here 65000.
  if (s.MaxDigestLength < 1 || s.MaxDigestLength > kMaxDigestLength) s.MaxDigestLength = kMaxDigestLength;

  // A tag named like one of the per-dimension metrics would duplicate it.
  if (contains(s.TagDenylist, "db")) {
    log::Printf("Disabling 'db' query tag metrics");
    s.DisableDbMetrics = true;
  }
  if (contains(s.TagDenylist, "user")) {
    log::Printf("Disabling 'user' query tag metrics");
    s.DisableUserMetrics = true;
  }
  // The tag is called "origin", but the metrics it switches off are the per-host ones of
  // "disable-caller-metrics".
  if (contains(s.TagDenylist, "origin")) {
    log::Printf("Disabling 'origin' query tag metrics");
    s.DisableCallerMetrics = true;
  }

  // Only tests that the patterns compile; the compiled forms are discarded and the settings keep
  // the text. The first bad one, in the order audit, whitelist, blacklist, is the one reported.
  for (const std::string* p : {&s.QueryAuditPattern, &s.QueryWhitelistPattern, &s.QueryBlacklistPattern}) {
    if (auto st = checkPattern(*p); !st) return st;
  }

  // Cannot fail: unusable tokens are logged and left out, so a typing error in a debugging option
  // does not stop start-up.
  s.DebugQueryIds = ParseDebugQueries(s.DebugQueries);
  return core::Status::Ok();
}

// An empty list gives "[]". Items are not quoted, so the single item "a b" prints just like the
// two items "a" and "b"; the result is for reading, not for parsing back.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Warns about bad prefixes but returns no error.
void DeriveDigestSettings(Settings& s) {
  s.DigestSortLevel = s.DigestSort.Int();
  s.DigestStripLevel = s.DigestStrip.Int();

  // Cleared first so that a repeated call replaces the prefixes and does not add them a second
  // time.
  s.CollapsiblePrefixes.clear();
  bool invalid = false;
  for (const auto& prefix : s.DigestPfxCollapse) {
    // Needed before the next test, because back() on an empty string is undefined.
    if (prefix.empty()) continue;
    // The last character must be one of these separators: "tmp_" is kept, "tmp" is dropped.
    if (std::string_view("$-.:_").find(prefix.back()) != std::string_view::npos) {
      s.CollapsiblePrefixes.push_back(prefix);
    } else {
      invalid = true;
    }
  }
  // One warning covers the whole list, and it prints all the configured prefixes, the accepted
  // ones included.
  if (invalid) log::Warnf("invalid collapsible prefix in %v", ListText(s.DigestPfxCollapse.Items()));

  // "both" sets the two flags, "name" or "value" sets one, and any other setting leaves tags
  // undigested.
  s.DigestTagNames = s.DigestTags.Is("both") || s.DigestTags.Is("name");
  s.DigestTagValues = s.DigestTags.Is("both") || s.DigestTags.Is("value");
}

}  // namespace qz::agent
