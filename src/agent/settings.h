// Process-wide settings, filled once at start-up from the options and read
// without locks afterwards by every task.
//
// Each option's variable is the field named after it ("stream-length-limit"
// → StreamLengthLimit); the defaults below are the option defaults of this
// agent, so a Settings that was never parsed behaves like a default start.
// The fields after "Derived at start-up" are computed from the options by
// the start-up sequence (agent/startup.h, agent/options.h) and have no
// option of their own.
//
// Start-up writes the one record returned by Current() before any task is
// started; afterwards every field is read-only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "tcp/handler.h"

namespace qz::agent {

// The two tag delimiters of "tag-delimiters": name/value, then pair.
// Setting it: empty is kept as is, one character c becomes c and a blank,
// two or four characters are kept; other lengths are "invalid number of
// delimiters". Tags are only read when it holds exactly two.
class TagDelimitersValue final : public config::Value {
 public:
  config::Error Set(const std::string& text) override;
  std::string String() const override { return text_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_ = "= ";
};

struct Settings {
  std::string Name = "qz-mongo-query";
  std::string Version = "1.9.124";

  // Set by the entry for this agent, no option of their own.
  bool ReportIncompletePayload = true;     // trackers report messages cut short
  std::string MetricPrefix = "qz_mongo_query";
  std::string DbKind = "mongo";

  // --- Options of the entry (configInit).
  config::Duration RtimeWarn = std::chrono::hours(1);
  config::Duration SlowQueryTime = std::chrono::seconds(1);
  config::StringChoose DigestSort{{{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}}, "aggressive"};
  config::StringChoose DigestStrip{{{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive"};
  config::StringChoose DigestTags{{{"both", 0}, {"no", 1}, {"name", 2}, {"value", 3}}, "both"};

  // --- Options of the sniffing agent.
  std::string MetricsAgentName = "qz-mongo-metrics";
  std::uint64_t TagWithConnIdLevel = 0;
  double RobustRate = 1;
  config::Duration RobustTimeout = std::chrono::seconds(5);
  config::StringSlice AggrUri{"{RUNDIR}/quazel/qz-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string ProxyUri;
  std::string ApiUri = "https://api.quazel.io";
  bool OverrideOsCerts = false;
  bool SkipCerts = false;
  bool AggrBinProto = true;
  std::int64_t SampleBatchSize = 0;
  std::string ApiToken;
  std::int64_t QueryObfuscation = 0;
  std::string DumpFile;
  std::string PcapHelper;
  std::string CaptureDevice;
  std::string CaptureModeName = "sync";  // option "capture-mode"
  std::int64_t CaptureBuflen = 8388608;
  std::int64_t CaptureSnaplen = 65552;
  std::int64_t CaptureTimeout = 0;  // milliseconds
  config::StringChoose SupportIpv6{{{"auto", -1}, {"false", 0}, {"true", 1}}, "auto"};
  std::int64_t VlanLevel = 0;
  std::int64_t VlanId = 0;
  std::string BindingAddInterfaces;
  std::int64_t MaxConn = 4000;
  std::string Binding;
  std::uint64_t CaptureSubsampling = 0;
  bool SubsampleScaling = true;
  std::string LogDir = "/var/log/quazel/";
  std::string LogType = "file";
  std::int64_t LogMaxSize = 50;  // megabytes of 10^6 bytes
  std::int64_t LogMaxBackups = 5;
  std::string Profiling;
  bool FetchConfig = true;
  std::int64_t QueryLogBufferSize = 4096;
  std::string LockDir = "/var/lock/quazel";
  std::string PidDir = "/var/run";
  std::int64_t StreamLengthLimit = 400;
  bool DisableSampling = false;
  bool DynSampleText = false;
  std::string QueryCommentPattern;
  std::int64_t MaxDigestLength = 2048;  // clamped to 1..65000 at start-up
  std::string MysqlMetricsUri;
  std::string RunDir = "/var/run/quazel";
  std::int64_t MaxQuerySlots = 20000;
  config::StringSlice DigestPfxCollapse;
  std::string QueryWhitelistPattern;
  std::string QueryBlacklistPattern;
  std::string QueryAuditPattern;
  bool EnableAuditFirstFilter = false;
  std::int64_t NumProcs = 1;
  std::int64_t DigestQueueSize = 500;
  bool BlockFanout = false;
  std::string DebugQueries;
  bool AutolimitDigestRate = true;

  // --- Options of the database agent.
  bool License = false;
  bool HelpSecret = false;
  std::int64_t LogLevel = 4;
  bool DisableTagging = false;
  bool DisableDbMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  std::uint64_t HostId = 0;
  bool DigestMetrics = true;
  bool DigestHexInObjectNames = true;
  config::StringSlice DigestStopwords;
  std::int64_t MaxSampleSlots = 7500;
  TagDelimitersValue TagDelimiters;
  std::int64_t MaxTagSlots = 1000000;
  config::StringSlice TagDenylist{"uuid"};  // also "tag-blacklist"
  config::StringSlice TagAllowlist;
  bool EnableQueryTags = true;
  bool DryRun = false;
  double MaxAvgDigestRate = 10;
  bool EnableCardinalityMetrics = false;
  std::int64_t MaxCardinalitySlots = 0;
  double SampleInterval = 360;       // seconds
  double SampleMinFamilyTime = 1;    // seconds
  std::int64_t SampleRateLimit = 120;
  std::int64_t MaxSampleLength = 4096;            // clamped at start-up
  std::int64_t MaxImportantSampleLength = 16384;  // clamped at start-up
  std::string QueryLog;

  // --- Derived at start-up.
  std::string ApiBase;        // the API root the client uses ("api-uri")
  std::string GivenBinding;   // "binding" as configured, before resolution
  bool Ipv6Enabled = false;   // capture IPv6 ("support-ipv6", or auto from the bindings)
  tcp::CapSyncMode CaptureMode = tcp::CapSyncMode::kSync;
  // Factor that scales subsampled counts back up; 0 when the subsampling
  // exponent is too large to express.
  std::uint64_t SubsamplingScale = 1;
  std::set<std::uint64_t> DebugQueryIds;  // "debug-queries"
  int DigestSortLevel = 2;                // "digest-sort" as a number
  int DigestStripLevel = 2;               // "digest-strip" as a number
  // "digest-pfx-collapse" entries that end in one of "$-.:_".
  std::vector<std::string> CollapsiblePrefixes;
  // "digest-tags": whether tag names/values are digested (else only scrubbed).
  bool DigestTagNames = true;
  bool DigestTagValues = true;
};

// The one settings record of the process.
Settings& Current();

}  // namespace qz::agent
