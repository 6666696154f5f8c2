#include "analytics/tags.h"

#include <random>
#include <utility>

#include "log/log.h"
#include "mongo/digest.h"

namespace qz::analytics {

namespace {

// Registers the pairs; failures are logged and the pairs are not retried.
void sendTags(const std::vector<api::Query>& queries, api::Client& client) {
  const api::Reply r = client.Queries().BulkCreate(queries);
  if (!r.ok()) {
    log::Warnf("can't update tags: %v", r.Err.message());
    return;
  }
  if (r.Response && r.Response->StatusCode != 200) {
    const auto& status = r.Response->Status;
    log::Warnf("can't update tags: HTTP %v",
               status.empty() ? std::to_string(r.Response->StatusCode) : status);
  }
}

std::uint32_t unixSeconds(WallClock::time_point t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for %d queries", static_cast<unsigned long long>(queries.size()));
}

TagProcessor::TagProcessor(std::shared_ptr<api::Client> client, TagReporter& reporter, std::string_view agentName,
                           TagsConfig cfg)
    : client_(std::move(client)),
      reporter_(reporter),
      prefix_("agents." + mongo::ScrubMetricNameComponent(agentName) + ".querytag."),
      cfg_(std::move(cfg)),
      allow_(cfg_.Allowlist.begin(), cfg_.Allowlist.end()),
      deny_(cfg_.Denylist.begin(), cfg_.Denylist.end()),
      seen_(setbyte::NewSketch(cfg_.MaxTagSlots)),
      token_(std::make_shared<core::Channel<core::polytick::Empty>>(1)) {
  if (!cfg_.Now) cfg_.Now = [] { return WallClock::now(); };
  if (!cfg_.Uniform) {
    cfg_.Uniform = [gen = std::mt19937_64(std::random_device{}()),
                    dist = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable { return dist(gen); };
  }
  nextSend_ = cfg_.Now() + kSendPeriod;
  (void)token_->TrySend(core::polytick::Empty{});
}

TagProcessor::~TagProcessor() {
  if (sender_.Joinable()) sender_.Join();
}

bool TagProcessor::wanted(const std::string& key) const {
  if (!allow_.empty()) return allow_.count(key) != 0;
  return deny_.count(key) == 0;
}

void TagProcessor::Add(const QueryTag& tag) {
  if (!wanted(tag.Key)) return;
  // Checked before the sketch, so a discarded pair is not remembered and
  // goes out with a later batch when it shows up again.
  if (pendingCount_ >= limit_) {
    ++discarded_;
    return;
  }
  key_.clear();
  key_ += std::to_string(tag.Query);
  key_ += ':';
  key_ += tag.Key;
  key_ += ':';
  key_ += tag.Value;
  switch (seen_.Update(key_)) {
    case Verdict::kDefinitelySeen:
      ++definitelySeen_;
      return;
    case Verdict::kPerhapsSeen:
      ++perhapsSeen_;
      break;
    case Verdict::kNeverSeen:
      ++neverSeen_;
      break;
  }
  api::Query& q = pending_[tag.Query];
  q.Id = tag.Query;
  q.Tags[tag.Key].push_back(tag.Value);
  ++pendingCount_;
}

void TagProcessor::sendCheck(telemetry::Sample& s) {
  const auto now = cfg_.Now();
  // A send is never due more than 1.1 periods ahead: further means the wall
  // clock was set back, and registrations would stop for as long.
  const bool setBack = nextSend_ - now > kSendPeriod + kSendPeriod / 10;
  if (!(now > nextSend_ || setBack) || pendingCount_ == 0) return;
  core::polytick::Empty token;
  if (token_->TryRecv(token) != core::RecvStatus::kOk) {
    // The last registration still runs; the pending tags wait for a later tick.
    s.Add(prefix_ + "send_wait.tput", 1, telemetry::kGauge);
    return;
  }
  const double u = cfg_.Uniform();
  nextSend_ = now + std::chrono::duration_cast<WallClock::duration>(
                        std::chrono::duration<double>(static_cast<double>(kSendPeriod.count()) * (0.9 + u / 5)));
  if (limit_ < kMaxLimit) limit_ += kLimitStep;

  s.Add(prefix_ + "new.tput", static_cast<double>(pendingCount_), telemetry::kGauge);
  std::vector<api::Query> payload = takeBatch();

  if (!client_ || cfg_.DryRun || payload.empty()) {
    (void)token_->TrySend(core::polytick::Empty{});
    return;
  }
  // The previous sender gave the token back, so it has ended or is about to.
  if (sender_.Joinable()) sender_.Join();
  sender_ = core::Task("sendTags", [client = client_, token = token_, payload = std::move(payload)] {
    sendTags(payload, *client);
    (void)token->TrySend(core::polytick::Empty{});
  });
}

std::vector<api::Query> TagProcessor::takeBatch() {
  std::vector<api::Query> payload;
  payload.reserve(pending_.size());
  for (auto& [id, q] : pending_) {
    if (id != 0) payload.push_back(std::move(q));
  }
  pending_.clear();
  pendingCount_ = 0;
  reporter_.Report(payload);
  return payload;
}

void TagProcessor::Flush() {
  if (pendingCount_ == 0) return;
  // Wait for the registration in flight: one request at a time.
  if (sender_.Joinable()) sender_.Join();
  std::vector<api::Query> payload = takeBatch();
  if (client_ && !cfg_.DryRun && !payload.empty()) sendTags(payload, *client_);
}

std::optional<telemetry::Sample> TagProcessor::Tick(std::uint32_t ts) {
  telemetry::Sample s;
  s.Host = cfg_.HostId;
  s.Ts = ts;
  sendCheck(s);
  const auto put = [&](const char* name, std::uint64_t& counter) {
    if (counter != 0) s.Add(prefix_ + name, static_cast<double>(counter), telemetry::kGauge);
    counter = 0;
  };
  put("sketch.definitely_seen.tput", definitelySeen_);
  put("sketch.perhaps_seen.tput", perhapsSeen_);
  put("sketch.never_seen.tput", neverSeen_);
  put("discarded.tput", discarded_);
  if (s.Points.empty()) return std::nullopt;
  return s;
}

void ProcessTags(core::Channel<QueryTag>& tagQueue, core::polytick::Subscriber& ticks,
                 std::shared_ptr<api::Client> client, TagReporter& reporter, const std::string& agentName,
                 core::Channel<telemetry::Sample>& out, const TagsConfig& cfg) {
  TagProcessor p(std::move(client), reporter, agentName, cfg);
  auto& tickCh = ticks.C();
  std::vector<QueryTag> batch;
  // Takes up to `max` queued tags under one lock.
  auto drain = [&](std::size_t max) {
    const std::size_t n = tagQueue.TryRecvBatch(batch, max);
    for (const auto& qt : batch) p.Add(qt);
    batch.clear();
    return n;
  };
  for (;;) {
    std::optional<core::polytick::Tick> t;
    std::optional<QueryTag> tag;
    const int which = core::Select(core::OnRecv(tickCh, t), core::OnRecv(tagQueue, tag));
    if (which == 0) {
      if (!t) break;
      // Tags queued before the tick belong to the second it closes; select
      // picks among ready queues at random, so take them first.
      drain(tagQueue.Size());
      if (auto s = p.Tick(unixSeconds(*t))) (void)out.Send(std::move(*s));
    } else {
      if (!tag) break;
      p.Add(*tag);
      const std::size_t n = 1 + drain(tagQueue.Capacity() > 0 ? tagQueue.Capacity() - 1 : 0);
      core::PaceConsumer(tagQueue, n);
    }
  }
  // The agent is stopping: what arrived since the last send would be lost
  // with the process, so register it now (a short run never reaches the
  // first minute's send otherwise).
  while (drain(tagQueue.Capacity() + 1) > 0) {
  }
  p.Flush();
}

}  // namespace qz::analytics
