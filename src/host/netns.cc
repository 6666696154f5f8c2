#include "host/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/sysinfo.h"
#include "host/text.h"
#include "log/log.h"

namespace qz::host {

namespace {

// Warnings about malformed TCP table lines, per file: enough to see what is
// wrong without flooding the log from a garbage table.
constexpr int kMaxLineWarnings = 5;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A run of blanks counts as one separator, so no field is empty. The results are views into `line`
// and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return hexDigit(c) >= 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names that say "this host" rather than a container: an lxc container
// called so is not told apart from the host.
bool isLocalName(std::string_view lowered) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s = {"",
                                            "localhost",
                                            "localhost.localdomain",
                                            "127.0.0.1",
                                            "localhost6",
                                            "localhost6.localdomain6",
                                            "ip6-localhost",
                                            "ip6-loopback",
                                            "ip6-localnet",
                                            "ip6-mcastprefix",
                                            "ip6-allnodes",
                                            "ip6-allrouters"};
    // The zeroed array with its last byte held back keeps the name terminated even when
    // gethostname cuts a long one.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) s.insert(lower(trim(host)));
    return s;
  }();
  return names.count(lowered) > 0;
}

// The text after "<line number>:devices:/<kind>/" up to the end of its
// line, from a cgroup file; adds a note and gives none otherwise.
std::optional<std::string_view> cgroupEntry(std::string_view cgroup, std::string_view kind,
                                            std::vector<std::string>* notes) {
  const std::string marker = ":devices:/" + std::string(kind) + "/";
  const auto pos = cgroup.find(marker);
  // A marker at offset 0 has no line number before it, and `pos - 1` below would wrap around.
  if (pos == std::string_view::npos || pos == 0) {
    notes->push_back("/" + std::string(kind) + "/ not found");
    return std::nullopt;
  }
  // Goes back to the start of the marker's line: for "12:devices:/docker/ab" `num` becomes "12".
  // It must be a whole decimal number above 0.
  const auto lineStart = cgroup.rfind('\n', pos - 1);
  const std::string_view num = cgroup.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1,
                                             pos - (lineStart == std::string_view::npos ? 0 : lineStart + 1));
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() || n == 0) {
    notes->push_back(std::string(kind) + " parse LN");
    return std::nullopt;
  }
  const auto eol = cgroup.find('\n', pos);
  // An entry without its newline is refused, so an id cut off at the end of the text is not taken
  // for a whole one.
  if (eol == std::string_view::npos) {
    notes->push_back(std::string(kind) + " parse EOL");
    return std::nullopt;
  }
  return cgroup.substr(pos + marker.size(), eol - pos - marker.size());
}

// Lenient "major.minor.patch[suffix]"; the suffix (other than "+build")
// marks a pre-release, which ranks below the same numbers without one.
struct Version {
  std::vector<std::uint64_t> parts;
  bool prerelease = false;
};

// Reads numbers for as long as a dot follows: "4.18.0-305.el8" gives 4, 18, 0 and, because of the
// "-", the pre-release mark. A dot with no number after it, as in "4.", makes the whole text
// invalid, and so does a number too large for 64 bits.
std::optional<Version> parseVersion(std::string_view s) {
  Version v;
  std::size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  while (true) {
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
    if (ec != std::errc()) return std::nullopt;
    v.parts.push_back(n);
    i = static_cast<std::size_t>(ptr - s.data());
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (i < s.size()) {
    const char c = s[i];
    if (c == '+') return v;
    if (c != '-' && c != '~' && !std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    v.prerelease = true;
  }
  return v;
}

}  // namespace

// Compares with 3.0.0 number by number, taking missing ones as 0; the first difference decides.
// "4.18.0-305" passes at 4 > 3 whatever its suffix. The suffix counts only when all numbers are
// equal, so "3.0.0" passes and "3.0.0-rc1" does not.
bool KernelSupportsNamespaces(std::string_view release) {
  auto v = parseVersion(trim(release));
  if (!v) return false;
  const std::uint64_t want[3] = {3, 0, 0};
  for (std::size_t i = 0; i < std::max<std::size_t>(3, v->parts.size()); ++i) {
    const std::uint64_t have = i < v->parts.size() ? v->parts[i] : 0;
    const std::uint64_t need = i < 3 ? want[i] : 0;
    if (have != need) return have > need;
  }
  return !v->prerelease;
}

// Gives the inode that other processes' namespaces are compared with, or 0 when the kernel release
// is unreadable or too old. That 0 turns the feature off: getContainerName and
// getProcessBindingsNS both stop on it.
std::uint64_t ownNetNamespace(std::string_view root) {
  auto release = GetOsRelease(root);
  if (!release.ok() || !KernelSupportsNamespaces(*release)) return 0;
  if (const std::uint64_t init = getNetNamespaceInode(1, root)) return init;
  // PID 1 can be out of reach (a sandbox, a container of our own): then the
  // agent's own namespace is the one to tell the others from.
  struct stat st {};
  if (::stat((std::string(root) + "/self/ns/net").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

namespace {

ProcContext& systemContext() {
  static ProcContext ctx;
  return ctx;
}

}  // namespace

void EnableNamespaces() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it, so SystemProcContext does not hand out
  // a context whose inode is still being written.
  std::call_once(once, [] { systemContext().ownNetNs = ownNetNamespace("/proc"); });
}

const ProcContext& SystemProcContext() {
  EnableNamespaces();
  return systemContext();
}

// stat follows the link, so the number identifies the namespace itself, and two processes share a
// network namespace when their numbers match. 0 stands for any failure, including a process that
// has ended, which is what the watchdog looks for.
std::uint64_t getNetNamespaceInode(std::uint64_t pid, std::string_view root) {
  struct stat st {};
  if (::stat(PidPath(root, pid, "/ns/net").c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::vector<ProcSocket> getSocketsData(const std::string& path) {
  bool truncated = false;
  auto text = ReadBoundedFile(path, kTcpTableCap, &truncated);
  if (!text.ok()) {
    log::Debugln("Warning: unable to open", path + ":", text.message());
    return {};
  }
  std::string_view all = *text;
  if (truncated) {
    // The last line is cut short: drop it.
    log::Warnf("%s is larger than %d bytes: the rest is ignored", path, kTcpTableCap);
    // If there is no newline at all, not one whole line was read and the table becomes empty.
    const auto nl = all.rfind('\n');
    all = all.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
  }
  return parseSocketsData(all, path);
}

// The first line is the header, kept only for the warnings; a text without a newline has no rows.
// Fields 1, 3 and 9 of a row, counted from 0, are the local address, the state and the inode,
// hence the need for at least ten fields. Other rows are dropped without ending the parse.
std::vector<ProcSocket> parseSocketsData(std::string_view all, std::string_view path) {
  std::vector<ProcSocket> out;
  auto nl = all.find('\n');
  const std::string_view header = trim(all.substr(0, nl));
  if (nl == std::string_view::npos) return out;
  std::size_t start = nl + 1;
  int lineNo = 0, warned = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view raw = all.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    const auto f = fields(trim(raw));
    if (f.size() > 9) {
      out.push_back(ProcSocket{std::string(f[1]), std::string(f[3]), std::string(f[9])});
      continue;
    }
    // Blank rows and rows of one or two "0" fields are skipped without using up a warning.
    if (f.empty() || (f.size() < 3 && std::all_of(f.begin(), f.end(), [](std::string_view x) { return x == "0"; }))) {
      continue;
    }
    if (warned < kMaxLineWarnings) {
      ++warned;
      std::string list = "[";
      for (std::size_t i = 0; i < f.size(); ++i) list += (i ? " " : "") + std::string(f[i]);
      list += "]";
      log::Warnf("Error parsing %s line %d [%q]->%s with header [%q]: %s", path, lineNo, raw, list, header,
                 "too few fields");
    }
  }
  return out;
}

// The tables below a pid's directory are those of that process's network namespace, not the
// caller's. A table that cannot be read adds nothing, so a host without IPv6 still gives its IPv4
// sockets.
std::vector<ProcSocket> GetProcessSocketData(std::uint64_t pid, std::string_view root) {
  auto out = getSocketsData(PidPath(root, pid, "/net/tcp"));
  auto v6 = getSocketsData(PidPath(root, pid, "/net/tcp6"));
  out.insert(out.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return out;
}

// Eight hex digits make an IPv4 address and 32 an IPv6 one. "0100007F" is read as the bytes 01 00
// 00 7F and reversed to 7F 00 00 01, which is 127.0.0.1. An IPv6 address is reversed inside each
// group of four bytes, while the groups keep their order.
std::optional<net::IP> parseIPFromProc(std::string_view hex) {
  if ((hex.size() != 8 && hex.size() != 32) || !isHex(hex)) return std::nullopt;
  std::uint8_t bytes[16];
  const std::size_t n = hex.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
  }
  // Each 4-byte group is a host-order word on the little-endian kernels the
  // tables come from.
  for (std::size_t g = 0; g < n; g += 4) std::reverse(bytes + g, bytes + g + 4);
  return net::IP::FromBytes(bytes, n);
}

std::optional<net::TCPAddr> parseAddrFromProc(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto ip = parseIPFromProc(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  std::uint16_t p = 0;
  // The port is hex in normal digit order, unlike the address: "6989" is 27017. A value above FFFF
  // does not fit `p` and fails through `ec`.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (!ip || port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return std::nullopt;
  return net::TCPAddr{*ip, p};
}

std::vector<std::string> getOpenFiles(std::uint64_t pid, std::string_view root) {
  std::vector<std::string> out;
  const std::string dirPath = PidPath(root, pid, "/fd/");
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) {
    log::Warnln("Error opening", dirPath + ":", std::strerror(errno));
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (out.size() >= kMaxOpenFiles) {
      log::Debugf("pid %d has more than %d descriptors: the rest is ignored", pid, kMaxOpenFiles);
      break;
    }
    auto target = Readlink(dirPath + e->d_name);
    // A descriptor may be closed between the listing and this read; its link then fails and is
    // left out.
    if (target.ok()) out.push_back(std::move(target).value());
  }
  ::closedir(dir);
  return out;
}

namespace {

// The inode of a "socket:[N]" link target.
std::optional<std::string_view> socketInode(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (target.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::size_t i = prefix.size();
  while (i < target.size() && std::isdigit(static_cast<unsigned char>(target[i]))) ++i;
  // Needs at least one digit with the bracket right behind it: "socket:[12345]" gives "12345",
  // "socket:[]" gives nothing.
  if (i == prefix.size() || i >= target.size() || target[i] != ']') return std::nullopt;
  return target.substr(prefix.size(), i - prefix.size());
}

}  // namespace

// Joins two sources by inode: the TCP tables cover the whole namespace, and the descriptors tell
// which of those sockets this process holds. State 0A is a listening socket. The map holds
// pointers into `sockets`, which therefore must not change while the map is in use. The result
// follows the order of the descriptors, not that of the tables.
std::vector<ProcSocket> getListenSockets(std::uint64_t pid, std::string_view root) {
  std::map<std::string, std::vector<const ProcSocket*>, std::less<>> byInode;
  const auto sockets = GetProcessSocketData(pid, root);
  for (const auto& s : sockets) {
    if (s.state == "0A") byInode[s.inode].push_back(&s);
  }
  std::vector<ProcSocket> out;
  if (byInode.empty()) return out;
  std::set<std::string, std::less<>> kept;  // a listener open on two descriptors counts once
  for (const auto& target : getOpenFiles(pid, root)) {
    const auto inode = socketInode(target);
    if (!inode) continue;
    const auto it = byInode.find(*inode);
    if (it == byInode.end()) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, it->second.size(), *inode);
    // Several rows with one inode cannot be told apart, so none of them is used.
    if (it->second.size() != 1 || kept.count(*inode)) continue;
    const ProcSocket& s = *it->second.front();
    if (auto addr = parseAddrFromProc(s.local)) {
      log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, *inode, addr->String());
      kept.insert(std::string(*inode));
      out.push_back(s);
    } else {
      log::Debugf("GLS error parsing TCP address: %s", "invalid address " + s.local);
    }
  }
  return out;
}

// Passes null for a file that could not be read, so that the error text tells this case from a
// file without a usable entry.
core::Result<std::string> getContainerName(std::uint64_t pid, const ProcContext& ctx) {
  if (ctx.ownNetNs == 0) return core::Error(core::Code::kUnimplemented, "no NS support");
  auto environ = ReadBoundedFile(PidPath(ctx.root, pid, "/environ"));
  auto cgroup = ReadBoundedFile(PidPath(ctx.root, pid, "/cgroup"));
  return containerName(environ.ok() ? &*environ : nullptr, cgroup.ok() ? &*cgroup : nullptr);
}

// Tries the HOSTNAME variable, then the docker and the lxc cgroup entry, and returns the first
// usable name. Each failed attempt leaves a note, and the joined notes become the error text. A
// docker id is cut to its first 12 digits, the same form as the default host name, so both sources
// give one container the same "HN=" name.
core::Result<std::string> containerName(const std::string* environ, const std::string* cgroupText) {
  std::vector<std::string> notes;
  auto fail = [&] { return core::Error(core::Code::kNotFound, Join(notes, "; ")); };

  // A container's host name is, by default, the short form of its id.
  if (!environ) {
    notes.push_back("environ not found");
  } else {
    std::string_view env = *environ;
    std::optional<std::string_view> host;
    // Entries end at null bytes. For the last one `end` is the text size, so `start` becomes size
    // + 1 and the loop stops; a start equal to the size is still valid for substr and gives an
    // empty entry.
    for (std::size_t start = 0; start <= env.size();) {
      auto end = env.find('\0', start);
      if (end == std::string_view::npos) end = env.size();
      const std::string_view entry = env.substr(start, end - start);
      if (entry.substr(0, 9) == "HOSTNAME=") {
        host = entry.substr(9);
        break;
      }
      start = end + 1;
    }
    if (!host) {
      notes.push_back("environ.HOSTNAME not found ");
    } else {
      const std::string_view value = trim(*host);
      // A host name of any other form may have been set by hand and says nothing about the id, so
      // the cgroup text is tried next.
      if (value.size() == 12 && isHex(value)) return "HN=" + lower(value);
      notes.push_back("invalid environ.HOSTNAME " + std::string(value));
    }
  }

  if (!cgroupText) {
    notes.push_back("cgroup not found");
    return fail();
  }
  const std::string_view cgroup = *cgroupText;
  if (auto id = cgroupEntry(cgroup, "docker", &notes)) {
    if (id->size() != 64) {
      notes.push_back("docker id expected len 64: " + std::string(*id));
    } else if (!isHex(*id)) {
      notes.push_back("docker id invalid hex: " + std::string(*id));
    } else {
      return "HN=" + lower(id->substr(0, 12));
    }
  }
  if (auto rest = cgroupEntry(cgroup, "lxc", &notes)) {
    const auto slash = rest->find('/');
    if (slash == std::string_view::npos || slash == 0) {
      notes.push_back("lxc parse no '/' suffix: " + std::string(*rest));
    } else if (rest->substr(slash).substr(0, 14) != "/system.slice/") {
      // Only a name directly followed by this path is accepted: "web/system.slice/x" gives
      // "LX=web".
      notes.push_back("lxc invalid suffix: " + std::string(*rest));
    } else {
      const std::string_view name = trim(rest->substr(0, slash));
      if (name.find_first_of("@=:,") != std::string_view::npos || isLocalName(lower(name))) {
        notes.push_back("lxc invalid id: " + std::string(name) + " suffix: " + std::string(*rest));
      } else {
        return "LX=" + std::string(name);
      }
    }
  }
  return fail();
}

std::optional<Bindings> getProcessBindingsNS(std::uint64_t pid, bool quiet, bool resolve, const ProcContext& ctx) {
  if (ctx.ownNetNs == 0) return std::nullopt;
  const std::uint64_t inode = getNetNamespaceInode(pid, ctx.root);
  if (inode == 0 || inode == ctx.ownNetNs) return std::nullopt;
  auto name = getContainerName(pid, ctx);
  if (!name.ok()) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", name.message());
    return std::nullopt;
  }
  std::vector<std::string> binds;
  for (const auto& s : getListenSockets(pid, ctx.root)) {
    auto addr = parseAddrFromProc(s.local);
    if (!addr) {
      if (!quiet) log::Warnf("pid %d error parsing TCP address: %s", pid, "invalid address " + s.local);
      continue;
    }
    if (!quiet) log::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, ctx.ownNetNs, addr->String());
    binds.push_back(addr->String());
  }
  binds = sanitizedBinds(binds, resolve);
  if (binds.empty()) return std::nullopt;
  // In a fixed order, as a binding given on the command line is: binds of
  // the same number are compared as text, and descriptor order would make
  // a server's full list of addresses never match it.
  std::sort(binds.begin(), binds.end());
  return Bindings(std::move(binds), std::move(name).value());
}

// An unreadable proc root gives an empty list, the same as no match. Absent `bindings` match each
// scanned process that has no container bindings, since two absent values are equal; Setup deals
// with that case before it calls here.
std::vector<std::uint64_t> getBindingsPIDs(const std::optional<Bindings>& bindings, bool contains, bool resolve,
                                           const ProcContext& ctx) {
  std::vector<std::uint64_t> out;
  DIR* dir = ::opendir(ctx.root.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    std::uint64_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Requiring the number to reach the end of the name skips entries such as "self" or "12ab";
    // PID 1 is left out too.
    if (name.empty() || ec != std::errc() || ptr != name.data() + name.size() || pid <= 1) continue;
    const auto found = getProcessBindingsNS(pid, true, resolve, ctx);
    if (contains ? Contains(found, bindings) : Equal(found, bindings)) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

NetNamespaceJoin::NetNamespaceJoin() : NetNamespaceJoin(Options{}) {}

NetNamespaceJoin::NetNamespaceJoin(Options opts) : opts_(std::move(opts)) {
  if (!opts_.onProcessGone) {
    opts_.onProcessGone = [] {
      // _Exit does not flush the C streams, so buffered output would be lost without these two
      // calls.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    };
  }
}

// The flag is set under the lock, so the watchdog cannot miss it between its test and its wait.
// The thread is joined before the descriptor is closed and the members go away, because watch uses
// this object until it returns.
NetNamespaceJoin::~NetNamespaceJoin() {
  {
    core::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (watchdog_.Joinable()) watchdog_.Join();
  if (nsFd_ >= 0) ::close(nsFd_);
}

// Ties the object to one process for good. Pid 0 asks for no namespace and succeeds only while
// none is joined; the same pid again repeats the trial but keeps the first descriptor; a different
// pid is an internal error. The lock is held throughout, so two callers cannot both be the first.
core::Status NetNamespaceJoin::Join(std::uint64_t pid, bool verbose) {
  core::MutexLock lock(mu_);
  const std::uint64_t joined = JoinedPid();
  if (pid == 0) {
    if (joined == 0) return core::Status::Ok();
    log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return core::Error(core::Code::kFailedPrecondition, "a net namespace was joined already");
  }
  if (joined != 0 && joined != pid) {
    return core::Error(core::Code::kInternal, "setupNetNamespace: tried to join a 2nd namespace");
  }
  const std::string path = PidPath(opts_.procRoot, pid, "/ns/net");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return core::Error(core::Code::kNotFound, "open " + path + ": " + std::strerror(errno));
  }
  // Tried on a thread of its own that ends with the namespace, so no thread
  // of the agent moves before it asks to.
  int err = 0;
  core::Task("netns-join", [&] {
    // errno belongs to the thread that made the call, so it is copied out here; waiting for the
    // task makes `err` safe to read afterwards.
    if (::setns(fd, CLONE_NEWNET) != 0) err = errno;
  }).Join();
  if (err != 0) {
    log::Warnln("Cannot join net namespace of PID", pid);
    ::close(fd);
    return core::Error(core::Code::kPermissionDenied, "setns " + path + ": " + std::strerror(err));
  }
  if (verbose) log::Println("Joined net namespace of PID", pid);
  if (joined != 0) {
    ::close(fd);
    return core::Status::Ok();
  }
  // The open descriptor keeps the namespace in existence even after its process ends, so setns
  // alone would not reveal the end; the watchdog does.
  nsFd_ = fd;
  // Stored after nsFd_ because Enter tests the pid without taking this lock and then uses the
  // descriptor; in the other order it could find a pid whose descriptor is not set yet.
  joinedPid_.store(pid, std::memory_order_release);
  watchdog_ = core::Task("pidWatchdog", [this, pid] { watch(pid); });
  return core::Status::Ok();
}

core::Status NetNamespaceJoin::Setup(const std::optional<Bindings>& bindings, const ProcContext& ctx) {
  if (!bindings || bindings->GetNamespace().empty()) return Join(0, true);
  // Looks for processes whose binds include the wanted ones, so further listeners do not prevent a
  // match. Names are not resolved, as the addresses in the TCP tables are numeric.
  const auto pids = getBindingsPIDs(bindings, true, false, ctx);
  if (pids.size() == 1) return Join(pids.front(), true);
  if (pids.size() > 1) {
    std::string list = "[";
    for (std::size_t i = 0; i < pids.size(); ++i) list += (i ? " " : "") + std::to_string(pids[i]);
    list += "]";
    log::Warnf("Bindings %s match %d>1 PIDs: %s", bindings->String(), pids.size(), list);
    return core::Error(core::Code::kFailedPrecondition, "bindings " + bindings->String() + " match several PIDs");
  }
  log::Warnln("SetupNetNamespace cannot match bindings", bindings->String());
  return core::Error(core::Code::kNotFound, "no process listens on " + bindings->String());
}

// setns moves only the calling thread, so its present namespace is opened first as the way back.
// The path goes through the thread's own id because /proc/self/ns/net shows the main thread's
// namespace. When a step fails, the thread stays where it was and the returned function does
// nothing.
ReleaseFunc NetNamespaceJoin::Enter() {
  if (JoinedPid() == 0) return [] {};
  const std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  const int own = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) {
    log::Warnln("Cannot open own net namespace", self + ":", std::strerror(errno));
    return [] {};
  }
  if (::setns(nsFd_, CLONE_NEWNET) != 0) {
    log::Debugln("Cannot join net namespace of PID", JoinedPid(), std::strerror(errno));
    ::close(own);
    return [] {};
  }
  // std::function may be copied, so the copies share one descriptor number. The first call closes
  // it and stores -1, and a second call through any copy then returns at once instead of closing a
  // number that may have been reused.
  auto fd = std::make_shared<int>(own);
  return [fd] {
    if (*fd < 0) return;
    // A thread left in the container would quietly serve the wrong network
    // to whatever runs on it next.
    if (::setns(*fd, CLONE_NEWNET) != 0) log::Fatalln("Cannot return to own net namespace:", std::strerror(errno));
    ::close(*fd);
    *fd = -1;
  };
}

// Checks the process once per watchPeriod; when its namespace can no longer be read, waits
// exitDelay and calls the handler. Both waits end early, without calling the handler, once the
// destructor sets the stop flag.
void NetNamespaceJoin::watch(std::uint64_t pid) {
  log::Debugf("pidWatchdog(%d)", pid);
  core::MutexLock lock(stopMu_);
  auto stopped = [this]() QZ_REQUIRES(stopMu_) { return stopping_; };
  while (true) {
    if (stopMu_.WaitUntil(stopCv_, std::chrono::steady_clock::now() + opts_.watchPeriod, stopped)) return;
    // The lock is not held during the file system call, so the destructor can set the flag without
    // waiting for it.
    lock.Unlock();
    const bool gone = getNetNamespaceInode(pid, opts_.procRoot) == 0;
    lock.Lock();
    if (gone) break;
  }
  log::Warnln("PID", pid, "disappeared, exiting in",
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts_.exitDelay).count()), "seconds");
  if (stopMu_.WaitUntil(stopCv_, std::chrono::steady_clock::now() + opts_.exitDelay, stopped)) return;
  // The handler is supplied through the options and may not return, as the default one does not,
  // so the lock is given up first.
  lock.Unlock();
  opts_.onProcessGone();
}

NetNamespaceJoin& ProcessNetNamespace() {
  // Deliberately never destroyed: capture threads may still hold the
  // namespace while the process exits.
  static NetNamespaceJoin* join = new NetNamespaceJoin();
  return *join;
}

bool SetupNetNamespace(const std::optional<Bindings>& bindings) {
  auto status = ProcessNetNamespace().Setup(bindings, SystemProcContext());
  // Join reports this code for a second, different process. Other failures only make the result
  // false and leave the decision to the caller.
  if (status.code() == core::Code::kInternal) log::Fatalln(status.message());
  return status.ok();
}

ReleaseFunc SetDefaultNetNamespace() { return ProcessNetNamespace().Enter(); }

}  // namespace qz::host
