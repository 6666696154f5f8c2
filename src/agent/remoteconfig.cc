/*
 * Answers with an empty map and contacts nothing, so merging the result changes no option; the
 * token is ignored and the other arguments only reach a debug line.
 */
#include "agent/remoteconfig.h"

#include "log/log.h"

namespace qz::agent {

core::Result<std::map<std::string, std::string>> FetchAgentConfig(const std::string& apiBase,
                                                                  const std::string& /*apiToken*/,
                                                                  std::uint64_t hostId, const std::string& agent) {
  log::Debugf("no service client in this build: no stored configuration for %s on host %d from %s", agent, hostId,
              apiBase);
  return std::map<std::string, std::string>{};
}

}  // namespace qz::agent
