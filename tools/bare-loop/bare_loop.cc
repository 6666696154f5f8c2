// The baseline for capture benchmarks: libpcap's own loop over a capture
// file with an empty callback, the file read through a 256 KiB stdio buffer
// (what a tuned reader of a file does). Prints the frame count and the rate.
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
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  static char buf[256 * 1024];
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline(f, errbuf);  // owns f from here on
  if (!p) {
    std::fprintf(stderr, "%s\n", errbuf);
    std::fclose(f);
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
