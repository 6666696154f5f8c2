// The connection tracker and its packet sources.
//
// TcpPacketGenerator is what a tracker reads packets from;
// LibpcapTcpPacketGenerator serves it from a capture handle. NewTracker
// makes a tracker ready to run for a CaptureSource - a live device (opened
// with CustomPcapOpenLive), a capture file or the capture helper's pipe - and
// one TrackerConfig made from the agent's options.
//
// TcpConnectionSniffer turns the packets of its source into per-connection
// work. For every TCP packet it decides the direction (a packet to a server
// binding is a request), finds or creates the tracked connection of the
// client endpoint, keeps at most "max-conn" connections (least recently used
// eviction), opens and closes connections on SYN, FIN, RST, eviction and
// decoder verdicts, reports each such event on the connection-event queue,
// and hands the packet to the connection's reassembly (tcp/connection.h),
// which calls the connection's decoder (tcp/handler.h).
//
// Where decoders run: in SYNC mode on the capture thread, inside libpcap's
// loop callback, or with decodeWorkers above 1 on that many decoding
// threads, each owning the connections whose key falls to it; in ASYNC
// mode each connection is a strand (tcp/strand.h) on a small shared pool,
// fed by a queue of 100 packets (the capture thread waits while it is
// full), with timers that hand the decoder partial
// messages that stopped growing (200 ms doubling up to 6.4 s, then forced);
// AUTO mode starts synchronous and switches a connection to a strand once a
// message spans several packets. A strand runs one connection's work at a
// time, in capture order, and nothing is sent to a connection that finished.
//
// Threads and locks: each tracker's lock guards its connection table and
// usage list and is released before any decoder is called; the registry
// (TrackerRegistry) has a lock of its own for the set of running trackers.
// Run() blocks the calling task until the capture loop ends; Stop(),
// GetPacketStats() and the registry may be called from any task.
//
// Panics: a decoder panic on the capture thread or a decoding thread ends
// the run (logged); one in a connection's strand ends that connection only;
// one while closing a connection is logged and the connection is closed
// anyway.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/helper.h"
#include "capture/pcap.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/sync.h"
#include "net/addr.h"
#include "tcp/devices.h"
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
  // The read error that ended the loop, if any (a truncated file).
  virtual core::Status ReadError() { return {}; }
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
  core::Status ReadError() override { return pcap_->ReadError(); }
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

class TcpConnectionSniffer;

// Request and response bytes (payload and headers) seen by the trackers of
// one registry.
struct GlobalStats {
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
};

// What the trackers of one process share: which of them run (so that when
// one capture ends every other is stopped), the byte totals, and the marks
// of traffic seen that the binding watchdog reads. The agent owns one and
// hands it to every tracker; a tracker without one is alone. Any task may
// call it.
class TrackerRegistry {
 public:
  TrackerRegistry() = default;
  TrackerRegistry(const TrackerRegistry&) = delete;
  TrackerRegistry& operator=(const TrackerRegistry&) = delete;

  // Stops every running tracker.
  void StopAll();
  GlobalStats Totals() const;
  // Set when a request / response with payload was seen; reading clears.
  bool TakeRequestSeen() { return requestSeen_.exchange(false); }
  bool TakeResponseSeen() { return responseSeen_.exchange(false); }

 private:
  friend class TcpConnectionSniffer;
  void add(const std::string& device, TcpConnectionSniffer* t);
  void remove(const std::string& device, const TcpConnectionSniffer* t);
  bool running(const std::string& device, const TcpConnectionSniffer* t) const;

  mutable core::Mutex mu_;
  std::map<std::string, TcpConnectionSniffer*> running_ QZ_GUARDED_BY(mu_);
  // Added to for every packet by the capture threads: atomics, not the lock.
  std::atomic<std::uint64_t> requestBytes_{0};
  std::atomic<std::uint64_t> responseBytes_{0};
  std::atomic<bool> requestSeen_{false};
  std::atomic<bool> responseSeen_{false};
};

// Everything that shapes a tracker, in one record made from the agent's
// options. Fixed once the tracker exists.
struct TrackerConfig {
  TcpConnectionHandlerFactory factory;  // none: connections are tracked without decoders
  CapSyncMode syncMode = CapSyncMode::kSync;
  // SYNC mode only: above 1, connections are decoded on this many threads
  // instead of the capture thread (each connection always on the same one,
  // its packets in capture order); the capture thread keeps the connection
  // table and hands packets on in batches.
  int decodeWorkers = 1;
  bool reportIncompletePayload = true;
  // "stream-length-limit": the most packets one stream may hold; 0 turns
  // the limit off.
  int streamLengthLimit = 400;
  bool captureResponses = true;
  bool supportIPv6 = false;
  int vlanLevels = 0;
  int vlanId = 0;
  unsigned subsampling = 0;
  // The capture handle of a live device or the helper.
  int bufferSize = 8388608;
  int snaplen = 65552;
  int timeoutMs = 0;  // live devices only
  // The first wait of the asynchronous partial-delivery ladder; the delivery
  // is forced once the wait exceeds 25 times this.
  std::chrono::milliseconds asyncBaseWait{200};
  std::shared_ptr<LatencyChannel> synResponseChan;                   // none: not measured
  std::shared_ptr<core::Channel<ConnectionState>> connectionEvents;  // none: not reported
  std::shared_ptr<TrackerRegistry> registry;                         // none: the tracker is alone
  // A BPF expression ANDed with the binding filter of a file or device (the
  // events tool's trailing expression); empty: none.
  std::string extraFilter;
};

// Where a tracker's packets come from.
struct CaptureSource {
  enum class Kind : std::uint8_t { kDevice, kFile, kHelper };

  // A live device, its binds resolved (GetCaptureDevices).
  static CaptureSource Device(Netdevice device);
  // A capture file; `bindingText` ("binding") is resolved for the file's
  // pseudo-device "QZtestDEV".
  static CaptureSource File(std::string path, std::string bindingText);
  // The capture helper at `path`, capturing on `any` (the "any" device with
  // its binds resolved); `onExit` runs on a watcher task once the helper
  // ended (none: the process interrupts itself).
  static CaptureSource Helper(std::string path, Netdevice any, std::function<void()> onExit);

  Kind kind = Kind::kDevice;
  Netdevice device;
  std::string path;
  std::string bindingText;
  std::function<void()> onHelperExit;
  // How long to give the helper to write the stream header before reading.
  int helperStartDelayMs = 2000;
};

// A ready tracker: the source opened and, but for a tap, its filter
// installed. Failures: "Openlive(<device>) failed: <error>" (a filter that
// failed on its IPv6 terms has the code kFilterIPv6), "OpenOffline(<file>,nil)
// failed: <error>", "Pcap Helper exec <path> failed: <error>",
// "OpenOffline<<path>> failed: <error>", and the filter's own.
core::Result<std::unique_ptr<TcpConnectionSniffer>> NewTracker(const CaptureSource& source,
                                                               const TrackerConfig& config);

// Composes the capture filter for `device` and installs it on `source`,
// retrying without "ip proto" when the link type cannot express it. A failed
// install closes the source; when the filter had IPv6 terms the error's code
// is kFilterIPv6 (the agent retries without IPv6).
core::Status InstallCaptureFilter(TcpPacketGenerator& source, const Netdevice& device, const TrackerConfig& config);

// The helper's exact argument list.
std::vector<std::string> HelperArgs(int bufferSize, int snaplen, const std::string& filter);

class TrackerState;

class TcpConnectionSniffer {
 public:
  // A tracker reading `source` for the server endpoints `binds`, named
  // `device` in logs and in its registry. The builders above make one ready
  // to run; tests give it a scripted source.
  TcpConnectionSniffer(std::string device, std::vector<net::TCPAddr> binds, TrackerConfig config,
                       std::unique_ptr<TcpPacketGenerator> source);
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Runs the capture loop until it ends (end of file, Stop, error), then
  // closes every connection, gives asynchronous ones 5 seconds to finish,
  // unregisters, closes the source and ExitSignal, and stops every other
  // tracker of its registry. maxConn 0 is a programming error (logged as a
  // panic; the run ends at once).
  void Run(int maxConn);
  // Stops this tracker's loop; safe from any task.
  void Stop();
  // The source's capture statistics with the number of tracked connections
  // and the stream counters, or "EOF" (kFailedPrecondition) once the
  // tracker is no longer running.
  core::Result<Stat> GetPacketStats();
  // The source's counters with the tracker's stream counters, running or
  // not (for the summary at the end of a run).
  Stat Counters();

  const std::string& DeviceName() const { return device_; }
  const std::vector<net::TCPAddr>& Binds() const { return binds_; }
  const TrackerConfig& Config() const { return config_; }
  TcpPacketGenerator& Source() { return *source_; }

  // Optional tap that sees every decoded packet before it is tracked;
  // returning true stops the loop. For tools and tests; set before Run.
  std::function<bool(TcpPacket&)> Consumer;
  // Closed when Run ends; the capture helper's watcher waits on it.
  std::shared_ptr<core::Channel<int>> ExitSignal = std::make_shared<core::Channel<int>>(0);
  // Keeps the capture helper (if any) alive as long as the tracker.
  std::shared_ptr<capture::HelperProcess> Helper;

  // Number of tracked connections.
  std::size_t ConnectionCount();
  // Connections whose strand is still running.
  int ActiveAsyncConns() const;

 private:
  bool onPacket(TcpPacket& p);
  // Closes every connection and waits (bounded) for their strands.
  void finishConnections();

  const std::string device_;
  const std::vector<net::TCPAddr> binds_;
  const TrackerConfig config_;
  std::unique_ptr<TcpPacketGenerator> source_;
  std::shared_ptr<TrackerRegistry> registry_;
  std::shared_ptr<TrackerState> st_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qz::tcp
