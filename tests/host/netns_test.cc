/*
 * Checks how processes in containers are found through /proc and how a thread enters their network
 * namespace. The parsing tests feed hand-written release strings, addresses and socket tables to
 * single functions. FakeProc then builds a small /proc tree in a temporary directory, so that
 * container names, listening sockets and bindings can be traced from environ, cgroup, net/tcp and
 * fd entries up to a list of PIDs. RealNamespace forks a child into a namespace of its own and
 * runs the same search, the join and the watch for its exit against the live kernel; it needs root
 * and is skipped otherwise.
 */
#include "host/netns.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/sysinfo.h"
#include "support/testsupport.h"

namespace qz::host {
namespace {

namespace fs = std::filesystem;

using qz::testing::WriteFile;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row. The inode is the tenth blank-separated field, and every row carries slot
// number 0, so rows are told apart by address, state and inode alone.
std::string tcpLine(const std::string& local, const std::string& state, unsigned long inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000   999        0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// The threshold is 3.0.0. A pre-release sorts below its release, so 3.0.0-rc1 fails, while
// 5.15.0-91-generic passes because its numbers are already higher. Missing parts count as zero,
// and a leading v or a trailing newline is tolerated; text that is no version, or a number too
// large to hold, means no support.
TEST(KernelSupportsNamespaces, FromTheRelease) {
  struct Case {
    const char* release;
    bool want;
  } cases[] = {
      {"2.6.32-754.el6.x86_64", false}, {"3.0.0", true},   {"3.0", true},  {"3", true},
      {"3.0.0-rc1", false},              {"2.99.99", false}, {"3.10.0-1160.el7.x86_64", true},
      {"5.15.0-91-generic", true},       {"6.18.44-fc-v1782\n", true}, {"v4.1", true},
      {"4.1+build", true},               {"", false},        {"linux", false}, {"5.x", false},
      {"99999999999999999999999.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KernelSupportsNamespaces(c.release), c.want) << c.release;
}

TEST(OwnNetNamespace, OldKernelTurnsSupportOff) {
  testing::TempDir dir;
  // The namespace file exists from the start, so the 0 below can come only from the old release.
  WriteFile(dir.File("1/ns/net"), "");
  WriteFile(dir.File("sys/kernel/osrelease"), "2.6.32-754.el6.x86_64\n");
  EXPECT_EQ(ownNetNamespace(dir.path()), 0u);
  // An own namespace of 0 is the mark for no support: name and binding lookups given such a
  // context fail without a result.
  ProcContext ctx{dir.path(), ownNetNamespace(dir.path())};
  auto name = getContainerName(1, ctx);
  EXPECT_EQ(name.message(), "no NS support");
  EXPECT_FALSE(getProcessBindingsNS(1, true, false, ctx).has_value());

  // The same directory now gives another answer, so the release has to be read again on each call.
  WriteFile(dir.File("sys/kernel/osrelease"), "5.15.0-91-generic\n");
  EXPECT_EQ(ownNetNamespace(dir.path()), getNetNamespaceInode(1, dir.path()));
  EXPECT_NE(ownNetNamespace(dir.path()), 0u);
  // PID 2 has no directory here; an inode that cannot be read is reported as 0.
  EXPECT_EQ(getNetNamespaceInode(2, dir.path()), 0u);
}

TEST(ParseAddrFromProc, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: none
  } cases[] = {
      {"0100007F:6989", "127.0.0.1:27017"},
      {"0500000A:0050", "10.0.0.5:80"},
      {"00000000:0000", "0.0.0.0:0"},
      {"0100007f:ffff", "127.0.0.1:65535"},
      {"00000000000000000000000001000000:6989", "[::1]:27017"},
      {"000080FE000000000000000001000000:6989", "[fe80::1]:27017"},
      {"0000000000000000FFFF00000100007F:6989", "127.0.0.1:27017"},  // IPv4-mapped
      {"0100007F:6989:1", nullptr},
      {"0100007F", nullptr},
      {"0100007F:", nullptr},
      {":6989", nullptr},
      {"100007F:6989", nullptr},     // 7 digits
      {"0100007G:6989", nullptr},
      {"0100007F:10000", nullptr},   // beyond 16 bits
      {"0100007F:-1", nullptr},
      {"0100007F:69 9", nullptr},
      {"010000007F:6989", nullptr},  // 5 bytes
  };
  for (const auto& c : cases) {
    auto a = parseAddrFromProc(c.in);
    if (!c.want) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.want) << c.in;
  }
}

TEST(GetSocketsData, SkipsWhatDoesNotParse) {
  testing::TempDir dir;
  const std::string path = dir.File("tcp");
  WriteFile(path, std::string(kTcpHeader) + tcpLine("0100007F:6989", "0A", 11) +
                      "\n"
                      "0 0\n"
                      "   1: 0100007F:6989 00000000:0000\n"  // cut short
                      "\x01\xff garbage \xfe\n" +
                      tcpLine("ZZZZ:QQ", "0A", 12) +  // kept: the address is judged later
                      tcpLine("0500000A:0050", "01", 13) + "   2: 0500000A:0050 0000");  // cut short at the end
  // Only the rows with inodes 11, 12 and 13 survive; a broken row is dropped without ending the
  // read, so the rows after it still count.
  auto lines = getSocketsData(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].local, "0100007F:6989");
  EXPECT_EQ(lines[0].state, "0A");
  EXPECT_EQ(lines[0].inode, "11");
  EXPECT_EQ(lines[1].local, "ZZZZ:QQ");
  EXPECT_EQ(lines[2].state, "01");

  // A missing file gives an empty list, just as a table without rows does.
  EXPECT_TRUE(getSocketsData(dir.File("none")).empty());
  WriteFile(dir.File("headeronly"), kTcpHeader);
  EXPECT_TRUE(getSocketsData(dir.File("headeronly")).empty());
}

TEST(GetSocketsData, HugeTableIsReadUpToTheCap) {
  testing::TempDir dir;
  const std::string path = dir.File("tcp");
  const std::string line = tcpLine("0100007F:6989", "01", 123456);
  // The division gives about as many rows as fit under the cap; the 20000 added rows are certain
  // to run past it.
  const std::size_t total = kTcpTableCap / line.size() + 20000;
  {
    std::ofstream out(path, std::ios::binary);
    out << kTcpHeader;
    for (std::size_t i = 0; i < total; ++i) out << line;
  }
  auto lines = getSocketsData(path);
  EXPECT_LT(lines.size(), total);
  // About total - 20000 rows should be read, so this bound leaves some 10000 rows of slack for the
  // header and for rounding.
  EXPECT_GT(lines.size(), total - 30000);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().inode, "123456");  // the cut line is not taken half
}

// A fake /proc: PID 1 in the agent's namespace, and processes placed in
// namespaces by sharing their ns/net file.
class FakeProc : public ::testing::Test {
 protected:
  // Both files must be written before ownNetNamespace reads them. Without them the context would
  // hold 0 and the lookups would all fail for lack of namespace support.
  void SetUp() override {
    WriteFile(root("sys/kernel/osrelease"), "5.15.0-91-generic\n");
    WriteFile(root("1/ns/net"), "");
    ctx_ = ProcContext{dir_.path(), ownNetNamespace(dir_.path())};
    ASSERT_NE(ctx_.ownNetNs, 0u);
  }
  std::string root(const std::string& rel) const { return dir_.File(rel); }
  std::string pid(int p, const std::string& rel) const { return root(std::to_string(p) + "/" + rel); }

  // nsOf: 0 for a namespace of its own, else the PID whose namespace it shares.
  void process(int p, int nsOf, const std::string& environ, const std::string& tcp, const std::string& tcp6,
               const std::vector<std::string>& fds) {
    // create_hard_link does not create parent directories, so the ns directory has to exist first.
    fs::create_directories(pid(p, "ns"));
    if (nsOf == 0) {
      WriteFile(pid(p, "ns/net"), "");
    } else {
      // A hard link has the inode of its target, and namespaces are compared by that inode. The
      // process named by nsOf must therefore have been created earlier.
      fs::create_hard_link(pid(nsOf, "ns/net"), pid(p, "ns/net"));
    }
    if (!environ.empty()) WriteFile(pid(p, "environ"), environ);
    WriteFile(pid(p, "net/tcp"), kTcpHeader + tcp);
    WriteFile(pid(p, "net/tcp6"), kTcpHeader + tcp6);
    fs::create_directories(pid(p, "fd"));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // The links dangle on purpose: as in a real /proc, the text of the target, such as
      // socket:[100], is what identifies the socket. Numbering starts at 3, after the standard
      // streams.
      fs::create_symlink(fds[i], pid(p, "fd/" + std::to_string(i + 3)));
    }
  }

  testing::TempDir dir_;
  ProcContext ctx_;
};

// The name is looked for in HOSTNAME first, then in a docker cgroup path, then in an lxc one. A
// source that fails passes on to the next, as with web-1, which is no container id; if all fail,
// their reasons are joined in that order. The explicit string lengths keep the embedded NUL bytes,
// at which a plain C string would end.
TEST_F(FakeProc, ContainerNames) {
  // 12 + 52 characters make the 64 a docker id must have; the name keeps the first 12.
  const std::string id = "0a1b2c3d4e5f" + std::string(52, '7');
  struct Case {
    const char* label;
    std::string environ;  // "-": no file
    std::string cgroup;   // "-": no file
    std::string want;     // name, or "!" + the failure text
  } cases[] = {
      {"host name", std::string("PATH=/bin\0HOSTNAME=0A1B2C3D4E5F\0", 31), "-", "HN=0a1b2c3d4e5f"},
      {"host name trimmed", std::string("HOSTNAME= 0a1b2c3d4e5f \0", 24), "-", "HN=0a1b2c3d4e5f"},
      {"docker", std::string("HOSTNAME=web-1\0", 15), "12:cpu:/x\n4:devices:/docker/" + id + "\n", "HN=0a1b2c3d4e5f"},
      {"lxc", "-", "4:devices:/lxc/web01/system.slice/mongod.service\n", "LX=web01"},
      {"nothing", "-", "-", "!environ not found; cgroup not found"},
      {"no HOSTNAME", std::string("A=1\0", 4), "0::/\n",
       "!environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"bad host name", std::string("HOSTNAME=0a1b2c3d4e5\0", 21), "0::/\n",
       "!invalid environ.HOSTNAME 0a1b2c3d4e5; /docker/ not found; /lxc/ not found"},
      {"docker short id", "-", "4:devices:/docker/abc\n", "!environ not found; docker id expected len 64: abc; /lxc/ not found"},
      {"docker bad hex", "-", "4:devices:/docker/" + std::string(63, 'a') + "g\n",
       "!environ not found; docker id invalid hex: " + std::string(63, 'a') + "g; /lxc/ not found"},
      {"docker no EOL", "-", "4:devices:/docker/" + id, "!environ not found; docker parse EOL; /lxc/ not found"},
      {"docker no LN", "-", "x:devices:/docker/" + id + "\n", "!environ not found; docker parse LN; /lxc/ not found"},
      {"docker at 0", "-", ":devices:/docker/" + id + "\n", "!environ not found; /docker/ not found; /lxc/ not found"},
      {"lxc local name", "-", "4:devices:/lxc/LocalHost/system.slice/x\n",
       "!environ not found; /docker/ not found; lxc invalid id: LocalHost suffix: LocalHost/system.slice/x"},
      {"lxc odd name", "-", "4:devices:/lxc/a=b/system.slice/x\n",
       "!environ not found; /docker/ not found; lxc invalid id: a=b suffix: a=b/system.slice/x"},
      {"lxc no slash", "-", "4:devices:/lxc/web\n",
       "!environ not found; /docker/ not found; lxc parse no '/' suffix: web"},
      {"lxc other slice", "-", "4:devices:/lxc/web/user.slice\n",
       "!environ not found; /docker/ not found; lxc invalid suffix: web/user.slice"},
  };
  int p = 100;
  for (const auto& c : cases) {
    // Each case gets a PID of its own, from 101 on, so files of an earlier case cannot leak into a
    // later one.
    ++p;
    // The directory exists even when both files are left out, which separates a missing file from
    // one without a match.
    fs::create_directories(pid(p, ""));
    if (c.environ != "-") WriteFile(pid(p, "environ"), c.environ);
    if (c.cgroup != "-") WriteFile(pid(p, "cgroup"), c.cgroup);
    auto name = getContainerName(p, ctx_);
    if (c.want[0] == '!') {
      EXPECT_FALSE(name.ok()) << c.label;
      EXPECT_EQ(name.message(), c.want.substr(1)) << c.label;
    } else {
      ASSERT_TRUE(name.ok()) << c.label << ": " << name.message();
      EXPECT_EQ(*name, c.want) << c.label;
    }
  }
}

// A socket is returned when its row is in state 0A, its address parses, and a descriptor of the
// process names its inode. Inode 100 is held twice but returned once; 103 stands in two rows and
// is dropped, since it cannot be told which address is meant.
TEST_F(FakeProc, ListenSocketsThroughDescriptors) {
  process(10, 0, "",
          tcpLine("0100007F:6989", "0A", 100) +   // listening, held
              tcpLine("0500000A:6989", "01", 101) +  // established
              tcpLine("0600000A:6989", "0A", 102) +  // listening, not held
              tcpLine("0700000A:6989", "0A", 103) + tcpLine("0800000A:6989", "0A", 103) +  // ambiguous
              tcpLine("XYZ:6989", "0A", 104),                                               // unparsable
          tcpLine("00000000000000000000000001000000:6989", "0A", 200),
          {"/dev/null", "socket:[200]", "socket:[101]", "socket:[100]", "socket:[100]", "socket:[103]",
           "socket:[104]", "socket:[]", "pipe:[100]", "socket:[10x]"});
  auto listen = getListenSockets(10, dir_.path());
  std::vector<std::string> inodes;
  for (const auto& s : listen) inodes.push_back(s.inode);
  // Sorted because the order of the result is not part of what is checked.
  std::sort(inodes.begin(), inodes.end());
  EXPECT_EQ(inodes, (std::vector<std::string>{"100", "200"}));
  EXPECT_TRUE(getListenSockets(11, dir_.path()).empty());  // no such process
}

// A server's addresses, listed in full on the command line, match whatever
// order its sockets have among its descriptors.
TEST_F(FakeProc, AllOfAServersAddressesMatchInAnyOrder) {
  const std::string host = std::string("HOSTNAME=0f0e0d0c0b0a\0", 22);
  process(60, 0, host, tcpLine("020011AC:6989", "0A", 600) + tcpLine("0100007F:6989", "0A", 601), "",
          {"socket:[600]", "socket:[601]"});
  // A name that is not a number, as the real /proc has; the scan for PIDs has to pass over it.
  fs::create_directories(root("self"));
  auto want = ParseBindings("HN=0f0e0d0c0b0a@(172.17.0.2:27017,127.0.0.1:27017)", true);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(getBindingsPIDs(want, false, false, ctx_), std::vector<std::uint64_t>{60});
  EXPECT_EQ(getBindingsPIDs(want, true, false, ctx_), std::vector<std::uint64_t>{60});
}

TEST_F(FakeProc, BindingsOfContainerProcesses) {
  const std::string host = std::string("HOSTNAME=0a1b2c3d4e5f\0", 22);
  const std::string listen = tcpLine("0100007F:6989", "0A", 500);
  // In the agent's own namespace: never a container binding.
  process(20, 1, host, listen, "", {"socket:[500]"});
  // A container listening on two addresses, and a second process in it.
  process(30, 0, host, listen, tcpLine("00000000000000000000000001000000:6989", "0A", 501),
          {"socket:[500]", "socket:[501]"});
  process(31, 30, host, listen, "", {"socket:[500]"});
  // Another container without a name.
  process(40, 0, "", listen, "", {"socket:[500]"});
  // A process gone mid-scan: its directory is empty.
  fs::create_directories(root("50"));
  fs::create_directories(root("self"));

  // None of the three yields a binding: 20 shares the namespace of PID 1, 40 has no container
  // name, and 50 has no files to read.
  EXPECT_FALSE(getProcessBindingsNS(20, true, false, ctx_).has_value());
  EXPECT_FALSE(getProcessBindingsNS(40, true, false, ctx_).has_value());
  EXPECT_FALSE(getProcessBindingsNS(50, true, false, ctx_).has_value());
  auto b = getProcessBindingsNS(30, true, false, ctx_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->String(), "HN=0a1b2c3d4e5f@(127.0.0.1:27017,[::1]:27017)");

  auto want = ParseBindings("HN=0a1b2c3d4e5f@(127.0.0.1:27017)", false);
  auto pids = getBindingsPIDs(want, true, false, ctx_);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint64_t>{30, 31}));
  // With the second argument false the address sets must be equal. Process 30 also listens on
  // [::1], so only 31 matches; with true, as above, it is enough that the wanted address is among
  // those found.
  EXPECT_EQ(getBindingsPIDs(want, false, false, ctx_), std::vector<std::uint64_t>{31});
  EXPECT_TRUE(getBindingsPIDs(ParseBindings("HN=0a1b2c3d4e5f@(10.0.0.9:27017)", false), true, false, ctx_).empty());

  // Setup needs exactly one process.
  NetNamespaceJoin::Options opts;
  opts.procRoot = dir_.path();
  NetNamespaceJoin join(opts);
  // Setup matches in the looser way: it finds both 30 and 31 and refuses to choose. Equal sets
  // would have left 31 alone.
  EXPECT_EQ(join.Setup(want, ctx_).code(), core::Code::kFailedPrecondition);
  EXPECT_EQ(join.Setup(ParseBindings("HN=ffffffffffff@(127.0.0.1:27017)", false), ctx_).code(),
            core::Code::kNotFound);
  // Bindings without a container name, or no bindings at all, call for no join: Setup succeeds and
  // the joined PID stays 0.
  EXPECT_TRUE(join.Setup(ParseBindings("127.0.0.1:27017", false), ctx_).ok());
  EXPECT_TRUE(join.Setup(std::nullopt, ctx_).ok());
  EXPECT_EQ(join.JoinedPid(), 0u);
  auto release = join.Enter();  // nothing joined: the thread stays
  release();
}

// A process in a network namespace of its own (as a container would be),
// listening on 0.0.0.0:27017 with a container-like host name.
class RealNamespace : public ::testing::Test {
 protected:
  void TearDown() override { stopChild(); }
  // Can be called twice: the test stops the child itself and TearDown runs afterwards. Waiting for
  // the child also reaps it; a zombie would keep its /proc entry.
  void stopChild() {
    // The guard matters, since kill with -1 signals every process the caller may signal, and with
    // 0 its whole process group.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
  }
  // Reads thread-self rather than self, because entering a namespace moves only the calling
  // thread. Returns 0 if the file cannot be read.
  static std::uint64_t threadNs() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
  }

  pid_t child_ = -1;
};

// Exit status by which the child reports that unshare was refused. It differs from 78 and 79, so
// the parent can skip the test for this and fail it for the others.
constexpr int kNoUnshare = 77;

TEST_F(RealNamespace, FoundAndJoinedOnADedicatedThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  child_ = ::fork();
  ASSERT_GE(child_, 0);
  if (child_ == 0) {
    // Only system calls between fork and exec.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoUnshare);
    // Opened without the close-on-exec flag, so the listening socket survives execve and stays
    // among the descriptors of sleep.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, which leaves the address at 0.0.0.0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(27017);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) ::_exit(78);
    // Writable arrays, as execve takes pointers to non-const char. The one environment entry
    // becomes the environ file of the child, from which its container name is read.
    char arg0[] = "sleep", arg1[] = "600", env0[] = "HOSTNAME=0123456789ab";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {env0, nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(79);
  }
  const std::uint64_t before = threadNs();
  ASSERT_NE(before, 0u);
  // The namespace of this thread stands for the agent's own, so the child's counts as foreign.
  const ProcContext ctx{"/proc", before};
  const auto want = ParseBindings("HN=0123456789ab@(0.0.0.0:27017)", false);
  int status = 0;
  bool exited = false;
  // Ready once its table shows the listener and exec has set its environment.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // WNOHANG gives 0 while the child runs. If it has ended, the assignment also returns true and
    // stops the wait at once instead of letting it time out.
    if (::waitpid(child_, &status, WNOHANG) == child_) return exited = true;
    return Contains(getProcessBindingsNS(static_cast<std::uint64_t>(child_), true, false, ctx), want);
  }));
  if (exited) {
    // Already reaped above, so TearDown must not signal a PID that may since belong to another
    // process.
    child_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoUnshare) GTEST_SKIP() << "no CAP_SYS_ADMIN";
    FAIL() << "child ended with status " << status;
  }
  const std::uint64_t childNs = getNetNamespaceInode(static_cast<std::uint64_t>(child_));
  ASSERT_NE(childNs, before);

  // Atomic because the callback may run on another thread than the one that polls it. Declared
  // before join, so it outlives the object whose callback writes to it.
  std::atomic<bool> gone{false};
  NetNamespaceJoin::Options opts;
  opts.watchPeriod = std::chrono::milliseconds(20);
  opts.exitDelay = std::chrono::milliseconds(0);
  opts.onProcessGone = [&] { gone = true; };
  NetNamespaceJoin join(opts);
  auto st = join.Setup(want, ctx);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(join.JoinedPid(), static_cast<std::uint64_t>(child_));
  EXPECT_EQ(threadNs(), before);  // the caller's thread did not move
  // Joining the same PID again is accepted; a different one is refused while the first is joined,
  // and so is PID 0.
  EXPECT_TRUE(join.Join(static_cast<std::uint64_t>(child_), false).ok());  // the same one again
  EXPECT_EQ(join.Join(static_cast<std::uint64_t>(::getpid()), false).code(), core::Code::kInternal);
  EXPECT_EQ(join.Join(0, false).code(), core::Code::kFailedPrecondition);

  // Plain variables are enough: the thread writes them, and they are read only after its join.
  std::uint64_t inside = 0, after = 0;
  bool sawListener = false;
  std::thread([&] {
    // Moves this thread alone into the child's namespace until release is called.
    auto release = join.Enter();
    inside = threadNs();
    for (const auto& s : getSocketsData("/proc/thread-self/net/tcp")) {
      sawListener |= s.local == "00000000:6989" && s.state == "0A";
    }
    release();
    after = threadNs();
  }).join();
  EXPECT_EQ(inside, childNs);
  EXPECT_TRUE(sawListener);
  EXPECT_EQ(after, before);

  // Checked before the child is stopped, so that the later true can come only from its end.
  EXPECT_FALSE(gone.load());
  stopChild();
  EXPECT_TRUE(testing::WaitUntil([&] { return gone.load(); }));
}

}  // namespace
}  // namespace qz::host
