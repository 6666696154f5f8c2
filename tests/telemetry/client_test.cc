// Clients of one aggregator endpoint, over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/task.h"
#include "support/testsupport.h"
#include "telemetry/client.h"

namespace qz::telemetry {
namespace {

// A UDP socket on 127.0.0.1 and a free port.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = qz::testing::BoundUdpSocket(&port_);
  }
  ~UdpReceiver() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // One datagram, or "<none>" after a second.
  std::string Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "<none>";
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  int port_ = 0;
};

// A unix stream listener that can be stopped and started again at its path.
class UnixListener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {}
  ~UnixListener() { Stop(); }
  void Start() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd_, 4), 0);
  }
  void Stop() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    conn_ = fd_ = -1;
    ::unlink(path_.c_str());
  }
  // Accepts the pending connection (once) and reads what it has.
  std::string Read() {
    if (conn_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) return "<no connection>";
      conn_ = ::accept(fd_, nullptr, nullptr);
    }
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "<nothing>";
    char buf[256];
    ssize_t n = ::read(conn_, buf, sizeof buf);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
};

TEST(NewClient, AutoPicksByAddress) {
  auto u = NewClient("auto", "/run/nowhere/ipc.gob");
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_FALSE((*u)->IsPacketOriented());
  EXPECT_EQ((*u)->Addr(), "/run/nowhere/ipc.gob");

  auto d = NewClient("auto", "127.0.0.1:8034");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_TRUE((*d)->IsPacketOriented());
  EXPECT_EQ((*d)->Addr(), "127.0.0.1:8034");

  auto d4 = NewClient("udp4", "localhost:8034");
  ASSERT_TRUE(d4.ok()) << d4.message();
  EXPECT_EQ((*d4)->Addr(), "127.0.0.1:8034");
}

TEST(NewClient, Errors) {
  for (const char* bad : {"no-port", "127.0.0.1:", "1:2:3", "[::1", "127.0.0.1:70000", "[::1]:65536"}) {
    auto c = NewClient("udp", bad);
    EXPECT_FALSE(c.ok()) << bad;
    EXPECT_FALSE(CheckAddress(bad).ok()) << bad;
  }
  EXPECT_THAT(NewClient("udp", "127.0.0.1:70000").message(), ::testing::HasSubstr("invalid port"));
  for (const char* good : {"127.0.0.1:65535", "[::1]:9", "localhost:domain", "/run/aggr.sock"}) {
    EXPECT_TRUE(CheckAddress(good).ok()) << good;
  }
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
}

TEST(UdpClient, OneDatagramPerWrite) {
  UdpReceiver rx;
  auto c = NewClient("udp", rx.Addr());
  ASSERT_TRUE(c.ok()) << c.message();
  auto n = (*c)->Write(std::string_view("first"));
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 5u);
  ASSERT_TRUE((*c)->Write(std::string_view("second")).ok());
  EXPECT_EQ(rx.Recv(), "first");
  EXPECT_EQ(rx.Recv(), "second");
  // The probe's empty write is a datagram too; it must not fail.
  EXPECT_TRUE((*c)->Write(std::string_view()).ok());
  EXPECT_EQ(rx.Recv(), "");
  (*c)->Reset();  // no connection to forget: still usable
  ASSERT_TRUE((*c)->Write(std::string_view("third")).ok());
  EXPECT_EQ(rx.Recv(), "third");
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write(std::string_view("late")).ok());
}

TEST(UnixClient, ReconnectsLazilyAfterTheReceiverRestarts) {
  testing::TempDir dir;
  const std::string path = dir.File("aggr.sock");
  UnixListener rx(path);
  auto made = NewClient("unix", path);
  ASSERT_TRUE(made.ok());
  Client& c = **made;

  // Nobody listens yet.
  auto n = c.Write(std::string_view("x"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "UnixClient.Write: cannot connect");

  rx.Start();
  n = c.Write(std::string_view("hello"));
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(rx.Read(), "hello");

  // The receiver goes away: the write on the old connection fails and drops
  // it; later writes try to connect and fail until it is back.
  rx.Stop();
  EXPECT_FALSE(c.Write(std::string_view("lost")).ok());
  n = c.Write(std::string_view("lost"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "UnixClient.Write: cannot connect");

  rx.Start();
  n = c.Write(std::string_view("again"));
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(rx.Read(), "again");

  // Reset drops the connection; the next write makes a new one.
  c.Reset();
  rx.Stop();
  rx.Start();
  ASSERT_TRUE(c.Write(std::string_view("fresh")).ok());
  EXPECT_EQ(rx.Read(), "fresh");

  EXPECT_TRUE(c.Close().ok());
  EXPECT_EQ(c.Addr(), "<nil>");
  n = c.Write(std::string_view("after close"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "UnixClient.Write: closed");
}

}  // namespace
}  // namespace qz::telemetry
