// The qz-api-sink tool, the monitoring service's stand-in, driven over plain
// sockets (and libcurl for HTTPS): what it records and how it answers.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/apisink.h"
#include "support/testsupport.h"

namespace qz::testing {
namespace {

using json = nlohmann::json;

// Compresses in one call. Window bits of 15 give the largest window, and the added 16 makes zlib
// write a gzip header and trailer instead of its own. The output is sized from deflateBound, asked
// after deflateInit2 so that it knows these settings, which lets a single Z_FINISH call take all
// the input; the string is then cut to the bytes really written.
std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One parsed response. A header sent twice keeps its last value, and looking up a missing one with
// [] yields an empty string.
struct Answer {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
};

// One client connection, reading answers as HTTP/1.1 frames them: by
// Content-Length, or up to the close when there is none.
class Conn {
 public:
  // Connects to the loopback address. A failed connect is not reported here but makes every later
  // Send return false. The receive timeout, kPatience cut to whole seconds, keeps a silent server
  // from blocking a test for good.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(kPatience.count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes the request in one piece. Content-Length goes out even for an empty body, so the server
  // can tell where the request ends and the connection can serve another. Extra headers are given
  // without their line ending. A partial write counts as failure.
  bool Send(const std::string& method, const std::string& target, const std::string& body,
            const std::vector<std::string>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    return connected_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }

  // The next answer, or nullopt when the connection ends before a whole one.
  std::optional<Answer> Read() {
    std::size_t end;
    // An earlier read may already have brought in this head, so the buffer is searched before the
    // socket is read.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer a;
    std::istringstream head(buf_.substr(0, end));
    std::string line;
    std::getline(head, line);
    // For "HTTP/1.1 503 Service Unavailable" the text after the first space is "503 Service
    // Unavailable", and atoi stops at the next space, giving 503.
    a.Status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(head, line)) {
      // getline splits at the newline only, so the carriage return stays on each line but the
      // last, whose line ending was cut off with the blank line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(c));
      a.Headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // Drops the head and the four bytes of the blank line; what is left in the buffer is the start
    // of the body.
    buf_.erase(0, end + 4);
    if (auto len = a.Headers.find("content-length"); len != a.Headers.end()) {
      const std::size_t n = std::stoul(len->second);
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      a.Body = buf_.substr(0, n);
      // Only the body's n bytes are taken, so bytes of a following answer stay for the next Read.
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      a.Body = std::move(buf_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      buf_.clear();
    }
    return a;
  }

  // Everything up to the close.
  std::string ReadAll() {
    while (fill()) {
    }
    return std::move(buf_);
  }

  // True once the peer closed with nothing more to read.
  bool Closed() { return !fill() && buf_.empty(); }

 private:
  // Appends whatever one recv delivers, up to 64 KiB. A close, an error and the receive timeout
  // all return false.
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Sends every case over one connection, then compares the records with the cases by index. That
// works because each answer is read before the next request goes out, so the order is fixed.
TEST(ApiSinkTool, RecordsEachRequestDecodedOnOneKeptConnection) {
  ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  EXPECT_EQ(sink.Url(), "http://127.0.0.1:" + std::to_string(sink.Port()));

  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string gz = gzip(R"({"name":"qz-mongo-query","values":[1,2.5,"x"]})");
  struct Case {
    std::string target, encoding, body;
    json wantBody;      // null: none parsed
    std::string field;  // "body_text" or "error" when expected, else ""
  };
  // The cases cover a gzip body that parses, plain text that is no JSON, a body with the gzip
  // magic bytes but garbage behind them, and an empty one. Only the second should carry body_text
  // and only the third an error.
  const std::vector<Case> cases = {
      {"/v2/hosts/7/agents/qz-mongo-query/status?a=1&b=2", "gzip", gz,
       json{{"name", "qz-mongo-query"}, {"values", {1, 2.5, "x"}}}, ""},
      {"/v2/events", "", "not json", nullptr, "body_text"},
      {"/v2/queries", "gzip", "\x1f\x8b broken", nullptr, "error"},
      {"/v2/empty", "", "", nullptr, ""},
  };
  Conn c(sink.Port());
  for (const auto& k : cases) {
    std::vector<std::string> headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    if (!k.encoding.empty()) headers.push_back("Content-Encoding: " + k.encoding);
    ASSERT_TRUE(c.Send("POST", k.target, k.body, headers)) << k.target;
    auto a = c.Read();
    ASSERT_TRUE(a) << k.target;  // kept open after every answer
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Headers["content-length"], "0");
  }

  auto recs = sink.WaitForRequests(cases.size());
  ASSERT_TRUE(recs) << sink.Err();
  ASSERT_EQ(recs->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const json& r = (*recs)[i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["method"], "POST");
    // Without a question mark find returns npos and substr keeps the whole target.
    EXPECT_EQ(k.target.substr(0, k.target.find('?')), r["path"]);
    EXPECT_EQ(r["content_encoding"], k.encoding);
    // The size is that of the body as sent, so for the first case the compressed length.
    EXPECT_EQ(r["bytes"], k.body.size());
    // The record is const, and the const [] of nlohmann::json requires the key to exist. The body
    // must therefore be present, as null, even when nothing was parsed; the optional fields below
    // are tested with contains instead.
    EXPECT_EQ(r["body"], k.wantBody);
    EXPECT_EQ(r["headers"]["authorization"], ApiSink::AuthorizationOf(token));
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    for (const char* f : {"body_text", "error"}) EXPECT_EQ(r.contains(f), k.field == f) << f;
    EXPECT_TRUE(r["ts"].is_number());
  }
  EXPECT_EQ((*recs)[0]["query"], "a=1&b=2");
  EXPECT_EQ((*recs)[1]["body_text"], "not json");
  // Searches the whole dump, so the token would be found in whichever field it turned up.
  EXPECT_EQ(json(*recs).dump().find(token), std::string::npos) << "the token is stored in the clear";
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
}

// The file is read per request, not once at start: the same connection sees the new content after
// the swap.
TEST(ApiSinkTool, AnswersTheConfigRequestFromItsFile) {
  TempDir dir;
  const std::string cfg = dir.File("config.json");
  WriteFile(cfg, R"({"log-level":"debug","interval":"5"})");
  ApiSink sink({.Args = {"--config", cfg}});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  const std::string path = "/v2/hosts/12/agents/qz-mongo-query/config";

  Conn c(sink.Port());
  ASSERT_TRUE(c.Send("GET", path, ""));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Headers["content-type"], "application/json");
  EXPECT_EQ(json::parse(a->Body), json::parse(ReadFile(cfg)));

  // A replaced file is what the next request gets.
  WriteFile(dir.File("next.json"), R"({"log-level":"info"})");
  // The new file is written under another name and renamed over the old one, so no request can
  // meet a half-written config.
  std::filesystem::rename(dir.File("next.json"), cfg);
  ASSERT_TRUE(c.Send("GET", path, ""));
  a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(json::parse(a->Body), json({{"log-level", "info"}}));

  // Other paths, and a POST to the same one, get the empty 200.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v2/hosts/12/agents/qz-mongo-query/other"}, {"POST", path}}) {
    ASSERT_TRUE(c.Send(method, target, ""));
    a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200) << target;
    EXPECT_EQ(a->Body, "") << target;
  }
}

TEST(ApiSinkTool, WithoutAConfigFileTheConfigIsEmpty) {
  ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Conn c(sink.Port());
  ASSERT_TRUE(c.Send("GET", "/v2/hosts/1/agents/a/config", ""));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Body, "{}");
}

// Each misbehaving option on the matching path; the other path is answered
// as usual.
TEST(ApiSinkTool, MisbehavesAsToldOnMatchingPaths) {
  TempDir dir;
  // Promises 99 bytes but carries 7. Read would wait for the rest and return nullopt, hence
  // ReadAll at the end of the test.
  const std::string malformed = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"trunc";
  WriteFile(dir.File("raw"), malformed);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string header, headerValue;  // header "" : none checked
    std::string body;                 // exact body
    bool closes;                      // the answer is framed by the close
  };
  // Lengths follow from the bodies: "503 Service Unavailable" is 23 characters plus a newline, 24.
  // With --big the size includes the two quotes, so 100000 means 99998 times x. A redirect is a
  // 302 unless --status says otherwise.
  const std::vector<Case> cases = {
      {{"--status", "503"}, 503, "content-length", "24", "503 Service Unavailable\n", false},
      {{"--redirect", "http://127.0.0.1:9/elsewhere"}, 302, "location", "http://127.0.0.1:9/elsewhere", "302 Found\n",
       false},
      {{"--redirect", "/v2/moved", "--status", "307"}, 307, "location", "/v2/moved", "307 Temporary Redirect\n", false},
      {{"--body", "<html>proxy login</html>"}, 200, "content-length", "24", "<html>proxy login</html>", false},
      {{"--no-length", "--body", "{\"a\":1}"}, 200, "connection", "close", "{\"a\":1}", true},
      {{"--big", "100000"}, 200, "content-length", "100000", "\"" + std::string(99998, 'x') + "\"", false},
      {{"--big", "70000", "--no-length"}, 200, "", "", "\"" + std::string(69998, 'x') + "\"", true},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--match", "/checkin$"});
    ApiSink sink({.Args = args});
    ASSERT_TRUE(sink.Ready()) << sink.Err();
    SCOPED_TRACE(json(k.args).dump());
    Conn c(sink.Port());
    ASSERT_TRUE(c.Send("GET", "/v2/hosts/1/agents/a/other", ""));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Body, "");

    ASSERT_TRUE(c.Send("PUT", "/v2/hosts/1/agents/a/checkin", "{}"));
    a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, k.status);
    if (!k.header.empty()) {
      EXPECT_EQ(a->Headers[k.header], k.headerValue);
    }
    // An answer framed by the close must not carry a length, while the others must, or Read could
    // not find their end on an open connection.
    EXPECT_EQ(a->Headers.count("content-length"), k.closes ? 0u : 1u);
    EXPECT_EQ(a->Body, k.body);
    if (!k.closes) {
      ASSERT_TRUE(c.Send("GET", "/v2/x", ""));  // still served on the same connection
      EXPECT_TRUE(c.Read());
    }
    // Index 1 is the PUT, after the GET to the other path. The size is checked first so the index
    // exists, and may be 3 when the extra GET was sent.
    EXPECT_TRUE(sink.WaitForRequests([](const ApiSink::Records& r) {
      return r.size() >= 2 && r[1]["method"] == "PUT" && r[1]["body"] == json::object();
    }));
  }

  // No --match here, so the raw bytes answer any path.
  ApiSink raw({.Args = {"--raw", dir.File("raw")}});
  ASSERT_TRUE(raw.Ready()) << raw.Err();
  Conn c(raw.Port());
  ASSERT_TRUE(c.Send("GET", "/v2/x", ""));
  EXPECT_EQ(c.ReadAll(), malformed);
}

// The record is awaited before the stop, so that the signal arrives while a request is really
// being held.
TEST(ApiSinkTool, HangsWithoutAnswerAndStillStopsCleanly) {
  ApiSink sink({.Args = {"--hang"}});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  Conn c(sink.Port());
  ASSERT_TRUE(c.Send("POST", "/v2/events", "{\"x\":1}"));
  ASSERT_TRUE(sink.WaitForRequests(1)) << sink.Err();
  // Recorded and held open; a stop does not wait for the held connection.
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
  EXPECT_TRUE(c.Closed());
}

// libcurl's write callback, which may run several times per body, hence the append. Returning
// anything but the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(ApiSinkTool, ServesHttpsWithTheTestCertificate) {
  ApiSink sink({.Args = {}, .Https = true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  ASSERT_EQ(sink.Url(), "https://127.0.0.1:" + std::to_string(sink.Port()));
  // Both names the certificate is made for pass verification.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    const std::string url = "https://" + host + ":" + std::to_string(sink.Port()) + "/v2/hosts/1/agents/a/config";
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, sink.CertFile().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kPatience.count()));
    // Bypasses any proxy set in the environment, which could not reach this loopback port.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << "\n" << sink.Err();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "{}");
  }
  auto recs = sink.WaitForRequests(2);
  ASSERT_TRUE(recs);
  // The second request used the name localhost, and its Host header carries the port because it is
  // not the default one.
  EXPECT_EQ((*recs)[1]["headers"]["host"], "localhost:" + std::to_string(sink.Port()));

  // Without trusting it, a client refuses the sink.
  CURL* h = curl_easy_init();
  const std::string url = sink.Url() + "/v2/x";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty CA file leaves no certificate to trust, so verification has to fail.
  curl_easy_setopt(h, CURLOPT_CAINFO, "/dev/null");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  EXPECT_NE(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace qz::testing
