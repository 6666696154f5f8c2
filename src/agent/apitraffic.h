// The agent's own traffic to the monitoring service as metrics: requests
// and bytes sent, in all and per API area, once per tick.
#pragma once

#include <cstdint>
#include <string>

#include "api/client.h"
#include "core/channel.h"
#include "core/polytick.h"
#include "telemetry/sample.h"

namespace qz::api::checkin {
class State;
}

namespace qz::agent {

// One tick's sample from the totals `now`; `prev` holds what the last
// differences were taken from and is moved on when they grow.
telemetry::Sample ApiTrafficSample(const api::Stats& now, api::Stats& prev, std::uint64_t hostId,
                                   const std::string& scrubbedAgentName, std::uint32_t ts);

// The task: a sample per tick until the ticks end, the check-in OK after
// each.
void GetApiTraffic(core::Channel<telemetry::Sample>& out, std::uint64_t hostId, const std::string& scrubbedAgentName,
                   core::Channel<core::polytick::Tick>& ticks, const api::ClientRegistry& clients,
                   api::checkin::State& state);

}  // namespace qz::agent
