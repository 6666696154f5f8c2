// The libpcap capture handle: the only place the agent touches libpcap.
//
// A Pcap is created (live) or opened offline (file name, or an open file
// such as the capture helper's pipe), configured, looped once and closed
// once. Every captured frame is decoded into the handle's single Packet
// record and handed to the loop callback; nothing is allocated per frame.
// Frame and decode-error counts are atomics so that the statistics task can
// read them while the capture thread runs.
//
// Threads: the loop and its callback run on the thread that called
// LoopWithCallbackAllocless. BreakLoop, Getstats and Close may be called from
// any thread. Handles are shared (std::shared_ptr) because BreakLoop's worker
// may outlive the caller's reference.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "core/result.h"

struct pcap;
typedef struct pcap pcap_t;
struct pcap_pkthdr;
struct pcap_stat;

namespace qz::capture {

class Pcap : public std::enable_shared_from_this<Pcap> {
 public:
  // Returns true to stop the loop.
  using LoopCallback = std::function<bool(TcpPacket&)>;
  using Ptr = std::shared_ptr<Pcap>;

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  static core::Result<Ptr> Create(const std::string& device);
  // With a non-empty name opens that file; otherwise reads from `fd` (the
  // helper's pipe), which the handle then owns.
  static core::Result<Ptr> OpenOffline(const std::string& name, int fd = -1);

  core::Status SetBufferSize(int bytes);
  core::Status SetSnaplen(int n);
  core::Status SetPromisc(bool on);
  core::Status SetTimeout(int ms);
  core::Status Activate();

  int Datalink();
  // Compiles and installs a filter; returns its instruction count.
  core::Result<std::uint32_t> Setfilter(const std::string& text);
  // Runs the capture loop until it ends; count 0 means no limit. A read
  // error (a truncated file, a broken pipe) ends it too: it is logged and
  // kept for ReadError. A file that ends without a frame passing the filter
  // is logged with the ports it does carry MongoDB traffic on.
  void LoopWithCallbackAllocless(int count, LoopCallback cb);
  // libpcap's error that ended the last loop; ok after an end of file or a
  // break.
  core::Status ReadError() const;
  void BreakLoop();
  core::Result<Stat> Getstats();
  // The agent's own counters (frames, decode errors) without asking libpcap,
  // which has no statistics for capture files; libpcap's as last read.
  Stat Counters() const;
  core::Error GetErr();
  void Close();

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  TcpPacket Packet;
  int Snaplen = 0;
  int Promisc = 0;
  int Timeout = 0;

  std::uint32_t PacketCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  std::uint32_t DecodeErrors(unsigned status) const {
    return status < pktErr_.size() ? pktErr_[status].load(std::memory_order_relaxed) : 0;
  }

  // The per-packet routine; public for the libpcap callback and for tests.
  void OnFrame(const pcap_pkthdr* h, const std::uint8_t* bytes);

 private:
  void keepStats(const pcap_stat& ps);
  Pcap() = default;

  // The stdio buffer of a capture file; outlives cptr_ (declared first).
  std::unique_ptr<char[]> fileBuffer_;
  LoopCallback loopCallback_;
  pcap_t* cptr_ = nullptr;
  mutable std::mutex m_;
  std::string readError_;  // guarded by m_
  int datalinkType_ = -1;
  std::atomic<std::uint32_t> pktCnt_{0};
  std::array<std::atomic<std::uint32_t>, kNumDecodeStatuses> pktErr_{};
  // libpcap's counters as last read (kept when the handle closes, so the
  // summary at the end can still report kernel drops).
  std::atomic<std::uint32_t> lastRecv_{0}, lastDrop_{0}, lastIfDrop_{0};
};

// "LINUX_SLL2 (276)": libpcap's name of a link type with its number.
std::string LinkTypeName(int datalinkType);

// Whether a TCP payload starts like a MongoDB message: a length of at least
// the 16-byte header and a known opcode. Sets `fromServer` when the header
// answers a request (responseTo set, or OP_REPLY).
bool LooksLikeMongoMessage(std::span<const std::uint8_t> payload, bool& fromServer);

// The server ports of a capture file's MongoDB-looking TCP segments (no
// filter, every frame), in ascending order: the hint when a binding matches
// nothing.
core::Result<std::vector<std::uint16_t>> MongoServerPorts(const std::string& file);

// "27018" or "27018, 27019".
std::string PortList(const std::vector<std::uint16_t>& ports);

// libpcap's calling convention; user data is the Pcap.
extern "C" void qzPcapCallback(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes);

}  // namespace qz::capture
