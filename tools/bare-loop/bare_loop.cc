// The baseline for capture benchmarks: libpcap's own loop over a capture
// file with an empty callback. Prints the frame count and the rate.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>

namespace {
void onFrame(unsigned char* user, const pcap_pkthdr*, const unsigned char*) { ++*reinterpret_cast<long*>(user); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.pcap\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(argv[1], errbuf);
  if (!p) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  long frames = 0;
  auto t0 = std::chrono::steady_clock::now();
  pcap_loop(p, -1, onFrame, reinterpret_cast<unsigned char*>(&frames));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pcap_close(p);
  std::printf("frames %ld seconds %.6f rate %.0f\n", frames, s, s > 0 ? frames / s : 0.0);
  return 0;
}
