/*
 * Writes observations in the two aggregator formats, binary messages and text lines. A sample goes
 * through AddMetricsSent first and SampleObservations second, so that the added count is among the
 * observations that get encoded. The binary encoder packs as many as fit and reports how many it
 * consumed; the caller repeats with the rest. The one piece of shared state is the process-wide
 * count of over-long names.
 */
#include "telemetry/encode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/task.h"

namespace qz::telemetry {
namespace {

// Relaxed order is enough: the count stands alone and publishes no other data.
std::atomic<std::uint64_t> g_longNamesSkipped{0};

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

BinbufResult encodeObservationsBinbuf(std::span<const Observation> obs, std::span<std::uint8_t> buf) {
  BinbufResult r;
  // The length field is 16 bits: a larger buffer cannot be described.
  const std::size_t capacity = std::min<std::size_t>(buf.size(), 0xffff);
  if (capacity < kHeaderSize) return r;
  // Records start behind the space for the header, which is filled in last because length and
  // count are known only after the loop.
  std::size_t off = kHeaderSize;
  const Observation* first = nullptr;
  for (const Observation& o : obs) {
    if (o.Name.size() > kMaxNameLen) {
      ++r.consumed;
      ++r.skipped;
      g_longNamesSkipped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::size_t need = kRecordOverhead + o.Name.size();
    // Stopping here, rather than trying a shorter record further on, keeps consumed a plain prefix
    // of obs. With capacity 508 and 20-byte names a record takes 30 bytes, so 16 fit and the
    // length is 496.
    if (off + need > capacity) break;
    std::uint8_t* p = buf.data() + off;
    put64(p, std::bit_cast<std::uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<std::uint8_t>(o.Name.size());
    if (!o.Name.empty()) std::memcpy(p + kRecordOverhead, o.Name.data(), o.Name.size());
    off += need;
    // The header takes host and second from the first packed observation, since obs[0] may have
    // been skipped.
    if (first == nullptr) first = &o;
    ++r.consumed;
    ++r.packed;
  }
  if (r.packed == 0) {
    // Only skipped names (or nothing at all fits): no message. A record that
    // does not fit an empty message leaves consumed at 0 unless names before
    // it were skipped, in which case the caller comes back for it.
    return r;
  }
  // Both casts keep the value: off is within capacity, at most 65535, and records of at least 10
  // bytes limit the count to 6551.
  put16(buf.data(), static_cast<std::uint16_t>(off));
  put16(buf.data() + 2, static_cast<std::uint16_t>(r.packed));
  put64(buf.data() + 4, first->Host);
  put32(buf.data() + 12, first->Ts);
  r.length = off;
  return r;
}

std::uint64_t LongNamesSkipped() { return g_longNamesSkipped.load(std::memory_order_relaxed); }

void appendDecimal(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation of the smallest double needs 2 + 1074 digits.
  char buf[1100];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end comes from res.ptr.
  out.append(buf, res.ptr);
}

void encodeObservation(const Observation& o, std::string& out) {
  // The type is checked before anything is appended, so a panic leaves out unchanged.
  switch (o.Type) {
    case kCounter:
    case kCumulative:
    case kGauge:
    case kDuration:
      break;
    default:
      throw core::Panic(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, o.Host);
    out.append(buf, res.ptr);
    out += ' ';
  }
  out += o.Name;
  out += ' ';
  if (o.Type == kDuration) {
    // Nanoseconds to microseconds: 1500 is written as "1.5us".
    appendDecimal(o.Value / 1000, out);
    out += "us";
  } else {
    appendDecimal(o.Value, out);
  }
  out += ' ';
  out += static_cast<char>(o.Type);
}

std::string MetricsSentName(const std::string& agentMetricName) {
  return "agents." + agentMetricName + ".metrics_sent.count";
}

bool AddMetricsSent(Sample& s, const std::string& agentMetricName) {
  if (s.Points.empty()) return false;
  if (!agentMetricName.empty()) {
    // The size is taken before Add inserts, so three points give the value 3 and the sample then
    // holds four. A second call would count that fourth point and replace the value with 4.
    s.Add(MetricsSentName(agentMetricName), static_cast<double>(s.Points.size()), kCounter);
  }
  return true;
}

void SampleObservations(const Sample& s, std::vector<Observation>& out) {
  out.resize(s.Points.size());
  std::size_t i = 0;
  for (const auto& [key, sp] : s.Points) {
    Observation& o = out[i++];
    o.Host = s.Host;
    o.Name = sp.Name;
    o.Value = sp.Value;
    o.Type = sp.Type;
    o.Ts = s.Ts;
    // Elements kept by resize still hold their old contents, so each field is assigned, this
    // constant one included.
    o.Rate = 0;
  }
}

}  // namespace qz::telemetry
