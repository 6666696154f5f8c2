// Feeds arbitrary frames to the packet decoder under every link type it
// knows and a few it does not. The first byte picks the link type (bits 0, 1
// and 4) and how the captured length relates to the frame length (bits 2-3).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const int kDlts[] = {qz::capture::kDltNull,     qz::capture::kDltEthernet, qz::capture::kDltLinuxSll,
                              qz::capture::kDltRaw,      qz::capture::kDltLinuxSll2, qz::capture::kDltRawBsd,
                              qz::capture::kLinktypeRaw, 147};
  const int dlt = kDlts[(data[0] & 3) | ((data[0] >> 2) & 4)];
  const unsigned lenMode = (data[0] >> 2) & 3;
  // Copy into an exactly sized buffer so any over-read is caught.
  std::vector<std::uint8_t> frame(data + 1, data + size);
  const auto caplen = static_cast<std::uint32_t>(frame.size());
  std::uint32_t len = caplen;
  if (lenMode == 1) len = caplen + 1;
  if (lenMode == 2 && caplen >= 16) len = caplen - 16;  // the cooked-capture allowance
  qz::capture::TcpPacket p;
  std::uint8_t st = qz::capture::DecodeFrame(1700000000, 123456, caplen, len, frame.data(), dlt, &p);
  if (st == qz::capture::kDecodeOk) {
    // Touch every payload byte: it must lie inside the frame.
    volatile std::uint8_t sink = 0;
    for (auto b : p.Payload) sink = sink ^ b;
    (void)p.GetSrc();
    (void)p.GetDst();
    (void)p.Save();
  }
  return 0;
}
