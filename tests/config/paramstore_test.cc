/*
 * Checks how named parameters are fetched page by page from AWS Systems Manager and merged into
 * one map. The client tests send their requests to FakeSsm, which serves prepared pages, records
 * what it received and can have its answers overridden, so paging, signing and error texts are
 * checked together. Settings are tested without a request, as a step from environment strings to
 * an endpoint or an error. The prefix and merge rules run against ListStore, which answers from a
 * map and logs each call.
 */
#include "config/paramstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/fake_ssm.h"

namespace qz::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using testing::FakeSsm;
using testing::HttpResponse;

// Configures the client purely from the fake's environment strings. EXPECT is used because gtest's
// ASSERT macros need a function that returns void. Callers declare the fake before the client, so
// the client is destroyed first.
std::unique_ptr<ParameterStore> clientFor(FakeSsm& ssm) {
  std::unique_ptr<ParameterStore> c;
  auto err = NewSsmClient(ssm.Environ(), &c);
  EXPECT_FALSE(err) << *err;
  return c;
}

TEST(SsmClientTest, FollowsContinuationTokensWithSignedRequests) {
  FakeSsm ssm;
  // Each inner list is one page: four parameters on three pages, hence the three requests checked
  // below.
  ssm.Set("/app/", {{{"/app/a", "1"}, {"/app/b", "2"}}, {{"/app/c", "3"}}, {{"/app/d", "4"}}});
  auto client = clientFor(ssm);
  std::map<std::string, std::string> got;
  auto err = ReadParameterStore(client.get(), "/app", &got);
  ASSERT_FALSE(err) << *err;
  EXPECT_THAT(got, ElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("c", "3"), Pair("d", "4")));

  auto reqs = ssm.Requests();
  // Must stop the test on a mismatch, since the loop indexes `tokens`, which has three entries.
  ASSERT_EQ(reqs.size(), 3u);
  // The first request carries no token; the request for page n then carries "/app/#n".
  const char* tokens[] = {nullptr, "/app/#1", "/app/#2"};
  for (size_t i = 0; i < reqs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FakeSsm::Problem(reqs[i]), "");
    auto body = nlohmann::json::parse(reqs[i].body);
    // The caller passed "/app", so the closing slash was added before the request was built.
    EXPECT_EQ(body["Path"], "/app/");
    EXPECT_EQ(body["WithDecryption"], true);
    EXPECT_EQ(body["Recursive"], false);
    if (tokens[i]) {
      EXPECT_EQ(body["NextToken"], tokens[i]);
    } else {
      // The first request must leave the key out altogether; a null or empty token would fail
      // here.
      EXPECT_FALSE(body.contains("NextToken"));
    }
    // The secret key signs; it never travels.
    EXPECT_EQ(reqs[i].raw.find(FakeSsm::kSecretKey), std::string::npos);
  }
}

TEST(SsmClientTest, ServiceErrorsBecomeMessages) {
  struct Case {
    const char* name;
    HttpResponse response;
    const char* want;
  };
  // Two families of failure. An HTTP error names the operation and path, and its type is cut to
  // the part after '#', so "com.amazonaws.ssm#AccessDeniedException" reads
  // "AccessDeniedException". A 200 with a bad body is a malformed response, except that an empty
  // one reports "unexpected EOF". A Value of 5 gives the same text as a missing Value: only
  // strings count.
  const Case cases[] = {
      {"denied", {400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"not for you"})"},
       "parameter store: GetParametersByPath /p/: HTTP 400: AccessDeniedException: not for you"},
      {"server error without body", {503, ""}, "parameter store: GetParametersByPath /p/: HTTP 503"},
      {"empty body", {200, ""}, "unexpected EOF"},
      {"not json", {200, "<html>"}, "parameter store: malformed response: not JSON"},
      {"not an object", {200, "[1,2]"}, "parameter store: malformed response: not a JSON object"},
      {"parameters not a list", {200, R"({"Parameters":{}})"},
       "parameter store: malformed response: Parameters is not an array"},
      {"parameter not an object", {200, R"({"Parameters":[7]})"},
       "parameter store: malformed response: parameter is not an object"},
      {"missing name", {200, R"({"Parameters":[{"Value":"x"}]})"},
       "parameter store: malformed response: parameter without Name"},
      {"missing value", {200, R"({"Parameters":[{"Name":"/p/x"}]})"},
       "parameter store: malformed response: parameter /p/x without Value"},
      {"number value", {200, R"({"Parameters":[{"Name":"/p/x","Value":5}]})"},
       "parameter store: malformed response: parameter /p/x without Value"},
      {"bad token type", {200, R"({"Parameters":[],"NextToken":5})"},
       "parameter store: malformed response: NextToken is not a string"},
  };
  FakeSsm ssm;
  auto client = clientFor(ssm);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's answer, so one server and one client serve the whole table.
    ssm.Override([&](const testing::HttpRequest&) { return c.response; });
    std::map<std::string, std::string> got;
    auto err = ReadParameterStore(client.get(), "/p/", &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.want);
  }
}

TEST(SsmClientTest, NullsAndMissingListsAreEmptyPages) {
  FakeSsm ssm;
  auto client = clientFor(ssm);
  for (const char* body : {R"({})", R"({"Parameters":null,"NextToken":null})"}) {
    ssm.Override([&](const testing::HttpRequest&) { return HttpResponse{200, body}; });
    // The leftover entry shows that a successful read replaces the map's content even when the
    // service returns no parameters.
    std::map<std::string, std::string> got{{"stale", "x"}};
    EXPECT_FALSE(ReadParameterStore(client.get(), "/p", &got));
    EXPECT_TRUE(got.empty());
  }
}

TEST(SsmClientTest, UnreachableServiceIsAnError) {
  // Nothing listens on port 1 of the loopback address.
  const std::string endpoint = "QZ_SSM_ENDPOINT=http://127.0.0.1:1/";
  SsmSettings s;
  std::vector<std::string> env = {"AWS_REGION=us-west-2", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b", endpoint};
  ASSERT_FALSE(SsmSettings::FromEnviron(env, &s));
  // Built straight from the settings and called for a single page, so the error comes from the
  // client itself and not from ReadParameterStore.
  SsmClient client(s);
  ParametersPage page;
  auto err = client.GetParametersByPath("/x/", "", &page);
  ASSERT_TRUE(err);
  // Only the start is compared, because the rest describes the connection failure and may differ
  // between systems.
  EXPECT_THAT(*err, StartsWith("parameter store: GetParametersByPath /x/: "));
}

TEST(SsmSettingsTest, FromEnviron) {
  struct Case {
    std::vector<std::string> env;
    const char* wantErr;  // nullptr: success
    const char* wantEndpoint;
  };
  // The endpoint is derived from the region: eu-west-1 gives ssm.eu-west-1.amazonaws.com, while
  // cn-north-1 gets the .com.cn domain. QZ_SSM_ENDPOINT replaces the derived address. A region
  // containing a slash and a session token containing line breaks are refused here, before any
  // request exists.
  const Case cases[] = {
      {{"AWS_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b"}, nullptr,
       "https://ssm.eu-west-1.amazonaws.com/"},
      {{"AWS_DEFAULT_REGION=cn-north-1", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b"}, nullptr,
       "https://ssm.cn-north-1.amazonaws.com.cn/"},
      {{"AWS_REGION=us-east-1", "AWS_DEFAULT_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b",
        "QZ_SSM_ENDPOINT=http://127.0.0.1:9/"},
       nullptr, "http://127.0.0.1:9/"},
      {{"AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b"},
       "parameter store: no AWS region (set AWS_REGION or AWS_DEFAULT_REGION)", nullptr},
      {{"AWS_REGION=us-east-1/evil", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b"},
       "parameter store: invalid AWS region us-east-1/evil", nullptr},
      {{"AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=a"},
       "parameter store: no AWS credentials (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)", nullptr},
      {{"AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b",
        "AWS_SESSION_TOKEN=x\r\nX-Injected: 1"},
       "parameter store: AWS credentials contain line breaks", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front());
    SsmSettings s;
    auto err = SsmSettings::FromEnviron(c.env, &s);
    if (c.wantErr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.wantErr);
    } else {
      ASSERT_FALSE(err) << *err;
      EXPECT_EQ(s.endpoint, c.wantEndpoint);
    }
  }
}

// In-process store for the prefix rules: answers from a fixed list per
// path, one page each, repeating a fixed token when asked to.
class ListStore : public ParameterStore {
 public:
  // Keyed by the path as requested, closing slash included. Asking for an unknown path yields an
  // empty page.
  std::map<std::string, std::vector<Parameter>> byPath;
  std::string stuckToken;  // returned on every page when set
  // One "path|token" entry per call, in call order; a first page ends in a bare '|'.
  std::vector<std::string> asked;

  Error GetParametersByPath(const std::string& path, const std::string& token, ParametersPage* page) override {
    asked.push_back(path + "|" + token);
    page->parameters = byPath[path];
    page->nextToken = stuckToken;
    return std::nullopt;
  }
};

TEST(ReadParameterStoreTest, PrefixRules) {
  ListStore store;
  // Only "/a/x" is a usable name under "/a/". The path itself, a shorter name and a name from
  // another path must all be dropped.
  store.byPath["/a/"] = {{"/a/x", "from-a"}, {"/a/", "the path itself"}, {"/a", "shorter"}, {"/b/z", "elsewhere"}};
  store.byPath["/b/"] = {{"/b/x", "from-b"}, {"/b/y", "only-b"}};
  store.byPath["/"] = {{"/top", "root"}};
  std::map<std::string, std::string> got;
  // The list splits into "/a", "/b/" and an empty last item, which become "/a/", "/b/" and "/".
  // For x, present under both paths, the earlier prefix wins.
  ASSERT_FALSE(ReadParameterStore(&store, "/a,/b/,", &got));
  EXPECT_THAT(got, ElementsAre(Pair("top", "root"), Pair("x", "from-a"), Pair("y", "only-b")));
  EXPECT_THAT(store.asked, ElementsAre("/a/|", "/b/|", "/|"));
}

TEST(ReadParameterStoreTest, RepeatedTokenEndsThePrefix) {
  ListStore store;
  store.byPath["/a/"] = {{"/a/x", "1"}};
  store.stuckToken = "again";
  std::map<std::string, std::string> got;
  ASSERT_FALSE(ReadParameterStore(&store, "/a/", &got));
  // The second page returns the token that was just sent, so the reader stops after two calls
  // instead of looping forever.
  EXPECT_THAT(store.asked, ElementsAre("/a/|", "/a/|again"));
}

TEST(ReadParameterStoreTest, EmptyListAndMissingClient) {
  std::map<std::string, std::string> got;
  // An empty list needs no request, so a null client is accepted; any prefix makes it an error.
  EXPECT_FALSE(ReadParameterStore(nullptr, "", &got));
  auto err = ReadParameterStore(nullptr, "/a", &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "failed to create ssm client");
}

}  // namespace
}  // namespace qz::config
