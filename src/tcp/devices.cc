/*
 * Decides what a packet capture listens to: it lists the network interfaces, turns a
 * comma-separated text of bindings into concrete address and port pairs, and writes the matching
 * libpcap filter. DenormalizeBindings expands wildcard bindings over a device's addresses; the
 * name, binds, loopback flag and error in its Netdevice are what composeBPF takes.
 * GetCaptureDevices runs it for each device name and keeps the results without an error. Callers
 * may pass their own interface lister, and where it is optional an empty one selects
 * SystemInterfaces.
 */
#include "tcp/devices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "capture/packet.h"
#include "host/bindings.h"
#include "log/log.h"

namespace qz::tcp {

namespace {

// The name of libpcap's pseudo device that captures on all interfaces at once.
constexpr const char* kAnyDevice = "any";

// Releases the network namespace on every way out.
class NamespaceScope {
 public:
  // The release function may be empty, in which case the destructor has nothing to undo.
  NamespaceScope() : release_(host::SetDefaultNetNamespace()) {}
  ~NamespaceScope() {
    if (release_) release_();
  }
  // A copy would hold the same release function and run it a second time.
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;

 private:
  host::ReleaseFunc release_;
};

// Empty pieces are kept: "a,,b" gives three items and an empty text gives one empty item, so the
// result is never an empty list.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// A list's plain text form: "[a b c]".
std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += v[i];
  }
  return s + "]";
}

// Without a '/' find returns npos, which substr reads as "to the end", so a bare address comes
// back whole.
std::string addrPart(const std::string& addr) { return addr.substr(0, addr.find('/')); }

int prefixLength(const struct sockaddr* mask) {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (mask == nullptr) return -1;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// "address/prefix" of an IP socket address, empty for other families.
std::string addrText(const struct sockaddr* addr, const struct sockaddr* mask) {
  auto ip = net::IP::FromSockaddr(addr);
  if (!ip) return {};
  int bits = prefixLength(mask);
  // Without a usable mask the address stands for a single host, so the prefix takes the family's
  // full length.
  if (bits < 0) bits = ip->Is4() ? 32 : 128;
  return ip->String() + "/" + std::to_string(bits);
}

// The kernel's bits are mapped one by one because the positions differ: loopback is bit 3 in the
// kernel's word but bit 2 in the order InterfaceFlagNames uses. Bits not named here are dropped.
unsigned flagsFromSystem(unsigned f) {
  unsigned out = 0;
  if (f & IFF_UP) out |= kIfUp;
  if (f & IFF_BROADCAST) out |= kIfBroadcast;
  if (f & IFF_LOOPBACK) out |= kIfLoopback;
  if (f & IFF_POINTOPOINT) out |= kIfPointToPoint;
  if (f & IFF_MULTICAST) out |= kIfMulticast;
  if (f & IFF_RUNNING) out |= kIfRunning;
  return out;
}

// The one-time notice about where per-device addresses come from.
std::atomic<bool> g_netLookupLogged{false};

void noteNetLookup(bool quiet) {
  // exchange returns the old value, so only one of several threads logs. A quiet call stops before
  // it and leaves the flag unset, so the notice still appears with the first call that is not
  // quiet.
  if (!quiet && !g_netLookupLogged.exchange(true)) log::Println("Using net package to list network interfaces");
}

std::string interfaceListLine(const char* title, const std::vector<Interface>& list) {
  std::string line = title;
  for (const auto& i : list) {
    line += log::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", i.Name, InterfaceFlagNames(i.Flags), listText(i.Addrs));
  }
  return line;
}

void logInterfaceList(const char* title, const core::Result<std::vector<Interface>>& list) {
  if (!list.ok()) {
    log::Warnf("%s cannot list network interfaces: %v", title, list.message());
  } else if (list.value().empty()) {
    log::Warnf("%s no network interfaces detected", title);
  } else {
    log::Printf("%s", interfaceListLine(title, list.value()));
  }
}

}  // namespace

std::string InterfaceFlagNames(unsigned flags) {
  // The position in this table is the bit number, so the order has to follow the kIf constants and
  // the loop bound has to follow the table's length. Flags of 5, bits 0 and 2, print as
  // "up|loopback".
  static const char* const kNames[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::string s;
  for (unsigned i = 0; i < 6; ++i) {
    if (flags & (1u << i)) {
      if (!s.empty()) s += '|';
      s += kNames[i];
    }
  }
  return s.empty() ? "0" : s;
}

core::Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return core::Error(std::strerror(errno));
  // getifaddrs yields one entry per (interface, address); IPv4 aliases carry
  // their label ("eth0:1"), which belongs to the interface before the ":".
  std::vector<Interface> list;
  // Holds positions rather than pointers, because push_back may move the elements of the list. For
  // the same reason a reference returned by `entry` is good only until its next call.
  std::map<std::string, std::size_t> byName;
  auto entry = [&](const std::string& name) -> Interface& {
    auto it = byName.find(name);
    if (it != byName.end()) return list[it->second];
    byName.emplace(name, list.size());
    list.push_back(Interface{name, 0, {}});
    return list.back();
  };
  for (ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    std::string name = p->ifa_name;
    // An alias is folded into its interface only if that name has already been seen; "eth0:1"
    // after "eth0" adds its address to eth0. Otherwise the label stays as an interface of its own.
    if (auto colon = name.find(':'); colon != std::string::npos && byName.count(name.substr(0, colon))) {
      name = name.substr(0, colon);
    }
    Interface& i = entry(name);
    // The interface is recorded before its address is looked at, so one without any IP address is
    // still listed, with empty Addrs. The flags of all its entries are combined.
    i.Flags |= flagsFromSystem(p->ifa_flags);
    auto text = addrText(p->ifa_addr, p->ifa_netmask);
    if (!text.empty()) i.Addrs.push_back(text);
  }
  ::freeifaddrs(head);
  // Puts the list in the order of the kernel's interface indexes. A name that no longer resolves
  // has index 0 and sorts first, and the stable sort keeps such names in the order they were
  // found.
  std::stable_sort(list.begin(), list.end(), [](const Interface& a, const Interface& b) {
    return ::if_nametoindex(a.Name.c_str()) < ::if_nametoindex(b.Name.c_str());
  });
  return list;
}

core::Result<std::vector<Interface>> PcapInterfaces() {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_if_t* devs = nullptr;
  if (::pcap_findalldevs(&devs, errbuf) != 0) return core::Error(errbuf);
  std::vector<Interface> list;
  for (pcap_if_t* d = devs; d != nullptr; d = d->next) {
    Interface i;
    i.Name = d->name ? d->name : "";
    // Up is set for each device without asking libpcap; only the loopback bit comes from its
    // flags.
    i.Flags = kIfUp | ((d->flags & PCAP_IF_LOOPBACK) ? kIfLoopback : 0u);
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      auto text = addrText(a->addr, a->netmask);
      if (!text.empty()) i.Addrs.push_back(text);
    }
    // Devices without an IP address are left out here, while SystemInterfaces keeps them, so the
    // two lists can differ on the same host.
    if (!i.Addrs.empty()) list.push_back(std::move(i));
  }
  ::pcap_freealldevs(devs);
  return list;
}

// For a loopback device lo with binds A and B this gives "lo(IsLoopback A | B)". composeBPF puts
// the text into its error message.
std::string Netdevice::String() const {
  std::string flags;
  if (!Err.ok()) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (std::size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) binds += " | ";
    binds += Binds[i].String();
  }
  return Name + "(" + flags + binds + ")";
}

std::ostream& operator<<(std::ostream& os, const Netdevice& d) { return os << d.String(); }

std::vector<std::string> NetworkDevices() { return {kAnyDevice}; }

std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindingText,
                                         bool supportIPv6, bool quiet, const InterfaceLister& interfaces) {
  logInterfacesInfo();
  std::vector<std::string> names = captureDevice.empty() ? NetworkDevices() : std::vector<std::string>{captureDevice};
  std::vector<Netdevice> out;
  for (const auto& name : names) {
    Netdevice d = DenormalizeBindings(bindingText, supportIPv6, quiet, name, interfaces);
    // Only devices with an error are dropped. One that has no binds but no error either is kept,
    // and composeBPF refuses it later.
    if (d.Err.ok()) out.push_back(std::move(d));
  }
  return out;
}

Netdevice DenormalizeBindings(const std::string& bindingText, bool supportIPv6, bool quiet,
                              const std::string& device, const InterfaceLister& interfaces) {
  // Comes first so that the interface lookups below run inside the namespace, and holds it until
  // the function returns.
  NamespaceScope ns;
  const bool say = !quiet;
  Netdevice out;
  out.Name = device;

  if (say) log::Printf("bindingscsv %s iface %s", bindingText, device);
  const std::vector<std::string> items = split(bindingText, ',');

  // 1. The device's addresses.
  std::vector<std::string> addrs;
  // The test device has fixed addresses and needs no lookup, so its result does not depend on the
  // host's interfaces.
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    if (say) log::Printf("testing device addr: %v", listText(addrs));
  } else if (device == kAnyDevice) {
    noteNetLookup(quiet);
    auto list = interfaces ? interfaces() : SystemInterfaces();
    if (list.ok()) {
      for (const auto& i : list.value()) addrs.insert(addrs.end(), i.Addrs.begin(), i.Addrs.end());
    }
    // For "any", finding no address is an error just like a failed lookup, whereas a named device
    // without addresses returns further down with Err untouched.
    if (!list.ok() || addrs.empty()) {
      out.Err = core::Error(log::Sprintf("iface %s error retrieving addresses: %s", device, list.message()));
      if (say) log::Warnf("%s", out.Err.message());
      return out;
    }
    if (say) log::Printf("iface %s addresses: %v", device, listText(addrs));
  } else {
    noteNetLookup(quiet);
    auto list = interfaces ? interfaces() : SystemInterfaces();
    if (!list.ok()) {
      if (say) log::Printf("iface %s err: %s", device, list.message());
    } else {
      auto it = std::find_if(list.value().begin(), list.value().end(),
                             [&](const Interface& i) { return i.Name == device; });
      if (it == list.value().end()) {
        if (say) log::Printf("no iface matches %s", device);
      } else {
        out.IsLoopback = (it->Flags & kIfLoopback) != 0;
        addrs = it->Addrs;
        if (say) {
          if (addrs.empty()) {
            log::Printf("iface %s has no addr", device);
          } else {
            log::Printf("iface %s has addr: %v", device, listText(addrs));
          }
        }
      }
    }
    // Reached with no addresses when the lookup failed, the name did not match or the interface
    // has none. The device is returned without binds, and the log lines above are the only trace
    // of the reason.
    if (addrs.empty()) return out;
  }

  // 2. Which families the device carries. An interface bound to "::" also
  // takes IPv4 (dual-stack socket semantics).
  bool v4 = false, v6 = false;
  for (const auto& a : addrs) {
    auto ip = net::IP::Parse(addrPart(a));
    if (!ip) {
      if (say) log::Printf("non-IP addr discarded: %v parsed from %s", addrPart(a), a);
      continue;
    }
    if (ip->Is4()) {
      v4 = true;
    } else {
      v6 = true;
      if (ip->IsUnspecified()) v4 = true;
    }
  }
  // Each address that parses sets at least one of the flags, so getting here means that none of
  // them did.
  if (!v4 && !v6) {
    out.Err = core::Error(log::Sprintf("iface %s does not support IPv4 nor IPv6", device));
    return out;
  }

  // 3. Each binding the device can see; unspecified ones expand over the
  // device's addresses. The map orders the binds by their text and keeps
  // each once.
  std::map<std::string, net::TCPAddr> binds;
  // emplace ignores a key that is already there. With device addresses A and B, a wildcard on port
  // 80 together with A:80 gives two binds rather than three.
  auto add = [&](const net::TCPAddr& a) { binds.emplace(a.String(), a); };
  for (const auto& item : items) {
    auto resolved = net::ResolveTCPAddr(item);
    // A binding that does not resolve is skipped on its own, and the others still count.
    if (!resolved.ok()) {
      if (say) log::Warnf("Unable to resolve TCP address %s: %s", item, resolved.message());
      continue;
    }
    net::TCPAddr bind = resolved.value();
    // Taken before the wildcard case below rewrites bind.ip, so that the log can show both forms.
    const std::string was = bind.String();
    bool bindIs4;
    if (bind.ip.Is4()) {
      if (!v4) {
        if (say) log::Println("ResolveTCPAddr", item, "=>", was, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      if (say) log::Println("ResolveTCPAddr", item, "=>", was, "(IPv4)");
      bindIs4 = true;
    } else if (supportIPv6 && v6) {
      if (say) log::Println("ResolveTCPAddr", item, "=>", was, "(IPv6)");
      bindIs4 = false;
    } else if (bind.ip.IsUnspecified()) {
      bind.ip = net::IP::V4(0, 0, 0, 0);
      if (say) log::Println("ResolveTCPAddr", item, "=>", was, "(IPv6) =>", bind.String(), "(IPv4)");
      bindIs4 = true;
    } else {
      if (say) log::Println("ResolveTCPAddr", item, "=>", was, "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    // A specific address is taken as it stands, without checking that the device really has it.
    if (!bind.ip.IsUnspecified()) {
      if (say) log::Debugf(bindIs4 ? "ip %s (IPv4)" : "ip %s (IPv6)", bind.ip.String());
      add(bind);
      continue;
    }
    if (say) log::Debugln("tcpAddr IP IsUnspecified");
    // One bind per device address, all on the binding's port. An IPv6 wildcard takes the IPv4
    // addresses too, as a dual-stack socket does. On a device with one address of each family, it
    // gives two binds, and an IPv4 wildcard gives one.
    for (const auto& a : addrs) {
      auto ip = net::IP::Parse(addrPart(a));
      if (!ip) {
        if (say) log::Println("if", a, "unable to parse");
        continue;
      }
      const std::string ipText = ip->String();
      if (ip->Is4()) {
        if (say) log::Debugln("if", a, "ip", ipText, "(IPv4)");
        add({*ip, bind.port});
      } else if (bindIs4) {
        if (say) log::Debugln("if", a, "ip", ipText, "(IPv6) -- skipping (bind is IPv4)");
      } else if (supportIPv6) {
        if (say) log::Debugln("if", a, "ip", ipText, "(IPv6)");
        add({*ip, bind.port});
      } else if (ip->IsUnspecified()) {
        if (say) log::Debugln("if", a, "ip", ipText, "(IPv6) => 0.0.0.0 (IPv4)");
        add({net::IP::V4(0, 0, 0, 0), bind.port});
      } else {
        if (say) log::Debugln("if", a, "ip", ipText, "(IPv6) -- skipping");
      }
    }
  }

  for (auto& [text, bind] : binds) {
    if (say) log::Printf(bind.ip.Is4() ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    out.Binds.push_back(bind);
  }
  return out;
}

core::Result<Bpf> composeBPF(bool supportIPv6, int vlanLevels, int vlanId, unsigned subsampling,
                             bool captureResponses, int dlt, const std::string& device,
                             const std::vector<net::TCPAddr>& binds, bool isLoopback, const core::Status& deviceErr) {
  // Without binds the host part of the filter would be an empty pair of parentheses, which libpcap
  // cannot compile.
  if (binds.empty() || !deviceErr.ok()) {
    Netdevice d{device, binds, isLoopback, deviceErr};
    return core::Error("composeBPF error: " + d.String());
  }
  // Byte 1 of the TCP header is the low byte of the client's port in
  // requests, byte 3 in responses: keeping the clients whose low n port bits
  // are zero follows one connection in 2^n. n = 8 compares the whole byte.
  const unsigned n = std::min(subsampling, kMaxSubsampling);
  // For n = 3 this is "&7", so the test reads tcp[1]&7=0 and keeps client ports whose low three
  // bits are zero, one in eight. For n = 0 no byte test is written.
  const std::string mask = (n >= 1 && n <= 7) ? "&" + std::to_string((1u << n) - 1) : "";

  const bool all4 = std::all_of(binds.begin(), binds.end(), [](const net::TCPAddr& a) { return a.ip.Is4(); });
  Bpf out;
  out.UsesIPv6 = !all4;
  // A single IPv6 bind is enough to need plain "tcp", which matches both families. The backslash
  // is there because tcp is also a keyword of the filter language. The parenthesis keeps the
  // protocol test in force for each alternative joined by "or".
  std::string f = all4 ? "ip proto \\tcp and (" : "tcp and (";

  // A port shared by all binds is tested once per direction instead of once per bind: A and B on
  // port 80 give "(dst port 80 and (dst host A or dst host B))" and the same with src. Subsampling
  // rules this form out, because its byte tests are written per bind.
  const bool samePort =
      binds.size() >= 2 && n == 0 &&
      std::all_of(binds.begin(), binds.end(), [&](const net::TCPAddr& a) { return a.port == binds[0].port; });
  if (samePort) {
    std::string dst, src;
    for (std::size_t i = 0; i < binds.size(); ++i) {
      if (i > 0) {
        dst += " or ";
        src += " or ";
      }
      dst += "dst host " + binds[i].ip.String();
      src += "src host " + binds[i].ip.String();
    }
    const std::string port = std::to_string(binds[0].port);
    f += "(dst port " + port + " and (" + dst + ")) or (src port " + port + " and (" + src + "))";
  } else {
    for (std::size_t i = 0; i < binds.size(); ++i) {
      const auto& b = binds[i];
      const std::string host = b.ip.String();
      const std::string port = std::to_string(b.port);
      if (i > 0) f += " or ";
      // libpcap's tcp[] offsets do not work on IPv6 packets, so IPv6 binds are not subsampled and
      // keep all their connections. For IPv4 both directions test the same client port byte, so a
      // connection is kept or dropped as a whole.
      if (b.ip.Is4() && n > 0) {
        f += "(dst host " + host + " and dst port " + port + " and tcp[1]" + mask + "=0) or (src host " + host +
             " and src port " + port + " and tcp[3]" + mask + "=0)";
      } else {
        f += "(dst host " + host + " and dst port " + port + ") or (src host " + host + " and src port " + port +
             ")";
      }
    }
  }
  f += ")";

  if (vlanLevels > 0) {
    if (dlt == capture::kDltEthernet) {
      // libpcap moves its offsets one tag further at every "vlan", so the
      // k-th clause matches frames with k tags.
      const std::string wrapped = "(" + f + ")";
      f = wrapped;
      // The untagged form has to stay in front, since a "vlan" shifts the offsets of everything
      // after it. Two levels with id 7 turn F into "(F) or ((vlan 7) and (F)) or (vlan and (F))".
      // Only the first clause names the id, and an id of 0 accepts any tag.
      for (int k = 0; k < vlanLevels; ++k) {
        if (k == 0 && vlanId != 0) {
          f += " or ((vlan " + std::to_string(vlanId) + ") and " + wrapped + ")";
        } else {
          f += " or (vlan and " + wrapped + ")";
        }
      }
    } else {
      // Other link types still get a filter, only without the VLAN clauses; this is not reported
      // as an error.
      log::Println("Cannot support VLAN in", device, "due to DLT:", dlt, "!= DLT_EN10MB");
    }
  }
  out.Filter = std::move(f);
  return out;
}

std::vector<net::IP> SniffableDeviceIPs(const std::string& pattern, bool allowIPv6, const InterfaceLister& interfaces) {
  std::vector<net::IP> out;
  // Quiet stops RE2 from logging a bad pattern itself. A bad pattern, a failed lookup and no match
  // all end in an empty list.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return out;
  auto list = interfaces ? interfaces() : SystemInterfaces();
  if (!list.ok()) return out;
  for (const auto& i : list.value()) {
    // The pattern may match anywhere in the name, so "eth" also selects "veth0"; matching a whole
    // name takes ^ and $.
    if (!RE2::PartialMatch(i.Name, re)) continue;
    for (const auto& a : i.Addrs) {
      auto ip = net::IP::Parse(addrPart(a));
      if (!ip || !ip->IsGlobalUnicast() || (!ip->Is4() && !allowIPv6)) continue;
      // Two interfaces can carry the same address. It is kept once, at the place where it was
      // first seen.
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  return out;
}

void writeInterfacesInfo(const InterfaceLister& pcapList, const InterfaceLister& netList) {
  // Both listers are called unchecked, so neither may be empty here.
  logInterfaceList("IFlist/pcap:", pcapList());
  logInterfaceList("IFlist/net:", netList());
}

void logInterfacesInfo() {
  static std::once_flag once;
  // The lists are written once per process, however often GetCaptureDevices runs, and concurrent
  // callers wait until that is done. The namespace is released when the lambda ends, before
  // DenormalizeBindings enters it again.
  std::call_once(once, [] {
    NamespaceScope ns;
    writeInterfacesInfo(PcapInterfaces, SystemInterfaces);
  });
}

}  // namespace qz::tcp
