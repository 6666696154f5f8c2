// Feeds arbitrary packet sequences to a connection tracker in SYNC mode: up
// to four clients of one server, any flags, sequence and acknowledgement
// numbers, payload sizes, and a decoder that reads ';'-terminated messages or
// gives answers chosen by the input. The tracker must neither crash nor hand
// the decoder a stream above the length limit.
//
// Input: byte 0 picks the stream length limit (1..16) and "max-conn" (1..4);
// then records of 7 bytes (direction/client, flags, seq offset (2), ack
// offset (2), payload length) each followed by that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tcp/handler.h"
#include "tcp/sniffer.h"
#include "tcp/stream.h"

namespace {

using namespace qz;
using qz::capture::TcpPacket;

int g_limit = 0;

class FuzzHandler : public tcp::TcpConnectionHandler {
 public:
  void OnClear() override { saved_[0].Reset(), saved_[1].Reset(); }
  void OnConninfo(const tcp::MetricAgentData&) override {}
  void OnReset() override { saved_[0].Reset(), saved_[1].Reset(); }
  tcp::DecoderResponse OnRequest(tcp::TimePoint, tcp::TcpReader* r) override { return call(0, r); }
  tcp::DecoderResponse OnResponse(tcp::TimePoint, tcp::TcpReader* r) override { return call(1, r); }

 private:
  tcp::DecoderResponse call(int dir, tcp::TcpReader* r) {
    tcp::Offset& saved = saved_[dir];
    if (!r) {
      saved.Reset();
      return tcp::DecoderResponse::kConsumed;
    }
    if (r->Packets().empty() || r->Packets().size() > static_cast<std::size_t>(g_limit)) std::abort();
    // The first payload byte steers the answer.
    const auto& first = r->Packets().front().Payload;
    const std::uint8_t steer = first.empty() ? 0 : first[0];
    if (steer == '!') return tcp::DecoderResponse::kEncrypted;
    if (steer == '?') return tcp::DecoderResponse::kNeedMoreData;
    r->SetPosition(saved);
    while (r->ReadBytes(';')) {
    }
    std::uint8_t buf[7];
    (void)r->Read(buf);
    const std::uint8_t crlf[] = {'\r', '\n'};
    (void)r->ReadMultiBytes(crlf);
    (void)r->Seek(3, 1);
    (void)r->PayloadStats();
    if (r->PayloadStats().readableBytes == 0) {
      r->DiscardAll();
      saved.Reset();
      return tcp::DecoderResponse::kConsumed;
    }
    r->DiscardBefore();
    saved = r->Position();
    return tcp::DecoderResponse::kNeedMoreData;
  }
  tcp::Offset saved_[2];
};

class FuzzSource : public tcp::TcpPacketGenerator {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void BreakLoop() override {}
  void Close() override {}
  int Datalink() override { return 1; }
  core::Result<tcp::Stat> GetStats() override { return tcp::Stat{}; }
  tcp::Stat Counters() override { return {}; }
  core::Result<std::uint32_t> Setfilter(const std::string&) override { return 1u; }
  void LoopWithCallbackAllocless(int, Callback cb) override {
    std::size_t i = 1;
    std::int64_t ms = 0;
    while (i + 7 <= size_) {
      const std::uint8_t* h = data_ + i;
      const bool fromClient = (h[0] & 1) != 0;
      const std::uint32_t client = 0x0100000Au + (static_cast<std::uint32_t>((h[0] >> 1) & 3) << 24);
      const std::uint32_t server = 0x0200000Au;
      const std::uint16_t clientPort = 5000, serverPort = 27017;
      TcpPacket p;
      p.IsIPv4 = true;
      p.SrcAddr0 = fromClient ? client : server;
      p.DstAddr0 = fromClient ? server : client;
      p.Source = fromClient ? clientPort : serverPort;
      p.Dest = fromClient ? serverPort : clientPort;
      p.Flags = h[1] & 0x1F;
      const std::uint32_t clientIsn = 0xFFFFF000u, serverIsn = 1000;
      const std::uint32_t seqOff = static_cast<std::uint32_t>(h[2] | h[3] << 8);
      const std::uint32_t ackOff = static_cast<std::uint32_t>(h[4] | h[5] << 8);
      p.Seq = (fromClient ? clientIsn : serverIsn) + seqOff;
      p.AckSeq = (fromClient ? serverIsn : clientIsn) + ackOff;
      p.HeaderLen = 40;
      p.Timestamp = tcp::TimePoint(std::chrono::milliseconds(++ms));
      std::size_t len = h[6];
      i += 7;
      if (len > size_ - i) len = size_ - i;
      // An exact-size copy, so reads past the payload are caught.
      std::vector<std::uint8_t> payload(data_ + i, data_ + i + len);
      i += len;
      p.Payload = std::span<const std::uint8_t>(payload.data(), payload.size());
      if (cb(p)) return;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  g_limit = 1 + (data[0] & 15);
  const int maxConn = 1 + ((data[0] >> 4) & 3);
  static const std::vector<net::TCPAddr> kBinds = {*net::ParseBind("10.0.0.2:27017")};
  tcp::TrackerConfig config;
  config.factory = [] { return std::make_unique<FuzzHandler>(); };
  config.streamLengthLimit = g_limit;
  tcp::TcpConnectionSniffer s("fuzz", kBinds, config, std::make_unique<FuzzSource>(data, size));
  s.Run(maxConn);
  return 0;
}
