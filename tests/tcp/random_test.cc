// Arbitrary segment orders, overlaps, sizes and flags on one client
// connection, in every capture mode. Whatever arrives, the tracker must not
// crash, must hold at most stream-length-limit packets per stream, must hand
// decoders only bytes that the peer really sent at those sequence numbers,
// must never enter one decoder from two threads, and must release every
// decoder by the end of the run.
#include <gtest/gtest.h>

#include <random>

#include "tcp/tracker_harness.h"

namespace qz::tcp::testing {
namespace {

// Small compared with the 150 to 299 steps of a run, so that streams have a chance to reach it.
// The tracker gets it as its limit and check() compares against it.
constexpr int kLimit = 40;

// Byte i of a stream has sequence number isn + i, modulo 2^32. So the numbers kept here belong to
// the first data byte, and the SYN sits one below.
struct Truth {
  std::string client, server;
  std::uint32_t clientIsn = 0, serverIsn = 0;
};

// Shared by all the decoders of one run, which may be called from several threads. Failures are
// collected under the lock and asserted by the test thread after the run.
class Checker {
 public:
  explicit Checker(const Truth& t) : truth_(t) {}
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lk(mu_);
    // The cap keeps a broken run from piling up thousands of messages; the test prints only the
    // first.
    if (failures_.size() < 20) failures_.push_back(why);
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lk(mu_);
    return failures_;
  }
  const Truth& truth() const { return truth_; }
  std::atomic<int> alive{0};
  std::atomic<int> calls{0};

 private:
  Truth truth_;
  std::mutex mu_;
  std::vector<std::string> failures_;
};

class CheckingHandler : public TcpConnectionHandler {
 public:
  CheckingHandler(Checker* ck, std::uint32_t seed) : ck_(ck), rng_(seed) { ck_->alive++; }
  ~CheckingHandler() override { ck_->alive--; }

  void OnClear() override {
    Guard g(this);
    saved_[0].Reset(), saved_[1].Reset();
  }
  void OnConninfo(const MetricAgentData&) override { Guard g(this); }
  void OnReset() override {
    Guard g(this);
    saved_[0].Reset(), saved_[1].Reset();
  }
  DecoderResponse OnRequest(TimePoint, TcpReader* r) override { return call(true, r); }
  DecoderResponse OnResponse(TimePoint, TcpReader* r) override { return call(false, r); }

 private:
  // fetch_add returns the previous value, so anything but 0 means that another call is still
  // inside, be it from a second thread or nested in the same one. The destructor counts down again
  // on each way out.
  struct Guard {
    explicit Guard(CheckingHandler* h) : h_(h) {
      if (h_->inside_.fetch_add(1) != 0) h_->ck_->fail("decoder entered twice at once");
      h_->ck_->calls++;
    }
    ~Guard() { h_->inside_.fetch_sub(1); }
    CheckingHandler* h_;
  };

  DecoderResponse call(bool request, TcpReader* r) {
    Guard g(this);
    Offset& saved = saved_[request ? 0 : 1];
    // Without a reader there is nothing to check or read, so only the saved position of that
    // direction is dropped.
    if (!r) {
      saved.Reset();
      return DecoderResponse::kConsumed;
    }
    check(request, *r);
    // Out of 100 picks, 0 to 11 ask for more data and touch nothing, 12 to 19 throw the stream
    // away, 20 reports encryption and the other 79 read messages. The tracker thus meets each kind
    // of answer at arbitrary moments.
    const int pick = static_cast<int>(rng_() % 100);
    if (pick < 12) return DecoderResponse::kNeedMoreData;
    if (pick < 20) {
      r->DiscardAll();
      saved.Reset();
      return DecoderResponse::kConsumed;
    }
    if (pick < 21) return DecoderResponse::kEncrypted;
    // Whole ';'-terminated messages, with a restart position.
    if (saved.packetIx < r->Packets().size() && saved.packetOffset <= r->Packets()[saved.packetIx].Payload.size()) {
      r->SetPosition(saved);
    } else {
      saved.Reset();
    }
    // Reads up to each ';' until none is left, which leaves the position at the start of the
    // unfinished message.
    while (r->ReadBytes(';')) {
    }
    if (r->PayloadStats().readableBytes == 0) {
      r->DiscardAll();
      saved.Reset();
      return DecoderResponse::kConsumed;
    }
    // Discards first and saves the position afterwards, because the saved index has to fit the
    // packets that remain.
    r->DiscardBefore();
    saved = r->Position();
    return DecoderResponse::kNeedMoreData;
  }

  void check(bool request, TcpReader& r) {
    const auto& ps = r.Packets();
    if (r.Ix() != 0 || r.Ofs() != 0) ck_->fail("reader not at the stream start");
    if (ps.empty()) ck_->fail("decoder called with an empty stream");
    if (ps.size() > static_cast<std::size_t>(kLimit)) ck_->fail("stream above the length limit");
    const std::string& truth = request ? ck_->truth().client : ck_->truth().server;
    const std::uint32_t isn = request ? ck_->truth().clientIsn : ck_->truth().serverIsn;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const auto& p = ps[i];
      if (p.IsRequest != request) ck_->fail("packet of the other direction in the stream");
      // The comparison is strict, so two packets with the same sequence number fail as well. Empty
      // packets are included, as they are skipped only after this check.
      if (i > 0 && !SeqBefore(ps[i - 1].Seq, p.Seq)) ck_->fail("stream not in sequence order");
      if (p.Payload.empty()) continue;
      // Unsigned subtraction keeps the offset right across a wrap: with isn 0xFFFFFFF0 and Seq
      // 0x10 it gives 32. A Seq below isn becomes a huge offset and fails the first test, which
      // must come first so that truth.size() - off cannot underflow.
      const std::uint32_t off = p.Seq - isn;
      if (off >= truth.size() || truth.size() - off < p.Payload.size() ||
          truth.compare(off, p.Payload.size(), reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()) !=
              0) {
        ck_->fail("payload differs from what was sent at its sequence number");
      }
    }
  }

  Checker* ck_;
  std::mt19937 rng_;
  std::atomic<int> inside_{0};
  Offset saved_[2];
};

// A random packet sequence over the true streams.
std::vector<Pkt> randomPackets(std::mt19937& rng, Truth& t) {
  auto letters = [&](std::size_t n) {
    std::string s(n, 'a');
    // About one byte in eight is a ';', so messages are short and many segments hold several or
    // cut one in two.
    for (auto& ch : s) ch = rng() % 8 == 0 ? ';' : static_cast<char>('a' + rng() % 26);
    return s;
  };
  t.client = letters(4000);
  t.server = letters(4000);
  // Sometimes close to the top, so sequence numbers wrap.
  t.clientIsn = rng() % 3 == 0 ? 0xFFFFFFFFu - static_cast<std::uint32_t>(rng() % 2000) : rng();
  t.serverIsn = rng();
  std::uint32_t cpos = 0, spos = 0;  // next new byte of each direction
  std::vector<Pkt> out;
  std::uniform_int_distribution<int> pct(0, 99);
  const int n = 150 + static_cast<int>(rng() % 150);
  std::int64_t clock = 0;
  auto pkt = [&](bool fromClient) {
    Pkt p;
    p.fromClient = fromClient;
    p.tsMs = ++clock;
    return p;
  };
  auto segment = [&](bool fromClient) {
    std::uint32_t& pos = fromClient ? cpos : spos;
    const std::string& truth = fromClient ? t.client : t.server;
    std::uint32_t start = pos;
    const int how = pct(rng);
    // Steps back by 0 to 59 bytes, or to the start of the stream when pos is too small for that,
    // so start never goes below 0.
    if (how < 20) start = pos > 60 ? pos - static_cast<std::uint32_t>(rng() % 60) : 0;  // retransmission/overlap
    else if (how < 30) start = pos + 1 + static_cast<std::uint32_t>(rng() % 30);        // gap
    // The same draw picks the position and the size, so lengths of up to 400 occur only for
    // in-order segments, when how is 95 or more.
    const std::uint32_t len = 1 + static_cast<std::uint32_t>(rng() % (how < 95 ? 40 : 400));
    if (start + len > truth.size()) return;
    Pkt p = pkt(fromClient);
    p.seq = (fromClient ? t.clientIsn : t.serverIsn) + start;
    const std::uint32_t otherPos = fromClient ? spos : cpos;
    const int ackHow = pct(rng);
    // In 80% of cases the ack is current, in 15% up to 49 bytes old but not before the stream
    // start, and in 5% a random number that may acknowledge data never sent.
    const std::uint32_t ackOff = ackHow < 80 ? otherPos : ackHow < 95 ? otherPos - std::min<std::uint32_t>(otherPos, rng() % 50) : static_cast<std::uint32_t>(rng());
    p.ack = (fromClient ? t.serverIsn : t.clientIsn) + ackOff;
    p.flags = capture::kTcpAck | capture::kTcpPsh;
    p.payload = truth.substr(start, len);
    // A retransmission does not move the position back. A gap does move it on, so the skipped
    // bytes arrive only if a later overlap happens to reach back to them.
    pos = std::max(pos, start + len);
    out.push_back(p);
  };
  for (int i = 0; i < n; ++i) {
    const int r = pct(rng);
    if (r < 40) {
      segment(true);
    } else if (r < 70) {
      segment(false);
    } else if (r < 84) {
      Pkt p = pkt(rng() % 2 == 0);
      p.seq = (p.fromClient ? t.clientIsn + cpos : t.serverIsn + spos);
      p.ack = (p.fromClient ? t.serverIsn + spos : t.clientIsn + cpos);
      out.push_back(p);
    } else if (r < 88) {
      // A SYN can turn up at any point of the run, not just at the start. From the server it is a
      // SYN with ACK.
      Pkt p = pkt(rng() % 2 == 0);
      p.flags = capture::kTcpSyn | (p.fromClient ? 0 : capture::kTcpAck);
      p.seq = p.fromClient ? t.clientIsn - 1 : t.serverIsn - 1;
      p.ack = p.fromClient ? 0 : t.clientIsn;
      // The SYN takes one sequence number itself, so its data begins at seq + 1, which is the
      // first byte of the stream.
      if (rng() % 4 == 0) p.payload = (p.fromClient ? t.client : t.server).substr(0, 5);  // SYN with data
      out.push_back(p);
    } else if (r < 90) {
      Pkt p = pkt(rng() % 2 == 0);
      p.flags = capture::kTcpFin | capture::kTcpAck;
      // The position is not advanced for the FIN, so later segments may carry data at the very
      // same sequence number.
      p.seq = p.fromClient ? t.clientIsn + cpos : t.serverIsn + spos;
      p.ack = p.fromClient ? t.serverIsn + spos : t.clientIsn + cpos;
      out.push_back(p);
    } else if (r < 91) {
      Pkt p = pkt(true);
      p.flags = capture::kTcpRst;
      p.seq = t.clientIsn + cpos;
      out.push_back(p);
    } else if (out.size() >= 2) {
      // Reordering: the last two change places.
      std::swap(out[out.size() - 1], out[out.size() - 2]);
    }
  }
  return out;
}

// A mode, and for SYNC how many threads decode.
struct RandomCase {
  CapSyncMode mode;
  int decodeWorkers;
  const char* name;
};
class RandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomTest, InvariantsHoldForArbitrarySegments) {
  const int kRuns = 120;
  for (int seed = 1; seed <= kRuns; ++seed) {
    // The seed fixes the packets, so a failing seed can be replayed with the same input; thread
    // timing still varies.
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    Truth truth;
    const std::vector<Pkt> pkts = randomPackets(rng, truth);
    Checker ck(truth);
    std::uint32_t handlerSeed = static_cast<std::uint32_t>(seed) * 7919u;

    // There is room for all packets, so they can be sent before anything reads from the channel.
    // Closing it marks the end of the input.
    auto feed = std::make_shared<core::Channel<Pkt>>(pkts.size() + 1);
    for (const auto& p : pkts) feed->Send(p);
    feed->Close();
    TrackerConfig c;
    // The factory and the decoders refer to ck and handlerSeed, which are declared before the
    // sniffer and so outlive it. Each decoder gets a seed of its own and answers differently.
    c.factory = [&ck, &handlerSeed] { return std::make_unique<CheckingHandler>(&ck, handlerSeed++); };
    c.syncMode = GetParam().mode;
    c.decodeWorkers = GetParam().decodeWorkers;
    c.asyncBaseWait = std::chrono::milliseconds(1);
    c.streamLengthLimit = kLimit;
    TcpConnectionSniffer s("random", binds("10.0.0.2:27017"), c, std::make_unique<ScriptedSource>(feed));
    s.Run(4);
    EXPECT_EQ(s.Source().Counters().Captured, pkts.size()) << "seed " << seed;
    EXPECT_EQ(s.ActiveAsyncConns(), 0) << "seed " << seed;
    // Checked while the sniffer still exists, so the decoders must be gone when Run returns and
    // not just after the destructor.
    EXPECT_EQ(ck.alive.load(), 0) << "seed " << seed << ": a decoder outlived its connection";
    const auto f = ck.failures();
    ASSERT_TRUE(f.empty()) << "seed " << seed << ": " << f.front();
  }
}

// The last case runs sync mode with two decoding threads. The names become part of the test names,
// so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, RandomTest,
                         ::testing::Values(RandomCase{CapSyncMode::kSync, 1, "Sync"},
                                           RandomCase{CapSyncMode::kAuto, 1, "Auto"},
                                           RandomCase{CapSyncMode::kAsync, 1, "Async"},
                                           RandomCase{CapSyncMode::kSync, 2, "SyncShards"}),
                         [](const ::testing::TestParamInfo<RandomCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::tcp::testing
