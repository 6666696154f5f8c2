#include "capture/pcap.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/task.h"
#include "log/log.h"

namespace qz::capture {

using core::Error;
using core::Result;
using core::Status;

namespace {

Error statusError(int status) { return Error(log::Sprintf("(errnum=%d)", status)); }

}  // namespace

extern "C" void qzPcapCallback(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  reinterpret_cast<Pcap*>(user)->OnFrame(h, bytes);
}

Pcap::~Pcap() { Close(); }

Result<Pcap::Ptr> Pcap::Create(const std::string& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = pcap_create(device.c_str(), errbuf);
  if (!h) return Error(errbuf);
  Ptr p(new Pcap());
  p->Device = device;
  p->cptr_ = h;
  p->datalinkType_ = -1;
  return p;
}

Status Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return Error("negative buffer size");
  int rc = pcap_set_buffer_size(cptr_, bytes);
  if (rc < 0) return statusError(rc);
  return {};
}

Status Pcap::SetSnaplen(int n) {
  int rc = pcap_set_snaplen(cptr_, n);
  if (rc != 0) return statusError(rc);
  Snaplen = n;
  return {};
}

Status Pcap::SetPromisc(bool on) {
  int rc = pcap_set_promisc(cptr_, on ? 1 : 0);
  if (rc != 0) return statusError(rc);
  Promisc = on ? 1 : 0;
  return {};
}

Status Pcap::SetTimeout(int ms) {
  int rc = pcap_set_timeout(cptr_, ms);
  if (rc != 0) return statusError(rc);
  Timeout = ms;
  return {};
}

Status Pcap::Activate() {
  int rc = pcap_activate(cptr_);
  if (rc != 0) {
    // Warnings (positive) still activate the handle, but the caller treats
    // any non-zero result as a failure; name the reason when libpcap has one.
    std::string text = rc < 0 ? pcap_geterr(cptr_) : "";
    if (text.empty()) return statusError(rc);
    return Error(text + log::Sprintf("(errnum=%d)", rc));
  }
  int dlt = pcap_datalink(cptr_);
  if (dlt < 0) return Error(log::Sprintf("invalid DLT %d", dlt));
  datalinkType_ = dlt;
  return {};
}

namespace {
constexpr std::size_t kFileBuffer = 256 * 1024;
}  // namespace

Result<Pcap::Ptr> Pcap::OpenOffline(const std::string& name, int fd) {
  Ptr p(new Pcap());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = nullptr;
  if (!name.empty()) {
    p->FileName = name;
    p->datalinkType_ = -1;
    // libpcap reads a file record by record through stdio; with the default
    // buffer of a few kilobytes that is a system call every few packets. The
    // file is opened as libpcap would open it, with a larger buffer. Failures
    // (and "-", standard input) are left to libpcap, which words them.
    FILE* fp = name == "-" ? nullptr : std::fopen(name.c_str(), "rb");
    if (fp) {
      // glibc takes a size only together with a buffer; the handle keeps it
      // until libpcap closes the file.
      p->fileBuffer_ = std::make_unique<char[]>(kFileBuffer);
      std::setvbuf(fp, p->fileBuffer_.get(), _IOFBF, kFileBuffer);
      h = pcap_fopen_offline(fp, errbuf);
      if (!h) std::fclose(fp);
    } else {
      h = pcap_open_offline(name.c_str(), errbuf);
    }
  } else {
    if (fd >= 0) {
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    FILE* fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!fp) {
      int err = fd >= 0 ? errno : EBADF;
      if (fd >= 0) ::close(fd);  // the handle was to own it
      return Error(std::string("fdopen: ") + std::strerror(err));
    }
    h = pcap_fopen_offline(fp, errbuf);
    if (!h) std::fclose(fp);
  }
  if (!h) return Error(errbuf);
  p->cptr_ = h;
  p->Snaplen = pcap_snapshot(h);
  int dlt = pcap_datalink(h);
  if (dlt < 0) {
    p->Close();
    return Error(log::Sprintf("invalid DLT %d", dlt));
  }
  p->datalinkType_ = dlt;
  return p;
}

int Pcap::Datalink() { return cptr_ ? pcap_datalink(cptr_) : datalinkType_; }

Result<std::uint32_t> Pcap::Setfilter(const std::string& text) {
  if (!cptr_) return Error("capture handle closed");
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // libpcap reports a filter its link type cannot express only in text:
    // give it a code here so callers need not read the text.
    Error e = GetErr();
    if (e.message().find("unknown ip proto") != std::string::npos) return Error(core::Code::kUnimplemented, e.message());
    return Error(core::Code::kInvalidArgument, e.message());
  }
  if (pcap_setfilter(cptr_, &prog) != 0) {
    pcap_freecode(&prog);
    return GetErr();
  }
  std::uint32_t n = prog.bf_len;
  pcap_freecode(&prog);
  Filters.push_back(text);
  return n;
}

void Pcap::OnFrame(const pcap_pkthdr* h, const std::uint8_t* bytes) {
  pktCnt_.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t status = NewPacketAllocless(h, bytes, datalinkType_, &Packet);
  if (status != kDecodeOk) {
    pktErr_[status < kNumDecodeStatuses ? status : static_cast<std::uint8_t>(kDecodeUnknown)].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (loopCallback_ && loopCallback_(Packet)) {
    // Already on the loop thread: stop it directly, no worker needed.
    pcap_breakloop(cptr_);
  }
}

void Pcap::LoopWithCallbackAllocless(int count, LoopCallback cb) {
  loopCallback_ = std::move(cb);
  if (!cptr_) return;
  int rc = pcap_loop(cptr_, count <= 0 ? -1 : count, qzPcapCallback, reinterpret_cast<unsigned char*>(this));
  const bool offline = !FileName.empty() || Device.empty();
  if (rc == -1) {
    const std::string err = pcap_geterr(cptr_);
    {
      std::lock_guard<std::mutex> lk(m_);
      readError_ = err.empty() ? "read error" : err;
    }
    // A file cut short would otherwise end like a complete one.
    if (offline) {
      log::Warnf("reading %s stopped early: %s", FileName.empty() ? "the capture stream" : FileName, err);
    } else {
      log::Warn("pcap_loop failure:", err);
    }
    return;
  }
  // A file whose frames all missed the filter: say which ports it has
  // MongoDB traffic on. Only a named file can be read a second time, and
  // the second read is only worth it when the line is logged.
  if (rc == 0 && log::Enabled(log::WARN) && !FileName.empty() && FileName != "-" && !Filters.empty() && PacketCount() == 0) {
    auto ports = MongoServerPorts(FileName);
    if (!ports) return;
    if (ports->empty()) {
      log::Warnf("no packet of %s matched the capture filter; the file carries no MongoDB traffic", FileName);
    } else {
      log::Warnf("no packet of %s matched the capture filter; the file carries MongoDB traffic on port(s) %s",
                 FileName, PortList(ports.value()));
    }
  }
}

core::Status Pcap::ReadError() const {
  std::lock_guard<std::mutex> lk(m_);
  if (readError_.empty()) return {};
  return Error(core::Code::kDataLoss, readError_);
}

std::string LinkTypeName(int dlt) {
  const char* name = pcap_datalink_val_to_name(dlt);
  return log::Sprintf("%s (%d)", name ? name : "unknown", dlt);
}

bool LooksLikeMongoMessage(std::span<const std::uint8_t> p, bool& fromServer) {
  if (p.size() < 16) return false;
  auto le = [&](std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{p[at]} | (std::uint32_t{p[at + 1]} << 8) |
                                     (std::uint32_t{p[at + 2]} << 16) | (std::uint32_t{p[at + 3]} << 24));
  };
  const std::int32_t length = le(0), responseTo = le(8), opcode = le(12);
  if (length < 16) return false;
  if (opcode != 1 && (opcode < 2001 || opcode > 2013)) return false;
  fromServer = opcode == 1 || responseTo != 0;
  return true;
}

Result<std::vector<std::uint16_t>> MongoServerPorts(const std::string& file) {
  auto opened = Pcap::OpenOffline(file);
  if (!opened) return opened.error();
  // 8 KiB of marks, once per scan: the scan itself allocates nothing per frame.
  auto seen = std::make_unique<std::array<bool, 65536>>();
  seen->fill(false);
  opened.value()->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    bool fromServer = false;
    if (LooksLikeMongoMessage(p.Payload, fromServer)) (*seen)[fromServer ? p.Source : p.Dest] = true;
    return false;
  });
  opened.value()->Close();
  std::vector<std::uint16_t> out;
  for (std::size_t port = 0; port < seen->size(); ++port)
    if ((*seen)[port]) out.push_back(static_cast<std::uint16_t>(port));
  return out;
}

std::string PortList(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (auto port : ports) out += (out.empty() ? "" : ", ") + std::to_string(port);
  return out;
}

void Pcap::BreakLoop() {
  std::weak_ptr<Pcap> weak = weak_from_this();
  auto stop = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lk(self->m_);
      if (self->cptr_) pcap_breakloop(self->cptr_);
    }
  };
  if (weak.expired()) {
    // Not owned by a shared_ptr (tests): stop from here.
    std::lock_guard<std::mutex> lk(m_);
    if (cptr_) pcap_breakloop(cptr_);
  } else {
    core::Go("pcap.BreakLoop", stop);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Stat Pcap::Counters() const {
  Stat s;
  for (unsigned i = 1; i < kNumDecodeStatuses; ++i) {
    std::uint32_t n = pktErr_[i].load(std::memory_order_relaxed);
    if (n) s.DecodeErr[kDecodeStatusNames[i]] = n;
  }
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  s.Received = lastRecv_.load(std::memory_order_relaxed);
  s.Dropped = lastDrop_.load(std::memory_order_relaxed);
  s.IfDropped = lastIfDrop_.load(std::memory_order_relaxed);
  return s;
}

Result<Stat> Pcap::Getstats() {
  Stat s = Counters();
  std::lock_guard<std::mutex> lk(m_);
  if (!cptr_) return Error("capture handle closed");
  pcap_stat ps{};
  if (pcap_stats(cptr_, &ps) == -1) return Error(pcap_geterr(cptr_));
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  keepStats(ps);
  return s;
}

void Pcap::keepStats(const pcap_stat& ps) {
  lastRecv_.store(ps.ps_recv, std::memory_order_relaxed);
  lastDrop_.store(ps.ps_drop, std::memory_order_relaxed);
  lastIfDrop_.store(ps.ps_ifdrop, std::memory_order_relaxed);
}

Error Pcap::GetErr() { return Error(cptr_ ? pcap_geterr(cptr_) : "capture handle closed"); }

void Pcap::Close() {
  std::lock_guard<std::mutex> lk(m_);
  if (!cptr_) return;
  if (pcap_stat ps{}; pcap_stats(cptr_, &ps) == 0) keepStats(ps);
  pcap_close(cptr_);
  cptr_ = nullptr;
}

}  // namespace qz::capture
