/*
 * Sends JSON requests to the service and turns each outcome into a Reply holding the answer, an
 * error or both. The service methods build a path and body and end in Client::Request, which
 * copies the settings, encodes the body and passes the request to the installed round tripper or,
 * on a pooled libcurl handle, to perform. There onHeader and onBody collect the answer, which
 * Request then checks, decodes for the caller's target and counts. Settings and counters have a
 * mutex each, and neither is held during a transfer, so requests can run side by side.
 */
#include "api/client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>

#include "core/duration.h"
#include "log/log.h"
#include "net/transport.h"

namespace qz::api {

using core::Error;
using core::Status;

namespace {

// Fills in when the status line carries no reason text, as in HTTP/2.
const char* reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}


// Form-style encoding for query parameters: "a b+c" becomes "a+b%2Bc". The loop variable is
// unsigned because isalnum and the table index both need a value that is not negative.
std::string urlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

core::Result<std::string> GzipAll(std::string_view in, int level) {
  // zlib counts input in a uInt, so a larger size would be cut short by the cast below.
  if (in.size() > UINT_MAX) return Error(core::Code::kOutOfRange, "gzip: input too large");
  z_stream z{};
  // 15 is the largest window, and the added 16 asks for a gzip wrapper in place of zlib's own.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error(core::Code::kInvalidArgument, "gzip: invalid compression level " + std::to_string(level));
  }
  // deflateBound gives the worst-case size for this stream, so a single deflate call with Z_FINISH
  // can complete; any result but Z_STREAM_END is therefore a failure.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error(core::Code::kInternal, "gzip: compression failed");
  out.resize(n);
  return out;
}

// Idle libcurl handles: each keeps its connection to the service open
// between requests, so one busy task reuses one connection.
struct Client::Pool {
  core::Mutex mu;
  std::vector<CURL*> idle QZ_GUARDED_BY(mu);

  // Takes the handle returned last, whose connection has been idle for the shortest time. It
  // leaves the list while in use, since a libcurl handle must not serve two threads at once. A
  // null from curl_easy_init is left for Request to check.
  CURL* Take() {
    {
      core::MutexLock l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    core::MutexLock l(mu);
    idle.push_back(h);
  }
  // Frees the idle handles; one still taken is not in the list, so a Client has to outlive its
  // requests.
  ~Pool() {
    core::MutexLock l(mu);
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

namespace {

struct Transfer {
  ApiResponse response;
  std::string body;
  bool tooBig = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  // The limit is on bytes after inflation, because libcurl decodes before it calls here. Checking
  // before the append keeps the body within kMaxAnswerBytes, and tooBig lets perform tell this
  // abort from other write errors.
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->tooBig = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim answer): start over.
    t->response.Header.clear();
    // From "HTTP/1.1 404 Not Found" this keeps "Not Found"; a line that ends after the code gives
    // an empty text, which perform fills in.
    const auto sp = line.find(' ');
    const auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
    t->response.Status = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names ignore case in HTTP; lower case lets perform find "content-encoding" however it
    // was sent.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    t->response.Header[name] = value;
  }
  return len;
}

}  // namespace

Client::Client(std::string apiRoot, std::string token, std::shared_ptr<const net::Transport> transport)
    : apiRoot_(std::move(apiRoot)), token_(std::move(token)), transport_(std::move(transport)),
      pool_(std::make_unique<Pool>()) {
  // libcurl needs its global set-up before a handle is made. A local static runs once, even with
  // clients being built on several threads.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
}

// Defined here because Pool is complete in this file, as deleting it through unique_ptr requires.
Client::~Client() = default;

std::shared_ptr<Client> Client::New(std::string apiRoot, std::string token,
                                    std::shared_ptr<const net::Transport> transport, ClientRegistry* registry) {
  while (!apiRoot.empty() && apiRoot.back() == '/') apiRoot.pop_back();
  std::shared_ptr<Client> c(new Client(std::move(apiRoot), std::move(token), std::move(transport)));
  if (registry) registry->Add(c);
  return c;
}

// The level is not checked here: a bad one fails in GzipAll at the next compressed request. Like
// the other settings it applies from the next Request on, since each request works on a copy.
void Client::SetCompressionLevel(int level) {
  core::MutexLock l(mu_);
  compressionLevel_ = level;
}
void Client::SetGzip(bool on) {
  core::MutexLock l(mu_);
  gzip_ = on;
}
void Client::SetReadOnly(bool on) {
  core::MutexLock l(mu_);
  readOnly_ = on;
}
void Client::SetTimeout(std::chrono::milliseconds t) {
  core::MutexLock l(mu_);
  timeout_ = t;
}
bool Client::ReadOnly() const {
  core::MutexLock l(mu_);
  return readOnly_;
}
void Client::SetLog(std::function<void(const std::string&)> warn) {
  core::MutexLock l(mu_);
  log_ = std::move(warn);
}
// An empty function switches back to libcurl. A round tripper gets the request alone, without the
// time-out.
void Client::SetRoundTripper(RoundTripper rt) {
  core::MutexLock l(mu_);
  roundTripper_ = std::move(rt);
}

std::map<std::string, std::string> Client::Headers() const {
  return {{"Accept", "application/json"},
          {"Authorization", "Bearer " + token_},
          {"Cache-Control", "no-cache, no-store"},
          {"Pragma", "no-cache"},
          {"User-Agent", kUserAgent}};
}

Stats Client::GetStats() const {
  core::MutexLock l(statsMu_);
  Stats s;
  s.Requests = requestCount_;
  for (const auto& [area, n] : bytesSent_) s.BytesSent += n;
  s.BytesByArea = bytesSent_;
  return s;
}

void ClientRegistry::Add(std::shared_ptr<const Client> c) {
  core::MutexLock l(mu_);
  // The shared pointer keeps the client alive, so its counts stay in the totals after its owner
  // lets go.
  clients_.push_back(std::move(c));
}

Stats ClientRegistry::GetStats() const {
  core::MutexLock l(mu_);
  Stats total;
  for (const auto& c : clients_) {
    const Stats s = c->GetStats();
    total.Requests += s.Requests;
    total.BytesSent += s.BytesSent;
    for (const auto& [area, n] : s.BytesByArea) total.BytesByArea[area] += n;
  }
  return total;
}

// "/hosts/7/agents/a" gives "hosts" and "/queries?x=1" gives "queries"; a path with no first
// segment, such as "/", is counted under "_".
std::string ApiArea(const std::string& path) {
  if (path.empty() || path[0] != '/') return "_";
  const auto end = path.find_first_of("/?", 1);
  std::string first = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  return first.empty() ? "_" : first;
}

namespace {

// The HTTP layer over libcurl, on a pooled handle.
core::Result<HttpAnswer> perform(CURL* h, const net::Transport* transport, const HttpRequest& req,
                                 std::chrono::milliseconds timeout) {
  // Clears the previous request's options, including pointers into its stack frame, but keeps the
  // open connections that make pooling worthwhile.
  curl_easy_reset(h);
  net::DialContext dial;
  if (transport) {
    if (auto st = transport->Apply(h, req.Url, dial); !st) return st.error();
  } else {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(net::kDialTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // libcurl also inflates the answer, so onBody sees plain text.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" || !req.Body.empty()) {
    // Giving libcurl a body makes the request a POST, so the method is named outright. That is how
    // GetConfig's GET with a body stays a GET.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (!req.Body.empty() || (req.Method != "GET" && req.Method != "HEAD")) {
    // libcurl does not copy these bytes, so req must outlive the transfer. The size is given
    // because a gzip body can contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.Headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // the body goes at once, no round trip first
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  Transfer t;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  // The list is freed and errbuf is about to go out of scope, so the handle must not go back to
  // the pool pointing at them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  const std::string prefix = req.Method + " \"" + req.Url + "\": ";
  if (rc != CURLE_OK) {
    if (t.tooBig) {
      return Error(core::Code::kOutOfRange,
                   prefix + "answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes refused");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      log::Warnf("Cancelling request with uri %q", req.Url);
      log::Warnf("Request with uri %q successfully cancelled after %s", req.Url,
                 core::FormatDuration(std::chrono::steady_clock::now() - started));
    }
    // The most specific reason wins: the dialler's own, then libcurl's detailed text, then its
    // general one for the code.
    std::string why = !dial.error.empty() ? dial.error : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return Error(core::Code::kUnavailable, prefix + why);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.response.StatusCode = code;
  if (t.response.Status.empty()) t.response.Status = reasonPhrase(code);
  t.response.Status = std::to_string(code) + (t.response.Status.empty() ? "" : " " + t.response.Status);
  // An answer the HTTP layer inflated no longer has its declared length.
  const auto ce = t.response.Header.find("content-encoding");
  t.response.ContentLength = ce != t.response.Header.end() && ce->second == "gzip" ? -1 : length;
  return HttpAnswer{std::move(t.response), std::move(t.body)};
}

}  // namespace

Reply Client::Request(const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& params, const Json* body,
                      const std::function<Status(const Json&)>& target) {
  bool gzip, readOnly;
  int level;
  std::chrono::milliseconds timeout;
  std::function<void(const std::string&)> logWarn;
  RoundTripper rt;
  {
    // One locked copy gives the request settings that cannot change midway and leaves the lock
    // free during the transfer.
    core::MutexLock l(mu_);
    gzip = gzip_;
    readOnly = readOnly_;
    level = compressionLevel_;
    timeout = timeout_;
    logWarn = log_;
    rt = roundTripper_;
  }
  // A read-only client answers writes with a made-up 200: nothing is sent or counted, and target
  // is not called.
  if (readOnly && method != "GET" && method != "HEAD") {
    ApiResponse r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.ContentLength = 0;
    return Reply{r, {}};
  }

  HttpRequest req;
  req.Method = method;
  std::string contentEncoding;
  std::uint64_t bytes = 0;
  if (body) {
    std::string json = EncodeJson(*body);
    if (gzip) {
      auto z = GzipAll(json, level);
      if (!z) return Reply{std::nullopt, z.status()};
      req.Body = std::move(z).value();
      contentEncoding = "gzip";
    } else {
      req.Body = std::move(json) + "\n";
    }
    // Counted after compression, without the headers.
    bytes = req.Body.size();
  }

  std::string query;
  for (const auto& [k, v] : params) query += (query.empty() ? "?" : "&") + urlEncode(k) + "=" + urlEncode(v);
  req.Url = apiRoot_ + "/" + kApiVersion + path + query;
  for (const auto& [name, value] : Headers()) req.Headers.emplace_back(name, value);
  req.Headers.emplace_back("Content-Type", "application/json");
  if (!contentEncoding.empty()) req.Headers.emplace_back("Content-Encoding", contentEncoding);

  core::Result<HttpAnswer> answer = Error("HTTP nil response");
  if (rt) {
    answer = rt(req);
  } else {
    CURL* h = pool_->Take();
    if (!h) {
      answer = Error(core::Code::kInternal, "HTTP client: cannot make a handle");
    } else {
      answer = perform(h, transport_.get(), req, timeout);
      pool_->Give(h);
    }
  }

  Reply reply;
  std::string answerBody;
  bool decoded = false;
  if (!answer) {
    // An Err without a Response means there was no HTTP answer; a bad status code sets both.
    reply.Err = answer.status();
  } else {
    reply.Response = answer->Response;
    answerBody = std::move(answer->Body);
    const ApiResponse& r = *reply.Response;
    if (isRedirect(r.StatusCode)) {
      reply.Err = Error(core::Code::kFailedPrecondition,
                        method + " \"" + req.Url + "\": api-client does not follow HTTP redirects");
    } else if (r.StatusCode > 299) {
      // The body's length is always known here: it is what was sent.
      const std::uint64_t n = bytes;
      reply.Err = Error(core::Code::kUnavailable, log::Sprintf("HTTP Status Code: %s [sending %d bytes]", r.Status,
                                                               static_cast<unsigned long long>(n)));
    }
    // target also runs on error answers, but a decoding failure does not replace the status error
    // set above. An answer declared empty is skipped.
    if (target && r.ContentLength != 0 && method != "HEAD") {
      decoded = true;
      if (answerBody.empty() && r.ContentLength < 0) {
        // An empty answer of unknown length decodes to nothing.
      } else {
        Status st;
        try {
          st = target(Json::parse(answerBody));
        } catch (const Json::exception& e) {
          st = Error(core::Code::kDataLoss, std::string("decoding the answer: ") + e.what());
        }
        if (!st && reply.Err.ok()) reply.Err = st;
      }
    }
  }

  {
    core::MutexLock l(statsMu_);
    // Failed requests count as well, with the bytes they were to send.
    ++requestCount_;
    if (bytes > 0) bytesSent_[ApiArea(path)] += bytes;
  }

  // Warns of a body that came with a success but that no target took. At most 50 bytes are shown,
  // with unprintable ones as dots, while the number in brackets is the full size.
  if (reply.Err.ok() && !decoded && logWarn && !answerBody.empty()) {
    std::string head = answerBody.substr(0, 50);
    for (char& c : head) {
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    }
    logWarn(log::Sprintf("%s %s unexpected payload[%d] %q", method, path, static_cast<int>(answerBody.size()), head));
  }
  return reply;
}

ConfigElem MaskedConfigElem(const std::string& name, const ConfigElem& e) {
  ConfigElem out = e;
  // A name such as "secret-db" or the Sensitive flag hides the value. Empty values stay as they
  // are, so the service can still tell that none is set.
  if ((name.rfind("secret-", 0) == 0 || e.Sensitive) && e.Value && !e.Value->empty()) out.Value = "secret";
  return out;
}

namespace {

std::string hostPath(std::uint64_t host, const std::string& agent) {
  return "/hosts/" + std::to_string(host) + "/agents/" + agent;
}

}  // namespace

Reply Client::AgentsService::CheckIn(std::uint64_t host, const std::string& agent, const AgentStatus& status) {
  const Json body = ToJson(status);
  return c_.Request("POST", hostPath(host, agent) + "/checkin", {}, &body, nullptr);
}

Reply Client::AgentsService::PublishFeatures(std::uint64_t host, const std::string& agent,
                                             const std::vector<AgentFeature>& features) {
  const Json body = ToJson(features);
  return c_.Request("POST", hostPath(host, agent) + "/features", {}, &body, nullptr);
}

Reply Client::AgentsService::GetConfig(std::uint64_t host, const std::string& agent,
                                       std::map<std::string, std::string>& out) {
  const Json body = Json::object();
  // Emptied first, so a failed request leaves no old settings behind. A bad value stops the loop
  // below with the earlier keys already in out, so callers must look at the Reply before using it.
  out.clear();
  return c_.Request("GET", hostPath(host, agent) + "/config", {}, &body, [&out](const Json& j) -> Status {
    if (j.is_null()) return {};
    if (!j.is_object()) return Error(core::Code::kDataLoss, "the configuration answer is not a JSON object");
    for (const auto& [k, v] : j.items()) {
      if (v.is_null()) {
        out[k] = "";
      } else if (v.is_string()) {
        out[k] = v.get<std::string>();
      } else {
        return Error(core::Code::kDataLoss, "the configuration answer's value of " + k + " is not a text");
      }
    }
    return {};
  });
}

Reply Client::AgentsService::ReportConfig(std::uint64_t host, const std::string& agent,
                                          const std::map<std::string, ConfigElem>& elements) {
  ConfigData data;
  for (const auto& [name, e] : elements) data.Elems[name] = MaskedConfigElem(name, e);
  const Json body = ToJson(data);
  // The target ignores the content but makes Request decode it, so an answer here draws no payload
  // warning.
  return c_.Request("PUT", hostPath(host, agent) + "/config/current", {{"version", "1"}}, &body,
                    [](const Json&) { return Status(); });
}

Reply Client::AgentsService::SendProfile(std::uint64_t host, const std::string& agent, const std::string& name,
                                         const std::string& data) {
  // Base64 lets a JSON text carry arbitrary bytes.
  const Json body = Base64(data);
  return c_.Request("POST", hostPath(host, agent) + "/profiles/" + name, {}, &body, nullptr);
}

Reply Client::EventsService::Create(Event event) {
  // event is taken by value, so this default does not touch the caller's copy; the startup and
  // shutdown events rely on it.
  if (event.Group.empty()) event.Group = "system";
  const Json body = ToJson(event);
  return c_.Request("POST", "/events", {}, &body, nullptr);
}

Reply Client::QueriesService::BulkCreate(const std::vector<Query>& queries) {
  const Json body = ToJson(queries);
  // The whole list travels in one request, and its bytes count under "queries".
  return c_.Request("PUT", "/queries", {}, &body, nullptr);
}

}  // namespace qz::api
