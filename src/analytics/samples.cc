/*
 * Takes query events in batches, offers each digest for registration, and builds a sample from
 * those the decision picks. SampleStats drives the loop and SampleOne handles one event, gathering
 * outcome codes that SendStates passes on after each batch. A newly queued digest also becomes a
 * CSV record in QueryLog, whose buffer is written out when it reaches its size, on Flush and at
 * destruction. Write failures and full queues are logged or counted and do not stop the loop.
 */
#include "analytics/samples.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <thread>

#include "analytics/metrics.h"
#include "log/log.h"

namespace qz::analytics {

namespace {

// An empty field stays bare. The first byte is read as unsigned because the 0xC2 test could not
// match a negative char.
bool needsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;  // a line of its own would end some readers' input
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  const unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return true;
  // U+0085 and U+00A0, the other blanks a line may start with.
  return f.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(f[1]) == 0x85 || static_cast<unsigned char>(f[1]) == 0xA0);
}

}  // namespace

// Fields a and x"y give a,"x""y" and a newline. An empty list gives just the newline.
std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::string QueryLogTime(mongo::TimePoint t) {
  const auto sinceEpoch = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  // The cast to seconds truncates toward zero, so a time before the epoch leaves a negative
  // remainder: -0.5 s gives 0 s and -500000000 ns, which becomes -1 s and +500000000 ns.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= std::chrono::seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos) {
    char frac[16];
    // Padding to nine digits keeps the place value: 5000000 ns prints as .005000000 and is trimmed
    // to .005. Since nanos is not zero here, trimming stops before the dot.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

core::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path, std::int64_t bufferSize) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return core::Error(core::Code::kUnavailable, path + ": " + std::strerror(errno));
  // Small buffers sit behind a 4096-byte one: never fewer bytes per write.
  const std::size_t size = bufferSize < 4096 ? 4096 : static_cast<std::size_t>(bufferSize);
  // The constructor is private, so std::make_unique could not call it. From here the QueryLog owns
  // fd and closes it.
  return std::unique_ptr<QueryLog>(new QueryLog(fd, size));
}

QueryLog::~QueryLog() {
  // Must come before the close, as it still writes to fd_.
  Flush();
  ::close(fd_);
}

// Loops because write may take only part of the data; done marks where the next call resumes. The
// buffer is empty on return either way, so after an error the unwritten records are lost and not
// retried.
core::Status QueryLog::writeLocked() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      buf_.clear();  // a broken file must not grow the buffer for ever
      return core::Error(core::Code::kUnavailable, std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

void QueryLog::Log(mongo::QueryEvent& ev) {
  // Formatted before the lock is taken, so a concurrent Flush does not wait for it.
  const std::string record =
      CsvRecord({QueryLogTime(ev.Timestamp()), std::to_string(ev.QueryID()), ev.Digest(), ev.Text()});
  core::MutexLock l(mu_);
  buf_ += record;
  // Checked after appending, so records stay whole in the buffer, which may pass bufferSize_ by
  // part of the last one. The write runs under the lock, which keeps records in order.
  if (buf_.size() >= bufferSize_) {
    if (auto st = writeLocked(); !st) log::Debugf("Couldn't log query %d", static_cast<unsigned long long>(ev.QueryID()));
  }
}

void QueryLog::Flush() {
  core::MutexLock l(mu_);
  if (buf_.empty()) return;
  if (auto st = writeLocked(); !st) log::Debugf("Couldn't flush the query log: %s", st.message());
}

void SampleOne(mongo::QueryEvent& ev, const SampleStatsConfig& cfg, const SampleStatsDeps& deps) {
  // Such an event leaves no trace: no registration, no state code, no sample.
  if (ev.IsBlacklisted()) return;
  auto state = [&](SampleDigestState code) {
    if (!deps.states) return;
    if (deps.stateBatch) {
      deps.stateBatch->push_back(static_cast<std::uint8_t>(code));
    } else {
      deps.states->Send(static_cast<std::uint8_t>(code));
    }
  };

  // Runs ahead of the samples check, so registration and the query log work even with sampling
  // off. A dry run skips both.
  if (!ev.Digest().empty() && deps.queueDigest && !cfg.DryRun) {
    const int status = deps.queueDigest(ev.QueryID(), ev.Digest());
    switch (status) {
      case kDigestNewlyQueued:
        state(kDigestQueued);
        if (deps.queryLog) deps.queryLog->Log(ev);
        break;
      case kDigestKnown:
        break;
      case kDigestFull:
        state(kDigestQueueFull);
        break;
      default:
        log::Debugf("Unknown status queueing digest: %d", status);
    }
  }
  if (!deps.samples) return;

  SampleDecision d;
  if (ev.ApplicationName() == "HXR") {
    // The default decision has drop set, so the event is counted as kSampleDrop and goes no
    // further. deps.decide is not called for it, but must be set for other events whenever
    // deps.samples is.
    d = SampleDecision{};
  } else {
    d = deps.decide(deps.now ? deps.now() : std::chrono::system_clock::now(), ev);
  }
  // The flags are independent, so one event can yield several codes, such as important and rate
  // limited.
  if (d.important) state(kSampleImportant);
  if (d.audit) state(kSampleAudit);
  if (d.rateLimited) state(kSampleRateLimited);
  if (d.drop) state(kSampleDrop);

  // An event with id 0 is not sampled, though its decision codes have already been recorded.
  if (d.drop || !d.sample || ev.QueryID() == 0) return;
  const std::string& text = ev.Text();
  const std::int64_t limit = d.important ? cfg.MaxImportantSampleLength : cfg.MaxSampleLength;
  // Sixteen hex digits and the terminating null.
  char id[17];
  std::snprintf(id, sizeof id, "%016" PRIx64, ev.QueryID());
  bool truncated = false;
  std::size_t keep = text.size();
  // A negative limit turns truncation off. With a limit of 4096 bytes, a text of 5000 keeps its
  // first 4096 and is marked truncated, while one of exactly 4096 passes whole.
  if (limit >= 0 && text.size() > static_cast<std::size_t>(limit)) {
    keep = static_cast<std::size_t>(limit);
    truncated = true;
    log::Debugf(d.important ? "Sample text for important query %s/%s is too long, truncating sample."
                            : "Sample text for query %s/%s is too long, truncating sample.",
                id, ev.Action());
  } else {
    log::Debugf("capturing sample for %s/%s db=%q len=%d warn=%t error=%t tags=%d", id, ev.Action(), ev.Database(),
                static_cast<unsigned long long>(text.size()), ev.Warnings() != 0, !ev.Error().empty(),
                static_cast<unsigned long long>(ev.Tags().size()));
  }

  api::QuerySample s;
  s.Query = ev.QueryID();
  s.Database = ev.Database();
  s.User = ev.User();
  s.Origin = ev.Origin();
  s.ApplicationName = ev.ApplicationName();
  s.Host = cfg.HostId;
  s.Ts = static_cast<api::UnixSeconds>(
      std::chrono::duration_cast<std::chrono::seconds>(ev.Timestamp().time_since_epoch()).count());
  s.Latency = std::chrono::duration<double>(ev.Duration()).count();
  s.SampleError = ev.Error();
  s.SampleWarnings = ev.Warnings();
  s.Text = text.substr(0, keep);
  s.TextEmptyReason = ev.TextEmptyReason();
  s.Truncated = truncated;
  s.ConnectionId = ev.ConnectionId();
  if (auto internal = ev.Internal()) {
    for (auto& [k, v] : *internal) s.Internal[k] = std::string(v.begin(), v.end());
  }
  // Any result but kOk counts the sample as lost; there is no retry.
  if (deps.samples->TrySend(std::move(s)) != core::SendStatus::kOk) {
    log::Debugf("unable to send sample for %s/%s", id, ev.Action());
    state(kSampleLost);
  } else {
    state(kSampleSent);
  }
}

void SendStates(const SampleStatsDeps& deps) {
  if (!deps.stateBatch) return;
  // The send result is ignored and the batch cleared regardless, so codes are not sent twice but
  // may be lost.
  if (deps.states && !deps.stateBatch->empty()) (void)deps.states->SendBatch(*deps.stateBatch);
  deps.stateBatch->clear();
}

void SampleStats(core::Channel<mongo::QueryEvent>& events, const SampleStatsConfig& cfg, const SampleStatsDeps& deps) {
  std::vector<mongo::QueryEvent> batch;
  std::vector<std::uint8_t> codes;
  // A copy, so that a local code buffer can be attached without changing the caller's deps. A
  // buffer the caller supplied is kept.
  SampleStatsDeps batched = deps;
  if (!batched.stateBatch) batched.stateBatch = &codes;
  // At least 1, so a channel reporting capacity 0 still gets a usable batch size. With 800,
  // batches under 100 events are followed by a pause, letting more gather; below 8 the threshold
  // is 0 and the loop does not pause.
  const std::size_t max = std::max<std::size_t>(events.Capacity(), 1);
  while (const std::size_t n = events.RecvBatch(batch, max)) {
    for (auto& ev : batch) SampleOne(ev, cfg, batched);
    batch.clear();
    SendStates(batched);
    // Paced like the fan-out that feeds it.
    if (n < max / 8) std::this_thread::sleep_for(kBatchPause);
  }
}

}  // namespace qz::analytics
