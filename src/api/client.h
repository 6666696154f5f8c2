// The agent's client of the monitoring service's REST API.
//
// One Client is made at start-up with the account's API token and shared by
// every task: it may run several requests at once. Every request goes
// through one routine: the body record as JSON, gzip-compressed; the fixed
// headers; redirects refused; at most 60 seconds; an HTTP status above 299
// is an error; a JSON answer decoded into the caller's target; requests and
// bytes sent counted per API area. In read-only mode ("dry-run") only GET
// and HEAD leave the process. Requests never run on the capture thread.
//
// The token goes into the Authorization header and nowhere else: no log
// line, error or listing shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/result.h"
#include "core/sync.h"

namespace qz::net {
class Transport;
}

namespace qz::api {

// `in` compressed whole as one gzip member at zlib's `level` (-1: its
// default).
core::Result<std::string> GzipAll(std::string_view in, int level);

// The client's version, sent in the User-Agent header.
inline constexpr const char* kClientVersion = "v0.2.4";
inline constexpr const char* kUserAgent = "qz-api-client/v0.2.4";
inline constexpr const char* kApiVersion = "v2";
// Answers larger than this are refused: the service never sends more.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// What the service answered.
struct ApiResponse {
  long StatusCode = 0;
  std::string Status;                         // code and reason phrase: "404 Not Found"
  std::map<std::string, std::string> Header;  // names lower-cased
  std::int64_t ContentLength = -1;            // -1: not declared
};

// The outcome of one request: the response when there was one (also with an
// error, for a status error), and the error.
struct Reply {
  std::optional<ApiResponse> Response;
  core::Status Err;
  bool ok() const { return Err.ok(); }
};

// One request as the HTTP layer sees it, and its answer; tests replace the
// HTTP layer with a function of this shape.
struct HttpRequest {
  std::string Method;
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;  // in sending order
  std::string Body;
};
struct HttpAnswer {
  ApiResponse Response;
  std::string Body;
};
using RoundTripper = std::function<core::Result<HttpAnswer>(const HttpRequest&)>;

// Requests issued and request-body bytes sent, in all and per API area (the
// first path segment: "hosts", "events", "queries").
struct Stats {
  std::uint64_t Requests = 0;
  std::uint64_t BytesSent = 0;
  std::map<std::string, std::uint64_t> BytesByArea;
};

class Client;

// Every client of the process, for the agent's own API traffic metrics.
// Append-only.
class ClientRegistry {
 public:
  void Add(std::shared_ptr<const Client> c);
  // Sums over every client.
  Stats GetStats() const;

 private:
  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<const Client>> clients_ QZ_GUARDED_BY(mu_);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `apiRoot` is the value of "api-uri" (the service's API root URL);
  // requests go to apiRoot + "/v2" + path. `transport` chooses proxies and
  // trusted roots (null: direct, the system's roots). The client is added
  // to `registry` when one is given.
  static std::shared_ptr<Client> New(std::string apiRoot, std::string token,
                                     std::shared_ptr<const net::Transport> transport = nullptr,
                                     ClientRegistry* registry = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetCompressionLevel(int level);
  void SetGzip(bool on);
  void SetReadOnly(bool on);
  bool ReadOnly() const;
  // The bound on a whole request; 60 seconds unless changed.
  void SetTimeout(std::chrono::milliseconds t);
  // Where unexpected answers are reported (one line per call); none by default.
  void SetLog(std::function<void(const std::string&)> warn);
  // Replaces the HTTP layer (tests).
  void SetRoundTripper(RoundTripper rt);

  // Headers added to every request, the fixed ones included.
  std::map<std::string, std::string> Headers() const;
  const std::string& ApiRoot() const { return apiRoot_; }

  Stats GetStats() const;

  // The endpoints this agent uses, grouped as the service groups them.
  class AgentsService {
   public:
    Reply CheckIn(std::uint64_t host, const std::string& agent, const AgentStatus& status);
    Reply PublishFeatures(std::uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features);
    // Option name → value text stored with the service; an empty answer is
    // an empty map.
    Reply GetConfig(std::uint64_t host, const std::string& agent, std::map<std::string, std::string>& out);
    // Options named "secret-…" or marked sensitive are sent as "secret"
    // when they have a value.
    Reply ReportConfig(std::uint64_t host, const std::string& agent, const std::map<std::string, ConfigElem>& elements);
    Reply SendProfile(std::uint64_t host, const std::string& agent, const std::string& name, const std::string& data);

   private:
    friend class Client;
    explicit AgentsService(Client& c) : c_(c) {}
    Client& c_;
  };
  class EventsService {
   public:
    // An empty Group is sent as "system".
    Reply Create(Event event);

   private:
    friend class Client;
    explicit EventsService(Client& c) : c_(c) {}
    Client& c_;
  };
  class QueriesService {
   public:
    Reply BulkCreate(const std::vector<Query>& queries);

   private:
    friend class Client;
    explicit QueriesService(Client& c) : c_(c) {}
    Client& c_;
  };
  AgentsService& Agents() { return agents_; }
  EventsService& Events() { return events_; }
  QueriesService& Queries() { return queries_; }

  // The one request routine. `body` null: no body. `target` null: the
  // answer is not decoded (and an unexpected one is reported).
  Reply Request(const std::string& method, const std::string& path, const std::map<std::string, std::string>& params,
                const Json* body, const std::function<core::Status(const Json&)>& target);

 private:
  Client(std::string apiRoot, std::string token, std::shared_ptr<const net::Transport> transport);
  struct Pool;

  const std::string apiRoot_;
  const std::string token_;
  const std::shared_ptr<const net::Transport> transport_;
  std::unique_ptr<Pool> pool_;  // reusable connections

  mutable core::Mutex mu_;  // settings
  bool gzip_ QZ_GUARDED_BY(mu_) = true;
  int compressionLevel_ QZ_GUARDED_BY(mu_) = -1;
  bool readOnly_ QZ_GUARDED_BY(mu_) = false;
  std::chrono::milliseconds timeout_ QZ_GUARDED_BY(mu_) = std::chrono::seconds(60);
  std::function<void(const std::string&)> log_ QZ_GUARDED_BY(mu_);
  RoundTripper roundTripper_ QZ_GUARDED_BY(mu_);

  mutable core::Mutex statsMu_;
  std::map<std::string, std::uint64_t> bytesSent_ QZ_GUARDED_BY(statsMu_);
  std::uint64_t requestCount_ QZ_GUARDED_BY(statsMu_) = 0;

  AgentsService agents_{*this};
  EventsService events_{*this};
  QueriesService queries_{*this};
};

// The value ReportConfig sends for an option: "secret" in place of a
// non-empty value of an option named "secret-…" or marked sensitive.
ConfigElem MaskedConfigElem(const std::string& name, const ConfigElem& e);

// The API area of a path for the statistics: its first segment, or "_".
std::string ApiArea(const std::string& path);

}  // namespace qz::api
