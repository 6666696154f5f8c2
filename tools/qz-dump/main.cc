// qz-dump: a small packet capture program that writes a standard pcap stream.
//
// It serves two roles. The agent starts it as its capture helper when it
// lacks capture privileges itself, with the command line
//   qz-dump -i any -B <MiB> -s <snaplen> -q -p -n -w - -f <filter>
// and reads the pcap stream from its standard output through a pipe. It is
// also the project's capture tool for making test captures (see
// tools/make-sample-capture), as no other capture program is installed.
//
// The stream is written with libpcap's own dump writer, so any pcap reader
// accepts it. When the output is a pipe (or -U is given) every packet is
// flushed as soon as it is written and the capture runs in immediate mode, so
// the reader sees traffic without delay. SIGINT, SIGTERM and the -G run time
// limit stop the capture loop; the stream is then flushed and closed, and the
// program exits with status 0.
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Read timeout of the capture handle when not in immediate mode: how long a
// partly filled kernel ring block may wait before libpcap hands it over.
constexpr int kReadTimeoutMs = 100;

struct Options {
  std::string device = "any";
  long bufferMiB = -1;  // -1: leave libpcap's default
  int snaplen = 262144;
  bool quiet = false;
  bool promisc = true;
  bool packetBuffered = false;
  std::string output;
  std::string filter;
  long count = 0;        // 0: no limit
  long runSeconds = 0;   // 0: no limit
};

// The open handle, for the signal handler. pcap_breakloop is safe to call
// from a signal handler: it only sets a flag and wakes the poll. A signal
// that comes before the handle is set is remembered in g_stop.
pcap_t* volatile g_handle = nullptr;
volatile sig_atomic_t g_stop = 0;

void onStopSignal(int) {
  g_stop = 1;
  if (g_handle != nullptr) pcap_breakloop(g_handle);
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qz-dump [-i device] [-B buffer_MiB] [-s snaplen] [-c count] [-G seconds]\n"
               "               [-q] [-p] [-n] [-U] -w file|- [-f filter | filter words...]\n"
               "  -i device   capture device (default \"any\")\n"
               "  -B MiB      kernel capture buffer size in mebibytes\n"
               "  -s snaplen  bytes kept of each packet (0 or default: 262144)\n"
               "  -c count    stop after count packets\n"
               "  -G seconds  stop after this many seconds\n"
               "  -q          no informational messages on standard error\n"
               "  -p          do not put the device into promiscuous mode\n"
               "  -n          accepted for compatibility; names are never resolved\n"
               "  -U          flush every packet (always on when writing to a pipe)\n"
               "  -w file     write the pcap stream to file, or to standard output for \"-\"\n"
               "  -f filter   packet filter text\n");
}

bool parseLong(const char* text, long min, long* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min) return false;
  *out = v;
  return true;
}

// Parses the command line; returns false (after printing why) on a bad one.
bool parseArgs(int argc, char** argv, Options* opt) {
  // A leading '+' keeps getopt from permuting, so filter words that follow
  // the options are left for us even when they start with '-'.
  int c;
  long v;
  opterr = 0;
  while ((c = getopt(argc, argv, "+:i:B:s:c:G:w:f:qpnUh")) != -1) {
    switch (c) {
      case 'i':
        opt->device = optarg;
        break;
      case 'B':
        if (!parseLong(optarg, 1, &v) || v > 2047) {  // the byte count must fit an int
          std::fprintf(stderr, "qz-dump: invalid buffer size %s\n", optarg);
          return false;
        }
        opt->bufferMiB = v;
        break;
      case 's':
        if (!parseLong(optarg, 0, &v) || v > 262144) {
          std::fprintf(stderr, "qz-dump: invalid snaplen %s\n", optarg);
          return false;
        }
        opt->snaplen = v == 0 ? 262144 : static_cast<int>(v);
        break;
      case 'c':
        if (!parseLong(optarg, 1, &v) || v > 0x7fffffffL) {
          std::fprintf(stderr, "qz-dump: invalid packet count %s\n", optarg);
          return false;
        }
        opt->count = v;
        break;
      case 'G':
        if (!parseLong(optarg, 1, &v) || v > 0x7fffffffL) {
          std::fprintf(stderr, "qz-dump: invalid run time %s\n", optarg);
          return false;
        }
        opt->runSeconds = v;
        break;
      case 'w':
        opt->output = optarg;
        break;
      case 'f':
        opt->filter = optarg;
        break;
      case 'q':
        opt->quiet = true;
        break;
      case 'p':
        opt->promisc = false;
        break;
      case 'n':
        break;
      case 'U':
        opt->packetBuffered = true;
        break;
      case 'h':
        usage(stdout);
        std::exit(kExitOk);
      case ':':
        std::fprintf(stderr, "qz-dump: option -%c needs a value\n", optopt);
        return false;
      default:
        std::fprintf(stderr, "qz-dump: unknown option -%c\n", optopt);
        return false;
    }
  }
  // Remaining words form the filter, as with other capture programs.
  std::string words;
  for (int i = optind; i < argc; ++i) {
    if (!words.empty()) words += ' ';
    words += argv[i];
  }
  if (!words.empty()) {
    if (!opt->filter.empty()) {
      std::fprintf(stderr, "qz-dump: filter given both with -f and as words\n");
      return false;
    }
    opt->filter = words;
  }
  if (opt->output.empty()) {
    std::fprintf(stderr, "qz-dump: no output given (-w file or -w -)\n");
    return false;
  }
  return true;
}

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked poll must return to see the break
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  // A reader that goes away shows up as a write error instead of killing us.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);
}

bool isPipeOrSocket(FILE* f) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

struct DumpState {
  pcap_t* handle;
  pcap_dumper_t* dumper;
  bool flushEach;
  bool writeFailed;
};

void onPacket(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  auto* st = reinterpret_cast<DumpState*>(user);
  pcap_dump(reinterpret_cast<u_char*>(st->dumper), hdr, bytes);
  if (st->flushEach && pcap_dump_flush(st->dumper) != 0) {
    st->writeFailed = true;
    pcap_breakloop(st->handle);
  }
}

// Each step that can fail prints "qz-dump: <step>: <why>" and returns null.
pcap_t* openCapture(const Options& opt, bool immediate) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(opt.device.c_str(), errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "qz-dump: %s: %s\n", opt.device.c_str(), errbuf);
    return nullptr;
  }
  const char* step = nullptr;
  int rc = 0;
  if (opt.bufferMiB > 0 && (rc = pcap_set_buffer_size(p, static_cast<int>(opt.bufferMiB << 20))) != 0) {
    step = "set buffer size";
  } else if ((rc = pcap_set_snaplen(p, opt.snaplen)) != 0) {
    step = "set snaplen";
  } else if (opt.promisc && (rc = pcap_set_promisc(p, 1)) != 0) {
    step = "set promiscuous mode";
  } else if ((rc = pcap_set_timeout(p, kReadTimeoutMs)) != 0) {
    step = "set timeout";
  } else if (immediate && (rc = pcap_set_immediate_mode(p, 1)) != 0) {
    step = "set immediate mode";
  }
  if (step != nullptr) {
    std::fprintf(stderr, "qz-dump: %s: %s\n", step, pcap_statustostr(rc));
    pcap_close(p);
    return nullptr;
  }
  rc = pcap_activate(p);
  if (rc < 0) {
    // The handle's error text says more than the status name when it is set.
    const char* why = pcap_geterr(p);
    if (why == nullptr || *why == '\0') why = pcap_statustostr(rc);
    std::fprintf(stderr, "qz-dump: %s: %s\n", opt.device.c_str(), why);
    pcap_close(p);
    return nullptr;
  }
  if (rc > 0 && !opt.quiet) {
    std::fprintf(stderr, "qz-dump: warning: %s: %s\n", opt.device.c_str(), pcap_statustostr(rc));
  }
  return p;
}

bool installFilter(pcap_t* p, const std::string& text) {
  if (text.empty()) return true;
  bpf_program prog{};
  if (pcap_compile(p, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    std::fprintf(stderr, "qz-dump: filter %s: %s\n", text.c_str(), pcap_geterr(p));
    return false;
  }
  int rc = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (rc != 0) {
    std::fprintf(stderr, "qz-dump: set filter: %s\n", pcap_geterr(p));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseArgs(argc, argv, &opt)) {
    usage(stderr);
    return kExitUsage;
  }

  installSignals();
  const bool toStdout = opt.output == "-";
  FILE* out = toStdout ? stdout : std::fopen(opt.output.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "qz-dump: %s: %s\n", opt.output.c_str(), std::strerror(errno));
    return kExitError;
  }
  const bool flushEach = opt.packetBuffered || isPipeOrSocket(out);

  pcap_t* p = openCapture(opt, flushEach);
  if (p == nullptr || !installFilter(p, opt.filter)) {
    if (p != nullptr) pcap_close(p);
    if (!toStdout) std::fclose(out);
    return kExitError;
  }

  pcap_dumper_t* dumper = pcap_dump_fopen(p, out);
  if (dumper == nullptr) {
    std::fprintf(stderr, "qz-dump: %s: %s\n", opt.output.c_str(), pcap_geterr(p));
    pcap_close(p);
    if (!toStdout) std::fclose(out);
    return kExitError;
  }
  // The reader of a pipe opens the stream as soon as it can; give it the
  // file header now rather than with the first packet.
  if (pcap_dump_flush(dumper) != 0) {
    std::fprintf(stderr, "qz-dump: %s: write failed\n", opt.output.c_str());
    pcap_dump_close(dumper);
    pcap_close(p);
    return kExitError;
  }

  g_handle = p;
  if (opt.runSeconds > 0) alarm(static_cast<unsigned>(opt.runSeconds));
  if (!opt.quiet) {
    std::fprintf(stderr, "qz-dump: listening on %s, link-type %s, snapshot length %d bytes\n", opt.device.c_str(),
                 pcap_datalink_val_to_name(pcap_datalink(p)), opt.snaplen);
  }

  DumpState st{p, dumper, flushEach, false};
  int rc = 0;
  if (!g_stop) {
    rc = pcap_loop(p, opt.count > 0 ? static_cast<int>(opt.count) : -1, onPacket, reinterpret_cast<u_char*>(&st));
  }
  int status = kExitOk;
  if (rc == PCAP_ERROR) {
    std::fprintf(stderr, "qz-dump: capture failed: %s\n", pcap_geterr(p));
    status = kExitError;
  }
  if (st.writeFailed) {
    std::fprintf(stderr, "qz-dump: %s: write failed\n", opt.output.c_str());
    status = kExitError;
  }

  pcap_stat stats{};
  bool haveStats = pcap_stats(p, &stats) == 0;
  g_handle = nullptr;
  // pcap_dump_close flushes and closes the stream it was given (also stdout).
  if (pcap_dump_flush(dumper) != 0 && status == kExitOk) {
    std::fprintf(stderr, "qz-dump: %s: write failed\n", opt.output.c_str());
    status = kExitError;
  }
  pcap_dump_close(dumper);
  if (haveStats && !opt.quiet) {
    std::fprintf(stderr, "qz-dump: %u packets received by filter, %u dropped by kernel, %u dropped by interface\n",
                 stats.ps_recv, stats.ps_drop, stats.ps_ifdrop);
  }
  pcap_close(p);
  return status;
}
