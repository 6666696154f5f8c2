/*
 * Probes the endpoints in order, opens a client on the first that takes a write, and runs one loop
 * that turns each received sample into messages until the channel closes. ChooseEndpoint closes
 * its probe client, so the sender opens its own. A stream client gets samples as they arrive,
 * while a binary packet client gets them through PacketPacer, which holds them back by wall-clock
 * time. The send functions share one SendCounters and reuse the caller's buffers, so a loop and
 * its scratch storage belong to one thread. When the loop ends, finish logs, closes the client and
 * signals done, in that order.
 */
#include "telemetry/aggregator.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "core/task.h"
#include "log/log.h"
#include "telemetry/encode.h"

namespace qz::telemetry {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kCountersEvery = std::chrono::seconds(600);
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t unixNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

core::Result<std::unique_ptr<Client>> makeClient(const std::string& uri) {
  auto c = NewClient("auto", uri);
  if (!c) return core::Error(core::Code::kUnavailable, log::Sprintf("unable to create client for %s: %v", uri, c.message()));
  return c;
}

// Receives the next sample, logging and resetting the counters whenever
// their period passes while waiting. False once the channel is closed.
bool nextSample(core::Channel<Sample>& samples, Sample& s, SteadyClock::time_point& nextLog, SendCounters& cnt,
                const std::string& fn, const std::string& uri) {
  // A passed deadline is handled before the receive status, so a channel that is never idle can't
  // hold back the log line, and a sample that came with it is still returned. A plain timeout goes
  // round again.
  for (;;) {
    auto st = samples.RecvUntil(s, nextLog);
    if (SteadyClock::now() >= nextLog) {
      log::Printf("%s", cnt.Line(fn, uri, false));
      cnt.Reset();
      nextLog += kCountersEvery;
    }
    if (st == core::RecvStatus::kOk) return true;
    if (st == core::RecvStatus::kClosed) return false;
  }
}

void finish(Client& c, core::Channel<int>* done, const SendCounters& cnt, const std::string& fn,
            const std::string& uri) {
  // The signal comes last: whoever waits on done then knows that the closing line is logged and
  // the client closed.
  log::Printf("%s", cnt.Line(fn, uri, true));
  (void)c.Close();
  if (done != nullptr) done->Send(1);
}

// Write of one message; failures reset the client and are counted.
void writeMessage(Client& c, std::span<const std::uint8_t> msg, std::size_t packed, SendCounters& cnt) {
  auto n = c.Write(msg);
  if (!n) {
    c.Reset();
    ++cnt.writeErrors;
    cnt.lastError = n.message();
    return;
  }
  if (*n != msg.size()) {
    // On a stream the receiver would take the next message for the missing tail of this one.
    // Dropping the connection makes the next message start a new stream.
    c.Reset();
    ++cnt.writeErrors;
    cnt.lastError =
        log::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", packed, msg.size(), *n);
    return;
  }
  cnt.metrics += packed;
  cnt.bytes += msg.size();
  ++cnt.writes;
}

void sendGobsStream(Client& c, core::Channel<Sample>& samples, core::Channel<int>* done, const std::string& uri,
                    const std::string& agentMetricName) {
  static const std::string kFn = "sendGobsToAggregatorStream";
  std::vector<std::uint8_t> buf(kStreamMessageSize);
  std::vector<Observation> obs;
  SendCounters cnt;
  auto nextLog = SteadyClock::now() + kCountersEvery;
  Sample s;
  while (nextSample(samples, s, nextLog, cnt, kFn, uri)) {
    // A sample for which AddMetricsSent returns false is neither sent nor counted.
    if (!AddMetricsSent(s, agentMetricName)) continue;
    sendSampleBinary(c, s, buf, obs, cnt);
  }
  finish(c, done, cnt, kFn, uri);
}

void sendGobsPacket(Client& c, core::Channel<Sample>& samples, core::Channel<int>* done, const std::string& uri,
                    const std::string& agentMetricName) {
  static const std::string kFn = "sendGobsToAggregatorPacket";
  std::vector<std::uint8_t> buf(kPacketMessageSize);
  std::vector<Observation> obs;
  std::vector<Sample> due;
  SendCounters cnt;
  PacketPacer pacer;
  // The pacer only appends to due, so the list must be emptied after sending or the next call
  // would send the same samples again.
  auto sendDue = [&] {
    for (const Sample& d : due) sendSampleBinary(c, d, buf, obs, cnt);
    due.clear();
  };

  // Agents started together must not tick in step.
  {
    std::random_device rd;
    // Both ends are included, so the delay is 0 to 28,999,999 ns, less than one tick.
    std::uniform_int_distribution<std::int64_t> jitter(0, PacketPacer::kTickNs - 1);
    std::this_thread::sleep_for(std::chrono::nanoseconds(jitter(rd)));
  }
  const auto tick = std::chrono::nanoseconds(PacketPacer::kTickNs);
  // Deadlines use the steady clock, so a change of the system time can't stall the loop. The pacer
  // gets Unix time instead, because it compares it with the samples' own seconds.
  auto nextTick = SteadyClock::now() + tick;
  auto nextLog = SteadyClock::now() + kCountersEvery;
  for (;;) {
    Sample s;
    // Waits for whichever deadline is nearer. A timeout is no error; it lets the checks below run.
    auto st = samples.RecvUntil(s, std::min(nextTick, nextLog));
    if (st == core::RecvStatus::kClosed) break;
    if (st == core::RecvStatus::kOk && AddMetricsSent(s, agentMetricName)) {
      pacer.Receive(std::move(s), unixNowNs(), due);
      sendDue();
    }
    const auto now = SteadyClock::now();
    if (now >= nextTick) {
      pacer.Tick(unixNowNs(), due);
      sendDue();
      nextTick += tick;
      // With a tick due at 100 ms and now at 170 ms, adding 29 gives 129, already past, so the
      // next tick is set to 199 ms.
      if (nextTick <= now) nextTick = now + tick;  // missed ticks are dropped, not caught up
    }
    if (now >= nextLog) {
      log::Printf("%s", cnt.Line(kFn, uri, false));
      cnt.Reset();
      nextLog += kCountersEvery;
    }
  }
  // Held samples must go out before finish closes the client.
  pacer.Flush(due);
  sendDue();
  finish(c, done, cnt, kFn, uri);
}

}  // namespace

// The numbers cover the time since the last Reset, not the whole run.
std::string SendCounters::Line(const std::string& fn, const std::string& uri, bool exiting) const {
  return log::Sprintf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %s)", fn,
                      uri, exiting ? " (exiting)" : "", metrics, bytes, writes, writeErrors,
                      lastError.empty() ? std::string("<nil>") : lastError);
}

void sendSampleBinary(Client& c, const Sample& s, std::span<std::uint8_t> buf, std::vector<Observation>& obs,
                      SendCounters& cnt) {
  SampleObservations(s, obs);
  std::span<const Observation> rest(obs);
  std::size_t skipped = 0;
  while (!rest.empty()) {
    BinbufResult r = encodeObservationsBinbuf(rest, buf);
    skipped += r.skipped;
    // Without progress the loop would never end, so the rest of this sample is given up.
    if (r.consumed == 0) {
      cnt.lastError = "encodeObservationsBinbuf returned 0";
      break;
    }
    rest = rest.subspan(r.consumed);
    // Observations can be consumed by being skipped alone; then there is no message to write.
    if (r.packed > 0) writeMessage(c, buf.first(r.length), r.packed, cnt);
  }
  if (skipped > 0) {
    // Set after the loop, so it replaces the error text of a write that failed in the same sample.
    cnt.lastError = log::Sprintf("skipped %d observations with names longer than %d bytes", skipped, kMaxNameLen);
  }
}

void sendSampleText(Client& c, const Sample& s, std::string& buf, std::vector<Observation>& obs, SendCounters& cnt) {
  SampleObservations(s, obs);
  buf.clear();
  auto flush = [&] {
    auto n = c.Write(buf);
    if (!n) {
      ++cnt.writeErrors;
      cnt.lastError = n.message();
    } else if (*n != buf.size()) {
      ++cnt.writeErrors;
      cnt.lastError = log::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", buf.size(), *n);
    } else {
      cnt.bytes += buf.size();
      ++cnt.writes;
    }
    buf.clear();
  };
  for (const Observation& o : obs) {
    encodeObservation(o, buf);
    // Counted on encoding, so observations in a datagram that fails are included here, unlike in
    // the binary path.
    ++cnt.metrics;
    // The size is checked after the line is added, so a datagram may exceed the threshold by part
    // of its last line. One sent here has no final newline; the remainder sent after the loop
    // does.
    if (buf.size() > kTextDatagramThreshold) {
      flush();
    } else {
      buf += '\n';
    }
  }
  if (!buf.empty()) flush();
}

// ---- PacketPacer

double PacketPacer::ReleaseLimit(std::size_t sent, double estimate, double w) {
  // With estimate 100, cap is (300 + 25) / 50 = 6. At w = 0.04 and nothing sent the ramp stands at
  // 4, so the limit is 4; at w = 0.2 it stands at 20, and cap holds the limit to 6. With 10
  // already sent at w = 0.04 the limit is 4, below what has gone.
  const auto cap = static_cast<double>((static_cast<std::int64_t>(std::floor(3 * estimate)) + 25) / 50);
  const double sentD = static_cast<double>(sent);
  return sentD + std::min(cap, w * estimate - sentD);
}

// Leaves pendingPoints_ alone, since Receive still needs the second's total to update the
// estimate.
void PacketPacer::releaseAll(std::vector<Sample>& out) {
  for (Sample& s : pending_) out.push_back(std::move(s));
  pending_.clear();
  sentThisSecond_ = 0;
}

void PacketPacer::Receive(Sample s, std::int64_t nowNs, std::vector<Sample>& out) {
  const auto second = static_cast<std::uint32_t>(nowNs / kNsPerSecond);
  const std::int64_t ns = nowNs % kNsPerSecond;
  // A sample stamped later than the current second is not late, so it is held like a current one.
  if (s.Ts < second) {
    out.push_back(std::move(s));
    return;
  }
  if (ns < kWindowNs) {
    // Ticks don't lower this count, so it ends up as all the points queued, released or not.
    pendingPoints_ += s.Points.size();
    pending_.push_back(std::move(s));
    return;
  }
  releaseAll(out);
  // The first sample after the window updates the estimate: 250 points against 100 give (250 +
  // 1400) / 15 = 110. Further ones find zero and must not count as an empty second, which would
  // pull the estimate down.
  if (pendingPoints_ != 0) {
    estimate_ = (static_cast<double>(pendingPoints_) + 14 * estimate_) / 15;
    pendingPoints_ = 0;
  }
  out.push_back(std::move(s));
}

void PacketPacer::Tick(std::int64_t nowNs, std::vector<Sample>& out) {
  const std::int64_t ns = nowNs % kNsPerSecond;
  // Up to here the elapsed fraction would be zero or negative.
  if (ns <= kTickNs) return;
  if (ns > kWindowNs) {
    releaseAll(out);
    return;
  }
  if (pending_.empty()) return;
  const double w = static_cast<double>(ns - kTickNs) / static_cast<double>(kWindowNs);
  const double limit = ReleaseLimit(sentThisSecond_, estimate_, w);
  do {
    // The points are counted before the move, which may leave the sample empty. Testing the limit
    // after the first release lets a sample larger than the limit through instead of blocking the
    // queue.
    sentThisSecond_ += pending_.front().Points.size();
    out.push_back(std::move(pending_.front()));
    pending_.pop_front();
  } while (!pending_.empty() && static_cast<double>(sentThisSecond_) < limit);
}

void PacketPacer::Flush(std::vector<Sample>& out) { releaseAll(out); }

// ---- Senders and entry

core::Status SendGobsToAggregator(core::Channel<Sample>& samples, core::Channel<int>* done, const std::string& uri,
                                  const std::string& agentMetricName) {
  auto made = makeClient(uri);
  // No sender has run at this point, so done gets no value and the returned status alone reports
  // the failure.
  if (!made) return made.status();
  auto& c = made.value();
  if (c->IsPacketOriented()) {
    sendGobsPacket(*c, samples, done, uri, agentMetricName);
  } else {
    sendGobsStream(*c, samples, done, uri, agentMetricName);
  }
  return core::Status::Ok();
}

core::Status SendToAggregator(core::Channel<Sample>& samples, core::Channel<int>* done, const std::string& uri,
                              const std::string& agentMetricName) {
  static const std::string kFn = "SendToAggregator";
  auto made = makeClient(uri);
  if (!made) return made.status();
  auto& c = made.value();
  if (!c->IsPacketOriented()) throw core::Panic("plain over unix socket not yet supported");
  std::string buf;
  buf.reserve(kTextBufferSize);
  std::vector<Observation> obs;
  SendCounters cnt;
  auto nextLog = SteadyClock::now() + kCountersEvery;
  Sample s;
  while (nextSample(samples, s, nextLog, cnt, kFn, uri)) {
    if (!AddMetricsSent(s, agentMetricName)) continue;
    sendSampleText(*c, s, buf, obs, cnt);
  }
  finish(*c, done, cnt, kFn, uri);
  return core::Status::Ok();
}

std::optional<std::string> ChooseEndpoint(const std::vector<std::string>& uris, const ProbeOptions& opt) {
  // The clock starts once for the whole list. If the first endpoint fails instantly each time, it
  // is tried at 0, 300 and so on up to 4200 ms with the defaults; every later endpoint then gets a
  // single try.
  const auto start = SteadyClock::now();
  for (const std::string& uri : uris) {
    for (;;) {
      auto c = opt.newClient ? opt.newClient(uri) : NewClient("auto", uri);
      core::Status st = c ? core::Status() : c.status();
      if (c) {
        static constexpr std::uint8_t kNothing = 0;
        // On a unix client the empty write still connects, so it shows whether something listens.
        // Over UDP it sends an empty datagram, and success says nothing about a receiver.
        auto n = (*c)->Write(std::span<const std::uint8_t>(&kNothing, 0));
        if (!n) st = n.status();
        (void)(*c)->Close();
      }
      if (st.ok()) return uri;
      // A socket kind the host lacks won't appear by waiting, so that endpoint is dropped without
      // using up the budget.
      if (st.code() == core::Code::kUnimplemented || SteadyClock::now() - start >= opt.budget) {
        log::Warnf("Ignoring aggregator URI %s: %v", uri, st.message());
        break;
      }
      std::this_thread::sleep_for(opt.retry);
    }
  }
  return std::nullopt;
}

core::Status SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentMetricName,
                              core::Channel<Sample>& samples, core::Channel<int>* done, const ProbeOptions& opt) {
  // The check-in state "aggregator.SendToAggregator" is registered here (and ended on return).
  auto uri = ChooseEndpoint(uris, opt);
  if (!uri) return core::Error(core::Code::kUnavailable, "No valid aggregator URIs");
  log::Printf("Using aggregator URI %s", *uri);
  if (binary) return SendGobsToAggregator(samples, done, *uri, agentMetricName);
  return SendToAggregator(samples, done, *uri, agentMetricName);
}

core::Status SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentMetricName,
                              core::Channel<Sample>& samples, core::Channel<int>* done) {
  return SendToAggregator(uris, binary, agentMetricName, samples, done, ProbeOptions{});
}

}  // namespace qz::telemetry
