// Where trackers get their packets: live devices, capture files and the
// capture helper's pipe, each made ready to run by NewTracker.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/task.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace qz::tcp {

using core::Error;
using core::Result;

CaptureSource CaptureSource::Device(Netdevice device) {
  CaptureSource s;
  s.kind = Kind::kDevice;
  s.device = std::move(device);
  return s;
}

// Leaves device empty: openFile resolves bindingText itself, because the result depends on the
// configuration's IPv6 setting, which is not known here.
CaptureSource CaptureSource::File(std::string path, std::string bindingText) {
  CaptureSource s;
  s.kind = Kind::kFile;
  s.path = std::move(path);
  s.bindingText = std::move(bindingText);
  return s;
}

CaptureSource CaptureSource::Helper(std::string path, Netdevice any, std::function<void()> onExit) {
  CaptureSource s;
  s.kind = Kind::kHelper;
  s.path = std::move(path);
  s.device = std::move(any);
  s.onHelperExit = std::move(onExit);
  return s;
}

// The handle is built in two stages, as libpcap requires: Create returns an inactive one, the
// options are set on it, and Activate starts the capture. Options cannot be changed once the
// handle is active, so each Set call has to stay above Activate.
Result<capture::Pcap::Ptr> CustomPcapOpenLive(const std::string& device, int bufferSize, int snaplen, bool promisc,
                                              int timeoutMs) {
  auto created = capture::Pcap::Create(device);
  if (!created) {
    log::Warn("Create failed:", created.message());
    return created.error();
  }
  capture::Pcap::Ptr p = created.value();
  // Failures after Create go through here, so that the half-configured handle is closed before the
  // error is returned.
  auto fail = [&](const char* label, const core::Status& st) -> Result<capture::Pcap::Ptr> {
    log::Warn(label, st.message());
    p->Close();
    return st.error();
  };
  if (auto st = p->SetBufferSize(bufferSize); !st) return fail("SetBufferSize failed:", st);
  if (auto st = p->SetSnaplen(snaplen); !st) return fail("SetSnaplen failed:", st);
  if (promisc) {
    // Unlike the other options this one may fail: the open goes on without promiscuous mode.
    if (auto st = p->SetPromisc(true); !st) log::Warn("Cannot set promiscuous mode");
  }
  // The configuration's default of 0 becomes 10 here, while 250 passes unchanged. With a zero
  // timeout libpcap may, on some platforms, hold packets back until its buffer fills.
  if (auto st = p->SetTimeout(std::max(timeoutMs, 10)); !st) return fail("SetTimeout failed:", st);
  if (auto st = p->Activate(); !st) return fail("Activate failed:", st);
  return p;
}

// The filter text is composed for the source's link type, so the source must already be open.
core::Status InstallCaptureFilter(TcpPacketGenerator& source, const Netdevice& device, const TrackerConfig& c) {
  auto bpf = composeBPF(c.supportIPv6, c.vlanLevels, c.vlanId, c.subsampling, c.captureResponses, source.Datalink(),
                        device.Name, device.Binds, device.IsLoopback, device.Err);
  if (!bpf) return bpf.status();
  std::string filter = bpf->Filter;
  // In filter syntax "and" and "or" have equal precedence and group from the left. Without the
  // parentheses an extra "a or b" would read as (filter and a) or b and let in packets outside the
  // bindings.
  if (!c.extraFilter.empty()) filter = "(" + filter + ") and (" + c.extraFilter + ")";
  auto installed = source.Setfilter(filter);
  static const std::string kIpProtoTcp = "ip proto \\tcp";
  if (!installed && installed.code() == core::Code::kUnimplemented) {
    if (auto at = filter.find(kIpProtoTcp); at != std::string::npos) {
      // Only the first occurrence is replaced, and the changed text stays in filter so that the
      // messages below show what was tried last.
      filter.replace(at, kIpProtoTcp.size(), "tcp");
      installed = source.Setfilter(filter);
    }
  }
  if (installed) {
    log::Printf("[%s] Applying filter [%d]: %s", device.Name, installed.value(), filter);
    return {};
  }
  source.Close();
  return Error(bpf->UsesIPv6 ? core::Code::kFilterIPv6 : installed.code(),
               log::Sprintf("Error: setting filter [%s] on %s failed: %s", filter, device.Name, installed.message()));
}

std::vector<std::string> HelperArgs(int bufferSize, int snaplen, const std::string& filter) {
  // The buffer size is passed in whole units of 1048576 bytes, rounded down: the default 8388608
  // becomes "8".
  return {"-i", "any", "-B", std::to_string(bufferSize / 1048576), "-s", std::to_string(snaplen),
          "-q", "-p",  "-n", "-w",                                "-", "-f", filter};
}

namespace {

using TrackerPtr = std::unique_ptr<TcpConnectionSniffer>;

Result<TrackerPtr> openDevice(const Netdevice& d, const TrackerConfig& c) {
  auto opened = CustomPcapOpenLive(d.Name, c.bufferSize, c.snaplen, false, c.timeoutMs);
  if (!opened) return Error(opened.code(), log::Sprintf("Openlive(%s) failed: %s", d.Name, opened.message()));
  auto source = std::make_unique<LibpcapTcpPacketGenerator>(opened.value());
  if (auto st = InstallCaptureFilter(*source, d, c); !st) return st.error();
  // The same binds shape the filter and go to the tracker, so what is captured agrees with what
  // the tracker takes for a server.
  return std::make_unique<TcpConnectionSniffer>(d.Name, d.Binds, c, std::move(source));
}

Result<TrackerPtr> openFile(const std::string& path, const std::string& bindingText, const TrackerConfig& c) {
  auto opened = capture::Pcap::OpenOffline(path);
  if (!opened) return Error(opened.code(), log::Sprintf("OpenOffline(%s,nil) failed: %s", path, opened.message()));
  // Read on regardless (the run ends as before), but a file of frames that
  // cannot be decoded must not pass for one without traffic.
  if (const int dlt = opened.value()->Datalink(); !capture::LinkTypeSupported(dlt)) {
    log::Warnf("capture file %s has link type %s, which is not supported: no packet of it can be decoded", path,
               capture::LinkTypeName(dlt));
  }
  auto source = std::make_unique<LibpcapTcpPacketGenerator>(opened.value());
  const Netdevice d = DenormalizeBindings(bindingText, c.supportIPv6, true, kTestDevice);
  if (auto st = InstallCaptureFilter(*source, d, c); !st) return st.error();
  return std::make_unique<TcpConnectionSniffer>(d.Name, d.Binds, c, std::move(source));
}

// No handle is open yet to ask for a link type, so the filter is composed for Linux cooked
// capture. Responses are included whatever captureResponses says, and extraFilter is not added.
// Nothing is installed on the reading side.
Result<TrackerPtr> startHelper(const CaptureSource& src, const TrackerConfig& c) {
  // The helper filters; the agent reads what it writes.
  auto bpf = composeBPF(c.supportIPv6, c.vlanLevels, c.vlanId, c.subsampling, true, capture::kDltLinuxSll,
                        src.device.Name, src.device.Binds, src.device.IsLoopback, src.device.Err);
  if (!bpf) return bpf.error();

  int fds[2];
  // Close-on-exec keeps both ends out of unrelated programs this process may start; a stray copy
  // of the write end would delay the end of stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(log::Sprintf("error creating pipe: %s", std::strerror(errno)));
  const int readFd = fds[0], writeFd = fds[1];

  auto started = capture::HelperProcess::Start(src.path, HelperArgs(c.bufferSize, c.snaplen, bpf->Filter), writeFd);
  if (!started) {
    ::close(readFd);
    ::close(writeFd);
    return Error(started.code(), log::Sprintf("Pcap Helper exec %q failed: %s", src.path, started.message()));
  }
  std::shared_ptr<capture::HelperProcess> helper = started.value();
  // Only the helper writes; our copy of the write end would keep the pipe
  // open after the helper died and hide its end of stream.
  ::close(writeFd);

  // Nothing is sent on these two channels here; closing one is the signal.
  auto exitSignal = std::make_shared<core::Channel<int>>(0);
  auto helperDone = std::make_shared<core::Channel<int>>(0);

  // Whichever comes first: the helper ends, or the tracker's run ends (then
  // the helper is killed).
  core::Go("helper.watch", [exitSignal, helperDone, helper] {
    std::optional<int> a, b;
    int fired = core::Select(core::OnRecv(*helperDone, a), core::OnRecv(*exitSignal, b));
    if (fired == 0) {
      log::Println("qz-dump exited");
    } else {
      log::Println("sniffer exited, killing helper");
      // Killing the helper also lets the Wait() in the other task return, so onExit runs on this
      // path too, not just when the helper ends by itself.
      helper->Kill();
    }
  });
  auto onExit = src.onHelperExit;
  core::Go("helper.wait", [helper, helperDone, onExit] {
    std::string how = helper->Wait();
    log::Printf("qz-dump finished with exit code: %s", how);
    // Closed before onExit runs, so that the watcher is released however long the callback takes.
    helperDone->Close();
    if (onExit) {
      onExit();
    } else {
      ::kill(::getpid(), SIGINT);
    }
  });

  // Blocks the caller, by default for 2000 ms, passed as 2000000 microseconds. Opening the pipe
  // reads the stream header, which the helper must have had time to write.
  if (src.helperStartDelayMs > 0) ::usleep(static_cast<useconds_t>(src.helperStartDelayMs) * 1000);

  auto opened = capture::Pcap::OpenOffline("", readFd);
  if (!opened) {
    // There is no tracker to close exitSignal on this path. The kill ends the helper, which closes
    // helperDone and so releases the watcher as well.
    helper->Kill();
    return Error(opened.code(), log::Sprintf("OpenOffline<%q> failed: %s", src.path, opened.message()));
  }
  auto t = std::make_unique<TcpConnectionSniffer>("helper", src.device.Binds, c,
                                                  std::make_unique<LibpcapTcpPacketGenerator>(opened.value()));
  // Replaces the channel the tracker made for itself with the one the watcher holds. This must
  // happen before Run(), which closes whichever channel is set when it ends.
  t->ExitSignal = exitSignal;
  t->Helper = helper;
  return t;
}

}  // namespace

Result<std::unique_ptr<TcpConnectionSniffer>> NewTracker(const CaptureSource& source, const TrackerConfig& config) {
  switch (source.kind) {
    case CaptureSource::Kind::kDevice: return openDevice(source.device, config);
    case CaptureSource::Kind::kFile: return openFile(source.path, source.bindingText, config);
    case CaptureSource::Kind::kHelper: return startHelper(source, config);
  }
  return Error(core::Code::kInternal, "unknown capture source");
}

}  // namespace qz::tcp
