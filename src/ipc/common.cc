/*
 * Brings tags and paths into a normal form, keeps a few fixed digest ids and resolves host names
 * away from the caller's thread. ScrubOriginTag strips quotes before it picks the part to scrub,
 * and a path replacement ends in CleanPath. In Resolver, Request queues a name, one worker
 * resolves it and stores the answer under mu_, and Lookup reads it from there. A caller therefore
 * asks first and looks later.
 */
#include "ipc/common.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "mongo/digest.h"

namespace qz::ipc {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view unquoteTrim(std::string_view s) {
  for (;;) {
    const std::size_t before = s.size();
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    // Two characters are needed so that a lone quote is not taken as its own pair. One layer comes
    // off per round: "'a'" becomes 'a' and then a.
    if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
      s = s.substr(1, s.size() - 2);
    }
    if (s.size() == before) return s;
  }
}

}  // namespace

std::string ScrubOriginTag(std::string_view text) {
  std::string_view s = unquoteTrim(text);
  if (s.empty()) return std::string(s);
  const std::size_t close = s.find(']');
  if (s.front() == '[' && close != std::string_view::npos && close > 0) {
    // "[::1]:27017" gives ::1, so colons inside the brackets do not cut the address; "db1:27017"
    // takes the branch below and gives db1.
    s = s.substr(1, close - 1);
  } else if (const std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  return mongo::ScrubMetricNameComponent(s);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "/a/../../b" drops the second ".." at the root and gives "/b", while "a/../../b" keeps it
      // and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Replaces the first textual match only, which may begin or end inside a path element. Without a
// match the path comes back as it was, not cleaned.
std::string ReplacePathPart(const std::string& path, const std::string& part, const std::string& replacement) {
  if (part.empty()) return path;
  const auto at = path.find(part);
  if (at == std::string::npos) return path;
  std::string out = path;
  out.replace(at, part.size(), replacement);
  return CleanPath(out);
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             const std::string& part, const std::string& replacement) {
  if (!paths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const auto& p : *paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

const WellKnownQueryIds& WellKnownIds() {
  static const WellKnownQueryIds ids{mongo::DigestId("unknown prepared statement"), mongo::DigestId("login"),
                                     mongo::DigestId("malformed query"), mongo::DigestId("")};
  return ids;
}

Resolver::Resolver(std::chrono::nanoseconds resetEvery)
    : resetEvery_(resetEvery), worker_("resolver", [this] { run(); }) {}

Resolver::~Resolver() {
  // Closing the queue is what makes run() return; joining first would wait forever. The join also
  // waits for a getaddrinfo call in progress.
  names_.Close();
  worker_.Join();
}

bool Resolver::Request(const std::string& host) { return names_.TrySend(host) == core::SendStatus::kOk; }

// An empty string means that the name was tried and gave no address; nullopt means no answer since
// the last reset.
std::optional<std::string> Resolver::Lookup(const std::string& host) const {
  core::MutexLock l(mu_);
  auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Resolver::run() {
  auto nextReset = std::chrono::steady_clock::now() + resetEvery_;
  for (;;) {
    std::string host;
    const auto st = names_.RecvUntil(host, nextReset);
    if (st == core::RecvStatus::kClosed) return;
    // Checked after a received name as well as after a timeout, so steady requests cannot put off
    // the reset. Clearing comes before the lookup, so the new answer survives it.
    if (std::chrono::steady_clock::now() >= nextReset) {
      core::MutexLock l(mu_);
      cache_.clear();
      nextReset = std::chrono::steady_clock::now() + resetEvery_;
    }
    if (st != core::RecvStatus::kOk) continue;

    std::string addr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Runs without mu_, so a slow name server does not block Lookup.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      if (res->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        addr.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      } else if (res->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
        const auto* b = reinterpret_cast<const char*>(&sin6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
          addr.assign(b + 12, 4);
        } else {
          addr.assign(b, 16);
        }
      }
    }
    if (res) ::freeaddrinfo(res);
    core::MutexLock l(mu_);
    cache_[host] = std::move(addr);
  }
}

}  // namespace qz::ipc
