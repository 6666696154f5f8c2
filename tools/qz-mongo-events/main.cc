// qz-mongo-events: the MongoDB query events the agent would see in capture
// files, one JSON object per line on standard output.
//
//   qz-mongo-events [--text] [--tag-delimiters XY] [--binding LIST | --port N]
//                   [--max-conn N] FILE.pcap...
//   qz-mongo-events [options] -r FILE.pcap [BPF expression...]
//   qz-mongo-events --report [--chart FILE.svg] [options] FILE.pcap...
//   qz-mongo-events --readable [options] FILE.pcap...
//
// Every file goes through the agent's own capture, connection tracker and
// MongoDB decoder (decoders on the capture thread, partial payloads handed
// over at the end of a connection), one file after the other. The server is
// TCP port 27017 on any address unless --binding (the agent's binding syntax)
// or --port says otherwise. Timestamps are printed in UTC so the output of a
// file never depends on the machine reading it.
//
// Events are printed in the order of their requests' capture time, although
// the decoders finish them in the order their replies come: they are held
// back until the capture has moved a minute past them (report.h has the
// figures --report and --chart print instead).
//
// --report prints, after all files, one block per query family ranked by
// total time instead of the events (report.h).
//
// "-" is standard input, read once: a pipe is copied to an unlinked
// temporary file, since finding the server endpoints and then tracking
// them are two passes over the capture.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/pcap.h"
#include "core/channel.h"
#include "core/task.h"
#include "log/log.h"
#include "mongo/decoder.h"
#include "mongo/event.h"
#include "mongo/tags.h"
#include "progress.h"
#include "report.h"
#include "tcp/sniffer.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// The agent tracks at most 4000 connections, sized for a live host's memory.
// A capture file is read once and offline: a table large enough for the
// busy files keeps connections from being evicted halfway through an
// exchange. --max-conn sets it.
constexpr int kMaxConn = 65536;
// The tracker sets its table's room aside up front: the flag stays within
// what a desktop can spare.
constexpr long kMaxConnLimit = 1L << 20;
constexpr std::size_t kEventsQueue = 1024;
// Events wait to be put in request order until the capture is this far past
// them: a request that waited longer for its reply is printed when it came.
constexpr auto kReorderWindow = std::chrono::seconds(60);
// ... and at most this many wait, so memory stays bounded on a busy capture.
constexpr std::size_t kReorderMax = 200000;

struct Options {
  std::vector<std::string> files;
  std::string expression;  // BPF words after -r FILE, ANDed with the binding's filter
  std::string binding;  // empty: the port on every address the files use
  std::string tagDelimiters;
  bool tagDelimitersGiven = false;
  int port = 27017;
  int maxConn = kMaxConn;
  bool text = false;
  bool readable = false;
  std::string chart;  // --chart FILE.svg
  qz::events::Progress::Mode progress = qz::events::Progress::Mode::kAuto;
  bool count = false;
  bool report = false;
  bool verbose = false;
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: qz-mongo-events [--text] [--readable] [--tag-delimiters XY] [--binding LIST | --port N]\n"
      "                       [--max-conn N] [--count | --report] [--chart FILE.svg]\n"
      "                       [--progress | --no-progress] [-v] FILE.pcap...\n"
      "       qz-mongo-events [options] -r FILE.pcap [BPF expression]\n"
      "Prints one JSON object per MongoDB query event found in the capture files, in\n"
      "the order of the requests' capture time.\n"
      "FILE \"-\" is standard input. Link types: Ethernet, Linux cooked capture v1 and\n"
      "v2 (tcpdump -i any), BSD loopback, raw IP.\n"
      "  -r FILE         read FILE (may be repeated); the words that are not options\n"
      "                  then form a BPF expression, ANDed with the server's filter,\n"
      "                  e.g. -r dump.pcap host 10.0.0.7\n"
      "  --binding LIST  server endpoints, e.g. 127.0.0.1:27017,[::1]:27017\n"
      "  --port N        server port on any address (default 27017)\n"
      "  --text          add the full query text (\"text\")\n"
      "  --readable      one aligned line of text per event instead of JSON: time,\n"
      "                  duration (\"no reply\" when none came), verb, namespace,\n"
      "                  user@client, error, digest (or the text with --text)\n"
      "  --tag-delimiters XY  X separates a tag's name from its value, Y the tags\n"
      "                  of a comment (default \"= \", as the agent's \"tag-delimiters\")\n"
      "  --max-conn N    connections tracked at once, 1 to 1048576 (default 65536;\n"
      "                  the agent itself keeps 4000); past it connections are evicted\n"
      "  --count         print only the number of events\n"
      "  --report        print a summary instead of the events: one block per query\n"
      "                  family ranked by total time, with calls, latency mean,\n"
      "                  p50/p95/p99/max, errors, first and last seen, databases,\n"
      "                  users, clients and the digest; requests without a reply\n"
      "                  are counted apart and kept out of the latencies\n"
      "  --chart FILE.svg  also write a chart of queries per second and their p99\n"
      "                  latency over capture time (with or without --report)\n"
      "  --progress      report progress on standard error, once every half second;\n"
      "                  by default it is shown on a terminal when a file takes more\n"
      "                  than a second\n"
      "  --no-progress   never report progress\n"
      "  -v              log the capture and decoder messages on standard error\n",
      out);
}

// Returns kExitOk, or the exit status when the arguments are wrong.
int parseArgs(int argc, char** argv, Options& o) {
  bool portGiven = false;
  bool readGiven = false;
  bool wordsOnly = false;  // after "--"
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (wordsOnly || a == "-" || a.empty() || a[0] != '-') {
      words.emplace_back(a);
      continue;
    }
    auto value = [&](std::string_view name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qz-mongo-events: %.*s needs a value\n", static_cast<int>(name.size()), name.data());
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--") {
      wordsOnly = true;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(kExitOk);
    } else if (a == "--text") {
      o.text = true;
    } else if (a == "--readable") {
      o.readable = true;
    } else if (a == "--progress") {
      o.progress = qz::events::Progress::Mode::kAlways;
    } else if (a == "--no-progress") {
      o.progress = qz::events::Progress::Mode::kNever;
    } else if (a == "--chart") {
      const char* v = value(a);
      if (!v) return kExitUsage;
      o.chart = v;
    } else if (a == "--count") {
      o.count = true;
    } else if (a == "--report") {
      o.report = true;
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "-r") {
      const char* v = value(a);
      if (!v) return kExitUsage;
      o.files.emplace_back(v);
      readGiven = true;
    } else if (a == "--binding") {
      const char* v = value(a);
      if (!v) return kExitUsage;
      o.binding = v;
    } else if (a == "--tag-delimiters") {
      const char* v = value(a);
      if (!v) return kExitUsage;
      o.tagDelimiters = v;
      o.tagDelimitersGiven = true;
    } else if (a == "--port") {
      const char* v = value(a);
      if (!v) return kExitUsage;
      char* end = nullptr;
      long p = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || p < 1 || p > 65535) {
        std::fprintf(stderr, "qz-mongo-events: bad port %s\n", v);
        return kExitUsage;
      }
      o.port = static_cast<int>(p);
      portGiven = true;
    } else if (a == "--max-conn") {
      const char* v = value(a);
      if (!v) return kExitUsage;
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || errno != 0 || n < 1 || n > kMaxConnLimit) {
        std::fprintf(stderr, "qz-mongo-events: bad connection limit %s\n", v);
        return kExitUsage;
      }
      o.maxConn = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "qz-mongo-events: unknown option %s\n", argv[i]);
      usage(stderr);
      return kExitUsage;
    }
  }
  // As tcpdump reads it: with -r the other words are the filter expression.
  if (readGiven) {
    for (const auto& w : words) o.expression += (o.expression.empty() ? "" : " ") + w;
  } else {
    o.files.insert(o.files.end(), words.begin(), words.end());
  }
  if (o.files.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  if (o.count && o.report) {
    std::fputs("qz-mongo-events: give --count or --report, not both\n", stderr);
    return kExitUsage;
  }
  if (o.readable && (o.count || o.report)) {
    std::fputs("qz-mongo-events: --readable prints events: not with --count or --report\n", stderr);
    return kExitUsage;
  }
  if (portGiven && !o.binding.empty()) {
    std::fputs("qz-mongo-events: give --binding or --port, not both\n", stderr);
    return kExitUsage;
  }
  return kExitOk;
}

// "Any address" for a capture file: every server endpoint on `port` the file
// shows, as the binding list the tracker takes. The tracker resolves
// unspecified addresses over a device's own addresses, and a file has none.
qz::core::Result<std::string> serverEndpoints(const std::string& file, int port, const std::string& expression,
                                              bool& ipv6) {
  auto opened = qz::capture::Pcap::OpenOffline(file);
  if (!opened) return qz::core::Error(opened.message());
  auto& pcap = *opened.value();
  std::string filter = "tcp port " + std::to_string(port);
  if (!expression.empty()) filter += " and (" + expression + ")";
  if (auto n = pcap.Setfilter(filter); !n) return qz::core::Error(n.message());
  // Endpoints are remembered by their raw address and only written out once
  // each: formatting every packet's endpoint would cost more than the scan.
  using Raw = std::array<std::uint32_t, 5>;  // address words, IPv4 flag
  std::set<Raw> seen;
  std::set<std::string> endpoints;
  // Almost every packet names the endpoint the one before did: that one is
  // compared first, before the set is searched.
  Raw last{};
  bool haveLast = false;
  auto note = [&](const qz::capture::TcpPacket& p, bool dst) {
    const Raw raw = dst ? Raw{p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.IsIPv4}
                        : Raw{p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.IsIPv4};
    if (haveLast && raw == last) return;
    last = raw;
    haveLast = true;
    if (seen.insert(raw).second) endpoints.insert(dst ? p.GetDst() : p.GetSrc());
  };
  pcap.LoopWithCallbackAllocless(0, [&](qz::capture::TcpPacket& p) {
    if (p.Dest == port) note(p, true);
    if (p.Source == port) note(p, false);
    if (!p.IsIPv4) ipv6 = true;
    return false;
  });
  pcap.Close();
  std::string out;
  for (const auto& e : endpoints) out += (out.empty() ? "" : ",") + e;
  // Nothing on the port: a binding that matches nothing keeps the run uniform.
  if (out.empty()) out = "127.0.0.1:" + std::to_string(port);
  return out;
}

// "2006-01-02T15:04:05.000000Z". Events come in capture order, so the
// date and time part is formatted once per second.
void appendRfc3339Micros(std::string& out, qz::mongo::TimePoint t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  static thread_local std::int64_t lastSecs = INT64_MIN;
  static thread_local char head[48];
  static thread_local int headLen = 0;
  if (secs != lastSecs) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    headLen = std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    lastSecs = secs;
  }
  char micros[8];
  for (int i = 5; i >= 0; --i) {
    micros[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  micros[6] = 'Z';
  out.append(head, static_cast<std::size_t>(headLen));
  out.append(micros, 7);
}

// A JSON string. Plain printable ASCII is written as it is; anything else
// (escapes, UTF-8, bytes that are not UTF-8 and become U+FFFD) goes through
// the JSON library so the output stays exactly the library's.
void appendJsonString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out.append(s.data(), s.size());
    out += '"';
    return;
  }
  out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void appendField(std::string& out, const char* name, std::string_view value) {
  out += name;
  appendJsonString(out, value);
}

// One event as a JSON object on one line, fields in a fixed order.
void appendEventLine(std::string& out, qz::mongo::QueryEvent& e, bool withText) {
  out += "{\"ts\":\"";
  appendRfc3339Micros(out, e.Timestamp());
  out += '"';
  appendField(out, ",\"origin\":", e.Origin());
  appendField(out, ",\"user\":", e.User());
  appendField(out, ",\"database\":", e.Database());
  appendField(out, ",\"collection\":", e.Collection());
  appendField(out, ",\"action\":", e.Action());
  appendField(out, ",\"verb\":", e.Verb());
  appendField(out, ",\"digest\":", e.Digest());
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(e.QueryID()));
  out += ",\"query_id\":\"";
  out.append(id, 16);
  out += '"';
  appendField(out, ",\"error\":", e.Error());
  appendField(out, ",\"error_name\":", e.Error().empty() ? std::string_view() : std::string_view(e.ErrorName()));
  out += ",\"warnings\":";
  out += std::to_string(e.Warnings());
  // No reply, no duration: null rather than a 0 that reads as instant.
  out += ",\"duration_us\":";
  if (e.Replied()) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(e.Duration()).count());
  } else {
    out += "null";
  }
  out += e.Replied() ? ",\"replied\":true" : ",\"replied\":false";
  out += ",\"request_bytes\":";
  out += std::to_string(e.RequestBytes());
  out += ",\"reply_bytes\":";
  out += std::to_string(e.ReplyBytes());
  out += e.DigestIsTruncated() ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"tags\":[";
  bool first = true;
  for (const auto& t : e.Tags()) {
    if (!first) out += ',';
    first = false;
    out += '[';
    appendJsonString(out, t.Name);
    out += ',';
    appendJsonString(out, t.Value);
    out += ']';
  }
  out += ']';
  if (withText) appendField(out, ",\"text\":", e.Text());
  out += "}\n";
}

void padTo(std::string& out, std::size_t from, std::size_t width) {
  std::size_t cols = 0;
  for (std::size_t i = from; i < out.size(); ++i) cols += (static_cast<unsigned char>(out[i]) & 0xc0) != 0x80;
  if (cols < width) out.append(width - cols, ' ');
}

// Text for a person on a terminal: control characters would move the
// cursor, so they are shown as spaces.
void appendPlain(std::string& out, std::string_view s) {
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
}

// One event as an aligned line of text:
//   2026-12-15 03:56:43.455532    1.19 ms  find        shop.orders      app@127.0.0.1:44004  find(...)
// with "no reply" for the duration when none came and the error, named,
// before the digest.
void appendReadableLine(std::string& out, qz::mongo::QueryEvent& e, bool withText) {
  std::size_t at = out.size();
  appendRfc3339Micros(out, e.Timestamp());
  out[at + 10] = ' ';
  out.pop_back();  // the "Z": every time here is UTC
  out += "  ";
  const std::string d = e.Replied() ? qz::events::FormatLatency(e.Duration().count()) : "no reply";
  std::size_t cols = 0;
  for (unsigned char c : d) cols += (c & 0xc0) != 0x80;
  if (cols < 10) out.append(10 - cols, ' ');
  out += d;
  out += "  ";
  at = out.size();
  appendPlain(out, e.Verb());
  padTo(out, at, 12);
  out += ' ';
  at = out.size();
  appendPlain(out, e.Database());
  if (!e.Collection().empty()) {
    out += '.';
    appendPlain(out, e.Collection());
  }
  padTo(out, at, 24);
  out += ' ';
  at = out.size();
  appendPlain(out, e.User());
  out += '@';
  appendPlain(out, e.Origin());
  padTo(out, at, 30);
  if (!e.Error().empty()) {
    out += " ERROR ";
    appendPlain(out, qz::events::ErrorText(e.Error(), e.ErrorName()));
  } else if (e.Warnings() > 0) {
    out += " WARNING";
  }
  out += "  ";
  appendPlain(out, withText ? e.Text() : e.Digest());
  if (!e.Tags().empty()) {
    out += "  tags ";
    bool first = true;
    for (const auto& t : e.Tags()) {
      if (!first) out += ',';
      first = false;
      appendPlain(out, t.Name);
      out += '=';
      appendPlain(out, t.Value);
    }
  }
  out += '\n';
}

// Puts events back in the order of their requests. The decoders finish an
// event when its reply comes, so the event of a slow request follows those
// of faster ones sent after it. An event is let go once the capture is
// kReorderWindow past it; the capture's time is the latest end of a reply
// seen so far.
class Reorder {
 public:
  void Push(qz::mongo::QueryEvent&& e) {
    const auto end = e.Timestamp() + e.Duration();
    if (end > now_) now_ = end;
    heap_.push_back(Held{e.Timestamp(), seq_++, std::move(e)});
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  // The next event whose turn has come; all of them once `drain`.
  bool Pop(qz::mongo::QueryEvent& out, bool drain) {
    if (heap_.empty()) return false;
    if (!drain && heap_.size() <= kReorderMax && heap_.front().ts + kReorderWindow > now_) return false;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    out = std::move(heap_.back().e);
    heap_.pop_back();
    return true;
  }

 private:
  struct Held {
    qz::mongo::TimePoint ts;
    std::uint64_t seq;  // equal times keep the decoders' order
    qz::mongo::QueryEvent e;
  };
  static bool later(const Held& a, const Held& b) { return a.ts != b.ts ? a.ts > b.ts : a.seq > b.seq; }
  std::vector<Held> heap_;
  std::uint64_t seq_ = 0;
  qz::mongo::TimePoint now_{};
};

// The link type of a file the decoder cannot read is an error of its own:
// every frame would be dropped and the run would look like one without
// traffic.
bool linkTypeSupported(const std::string& name, const std::string& path) {
  auto opened = qz::capture::Pcap::OpenOffline(path);
  if (!opened) return true;  // the caller reports the open failure
  const int dlt = opened.value()->Datalink();
  opened.value()->Close();
  if (qz::capture::LinkTypeSupported(dlt)) return true;
  std::fprintf(stderr,
               "qz-mongo-events: %s: link type %s is not supported (Ethernet, Linux cooked capture v1 and v2, "
               "BSD loopback and raw IP are)\n",
               name.c_str(), qz::capture::LinkTypeName(dlt).c_str());
  return false;
}

// Standard input as a path that can be opened more than once: itself when
// it is a regular file, else an unlinked temporary copy kept open until the
// process ends.
qz::core::Result<std::string> stdinPath() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return std::string("/dev/stdin");
  std::FILE* copy = std::tmpfile();
  if (!copy) return qz::core::Error(std::string("cannot create a temporary file: ") + std::strerror(errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return qz::core::Error(std::string("reading standard input: ") + std::strerror(errno));
    }
    if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), copy) != static_cast<std::size_t>(n)) {
      return qz::core::Error(std::string("writing the temporary copy: ") + std::strerror(errno));
    }
  }
  if (std::fflush(copy) != 0) return qz::core::Error(std::string("writing the temporary copy: ") + std::strerror(errno));
  return "/proc/self/fd/" + std::to_string(::fileno(copy));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parseArgs(argc, argv, o); rc != kExitOk) return rc;
  if (!o.verbose) qz::log::SetLevel(qz::log::ERROR);
  auto decoderConfig = std::make_shared<qz::mongo::DecoderConfig>();
  if (o.tagDelimitersGiven) {
    if (auto st = decoderConfig->SetTagDelimiters(o.tagDelimiters); !st.ok()) {
      std::fprintf(stderr, "qz-mongo-events: --tag-delimiters: %s\n", st.message().c_str());
      return kExitUsage;
    }
  }

  std::atomic<std::uint64_t> found{0};  // events so far, for the progress line
  qz::events::Progress progress(o.progress, [&found] { return found.load(std::memory_order_relaxed); });

  // Every file is checked (and its endpoints found) before any output.
  std::vector<std::string> paths;
  std::string stdinCopy;
  for (const auto& f : o.files) {
    if (f != "-") {
      paths.push_back(f);
      continue;
    }
    if (stdinCopy.empty()) {
      auto made = stdinPath();
      if (!made) {
        std::fprintf(stderr, "qz-mongo-events: cannot read -: %s\n", made.message().c_str());
        return kExitError;
      }
      stdinCopy = made.value();
    }
    paths.push_back(stdinCopy);
  }
  std::vector<std::string> bindings;
  std::vector<bool> ipv6;
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    const std::string& f = paths[i];
    if (!linkTypeSupported(o.files[i], f)) return kExitError;
    bool v6 = o.binding.find('[') != std::string::npos;
    if (o.binding.empty()) {
      progress.Begin(o.files[i], f, "finding the servers");
      auto endpoints = serverEndpoints(f, o.port, o.expression, v6);
      progress.End();
      if (!endpoints) {
        std::fprintf(stderr, "qz-mongo-events: cannot read %s: %s\n", o.files[i].c_str(),
                     endpoints.message().c_str());
        return kExitError;
      }
      bindings.push_back(endpoints.value());
    } else {
      auto opened = qz::capture::Pcap::OpenOffline(f);
      if (!opened) {
        std::fprintf(stderr, "qz-mongo-events: cannot read %s: %s\n", o.files[i].c_str(),
                     opened.message().c_str());
        return kExitError;
      }
      opened.value()->Close();
      bindings.push_back(o.binding);
    }
    ipv6.push_back(v6);
  }

  // A reader that stops early (| head) ends the run quietly: the write
  // fails with EPIPE, the capture stops and the remaining events are dropped.
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> readerGone{false};
  bool writeFailed = false;
  int writeErr = 0;
  auto events = std::make_shared<qz::mongo::EventsChannel>(kEventsQueue);
  // Stopped all at once when the reader goes away.
  auto trackers = std::make_shared<qz::tcp::TrackerRegistry>();
  std::uint64_t counted = 0;
  qz::events::Report report;
  qz::events::Timeline timeline;
  const bool printEvents = !o.report && !o.count;
  qz::core::Task consumer("events.print", [&] {
    auto failed = [&] {
      if (errno == EPIPE) {
        readerGone = true;
        trackers->StopAll();
      } else {
        writeFailed = true;
        writeErr = errno;
      }
    };
    // Whatever is queued is taken in one go and written with one call, so the
    // printer sleeps (and is woken) once per batch rather than per event.
    std::string batch;
    std::vector<qz::mongo::QueryEvent> got;
    got.reserve(kEventsQueue);
    auto flush = [&] {
      if (!readerGone && !writeFailed && !batch.empty() &&
          std::fwrite(batch.data(), 1, batch.size(), stdout) != batch.size()) {
        failed();
      }
      batch.clear();
    };
    Reorder reorder;
    qz::mongo::QueryEvent next;
    auto print = [&](bool drain) {
      while (!readerGone && !writeFailed && reorder.Pop(next, drain)) {
        if (o.readable) {
          appendReadableLine(batch, next, o.text);
        } else {
          appendEventLine(batch, next, o.text);
        }
        if (batch.size() >= 1 << 16) flush();
      }
    };
    while (std::size_t n = events->RecvBatch(got, kEventsQueue)) {
      counted += n;
      found.store(counted, std::memory_order_relaxed);
      if (!o.chart.empty()) {
        for (const auto& e : got) timeline.Add(e);
      }
      if (o.report) {
        for (const auto& e : got) report.Add(e);
      } else if (printEvents && !readerGone && !writeFailed) {
        for (auto& e : got) reorder.Push(std::move(e));
        print(false);
      }
      got.clear();
      flush();
      // A small batch means the decoders are slower than the printer: let
      // events gather for a moment rather than being woken for each one.
      if (n < kEventsQueue / 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (printEvents) {
      print(true);
      flush();
    }
    if (o.report && !readerGone && !writeFailed) {
      batch = report.Render(o.files);
      flush();
    }
    if (o.count && !readerGone && !writeFailed) std::printf("%llu\n", static_cast<unsigned long long>(counted));
    if (!readerGone && !writeFailed && std::fflush(stdout) != 0) failed();
  });

  int status = kExitOk;
  for (std::size_t i = 0; i < o.files.size() && !readerGone; ++i) {
    qz::tcp::TrackerConfig config;
    config.supportIPv6 = ipv6[i];
    config.factory = qz::mongo::NewMongoHandlerFactory(events, decoderConfig);
    config.syncMode = qz::tcp::CapSyncMode::kSync;
    config.reportIncompletePayload = true;
    config.registry = trackers;
    config.extraFilter = o.expression;
    auto made = qz::tcp::NewTracker(qz::tcp::CaptureSource::File(paths[i], bindings[i]), config);
    if (!made) {
      std::fprintf(stderr, "qz-mongo-events: cannot read %s: %s\n", o.files[i].c_str(), made.message().c_str());
      status = kExitError;
      break;
    }
    auto& tracker = *made.value();
    progress.Begin(o.files[i], paths[i], "reading");
    tracker.Run(o.maxConn);
    progress.End();
    if (readerGone) break;
    const char* name = o.files[i].c_str();
    if (auto err = tracker.Source().ReadError(); !err.ok()) {
      std::fprintf(stderr, "qz-mongo-events: %s is truncated or damaged: %s; events before that point were printed\n",
                   name, err.message().c_str());
      status = kExitError;
      continue;
    }
    if (tracker.Counters().Captured == 0) {
      const std::string what = (o.binding.empty() ? "port " + std::to_string(o.port) : "the binding " + o.binding) +
                               (o.expression.empty() ? "" : " and the expression \"" + o.expression + "\"");
      auto ports = qz::capture::MongoServerPorts(paths[i]);
      std::string hint;
      if (ports && ports->empty()) hint = "; the file carries no MongoDB traffic";
      if (ports && !ports->empty()) hint = "; the file carries MongoDB traffic on port(s) " + qz::capture::PortList(*ports);
      std::fprintf(stderr, "qz-mongo-events: %s: no packet matched %s%s\n", name, what.c_str(), hint.c_str());
    }
  }
  events->Close();
  consumer.Join();
  if (writeFailed) {
    std::fprintf(stderr, "qz-mongo-events: error writing standard output: %s\n", std::strerror(writeErr));
    return kExitError;
  }
  if (!o.chart.empty() && !readerGone) {
    std::string title = "qz-mongo-events";
    for (const auto& f : o.files) title += " " + f;
    const std::string svg = timeline.Svg(title);
    std::FILE* out = std::fopen(o.chart.c_str(), "w");
    const bool ok = out && std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    const int err = errno;
    if (out && std::fclose(out) != 0 && ok) {
      std::fprintf(stderr, "qz-mongo-events: cannot write %s: %s\n", o.chart.c_str(), std::strerror(errno));
      return kExitError;
    }
    if (!ok) {
      std::fprintf(stderr, "qz-mongo-events: cannot write %s: %s\n", o.chart.c_str(), std::strerror(err));
      return kExitError;
    }
  }
  return status;
}
