// Arbitrary bytes as a MongoDB stream, in both directions: the framer and
// every validator on whatever it cuts out, then the same bytes through a
// connection decoder as a request turn and a response turn. The first byte
// picks where the bytes are split into packets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mongo/decoder.h"
#include "mongo/framing.h"

namespace {

using qz::capture::TcpPacket;

qz::tcp::tcpStream streamOf(const std::vector<std::uint8_t>& bytes, std::size_t cut, std::uint32_t ack) {
  qz::tcp::tcpStream s;
  std::uint32_t seq = 1000;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = cut == 0 ? bytes.size() - at : std::min(cut, bytes.size() - at);
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Payload = std::span<const std::uint8_t>(bytes.data() + at, n);
    s.packets.push_back(p);
    seq += static_cast<std::uint32_t>(n);
    at += n;
  }
  return s;
}

void frameAll(const std::vector<std::uint8_t>& bytes, std::size_t cut, bool isRequest) {
  auto s = streamOf(bytes, cut, 1);
  qz::tcp::TcpReader r(s);
  for (int i = 0; i < 64; ++i) {
    qz::mongo::mongoMsgType msg;
    if (!qz::mongo::GetMsg(r, isRequest, msg, *qz::mongo::DefaultDecoderConfig()).ok()) break;
    (void)qz::mongo::ArgsString(msg.opArgs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut = data[0] & 0x3F;
  // Exactly sized so any over-read is caught.
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  frameAll(bytes, cut, true);
  frameAll(bytes, cut, false);

  static auto events = std::make_shared<qz::mongo::EventsChannel>(1 << 20);
  auto h = qz::mongo::NewMongoHandlerFactory(events, qz::mongo::DefaultDecoderConfig())();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto req = streamOf(bytes, cut, 1);
  qz::tcp::TcpReader rr(req);
  h->OnRequest(t, &rr);
  auto rsp = streamOf(bytes, cut, 2);
  qz::tcp::TcpReader rs(rsp);
  h->OnResponse(t + std::chrono::milliseconds(1), &rs);
  h->OnClear();
  qz::mongo::QueryEvent e;
  while (events->TryRecv(e) == qz::core::RecvStatus::kOk) (void)e.Text();
  return 0;
}
