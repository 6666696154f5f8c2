// Small helpers shared by the agents' links: origin tags, path parts, the
// well-known query ids and a background name resolver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/sync.h"
#include "core/task.h"

namespace qz::ipc {

// The host part of an origin tag, as a metric name component: surrounding
// blanks and matching quotes removed (repeatedly), then "[v6]:port" → "v6"
// and "host:port" → "host".
std::string ScrubOriginTag(std::string_view text);

// `path` with the first occurrence of `part` replaced by `replacement`, then
// cleaned as a slash-separated path; unchanged when `part` is empty or
// absent.
std::string ReplacePathPart(const std::string& path, const std::string& part, const std::string& replacement);
// ReplacePathPart on each element; an absent list stays absent.
std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             const std::string& part, const std::string& replacement);
// Repeated slashes collapsed, "." and ".." resolved, no trailing slash; "."
// for an empty result.
std::string CleanPath(const std::string& path);

// Ids of texts every agent knows (the digest id of each text).
struct WellKnownQueryIds {
  std::uint64_t UnknownPreparedStatement;  // "unknown prepared statement"
  std::uint64_t Login;                     // "login"
  std::uint64_t MalformedQuery;            // "malformed query"
  std::uint64_t Empty;                     // ""
};
// Computed once, on first use.
const WellKnownQueryIds& WellKnownIds();

// Resolves host names in the background and remembers the answers: 4 bytes
// for IPv4 (also when the resolver gave it in IPv6 form), 16 for IPv6, none
// for a failed lookup. The cache starts over every `resetEvery`.
class Resolver {
 public:
  static constexpr std::size_t kQueueCapacity = 256;
  explicit Resolver(std::chrono::nanoseconds resetEvery = std::chrono::minutes(30));
  // Stops the worker (a lookup in progress finishes first).
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Queues a name; false when the queue is full or the resolver stopped.
  bool Request(const std::string& host);
  // The stored answer: nullopt when the name was not resolved (yet); an
  // empty address when the lookup failed.
  std::optional<std::string> Lookup(const std::string& host) const;

 private:
  void run();

  const std::chrono::nanoseconds resetEvery_;
  core::Channel<std::string> names_{kQueueCapacity};
  mutable core::Mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_ QZ_GUARDED_BY(mu_);
  core::Task worker_;
};

}  // namespace qz::ipc
