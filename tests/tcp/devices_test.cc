/*
 * Checks how bind addresses become per-device bindings and how those bindings become a capture
 * filter. Interface lists come from small fake listers, so most results do not depend on the host;
 * the tests near the end also read the real list. Filters are compared as exact text and also
 * compiled with libpcap. Log output goes to one process-wide recorder installed before the first
 * test: a test marks its place, runs the code and then looks only at the lines written since.
 * Checks for a message that may appear once per process count over all recorded lines instead.
 */
#include "tcp/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "log/log.h"

namespace qz::tcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the log lines (and still prints them) so tests can check what the
// binding resolution says, and that quiet mode says nothing.
class Recorder : public log::LineWriter {
 public:
  // Hands out a reference to an object that the log module's unique_ptr owns after SetUp.
  // Installing it a second time would give it two owners.
  static Recorder& Get() {
    static Recorder* r = new Recorder;  // owned by the log module once installed
    return *r;
  }
  // Echoes straight to descriptor 2, because going through the log module would lead back here.
  // The echo happens outside the lock, so with several threads the printed order may differ from
  // the stored one.
  void WriteLine(std::string_view line) override {
    (void)!::write(2, line.data(), line.size());
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  }
  // Only remembers an index and erases nothing, so CountAll still sees what was logged before the
  // mark. As lines_ never shrinks, the index cannot pass its end.
  void Mark() {
    std::lock_guard<std::mutex> lk(mu_);
    from_ = lines_.size();
  }
  // Lines since the last Mark.
  std::vector<std::string> Lines() {
    // The result is a copy made under the lock, so a test can go on logging while it inspects the
    // lines it already fetched.
    std::lock_guard<std::mutex> lk(mu_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from_), lines_.end()};
  }
  // Counts lines, not occurrences, over the whole life of the process; Mark has no effect on it.
  std::size_t CountAll(std::string_view text) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::size_t from_ = 0;
};

class RecorderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Several tests expect DEBUG lines, so the level has to let them through to the writer.
    log::SetLevel(log::DEBUG);
    log::SetWriter(std::unique_ptr<log::LineWriter>(&Recorder::Get()));
  }
};
::testing::Environment* const kRecorderEnvironment = ::testing::AddGlobalTestEnvironment(new RecorderEnvironment);

::testing::AssertionResult Logged(const std::vector<std::string>& lines, std::string_view level,
                                  std::string_view text) {
  // The first line that ends with the text decides the result. If its level is wrong the check
  // fails at once, even when a later line has the same text at the right level.
  for (const auto& l : lines) {
    // Only the first occurrence in a line is tried, so a line holding the text both in the middle
    // and at the end is passed over.
    auto pos = l.find(text);
    if (pos == std::string::npos) continue;
    // The text must end the line (only the line break may follow).
    if (l.compare(pos + text.size(), std::string::npos, "\n") != 0) continue;
    if (l.find("[" + std::string(level) + "]") == std::string::npos) {
      return ::testing::AssertionFailure() << "logged at another level: " << l;
    }
    return ::testing::AssertionSuccess();
  }
  // The failure message carries all the lines given, so a changed wording can be read from the
  // test output.
  std::string all;
  for (const auto& l : lines) all += l;
  return ::testing::AssertionFailure() << "no line ends with \"" << text << "\" in:\n" << all;
}

// Text that does not parse fails the test but does not stop it, since ASSERT macros cannot be used
// in a function returning a value. The bad item is left out, so the result can be shorter than the
// input.
std::vector<net::TCPAddr> Binds(std::initializer_list<const char*> texts) {
  std::vector<net::TCPAddr> out;
  for (const char* t : texts) {
    auto a = net::ParseBind(t);
    EXPECT_TRUE(a.has_value()) << t;
    if (a) out.push_back(*a);
  }
  return out;
}

std::vector<std::string> Texts(const std::vector<net::TCPAddr>& binds) {
  std::vector<std::string> out;
  for (const auto& b : binds) out.push_back(b.String());
  return out;
}

// The filter must be one libpcap accepts for the link type.
::testing::AssertionResult Compiles(const std::string& filter, int dlt) {
  // A dead handle needs neither a device nor privileges; compiling a filter only needs the link
  // type and the snapshot length.
  pcap_t* p = ::pcap_open_dead(dlt, 65535);
  if (p == nullptr) return ::testing::AssertionFailure() << "pcap_open_dead failed";
  bpf_program prog{};
  int rc = ::pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  // The error text lives inside the handle, so it is copied into a string before pcap_close.
  std::string err = rc == 0 ? "" : ::pcap_geterr(p);
  // The program owns memory only after a successful compile, so it is freed only then.
  if (rc == 0) ::pcap_freecode(&prog);
  ::pcap_close(p);
  if (rc != 0) return ::testing::AssertionFailure() << "libpcap rejects [" << filter << "]: " << err;
  return ::testing::AssertionSuccess();
}

// Runs composeBPF without a device error and requires success. On failure it returns an empty Bpf,
// so the caller's comparison fails too instead of reading a value that is not there.
Bpf Compose(const std::vector<net::TCPAddr>& binds, unsigned subsampling = 0, int vlanLevels = 0, int vlanId = 0,
            int dlt = capture::kDltEthernet, const std::string& device = "eth0") {
  auto r = composeBPF(true, vlanLevels, vlanId, subsampling, true, dlt, device, binds, false, core::Status());
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return {};
  EXPECT_TRUE(Compiles(r->Filter, dlt));
  return r.value();
}

// ---- composeBPF ----

TEST(ComposeBPF, ExactFilters) {
  // Subsampling by n tests the low n bits of one port byte, with mask 2^n - 1: 2 gives &3 and 7
  // gives &127. Towards the bind the byte is tcp[1], the low byte of the source port; on the way
  // back it is tcp[3], the low byte of the destination port. Both belong to the client's port, so
  // a connection is kept or dropped as a whole. With n = 2, client port 50000 has low byte 80 and
  // 80&3 = 0, so it stays; 50001 gives 1 and goes.
  struct Case {
    std::vector<net::TCPAddr> binds;
    unsigned subsampling;
    const char* want;
    bool ipv6;
  } cases[] = {
      {Binds({"10.0.0.1:27017"}), 0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017) or (src host 10.0.0.1 and src port 27017))",
       false},
      {Binds({"10.0.0.1:27017", "10.0.0.2:27017"}), 0,
       "ip proto \\tcp and ((dst port 27017 and (dst host 10.0.0.1 or dst host 10.0.0.2)) or (src port 27017 and "
       "(src host 10.0.0.1 or src host 10.0.0.2)))",
       false},
      {Binds({"10.0.0.1:27017"}), 2,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]&3=0) or (src host 10.0.0.1 and src "
       "port 27017 and tcp[3]&3=0))",
       false},
      {Binds({"10.0.0.1:27017"}), 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]&1=0) or (src host 10.0.0.1 and src "
       "port 27017 and tcp[3]&1=0))",
       false},
      {Binds({"10.0.0.1:27017"}), 7,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]&127=0) or (src host 10.0.0.1 and src "
       "port 27017 and tcp[3]&127=0))",
       false},
      // 8 compares the whole byte; more is the same as 8.
      {Binds({"10.0.0.1:27017"}), 8,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.1 and src port "
       "27017 and tcp[3]=0))",
       false},
      {Binds({"10.0.0.1:27017"}), 9,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.1 and src port "
       "27017 and tcp[3]=0))",
       false},
      // Subsampling gives up the same-port form.
      {Binds({"10.0.0.1:27017", "10.0.0.2:27017"}), 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]&1=0) or (src host 10.0.0.1 and src "
       "port 27017 and tcp[3]&1=0) or (dst host 10.0.0.2 and dst port 27017 and tcp[1]&1=0) or (src host 10.0.0.2 "
       "and src port 27017 and tcp[3]&1=0))",
       false},
      // Different ports: one term per bind.
      {Binds({"10.0.0.1:27017", "10.0.0.1:27018"}), 0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017) or (src host 10.0.0.1 and src port 27017) or "
       "(dst host 10.0.0.1 and dst port 27018) or (src host 10.0.0.1 and src port 27018))",
       false},
      // IPv6 binds switch the prefix and are never subsampled.
      {Binds({"[::1]:27017"}), 3,
       "tcp and ((dst host ::1 and dst port 27017) or (src host ::1 and src port 27017))", true},
      {Binds({"10.0.0.1:27017", "[fd00::2]:27017"}), 3,
       "tcp and ((dst host 10.0.0.1 and dst port 27017 and tcp[1]&7=0) or (src host 10.0.0.1 and src port 27017 "
       "and tcp[3]&7=0) or (dst host fd00::2 and dst port 27017) or (src host fd00::2 and src port 27017))",
       true},
      {Binds({"10.0.0.1:27017", "[fd00::2]:27017"}), 0,
       "tcp and ((dst port 27017 and (dst host 10.0.0.1 or dst host fd00::2)) or (src port 27017 and (src host "
       "10.0.0.1 or src host fd00::2)))",
       true},
      // An IPv4 address in IPv6 form is IPv4.
      {Binds({"[::ffff:10.0.0.1]:27017"}), 0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017) or (src host 10.0.0.1 and src port 27017))",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Bpf b = Compose(c.binds, c.subsampling);
    EXPECT_EQ(b.Filter, c.want);
    EXPECT_EQ(b.UsesIPv6, c.ipv6);
    // Compose has already compiled the text for Ethernet. The same text must also be accepted for
    // the other link types, where headers have other lengths.
    EXPECT_TRUE(Compiles(b.Filter, capture::kDltLinuxSll));
    EXPECT_TRUE(Compiles(b.Filter, capture::kDltNull));
  }
}

TEST(ComposeBPF, VlanLevelsOnEthernet) {
  const auto binds = Binds({"10.0.0.1:27017"});
  // The untagged filter in parentheses, repeated once per level. In libpcap each vlan keyword
  // moves the offsets of everything after it past one more tag, so the untagged copy has to come
  // first and the n-th vlan term looks n tags deep. With levels 2 and id 100, the outer tag must
  // be 100 while the inner one may be anything.
  const std::string w =
      "(ip proto \\tcp and ((dst host 10.0.0.1 and dst port 27017) or (src host 10.0.0.1 and src port 27017)))";
  struct Case {
    int levels, id;
    std::string want;
  } cases[] = {
      {1, 0, w + " or (vlan and " + w + ")"},
      {1, 100, w + " or ((vlan 100) and " + w + ")"},
      {2, 100, w + " or ((vlan 100) and " + w + ") or (vlan and " + w + ")"},
      {3, 0, w + " or (vlan and " + w + ") or (vlan and " + w + ") or (vlan and " + w + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Compose(binds, 0, c.levels, c.id).Filter, c.want);
  }
  // Levels 0 (or below) leave the filter alone whatever the id.
  EXPECT_EQ(Compose(binds, 0, 0, 100).Filter, w.substr(1, w.size() - 2));
  // The substr call takes off the outer parentheses, because a filter without VLAN terms is
  // written without them.
  EXPECT_EQ(Compose(binds, 0, -1, 0).Filter, w.substr(1, w.size() - 2));
}

TEST(ComposeBPF, VlanIgnoredOffEthernetWithLogLine) {
  const auto binds = Binds({"10.0.0.1:27017", "10.0.0.2:27017"});
  // Built before the mark, so that nothing this call may log counts in the checks below.
  const std::string base = Compose(binds).Filter;

  Recorder::Get().Mark();
  EXPECT_EQ(Compose(binds, 0, 2, 100, capture::kDltLinuxSll, "any").Filter, base);
  // The device name and the number of the actual link type both appear in the line, here "any" and
  // 113.
  EXPECT_TRUE(Logged(Recorder::Get().Lines(), "INFO", "Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"));

  // No VLAN asked for: nothing to say.
  Recorder::Get().Mark();
  EXPECT_EQ(Compose(binds, 0, 0, 0, capture::kDltLinuxSll, "any").Filter, base);
  EXPECT_THAT(Recorder::Get().Lines(), IsEmpty());

  // A second link type other than Ethernet, to show that the filter is left alone there as well;
  // only the text is compared.
  EXPECT_EQ(Compose(binds, 0, 1, 0, capture::kDltNull, "lo0").Filter, base);
}

TEST(ComposeBPF, NoBindsOrDeviceError) {
  auto none = composeBPF(false, 0, 0, 0, true, capture::kDltEthernet, "eth0", {}, false, core::Status());
  ASSERT_FALSE(none.ok());
  // The part after the colon is the text form of the device, and with no binds its parentheses are
  // empty.
  EXPECT_EQ(none.message(), "composeBPF error: eth0()");

  // A device error wins even though a usable bind is given. The message shows only the word Error
  // from the text form, not the wording of the status passed in.
  auto err = composeBPF(false, 0, 0, 0, true, capture::kDltEthernet, "lo", Binds({"127.0.0.1:27017"}), true,
                        core::Error("iface lo does not support IPv4 nor IPv6"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "composeBPF error: lo(Error IsLoopback 127.0.0.1:27017)");
}

// ---- Netdevice ----

TEST(Netdevice, TextForm) {
  Netdevice d{"any", Binds({"10.0.0.5:27017", "[::1]:27017"}), false, core::Status()};
  EXPECT_EQ(d.String(), "any(10.0.0.5:27017 | [::1]:27017)");
  d.IsLoopback = true;
  EXPECT_EQ(d.String(), "any(IsLoopback 10.0.0.5:27017 | [::1]:27017)");
  d.Err = core::Error("x");
  // Each prefix word brings its own trailing space, so with the binds gone a space remains before
  // the closing parenthesis.
  d.Binds.clear();
  EXPECT_EQ(d.String(), "any(Error IsLoopback )");
}

// ---- DenormalizeBindings ----

InterfaceLister Fake(std::vector<Interface> list) {
  // The lister keeps its own copy of the list, so it can be stored and called after the argument
  // is gone, and it gives the same answer on each call.
  return [list] { return core::Result<std::vector<Interface>>(list); };
}
InterfaceLister Failing(std::string message) {
  return [message] { return core::Result<std::vector<Interface>>(core::Error(message)); };
}

const std::vector<Interface> kHost = {
    {"lo", kIfUp | kIfLoopback | kIfRunning, {"127.0.0.1/8"}},
    {"eth0", kIfUp | kIfBroadcast | kIfMulticast | kIfRunning, {"10.0.0.5/24", "fe80::1/64"}},
};

class Denormalize : public ::testing::Test {
 protected:
  // Marks before each test, so lines of earlier tests cannot satisfy a check. A test that resolves
  // several times marks again in between where an older line could match.
  void SetUp() override { Recorder::Get().Mark(); }
  std::vector<std::string> Lines() { return Recorder::Get().Lines(); }
};

TEST_F(Denormalize, UnspecifiedIPv4OnAnyExpandsAndSortsAsText) {
  // The first flag turns IPv6 support on and the second one is quiet mode; the lister stands in
  // for the host's interfaces.
  Netdevice d = DenormalizeBindings("0.0.0.0:27017", false, false, "any", Fake(kHost));
  EXPECT_TRUE(d.Err.ok());
  EXPECT_EQ(d.Name, "any");
  EXPECT_FALSE(d.IsLoopback);
  // Sorted as text: the second characters decide, and '0' comes before '2'.
  EXPECT_THAT(Texts(d.Binds), ElementsAre("10.0.0.5:27017", "127.0.0.1:27017"));

  auto lines = Lines();
  EXPECT_TRUE(Logged(lines, "INFO", "bindingscsv 0.0.0.0:27017 iface any"));
  // The log shows the addresses as listed, with prefix lengths and in interface order; sorting
  // affects only the resulting binds.
  EXPECT_TRUE(Logged(lines, "INFO", "iface any addresses: [127.0.0.1/8 10.0.0.5/24 fe80::1/64]"));
  EXPECT_TRUE(Logged(lines, "INFO", "ResolveTCPAddr 0.0.0.0:27017 => 0.0.0.0:27017 (IPv4)"));
  EXPECT_TRUE(Logged(lines, "DEBUG", "tcpAddr IP IsUnspecified"));
  EXPECT_TRUE(Logged(lines, "DEBUG", "if 10.0.0.5/24 ip 10.0.0.5 (IPv4)"));
  EXPECT_TRUE(Logged(lines, "DEBUG", "if fe80::1/64 ip fe80::1 (IPv6) -- skipping (bind is IPv4)"));
  EXPECT_TRUE(Logged(lines, "INFO", "Bind: 10.0.0.5:27017 (IPv4)"));
  EXPECT_TRUE(Logged(lines, "INFO", "Bind: 127.0.0.1:27017 (IPv4)"));
}

TEST_F(Denormalize, UnspecifiedIPv6) {
  // IPv6 off: "::" is taken as 0.0.0.0.
  Netdevice off = DenormalizeBindings("[::]:27017", false, false, "any", Fake(kHost));
  EXPECT_THAT(Texts(off.Binds), ElementsAre("10.0.0.5:27017", "127.0.0.1:27017"));
  // Both steps are in the line: the address as resolved, then the IPv4 form it is replaced by.
  EXPECT_TRUE(Logged(Lines(), "INFO", "ResolveTCPAddr [::]:27017 => [::]:27017 (IPv6) => 0.0.0.0:27017 (IPv4)"));

  // IPv6 on: every address of the device.
  Recorder::Get().Mark();
  Netdevice on = DenormalizeBindings("[::]:27017", true, false, "any", Fake(kHost));
  // IPv6 binds come last because their text starts with '[', which sorts after the digits.
  EXPECT_THAT(Texts(on.Binds), ElementsAre("10.0.0.5:27017", "127.0.0.1:27017", "[fe80::1]:27017"));
  auto lines = Lines();
  EXPECT_TRUE(Logged(lines, "INFO", "ResolveTCPAddr [::]:27017 => [::]:27017 (IPv6)"));
  EXPECT_TRUE(Logged(lines, "DEBUG", "if fe80::1/64 ip fe80::1 (IPv6)"));
  EXPECT_TRUE(Logged(lines, "INFO", "Bind: [fe80::1]:27017 (IPv6)"));
}

TEST_F(Denormalize, SpecificBinds) {
  // A specific IPv6 bind without IPv6 support is skipped; the device stays,
  // without binds and without error.
  Netdevice d = DenormalizeBindings("[fd00::2]:27017", false, false, "any", Fake(kHost));
  EXPECT_TRUE(d.Err.ok());
  EXPECT_THAT(d.Binds, IsEmpty());
  EXPECT_TRUE(Logged(Lines(), "INFO", "ResolveTCPAddr [fd00::2]:27017 => [fd00::2]:27017 (IPv6) -- skipping (specific IPv6)"));

  // Specific binds are kept as given (not checked against the addresses),
  // once each, in byte order of their text; bad items are skipped.
  Recorder::Get().Mark();
  d = DenormalizeBindings("10.0.0.9:27017,10.0.0.10:27017,10.0.0.9:27017,10.0.0.7,[fd00::2]:27017", true, false,
                          "any", Fake(kHost));
  EXPECT_THAT(Texts(d.Binds), ElementsAre("10.0.0.10:27017", "10.0.0.9:27017", "[fd00::2]:27017"));
  auto lines = Lines();
  EXPECT_TRUE(Logged(lines, "WARN", "Unable to resolve TCP address 10.0.0.7: missing port in address"));
  EXPECT_TRUE(Logged(lines, "DEBUG", "ip 10.0.0.9 (IPv4)"));
  EXPECT_TRUE(Logged(lines, "DEBUG", "ip fd00::2 (IPv6)"));
}

TEST_F(Denormalize, FamiliesOfTheDevice) {
  // The device has no IPv4 address, so even a specific IPv4 bind is dropped. That leaves an empty
  // device, not an error, because one family is supported.
  const std::vector<Interface> v6only = {{"eth1", kIfUp, {"fd00::9/64"}}};
  Netdevice d = DenormalizeBindings("10.0.0.5:27017", true, false, "eth1", Fake(v6only));
  EXPECT_TRUE(d.Err.ok());
  EXPECT_THAT(d.Binds, IsEmpty());
  EXPECT_TRUE(Logged(Lines(), "INFO", "ResolveTCPAddr 10.0.0.5:27017 => 10.0.0.5:27017 (IPv4) -- skipping (iface !IPv4)"));

  // An interface on "::" carries IPv4 too, but as an IPv6 address it is no
  // expansion of an IPv4 bind.
  const std::vector<Interface> dual = {{"br0", kIfUp, {"::/0"}}};
  d = DenormalizeBindings("10.0.0.5:27017", false, false, "br0", Fake(dual));
  EXPECT_THAT(Texts(d.Binds), ElementsAre("10.0.0.5:27017"));
  Recorder::Get().Mark();
  d = DenormalizeBindings("[::]:27017", false, false, "br0", Fake(dual));
  EXPECT_TRUE(d.Err.ok());
  EXPECT_THAT(d.Binds, IsEmpty());
  EXPECT_TRUE(Logged(Lines(), "DEBUG", "if ::/0 ip :: (IPv6) -- skipping (bind is IPv4)"));

  // Neither family.
  Recorder::Get().Mark();
  // What stands before the slash is parsed as the address, so "also/bogus" is reported as "also".
  // Both entries are discarded, which leaves the device with neither family and makes it an error.
  const std::vector<Interface> odd = {{"odd0", kIfUp, {"bogus", "also/bogus"}}};
  d = DenormalizeBindings("10.0.0.5:27017", false, false, "odd0", Fake(odd));
  ASSERT_FALSE(d.Err.ok());
  EXPECT_EQ(d.Err.message(), "iface odd0 does not support IPv4 nor IPv6");
  auto lines = Lines();
  EXPECT_TRUE(Logged(lines, "INFO", "non-IP addr discarded: bogus parsed from bogus"));
  EXPECT_TRUE(Logged(lines, "INFO", "non-IP addr discarded: also parsed from also/bogus"));
}

TEST_F(Denormalize, NamedDevices) {
  Netdevice lo = DenormalizeBindings("0.0.0.0:27017", false, false, "lo", Fake(kHost));
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_THAT(Texts(lo.Binds), ElementsAre("127.0.0.1:27017"));
  EXPECT_TRUE(Logged(Lines(), "INFO", "iface lo has addr: [127.0.0.1/8]"));

  // An unknown name, an interface without addresses and a failed listing all end the same way for
  // a named device: no binds, no error and one INFO line that tells them apart. For "any" the last
  // two are errors instead.
  struct Case {
    const char* device;
    InterfaceLister list;
    const char* line;
  } cases[] = {
      {"eth9", Fake(kHost), "no iface matches eth9"},
      {"eth2", Fake({{"eth2", kIfUp, {}}}), "iface eth2 has no addr"},
      {"eth0", Failing("netlink says no"), "iface eth0 err: netlink says no"},
  };
  for (const auto& c : cases) {
    // Marks for each case, so that a line from the previous round cannot count.
    Recorder::Get().Mark();
    Netdevice d = DenormalizeBindings("0.0.0.0:27017", false, false, c.device, c.list);
    EXPECT_TRUE(d.Err.ok()) << c.device;
    EXPECT_THAT(d.Binds, IsEmpty()) << c.device;
    EXPECT_TRUE(Logged(Lines(), "INFO", c.line));
  }
}

TEST_F(Denormalize, AnyWithoutAddressesIsAnError) {
  Netdevice d = DenormalizeBindings("0.0.0.0:27017", false, false, "any", Failing("permission denied"));
  ASSERT_FALSE(d.Err.ok());
  EXPECT_EQ(d.Err.message(), "iface any error retrieving addresses: permission denied");
  EXPECT_TRUE(Logged(Lines(), "WARN", "iface any error retrieving addresses: permission denied"));

  // Listing succeeds here but yields no address. As there is no underlying error to quote, the
  // message ends right after the colon and space.
  d = DenormalizeBindings("0.0.0.0:27017", false, false, "any", Fake({{"eth0", kIfUp, {}}}));
  ASSERT_FALSE(d.Err.ok());
  EXPECT_EQ(d.Err.message(), "iface any error retrieving addresses: ");
}

TEST_F(Denormalize, TestDeviceSeesLoopbackOnly) {
  // Fails the test if it is called at all. It still has to return a list, because ADD_FAILURE does
  // not leave the lambda.
  InterfaceLister mustNotList = [] {
    ADD_FAILURE() << "the test device has fixed addresses";
    return core::Result<std::vector<Interface>>(std::vector<Interface>{});
  };
  Netdevice d = DenormalizeBindings("0.0.0.0:27017", false, false, kTestDevice, mustNotList);
  // The flag stays false although the device's fixed addresses are loopback ones.
  EXPECT_FALSE(d.IsLoopback);
  EXPECT_THAT(Texts(d.Binds), ElementsAre("127.0.0.1:27017"));
  EXPECT_TRUE(Logged(Lines(), "INFO", "testing device addr: [127.0.0.1 ::1]"));

  d = DenormalizeBindings("[::]:27017", true, false, kTestDevice, mustNotList);
  EXPECT_THAT(Texts(d.Binds), ElementsAre("127.0.0.1:27017", "[::1]:27017"));
}

TEST_F(Denormalize, QuietWritesNothing) {
  // Holds an IPv6 address and junk, and the binds include one without a port and a specific IPv6
  // one, so this call goes through many of the places that would otherwise log.
  const std::vector<Interface> withJunk = {{"eth0", kIfUp, {"10.0.0.5/24", "junk", "fe80::1/64"}}};
  Netdevice d = DenormalizeBindings("0.0.0.0:27017,10.0.0.7,[fd00::2]:27017", false, true, "any", Fake(withJunk));
  EXPECT_THAT(Texts(d.Binds), ElementsAre("10.0.0.5:27017"));
  // These three calls take the other ways out: a failed listing, an unknown device and the test
  // device. The single mark in SetUp covers all four calls.
  DenormalizeBindings("0.0.0.0:27017", false, true, "any", Failing("x"));
  DenormalizeBindings("0.0.0.0:27017", false, true, "eth9", Fake(kHost));
  DenormalizeBindings("0.0.0.0:27017", false, true, kTestDevice, Fake(kHost));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(Denormalize, InterfaceSourceNoticeOnce) {
  DenormalizeBindings("0.0.0.0:27017", false, false, "any", Fake(kHost));
  DenormalizeBindings("0.0.0.0:27017", false, false, "eth0", Fake(kHost));
  // Counts over the whole process, because an earlier test may already have caused the notice. The
  // two calls above make sure it has appeared even when this test runs alone.
  EXPECT_EQ(Recorder::Get().CountAll("Using net package to list network interfaces"), 1u);
}

// ---- GetCaptureDevices ----

TEST(GetCaptureDevices, DropsDevicesThatFail) {
  EXPECT_THAT(NetworkDevices(), ElementsAre("any"));

  // An empty device name stands for the list from NetworkDevices, which is just "any".
  auto all = GetCaptureDevices("", "0.0.0.0:27017", false, true, Fake(kHost));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].String(), "any(10.0.0.5:27017 | 127.0.0.1:27017)");

  auto lo = GetCaptureDevices("lo", "0.0.0.0:27017", false, true, Fake(kHost));
  ASSERT_EQ(lo.size(), 1u);
  EXPECT_EQ(lo[0].String(), "lo(IsLoopback 127.0.0.1:27017)");

  // A device without binds stays; one with an error goes.
  auto missing = GetCaptureDevices("eth9", "0.0.0.0:27017", false, true, Fake(kHost));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0].Binds, IsEmpty());
  // For "any" a failed listing sets the error, so the only device is dropped and the result is
  // empty.
  EXPECT_THAT(GetCaptureDevices("", "0.0.0.0:27017", false, true, Failing("x")), IsEmpty());
}

// ---- SniffableDeviceIPs ----

TEST(SniffableDeviceIPs, GlobalUnicastOfMatchingInterfaces) {
  const std::vector<Interface> host = {
      {"lo", kIfUp | kIfLoopback, {"127.0.0.1/8", "::1/128"}},
      {"eth0", kIfUp, {"10.0.0.5/24", "fe80::a/64", "2001:db8::5/64", "224.0.0.1/32", "0.0.0.0/0", "junk"}},
      {"veth1", kIfUp, {"10.0.0.5/24", "192.168.1.9/24", "169.254.0.3/16"}},
      {"wlan0", kIfUp, {"172.16.0.1/12"}},
  };
  auto texts = [](const std::vector<net::IP>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) out.push_back(ip.String());
    return out;
  };
  struct Case {
    const char* pattern;
    bool ipv6;
    std::vector<std::string> want;
  } cases[] = {
      {"eth", false, {"10.0.0.5", "192.168.1.9"}},  // matches anywhere in the name
      {"^eth", true, {"10.0.0.5", "2001:db8::5"}},
      {"eth0", false, {"10.0.0.5"}},
      {"^lo$", true, {}},
      {".", true, {"10.0.0.5", "2001:db8::5", "192.168.1.9", "172.16.0.1"}},
      {"eth(", true, {}},  // invalid pattern matches nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(SniffableDeviceIPs(c.pattern, c.ipv6, Fake(host))), c.want) << c.pattern;
  }
  auto v6 = SniffableDeviceIPs("^eth0$", true, Fake(host));
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[1].Bytes().size(), 16u);
  // A failed listing gives an empty list; the caller gets no error to inspect.
  EXPECT_TRUE(SniffableDeviceIPs(".", true, Failing("x")).empty());
}

// ---- interface listing and log ----

TEST(InterfaceFlagNames, Names) {
  EXPECT_EQ(InterfaceFlagNames(0), "0");
  EXPECT_EQ(InterfaceFlagNames(kIfUp | kIfLoopback | kIfRunning), "up|loopback|running");
  // The names come in a fixed order, however the flags are combined in the argument.
  EXPECT_EQ(InterfaceFlagNames(kIfRunning | kIfMulticast | kIfPointToPoint | kIfBroadcast | kIfUp),
            "up|broadcast|pointtopoint|multicast|running");
}

TEST(InterfacesInfo, Lines) {
  Recorder::Get().Mark();
  // The first lister is reported under IFlist/pcap and the second under IFlist/net. A failure of
  // one must not keep the other from being logged.
  writeInterfacesInfo(Fake({{"lo", kIfUp | kIfLoopback, {"127.0.0.1/8", "::1/128"}}, {"eth0", 0, {}}}),
                      Failing("no netlink"));
  auto lines = Recorder::Get().Lines();
  EXPECT_TRUE(Logged(lines, "INFO",
                     "IFlist/pcap: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1/8 ::1/128]> <Iface: eth0 Flags: 0 "
                     "Addrs: []>"));
  EXPECT_TRUE(Logged(lines, "WARN", "IFlist/net: cannot list network interfaces: no netlink"));

  Recorder::Get().Mark();
  writeInterfacesInfo(Fake({}), Fake({}));
  lines = Recorder::Get().Lines();
  EXPECT_TRUE(Logged(lines, "WARN", "IFlist/pcap: no network interfaces detected"));
  EXPECT_TRUE(Logged(lines, "WARN", "IFlist/net: no network interfaces detected"));
}

TEST(InterfacesInfo, OncePerProcess) {
  auto system = SystemInterfaces();
  // On a host without interfaces no "<Iface:" line would be written, and the count below could not
  // be 1.
  if (!system.ok() || system->empty()) GTEST_SKIP() << "no interfaces to log here";
  logInterfacesInfo();
  logInterfacesInfo();
  // Resolving devices must not add another listing either. An earlier test may have caused the one
  // line already, so the count covers the whole process and no mark is used.
  GetCaptureDevices("", "0.0.0.0:27017", false, true, Fake(kHost));
  // Fake lists in other tests never log "<Iface:" under IFlist/net.
  EXPECT_EQ(Recorder::Get().CountAll("IFlist/net: <Iface:"), 1u);
}

TEST(SystemInterfaces, LoopbackIsListedWithItsAddress) {
  auto list = SystemInterfaces();
  ASSERT_TRUE(list.ok()) << list.message();
  auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.Name == "lo"; });
  if (lo == list->end()) GTEST_SKIP() << "no lo interface here";
  EXPECT_NE(lo->Flags & kIfLoopback, 0u);
  EXPECT_THAT(lo->Addrs, ::testing::Contains("127.0.0.1/8"));
  for (const auto& i : *list) {
    // The prefix length is cut off before parsing. An address without a slash is parsed whole,
    // because find then returns npos and substr takes everything.
    for (const auto& a : i.Addrs) EXPECT_TRUE(net::IP::Parse(a.substr(0, a.find('/'))).has_value()) << a;
  }
}

}  // namespace
}  // namespace qz::tcp
