// The agent's own use of the service: its API traffic metrics and what it
// does when capture sees nothing for an hour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "agent/apitraffic.h"
#include "agent/run.h"
#include "api/checkin.h"

namespace qz::agent {
namespace {

// Drives the traffic sampling and the no-traffic callback directly, in this process and without a
// network. The sampling test calls ApiTrafficSample three times with the same prev, so each result
// depends on the calls before it. The callback tests use a Service whose client passes every
// request to a recorder, which keeps it and makes up the answer; the tests then read the requests
// back in the order they were sent.
std::map<std::string, std::pair<double, std::uint8_t>> points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, std::uint8_t>> m;
  for (const auto& [name, p] : s.Points) m[name] = {p.Value, p.Type};
  return m;
}

TEST(ApiTraffic, TotalsAlwaysDifferencesOnlyWhenTheyGrow) {
  api::Stats prev;
  api::Stats now;
  now.Requests = 3;
  now.BytesSent = 500;
  now.BytesByArea = {{"hosts", 400}, {"events", 100}};
  // prev starts at zero, so the first differences equal the totals: 3 - 0 and 500 - 0. The call
  // also brings prev up to now, which the later samples rely on.
  auto first = points(ApiTrafficSample(now, prev, 9, "qz_mongo_query", 100));
  const std::string a = "agents.qz_mongo_query.api.";
  EXPECT_EQ(first[a + "total.req_count"], std::make_pair(3.0, telemetry::kCumulative));
  EXPECT_EQ(first[a + "total.bytes_sent"], std::make_pair(500.0, telemetry::kCumulative));
  EXPECT_EQ(first["agents.all.api.total.req_count"], std::make_pair(3.0, telemetry::kCounter));
  EXPECT_EQ(first["agents.all.api.total.bytes_sent"], std::make_pair(500.0, telemetry::kCounter));
  EXPECT_EQ(first[a + "hosts.bytes_sent"], std::make_pair(400.0, telemetry::kCumulative));
  EXPECT_EQ(first[a + "events.bytes_sent"], std::make_pair(100.0, telemetry::kCumulative));

  // Nothing new: the totals again, no differences.
  auto idle = points(ApiTrafficSample(now, prev, 9, "qz_mongo_query", 101));
  // Looked up with count because operator[] would insert the missing name and hide its absence.
  EXPECT_EQ(idle.count("agents.all.api.total.req_count"), 0u);
  EXPECT_EQ(idle.count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(idle[a + "total.req_count"].first, 3.0);

  now.Requests = 5;  // requests without bodies (GET) move only the count
  // The count grew from 3 to 5, giving a difference of 2; the bytes stayed at 500, so their
  // difference is left out, not sent as 0.
  auto more = points(ApiTrafficSample(now, prev, 9, "qz_mongo_query", 102));
  EXPECT_EQ(more["agents.all.api.total.req_count"].first, 2.0);
  EXPECT_EQ(more.count("agents.all.api.total.bytes_sent"), 0u);
}

struct Recorded {
  std::vector<api::HttpRequest> requests;
  bool failEvents = false;
};

// The client's callback keeps a reference to rec, so rec must outlive the returned Service and its
// copies of the client.
Service serviceRecording(Recorded& rec) {
  Service svc;
  svc.client = api::Client::New("http://service.test", "t");
  // Keeps the recorded bodies as plain JSON text that the tests can parse.
  svc.client->SetGzip(false);
  svc.client->SetRoundTripper([&rec](const api::HttpRequest& r) -> core::Result<api::HttpAnswer> {
    rec.requests.push_back(r);
    api::HttpAnswer a;
    // Only event requests are refused; the check-in that follows still gets a 200.
    const bool fail = rec.failEvents && r.Url.find("/events") != std::string::npos;
    a.Response.StatusCode = fail ? 500 : 200;
    a.Response.Status = fail ? "500 Internal Server Error" : "200 OK";
    return a;
  });
  svc.checkins = std::make_shared<api::checkin::Registry>();
  svc.checkins->Setup("qz-mongo-query", "1.0", "", svc.client);
  return svc;
}

TEST(NoTraffic, TellsTheServiceAndFailsThePcapCheckin) {
  for (bool failEvent : {false, true}) {
    SCOPED_TRACE(failEvent ? "event refused" : "event sent");
    Recorded rec;
    rec.failEvents = failEvent;
    Service svc = serviceRecording(rec);
    Settings s;
    s.HostId = 5;
    s.Name = "qz-mongo-query";
    auto pcap = svc.checkins->Start("Pcap");
    NoTrafficCallback(svc, s, pcap)();

    // The event goes first and the check-in second, and a refused event neither stops the check-in
    // nor is sent again.
    ASSERT_EQ(rec.requests.size(), 2u);
    auto event = nlohmann::json::parse(rec.requests[0].Body);
    EXPECT_EQ(event["type"], "No TCP Captured");
    EXPECT_EQ(event["level"], "info");
    EXPECT_EQ(event["host"], 5);
    EXPECT_EQ(event["message"], "qz-mongo-query has not sniffed traffic for the past 61 minutes; restarting");
    EXPECT_THAT(rec.requests[1].Url, ::testing::EndsWith("/hosts/5/agents/qz-mongo-query/checkin"));
    auto checkin = nlohmann::json::parse(rec.requests[1].Body);
    ASSERT_EQ(checkin["tasks"].size(), 1u);
    EXPECT_EQ(checkin["tasks"][0]["name"], "Pcap");
    EXPECT_EQ(checkin["tasks"][0]["status"], "Error");
    // The check-in points to the event by its uuid, but only if the service accepted it; after the
    // 500 the field is empty.
    EXPECT_EQ(checkin["tasks"][0]["event"], failEvent ? "" : event["uuid"].get<std::string>());
  }
}

TEST(NoTraffic, DryRunSendsNothing) {
  Recorded rec;
  Service svc = serviceRecording(rec);
  Settings s;
  s.DryRun = true;
  // The same call that sends two requests above must send neither here, and starting the check-in
  // sends nothing by itself.
  NoTrafficCallback(svc, s, svc.checkins->Start("Pcap"))();
  EXPECT_TRUE(rec.requests.empty());
}

}  // namespace
}  // namespace qz::agent
