/*
 * Turns the API client's running totals into one sample per tick, mixing cumulative per-agent
 * values with increments under the shared "agents.all" names.
 */
#include "agent/apitraffic.h"

#include <chrono>

#include "api/checkin.h"
#include "mongo/digest.h"

namespace qz::agent {

telemetry::Sample ApiTrafficSample(const api::Stats& now, api::Stats& prev, std::uint64_t hostId,
                                   const std::string& scrubbedAgentName, std::uint32_t ts) {
  telemetry::Sample s;
  s.Host = hostId;
  s.Ts = ts;
  const std::string a = "agents." + scrubbedAgentName + ".api.";
  s.Add(a + "total.req_count", static_cast<double>(now.Requests), telemetry::kCumulative);
  s.Add(a + "total.bytes_sent", static_cast<double>(now.BytesSent), telemetry::kCumulative);
  // With 100 in prev and 150 now, this adds 50 and moves prev to 150; an unchanged total adds
  // nothing.
  if (now.BytesSent > prev.BytesSent) {
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(now.BytesSent - prev.BytesSent), telemetry::kCounter);
    prev.BytesSent = now.BytesSent;
  }
  if (now.Requests > prev.Requests) {
    s.Add("agents.all.api.total.req_count", static_cast<double>(now.Requests - prev.Requests), telemetry::kCounter);
    prev.Requests = now.Requests;
  }
  // Areas are sent as running totals only, so prev plays no part; the area is scrubbed here, while
  // the agent name arrives already scrubbed.
  for (const auto& [area, bytes] : now.BytesByArea) {
    s.Add(a + mongo::ScrubMetricNameComponent(area) + ".bytes_sent", static_cast<double>(bytes),
          telemetry::kCumulative);
  }
  return s;
}

void GetApiTraffic(core::Channel<telemetry::Sample>& out, std::uint64_t hostId, const std::string& scrubbedAgentName,
                   core::Channel<core::polytick::Tick>& ticks, const api::ClientRegistry& clients,
                   api::checkin::State& state) {
  // Lives across ticks and starts fresh, so the first increments cover everything counted before
  // the first tick.
  api::Stats prev;
  while (auto t = ticks.Recv()) {
    // Whole seconds, fraction dropped: 1999 ms gives 1.
    const auto ts = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
    out.Send(ApiTrafficSample(clients.GetStats(), prev, hostId, scrubbedAgentName, ts));
    state.Ok();
  }
}

}  // namespace qz::agent
