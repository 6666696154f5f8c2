/*
 * Runs one agent process from taking its lock to printing its capture summaries. RunSnifferAgent
 * builds a Pipeline, opens the trackers and blocks in runCapture while they run. Decoded query
 * events enter one queue, a fan-out hands them to the metrics and the sampling task, and the
 * telemetry made from them goes through one channel to the aggregator sender, or to a drain in
 * dry-run. Start order matters because later steps use objects that earlier ones made. Shutdown
 * works from the capture end towards the aggregator, so that a queue has lost its writers before
 * it is closed. A signal's clean-up stops the trackers and leaves the rest to this ordinary path.
 */
#include "agent/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/apitraffic.h"
#include "agent/fatal.h"
#include "agent/options.h"
#include "agent/profile.h"
#include "agent/settings.h"
#include "agent/startup.h"
#include "agent/supervise.h"
#include "api/checkin.h"
#include "api/dbstatus.h"
#include "api/features.h"
#include "analytics/capture_metrics.h"
#include "analytics/digests.h"
#include "analytics/metrics.h"
#include "analytics/samples.h"
#include "analytics/sampling.h"
#include "analytics/tags.h"
#include "analytics/tagrate.h"
#include "core/channel.h"
#include "core/signals.h"
#include "core/polytick.h"
#include "core/task.h"
#include "host/bindings.h"
#include "ipc/link.h"
#include "log/log.h"
#include "mongo/decoder.h"
#include "mongo/digest.h"
#include "mongo/event.h"
#include "mongo/framing.h"
#include "mongo/tags.h"
#include "tcp/devices.h"
#include "tcp/watchdog.h"
#include "tcp/sniffer.h"
#include "tcp/stream.h"
#include "telemetry/aggregator.h"
#include "telemetry/sample.h"

namespace qz::agent {

namespace {

// FormatCaptureSummary indexes this with positions of totals.connectionEvents, so both must keep
// the same order and this table must be at least as long. Entry 0 is empty because the loop there
// starts at 1.
constexpr const char* kConnectionEventNames[] = {"",          "open.syn",  "open.nosyn", "open.hint",     "close.fin",
                                                 "close.rst", "close.lru", "close.hint", "close.decoder", "encrypted"};

// An event of this agent for the service: now, a fresh id, this host.
api::Event agentEvent(std::uint64_t host, std::string type, std::string level, std::string message) {
  // The UUID is made here, before Create, so a caller can refer to the event afterwards, as
  // NoTrafficCallback does.
  api::Event e;
  e.Start = static_cast<api::UnixSeconds>(std::time(nullptr));
  e.UUID = api::NewUUID();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

// Flushes at once, because other paths here end the process with std::_Exit, which on Linux leaves
// buffered stdio output unwritten.
void printSummary(tcp::TcpConnectionSniffer& s, const CaptureTotals& totals) {
  std::fputs(FormatCaptureSummary(s.DeviceName(), s.Counters(), totals).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The lines on libpcap, stream gaps and unsampled events appear only when one of their counters is
// non-zero, so a missing line means zeros.
std::string FormatCaptureSummary(const std::string& device, const capture::Stat& counters,
                                 const CaptureTotals& totals) {
  std::ostringstream os;
  std::uint64_t errors = 0;
  // DecodeErr counts failed frames by status name, so the first status is what remains: 100
  // captured with entries of 3 and 2 prints 95. The subtraction is unsigned and relies on the
  // errors not exceeding Captured.
  for (const auto& [name, n] : counters.DecodeErr) errors += n;
  os << "capture on " << device << " ended\n";
  os << "  frames captured: " << counters.Captured << "\n";
  if (counters.Received + counters.Dropped + counters.IfDropped > 0) {
    os << "  libpcap: received " << counters.Received << ", dropped " << counters.Dropped
       << ", dropped by the interface " << counters.IfDropped << "\n";
  }
  os << "  frames by decode status:\n";
  os << "    " << capture::kDecodeStatusNames[0] << ": " << (counters.Captured - errors) << "\n";
  // Walks the name table and not the map, so the lines come in status order. A status without an
  // entry gets no line; index 0 was printed above as the remainder.
  for (int i = 1; i < capture::kNumDecodeStatuses; ++i) {
    auto it = counters.DecodeErr.find(capture::kDecodeStatusNames[i]);
    if (it != counters.DecodeErr.end()) os << "    " << it->first << ": " << it->second << "\n";
  }
  if (counters.StreamGaps + counters.StreamLimitCuts + counters.StreamLimitDrops > 0) {
    os << "  stream gaps: " << counters.StreamGaps << " (" << counters.StreamGapBytes
       << " bytes given up), length-limit cuts: " << counters.StreamLimitCuts
       << ", payloads dropped at the limit: " << counters.StreamLimitDrops << "\n";
  }
  os << "  connection events:";
  bool any = false;
  // Gives for example " open.syn=3 close.fin=2", or " none" when the counters from index 1 on are
  // zero. The count is loaded once into n, so the test and the printed number agree.
  for (std::size_t i = 1; i < totals.connectionEvents.size(); ++i) {
    auto n = totals.connectionEvents[i].load();
    if (n) {
      os << " " << kConnectionEventNames[i] << "=" << n;
      any = true;
    }
  }
  os << (any ? "\n" : " none\n");
  os << "  query events: " << totals.queries.events.load() << " (with errors: " << totals.queries.errors.load()
     << ")\n";
  // Sampling takes what it can keep up with (unless -block-fanout); the
  // metrics see every event.
  if (const auto dropped = totals.queries.dropped.load()) {
    os << "  query events not sampled (the sampling task fell behind): " << dropped << "\n";
  }
  return os.str();
}

// The callback holds copies and shared pointers and no reference to `service` or `s`, since it is
// run later from the watchdog's task.
std::function<void()> NoTrafficCallback(Service& service, const Settings& s, std::shared_ptr<api::checkin::State> pcap) {
  return [client = service.client, checkins = service.checkins, host = s.HostId, name = s.Name, dryRun = s.DryRun,
          pcap] {
    if (dryRun) return;
    const api::Event e = agentEvent(host, "No TCP Captured", "info",
                                     log::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting",
                                                  name, 61));
    // The id is kept only when Create succeeded, so the pcap state does not point to an event that
    // could not be sent. Error comes before Send, so the check-in is sent with the failed state
    // already set.
    std::string id;
    if (auto r = client->Events().Create(e); r.ok()) {
      id = e.UUID;
    } else {
      log::Warnf("could not send event: %s", r.Err.message());
    }
    if (pcap) pcap->Error(id);
    checkins->Send(host);
  };
}

// StartSignalHandling calls this before it creates its task, because on Linux a new thread
// inherits the signal mask of its creator. Threads started earlier keep the masks they have.
void BlockShutdownSignals() { core::BlockStandardSignals(); }

void StartSignalHandling(std::shared_ptr<SignalShutdown> shutdown) {
  BlockShutdownSignals();
  // Both lambdas hold the shared pointer, so `shutdown` lives as long as the handler task, which
  // nothing here joins.
  core::Go("signalHandler", [shutdown] {
    core::HandleStandardSignals([shutdown](int sig) { shutdown->Handle(sig); });
  });
}

std::shared_ptr<const mongo::DecoderConfig> ConfigureDecoder() {
  const Settings& s = Current();
  auto c = std::make_shared<mongo::DecoderConfig>();
  // `levels` is shared further: startSampling hands the same object to the digest tracker, so
  // decoders and tracker work with one set of levels.
  c->levels->Set(s.DigestSortLevel, s.DigestStripLevel);
  c->SetMaxDigestLength(s.MaxDigestLength);
  c->SetCollapsiblePrefixes(s.DigestPfxCollapse.Items());
  // Bad delimiters are not fatal: the warning is logged and the remaining settings are still
  // applied.
  if (auto st = c->SetTagDelimiters(s.TagDelimiters.Text()); !st.ok()) log::Warnf("%s", st.message());
  c->SetTagNormalisers(s.DigestTags.String());
  c->SetAllowlistedTags(s.TagAllowlist.Items());
  c->SetDenylistedTags(s.TagDenylist.Items());
  c->slowThreshold = std::chrono::duration_cast<mongo::Duration>(s.SlowQueryTime);
  c->maxKeptDocument = s.MaxImportantSampleLength;
  // The threshold is set in two places, in this configuration and in the mongo module itself; a
  // change must keep them equal.
  mongo::SetSlowThreshold(c->slowThreshold);
  return c;
}

namespace {

// The tasks between the decoders and the aggregator, started before capture
// and stopped in order after it.
class Pipeline {
 public:
  // Makes the queues and tickers, then starts tasks, many of which hold `this`. The object must
  // therefore stay in place, and Shutdown must join them before it is destroyed. `s` and `svc` are
  // kept by reference and must outlive it. The service's client, checkins, features and db must
  // already be set, which completeService sees to.
  Pipeline(const Settings& s, std::shared_ptr<CaptureTotals> totals, Service& svc,
           std::shared_ptr<const mongo::DecoderConfig> decoderConfig)
      : s_(s),
        svc_(svc),
        ticker_(core::polytick::Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1))),
        minuteTicker_(core::polytick::Ticker::New(std::chrono::seconds(60), std::chrono::nanoseconds(-1))),
        queryEvents(std::make_shared<mongo::EventsChannel>(kEventsCapacity)),
        telemetry_(std::make_shared<core::Channel<telemetry::Sample>>(400)),
        aggrDone_(std::make_shared<core::Channel<int>>(0)),
        connEvents(std::make_shared<core::Channel<tcp::ConnectionState>>(64)) {
    analytics::SetTaggingEnabled(!s.DisableTagging);
    // outs[0] feeds the metrics, outs[1] the sampling. The counts 2 and 0 make both outputs wait
    // for their readers; 1 and 1 let the second drop events when its reader falls behind. The last
    // argument is an aliasing shared_ptr: it points at totals->queries but keeps the whole of
    // `totals` alive.
    auto outs = analytics::FanOut(queryEvents, kEventsCapacity, s.BlockFanout ? 2 : 1, s.BlockFanout ? 0 : 1,
                                  std::shared_ptr<analytics::FanOutCounts>(totals, &totals->queries));

    analytics::MetricsConfig mc;
    mc.HostId = s.HostId;
    mc.DryRun = s.DryRun;
    mc.DisableDbMetrics = s.DisableDbMetrics;
    mc.DisableUserMetrics = s.DisableUserMetrics;
    mc.DisableCallerMetrics = s.DisableCallerMetrics;
    mc.DigestMetrics = s.DigestMetrics;
    mc.SubsampleScale = s.SubsamplingScale;
    mc.MaxAvgDigestRate = s.MaxAvgDigestRate;
    mc.MaxSampleSlots = static_cast<std::uint32_t>(s.MaxSampleSlots);
    mc.AgentName = mongo::ScrubMetricNameComponent(s.Name);
    auto metricsState = svc.checkins->Start("SampleMetrics");
    // Sets the checkpoint on the same DbStatus whose IsAlive StartPacketStats hands to the packet
    // statistics, and marks this task's own check-in as good.
    mc.OnEmitted = [db = svc.db, metricsState] {
      db->SetCheckPoint();
      metricsState->Ok();
    };
    // The metric name is built when the lambda is made, so mc.AgentName has to be set first: "db1"
    // gives "agents.db1.tags.avg_tput".
    mc.TagRateEvent = [client = svc.client, host = s.HostId, metric = "agents." + mc.AgentName + ".tags.avg_tput"](
                          const std::string& level, const std::string& message) {
      // The metrics task must not wait for the service.
      core::Go("tagRateEvent", [client, host, metric, level, message] {
        api::Event e = agentEvent(host, "High Distinct Tag Rate", level, message);
        e.Metric = metric;
        if (auto r = client->Events().Create(e); !r.ok()) {
          log::Warnf("Failed to send high distinct tag rate event [%s]: %s", message, r.Err.message());
        }
      });
    };
    // Stays null when query tags are off. It has to be set before the metrics task starts, which
    // passes the raw pointer on, and before startSampling, which starts the tag processor only for
    // a non-null queue.
    if (s.EnableQueryTags) tagQueue_ = std::make_shared<core::Channel<analytics::QueryTag>>(4096);
    // Subscribed here and not inside the task, so a run restarted after an exception goes on with
    // the same subscriptions. They are given up only when SampleMetrics returns normally.
    auto metricsSub = ticker_->Subscribe("SampleMetrics");
    auto minuteSub = minuteTicker_->Subscribe("minute");
    metrics_ = RobustTask("SampleMetrics", metricsState, [this, in = outs[0], metricsSub, minuteSub, mc] {
      analytics::SampleMetrics(*in, *telemetry_, *metricsSub, minuteSub->C(), nullptr, tagQueue_.get(), mc);
      metricsSub->Unsubscribe();
      minuteSub->Unsubscribe();
    });

    startSampling(outs[1], totals, std::move(decoderConfig));

    {
      auto sub = ticker_->Subscribe("SampleSnifferEvents");
      auto state = svc.checkins->Start("SampleSnifferEvents");
      // This task ends when connEvents is closed: Shutdown joins it before it stops the ticker.
      // The connection counters are therefore final when the summary is printed.
      connCounter_ = RobustTask("SampleSnifferEvents", state, [this, sub, totals, cfg = captureMetricsConfig()] {
        analytics::SampleSnifferEvents(*connEvents, *sub, *telemetry_, s_.Name, cfg, &totals->connectionEvents);
        sub->Unsubscribe();
      });
    }
    {
      // Nothing in this agent reports logins yet; the counters still go out.
      auto sub = ticker_->Subscribe("SampleLoginFailureEvents");
      auto state = svc.checkins->Start("SampleLoginFailureEvents");
      loginTask_ = RobustTask("SampleLoginFailureEvents", state, [this, sub, cfg = captureMetricsConfig()] {
        analytics::SampleLoginFailureEvents(*loginEvents_, *sub, *telemetry_, cfg, loginDone_.get());
        sub->Unsubscribe();
      });
    }

    if (s.DryRun) {
      // The producers also run in dry-run, so something must empty the channel: it holds 400
      // samples, and a producer sending into a full one would wait. The loop ends when Shutdown
      // closes telemetry_.
      aggregator_ = core::Task("telemetryDrain", [t = telemetry_] {
        while (t->Recv()) {
        }
      });
    } else {
      // The task gets copies of the addresses, the name and the channel pointers, so it uses
      // neither `s` nor `this`.
      std::vector<std::string> uris(s.AggrUri.begin(), s.AggrUri.end());
      auto state = svc.checkins->Start("aggregator.SendToAggregator");
      aggregator_ = RobustTask("SendToAggregator", state, [uris, bin = s.AggrBinProto, name = mc.AgentName,
                                                           t = telemetry_, done = aggrDone_] {
        // The sender returns the error; giving up on the aggregator is the agent's call.
        if (auto st = telemetry::SendToAggregator(uris, bin, name, *t, done.get()); !st) log::Fatalf("%s", st.message());
      });
    }
  }

  core::polytick::Ticker& Ticker() { return *ticker_; }

  analytics::CaptureMetricsConfig captureMetricsConfig() const { return {s_.HostId, s_.DryRun}; }

  // The packet statistics of one live tracker, every second; only the first
  // device's task sends the host byte totals.
  void StartPacketStats(tcp::TcpConnectionSniffer& tracker, std::shared_ptr<tcp::TrackerRegistry> registry,
                        bool first) {
    // Call this from the start-up thread only, as packetStats_ has no lock. Shutdown joins these
    // tasks before RunSnifferAgent lets go of the trackers.
    analytics::PacketStatsConfig cfg =
        analytics::PacketStatsFor(tracker, std::move(registry), [db = svc_.db] { return db->IsAlive(); });
    cfg.HostId = s_.HostId;
    cfg.DryRun = s_.DryRun;
    cfg.SendHostTotals = first;
    cfg.SubsampleScale = static_cast<std::uint64_t>(s_.SubsamplingScale);
    const std::string name = analytics::PacketStatsTaskName(tracker.DeviceName());
    auto sub = ticker_->Subscribe(name);
    auto state = svc_.checkins->Start(name);
    packetStats_.push_back(RobustTask(name, state, [this, sub, cfg, device = tracker.DeviceName()] {
      analytics::SamplePacketStats(device, *sub, *telemetry_, cfg);
      sub->Unsubscribe();
    }));
  }

  // Closed when capture has ended: the watchdog then makes sure the process
  // ends even if the shutdown hangs.
  std::shared_ptr<core::Channel<core::polytick::Empty>> WatchdogQuit() { return watchdogQuit_; }

  // The sample queue, the sample-digest queue and their tasks, the query
  // log, digest registration and the tag processor.
  void startSampling(std::shared_ptr<mongo::EventsChannel> in, std::shared_ptr<CaptureTotals> totals,
                     std::shared_ptr<const mongo::DecoderConfig> decoderConfig) {
    const Settings& s = s_;
    // A size of zero or less becomes 1; a negative value cast straight to size_t would turn into a
    // huge capacity.
    sampleDigest_ = std::make_shared<core::Channel<std::uint8_t>>(
        static_cast<std::size_t>(std::max<std::int64_t>(1, s.DigestQueueSize)));
    // Room for 102 samples (1024 / 10). The pointer stays null when sampling is off, and its users
    // have to allow for that.
    if (!s.DisableSampling) samples_ = std::make_shared<core::Channel<api::QuerySample>>(kEventsCapacity / 10);
    // Shutdown waits on this channel without a time limit, so whichever branch runs must close it:
    // the drain, the case without samples and the link task each do.
    samplesSent_ = std::make_shared<core::Channel<bool>>(0);
    if (s.DryRun) {
      // Samples are computed and dropped: nothing leaves the process.
      if (samples_) {
        sampleDrain_ = core::Task("sampleDrain", [q = samples_, done = samplesSent_] {
          while (q->Recv()) {
          }
          (void)done->TrySend(true);
          // The channel has no buffer, so the TrySend may find nobody waiting; the Close still
          // releases a Recv that comes later.
          done->Close();
        });
      } else {
        samplesSent_->Close();
      }
    } else {
      // The companion metrics agent takes the samples and tells the slow
      // threshold; the decoder applies what it tells.
      connInfo_ = std::make_shared<mongo::ConnInfoChannel>(512);
      connInfoTask_ = core::Task("connInfo", [q = connInfo_] { mongo::RunConnInfoTask(q); });
      ipc::MetricsLinkConfig cfg;
      cfg.socketPath = ipc::MetricsSocketPath(s.RunDir, s.MetricsAgentName, s.HostId);
      cfg.checkins = svc_.checkins;
      cfg.starter = [](std::function<void()> manager) { GoRobust("linkManager", std::move(manager)); };
      metricsLink_ = RobustTask("ConnectToMetrics", [this, cfg, q = samples_, done = samplesSent_] {
        ipc::ConnectToMetrics(q, done, cfg, connInfo_, [this](std::shared_ptr<ipc::MulticloseChan> exit) {
          // The exit channel arrives on the link's task while Shutdown may be reading linkExit_,
          // hence the lock. Shutdown closes the channel to end the link.
          core::MutexLock l(linkMu_);
          linkExit_ = std::move(exit);
        });
        // Reached once ConnectToMetrics has returned, so Shutdown's wait on samplesSent_ also ends
        // when the link gave up by itself.
        done->Close();
      });
    }

    if (!s.QueryLog.empty()) {
      auto opened = analytics::QueryLog::Open(s.QueryLog, s.QueryLogBufferSize);
      if (!opened) {
        // A log that cannot be opened does not stop the agent: queryLog_ stays null, and
        // SampleStats is given that null.
        log::Debugf("couldn't open %s to log queries", s.QueryLog);
      } else {
        // Set before the SampleStats task is started further down, because that task reads
        // queryLog_ without a lock.
        queryLog_ = std::shared_ptr<analytics::QueryLog>(std::move(opened).value());
        auto sub = ticker_->Subscribe("CsvWriter");
        csvWriter_ = core::Task("CsvWriter", [sub, log = queryLog_] {
          while (sub->C().Recv()) log->Flush();
          // Shutdown stops the ticker only after it has joined the SampleStats task, so this last
          // flush also takes the rows written since the last tick.
          log->Flush();
          sub->Unsubscribe();
        });
      }
    }

    {
      analytics::DigestTrackerConfig tc;
      tc.Host = s.HostId;
      tc.DryRun = s.DryRun;
      tc.MaxAvgDigestRate = s.MaxAvgDigestRate;
      tc.AutolimitDigestRate = s.AutolimitDigestRate;
      tc.AgentName = mongo::ScrubMetricNameComponent(s.Name);
      tc.Levels = decoderConfig->levels;
      auto sub = ticker_->Subscribe("TrackSamplesDigests");
      tracker_ = RobustTask("TrackSamplesDigests", svc_.checkins->Start("TrackSamplesDigests"), [this, sub, tc] {
        // In dry-run the tracker gets no client: digests are still followed, with nothing to send
        // them through.
        analytics::TrackSamplesDigests(s_.DryRun ? nullptr : svc_.client, *sampleDigest_, sub->C(), *telemetry_, tc);
        sub->Unsubscribe();
      });
    }

    if (tagQueue_) {
      analytics::TagsConfig cfg;
      cfg.HostId = s.HostId;
      cfg.DryRun = s.DryRun;
      cfg.Allowlist = s.TagAllowlist.Items();
      cfg.Denylist = s.TagDenylist.Items();
      cfg.MaxTagSlots = s.MaxTagSlots;
      auto sub = ticker_->Subscribe("ProcessTags");
      // Shutdown joins this task after stopping the ticker and does not close tagQueue_ itself.
      tags_ = RobustTask("ProcessTags", svc_.checkins->Start("ProcessTags"), [this, sub, cfg] {
        analytics::ResultLogger reporter;
        analytics::ProcessTags(*tagQueue_, *sub, svc_.client, reporter, s_.Name, *telemetry_, cfg);
        sub->Unsubscribe();
      });
      log::Printf("Query Tags enabled");
    }

    analytics::SamplingConfig sc;
    sc.sampleMinFamilyTime = s.SampleMinFamilyTime;
    sc.sampleInterval = s.SampleInterval;
    sc.maxSampleSlots = s.MaxSampleSlots;
    sc.sampleRateLimit = s.SampleRateLimit;
    sc.auditPattern = s.QueryAuditPattern;
    sc.auditFirst = s.EnableAuditFirstFilter;
    sc.debugQueryIds = s.DebugQueryIds;
    sc.whitelistPattern = s.QueryWhitelistPattern;
    sc.blacklistPattern = s.QueryBlacklistPattern;
    auto chain = analytics::NewFilterChain(sc);
    // The patterns were checked at start-up; what fails here is fatal the same way.
    if (!chain) log::Fatalf("%s", chain.message());
    // Shared, so a restarted SampleStats run goes on with the same chain object.
    auto sharedChain = std::make_shared<analytics::FilterChain>(std::move(chain).value());

    analytics::SampleStatsConfig cfg;
    cfg.HostId = s.HostId;
    cfg.DryRun = s.DryRun;
    cfg.MaxSampleLength = s.MaxSampleLength;
    cfg.MaxImportantSampleLength = s.MaxImportantSampleLength;
    auto digestSub = ticker_->Subscribe("DigestQueue");
    auto statsState = svc_.checkins->Start("SampleStats");
    sampleStats_ = RobustTask("SampleStats", statsState, [this, in, cfg, digestSub, sharedChain, runs = 0]() mutable {
      // The digest queue's sender ends its subscription when the queue goes,
      // also when a run is left by an exception: a restarted run takes a
      // new one, or its digests would never be sent.
      auto sub = runs++ == 0 ? digestSub : ticker_->Subscribe("DigestQueue");
      // Made inside the run, so an exception destroys it and the next run begins with a new queue.
      // Sizes below 1 are raised to 1 before the casts to unsigned types.
      auto digests = analytics::NewDigestQueue(
          static_cast<std::size_t>(std::max<std::int64_t>(1, s_.DigestQueueSize)),
          static_cast<std::uint32_t>(std::max<std::int64_t>(1, s_.MaxQuerySlots)), static_cast<int>(s_.QueryObfuscation),
          svc_.client, sub, svc_.checkins);
      analytics::SampleStatsDeps deps;
      // Holds `digests` by reference, which is valid because deps is used only until SampleStats
      // returns, before the Close and reset below.
      deps.queueDigest = [&digests](std::uint64_t id, const std::string& text) {
        return static_cast<int>(digests->QueueQueryDigest(id, 0, "", text));
      };
      deps.decide = [sharedChain](std::chrono::system_clock::time_point now, mongo::QueryEvent& ev) {
        return analytics::DecisionOf(sharedChain->Check(now, ev));
      };
      // These are raw pointers: Pipeline owns the objects and joins this task before they go. The
      // first is null when sampling is off, the last when there is no query log.
      deps.samples = samples_.get();
      deps.states = sampleDigest_.get();
      deps.queryLog = queryLog_.get();
      analytics::SampleStats(*in, cfg, deps);
      // What is still queued goes out at the sender's next tick.
      digests->Close();
      digests.reset();
    });
  }

  // The check-in loop, the API traffic metrics and the feature states.
  void StartServiceTasks() {
    // Dry-run has no check-in loop and no API traffic metrics. The feature loop below still
    // starts, with the client that completeService made read-only.
    if (!s_.DryRun) {
      auto sendSub = ticker_->Subscribe("SendLoop");
      GoRobust("SendLoop", [checkins = svc_.checkins, seed = s_.ApiToken, host = s_.HostId, sendSub] {
        checkins->SendLoop(seed, host, sendSub->C());
        sendSub->Unsubscribe();
      });
      auto state = svc_.checkins->Start("GetApiTraffic");
      auto trafficSub = ticker_->Subscribe("GetApiTraffic");
      GoRobust("GetApiTraffic", state, [this, state, trafficSub, clients = svc_.clients,
                                        name = mongo::ScrubMetricNameComponent(s_.Name), host = s_.HostId] {
        // This task is not joined. It unsubscribes after its last use of telemetry_ and `this`,
        // and Shutdown waits on the ticker's FinishCh before it closes that channel.
        GetApiTraffic(*telemetry_, host, name, trafficSub->C(), *clients, *state);
        trafficSub->Unsubscribe();
      });
    }
    // openCapture calls MirrorCheckin on this feature, so StartServiceTasks must run before it.
    // Only live capture with at least one tracker makes that link to the "Pcap" state.
    queryMetrics = svc_.features->Register("Query Metrics", "On-host query metrics");
    queryMetrics->SetState(api::features::Initializing);
    auto samples = svc_.features->Register("Query Samples", "Query samples");
    samples->SetState(s_.DisableSampling ? api::features::Disabled : api::features::Ok);
    auto featureSub = ticker_->Subscribe("FeatureSendLoop");
    GoRobust("FeatureSendLoop", [features = svc_.features, name = s_.Name, host = s_.HostId, client = svc_.client,
                                 featureSub] {
      features->SendLoop(name, host, client, featureSub->C());
      featureSub->Unsubscribe();
    });
  }

  std::shared_ptr<api::features::Feature> queryMetrics;

  // The shutdown after capture ended, for the parts that exist.
  // `signalled`: a signal is being acted on, whose own bound then ends the
  // process instead of this shutdown's guard.
  void Shutdown(const std::function<bool()>& signalled) {
    // Closing the first queue lets the fan-out and its readers run dry, so the join of
    // sampleStats_ returns once the events still queued are worked off.
    queryEvents->Close();
    watchdogQuit_->Close();
    connEvents->Close();
    sampleStats_.Join();
    // SampleStats writes to this queue and to samples_, so they are closed only after it has been
    // joined.
    sampleDigest_->Close();
    if (samples_) samples_->Close();
    {
      core::MutexLock l(linkMu_);
      if (linkExit_) linkExit_->Close();
    }
    (void)samplesSent_->Recv();
    // At least one of these two was never started, as the drain belongs to dry-run and the link to
    // a normal run; Join has to accept a default-made Task.
    sampleDrain_.Join();
    metricsLink_.Join();
    // The link was given this queue to fill, so it closes only after the link is joined. It is
    // null in dry-run.
    if (connInfo_) connInfo_->Close();
    connInfoTask_.Join();
    loginEvents_->Close();
    (void)loginDone_->Recv();
    loginTask_.Join();
    connCounter_.Join();
    // The tasks joined above end with their queues and must not depend on further ticks; the tasks
    // joined below are waited for only once the ticks have stopped.
    ticker_->Stop();
    minuteTicker_->Stop();
    const std::string name = s_.Name, version = s_.Version;
    auto ticker = ticker_;
    // Works on copies, because the task is detached and may outlive the Pipeline. If the process
    // is still alive after four seconds, it logs what is left: with two subscriptions remaining
    // the list reads like "[SampleMetrics ProcessTags]". With no names left, the wait can only be
    // further on, so the message blames the sender.
    core::Go("exitGuard", [ticker, name, version, signalled] {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      std::vector<std::string> left;
      for (const auto& [n, dropped] : ticker->DroppedDetails()) {
        if (n != "ticker") left.push_back(n);
      }
      if (!left.empty()) {
        std::string list;
        for (const auto& n : left) list += (list.empty() ? "" : " ") + n;
        log::Printf("%s version %s exiting main. Some tickers didn't exit: [%s]", name, version, list);
      } else {
        log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
      }
      // Asked after the sleep and not before, so a signal that arrived during the four seconds
      // counts too.
      if (signalled()) return;
      std::fflush(nullptr);
      std::_Exit(0);
    });
    // This wait has no limit of its own, which is why the guard is started before it.
    ticker_->FinishCh().Recv();
    metrics_.Join();
    for (auto& t : packetStats_) t.Join();
    tracker_.Join();
    tags_.Join();
    csvWriter_.Join();
    // Closed last, because the tasks joined above send into it. The sender can then work off the
    // rest and signal aggrDone_. In dry-run no task signals that channel, so waiting on it would
    // never end.
    telemetry_->Close();
    if (!s_.DryRun) aggrDone_->Recv();
    aggregator_.Join();
  }

  static constexpr std::size_t kEventsCapacity = 1024;

 private:
  // Members are initialised in the order they stand here, whatever the order of the constructor's
  // list; keep the two alike when adding one.
  const Settings& s_;
  Service& svc_;
  std::shared_ptr<core::polytick::Ticker> ticker_, minuteTicker_;

 public:
  std::shared_ptr<mongo::EventsChannel> queryEvents;

 private:
  std::shared_ptr<core::Channel<telemetry::Sample>> telemetry_;
  std::shared_ptr<core::Channel<int>> aggrDone_;

 public:
  std::shared_ptr<core::Channel<tcp::ConnectionState>> connEvents;

 private:
  std::shared_ptr<core::Channel<analytics::QueryTag>> tagQueue_;
  std::shared_ptr<core::Channel<api::QuerySample>> samples_;
  // Signalled once every sample was forwarded or dropped.
  std::shared_ptr<core::Channel<bool>> samplesSent_;
  std::shared_ptr<mongo::ConnInfoChannel> connInfo_;
  core::Mutex linkMu_;
  std::shared_ptr<ipc::MulticloseChan> linkExit_ QZ_GUARDED_BY(linkMu_);
  core::Task metricsLink_, connInfoTask_;
  std::shared_ptr<core::Channel<analytics::LoginEvent>> loginEvents_ =
      std::make_shared<core::Channel<analytics::LoginEvent>>(64);
  std::shared_ptr<core::Channel<int>> loginDone_ = std::make_shared<core::Channel<int>>(0);
  core::Task loginTask_;
  std::vector<core::Task> packetStats_;
  std::shared_ptr<core::Channel<core::polytick::Empty>> watchdogQuit_ =
      std::make_shared<core::Channel<core::polytick::Empty>>(0);
  std::shared_ptr<core::Channel<std::uint8_t>> sampleDigest_;
  std::shared_ptr<analytics::QueryLog> queryLog_;
  core::Task metrics_, sampleStats_, sampleDrain_, tracker_, tags_, csvWriter_, connCounter_, aggregator_;
};

}  // namespace

namespace {

// The one tracker configuration of this run.
tcp::TrackerConfig trackerConfig(const Settings& s, tcp::TcpConnectionHandlerFactory factory,
                                 std::shared_ptr<core::Channel<tcp::ConnectionState>> events,
                                 std::shared_ptr<tcp::TrackerRegistry> registry) {
  tcp::TrackerConfig c;
  c.factory = std::move(factory);
  c.syncMode = s.CaptureMode;
  // More processors: the connections are decoded on that many threads.
  c.decodeWorkers = static_cast<int>(std::clamp<std::int64_t>(s.NumProcs, 1, 64));
  c.reportIncompletePayload = s.ReportIncompletePayload;
  // Clamped before the cast, as a larger value would not survive it: 5000000000 becomes
  // 2147483647, and a negative limit becomes 0. The casts below have no clamp and need settings
  // that fit an int.
  c.streamLengthLimit = static_cast<int>(std::clamp<std::int64_t>(s.StreamLengthLimit, 0, std::numeric_limits<int>::max()));
  c.supportIPv6 = s.Ipv6Enabled;
  c.vlanLevels = static_cast<int>(s.VlanLevel);
  c.vlanId = static_cast<int>(s.VlanId);
  c.subsampling = static_cast<unsigned>(s.CaptureSubsampling);
  c.bufferSize = static_cast<int>(s.CaptureBuflen);
  c.snaplen = static_cast<int>(s.CaptureSnaplen);
  c.timeoutMs = static_cast<int>(s.CaptureTimeout);
  c.connectionEvents = std::move(events);
  c.registry = std::move(registry);
  return c;
}

std::string deviceList(const std::vector<tcp::Netdevice>& devices) {
  std::ostringstream os;
  // tellp() is 0 before the first write, so the blank goes only between devices.
  for (const auto& d : devices) os << (os.tellp() > 0 ? " " : "") << d.String();
  return os.str();
}

// A tracker for each capture device that sees a binding. When the first
// device's filter fails on its IPv6 terms, IPv6 is turned off and every
// device is opened again, once.
std::vector<std::unique_ptr<tcp::TcpConnectionSniffer>> openDevices(const Settings& s, tcp::TrackerConfig config,
                                                                     std::string& ipv6Error) {
  std::vector<std::unique_ptr<tcp::TcpConnectionSniffer>> trackers;
  // Runs once, or twice after the IPv6 fallback; `retried` rules out a third pass. `config` is a
  // copy, so turning IPv6 off here does not change the caller's.
  for (bool retried = false;;) {
    // Asked again on the second pass, because the lookup takes supportIPv6 as an input.
    auto all = tcp::GetCaptureDevices(s.CaptureDevice, s.Binding, config.supportIPv6, false);
    log::Printf("Capture devices (%d) can be: [%s]", static_cast<int>(all.size()), deviceList(all));
    std::vector<tcp::Netdevice> devices;
    for (auto& d : all) {
      // A device with an error is skipped and does not end the agent; comparing the two logged
      // lists shows which ones were left out.
      if (d.Err.ok() && !d.Binds.empty()) devices.push_back(d);
    }
    if (devices.size() != all.size()) {
      if (!devices.empty()) {
        log::Printf("Capture devices (%d) will be: [%s]", static_cast<int>(devices.size()), deviceList(devices));
      } else {
        log::Printf("No capture device matched binding=%s", s.Binding);
        // With no device the function returns an empty list and the agent goes on to its shutdown.
        // The pause delays that by a minute, so an agent that is restarted each time it ends does
        // not repeat this at full speed.
        if (!s.DryRun) std::this_thread::sleep_for(std::chrono::seconds(60));
      }
    }
    trackers.clear();
    bool restart = false;
    for (std::size_t k = 0; k < devices.size(); ++k) {
      const auto& d = devices[k];
      log::Printf("creating %s sniffer agent for device %d of %d: %s", s.Name, static_cast<int>(k + 1),
                  static_cast<int>(devices.size()), d.String());
      // A capture handle belongs to the network namespace it was opened in:
      // open it in the one of the bindings (a container's, when they name one).
      const host::ReleaseFunc release = host::SetDefaultNetNamespace();
      auto made = tcp::NewTracker(tcp::CaptureSource::Device(d), config);
      // Called before the result is looked at, so the namespace is given back on the failure paths
      // too.
      release();
      if (!made) {
        // The fallback is open to the first device only, while no tracker has been kept yet. The
        // same error on a later device, or on the second pass, is fatal.
        if (k == 0 && made.code() == core::Code::kFilterIPv6 && config.supportIPv6 && !retried) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", made.message());
          ipv6Error = made.message();
          config.supportIPv6 = false;
          retried = true;
          restart = true;
          break;
        }
        log::Fatalf("error creating sniffer: %s", made.message());
      }
      trackers.push_back(std::move(made.value()));
    }
    // The order of the list counts for the callers: index 0 sends the host byte totals, and the
    // last tracker runs on the calling thread.
    if (!restart) return trackers;
  }
}

}  // namespace

namespace {

// The binding watchdog of live capture, on the first device.
void startWatchdog(const Settings& s, std::shared_ptr<tcp::TrackerRegistry> registry, Service& service,
                   std::shared_ptr<api::checkin::State> pcap,
                   std::shared_ptr<core::Channel<core::polytick::Empty>> quit) {
  // The callbacks put into cfg hold copies and shared pointers, because the watchdog task is
  // detached and nothing here waits for it.
  tcp::WatchdogConfig cfg;
  // With no device configured the list stays empty; it does not get one empty name.
  if (!s.CaptureDevice.empty()) cfg.captureDevices = {s.CaptureDevice};
  cfg.bindingText = s.GivenBinding.empty() ? s.Binding : s.GivenBinding;
  cfg.supportIPv6 = s.Ipv6Enabled;
  // Traffic counts only when both directions were seen. The && stops early: without a response,
  // the request flag is not taken in that check.
  cfg.trafficSeen = [registry] { return registry->TakeResponseSeen() && registry->TakeRequestSeen(); };
  cfg.report = [pcap](bool ok) {
    if (ok) {
      pcap->Ok();
    } else {
      pcap->Error("");
    }
  };
  cfg.noTraffic = NoTrafficCallback(service, s, pcap);
  cfg.stopTrackers = [registry] { registry->StopAll(); };
  // The watchdog gets its own ticker because it stops it through stopTicker; stopping the
  // pipeline's would take the ticks from the metrics tasks as well.
  auto minute = core::polytick::Ticker::New(std::chrono::seconds(60), std::chrono::nanoseconds(-1));
  auto sub = minute->Subscribe("watchdog");
  cfg.stopTicker = [minute] { minute->Stop(); };
  core::Go("watchdog", [cfg, sub, quit] { tcp::Watchdog(cfg, sub->C(), *quit); });
}

}  // namespace

namespace {

// One agent per host id: the lock is held for the life of the process. The
// supervisor of the agents keeps its children apart itself.
void lockProcess(const Settings& s) {
  if (IsSupervisorChild()) return;
  // The lock name joins agent and host: "mongo" on host 42 gives "mongo_42", so agents with
  // another name or host id do not exclude each other.
  auto locked = LockProcess(s.LockDir, log::Sprintf("%s_%d", s.Name, static_cast<unsigned long long>(s.HostId)));
  if (locked.ok()) return;
  // Trouble with the lock directory is logged as a fatal error. The other failures write to stderr
  // and leave with kExitLocked, which whoever started the process can recognise.
  if (locked.code() == kLockDirError) log::Fatalf("%s", locked.message());
  if (locked.code() == core::Code::kUnavailable) {
    std::fputs("another instance appears to be running\n", stderr);
  } else {
    // Not a lock another process holds: say what failed, or an unreadable
    // lock file looks like a second instance at every restart.
    std::fprintf(stderr, "another instance appears to be running (%s)\n", locked.message().c_str());
  }
  // _Exit runs no destructors, which is acceptable here because RunSnifferAgent calls this
  // function before it starts anything.
  std::fflush(nullptr);
  std::_Exit(kExitLocked);
}

}  // namespace

namespace {

void logStartLine(const Settings& s) {
  std::string aggrList;
  for (const auto& u : s.AggrUri) aggrList += (aggrList.empty() ? "" : " ") + u;
  // The setting is an exponent: 3 prints "subsampling 2**3, ", and 0 leaves the part out. In the
  // same line, an IPv6 setting of "auto" shows as "auto->enabled" or "auto->disabled".
  const std::string subsamplingText =
      s.CaptureSubsampling ? log::Sprintf("subsampling 2**%d, ", static_cast<int>(s.CaptureSubsampling)) : "";
  log::Printf("%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s%s) maxConn=%d maxDigestSlots=%d, "
              "%ssending to [%s] and %s",
              s.Name, s.Version, s.CaptureModeName, static_cast<int>(s.NumProcs),
              static_cast<unsigned long long>(s.HostId), s.GivenBinding.empty() ? s.Binding : s.GivenBinding,
              s.SupportIpv6.Is("auto") ? "auto->" : "", s.Ipv6Enabled ? "enabled" : "disabled",
              static_cast<int>(s.MaxConn), static_cast<int>(s.MaxQuerySlots), subsamplingText, aggrList, s.ApiBase);
}

// A run without start-up (tests) still gets a client, suppressed in dry-run.
void completeService(const Settings& s, Service& service) {
  // Fills only what the caller left null, though read-only mode is also set on a client that was
  // passed in. Later steps copy these pointers into tasks, so this has to run before them.
  if (!service.client) service.client = api::Client::New(s.ApiBase, s.ApiToken, service.transport, service.clients.get());
  if (s.DryRun) service.client->SetReadOnly(true);
  if (!service.checkins) service.checkins = std::make_shared<api::checkin::Registry>();
  if (!service.features) service.features = std::make_shared<api::features::Registry>();
  if (!service.db) service.db = std::make_shared<api::DbStatus>();
}

// From here a signal stops capture and lets the orderly shutdown run, within
// the signal's bound; the shutdown is over when `mainDone` closes.
void armSignalShutdown(const Settings& s, const Service& service, SignalShutdown& shutdown,
                       std::shared_ptr<tcp::TrackerRegistry> registry, std::shared_ptr<core::Channel<int>> mainDone) {
  shutdown.SetIdentity(s.Name, s.Version, s.HostId, service.client);
  shutdown.SetCleanup([registry, mainDone](int, CleanupState& state) {
    state.Set("stopping capture");
    // Again until the shutdown is done: a tracker may be starting just now.
    int v = 0;
    // Nothing is sent on mainDone; closing it makes RecvFor return something other than kEmpty. A
    // timeout gives kEmpty, so StopAll is repeated about every 100 ms, with no limit in this loop.
    while (mainDone->RecvFor(v, std::chrono::milliseconds(100)) == core::RecvStatus::kEmpty) {
      registry->StopAll();
      state.Set("shutting down");
    }
    return true;
  });
}

// The service learns the options in force, with where each came from.
void reportConfig(const Settings& s, api::Client& client) {
  std::map<std::string, api::ConfigElem> elems;
  for (const auto& [name, opt] : AgentConfig().CurrentConfig()) {
    elems[name] = api::ConfigElem{opt.Value, opt.Source, opt.Sensitive};
  }
  // A failed report costs a warning only; start-up goes on.
  if (auto r = client.Agents().ReportConfig(s.HostId, s.Name, elems); !r.ok()) {
    log::Warnf("can't report config to API: %s", r.Err.message());
  }
}

void startProfiler(const Settings& s, const Service& service) {
  // No ProfileOptions are passed, so Stop is null: the task ends with the process or when Profile
  // gives up, and Shutdown does not wait for it.
  core::Go("Profile", [client = service.client, host = s.HostId, name = s.Name, spec = s.Profiling] {
    if (auto st = Profile(*client, host, name, spec); !st.ok()) log::Printf("%s", st.message());
  });
}

// The trackers of this run: one for a capture file or the capture helper,
// one per live device otherwise (with the watchdog, the packet statistics
// and the "Pcap" state of live capture).
struct Capture {
  std::vector<std::unique_ptr<tcp::TcpConnectionSniffer>> trackers;
  std::shared_ptr<api::checkin::State> pcapState;  // live capture: the first device's
  // What the aggregator still gets once a file or the helper's stream ended.
  std::chrono::seconds lastSecond{0};
};

Capture openCapture(const Settings& s, const tcp::TrackerConfig& config, Pipeline& pipe, Service& service,
                    std::shared_ptr<tcp::TrackerRegistry> registry) {
  // A capture file wins over the helper, and the helper over live devices. The first two give one
  // tracker and return early, without watchdog, packet statistics or pcapState.
  Capture c;
  if (!s.DumpFile.empty()) {
    log::Printf("creating %s sniffer agent for file: %s", s.Name, s.DumpFile);
    auto made = tcp::NewTracker(tcp::CaptureSource::File(s.DumpFile, s.Binding), config);
    if (!made) log::Fatalf("error creating sniffer: %s", made.message());
    c.trackers.push_back(std::move(made.value()));
    // One period of the one-second ticker; dry-run has no aggregator to wait for.
    c.lastSecond = std::chrono::seconds(s.DryRun ? 0 : 1);
    return c;
  }
  if (!s.PcapHelper.empty()) {
    log::Printf("creating %s sniffer agent with pcap helper: %s", s.Name, s.PcapHelper);
    tcp::Netdevice any = tcp::DenormalizeBindings(s.Binding, s.Ipv6Enabled, true, "any");
    // The helper's end shuts the agent down as a signal would.
    auto made = tcp::NewTracker(tcp::CaptureSource::Helper(s.PcapHelper, any, [] { core::SelfInterrupt(); }), config);
    if (!made) log::Fatalf("error running helper: %s", made.message());
    c.trackers.push_back(std::move(made.value()));
    c.lastSecond = std::chrono::seconds(1);
    return c;
  }
  std::string ipv6Error;
  c.trackers = openDevices(s, config, ipv6Error);
  if (!c.trackers.empty()) {
    // The state is started only when there is a tracker to report on. With none, pcapState stays
    // null and runCapture skips its Exit.
    auto pcap = service.checkins->Start("Pcap");
    pipe.queryMetrics->MirrorCheckin(*pcap);
    c.pcapState = pcap;
    startWatchdog(s, registry, service, pcap, pipe.WatchdogQuit());
  }
  for (std::size_t k = 0; k < c.trackers.size(); ++k) pipe.StartPacketStats(*c.trackers[k], registry, k == 0);
  if (!ipv6Error.empty()) {
    // Sent from a task of its own, so a slow service does not hold up the start of capture.
    core::Go("ipv6Event", [client = service.client, host = s.HostId, name = s.Name, ipv6Error] {
      const api::Event e = agentEvent(host, "IPv6 capture failed", "warn",
                                       log::Sprintf("could not sniff IPv6 traffic on %s: %s", name, ipv6Error));
      if (auto r = client->Events().Create(e); !r.ok()) log::Warnf("could not send event: %s", r.Err.message());
    });
  }
  return c;
}

// Every tracker but the last runs in a task of its own; the last on this
// one. When one tracker's capture ends every tracker is told to stop. A task
// of another device that outlives the shutdown by ten seconds ends the
// process itself, so a hung shutdown cannot keep it alive. Returns once the
// trackers of every device ran.
void runCapture(Capture& c, Pipeline& pipe, Service& service, int maxConn) {
  auto& trackers = c.trackers;
  // One slot for each tracker, which is more than there are senders, so Send does not block a task
  // whose capture has ended.
  auto othersRan = std::make_shared<core::Channel<int>>(trackers.size());
  // Written as k + 1 < size(), because size() - 1 would wrap round for an empty list.
  for (std::size_t k = 0; k + 1 < trackers.size(); ++k) {
    // The trackers stay owned by `c`. The task uses `t` only until Run returns, before it reports
    // on othersRan; after that it needs just its own copy of `device`, as the trackers may be
    // gone.
    tcp::TcpConnectionSniffer* t = trackers[k].get();
    const std::string device = t->DeviceName();
    auto sub = pipe.Ticker().DrySubscribe("sniffer.Run." + device);
    core::Go("sniffer.Run." + device, [t, maxConn, sub, device, othersRan] {
      t->Run(maxConn);
      sub->Unsubscribe();
      othersRan->Send(1);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      log::Println("Forcing exit from", device, "sniffer");
      std::fflush(nullptr);
      std::_Exit(0);
    });
  }
  if (!trackers.empty()) {
    service.checkins->Update("sniffer.Run", api::checkin::kStarted, "");
    auto sub = pipe.Ticker().DrySubscribe("sniffer.Run." + trackers.back()->DeviceName());
    trackers.back()->Run(maxConn);
    service.checkins->Update("sniffer.Run", api::checkin::kExited, "");
    sub->Unsubscribe();
  }
  // The decoders of every device are done before their queues close.
  for (std::size_t k = 0; k + 1 < trackers.size(); ++k) othersRan->Recv();
  // The pipeline still runs during this pause, so its one-second tasks can get a last tick before
  // Shutdown closes the queues. It is zero for live capture.
  std::this_thread::sleep_for(c.lastSecond);
  if (c.pcapState) c.pcapState->Exit();
}

}  // namespace

void RunSnifferAgent(bool /*measureSetupLatency*/, std::shared_ptr<tcp::TrackerRegistry> registry, Service& service,
                     SignalShutdown& shutdown) {
  Settings& s = Current();
  // Comes first, so a second instance ends before it has logged a start line or told the service
  // anything.
  lockProcess(s);
  logStartLine(s);
  completeService(s, service);
  auto mainDone = std::make_shared<core::Channel<int>>(0);
  // Closes mainDone on any way out of the function, an exception included. Being declared before
  // `pipe` and `capture`, it is destroyed after them, so a signal's clean-up goes on calling
  // StopAll until both are gone.
  struct CloseOnReturn {
    std::shared_ptr<core::Channel<int>> ch;
    ~CloseOnReturn() { ch->Close(); }
  } closeMainDone{mainDone};
  armSignalShutdown(s, service, shutdown, registry, mainDone);
  if (s.FetchConfig) reportConfig(s, *service.client);
  // Name, version and client are set before the first Send below and before Pipeline starts its
  // check-in states.
  service.checkins->Setup(s.Name, s.Version, "", service.client);
  if (!s.DryRun) {
    service.checkins->Send(s.HostId);
    api::checkin::SendStartupEvent(*service.client, s.HostId, s.Name, s.Version);
  }
  if (!s.Profiling.empty()) startProfiler(s, service);

  // The tasks from the decoders to the aggregator, the service and the
  // metrics agent, with their queues (see Pipeline).
  auto totals = std::make_shared<CaptureTotals>();
  // Made before the Pipeline, whose digest tracker takes its levels; the handler factory below
  // gets the same object.
  auto decoderConfig = ConfigureDecoder();
  Pipeline pipe(s, totals, service, decoderConfig);
  pipe.StartServiceTasks();

  // Decoded events go into queues that Pipeline's tasks are already reading, so nothing piles up
  // unread when the first tracker runs.
  const tcp::TcpConnectionHandlerFactory factory = mongo::NewMongoHandlerFactory(pipe.queryEvents, decoderConfig);
  Capture capture = openCapture(s, trackerConfig(s, factory, pipe.connEvents, registry), pipe, service, registry);
  runCapture(capture, pipe, service, static_cast<int>(s.MaxConn));

  // The exit guard keeps a copy of this lambda, and with it the reference, for about four seconds;
  // `shutdown` must live that long unless the process ends first.
  pipe.Shutdown([&shutdown] { return shutdown.InProgress(); });
  // Printed after Shutdown, when the counting tasks have been joined. `totals` is one object for
  // the whole run, so with two devices both summaries show the same event counts beside their own
  // frame counts.
  for (auto& t : capture.trackers) printSummary(*t, *totals);
  log::Printf("%s version %s exiting main", s.Name, s.Version);
}

}  // namespace qz::agent
