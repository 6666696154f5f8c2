// The transport task: Samples from the telemetry channel to the local
// aggregator agent.
//
// SendToAggregator (the entry) probes the configured endpoints in order,
// picks the first that accepts a write and runs a sender on it until the
// sample channel is closed. The binary sender packs observations into
// messages (7735 bytes on a unix stream, 508-byte datagrams over UDP, paced
// within each second); the text sender writes lines in datagrams. Every
// sender counts what it sent, logs the counters every 600 s and once more on
// exit, closes its client and, when a done channel is given, sends one value
// on it as its last act.
//
// One task runs the entry and its sender; producers only put samples on the
// channel (and close it at shutdown). Write failures never stop a sender:
// they are counted and the message is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "telemetry/client.h"
#include "telemetry/sample.h"

namespace qz::telemetry {

// agentMetricName is the already-scrubbed agent name used in metric names
// ("qz_mongo_query"); empty = no metrics_sent specimen. Returns once the
// samples channel is closed, or at once with the error "No valid aggregator
// URIs" (kUnavailable) when no endpoint took a probe within 4 s: the agent
// treats that as fatal.
core::Status SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentMetricName,
                      core::Channel<Sample>& samples, core::Channel<int>* done);

// Binary sender on one endpoint: the paced packet path for a UDP endpoint,
// the stream path for a unix socket. A client that cannot be made is the
// error "unable to create client for <uri>: <why>" (kUnavailable).
core::Status SendGobsToAggregator(core::Channel<Sample>& samples, core::Channel<int>* done, const std::string& uri,
                                  const std::string& agentMetricName);

// Text sender on one endpoint; it needs a datagram endpoint (a unix socket is
// a programming error: core::Panic).
core::Status SendToAggregator(core::Channel<Sample>& samples, core::Channel<int>* done, const std::string& uri,
                              const std::string& agentMetricName);

// ---- Building blocks of the senders, open to tests.

struct SendCounters {
  std::uint64_t metrics = 0;
  std::uint64_t bytes = 0;
  std::uint64_t writes = 0;
  std::uint64_t writeErrors = 0;
  std::string lastError;  // empty: none

  // "<fn>(<uri>)[ (exiting)]: cntMetrics=... (last error: ...)".
  std::string Line(const std::string& fn, const std::string& uri, bool exiting) const;
  void Reset() { *this = SendCounters{}; }
};

// Sends one readied sample as binary messages of at most buf.size() bytes,
// one Write each. `obs` is scratch storage reused between calls.
void sendSampleBinary(Client& c, const Sample& s, std::span<std::uint8_t> buf, std::vector<Observation>& obs,
                      SendCounters& cnt);

// Sends one readied sample as text lines in datagrams; `buf` and `obs` are
// scratch storage reused between calls.
void sendSampleText(Client& c, const Sample& s, std::string& buf, std::vector<Observation>& obs, SendCounters& cnt);

// Pacing of the packet path. Samples of the current second are held and
// spread over the first 725 ms of the second in 29 ms ticks, so that the
// burst of one-second samples the producers emit together does not reach the
// aggregator as one burst of datagrams. Times are Unix nanoseconds, given by
// the caller; every call appends the samples to send now, in order, to `out`.
//
// Release rule of a tick before 725 ms: the points sent this second may grow
// to
//     limit = sent + min(cap, W * estimate - sent)
// where W = (ns - 29 ms) / 725 ms is the real fraction of the window elapsed,
// estimate the smoothed points per second, and cap = (floor(3 * estimate) +
// 25) / 50 (integer division; about 1.5 times an even share of the 25 ticks).
// Samples leave from the front until the points sent reach the limit, at
// least one per tick. So the release follows a linear ramp towards the
// estimate, never more than cap points ahead of the previous tick; what is
// left at 725 ms goes at once.
class PacketPacer {
 public:
  static constexpr std::int64_t kTickNs = 29'000'000;
  static constexpr std::int64_t kWindowNs = 725'000'000;

  // A sample whose second is earlier than now's is due at once; one of the
  // current second waits until 725 ms (or a tick releases it); at 725 ms or
  // later all pending samples go, then this one, and the estimate learns
  // from the points queued since it last did.
  void Receive(Sample s, std::int64_t nowNs, std::vector<Sample>& out);
  void Tick(std::int64_t nowNs, std::vector<Sample>& out);
  // Everything still pending (the channel closed).
  void Flush(std::vector<Sample>& out);

  // The points the sent count may reach on a tick (see above).
  static double ReleaseLimit(std::size_t sent, double estimate, double w);

  std::size_t Pending() const { return pending_.size(); }
  double Estimate() const { return estimate_; }

 private:
  void releaseAll(std::vector<Sample>& out);

  std::deque<Sample> pending_;
  std::size_t pendingPoints_ = 0;  // queued since the estimate last learned
  std::size_t sentThisSecond_ = 0;
  double estimate_ = 100;  // points per second
};

// Endpoint probing of the entry. The defaults are the agent's; tests shorten
// them and may stand in for the client maker.
struct ProbeOptions {
  std::chrono::milliseconds budget{4000};  // shared by all endpoints
  std::chrono::milliseconds retry{300};
  std::function<core::Result<std::unique_ptr<Client>>(const std::string& uri)> newClient;  // empty: NewClient("auto", uri)
};

// The first endpoint that takes an empty write, or none.
std::optional<std::string> ChooseEndpoint(const std::vector<std::string>& uris, const ProbeOptions& opt);

core::Status SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentMetricName,
                              core::Channel<Sample>& samples, core::Channel<int>* done, const ProbeOptions& opt);

}  // namespace qz::telemetry
