// The connection tracker and its packet sources.
//
// TcpPacketGenerator is what a tracker reads packets from;
// LibpcapTcpPacketGenerator serves it from a capture handle. The three ways
// to get a tracker are a live device (NewTcpConnectionSniffer, which opens it
// with CustomPcapOpenLive), a capture file (NewTcpDumpSniffer) and the
// capture helper's pipe (NewTcpDumpHelper).
//
// TcpConnectionSniffer turns the packets of its source into per-connection
// work. For every TCP packet it decides the direction (a packet to a server
// binding is a request), finds or creates the tracked connection of the
// client endpoint, keeps at most "max-conn" connections (least recently used
// eviction), opens and closes connections on SYN, FIN, RST, eviction and
// decoder verdicts, reports each such event on ConnectionEvent, and hands the
// packet to the connection's reassembly (tcp/connection.h), which calls the
// connection's decoder (tcp/handler.h).
//
// Where decoders run: in SYNC mode on the capture thread, inside libpcap's
// loop callback; in ASYNC mode each connection is a strand (tcp/strand.h) on
// a small shared worker pool, fed by a queue of 100 packets (the capture
// thread waits while it is full), with timers that hand the decoder partial
// messages that stopped growing (200 ms doubling up to 6.4 s, then forced);
// AUTO mode starts synchronous and switches a connection to a strand once a
// message spans several packets. A strand runs one connection's work at a
// time, in capture order, and nothing is sent to a connection that finished.
//
// Threads and locks: one process-wide tracker lock guards every tracker's
// connection table and usage list, the registry of running trackers and the
// byte totals; it is released before any decoder is called. Run() blocks the
// calling task until the capture loop ends; Stop(), nukeAllSniffers(),
// GetPacketStats() and GetGlobalStats() may be called from any task.
//
// Panics: a decoder panic on the capture thread ends the run (logged); one in
// a connection's strand ends that connection only; one while closing a
// connection is logged and the connection is closed anyway.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/helper.h"
#include "capture/pcap.h"
#include "core/channel.h"
#include "core/result.h"
#include "net/addr.h"
#include "tcp/handler.h"

namespace qz::tcp {

using capture::Stat;
using capture::TcpPacket;

class TcpPacketGenerator {
 public:
  using Callback = capture::Pcap::LoopCallback;
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  virtual core::Result<Stat> GetStats() = 0;
  virtual Stat Counters() = 0;
  virtual void LoopWithCallbackAllocless(int count, Callback cb) = 0;
  virtual core::Result<std::uint32_t> Setfilter(const std::string& text) = 0;
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(capture::Pcap::Ptr p) : pcap_(std::move(p)) {}
  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int Datalink() override { return pcap_->Datalink(); }
  core::Result<Stat> GetStats() override { return pcap_->Getstats(); }
  Stat Counters() override { return pcap_->Counters(); }
  void LoopWithCallbackAllocless(int count, Callback cb) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(cb));
  }
  core::Result<std::uint32_t> Setfilter(const std::string& text) override { return pcap_->Setfilter(text); }
  const capture::Pcap::Ptr& Handle() const { return pcap_; }

 private:
  capture::Pcap::Ptr pcap_;
};

// Opens a live device: never with a read timeout below 10 ms.
core::Result<capture::Pcap::Ptr> CustomPcapOpenLive(const std::string& device, int bufferSize, int snaplen,
                                                    bool promisc, int timeoutMs);

// The connection key of an endpoint: (address value << 16) | port. IPv4
// addresses (also in IPv6 form) are their four bytes read little-endian;
// other IPv6 addresses are folded to 48 bits (ipv6hash48).
std::uint64_t ipv6hash48(const std::uint8_t b[16]);
std::uint64_t tcpConnectionKey(const net::IP& ip, std::uint16_t port);
std::uint64_t srcConnectionKey(const TcpPacket& p);
std::uint64_t dstConnectionKey(const TcpPacket& p);

// Queue of set-up latencies (client SYN to the server's first data).
using LatencyChannel = core::Channel<std::chrono::nanoseconds>;

// The filter and capture choices of setup.
struct SetupArgs {
  bool supportIPv6 = false;
  int vlanLevels = 0;
  int vlanId = 0;
  TcpConnectionHandlerFactory factory;
  unsigned subsampling = 0;
  bool captureResponses = true;
  std::string device;
  std::vector<net::TCPAddr> binds;
  bool isLoopback = false;
  core::Status deviceErr;
};

class TrackerState;

class TcpConnectionSniffer {
 public:
  TcpConnectionSniffer();
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Composes the capture filter for the binds, installs it on the source and
  // takes over the device name, binds, factory and flags. A failed install
  // closes the source; when the filter had IPv6 terms the error's code is
  // kFilterIPv6 (the agent retries without IPv6).
  core::Status setup(const SetupArgs& args);

  // Runs the capture loop until it ends (end of file, Stop, error), then
  // closes every connection, gives asynchronous ones 5 seconds to finish,
  // unregisters, closes the source and ExitSignal, and stops every other
  // tracker. maxConn 0 is a programming error (logged as a panic; the run
  // ends at once).
  void Run(int maxConn);
  // Stops this tracker's loop; safe from any task.
  void Stop();
  // The source's capture statistics with the number of tracked connections,
  // or "EOF" once the tracker is no longer running.
  core::Result<Stat> GetPacketStats();
  // The source's counters with the tracker's stream counters, running or
  // not (for the summary at the end of a run).
  Stat Counters();

  // Settings read when Run starts.
  void SetReportIncompletePayload(bool on) { reportIncompletePayload_ = on; }
  void SetSyncMode(CapSyncMode mode) { syncMode_ = mode; }
  CapSyncMode SyncMode() const { return syncMode_; }
  // Connection events; none means they are not reported.
  std::shared_ptr<core::Channel<ConnectionState>> ConnectionEvent;
  // Set-up latencies; none means they are not measured.
  std::shared_ptr<LatencyChannel> SynResponseChan;

  std::string DeviceName;
  // The server endpoints this tracker captures for, as "a.b.c.d:port" and
  // "[v6]:port" items joined with ","; Run builds its binding set from it.
  std::string Bindings;
  std::unique_ptr<TcpPacketGenerator> Generator;
  TcpConnectionHandlerFactory HandlerFactory;
  bool SupportIPv6 = false;
  bool CaptureResponses = true;
  // Optional tap that sees every decoded packet before it is tracked;
  // returning true stops the loop. For tools and tests.
  std::function<bool(TcpPacket&)> Consumer;
  // Closed when Run ends; the capture helper's watcher waits on it.
  std::shared_ptr<core::Channel<int>> ExitSignal = std::make_shared<core::Channel<int>>(0);
  // Keeps the capture helper (if any) alive as long as the tracker.
  std::shared_ptr<capture::HelperProcess> Helper;

  // Number of tracked connections (under the tracker lock).
  std::size_t ConnectionCount();
  // Connections whose strand is still running.
  int ActiveAsyncConns() const;

 private:
  bool onPacket(TcpPacket& p);

  std::shared_ptr<TrackerState> st_;
  bool reportIncompletePayload_ = true;
  CapSyncMode syncMode_ = CapSyncMode::kSync;
  std::atomic<bool> stopped_{false};
};

// Everything NewTcpConnectionSniffer needs for a live device.
struct LiveOptions {
  std::string device;
  std::vector<net::TCPAddr> binds;
  bool isLoopback = false;
  core::Status deviceErr;
  int bufferSize = 8388608;
  int snaplen = 65552;
  int timeoutMs = 0;
  bool supportIPv6 = false;
  int vlanLevels = 0;
  int vlanId = 0;
  unsigned subsampling = 0;
  bool captureResponses = true;
  std::shared_ptr<LatencyChannel> synResponseChan;
  TcpConnectionHandlerFactory factory;
};

// Opens the device (promiscuous off) and sets the tracker up. An open
// failure is "Openlive(<device>) failed: <error>"; a filter that failed on
// its IPv6 terms has the code kFilterIPv6.
core::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(const LiveOptions& opts);

// Everything NewTcpDumpSniffer needs for a capture file.
struct DumpOptions {
  std::string file;
  std::string bindingText;  // "binding", resolved for the file's pseudo-device
  bool supportIPv6 = false;
  int vlanLevels = 0;
  int vlanId = 0;
  unsigned subsampling = 0;
  bool captureResponses = true;
  std::shared_ptr<LatencyChannel> synResponseChan;
  TcpConnectionHandlerFactory factory;
};

// A tracker over a capture file: the bindings are resolved for the
// pseudo-device "QZtestDEV" and the filter installed as for a live device.
core::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const DumpOptions& opts);
// A tracker over a capture file with an explicit filter text (empty: none)
// and no decoders; for tools that only look at packets through Consumer.
core::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& file,
                                                                      const std::string& bindings,
                                                                      const std::string& filter);

// A tracker fed by the capture helper through a pipe. `onHelperExit` runs on
// the watcher task once the helper ended (the agent shuts down from it).
struct HelperOptions {
  std::string helperPath;
  std::string bindings;  // the resolved binds, joined with ","
  std::string filter;    // the helper filters; the agent reads what it writes
  int bufferSize = 8388608;
  int snaplen = 65552;
  // How long to give the helper to write the stream header before reading.
  int startDelayMs = 2000;
  std::function<void()> onHelperExit;
  bool supportIPv6 = false;
  bool captureResponses = true;
  std::shared_ptr<LatencyChannel> synResponseChan;
  TcpConnectionHandlerFactory factory;
};
core::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpHelper(const HelperOptions& opts);

// The helper's exact argument list.
std::vector<std::string> HelperArgs(int bufferSize, int snaplen, const std::string& filter);

// Stops every running tracker of the process.
void nukeAllSniffers();

// Request and response bytes (payload and headers) seen by every tracker.
struct GlobalStats {
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
};
GlobalStats GetGlobalStats();

// Set when a request / response with payload was seen; the binding watchdog
// reads and clears them.
bool TakeRequestSeen();
bool TakeResponseSeen();

// The first wait of the asynchronous partial-delivery ladder (200 ms; the
// delivery is forced once the wait exceeds 25 times this). Tests shorten it.
void SetAsyncBaseWait(std::chrono::milliseconds base);

}  // namespace qz::tcp
