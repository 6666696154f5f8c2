/*
 * Checks what the API client sends and how it reads the answers, without a network. Fixture
 * replaces the HTTP layer with a function that records the request and then returns a scripted
 * answer or error, so a test sets the answer, makes a call, and looks at the reply, the recorded
 * request, the warnings and the traffic counts. Further tests cover the JSON form of the records,
 * the area a path is counted under, and the sums over several clients.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace qz::api {
namespace {

using ::testing::HasSubstr;

std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip header, so a plain zlib
  // stream is rejected.
  inflateInit2(&z, 15 + 16);
  // The whole output must fit into this 1 MiB, because inflate is called just once with Z_FINISH.
  // Anything larger or damaged does not reach Z_STREAM_END and gives the marker text, which is not
  // JSON and so fails in Body().
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<broken gzip>";
}

// A client whose HTTP layer is a function: what was sent is kept, the
// answer is scripted.
struct Fixture {
  // The trailing slash is deliberate: the expected URLs show that joining it with a path must not
  // produce a double slash.
  std::shared_ptr<Client> client = Client::New("https://api.example.test/", "tok-123");
  std::vector<HttpRequest> sent;
  std::vector<std::string> warnings;
  HttpAnswer answer;
  // Success by default. Once set, it takes precedence over answer for every later request, until
  // it is reset.
  core::Status fail;

  Fixture() {
    answer.Response.StatusCode = 200;
    answer.Response.Status = "200 OK";
    answer.Response.ContentLength = 0;
    // The callback captures this, so a Fixture must not be copied or moved. The request is
    // recorded before the outcome is chosen, so failed attempts appear in sent too.
    client->SetRoundTripper([this](const HttpRequest& r) -> core::Result<HttpAnswer> {
      sent.push_back(r);
      if (!fail.ok()) return fail.error();
      return answer;
    });
    client->SetLog([this](const std::string& line) { warnings.push_back(line); });
  }
  // The length is given apart from the body so that a test can declare it unknown (-1) or
  // different from what really arrives.
  void Answer(long code, std::string status, std::string body, std::int64_t length) {
    answer.Response.StatusCode = code;
    answer.Response.Status = std::move(status);
    answer.Body = std::move(body);
    answer.Response.ContentLength = length;
  }
  // Returns the first header with exactly this spelling; the marker tells a missing header from an
  // empty one.
  std::string Header(const HttpRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.Headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
  nlohmann::json Body(const HttpRequest& r) {
    return nlohmann::json::parse(Header(r, "Content-Encoding") == "gzip" ? gunzip(r.Body) : r.Body);
  }
};

TEST(Client, FixedHeadersUrlAndCompressedBody) {
  Fixture f;
  Event e;
  e.Type = "Agent Startup";
  ASSERT_TRUE(f.client->Events().Create(e).ok());
  ASSERT_EQ(f.sent.size(), 1u);
  // This refers into f.sent, and the next request may move the vector's elements. The checks after
  // the second call therefore index f.sent again.
  const auto& r = f.sent[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Url, "https://api.example.test/v2/events");
  EXPECT_EQ(f.Header(r, "Accept"), "application/json");
  EXPECT_EQ(f.Header(r, "Authorization"), "Bearer tok-123");
  EXPECT_EQ(f.Header(r, "Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(f.Header(r, "Pragma"), "no-cache");
  EXPECT_EQ(f.Header(r, "User-Agent"), "qz-api-client/v0.2.4");
  EXPECT_EQ(f.Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(f.Header(r, "Content-Encoding"), "gzip");
  EXPECT_EQ(f.Body(r)["group"], "system");
  EXPECT_EQ(f.Body(r)["type"], "Agent Startup");

  f.client->SetGzip(false);
  ASSERT_TRUE(f.client->Queries().BulkCreate({Query{7, 1, "find", "db.c.find({})", {}}}).ok());
  const auto& q = f.sent[1];
  EXPECT_EQ(q.Method, "PUT");
  EXPECT_EQ(q.Url, "https://api.example.test/v2/queries");
  EXPECT_EQ(f.Header(q, "Content-Encoding"), "<none>");
  EXPECT_EQ(q.Body.back(), '\n');
  EXPECT_EQ(f.Body(q)[0]["id"], "7");

  const Stats s = f.client->GetStats();
  EXPECT_EQ(s.Requests, 2u);
  EXPECT_EQ(s.BytesByArea.at("events"), f.sent[0].Body.size());
  EXPECT_EQ(s.BytesByArea.at("queries"), f.sent[1].Body.size());
  // The sizes are those of the bodies as sent: the first one compressed, the second one plain
  // because gzip was switched off in between.
  EXPECT_EQ(s.BytesSent, f.sent[0].Body.size() + f.sent[1].Body.size());
}

// In read-only mode nothing that changes the service leaves the process.
TEST(Client, ReadOnlySendsOnlyReads) {
  Fixture f;
  f.client->SetReadOnly(true);
  struct Case {
    const char* name;
    std::function<Reply()> call;
    bool sent;
  };
  std::map<std::string, std::string> config;
  // A suppressed call must look like a success, with a 200 response, so that callers need no
  // special handling of read-only mode. The fetch changes nothing at the service and is the one
  // call here that goes out.
  const Case cases[] = {
      {"event", [&] { return f.client->Events().Create(Event{}); }, false},
      {"check-in", [&] { return f.client->Agents().CheckIn(1, "a", AgentStatus{}); }, false},
      {"features", [&] { return f.client->Agents().PublishFeatures(1, "a", {}); }, false},
      {"queries", [&] { return f.client->Queries().BulkCreate({}); }, false},
      {"report", [&] { return f.client->Agents().ReportConfig(1, "a", {}); }, false},
      {"config fetch", [&] { return f.client->Agents().GetConfig(1, "a", config); }, true},
  };
  for (const auto& c : cases) {
    f.sent.clear();
    Reply r = c.call();
    EXPECT_TRUE(r.ok()) << c.name;
    ASSERT_TRUE(r.Response) << c.name;
    EXPECT_EQ(r.Response->StatusCode, 200) << c.name;
    EXPECT_EQ(f.sent.size(), c.sent ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(f.client->GetStats().Requests, 1u);  // suppressed requests are not counted
}

TEST(Client, StatusErrorsRedirectsAndTransportErrors) {
  Fixture f;
  AgentStatus st;
  st.Pid = 4242;
  st.Version = "1.0";
  st.Tasks = {{"SampleMetrics", "OK", "", 1}, {"sniffer.Run", "Started", "", 1}};

  f.Answer(500, "500 Internal Server Error", "oops", 4);
  Reply r = f.client->Agents().CheckIn(9, "qz-mongo-query", st);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].Url, "https://api.example.test/v2/hosts/9/agents/qz-mongo-query/checkin");
  const auto n = f.sent[0].Body.size();
  // The size in the message is that of the body handed to the HTTP layer, after compression. The
  // response stays available next to the error, so a caller can still look at the status code.
  EXPECT_EQ(r.Err.message(), "HTTP Status Code: 500 Internal Server Error [sending " + std::to_string(n) + " bytes]");
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 500);
  EXPECT_EQ(f.client->GetStats().BytesByArea.at("hosts"), n);
  EXPECT_TRUE(f.warnings.empty());  // a failed request's body is not "unexpected"

  f.Answer(302, "302 Found", "", 0);
  f.answer.Response.Header["location"] = "https://elsewhere.example/";
  r = f.client->Events().Create(Event{});
  EXPECT_THAT(r.Err.message(), HasSubstr("api-client does not follow HTTP redirects"));

  f.fail = core::Error(core::Code::kUnavailable, "connection refused");
  r = f.client->Events().Create(Event{});
  EXPECT_EQ(r.Err.message(), "connection refused");
  // With no answer at all there is no response either, so callers must check it before reading a
  // status.
  EXPECT_FALSE(r.Response);
  EXPECT_EQ(f.client->GetStats().Requests, 3u);  // failed attempts count
}

TEST(Client, UnexpectedPayloadIsReportedShortAndPrintable) {
  Fixture f;
  std::string body = "surprise\x01\xff";
  body += std::string(60, 'x');
  f.Answer(200, "200 OK", body, static_cast<std::int64_t>(body.size()));
  ASSERT_TRUE(f.client->Events().Create(Event{}).ok());
  ASSERT_EQ(f.warnings.size(), 1u);
  // The body has 8 + 2 + 60 = 70 bytes, which is the number in brackets. Only the first 50 are
  // shown: "surprise", a dot for each of the two unprintable bytes, and 40 of the 60 x.
  EXPECT_EQ(f.warnings[0], "POST /events unexpected payload[70] \"surprise.." + std::string(40, 'x') + "\"");
}

TEST(Client, ConfigAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t length;
    std::map<std::string, std::string> want;
    std::string error;  // a part of it
  };
  // An empty body is accepted when its length is unknown, but one that was declared as 5 bytes is
  // a decoding error. A null value becomes an empty text, while a number is refused and not
  // converted.
  const Case cases[] = {
      {"empty body of unknown length", "", -1, {}, ""},
      {"empty object", "{}", 2, {}, ""},
      {"values", R"({"max-conn":"10","log-level":"2","x":null})", 40, {{"max-conn", "10"}, {"log-level", "2"}, {"x", ""}},
       ""},
      {"not an object", "[1]", 3, {}, "not a JSON object"},
      {"wrong type", R"({"max-conn":10})", 15, {}, "max-conn is not a text"},
      {"invalid JSON", "{\"max-conn\":", 12, {}, "decoding the answer"},
      {"empty body of declared length", "", 5, {}, "decoding the answer"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Answer(200, "200 OK", c.body, c.length);
    // The old entry must be gone after a successful fetch, even an empty one: the answer replaces
    // the map and is not merged into it.
    std::map<std::string, std::string> got{{"stale", "1"}};
    Reply r = f.client->Agents().GetConfig(3, "qz-mongo-query", got);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].Method, "GET") << c.name;
    EXPECT_EQ(f.sent[0].Url, "https://api.example.test/v2/hosts/3/agents/qz-mongo-query/config") << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.Err.message();
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_THAT(r.Err.message(), HasSubstr(c.error)) << c.name;
    }
    EXPECT_TRUE(f.warnings.empty()) << c.name;
  }
}

TEST(Client, ReportConfigMasksSecrets) {
  Fixture f;
  // The first entry is masked although its flag is false, so the flag is not the only thing that
  // decides. An empty value stays empty, which lets a reader of the report tell "not set" from
  // "hidden".
  std::map<std::string, ConfigElem> elems = {
      {"secret-key", {"hunter2", "cmdline", false}},
      {"secret-empty", {"", "", false}},
      {"api-token", {"tok-123", "environ", true}},
      {"max-conn", {"4000", "", false}},
  };
  ASSERT_TRUE(f.client->Agents().ReportConfig(5, "qz-mongo-query", elems).ok());
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].Method, "PUT");
  EXPECT_EQ(f.sent[0].Url, "https://api.example.test/v2/hosts/5/agents/qz-mongo-query/config/current?version=1");
  const auto body = f.Body(f.sent[0]);
  EXPECT_EQ(body["Elems"]["secret-key"]["value"], "secret");
  EXPECT_EQ(body["Elems"]["secret-empty"]["value"], "");
  EXPECT_EQ(body["Elems"]["api-token"]["value"], "secret");
  EXPECT_EQ(body["Elems"]["api-token"]["sensitive"], true);
  EXPECT_EQ(body["Elems"]["max-conn"]["value"], "4000");
  // An empty source is left out of the JSON, not sent as an empty text.
  EXPECT_FALSE(body["Elems"]["max-conn"].contains("source"));
  EXPECT_EQ(f.sent[0].Body.find("hunter2"), std::string::npos);
  EXPECT_EQ(f.sent[0].Body.find("tok-123"), std::string::npos);
}

TEST(Records, JsonShape) {
  Event e;
  e.Digest = 12345;
  e.Host = 7;
  e.Message = "<a & b>";
  const std::string ev = EncodeJson(ToJson(e));
  // Digests and query ids travel as text because many JSON readers hold numbers as doubles, which
  // are exact only up to 2^53. The query id below is the largest 64-bit value and would be
  // rounded.
  EXPECT_THAT(ev, HasSubstr(R"("digest":"12345")"));
  EXPECT_THAT(ev, HasSubstr(R"("host":7,)"));
  EXPECT_THAT(ev, HasSubstr(R"("message":"\u003ca \u0026 b\u003e")"));
  EXPECT_THAT(ev, ::testing::Not(HasSubstr("category")));
  EXPECT_THAT(ev, ::testing::Not(HasSubstr("alert")));

  QuerySample s;
  s.Query = 18446744073709551615ull;
  // The explicit length keeps the zero byte inside the text. The four bytes 61 62 00 63 become
  // "YWIAYw==" in base64, so arbitrary query bytes survive the JSON.
  s.Text = std::string("ab\0c", 4);
  s.Internal = {{"k", "v"}};
  const std::string qs = EncodeJson(ToJson(s));
  EXPECT_THAT(qs, HasSubstr(R"("query":"18446744073709551615")"));
  EXPECT_THAT(qs, HasSubstr(R"("text":"YWIAYw==")"));
  EXPECT_THAT(qs, ::testing::Not(HasSubstr("Internal")));
  EXPECT_THAT(qs, ::testing::Not(HasSubstr("plan")));

  AgentFeature feat;
  feat.Attributes = {{"b", "2"}, {"a", "1"}};
  EXPECT_THAT(EncodeJson(ToJson(feat)), HasSubstr(R"("attributes":{"a":"1","b":"2"})"));
  // The invalid byte is replaced by U+FFFD, the bytes ef bf bd, so a damaged text does not make
  // the whole record fail to encode.
  EXPECT_EQ(EncodeJson(Json("bad \xff utf8")), "\"bad \xef\xbf\xbd utf8\"");
  EXPECT_EQ(NewUUID().size(), 32u);
  EXPECT_NE(NewUUID(), NewUUID());
}

TEST(Records, ApiArea) {
  // The area is the first path segment and needs a leading slash. An empty segment, as in "//x",
  // falls under "_" just like a path without the slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/hosts/1/agents/a/checkin", "hosts"}, {"/queries", "queries"}, {"/events", "events"},
      {"events", "_"}, {"//x", "_"}, {"", "_"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ApiArea(path), want) << path;
}

// Every client's traffic is summed, areas merged.
TEST(ClientRegistry, SumsEveryClient) {
  // Declared before the clients, which are given its address, so it is destroyed after them.
  ClientRegistry reg;
  auto ok = [](const HttpRequest&) -> core::Result<HttpAnswer> {
    HttpAnswer a;
    a.Response.StatusCode = 200;
    return a;
  };
  auto a = Client::New("http://x", "t", nullptr, &reg);
  auto b = Client::New("http://x", "t", nullptr, &reg);
  a->SetRoundTripper(ok);
  b->SetRoundTripper(ok);
  (void)a->Events().Create(Event{});
  (void)b->Events().Create(Event{});
  (void)b->Queries().BulkCreate({});
  const Stats s = reg.GetStats();
  EXPECT_EQ(s.Requests, 3u);
  // Three requests but two areas, since both clients' events are added up under one key.
  EXPECT_EQ(s.BytesByArea.size(), 2u);
  EXPECT_EQ(s.BytesSent, a->GetStats().BytesSent + b->GetStats().BytesSent);
}

}  // namespace
}  // namespace qz::api
