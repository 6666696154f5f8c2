// qz-aggr-sink: a stand-in for the aggregator agent that prints what it
// receives.
//
//   qz-aggr-sink [--unix PATH] [--udp HOST:PORT] [--top] [--exit-after N]
//
// Listens on a unix stream socket (binary messages back to back) and/or a UDP
// socket (one binary message or text lines per datagram) and prints every
// observation as one JSON object per line, {"host","ts","name","value",
// "type"}, flushed line by line. With --top it instead redraws, every second,
// a table of the busiest query families. A malformed message is reported on
// standard error and its connection or datagram dropped; the sink keeps
// serving. SIGINT and SIGTERM end it with status 0 after removing the unix
// socket file; so does --exit-after N, after N seconds.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/decode.h"

namespace {

using qz::telemetry::Observation;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kTopRows = 20;
constexpr std::uint32_t kTopShownSeconds = 5;   // families seen this recently are shown
constexpr std::uint32_t kTopKeptSeconds = 60;  // and forgotten after this

struct Options {
  std::string unixPath;
  std::string udpAddr;
  bool top = false;
  std::string namesFile;  // --names: what each family is
  long exitAfter = 0;     // seconds; 0 = never
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: qz-aggr-sink [--unix PATH] [--udp HOST:PORT] [--top [--names FILE]] [--exit-after N]\n"
      "Receives what the agent sends to its aggregator and prints it.\n"
      "  --unix PATH       listen on a unix stream socket (binary messages)\n"
      "  --udp HOST:PORT   listen on UDP (binary messages or text lines)\n"
      "  --top             a table of the busiest query families, redrawn every second,\n"
      "                    instead of one JSON line per observation\n"
      "  --names FILE      with --top, each family's text, database and verb from FILE:\n"
      "                    qz-mongo-events output (JSON lines) of the same traffic\n"
      "  --exit-after N    exit after N seconds\n",
      out);
}

// Fills o and returns kExitOk or kExitUsage for main to exit with; -h exits right here with status
// 0. A repeated option overwrites the earlier value. At least one of --unix and --udp must be
// given, and both may be.
int parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the word after the current option and moves i past it, so the loop doesn't read the
    // value as an option of its own. On a missing value i stays put and the message names the
    // option.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qz-aggr-sink: %s needs a value\n", argv[i]);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(kExitOk);
    } else if (a == "--unix") {
      const char* v = value();
      if (!v) return kExitUsage;
      o.unixPath = v;
    } else if (a == "--udp") {
      const char* v = value();
      if (!v) return kExitUsage;
      o.udpAddr = v;
    } else if (a == "--top") {
      o.top = true;
    } else if (a == "--names") {
      const char* v = value();
      if (!v) return kExitUsage;
      o.namesFile = v;
    } else if (a == "--exit-after") {
      const char* v = value();
      if (!v) return kExitUsage;
      char* end = nullptr;
      o.exitAfter = std::strtol(v, &end, 10);
      // The end pointer catches trailing text: "10s" stops at the "s" and is refused. An empty
      // value, 0 and negative numbers are refused as well, since 0 in Options means no time limit.
      if (*v == '\0' || *end != '\0' || o.exitAfter <= 0) {
        std::fprintf(stderr, "qz-aggr-sink: bad --exit-after %s\n", v);
        return kExitUsage;
      }
    } else {
      std::fprintf(stderr, "qz-aggr-sink: unknown argument %s\n", argv[i]);
      usage(stderr);
      return kExitUsage;
    }
  }
  if (o.unixPath.empty() && o.udpAddr.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  return kExitOk;
}

// The address a socket is bound to, as HOST:PORT ([HOST]:PORT for IPv6).
std::string boundAddress(int fd) {
  // sockaddr_storage has room for either address family, so the family can be looked at first and
  // the matching cast chosen afterwards.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Returns a bound UDP socket that the caller must close, or -1 after printing the reason. The host
// may be left out: ":9000" binds the wildcard address, because a null host with AI_PASSIVE means
// that to getaddrinfo.
int listenUdp(const std::string& addr) {
  // The last colon is the separator because an IPv6 host has colons of its own. "[::1]:9000"
  // splits into "[::1]" and "9000", and the brackets are then stripped, as getaddrinfo wants the
  // bare address.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "qz-aggr-sink: --udp %s: missing port\n", addr.c_str());
    return -1;
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver would take 70000 as 4464.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    std::fprintf(stderr, "qz-aggr-sink: --udp %s: port out of range\n", addr.c_str());
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "qz-aggr-sink: --udp %s: %s\n", addr.c_str(), ::gai_strerror(rc));
    return -1;
  }
  // Only the first address the resolver returns is tried. errno is printed before close, which
  // could overwrite it.
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::fprintf(stderr, "qz-aggr-sink: --udp %s: %s\n", addr.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Returns a listening stream socket, or -1 after printing the reason. On success a socket file
// exists at path, and main removes it at the end of its run.
int listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, so at least one zero byte of the cleared
  // structure stays behind the copied name as its terminator.
  if (path.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "qz-aggr-sink: --unix %s: path too long\n", path.c_str());
    return -1;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // A socket file left by an earlier run is replaced; anything else is not ours.
  struct stat st{};
  // lstat doesn't follow links, so a symbolic link that points to a socket counts as "not a
  // socket" and is left alone. An old socket file has to go before bind, which fails on an
  // existing path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "qz-aggr-sink: --unix %s: exists and is not a socket\n", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "qz-aggr-sink: --unix %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// ---- Output

void printJson(const Observation& o) {
  // ordered_json keeps the keys in the order they are inserted here; the plain json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["host"] = o.Host;
  j["ts"] = o.Ts;
  j["name"] = o.Name;
  j["value"] = o.Value;
  j["type"] = std::string(1, static_cast<char>(o.Type));
  // With the replace handler, bytes that aren't valid UTF-8 come out as the replacement character.
  // The default handler would throw, and nothing here catches that.
  std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Query families by "<kind>.<16 hex id>", from names
// "host.queries.<kind>.<id>.tput", ".time_us" and ".p99_latency_us".
class Top {
 public:
  // Takes one metric value into its family. Names of another shape are ignored, and so is an
  // unknown metric's value, though its timestamp still counts.
  void Add(const Observation& o) {
    constexpr std::string_view kPrefix = "host.queries.";
    std::string_view n = o.Name;
    if (n.substr(0, kPrefix.size()) != kPrefix) return;
    n.remove_prefix(kPrefix.size());
    auto dot = n.find('.');
    // The length test comes first so that the index after it stays in range. For
    // "q.0123456789abcdef.tput" dot is 1, at least 19 characters are needed, and the second dot
    // must be at index 18. The key is then the first 18 characters and the metric starts at 19.
    // The id's characters aren't checked to be hex.
    if (dot == std::string_view::npos || n.size() < dot + 1 + 16 + 1 || n[dot + 1 + 16] != '.') return;
    std::string id(n.substr(0, dot + 1 + 16));
    std::string_view metric = n.substr(dot + 1 + 16 + 1);
    Family& f = families_[id];
    // A newer second clears the whole family, so values of two seconds never mix in a row. If
    // second 100 had a p99 and second 101 brings only tput, the row shows no p99 instead of the
    // old one.
    if (o.Ts > f.ts) f = Family{o.Ts};
    if (o.Ts < f.ts) return;  // an older second than the one shown
    if (metric == "tput") {
      f.tput = o.Value;
    } else if (metric == "time_us") {
      f.timeUs = o.Value;
    } else if (metric == "p99_latency_us") {
      f.p99Us = o.Value;
      f.hasP99 = true;
    }
    newest_ = std::max(newest_, o.Ts);
  }

  // What each family is, from the events tool's output: "<kind>.<id>" as
  // the metric names have it.
  struct Name {
    std::string text, db, verb;
  };
  // Returns how many families were named; a line that is not such an event
  // is skipped.
  std::size_t LoadNames(std::FILE* in) {
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, in) > 0) {
      // With exceptions off, a malformed line gives a discarded value, which is not an object and
      // so is skipped. On an object, [] adds a missing key as null, so the is_string tests below
      // also cover absent fields.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j["query_id"].is_string() || !j["action"].is_string()) continue;
      const std::string action = j["action"];
      if (action.empty()) continue;
      // The kind is the first character of the action: action "query" with id "0123456789abcdef"
      // gives "q.0123456789abcdef", the same form of key that Add cuts out of a metric name.
      Name& n = names_[action.substr(0, 1) + "." + j["query_id"].get<std::string>()];
      if (j["digest"].is_string()) n.text = j["digest"];
      if (j["database"].is_string()) n.db = j["database"];
      if (j["verb"].is_string()) n.verb = j["verb"];
    }
    // getline allocates one buffer and grows it as needed across calls, so it is freed once, after
    // the loop.
    std::free(line);
    return names_.size();
  }

  // On a terminal the table is redrawn in place; into a file or a pipe each
  // second is a block of its own, without screen-control codes.
  void Draw(bool terminal) {
    // Age is counted against the newest timestamp received, not the wall clock, so families don't
    // age while nothing arrives. With newest_ at 1000, a family last seen at 940 is kept and one
    // at 939 is erased; for display the limits are 995 and 994.
    std::erase_if(families_, [&](const auto& kv) { return kv.second.ts + kTopKeptSeconds < newest_; });
    std::vector<std::pair<std::string, Family>> rows;
    for (const auto& kv : families_) {
      if (kv.second.ts + kTopShownSeconds >= newest_) rows.push_back(kv);
    }
    // Equal rates are ordered by key, so tied rows don't swap places between redraws. Sorting has
    // to come before the cut to kTopRows, or busy families could be lost. The count in the heading
    // is taken after the cut.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.second.tput != b.second.tput ? a.second.tput > b.second.tput : a.first < b.first;
    });
    if (rows.size() > kTopRows) rows.resize(kTopRows);
    std::string out = terminal ? "\x1b[H\x1b[2J" : "\n";
    out += "qz-aggr-sink --top  " + utcTime(newest_) + "  (" + std::to_string(rows.size()) + " families)\n";
    out += "qps: queries per second; time: their total execution time in that second; "
           "p99: 99th percentile latency (\u2013: none reported)\n";
    // Padded by terminal columns, not bytes ("–" and "µ" take two or three
    // bytes), and cut so that a long verb or name never shifts the columns
    // after it.
    auto col = [](std::string s, std::size_t width, bool left) {
      // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx) and cuts only at the
      // start of a character. "12 µs" is 6 bytes but 5 columns, so width 10 adds 5 spaces. cols
      // never passes width, so the subtraction for the padding can't wrap.
      std::size_t cols = 0, cut = s.size();
      for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
        if (cols == width) {
          cut = i;
          break;
        }
        ++cols;
      }
      s.resize(cut);
      const std::string pad(width - cols, ' ');
      return left ? s + pad : pad + s;
    };
    auto row = [&](const std::string& id, const std::string& qps, const std::string& time, const std::string& p99,
                   const std::string& db, const std::string& verb, const std::string& text) {
      out += col(id, 20, true) + " " + col(qps, 9, false) + " " + col(time, 10, false) + " " + col(p99, 10, false) +
             "  " + col(db, 12, true) + " " + col(verb, 14, true) + " " + text + "\n";
    };
    row("family", "qps", "time", "p99", "database", "verb", "text");
    for (const auto& [id, f] : rows) {
      const auto n = names_.find(id);
      const Name none;
      const Name& name = n == names_.end() ? none : n->second;
      std::string text = name.text;
      if (text.size() > 60) text = text.substr(0, 57) + "...";
      char qps[32];
      std::snprintf(qps, sizeof qps, "%.0f", f.tput);
      row(id, qps, micros(f.timeUs), f.hasP99 ? micros(f.p99Us) : "\u2013", name.db, name.verb, text);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  // A duration in microseconds with a unit that keeps it short.
  static std::string micros(double us) {
    // Examples: 950 gives "950 µs", 1500 gives "1.5 ms" and 2500000 gives "2.50 s".
    char buf[32];
    if (us < 1000) {
      std::snprintf(buf, sizeof buf, "%.0f \u00b5s", us);
    } else if (us < 1e6) {
      std::snprintf(buf, sizeof buf, "%.1f ms", us / 1e3);
    } else {
      std::snprintf(buf, sizeof buf, "%.2f s", us / 1e6);
    }
    return buf;
  }
  static std::string utcTime(std::uint32_t ts) {
    // Before the first family metric arrives newest_ is 0, so the heading reads 1970-01-01
    // 00:00:00 UTC with 0 families.
    const std::time_t t = ts;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
  }

  // The values of a single second, ts. hasP99 tells a p99 that wasn't reported from one that is
  // really 0.
  struct Family {
    std::uint32_t ts = 0;
    double tput = 0, timeUs = 0, p99Us = 0;
    bool hasP99 = false;
  };
  std::map<std::string, Family> families_;
  std::map<std::string, Name> names_;
  // The highest timestamp Add has accepted; Draw uses it as its clock.
  std::uint32_t newest_ = 0;
};

// A plain record that doesn't own fd: moving or destroying a Conn closes nothing, so main closes
// the descriptor itself. buf holds the bytes of a message that hasn't arrived completely yet.
struct Conn {
  int fd;
  unsigned id;
  std::vector<std::uint8_t> buf;
};

// Decides where decoded observations go. Without --top, Emit prints them at once and Draw does
// nothing; with it, Emit only updates the table and output waits for Draw. main can therefore call
// Draw every second in both modes.
class Sink {
 public:
  explicit Sink(bool top) : topMode_(top), terminal_(::isatty(STDOUT_FILENO) == 1) {}
  Top& TopTable() { return top_; }

  void Emit(const std::vector<Observation>& obs) {
    for (const auto& o : obs) {
      if (topMode_) {
        top_.Add(o);
      } else {
        printJson(o);
      }
    }
  }
  void Draw() {
    if (topMode_) top_.Draw(terminal_);
  }

 private:
  bool topMode_;
  bool terminal_;
  Top top_;
};

// Reads what a connection has; false when it is to be closed.
bool serveConn(Conn& c, Sink& sink) {
  std::uint8_t chunk[65536];
  ssize_t n = ::read(c.fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) {
    std::fprintf(stderr, "qz-aggr-sink: unix connection %u: %s\n", c.id, std::strerror(errno));
    return false;
  }
  if (n == 0) {
    if (!c.buf.empty()) {
      std::fprintf(stderr, "qz-aggr-sink: unix connection %u: closed inside a message (%zu bytes left)\n", c.id,
                   c.buf.size());
    }
    return false;
  }
  c.buf.insert(c.buf.end(), chunk, chunk + n);
  std::vector<Observation> obs;
  std::size_t off = 0;
  // Decodes as many messages as the buffer holds. With 100 bytes holding two 40-byte messages and
  // part of a third, off goes to 40, then 80, then the decoder returns 0 and the last 20 bytes
  // wait for the next read.
  for (;;) {
    auto r = qz::telemetry::DecodeMessage(std::span<const std::uint8_t>(c.buf).subspan(off), obs);
    if (!r) {
      std::fprintf(stderr, "qz-aggr-sink: unix connection %u: bad message: %s; dropping the connection\n", c.id,
                   r.message().c_str());
      // What has been decoded so far is still put out, unlike in serveDatagram, where an error
      // discards the whole datagram.
      sink.Emit(obs);
      return false;
    }
    if (*r == 0) break;
    off += *r;
  }
  // Erasing once after the loop moves the leftover bytes a single time, and buf stays unchanged
  // while spans into it are being decoded.
  c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(off));
  sink.Emit(obs);
  return true;
}

void serveDatagram(int fd, Sink& sink) {
  // Larger than the biggest UDP payload, so recvfrom doesn't cut a datagram short.
  std::vector<std::uint8_t> buf(65536);
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return;
  std::vector<Observation> obs;
  auto st = qz::telemetry::DecodeDatagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), obs);
  if (!st) {
    std::fprintf(stderr, "qz-aggr-sink: udp datagram of %zd bytes: %s; dropping the datagram\n", n,
                 st.message().c_str());
    return;
  }
  sink.Emit(obs);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (int rc = parseArgs(argc, argv, opt); rc != kExitOk) return rc;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    std::fprintf(stderr, "qz-aggr-sink: signalfd: %s\n", std::strerror(errno));
    return kExitError;
  }

  int udpFd = -1, unixFd = -1;
  if (!opt.udpAddr.empty()) {
    udpFd = listenUdp(opt.udpAddr);
    if (udpFd < 0) return kExitError;
  }
  if (!opt.unixPath.empty()) {
    unixFd = listenUnix(opt.unixPath);
    if (unixFd < 0) return kExitError;
  }
  // The port the system chose for port 0, so a caller can send to it.
  const std::string udpBound = udpFd >= 0 ? boundAddress(udpFd) : "";
  std::fprintf(stderr, "qz-aggr-sink: listening%s%s%s%s\n", unixFd >= 0 ? " on unix " : "",
               unixFd >= 0 ? opt.unixPath.c_str() : "", udpFd >= 0 ? " on udp " : "", udpBound.c_str());

  Sink sink(opt.top);
  if (!opt.namesFile.empty()) {
    std::FILE* f = std::fopen(opt.namesFile.c_str(), "r");
    if (!f) {
      std::fprintf(stderr, "qz-aggr-sink: --names %s: %s\n", opt.namesFile.c_str(), std::strerror(errno));
      return kExitError;
    }
    const std::size_t n = sink.TopTable().LoadNames(f);
    std::fclose(f);
    std::fprintf(stderr, "qz-aggr-sink: %zu query families named from %s\n", n, opt.namesFile.c_str());
  }
  std::vector<Conn> conns;
  unsigned nextId = 1;
  const auto started = Clock::now();
  auto nextDraw = started + std::chrono::seconds(1);
  int status = kExitOk;
  std::vector<pollfd> fds;
  std::size_t firstConn = 0;
  // The descriptors to poll: the signal's (unless draining), the sockets,
  // then every connection.
  auto pollSet = [&](bool withSignal) {
    fds.clear();
    if (withSignal) fds.push_back({sigFd, POLLIN, 0});
    if (udpFd >= 0) fds.push_back({udpFd, POLLIN, 0});
    if (unixFd >= 0) fds.push_back({unixFd, POLLIN, 0});
    firstConn = fds.size();
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
  };
  // Serves what poll found ready in fds from slot i on.
  auto serveReady = [&](std::size_t i) {
    if (udpFd >= 0 && (fds[i++].revents & POLLIN)) serveDatagram(udpFd, sink);
    if (unixFd >= 0 && (fds[i++].revents & POLLIN)) {
      int cfd = ::accept4(unixFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) conns.push_back(Conn{cfd, nextId++, {}});
    }
    std::vector<Conn> kept;
    for (std::size_t k = 0; k < conns.size(); ++k) {  // accepted just now: no poll slot yet
      Conn& c = conns[k];
      const std::size_t slot = firstConn + k;
      bool keep = true;
      if (slot < fds.size() && fds[slot].fd == c.fd && fds[slot].revents != 0) keep = serveConn(c, sink);
      if (keep) {
        kept.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    conns = std::move(kept);
  };
  for (;;) {
    pollSet(true);

    auto now = Clock::now();
    auto wake = nextDraw;
    if (opt.exitAfter > 0) wake = std::min(wake, started + std::chrono::seconds(opt.exitAfter));
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, waitMs) + 1));
    if (rc < 0 && errno != EINTR) {
      std::fprintf(stderr, "qz-aggr-sink: poll: %s\n", std::strerror(errno));
      status = kExitError;
      break;
    }
    now = Clock::now();
    if (opt.exitAfter > 0 && now >= started + std::chrono::seconds(opt.exitAfter)) break;
    if (now >= nextDraw) {
      sink.Draw();
      nextDraw = now + std::chrono::seconds(1);
    }
    if (rc <= 0) continue;
    if (fds[0].revents != 0) {
      // SIGINT or SIGTERM. What a sender wrote before it is still read:
      // a sender that has just exited wrote its last values a moment ago.
      // Bounded, so that a sender that keeps writing cannot hold the exit.
      for (int round = 0; round < 10000; ++round) {
        pollSet(false);
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) break;
        serveReady(0);
      }
      break;
    }
    serveReady(1);
  }

  for (const auto& c : conns) ::close(c.fd);
  if (udpFd >= 0) ::close(udpFd);
  if (unixFd >= 0) {
    ::close(unixFd);
    ::unlink(opt.unixPath.c_str());
  }
  std::fflush(stdout);
  return status;
}
