/*
 * Checks the capture handle first on files and pipes with made-up frames, then on real loopback
 * traffic. In the file tests a PcapWriter lays down the frames, OpenOffline opens them, and the
 * loop passes the decoded packets to a Collector, whose contents are compared together with the
 * handle's counters. The live tests run themselves again in a private network namespace, where
 * those that need traffic make it with ordinary sockets. Where the loop has a thread of its own,
 * the test waits on the Collector, calls BreakLoop and joins before it reads the packets without a
 * lock.
 */
#include "capture/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.h"
#include "pcapgen.h"
#include "support/testsupport.h"
#include "tcp/sniffer.h"

namespace qz::capture {
namespace {

using ::testing::HasSubstr;
using pcapgen::Frame;
using pcapgen::Link;
using pcapgen::PcapWriter;
using namespace std::chrono_literals;

// Copies payload bytes into a string, so they can be compared with a literal.
std::string S(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A frame from client to server with no payload. Tests use it as it is, change single fields, or
// give it to a TcpFlow as the pattern for a whole connection.
Frame Client(Link link = Link::kEthernet, std::uint16_t serverPort = 27017) {
  Frame f;
  f.link = link;
  f.src = "10.0.0.1";
  f.dst = "10.0.0.2";
  f.srcPort = 5000;
  f.dstPort = serverPort;
  return f;
}

// Collects owning copies of the packets a loop delivers.
struct Collector {
  // Guards packets while a loop may still add to it. Tests read the vector directly only once the
  // loop has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TcpPacket> packets;

  // The callback points at this Collector, which must outlive the loop. A stopAfter of 0 never
  // asks the loop to stop; with 2 the callback returns false for the first packet and true for the
  // second.
  Pcap::LoopCallback Callback(int stopAfter = 0) {
    return [this, stopAfter](TcpPacket& p) {
      std::lock_guard<std::mutex> lk(mu);
      packets.push_back(p.Save());
      cv.notify_all();
      return stopAfter > 0 && static_cast<int>(packets.size()) >= stopAfter;
    };
  }
  // Counts all packets since the start, not just new ones, and returns false if the time runs out
  // first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return packets.size() >= n; });
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return packets.size();
  }
};

class PcapFileTest : public ::testing::Test {
 protected:
  // The setting holds for the whole process and is not put back afterwards.
  void SetUp() override {
    // A pipe reader that went away must fail the write, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A failed write is recorded as a test failure, but the path is still returned, so opening it
  // gives a second message.
  std::string Write(const PcapWriter& w, const std::string& name = "cap.pcap") {
    std::string path = dir_.File(name);
    EXPECT_TRUE(w.WriteFile(path));
    return path;
  }
  qz::testing::TempDir dir_;
};

TEST_F(PcapFileTest, ReadsAFile) {
  PcapWriter w(pcapgen::kDltEthernet);
  pcapgen::TcpFlow flow(Client());
  for (const auto& f : flow.Handshake()) w.Add(f);
  w.Add(flow.ClientData("ping"));
  w.Add(flow.ServerData("pong!"));
  for (const auto& f : flow.Close()) w.Add(f);
  const std::string path = Write(w);

  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();
  EXPECT_EQ(p->FileName, path);
  EXPECT_EQ(p->Snaplen, 65535);
  EXPECT_EQ(p->Datalink(), pcapgen::kDltEthernet);

  Collector c;
  // A count of 0 sets no limit: the loop runs to the end of the file.
  p->LoopWithCallbackAllocless(0, c.Callback());
  // Three frames of the handshake, one each way with data, and three to close: 3 + 2 + 3 = 8. The
  // data frames are therefore at index 3 and 4.
  ASSERT_EQ(c.packets.size(), 8u);
  EXPECT_EQ(c.packets[0].Flags, kTcpSyn);
  EXPECT_EQ(c.packets[1].Flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(c.packets[1].GetSrc(), "10.0.0.2:27017");
  EXPECT_EQ(S(c.packets[3].Payload), "ping");
  EXPECT_EQ(c.packets[3].GetDst(), "10.0.0.2:27017");
  EXPECT_EQ(S(c.packets[4].Payload), "pong!");
  // The reply acknowledges the four bytes of "ping".
  EXPECT_EQ(c.packets[4].AckSeq, c.packets[3].Seq + 4);
  // Record stamps, 1 ms apart.
  EXPECT_EQ(c.packets[1].Timestamp - c.packets[0].Timestamp, 1ms);
  // The time comes from the record in the file, not from the moment it was read.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.packets[0].Timestamp.time_since_epoch()).count(),
            1700000000);

  Stat s = p->Counters();
  EXPECT_EQ(s.Captured, 8u);
  EXPECT_TRUE(s.DecodeErr.empty());
  // libpcap keeps no statistics for capture files; its error comes back.
  auto st = p->Getstats();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.message(), HasSubstr("savefile"));
}

// Seven frames go in and two come out as packets. The other five each add to one of the error
// counts.
TEST_F(PcapFileTest, CountsFramesAndDecodeErrors) {
  PcapWriter w(pcapgen::kDltLinuxSll, 128);
  Frame good = Client(Link::kLinuxSll);
  good.payload = {'a'};
  Frame good6 = good;
  good6.src = "fd00::1";
  good6.dst = "fd00::2";
  Frame udp = good;
  udp.transport = pcapgen::Transport::kUdp;
  Frame arp = good;
  arp.netType = 0x0806;
  Frame hop = good6;
  // TCP behind an IPv6 extension header is not decoded; this frame ends up under "invip6".
  hop.ipv6Ext = {{pcapgen::kIpv6HopByHop, 8}};
  Frame big = good;
  big.payload.assign(500, 'x');  // cut by the 128-byte snapshot length

  w.Add(good);
  w.Add(udp);
  w.Add(arp);
  w.Add(good6);
  w.Add(hop);
  w.Add(big);
  const auto goodBytes = pcapgen::Build(good);
  // All bytes of a good frame are there, but the record claims ten more on the wire. The frame
  // counts as cut short for that alone.
  w.Add(goodBytes, 1700000001, 0, static_cast<std::uint32_t>(goodBytes.size() + 10));  // frame longer than kept

  auto opened = Pcap::OpenOffline(Write(w));
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();
  EXPECT_EQ(p->Snaplen, 128);
  EXPECT_EQ(p->Datalink(), pcapgen::kDltLinuxSll);

  Collector c;
  p->LoopWithCallbackAllocless(0, c.Callback());
  ASSERT_EQ(c.packets.size(), 2u);
  EXPECT_TRUE(c.packets[0].IsIPv4);
  EXPECT_FALSE(c.packets[1].IsIPv4);

  Stat s = p->Counters();
  // Captured includes the frames that could not be decoded: 2 packets + 5 errors = 7.
  EXPECT_EQ(s.Captured, 7u);
  // The UDP frame gives "invip4", the ARP frame "sll", the one with the hop-by-hop header
  // "invip6". The frame cut at 128 bytes and the one that claims ten more both give "short".
  const std::map<std::string, std::uint32_t> want = {{"invip4", 1}, {"sll", 1}, {"invip6", 1}, {"short", 2}};
  EXPECT_EQ(s.DecodeErr, want);
  EXPECT_EQ(p->PacketCount(), 7u);
  EXPECT_EQ(p->DecodeErrors(kDecodeShort), 2u);
  // Success is not kept as an error count, although two frames were decoded.
  EXPECT_EQ(p->DecodeErrors(kDecodeOk), 0u);
}

TEST_F(PcapFileTest, Filters) {
  PcapWriter w(pcapgen::kDltEthernet);
  // Two of the five frames go to port 27017, so a filter that is not applied would give 5 instead
  // of 2.
  for (std::uint16_t port : {27017, 6000, 27017, 6000, 6000}) {
    Frame f = Client(Link::kEthernet, port);
    f.payload = {'q'};
    w.Add(f);
  }
  auto opened = Pcap::OpenOffline(Write(w));
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();

  auto n = p->Setfilter("tcp port 27017");
  ASSERT_TRUE(n) << n.message();
  EXPECT_GT(n.value(), 0u);
  EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp port 27017"});

  // A filter that does not compile must leave the earlier one alone, both in the list and in what
  // the loop lets through.
  auto bad = p->Setfilter("tcp port");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.message(), HasSubstr("syntax error"));
  EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp port 27017"});

  // The compiled filter is the one in force: only its frames are counted.
  Collector c;
  p->LoopWithCallbackAllocless(0, c.Callback());
  ASSERT_EQ(c.packets.size(), 2u);
  for (const auto& pkt : c.packets) EXPECT_EQ(pkt.Dest, 27017);
  EXPECT_EQ(p->Counters().Captured, 2u);
}

TEST_F(PcapFileTest, EmptyFileEndsTheLoopAtOnce) {
  PcapWriter w(pcapgen::kDltEthernet);
  // No record was added, so the file consists of its header alone, which is still a valid capture.
  auto opened = Pcap::OpenOffline(Write(w));
  ASSERT_TRUE(opened) << opened.message();
  Collector c;
  const auto start = std::chrono::steady_clock::now();
  opened.value()->LoopWithCallbackAllocless(0, c.Callback());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // no wait for more records
  EXPECT_EQ(c.packets.size(), 0u);
  EXPECT_EQ(opened.value()->Counters().Captured, 0u);
}

TEST_F(PcapFileTest, CallbackReturningTrueStopsTheLoop) {
  PcapWriter w(pcapgen::kDltEthernet);
  for (int i = 0; i < 5; ++i) w.Add(Client());
  auto opened = Pcap::OpenOffline(Write(w));
  ASSERT_TRUE(opened) << opened.message();
  Collector c;
  opened.value()->LoopWithCallbackAllocless(0, c.Callback(/*stopAfter=*/2));
  EXPECT_EQ(c.packets.size(), 2u);
  // The loop stops right at the packet whose callback returned true; the three frames after it are
  // not counted.
  EXPECT_EQ(opened.value()->Counters().Captured, 2u);
}

TEST_F(PcapFileTest, LoopCount) {
  PcapWriter w(pcapgen::kDltEthernet);
  for (int i = 0; i < 5; ++i) w.Add(Client());
  auto opened = Pcap::OpenOffline(Write(w));
  ASSERT_TRUE(opened) << opened.message();
  Collector c;
  // Here the count ends the loop after 3 of the 5 frames, while the callback never asks for a
  // stop.
  opened.value()->LoopWithCallbackAllocless(3, c.Callback());
  EXPECT_EQ(c.packets.size(), 3u);
}

TEST_F(PcapFileTest, CloseTwice) {
  PcapWriter w(pcapgen::kDltEthernet);
  w.Add(Client());
  auto opened = Pcap::OpenOffline(Write(w));
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();
  p->Close();
  p->Close();
  // A closed handle answers with errors and runs no loop.
  EXPECT_EQ(p->Datalink(), pcapgen::kDltEthernet);
  EXPECT_FALSE(p->Getstats());
  EXPECT_FALSE(p->Setfilter("tcp"));
  EXPECT_TRUE(p->Filters.empty());
  Collector c;
  p->LoopWithCallbackAllocless(0, c.Callback());
  EXPECT_EQ(c.packets.size(), 0u);
  // Asking a closed handle to stop must simply return.
  p->BreakLoop();
}

TEST_F(PcapFileTest, OpenErrors) {
  auto missing = Pcap::OpenOffline(dir_.File("missing.pcap"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.message(), HasSubstr("No such file"));

  const std::string junk = dir_.File("junk.pcap");
  {
    FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a capture file at all", f);
    std::fclose(f);
  }
  auto bad = Pcap::OpenOffline(junk);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.message().empty());

  // Neither a path nor a usable descriptor.
  EXPECT_FALSE(Pcap::OpenOffline("", -1));

  // A stream that ends before its header is complete.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four of the 24 bytes of a capture file header. The write end is closed next, so the reader
  // meets the end of the stream instead of waiting for the rest.
  ASSERT_EQ(::write(fds[1], "\xd4\xc3\xb2\xa1", 4), 4);
  ::close(fds[1]);
  auto truncated = Pcap::OpenOffline("", fds[0]);
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(truncated.message().empty());
}

TEST_F(PcapFileTest, ReadsAStreamFromAPipe) {
  // A non-blocking read end, as a pipe may be handed over: the handle must
  // switch it to blocking or the late header would be a read error.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const int readFd = fds[0], writeFd = fds[1];

  PcapWriter w(pcapgen::kDltLinuxSll, 4096);
  pcapgen::TcpFlow flow(Client(Link::kLinuxSll));
  // Writing needs its own thread, because opening the stream already reads the header: on one
  // thread the open would wait for bytes that nobody sends.
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    pcapgen::WriteAll(writeFd, w.Header());
    std::int64_t sec = 1700000000;
    for (const auto& f : flow.Handshake()) {
      std::this_thread::sleep_for(10ms);
      pcapgen::WriteAll(writeFd, w.Record(pcapgen::Build(f), sec++, 0));
    }
    pcapgen::WriteAll(writeFd, w.Record(pcapgen::Build(flow.ClientData("over the pipe")), sec++, 0));
    ::close(writeFd);
  });

  auto opened = Pcap::OpenOffline("", readFd);
  // A failed assertion returns from the test, and destroying a thread that is still joinable would
  // end the whole process. The writer is therefore joined first.
  if (!opened) writer.join();
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();
  EXPECT_TRUE(p->FileName.empty());
  EXPECT_EQ(p->Snaplen, 4096);
  EXPECT_EQ(p->Datalink(), pcapgen::kDltLinuxSll);
  EXPECT_EQ(::fcntl(readFd, F_GETFL) & O_NONBLOCK, 0);

  Collector c;
  p->LoopWithCallbackAllocless(0, c.Callback());  // ends when the writer closes
  writer.join();
  // Three frames of the handshake and the one with data.
  ASSERT_EQ(c.packets.size(), 4u);
  EXPECT_EQ(S(c.packets[3].Payload), "over the pipe");
  EXPECT_EQ(p->Counters().Captured, 4u);

  // The handle owns the descriptor.
  p->Close();
  // fcntl fails on a descriptor that is closed. This is checked straight after Close, before
  // another open could be given the same number.
  EXPECT_EQ(::fcntl(readFd, F_GETFD), -1);
}

TEST_F(PcapFileTest, BreakLoopFromAnotherThreadOnAnOpenPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int readFd = fds[0], writeFd = fds[1];
  PcapWriter w(pcapgen::kDltEthernet);
  const auto frame = pcapgen::Build(Client());
  // The header and two records go in before anything reads. They are small enough for the pipe's
  // buffer, so these writes do not block.
  ASSERT_TRUE(pcapgen::WriteAll(writeFd, w.Header()));
  ASSERT_TRUE(pcapgen::WriteAll(writeFd, w.Record(frame, 1700000000, 0)));
  ASSERT_TRUE(pcapgen::WriteAll(writeFd, w.Record(frame, 1700000000, 1)));

  auto opened = Pcap::OpenOffline("", readFd);
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();
  Collector c;
  // Lets the test wait for the loop's end with a time limit, which join does not offer.
  std::promise<void> ended;
  auto endedFuture = ended.get_future();
  std::thread loop([&] {
    p->LoopWithCallbackAllocless(0, c.Callback());
    ended.set_value();
  });

  // Two packets show that the loop is running and has used up what was written, so it is about to
  // wait on an empty pipe.
  ASSERT_TRUE(c.WaitFor(2));
  p->BreakLoop();
  // The request is made from a task of its own, and libpcap looks at it only
  // between records: a loop blocked reading the open pipe stops after the
  // next record that follows the request. Keep records coming (the pipe
  // stays open) until it does.
  bool stopped = false;
  // At most 200 records with a wait of 50 ms after each, about 10 seconds, before the test gives
  // up.
  for (int i = 0; i < 200 && !stopped; ++i) {
    ASSERT_TRUE(pcapgen::WriteAll(writeFd, w.Record(frame, 1700000001, static_cast<std::uint32_t>(i))));
    stopped = endedFuture.wait_for(50ms) == std::future_status::ready;
  }
  if (!stopped) ::close(writeFd);  // unblock the loop before failing
  // Joined before the assertion, since returning with a joinable thread would end the process.
  loop.join();
  ASSERT_TRUE(stopped) << "the loop did not stop after BreakLoop";
  // A record every 50 ms: a few seconds' worth on a busy machine at most.
  EXPECT_LT(c.Size(), 60u) << "the loop went on long after BreakLoop";
  // With the write end still open, the loop cannot have ended because the stream did; BreakLoop
  // must have stopped it.
  EXPECT_NE(::fcntl(writeFd, F_GETFD), -1) << "the pipe was still open";
  ::close(writeFd);
}

// Live capture ---------------------------------------------------------------

constexpr char kNetnsEnv[] = "QZ_CAPTURE_TEST_NETNS";

// Inside single quotes the shell gives no character a special meaning, so only a single quote
// needs care: the quoting is closed, an escaped quote added, and the quoting opened again. The
// text it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// Runs the current test again in a fresh network namespace in which only the
// loopback device exists (and is up), so live capture and traffic touch
// nothing of the host; reports the inner run's outcome here.
void RerunInPrivateNetns() {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root (for unshare and the capture socket)";
  // This and the next command are trial runs, so a machine that lacks the rights or the tools
  // skips the test instead of failing it.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot create a network namespace (unshare -n unavailable or not permitted)";
  }
  if (std::system("unshare -n ip link set lo up >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot bring up the loopback device in a new network namespace (ip missing?)";
  }
  char exe[4096];
  // readlink does not end the text with a zero byte; one byte of the buffer is kept free so that
  // it can be added.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // The inner shell brings up the loopback device and then replaces itself with env and the test
  // program. The second sh only fills $0, so "$@" starts at env. The variable tells the inner run
  // that it is already in the namespace; without it the test would start itself over and over.
  const std::string cmd = "unshare -n sh -c 'ip link set lo up && exec \"$@\"' sh env " + std::string(kNetnsEnv) +
                          "=1 " + ShellQuote(exe) + " " + ShellQuote("--gtest_filter=" + name) + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, got);
  const int status = ::pclose(out);
  // Looked for before the other checks, because a skipped run also exits with 0 but has no passed
  // test, which the last check would report as a failure.
  if (text.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << "inner run skipped:\n" << text;
  EXPECT_EQ(status, 0) << text;
  // The exit status alone is not enough: a filter that matches no test exits with 0 as well.
  EXPECT_THAT(text, HasSubstr("[  PASSED  ] 1 test")) << text;
}

// A macro, because the return has to leave the test body itself. A skip inside RerunInPrivateNetns
// leaves only that function.
#define QZ_IN_PRIVATE_NETNS()              \
  if (!std::getenv(kNetnsEnv)) {           \
    RerunInPrivateNetns();                 \
    return;                                \
  }

// Returns a listening socket on the loopback address, which the caller closes, or -1 if any step
// fails. Port 0 lets the kernel pick a free one, which PortOf then finds.
int ListenOn(int family, int port) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Asks the kernel for the bound address, as the port is not known beforehand after binding to 0.
// The result is in host byte order.
int PortOf(int s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// One request and one reply over a real loopback connection.
void Exchange(int listener, const std::string& request, const std::string& reply) {
  // The listener's own address is used for connecting, so the same code serves IPv4 and IPv6.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // One thread can play both sides: the kernel completes the connection for a listening socket
  // before accept is called.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Request and reply must each fit in this buffer, as they are read with a single recv whose
  // length has to match.
  char buf[256];
  ASSERT_EQ(::recv(server, buf, sizeof buf, 0), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(::send(server, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), static_cast<ssize_t>(reply.size()));
  ::close(client);
  ::close(server);
}

TEST(LiveCapture, LoopbackTrafficIsDecoded) {
  QZ_IN_PRIVATE_NETNS();

  int l4 = ListenOn(AF_INET, 0);
  ASSERT_GE(l4, 0);
  const int port = PortOf(l4);
  // The same port as for IPv4, so one filter covers both connections.
  int l6 = ListenOn(AF_INET6, port);  // -1 when the kernel has no IPv6

  auto opened = tcp::CustomPcapOpenLive("lo", 8388608, 65552, false, 0);
  ASSERT_TRUE(opened) << opened.message();
  Pcap::Ptr p = opened.value();
  EXPECT_EQ(p->Device, "lo");
  EXPECT_EQ(p->Datalink(), pcapgen::kDltEthernet);
  EXPECT_EQ(p->Snaplen, 65552);
  // The filter is set before the loop and the traffic start, so other packets on the device do not
  // enter the counts.
  const std::string filter = "tcp port " + std::to_string(port);
  auto n = p->Setfilter(filter);
  ASSERT_TRUE(n) << n.message();

  Collector c;
  // The handle is already capturing, so packets sent before this thread makes its first read wait
  // in the capture buffer.
  std::thread loop([&] { p->LoopWithCallbackAllocless(0, c.Callback()); });
  Exchange(l4, "ping over v4", "pong over v4");
  if (l6 >= 0) Exchange(l6, "ping over v6", "pong over v6");

  // Wait for the last reply, then stop the loop from this thread.
  const std::string last = l6 >= 0 ? "pong over v6" : "pong over v4";
  {
    std::unique_lock<std::mutex> lk(c.mu);
    // The result is not looked at: if the reply does not arrive within 10 seconds, the checks on
    // the flags below fail and show what is missing.
    c.cv.wait_for(lk, 10s, [&] {
      for (const auto& pkt : c.packets)
        if (S(pkt.Payload) == last) return true;
      return false;
    });
  }
  p->BreakLoop();
  loop.join();

  const std::string server4 = "127.0.0.1:" + std::to_string(port);
  const std::string server6 = "[::1]:" + std::to_string(port);
  bool syn = false, ping4 = false, pong4 = false, ping6 = false, pong6 = false;
  for (const auto& pkt : c.packets) {
    EXPECT_TRUE(pkt.Dest == port || pkt.Source == port) << pkt.GetSrc() << " > " << pkt.GetDst();
    // Compared with the SYN flag alone, so the server's answer with SYN and ACK does not match.
    if (pkt.IsIPv4 && pkt.GetDst() == server4 && pkt.Flags == kTcpSyn) syn = true;
    const std::string payload = S(pkt.Payload);
    // The least an IPv4 packet can have is 20 bytes of IP header and 20 of TCP, so 40. For IPv6
    // below it is 40 + 20 = 60.
    if (payload == "ping over v4") ping4 = pkt.IsIPv4 && pkt.GetDst() == server4 && pkt.HeaderLen >= 40;
    if (payload == "pong over v4") pong4 = pkt.GetSrc() == server4;
    if (payload == "ping over v6") ping6 = !pkt.IsIPv4 && pkt.GetDst() == server6 && pkt.HeaderLen >= 60;
    if (payload == "pong over v6") pong6 = pkt.GetSrc() == server6;
  }
  EXPECT_TRUE(syn);
  EXPECT_TRUE(ping4);
  EXPECT_TRUE(pong4);
  if (l6 >= 0) {
    EXPECT_TRUE(ping6);
    EXPECT_TRUE(pong6);
  }

  auto st = p->Getstats();
  ASSERT_TRUE(st) << st.message();
  EXPECT_EQ(st.value().Captured, c.Size());
  // The two need not be equal: packets may have been received that the loop had not taken when it
  // stopped.
  EXPECT_GE(st.value().Received, st.value().Captured);
  p->Close();
  p->Close();
  ::close(l4);
  if (l6 >= 0) ::close(l6);
}

TEST(LiveCapture, ReadTimeoutIsNeverBelowTenMilliseconds) {
  QZ_IN_PRIVATE_NETNS();
  struct Case {
    int asked, want;
  };
  // Requests of 0 and 5 are raised to 10, while 10 and 50 are kept as asked.
  for (const Case& tc : {Case{0, 10}, Case{5, 10}, Case{10, 10}, Case{50, 50}}) {
    auto opened = tcp::CustomPcapOpenLive("lo", 1 << 20, 65552, false, tc.asked);
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(opened.value()->Timeout, tc.want) << "asked " << tc.asked;
    EXPECT_EQ(opened.value()->Promisc, 0);
  }
  auto promisc = tcp::CustomPcapOpenLive("lo", 1 << 20, 65552, true, 0);
  ASSERT_TRUE(promisc) << promisc.message();
  EXPECT_EQ(promisc.value()->Promisc, 1);
}

// Both calls fail before any capture begins, so this test does not need the private namespace.
TEST(LiveCapture, OpenErrorsNameTheFailingStep) {
  auto& logs = qz::testing::LogRecorder::Get();
  // Only lines logged from here on count, so a warning from an earlier test cannot satisfy the
  // check.
  logs.Mark();
  auto neg = tcp::CustomPcapOpenLive("lo", -1, 65552, false, 0);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.message(), "negative buffer size");
  EXPECT_TRUE(logs.Contains("SetBufferSize failed:")) << "warning with the step's label";

  logs.Mark();
  auto missing = tcp::CustomPcapOpenLive("qznodev0", 1 << 20, 65552, false, 0);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.message().empty());
  // Without root the refusal may be about missing rights instead of the missing device, so the
  // text is compared only for root.
  if (::geteuid() == 0) { EXPECT_THAT(missing.message(), HasSubstr("No such device")); }
  // An unknown device name is noticed only when the handle is activated; the steps before it
  // accept the name.
  EXPECT_TRUE(logs.Contains("Activate failed:"));
}

}  // namespace
}  // namespace qz::capture
