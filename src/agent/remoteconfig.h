// The agent's settings stored with the monitoring service, fetched at
// start-up when "fetch-config" is on and applied below every local source.
//
// This build has no service client yet: the fetch finds nothing, so the
// local sources alone decide. Start-up thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/result.h"

namespace qz::agent {

// Option name → value text stored for (hostId, agent).
core::Result<std::map<std::string, std::string>> FetchAgentConfig(const std::string& apiBase,
                                                                  const std::string& apiToken,
                                                                  std::uint64_t hostId, const std::string& agent);

}  // namespace qz::agent
