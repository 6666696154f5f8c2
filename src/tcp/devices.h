// Capture devices and the capture filter.
//
// The agent knows the server only by its bindings (address:port pairs).
// DenormalizeBindings works out which of them one capture device can see,
// expanding unspecified addresses (0.0.0.0, ::) over the device's own
// addresses; GetCaptureDevices does that for every device to open; composeBPF
// writes the libpcap filter that keeps only TCP to or from those binds, with
// optional VLAN levels and subsampling of client connections.
//
// Interface addresses come from the system's interface list (getifaddrs);
// functions that read it take an InterfaceLister so tests can substitute a
// fixed list. libpcap's own device list is only written to the log, once per
// process (logInterfacesInfo).
//
// Quiet mode (the watchdog's periodic recomputation, file and helper sources)
// writes none of the binding-resolution log lines.
//
// All functions may be called from any thread; those that look at interfaces
// run in the bindings' network namespace (host::SetDefaultNetNamespace).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/addr.h"

namespace qz::tcp {

// The file source's pseudo-device, which sees the loopback addresses only.
inline constexpr const char* kTestDevice = "QZtestDEV";

// Interface flag bits, in the order their names appear in the interface log.
enum InterfaceFlag : unsigned {
  kIfUp = 1u << 0,
  kIfBroadcast = 1u << 1,
  kIfLoopback = 1u << 2,
  kIfPointToPoint = 1u << 3,
  kIfMulticast = 1u << 4,
  kIfRunning = 1u << 5,
};
// "up|broadcast|..." for the set bits, "0" when none.
std::string InterfaceFlagNames(unsigned flags);

struct Interface {
  std::string Name;
  unsigned Flags = 0;              // InterfaceFlag bits
  std::vector<std::string> Addrs;  // "address/prefix-length", in interface order
};

using InterfaceLister = std::function<core::Result<std::vector<Interface>>()>;
// The host's interfaces in index order, with their IPv4 and IPv6 addresses.
core::Result<std::vector<Interface>> SystemInterfaces();
// libpcap's devices that have at least one IP address, each marked up and,
// when libpcap says so, loopback.
core::Result<std::vector<Interface>> PcapInterfaces();

struct Netdevice {
  std::string Name;
  std::vector<net::TCPAddr> Binds;  // the bindings this device can see
  bool IsLoopback = false;
  core::Status Err;  // ok when the device is usable

  // "name(flags binds)": "Error " when Err is set, "IsLoopback " when
  // loopback, then the binds joined with " | ".
  std::string String() const;
};
std::ostream& operator<<(std::ostream& os, const Netdevice& d);

// The devices to capture on for the comma-separated `bindingText`: the one
// named `captureDevice`, else NetworkDevices(). Devices whose bindings cannot
// be resolved are left out; the others keep their order, even without binds.
std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindingText,
                                         bool supportIPv6, bool quiet,
                                         const InterfaceLister& interfaces = SystemInterfaces);

// Always {"any"}: Linux's pseudo-device captures on all interfaces at once.
std::vector<std::string> NetworkDevices();

// The binds of `bindingText` that `device` can see, sorted by their text and
// each once, and the device's loopback mark. Err is set when the device's
// addresses cannot be listed ("any") or it has neither IPv4 nor IPv6; a
// device without addresses, or one that does not exist, has no binds and no
// error.
Netdevice DenormalizeBindings(const std::string& bindingText, bool supportIPv6, bool quiet,
                              const std::string& device, const InterfaceLister& interfaces = SystemInterfaces);

struct Bpf {
  std::string Filter;
  bool UsesIPv6 = false;  // some bind is IPv6, so the filter has IPv6 terms
};

// The largest subsampling the capture filter applies: one client connection
// in 256 (it compares a whole byte of the port).
inline constexpr unsigned kMaxSubsampling = 8;

// The capture filter for `binds` on `device`. `subsampling` n keeps one
// client connection in 2^n (n is capped at kMaxSubsampling; IPv6 binds are
// never subsampled). `vlanLevels` adds matches for frames with up to that many VLAN
// tags, the first one with id `vlanId` when that is not 0; it applies only to
// Ethernet (`dlt` 1) and is ignored with a log line otherwise.
// `supportIPv6` and `captureResponses` do not change the text: both
// directions are always captured and IPv6 terms follow from the binds.
// Fails with "composeBPF error: <device>" when there are no binds or
// `deviceErr` is set.
core::Result<Bpf> composeBPF(bool supportIPv6, int vlanLevels, int vlanId, unsigned subsampling,
                             bool captureResponses, int dlt, const std::string& device,
                             const std::vector<net::TCPAddr>& binds, bool isLoopback, const core::Status& deviceErr);

// Global unicast addresses of the interfaces whose name `pattern` (a regular
// expression, matched anywhere in the name; an invalid one matches nothing)
// matches: IPv4 ones always, IPv6 ones when allowed; each once, interfaces in
// system order and addresses in interface order.
std::vector<net::IP> SniffableDeviceIPs(const std::string& pattern, bool allowIPv6,
                                        const InterfaceLister& interfaces = SystemInterfaces);

// Logs libpcap's and the system's interface lists; only the first call in
// the process does anything.
void logInterfacesInfo();
// The two interface log lines from the given lists (every call logs).
void writeInterfacesInfo(const InterfaceLister& pcapList, const InterfaceLister& netList);

}  // namespace qz::tcp
