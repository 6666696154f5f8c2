// Test harness for the connection tracker: packets described field by
// field, a packet source that serves them the way libpcap does (one shared
// record, its payload a view into a buffer that the next packet overwrites),
// the same packets as a pcap file, and a recording decoder.
//
// The recording decoder reads messages that end in ';' (like a real decoder
// reads length-prefixed ones: whole messages only, keeping a restart
// position between calls) and logs every call with the readable run it was
// given: "1:req[ab|cd]+2" is connection 1's OnRequest with packets "ab" and
// "cd" readable and two more packets behind a gap or turn; "1:resp(nil)" an
// OnResponse without reader; "1:clear", "1:reset".
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "pcapgen.h"
#include "support/testsupport.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"
#include "tcp/stream.h"

namespace qz::tcp::testing {

using namespace std::chrono_literals;

struct Pkt {
  bool fromClient = true;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t flags = capture::kTcpAck;
  std::string payload;
  std::int64_t tsMs = 0;  // capture time, milliseconds after 1700000000 s
  std::string client = "10.0.0.1";
  std::uint16_t clientPort = 5000;
  std::string server = "10.0.0.2";
  std::uint16_t serverPort = 27017;
};

inline TimePoint timeOf(std::int64_t tsMs) {
  return TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(tsMs));
}

// One client connection with running sequence numbers: client ISN c, server
// ISN s. Each packet gets the next capture time (1 ms apart).
class Conv {
 public:
  explicit Conv(std::string client = "10.0.0.1", std::uint16_t port = 5000, std::string server = "10.0.0.2",
                std::uint32_t c = 1000, std::uint32_t s = 50000)
      : client_(std::move(client)), server_(std::move(server)), port_(port), c_(c), s_(s) {}

  static std::int64_t clock;  // shared by every Conv of a scenario

  Pkt base(bool fromClient) const {
    Pkt p;
    p.fromClient = fromClient;
    p.client = client_;
    p.clientPort = port_;
    p.server = server_;
    p.tsMs = ++clock;
    return p;
  }
  Pkt syn() {
    Pkt p = base(true);
    p.seq = c_;
    p.ack = 0;
    p.flags = capture::kTcpSyn;
    c_ += 1;
    return p;
  }
  Pkt synAck() {
    Pkt p = base(false);
    p.seq = s_;
    p.ack = c_;
    p.flags = capture::kTcpSyn | capture::kTcpAck;
    s_ += 1;
    return p;
  }
  Pkt ack() { return req(""); }
  Pkt serverAck() { return resp(""); }
  // Client data at the running sequence number (advances it).
  Pkt req(const std::string& data) {
    Pkt p = reqAt(0, data);
    c_ += static_cast<std::uint32_t>(data.size());
    return p;
  }
  // Client data `offset` bytes after the running sequence number, without
  // advancing it (for reordering); call skip() to move on.
  Pkt reqAt(std::uint32_t offset, const std::string& data) const {
    Pkt p = base(true);
    p.seq = c_ + offset;
    p.ack = s_;
    p.payload = data;
    if (!data.empty()) p.flags |= capture::kTcpPsh;
    return p;
  }
  void skip(std::uint32_t n) { c_ += n; }
  Pkt resp(const std::string& data) {
    Pkt p = base(false);
    p.seq = s_;
    p.ack = c_;
    p.payload = data;
    if (!data.empty()) p.flags |= capture::kTcpPsh;
    s_ += static_cast<std::uint32_t>(data.size());
    return p;
  }
  Pkt fin(const std::string& data = "") {
    Pkt p = req(data);
    p.flags |= capture::kTcpFin;
    c_ += 1;
    return p;
  }
  Pkt rst() {
    Pkt p = base(true);
    p.seq = c_;
    p.ack = s_;
    p.flags = capture::kTcpRst;
    return p;
  }
  std::uint32_t clientSeq() const { return c_; }
  std::uint32_t serverSeq() const { return s_; }

 private:
  std::string client_, server_;
  std::uint16_t port_;
  std::uint32_t c_, s_;
};
inline std::int64_t Conv::clock = 0;

// Writes the address text into the packet's four address words.
inline bool setAddr(const std::string& text, std::uint32_t* w, bool* v4) {
  std::uint8_t b[16] = {};
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    *v4 = true;
    w[0] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    w[1] = w[2] = w[3] = 0;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  *v4 = false;
  for (int i = 0; i < 4; ++i) {
    w[i] = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
  }
  return true;
}

// Serves packets from a feed the way the capture handle does. The loop ends
// when the feed is closed and drained, or on BreakLoop.
class ScriptedSource : public TcpPacketGenerator {
 public:
  explicit ScriptedSource(std::shared_ptr<core::Channel<Pkt>> feed) : feed_(std::move(feed)), buf_(70000) {}

  void BreakLoop() override { broken_ = true; }
  void Close() override { closed_ = true; }
  int Datalink() override { return 1; }
  core::Result<Stat> GetStats() override {
    Stat s;
    s.Captured = delivered_.load();
    return s;
  }
  Stat Counters() override { return GetStats().value(); }
  core::Result<std::uint32_t> Setfilter(const std::string& text) override {
    filters.push_back(text);
    return 1u;
  }
  void LoopWithCallbackAllocless(int, Callback cb) override {
    while (!broken_) {
      Pkt p;
      const auto st = feed_->RecvFor(p, 5ms);
      if (st == core::RecvStatus::kClosed) return;
      if (st != core::RecvStatus::kOk) continue;
      fill(p);
      const bool stop = cb(record_);
      // Whatever still points into the buffer now reads garbage.
      std::memset(buf_.data(), 0xEE, p.payload.size());
      delivered_.fetch_add(1);
      if (stop) return;
    }
  }

  std::atomic<std::uint32_t> delivered_{0};
  std::atomic<bool> closed_{false};
  std::vector<std::string> filters;

 private:
  void fill(const Pkt& p) {
    record_ = TcpPacket();
    const std::string& src = p.fromClient ? p.client : p.server;
    const std::string& dst = p.fromClient ? p.server : p.client;
    std::uint32_t sw[4] = {}, dw[4] = {};
    bool v4 = true;
    setAddr(src, sw, &v4);
    setAddr(dst, dw, &v4);
    record_.SrcAddr0 = sw[0], record_.SrcAddr1 = sw[1], record_.SrcAddr2 = sw[2], record_.SrcAddr3 = sw[3];
    record_.DstAddr0 = dw[0], record_.DstAddr1 = dw[1], record_.DstAddr2 = dw[2], record_.DstAddr3 = dw[3];
    record_.IsIPv4 = v4;
    record_.Source = p.fromClient ? p.clientPort : p.serverPort;
    record_.Dest = p.fromClient ? p.serverPort : p.clientPort;
    record_.Seq = p.seq;
    record_.AckSeq = p.ack;
    record_.Flags = p.flags;
    record_.HeaderLen = v4 ? 40 : 60;
    record_.Timestamp = timeOf(p.tsMs);
    std::memcpy(buf_.data(), p.payload.data(), p.payload.size());
    record_.Payload = std::span<const std::uint8_t>(buf_.data(), p.payload.size());
  }

  std::shared_ptr<core::Channel<Pkt>> feed_;
  std::vector<std::uint8_t> buf_;
  TcpPacket record_;
  std::atomic<bool> broken_{false};
};

inline pcapgen::Frame frameOf(const Pkt& p) {
  pcapgen::Frame f;
  f.src = p.fromClient ? p.client : p.server;
  f.dst = p.fromClient ? p.server : p.client;
  f.srcPort = p.fromClient ? p.clientPort : p.serverPort;
  f.dstPort = p.fromClient ? p.serverPort : p.clientPort;
  f.seq = p.seq;
  f.ack = p.ack;
  f.flags = p.flags;
  f.payload.assign(p.payload.begin(), p.payload.end());
  return f;
}

inline bool writePcap(const std::vector<Pkt>& pkts, const std::string& path) {
  pcapgen::PcapWriter w(pcapgen::kDltEthernet);
  for (const auto& p : pkts) {
    const auto usec = 1700000000LL * 1000000 + p.tsMs * 1000;
    w.Add(pcapgen::Build(frameOf(p)), usec / 1000000, static_cast<std::uint32_t>(usec % 1000000));
  }
  return w.WriteFile(path);
}

// Everything the recording decoders of one scenario saw.
class Recorder {
 public:
  // What OnRequest / OnResponse answer after logging, unless the decoder
  // reads messages (the default).
  enum class Mode { kMessages, kNeedMore, kConsumeAll, kEncrypted };

  struct Entry {
    int conn;
    std::string text;
    TimePoint time;
    bool onCaptureThread;
  };

  Mode mode = Mode::kMessages;
  // Optional hook run inside every decoder call with a reader (after
  // logging); may block or throw.
  std::function<void(int conn, bool request, TcpReader& r)> hook;
  std::thread::id captureThread;

  TcpConnectionHandlerFactory Factory();

  void add(int conn, std::string text, TimePoint t = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back({conn, std::move(text), t, std::this_thread::get_id() == captureThread});
  }
  // A gap given up, "req:<bytes>" or "resp:<bytes>".
  void gap(int conn, std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    gaps_[conn].push_back(std::move(text));
  }
  std::vector<std::string> gaps(int conn) {
    std::lock_guard<std::mutex> lk(mu_);
    return gaps_[conn];
  }
  void message(int conn, std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    messages_[conn].push_back(std::move(text));
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
  }
  // Connection's log lines without the "n:" prefix.
  std::vector<std::string> log(int conn) {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.conn == conn) out.push_back(e.text);
    }
    return out;
  }
  // Every line, "n:text".
  std::vector<std::string> all() {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(std::to_string(e.conn) + ":" + e.text);
    return out;
  }
  std::vector<std::string> messages(int conn) {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_[conn];
  }
  int connections() const { return next_.load(); }
  int alive() const { return alive_.load(); }
  int nextId() { return ++next_; }
  void born() { ++alive_; }
  void died() { --alive_; }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::map<int, std::vector<std::string>> messages_;
  std::map<int, std::vector<std::string>> gaps_;
  std::atomic<int> next_{0};
  std::atomic<int> alive_{0};
};

// The readable run from the reader's position, packets separated by "|",
// and "+n" for the packets of the stream beyond it.
inline std::string renderRun(TcpReader r) {
  const auto st = r.PayloadStats();
  std::string all(st.readableBytes, '\0');
  TcpReader copy = r;
  (void)copy.Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(all.data()), all.size()));
  std::string out = "[";
  const auto& ps = r.Packets();
  std::size_t used = 0;
  std::size_t k = r.Ix();
  std::size_t ofs = r.Ofs();
  for (std::size_t i = 0; i < st.readablePackets && k < ps.size(); ++k) {
    const std::size_t len = ps[k].Payload.size() > ofs ? ps[k].Payload.size() - ofs : 0;
    ofs = 0;
    if (len == 0) continue;
    if (i++ > 0) out += '|';
    out += all.substr(used, len);
    used += len;
  }
  out += "]";
  const std::size_t beyond = st.packetsLeft - st.readablePackets;
  if (beyond > 0) out += "+" + std::to_string(beyond);
  return out;
}

class RecordingHandler : public TcpConnectionHandler {
 public:
  explicit RecordingHandler(Recorder* rec) : rec_(rec), id_(rec->nextId()) { rec_->born(); }
  ~RecordingHandler() override { rec_->died(); }

  void OnClear() override {
    rec_->add(id_, "clear");
    reqOfs_.Reset();
    respOfs_.Reset();
  }
  void OnConninfo(const MetricAgentData&) override { rec_->add(id_, "conninfo"); }
  void OnReset() override {
    rec_->add(id_, "reset");
    reqOfs_.Reset();
    respOfs_.Reset();
  }
  DecoderResponse OnRequest(TimePoint t, TcpReader* r) override { return call(true, t, r); }
  DecoderResponse OnResponse(TimePoint t, TcpReader* r) override { return call(false, t, r); }
  void OnGap(Direction d, TimePoint t, std::uint64_t bytes) override {
    rec_->gap(id_, (d == Direction::kRequest ? "req:" : "resp:") + std::to_string(bytes));
    TcpConnectionHandler::OnGap(d, t, bytes);
  }

 private:
  DecoderResponse call(bool request, TimePoint t, TcpReader* r) {
    const std::string dir = request ? "req" : "resp";
    Offset& saved = request ? reqOfs_ : respOfs_;
    if (!r) {
      rec_->add(id_, dir + "(nil)", t);
      saved.Reset();
      return DecoderResponse::kConsumed;
    }
    rec_->add(id_, dir + renderRun(*r), t);
    if (rec_->hook) rec_->hook(id_, request, *r);
    switch (rec_->mode) {
      case Recorder::Mode::kNeedMore: return DecoderResponse::kNeedMoreData;
      case Recorder::Mode::kConsumeAll: r->DiscardAll(); return DecoderResponse::kConsumed;
      case Recorder::Mode::kEncrypted: return DecoderResponse::kEncrypted;
      case Recorder::Mode::kMessages: break;
    }
    r->SetPosition(saved);
    while (auto m = r->ReadBytes(';')) rec_->message(id_, dir + ":" + std::string(m->begin(), m->end()));
    if (r->PayloadStats().readableBytes == 0) {
      // Everything readable was a whole message: what lies beyond a gap is
      // given up, as the protocol decoder does.
      r->DiscardAll();
      saved.Reset();
      return DecoderResponse::kConsumed;
    }
    r->DiscardBefore();
    saved = r->Position();
    return DecoderResponse::kNeedMoreData;
  }

  Recorder* rec_;
  int id_;
  Offset reqOfs_, respOfs_;
};

inline TcpConnectionHandlerFactory Recorder::Factory() {
  return [this] { return std::make_unique<RecordingHandler>(this); };
}

struct RunOptions {
  CapSyncMode mode = CapSyncMode::kSync;
  int maxConn = 100;
  std::string bindings = "10.0.0.2:27017";
  bool supportIPv6 = false;
  std::shared_ptr<LatencyChannel> latency;
  std::chrono::milliseconds asyncBaseWait{200};
  std::shared_ptr<TrackerRegistry> registry;
  int streamLengthLimit = 400;
  int decodeWorkers = 1;
};

struct RunResult {
  std::vector<int> events;
  Stat stats;
};

inline std::vector<int> drainEvents(core::Channel<ConnectionState>& ch) {
  std::vector<int> out;
  ConnectionState s;
  while (ch.TryRecv(s) == core::RecvStatus::kOk) out.push_back(static_cast<int>(s));
  return out;
}

// The binds of a comma-separated list.
inline std::vector<net::TCPAddr> binds(const std::string& text) {
  std::vector<net::TCPAddr> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find(',', from);
    if (to == std::string::npos) to = text.size();
    if (to > from) out.push_back(*net::ParseBind(text.substr(from, to - from)));
    from = to + 1;
  }
  return out;
}

// A configuration that records into `rec`.
inline TrackerConfig recordingConfig(Recorder& rec, CapSyncMode mode = CapSyncMode::kSync) {
  TrackerConfig c;
  c.factory = rec.Factory();
  c.syncMode = mode;
  return c;
}

// The configuration of a scenario run, its connection events on `events`.
inline TrackerConfig scenarioConfig(Recorder& rec, const RunOptions& o,
                                    std::shared_ptr<core::Channel<ConnectionState>> events) {
  TrackerConfig c = recordingConfig(rec, o.mode);
  c.asyncBaseWait = o.asyncBaseWait;
  c.registry = o.registry;
  c.streamLengthLimit = o.streamLengthLimit;
  c.decodeWorkers = o.decodeWorkers;
  c.supportIPv6 = o.supportIPv6;
  c.synResponseChan = o.latency;
  c.connectionEvents = std::move(events);
  return c;
}

// Runs the packets through a tracker fed by ScriptedSource, on this thread.
inline RunResult runScripted(const std::vector<Pkt>& pkts, Recorder& rec, const RunOptions& o = {}) {
  auto feed = std::make_shared<core::Channel<Pkt>>(pkts.size() + 1);
  for (const auto& p : pkts) feed->Send(p);
  feed->Close();
  auto events = std::make_shared<core::Channel<ConnectionState>>(10000);
  const TrackerConfig c = scenarioConfig(rec, o, events);
  TcpConnectionSniffer s("scripted", binds(o.bindings), c, std::make_unique<ScriptedSource>(feed));
  rec.captureThread = std::this_thread::get_id();
  s.Run(o.maxConn);
  return {drainEvents(*events), s.Source().Counters()};
}

// The same through a pcap file read by the file tracker.
inline RunResult runPcap(const std::vector<Pkt>& pkts, Recorder& rec, const RunOptions& o = {}) {
  qz::testing::TempDir dir;
  const std::string path = dir.File("scenario.pcap");
  if (!writePcap(pkts, path)) return {};
  auto events = std::make_shared<core::Channel<ConnectionState>>(10000);
  auto made = NewTracker(CaptureSource::File(path, o.bindings), scenarioConfig(rec, o, events));
  if (!made) {
    ADD_FAILURE() << made.message();
    return {};
  }
  TcpConnectionSniffer& s = *made.value();
  rec.captureThread = std::this_thread::get_id();
  s.Run(o.maxConn);
  return {drainEvents(*events), s.Source().Counters()};
}

}  // namespace qz::tcp::testing
