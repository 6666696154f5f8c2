#include "agent/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <cstring>
#include <sstream>

#include "agent/settings.h"
#include "capture/helper.h"
#include "core/task.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace qz::agent {

namespace {

std::set<std::uint16_t> bindingPorts(const std::string& binding) {
  std::set<std::uint16_t> ports;
  std::stringstream ss(binding);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto colon = item.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      int p = std::stoi(item.substr(colon + 1));
      if (p > 0 && p < 65536) ports.insert(static_cast<std::uint16_t>(p));
    } catch (...) {
    }
  }
  return ports;
}

// Until the connection tracker takes over, each decoded packet is counted by
// direction (a packet to a binding port is a request).
struct CountingConsumer {
  std::set<std::uint16_t> ports;
  CaptureSummary* summary;
  bool operator()(capture::TcpPacket& p) const {
    ++summary->packets;
    summary->payloadBytes += p.Payload.size();
    if (ports.count(p.Dest)) {
      ++summary->requestPackets;
    } else if (ports.count(p.Source)) {
      ++summary->responsePackets;
    }
    return false;
  }
};

void runTracker(tcp::TcpConnectionSniffer& sniffer, const Settings& s) {
  CaptureSummary summary;
  summary.device = sniffer.DeviceName;
  sniffer.Consumer = CountingConsumer{bindingPorts(s.Binding), &summary};
  sniffer.Run(static_cast<int>(s.MaxConn));
  summary.counters = sniffer.Generator->Counters();
  std::fputs(FormatCaptureSummary(summary).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string FormatCaptureSummary(const CaptureSummary& s) {
  std::ostringstream os;
  std::uint64_t errors = 0;
  for (const auto& [name, n] : s.counters.DecodeErr) errors += n;
  os << "capture on " << s.device << " ended\n";
  os << "  frames captured: " << s.counters.Captured << "\n";
  os << "  frames by decode status:\n";
  os << "    " << capture::kDecodeStatusNames[0] << ": " << (s.counters.Captured - errors) << "\n";
  for (int i = 1; i < capture::kNumDecodeStatuses; ++i) {
    auto it = s.counters.DecodeErr.find(capture::kDecodeStatusNames[i]);
    if (it != s.counters.DecodeErr.end()) os << "    " << it->first << ": " << it->second << "\n";
  }
  os << "  TCP segments: " << s.packets << " (to the server: " << s.requestPackets
     << ", from the server: " << s.responsePackets << ")\n";
  os << "  TCP payload bytes: " << s.payloadBytes << "\n";
  return os.str();
}

void StartSignalHandling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  core::Go("signals", [set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      log::Printf("received signal %s, stopping capture", strsignal(sig));
      tcp::nukeAllSniffers();
    }
  });
}

void RunSnifferAgent(bool /*measureSetupLatency*/) {
  Settings& s = Current();
  std::unique_ptr<tcp::TcpConnectionSniffer> sniffer;

  if (!s.DumpFile.empty()) {
    log::Printf("creating %s sniffer agent for file: %s", s.Name, s.DumpFile);
    auto made = tcp::NewTcpDumpSniffer(s.DumpFile, s.Binding, "");
    if (!made) log::Fatalf("error creating sniffer: %s", made.message());
    sniffer = std::move(made.value());
  } else if (!s.PcapHelper.empty()) {
    log::Printf("creating %s sniffer agent with pcap helper: %s", s.Name, s.PcapHelper);
    tcp::HelperOptions h;
    h.helperPath = s.PcapHelper;
    h.bindings = s.Binding;
    h.bufferSize = static_cast<int>(s.CaptureBuflen);
    h.snaplen = static_cast<int>(s.CaptureSnaplen);
    h.filter = "tcp";
    auto made = tcp::NewTcpDumpHelper(h);
    if (!made) log::Fatalf("error running helper: %s", made.message());
    sniffer = std::move(made.value());
  } else {
    const std::string device = s.CaptureDevice.empty() ? "any" : s.CaptureDevice;
    log::Printf("creating %s sniffer agent for device %d of %d: %s", s.Name, 1, 1, device);
    auto opened = tcp::CustomPcapOpenLive(device, static_cast<int>(s.CaptureBuflen),
                                          static_cast<int>(s.CaptureSnaplen), false,
                                          static_cast<int>(s.CaptureTimeout));
    if (!opened) {
      log::Fatalf("error creating sniffer: %s",
                  log::Sprintf("Openlive(%s) failed: %s", device, opened.message()));
    }
    sniffer = std::make_unique<tcp::TcpConnectionSniffer>();
    sniffer->DeviceName = device;
    sniffer->Bindings = s.Binding;
    sniffer->Generator = std::make_unique<tcp::LibpcapTcpPacketGenerator>(opened.value());
    if (!s.Binding.empty()) {
      std::string filter;
      for (auto port : bindingPorts(s.Binding)) {
        filter += (filter.empty() ? "tcp port " : " or tcp port ") + std::to_string(port);
      }
      if (!filter.empty()) {
        if (auto n = sniffer->Generator->Setfilter(filter); !n) {
          log::Fatalf("error creating sniffer: %s", n.message());
        }
      }
    }
  }

  runTracker(*sniffer, s);
  log::Printf("%s version %s exiting main", s.Name, s.Version);
}

}  // namespace qz::agent
