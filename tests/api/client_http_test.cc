// The client over real HTTP and HTTPS against the service's stand-in:
// answers it must refuse or survive, within the time bound and without
// unbounded memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "api/client.h"
#include "net/transport.h"
#include "support/apisink.h"
#include "support/log_capture.h"
#include "support/testsupport.h"

namespace qz::api {
namespace {

using ::testing::HasSubstr;
using qz::testing::ApiSink;

// The two flags go to Transport::New in the opposite order from this helper's own parameters, so
// check both when changing a call. On failure the error is recorded without ending the test, and
// the caller gets a null transport.
std::shared_ptr<const net::Transport> transport(bool skipCerts = false, bool overrideRoots = false) {
  auto t = net::Transport::New("", overrideRoots, skipCerts);
  EXPECT_TRUE(t.ok()) << t.message();
  return t.ok() ? t.value() : nullptr;
}

TEST(ClientHttp, RequestsArriveAsSent) {
  ApiSink sink;
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  auto c = Client::New(sink.Url(), "tok-abc", transport());
  Event e;
  e.Type = "t";
  e.Digest = 99;
  ASSERT_TRUE(c->Events().Create(e).ok());
  ASSERT_TRUE(c->Queries().BulkCreate({Query{5, 1, "find", "db.c.find({})", {{"app", {"x"}}}}}).ok());
  std::map<std::string, std::string> config;
  ASSERT_TRUE(c->Agents().GetConfig(3, "qz-mongo-query", config).ok());
  const auto rs = sink.Requests();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]["path"], "/v2/events");
  EXPECT_EQ(rs[0]["content_encoding"], "gzip");
  EXPECT_EQ(rs[0]["body"]["digest"], "99");
  EXPECT_EQ(rs[0]["headers"]["authorization"], ApiSink::AuthorizationOf("tok-abc"));
  EXPECT_EQ(rs[0]["headers"]["pragma"], "no-cache");
  EXPECT_EQ(rs[1]["method"], "PUT");
  EXPECT_EQ(rs[1]["body"][0]["tags"]["app"][0], "x");
  EXPECT_EQ(rs[2]["method"], "GET");
  EXPECT_TRUE(config.empty());
  // The client's count must equal what arrived at the service, which is the compressed body and
  // not the JSON before gzip.
  EXPECT_EQ(c->GetStats().BytesByArea.at("events"), rs[0]["bytes"].get<std::uint64_t>());
  // One connection, kept open between requests.
  EXPECT_EQ(rs[1]["peer"], rs[0]["peer"]);
  // The same peer for all three requests shows that POST, PUT and GET share the connection; a
  // reconnect would normally come from another port.
  EXPECT_EQ(rs[2]["peer"], rs[0]["peer"]);
}

// What a broken or hostile service answers: an error each time, in time.
TEST(ClientHttp, BadAnswers) {
  qz::testing::TempDir dir;
  const std::string truncated = dir.File("truncated");
  // The 12 gzip bytes and the 8 filler bytes add up to the declared 20, so the HTTP message itself
  // is complete and the failure has to come from unpacking. The explicit length 12 is needed
  // because the data contains zero bytes, at the first of which the string would otherwise end.
  std::ofstream(truncated, std::ios::binary) << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n"
                                             << std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56", 12)
                                             << "zzzzzzzz";
  const std::string garbage = dir.File("garbage");
  std::ofstream(garbage, std::ios::binary) << "SSH-2.0-nope\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // a part of it; empty: success; "*": any error
    std::map<std::string, std::string> config;
  };
  // An empty body of unknown length counts as an empty config, not as broken JSON. The last case
  // offers 1073741824 bytes, 64 times the 16777216 the client accepts, so it has to be refused
  // without being held in memory.
  const Case cases[] = {
      {"server error", {"--status", "503"}, "HTTP Status Code: 503 Service Unavailable [sending ", {}},
      {"redirect", {"--redirect", "http://127.0.0.1:1/elsewhere"}, "api-client does not follow HTTP redirects", {}},
      {"invalid JSON", {"--body", "{\"a\":"}, "decoding the answer", {}},
      {"wrong type", {"--body", "{\"a\":1}"}, "is not a text", {}},
      {"empty answer of unknown length", {"--body", "", "--no-length"}, "", {}},
      {"answer of unknown length", {"--body", "{\"a\":\"b\"}", "--no-length"}, "", {{"a", "b"}}},
      {"truncated gzip", {"--raw", truncated}, "*", {}},
      {"not HTTP", {"--raw", garbage}, "GET \"", {}},
      {"a 1 GiB answer", {"--big", std::to_string(1ull << 30)}, "answer larger than 16777216 bytes refused", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts its own service, since the answer is fixed by the start arguments.
    ApiSink sink({c.args});
    ASSERT_TRUE(sink.Ready()) << sink.Err();
    auto client = Client::New(sink.Url(), "t", transport());
    std::map<std::string, std::string> config;
    Reply r = client->Agents().GetConfig(1, "a", config);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.Err.message();
      EXPECT_EQ(config, c.config);
    } else {
      EXPECT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_THAT(r.Err.message(), HasSubstr(c.error));
      }
    }
  }
}

TEST(ClientHttp, ServiceThatNeverAnswersTimesOut) {
  ApiSink sink({{"--hang"}});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  qz::testing::LogCapture logs;
  auto client = Client::New(sink.Url(), "t", transport());
  client->SetTimeout(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  Reply r = client->Events().Create(Event{});
  // The bound is far above the 500 ms time-out so that a slow machine does not fail the test, yet
  // a request that hangs for good still would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(r.ok());
  // The missing first letter lets the check match both "Timed out" and "timed out".
  EXPECT_THAT(r.Err.message(), HasSubstr("imed out"));
  EXPECT_TRUE(logs.Contains("Cancelling request with uri \"" + sink.Url() + "/v2/events\""));
  EXPECT_TRUE(logs.Contains("successfully cancelled after"));
}

// A self-signed service: refused by the system's roots and by the built-in
// ones, accepted only with certificate checks off.
TEST(ClientHttp, HttpsTrust) {
  ApiSink sink({{}, true});
  ASSERT_TRUE(sink.Ready()) << sink.Err();
  struct Case {
    const char* name;
    bool skip, override;
    bool ok;
  };
  // With checks off the choice of roots is left at the system's. The two refusals must name the
  // certificate, so a service that merely could not be reached does not pass as a refusal.
  const Case cases[] = {
      {"system roots", false, false, false},
      {"built-in roots", false, true, false},
      {"no checks", true, false, true},
  };
  for (const auto& c : cases) {
    auto client = Client::New(sink.Url(), "t", transport(c.skip, c.override));
    Reply r = client->Events().Create(Event{});
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.Err.message();
    if (!c.ok) EXPECT_THAT(r.Err.message(), HasSubstr("certificate")) << c.name;
  }
  // Only the client without checks gets a request through; the other two fail before any request
  // reaches the service, so no event data is sent to a peer that was not accepted.
  EXPECT_EQ(sink.Requests().size(), 1u);
}

}  // namespace
}  // namespace qz::api
