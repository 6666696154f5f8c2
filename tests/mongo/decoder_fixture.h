// Drives one MongoDBConnectionState the way the tracker does: request and
// response streams that keep what the decoder left in them, a capture time
// per call, and the events queue drained into a list.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mongo/decoder.h"
#include "mongo/digest.h"
#include "wire_builder.h"

namespace qz::mongo::wire {

inline tcp::TimePoint At(std::int64_t ms) {
  return tcp::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(ms));
}

class DecoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    events = std::make_shared<EventsChannel>(4096);
    handler = NewMongoHandlerFactory(events, config)();
    dec = static_cast<MongoDBConnectionState*>(handler.get());
  }

  // Adds the packets to the request stream and calls OnRequest at `ms`.
  // Like the tracker, a consumed stream is emptied and a request turn
  // empties the response stream.
  tcp::DecoderResponse Request(const std::vector<Bytes>& packets, std::int64_t ms) {
    for (const auto& p : packets) req.Add(p, ms);
    tcp::TcpReader r(req.stream);
    const auto res = dec->OnRequest(At(ms), &r);
    reqLeft = req.stream.packets.size();
    if (res == tcp::DecoderResponse::kConsumed) req.stream.Clear();
    rsp.stream.Clear();
    return res;
  }
  tcp::DecoderResponse Response(const std::vector<Bytes>& packets, std::int64_t ms) {
    for (const auto& p : packets) rsp.Add(p, ms);
    tcp::TcpReader r(rsp.stream);
    const auto res = dec->OnResponse(At(ms), &r);
    rspLeft = rsp.stream.packets.size();
    if (res == tcp::DecoderResponse::kConsumed) rsp.stream.Clear();
    return res;
  }
  // The events sent so far (taken off the queue).
  std::vector<QueryEvent> Events() {
    QueryEvent e;
    while (events->TryRecv(e) == core::RecvStatus::kOk) got.push_back(std::move(e));
    return got;
  }

  std::shared_ptr<DecoderConfig> config = std::make_shared<DecoderConfig>();
  std::shared_ptr<EventsChannel> events;
  std::unique_ptr<tcp::TcpConnectionHandler> handler;
  MongoDBConnectionState* dec = nullptr;
  StreamBuilder req, rsp;
  std::vector<QueryEvent> got;
  // Packets the decoder left in the stream at the end of the latest call.
  std::size_t reqLeft = 0, rspLeft = 0;
};

}  // namespace qz::mongo::wire
