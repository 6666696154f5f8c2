// A stand-in for the Systems Manager service on loopback: a tiny HTTP/1.1
// server thread that answers GetParametersByPath from pages set up by the
// test, and refuses requests that are not signed or not addressed to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qz::config::testing {

// A background thread accepts loopback connections one at a time, reads a whole request, logs it,
// passes it to a handler and writes back the reply before closing the connection. FakeSsm plugs
// answer() in as that handler, so its replies are built on the server thread while the test thread
// calls Set(), Override() and Requests(). One mutex guards the request log and another guards the
// pages and the override. The server is running once the constructor returns, and Environ() gives
// the settings that point a client at it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // everything received
};

struct HttpResponse {
  int status = 200;
  std::string body;
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // The thread starts in the body, after the port is known and after every member is constructed,
  // including the mutex and log declared below thread_.
  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address has port 0, so the kernel picks a free one and getsockname reads it back.
    // On failure the descriptor is closed here because the destructor does not run when a
    // constructor throws.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeHttpServer() {
    stop_ = true;
    // Joining before the close keeps serve() from polling a closed descriptor. A request in
    // progress is finished first.
    thread_.join();
    ::close(fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Returns a copy, as the server thread may still be appending. Requests answered with an error
  // are included; incomplete ones are not.
  std::vector<HttpRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle server takes to notice stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Reads one request; false when the peer went away first.
  static bool readRequest(int c, HttpRequest* req) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    // Total bytes expected, headers and body together; meaningful only once headerEnd is set.
    size_t want = 0;
    while (true) {
      // Searches all data so far, so a terminator split across two reads is still found. The
      // headers are parsed once, as headerEnd then stays set.
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        req->method = first.substr(0, first.find(' '));
        // For "POST / HTTP/1.1" the spaces are at 4 and 6, so t is 5 and the target is "/".
        size_t t = first.find(' ') + 1;
        req->target = first.substr(t, first.find(' ', t) - t);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            size_t v = line.find_first_not_of(' ', colon + 1);
            // A repeated header keeps its last value.
            req->headers[name] = v == std::string::npos ? "" : line.substr(v);
          }
          pos = e + 2;
        }
        auto cl = req->headers.find("content-length");
        // With headerEnd 100 and a content length of 20, want is 124. Without the header the body
        // is taken as empty.
        want = headerEnd + 4 + (cl == req->headers.end() ? 0 : std::stoul(cl->second));
      }
      if (headerEnd != std::string::npos && data.size() >= want) break;
      pollfd p{c, POLLIN, 0};
      // The five seconds apply to each wait, not to the whole request.
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, n);
    }
    req->body = data.substr(headerEnd + 4, want - headerEnd - 4);
    req->raw = data;
    return true;
  }

  void handle(int c) {
    HttpRequest req;
    if (!readRequest(c, &req)) return;
    {
      // Logged before the reply is sent, so a client that has its answer can already be found in
      // Requests(). The lock is dropped before the handler runs.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    HttpResponse resp = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: application/x-amz-json-1.1\r\n" +
                      "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      resp.body;
    // write() may take only part of the data, so continue from where it stopped.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += n;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// Serves parameters per path in pages. Page i > 0 of a path is asked for
// with the token "<path>#<i>". Requests must carry a SigV4 authorization
// for the test credentials in region us-west-2, the operation's target
// header, and the session token; otherwise the answer is a 400 error, as
// the real service gives.
class FakeSsm {
 public:
  static constexpr const char* kAccessKey = "AKIDTESTKEY";
  static constexpr const char* kSecretKey = "s3cr3t/Key+material";
  static constexpr const char* kSessionToken = "session-token-42";

  // path → pages → (name, value)
  using Pages = std::vector<std::vector<std::pair<std::string, std::string>>>;

  FakeSsm() : server_([this](const HttpRequest& r) { return answer(r); }) {}

  void Set(const std::string& path, Pages pages) {
    std::lock_guard<std::mutex> lock(mu_);
    pages_[path] = std::move(pages);
  }
  // Replaces the normal answers, e.g. to send errors or garbage.
  void Override(FakeHttpServer::Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    override_ = std::move(h);
  }

  std::vector<std::string> Environ() const {
    return {"AWS_REGION=us-west-2", std::string("AWS_ACCESS_KEY_ID=") + kAccessKey,
            std::string("AWS_SECRET_ACCESS_KEY=") + kSecretKey, std::string("AWS_SESSION_TOKEN=") + kSessionToken,
            "QZ_SSM_ENDPOINT=" + server_.Url()};
  }

  std::vector<HttpRequest> Requests() { return server_.Requests(); }

  // Why a request is not one the service would accept; empty when it is.
  static std::string Problem(const HttpRequest& r) {
    // A missing header reads as an empty string, which fails the comparisons below.
    auto h = [&](const char* name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string() : it->second;
    };
    if (r.method != "POST") return "method " + r.method;
    if (h("x-amz-target") != "AmazonSSM.GetParametersByPath") return "target header";
    if (h("content-type") != "application/x-amz-json-1.1") return "content type";
    if (h("x-amz-security-token") != kSessionToken) return "session token";
    if (h("x-amz-date").size() != 16) return "x-amz-date";
    const std::string auth = h("authorization");
    const std::string scheme = std::string("AWS4-HMAC-SHA256 Credential=") + kAccessKey + "/";
    if (auth.rfind(scheme, 0) != 0) return "authorization scheme: " + auth;
    if (auth.find("/us-west-2/ssm/aws4_request, SignedHeaders=") == std::string::npos) return "credential scope";
    // 14 is the length of "SignedHeaders="; the scope check above has already ensured that it is
    // present.
    size_t sh = auth.find("SignedHeaders=") + 14;
    std::string signedHeaders = auth.substr(sh, auth.find(',', sh) - sh);
    for (const char* need : {"host", "x-amz-date", "x-amz-target", "x-amz-security-token", "content-type"}) {
      // Semicolons on both sides make only whole names match: "host" is found in
      // ";host;x-amz-date;" but not in ";x-host;".
      std::string list = ";" + signedHeaders + ";";
      if (list.find(std::string(";") + need + ";") == std::string::npos) return std::string("unsigned ") + need;
    }
    if (auth.find(", Signature=") == std::string::npos) return "signature";
    return "";
  }

 private:
  HttpResponse answer(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs before any check and with mu_ held, so an override must not call Set() or Override(),
    // which would deadlock.
    if (override_) return override_(r);
    if (auto p = Problem(r); !p.empty()) {
      return {400, nlohmann::json{{"__type", "InvalidSignatureException"}, {"message", p}}.dump()};
    }
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    // Unparsable JSON yields a non-object and is refused here too. The defaults are the refused
    // values, so both flags must be sent explicitly.
    if (!req.is_object() || req.value("WithDecryption", false) != true || req.value("Recursive", true) != false ||
        !req.contains("Path")) {
      return {400, R"({"__type":"ValidationException","message":"bad body"})"};
    }
    std::string path = req["Path"];
    auto it = pages_.find(path);
    // An unknown path is an empty success, not an error.
    if (it == pages_.end()) return {200, R"({"Parameters":[]})"};
    size_t page = 0;
    if (req.contains("NextToken")) {
      std::string tok = req["NextToken"];
      // A token is valid only for its own path: with "/app", "/app#1" selects page 1.
      if (tok.rfind(path + "#", 0) != 0) return {400, R"({"__type":"InvalidNextToken","message":"bad token"})"};
      page = std::stoul(tok.substr(path.size() + 1));
    }
    // A path set with no pages at all also ends here; one empty page gives an empty result
    // instead.
    if (page >= it->second.size()) return {400, R"({"__type":"InvalidNextToken","message":"bad token"})"};
    nlohmann::json resp;
    // Set explicitly so that an empty page is sent as [].
    resp["Parameters"] = nlohmann::json::array();
    for (const auto& [name, value] : it->second[page]) {
      resp["Parameters"].push_back({{"Name", name}, {"Value", value}, {"Type", "SecureString"}, {"Version", 1}});
    }
    // With two pages, page 0 carries "<path>#1" and page 1 has no token, which tells the client to
    // stop.
    if (page + 1 < it->second.size()) resp["NextToken"] = path + "#" + std::to_string(page + 1);
    return {200, resp.dump()};
  }

  std::mutex mu_;
  std::map<std::string, Pages> pages_;
  FakeHttpServer::Handler override_;
  // Being last, it is also destroyed first, which joins the thread before the state used by
  // answer() goes away.
  FakeHttpServer server_;  // last: its thread calls answer()
};

}  // namespace qz::config::testing
