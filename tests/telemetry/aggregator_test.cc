// The senders: message splitting and write failures over a recording client,
// the pacing of the packet path on a made-up clock, and the entry over real
// sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "log/log.h"
#include "support/testsupport.h"
#include "telemetry/aggregator.h"
#include "telemetry/decode.h"
#include "telemetry/encode.h"

namespace qz::telemetry {
namespace {

using namespace std::chrono_literals;

// Keeps every write; can fail or shorten chosen writes.
class RecordingClient : public Client {
 public:
  explicit RecordingClient(bool packets) : packets_(packets) {}
  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    // The index counts attempts, including those that fail or fall short, so the keys of failAt
    // and shortAt are zero-based call numbers and not positions in writes.
    const std::size_t i = calls++;
    if (failAt.count(i)) return core::Error(failAt[i]);
    // A short write is a success that reports fewer bytes than it was given. Its data is not kept,
    // so writes holds complete messages alone.
    if (shortAt.count(i)) return shortAt[i];
    writes.emplace_back(data.begin(), data.end());
    return data.size();
  }
  core::Status Close() override { return {}; }
  void Reset() override { ++resets; }
  std::string Addr() const override { return "recording"; }
  bool IsPacketOriented() const override { return packets_; }

  std::vector<std::vector<std::uint8_t>> writes;
  std::map<std::size_t, std::string> failAt;
  std::map<std::size_t, std::size_t> shortAt;
  std::size_t calls = 0;
  int resets = 0;

 private:
  bool packets_;
};

// Builds points named m0, m1 and so on, padded with dots to exactly nameLen characters so that
// encoded sizes can be worked out by hand. nameLen must leave room for the digits: resize also
// cuts, and "m10" cut to two characters would collide with "m1".
Sample sampleOf(std::size_t points, std::size_t nameLen, std::uint32_t ts = 1700000000) {
  Sample s;
  s.Host = 3;
  s.Ts = ts;
  for (std::size_t i = 0; i < points; ++i) {
    std::string name = "m" + std::to_string(i);
    name.resize(nameLen, '.');
    s.Add(name, static_cast<double>(i), kGauge);
  }
  return s;
}

// Decodes the recorded messages and returns how many observations each one held, with their sum in
// total, which is overwritten. Decoding must consume a message to its last byte, so trailing
// garbage fails the test as well.
std::vector<std::size_t> observationsPerMessage(const RecordingClient& c, std::size_t& total) {
  std::vector<std::size_t> per;
  total = 0;
  for (const auto& w : c.writes) {
    std::vector<Observation> out;
    auto n = DecodeMessage(w, out);
    EXPECT_TRUE(n.ok() && *n == w.size()) << n.message();
    per.push_back(out.size());
    total += out.size();
  }
  return per;
}

TEST(SendSampleBinary, SplitsIntoMessagesOfEachPath) {
  struct Case {
    std::size_t capacity, points;
    std::vector<std::size_t> perMessage;
  };
  const Case cases[] = {
      {kPacketMessageSize, 20, {9, 9, 2}},
      {kStreamMessageSize, 400, {154, 154, 92}},
  };
  for (const Case& c : cases) {
    // The client's packet flag has to agree with the buffer size, since the two cases stand for
    // the datagram path and the stream path.
    RecordingClient client(c.capacity == kPacketMessageSize);
    std::vector<std::uint8_t> buf(c.capacity);
    std::vector<Observation> scratch;
    SendCounters cnt;
    sendSampleBinary(client, sampleOf(c.points, 40), buf, scratch, cnt);
    std::size_t total = 0;
    EXPECT_EQ(observationsPerMessage(client, total), c.perMessage);
    EXPECT_EQ(total, c.points);
    EXPECT_EQ(cnt.metrics, c.points);
    EXPECT_EQ(cnt.writes, c.perMessage.size());
    // A message costs 16 bytes, and an observation costs 10 bytes plus its name, here 40
    // characters, so 50. For 20 points in 3 messages that is 16 * 3 + 50 * 20 = 1048 bytes.
    EXPECT_EQ(cnt.bytes, 16 * c.perMessage.size() + 50 * c.points);
    EXPECT_EQ(cnt.writeErrors, 0u);
    EXPECT_EQ(cnt.lastError, "");
  }
}

// 27 points make three messages of 9. The first write fails, the second reports 100 of its 466
// bytes, and the third succeeds.
TEST(SendSampleBinary, FailedAndShortWritesAreCountedAndReset) {
  RecordingClient client(true);
  client.failAt[0] = "write udp: connection refused";
  client.shortAt[1] = 100;
  std::vector<std::uint8_t> buf(kPacketMessageSize);
  std::vector<Observation> scratch;
  SendCounters cnt;
  sendSampleBinary(client, sampleOf(27, 40), buf, scratch, cnt);
  EXPECT_EQ(client.calls, 3u);  // the sender goes on after failures
  // The failed write and the short one both reset the client.
  EXPECT_EQ(client.resets, 2);
  EXPECT_EQ(cnt.writeErrors, 2u);
  EXPECT_EQ(cnt.writes, 1u);
  // Points of a failed or short message are not counted as sent, so just the 9 of the third
  // message show up here.
  EXPECT_EQ(cnt.metrics, 9u);
  // lastError keeps the latest failure, the short write, and the success that follows does not
  // clear it. The 466 bytes are 16 + 9 * 50.
  EXPECT_EQ(cnt.lastError, "error sending gob (9 obs 466 bytes) to aggregator: sent 100 bytes");
  EXPECT_EQ(cnt.Line("sendGobsToAggregatorPacket", "127.0.0.1:8034", true),
            "sendGobsToAggregatorPacket(127.0.0.1:8034) (exiting): cntMetrics=9  cntBytes=466  cntWrites=1  "
            "cntWriteErrors=2 (last error: error sending gob (9 obs 466 bytes) to aggregator: sent 100 bytes)");
  // Reset clears the error text together with the counts, and an empty error is printed as <nil>.
  cnt.Reset();
  EXPECT_EQ(cnt.Line("sendGobsToAggregatorStream", "/x", false),
            "sendGobsToAggregatorStream(/x): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
}

TEST(SendSampleBinary, OverlongNameDoesNotDropTheRest) {
  RecordingClient client(false);
  Sample s = sampleOf(5, 10);
  // The 300-character name cannot be encoded. The sender has to leave that observation out, report
  // it in lastError and still deliver the five others.
  s.Add(std::string(300, 'L'), 1, kGauge);
  std::vector<std::uint8_t> buf(kStreamMessageSize);
  std::vector<Observation> scratch;
  SendCounters cnt;
  sendSampleBinary(client, s, buf, scratch, cnt);
  std::size_t total = 0;
  observationsPerMessage(client, total);
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(cnt.metrics, 5u);
  EXPECT_NE(cnt.lastError.find("skipped 1 observations"), std::string::npos) << cnt.lastError;
}

TEST(SendSampleBinary, RecordTooLargeForAnyMessage) {
  RecordingClient client(true);
  // One record takes 10 + 20 bytes and the message another 16, so 46 bytes can never fit in 40.
  // The sender must give up with an error instead of trying the same record forever.
  std::vector<std::uint8_t> buf(40);
  std::vector<Observation> scratch;
  SendCounters cnt;
  sendSampleBinary(client, sampleOf(3, 20), buf, scratch, cnt);
  EXPECT_TRUE(client.writes.empty());
  EXPECT_EQ(cnt.lastError, "encodeObservationsBinbuf returned 0");
}

TEST(SendSampleText, DatagramsOfLines) {
  RecordingClient client(true);
  std::string buf;
  std::vector<Observation> scratch;
  SendCounters cnt;
  Sample s = sampleOf(60, 30);
  s.Host = 0;
  sendSampleText(client, s, buf, scratch, cnt);
  ASSERT_GE(client.writes.size(), 2u);
  std::map<std::string, double> seen;
  for (std::size_t i = 0; i < client.writes.size(); ++i) {
    const std::string d(client.writes[i].begin(), client.writes[i].end());
    if (d.size() > kTextDatagramThreshold) {
      // Written as soon as it passed 507 bytes, its last line unterminated.
      EXPECT_NE(d.back(), '\n');
      // The index of the last newline equals the length of the text before it. The bound therefore
      // says that the datagram had not passed the threshold before its last line was added. It
      // also fails if there is no newline at all, because npos is larger than any threshold.
      EXPECT_LE(d.rfind('\n'), kTextDatagramThreshold);
    } else {
      // What was left at the end of the sample.
      EXPECT_EQ(i + 1, client.writes.size());
      EXPECT_EQ(d.back(), '\n');
    }
    std::vector<Observation> out;
    ASSERT_TRUE(DecodeDatagram(client.writes[i], out).ok());
    for (const auto& o : out) {
      EXPECT_EQ(o.Host, 0u);
      // emplace reports false for a name already seen, so a point sent in two datagrams fails
      // here. Together with the size check below, this shows that the 60 points arrive exactly
      // once.
      EXPECT_TRUE(seen.emplace(o.Name, o.Value).second) << o.Name;
    }
  }
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(cnt.metrics, 60u);
  EXPECT_EQ(cnt.writes, client.writes.size());

  // A small sample: one final datagram.
  client.writes.clear();
  Sample one;
  one.Host = 12;
  one.Add("x", 0.5, kGauge);
  // buf and scratch are reused from the large sample on purpose: text left over from the previous
  // call would show up in the exact comparison below.
  sendSampleText(client, one, buf, scratch, cnt);
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(std::string(client.writes[0].begin(), client.writes[0].end()), "12 x 0.5 g\n");
}

// ---- Pacing, on a made-up clock.

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint32_t kNow = 1700000000;

// Nanoseconds since the epoch for a given millisecond of a given second. kSecond is 64 bits wide,
// so the product is not cut to 32 bits; 1700000000 seconds give 1.7e18, which still fits.
std::int64_t at(std::int64_t ms, std::uint32_t second = kNow) { return second * kSecond + ms * kMs; }

// Gives all points of a sample the same value, which then serves as the sample's identity when the
// order of release is checked.
Sample tagged(std::size_t points, std::uint32_t ts, double tag) {
  Sample s;
  s.Ts = ts;
  for (std::size_t i = 0; i < points; ++i) s.Add("p" + std::to_string(i), tag, kGauge);
  return s;
}
// Reads whichever point comes first, which is enough because tagged() gives them all one value.
// The sample must have at least one point.
double tagOf(const Sample& s) { return s.Points.begin()->second.Value; }
std::vector<double> tags(const std::vector<Sample>& v) {
  std::vector<double> t;
  for (const auto& s : v) t.push_back(tagOf(s));
  return t;
}

TEST(PacketPacer, HoldsCurrentSecondUntil725ms) {
  PacketPacer p;
  std::vector<Sample> out;
  p.Receive(tagged(1, kNow, 1), at(100), out);
  // 724 is the last whole millisecond at which a sample of the current second is still held back.
  p.Receive(tagged(1, kNow, 2), at(724), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p.Pending(), 2u);

  // An earlier second goes at once, even before 725 ms, past the pending ones.
  p.Receive(tagged(1, kNow - 1, 3), at(200), out);
  EXPECT_EQ(tags(out), std::vector<double>({3}));
  // The pacer appends to out and leaves earlier contents alone, so the next comparison needs it
  // empty.
  out.clear();

  // A sample at 725 ms sends the pending ones first, in order, then itself.
  p.Receive(tagged(1, kNow, 4), at(725), out);
  EXPECT_EQ(tags(out), std::vector<double>({1, 2, 4}));
  EXPECT_EQ(p.Pending(), 0u);
}

TEST(PacketPacer, TickAfterWindowReleasesAll) {
  PacketPacer p;
  std::vector<Sample> out;
  for (int i = 0; i < 5; ++i) p.Receive(tagged(1, kNow, i), at(10), out);
  p.Tick(at(20), out);  // within the first tick: nothing yet
  EXPECT_TRUE(out.empty());
  p.Tick(at(726), out);
  EXPECT_EQ(tags(out), std::vector<double>({0, 1, 2, 3, 4}));
  EXPECT_EQ(p.Pending(), 0u);
}

TEST(PacketPacer, TicksFollowALinearRamp) {
  PacketPacer p;
  std::vector<Sample> out;
  // 30 samples of one point each, so the size of out is also the number of points sent so far.
  for (int i = 0; i < 30; ++i) p.Receive(tagged(1, kNow, i), at(1), out);
  ASSERT_EQ(p.Estimate(), 100);
  // Estimate 100: cap (300 + 25) / 50 = 6 points per tick.
  // 1% of the window: the ramp allows 1 point.
  p.Tick(at(29) + 7'250'000, out);
  EXPECT_EQ(out.size(), 1u);
  // Still at 1%: already on the ramp, but one sample leaves every tick.
  p.Tick(at(29) + 7'250'000, out);
  EXPECT_EQ(out.size(), 2u);
  // Half-way: the ramp allows 50, the cap 6 more than sent.
  p.Tick(at(29) + 362'500'000, out);
  EXPECT_EQ(out.size(), 8u);
  // The clock has not moved, yet 6 more go out: the cap is counted from what was already sent, so
  // a new tick raises it from 8 to 14, still below the 50 of the ramp.
  p.Tick(at(29) + 362'500'000, out);
  EXPECT_EQ(out.size(), 14u);
  EXPECT_EQ(tagOf(out.front()), 0);
  EXPECT_EQ(tagOf(out.back()), 13);
  // After 725 ms the rest goes at once.
  p.Tick(at(730), out);
  EXPECT_EQ(out.size(), 30u);
}

TEST(PacketPacer, EstimateLearnsFromQueuedPoints) {
  PacketPacer p;
  std::vector<Sample> out;
  p.Receive(tagged(40, kNow, 1), at(100), out);
  p.Receive(tagged(20, kNow, 2), at(200), out);
  // The first sample past 725 ms closes the window and updates the estimate. The new total weighs
  // 1/15 and the old estimate 14/15: (60 + 1400) / 15 is about 97.3. The 5 points of this sample
  // were never queued and do not count.
  p.Receive(tagged(5, kNow, 3), at(800), out);
  EXPECT_DOUBLE_EQ(p.Estimate(), (60 + 14 * 100.0) / 15);
  // Nothing queued since: the estimate stays.
  p.Receive(tagged(5, kNow, 4), at(900), out);
  EXPECT_DOUBLE_EQ(p.Estimate(), (60 + 14 * 100.0) / 15);
  // Points released by ticks still count.
  p.Receive(tagged(30, kNow + 1, 5), at(100, kNow + 1), out);
  // A sample is never split: its 30 points leave in one tick although the cap is about 6. They
  // must still enter the estimate at the end of the window, although nothing is pending by then.
  p.Tick(at(400, kNow + 1), out);
  EXPECT_EQ(p.Pending(), 0u);
  p.Receive(tagged(1, kNow + 1, 6), at(750, kNow + 1), out);
  EXPECT_DOUBLE_EQ(p.Estimate(), (30 + 14 * ((60 + 14 * 100.0) / 15)) / 15);
}

// The limit is the smaller of the ramp, estimate * w, and the cap, sent plus (3 * estimate + 25) /
// 50 rounded down. For 40 sent, an estimate of 100 and w = 0.5, that is min(50, 40 + 6) = 46.
TEST(PacketPacer, ReleaseLimit) {
  struct Case {
    std::size_t sent;
    double estimate, w, limit;
  };
  const Case cases[] = {
      {0, 100, 0.5, 6},     // capped
      {0, 100, 0.01, 1},    // on the ramp
      {40, 100, 0.5, 46},   // capped above what was sent
      {60, 100, 0.5, 50},   // ahead of the ramp: below sent
      {0, 1000, 1, 60},     // cap (3000 + 25) / 50
      {0, 8, 0.5, 0},       // cap (24 + 25) / 50 = 0
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(PacketPacer::ReleaseLimit(c.sent, c.estimate, c.w), c.limit)
        << c.sent << " " << c.estimate << " " << c.w;
  }
}

TEST(PacketPacer, FlushSendsEverything) {
  PacketPacer p;
  std::vector<Sample> out;
  p.Receive(tagged(1, kNow, 1), at(100), out);
  p.Receive(tagged(1, kNow, 2), at(100), out);
  // Flush takes no time: it empties the queue in order even though the window is still open.
  p.Flush(out);
  EXPECT_EQ(tags(out), std::vector<double>({1, 2}));
}

// ---- The entry over real sockets.

class LineRecorder : public log::LineWriter {
 public:
  // The log owns the recorder, while the test reads the lines. Sharing ownership of both the lines
  // and the mutex keeps them valid whichever side goes first.
  explicit LineRecorder(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lk(*mu_);
    // Stores a copy, because a string_view does not keep the caller's text alive.
    lines_->emplace_back(line);
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetWriter(std::make_unique<LineRecorder>(lines_, mu_)); }
  // Sends the log back to standard error, so later tests do not write into this fixture's lines.
  void TearDown() override { log::SetWriter(log::NewFdWriter(2)); }
  bool logged(const std::string& text) {
    // The sending task can log from its own thread while the test looks, so reading takes the same
    // mutex as WriteLine.
    std::lock_guard<std::mutex> lk(*mu_);
    for (const auto& l : *lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string allLines() {
    std::lock_guard<std::mutex> lk(*mu_);
    std::string all;
    for (const auto& l : *lines_) all += l;
    return all;
  }
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

int udpSocket(int& port) { return qz::testing::BoundUdpSocket(&port); }

// Observations of the datagrams that arrive until there are `want` of them
// (or the patience runs out), and of any already queued after those.
std::vector<Observation> drain(int fd, std::size_t want) {
  std::vector<Observation> out;
  std::vector<std::uint8_t> buf(2048);
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + qz::testing::kPatience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Once enough observations are in, a zero timeout just picks up what is already queued, which
    // exposes surplus ones. The clamp to 0 matters because poll treats a negative timeout as
    // waiting forever.
    const int wait = out.size() >= want ? 0 : static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    if (::poll(&p, 1, wait) != 1) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) break;
    EXPECT_TRUE(DecodeDatagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), out).ok());
  }
  return out;
}

TEST_F(EntryTest, SkipsDeadEndpointAndSendsOverUdp) {
  testing::TempDir dir;
  int port = 0;
  const int fd = udpSocket(port);
  const std::string udp = "127.0.0.1:" + std::to_string(port);
  // A path in a fresh directory where nobody listens, so connecting to it fails.
  const std::string dead = dir.File("nobody.sock");
  core::Channel<Sample> samples(400);
  core::Channel<int> done(1);
  ProbeOptions opt;
  opt.budget = 100ms;
  opt.retry = 10ms;
  // The lambda captures the test's locals by reference, so the task must be joined before they go
  // out of scope.
  core::Task t("aggr", [&] { EXPECT_TRUE(SendToAggregator({dead, udp}, true, "qz_mongo_query", samples, &done, opt).ok()); });

  // Five seconds old, so the pacer sees an earlier second whatever the present millisecond is.
  Sample old = sampleOf(3, 8, static_cast<std::uint32_t>(std::time(nullptr)) - 5);
  ASSERT_TRUE(samples.Send(old));
  // An earlier second goes out at once, without waiting for the window.
  auto got = drain(fd, 4);
  EXPECT_EQ(got.size(), 4u);
  samples.Send(Sample{});  // no points: skipped
  samples.Close();
  t.Join();
  int v = 0;
  // The sender signals done when it exits. After the join the value is already in the channel, so
  // a non-blocking receive is enough.
  EXPECT_EQ(done.TryRecv(v), core::RecvStatus::kOk);
  ::close(fd);

  std::map<std::string, double> byName;
  for (const auto& o : got) byName[o.Name] = o.Value;
  // The count covers the sample's own 3 points and leaves out the added observation, while
  // cntMetrics below includes it.
  EXPECT_EQ(byName["agents.qz_mongo_query.metrics_sent.count"], 3);
  EXPECT_TRUE(logged("Ignoring aggregator URI " + dead + ": UnixClient.Write: cannot connect")) << allLines();
  EXPECT_TRUE(logged("Using aggregator URI " + udp)) << allLines();
  EXPECT_TRUE(logged("sendGobsToAggregatorPacket(" + udp +
                     ") (exiting): cntMetrics=4  cntBytes=" + std::to_string(16 + 4 * 10 + 3 * 8 + 40) +
                     "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"))
      << allLines();
}

TEST_F(EntryTest, TextSenderOverUdp) {
  int port = 0;
  const int fd = udpSocket(port);
  const std::string udp = "127.0.0.1:" + std::to_string(port);
  core::Channel<Sample> samples(400);
  core::Channel<int> done(1);
  core::Task t("aggr", [&] { EXPECT_TRUE(SendToAggregator({udp}, false, "", samples, &done, ProbeOptions{}).ok()); });
  Sample s = sampleOf(2, 6);
  s.Host = 0;
  ASSERT_TRUE(samples.Send(s));
  // Closing straight after the send must not lose the buffered sample; the sender still delivers
  // it before it exits.
  samples.Close();
  t.Join();
  // Reading after the sender has gone works because the datagrams wait in the receive buffer of
  // the bound socket.
  auto got = drain(fd, 2);
  ::close(fd);
  EXPECT_EQ(got.size(), 2u);  // no metrics-sent specimen without an agent name
  EXPECT_TRUE(logged("SendToAggregator(" + udp + ") (exiting): cntMetrics=2")) << allLines();
}

TEST_F(EntryTest, UnsupportedSocketKindIsNotRetried) {
  int port = 0;
  const int fd = udpSocket(port);
  const std::string udp = "127.0.0.1:" + std::to_string(port);
  core::Channel<Sample> samples(400);
  ProbeOptions opt;
  opt.budget = 10s;
  opt.retry = 10ms;
  int attempts = 0;
  opt.newClient = [&](const std::string& uri) -> core::Result<std::unique_ptr<Client>> {
    // Only this address gets the made-up error; the UDP one goes through the real NewClient.
    if (uri == "[::1]:1") {
      ++attempts;
      return core::Error(core::Code::kUnimplemented, std::string(kErrSocketTypeNotSupported));
    }
    return NewClient("auto", uri);
  };
  const auto start = std::chrono::steady_clock::now();
  auto chosen = ChooseEndpoint({"[::1]:1", udp}, opt);
  // Half of the 10 s budget leaves plenty of room for a slow machine, yet retrying until the
  // budget ran out would still exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, opt.budget / 2);  // not retried until the budget
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, udp);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(logged("Ignoring aggregator URI [::1]:1: socket type not supported by OS")) << allLines();
  ::close(fd);
}

TEST_F(EntryTest, RetriesWithinTheBudgetThenGivesUp) {
  testing::TempDir dir;
  ProbeOptions opt;
  opt.budget = 1s;
  opt.retry = 50ms;
  int attempts = 0;
  opt.newClient = [&](const std::string& uri) {
    ++attempts;
    return NewClient("auto", uri);
  };
  const auto start = std::chrono::steady_clock::now();
  // One budget for all: the second endpoint gets a single attempt. A busy
  // machine makes the retries late, so fewer, never more.
  auto chosen = ChooseEndpoint({dir.File("a.sock"), dir.File("b.sock")}, opt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(chosen.has_value());
  EXPECT_GE(took, opt.budget);
  EXPECT_LT(took, opt.budget * 5);
  EXPECT_GE(attempts, 4);
  // 1 s / 50 ms gives 20 attempts; the 2 extra allow for the first try, made before any wait, and
  // the single attempt at the second endpoint.
  EXPECT_LE(attempts, opt.budget / opt.retry + 2);
}

TEST(Entry, NoValidAggregatorUrisIsAnErrorForTheCaller) {
  testing::TempDir dir;
  const std::string dead = dir.File("nobody.sock");
  core::Channel<Sample> samples(1);
  ProbeOptions opt;
  opt.budget = 50ms;
  opt.retry = 10ms;
  // Runs on the test's own thread with a channel that is never closed, so the call must return
  // without waiting for samples. The done channel may be null.
  const core::Status st = SendToAggregator({dead}, true, "qz_mongo_query", samples, nullptr, opt);
  EXPECT_EQ(st.code(), core::Code::kUnavailable);
  EXPECT_EQ(st.message(), "No valid aggregator URIs");
}

TEST(TextSender, UnixEndpointIsAProgrammingError) {
  core::Channel<Sample> samples(1);
  try {
    (void)SendToAggregator(samples, nullptr, "/run/nowhere.sock", "qz_mongo_query");
    // Reached only if the call returns normally; the panic is expected to arrive as a C++
    // exception and be caught below.
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_STREQ(p.what(), "plain over unix socket not yet supported");
  }
}

}  // namespace
}  // namespace qz::telemetry
