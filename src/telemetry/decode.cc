/*
 * Turns received bytes back into observations, checking lengths before it reads what they cover.
 * DecodeDatagram picks the format: a binary datagram goes whole to DecodeMessage, anything else is
 * split at line breaks for DecodeTextLine. Both formats accept the same type letters through
 * knownType. Nothing is kept between calls, so a stream reader must itself drop the returned
 * number of bytes before decoding the next message.
 */
#include "telemetry/decode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "log/log.h"
#include "telemetry/encode.h"

namespace qz::telemetry {
namespace {

std::uint64_t get(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  // Big-endian: the bytes 01 2c give 1 * 256 + 44 = 300. n may be at most 8, or the leading bytes
  // are shifted out.
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool knownType(std::uint8_t t) { return t == kCounter || t == kCumulative || t == kGauge || t == kDuration; }

std::string printable(std::string_view s) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (char c : s.substr(0, kShown)) {
    // Control and non-ASCII bytes become '?', so received text cannot split an error message over
    // several lines.
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (s.size() > kShown) out += "...";
  return out;
}

core::Result<double> parseValue(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  double v = 0;
  // The fixed format stops at an exponent, and the test of res.ptr below refuses what is left:
  // "1e3" stops after the 1 and is an error.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return core::Error("bad value \"" + printable(text) + "\"");
  }
  return v;
}

}  // namespace

core::Result<std::size_t> DecodeMessage(std::span<const std::uint8_t> in, std::vector<Observation>& out) {
  if (in.size() < 2) return std::size_t{0};
  const std::size_t length = get(in.data(), 2);
  if (length < kHeaderSize) return core::Error(log::Sprintf("message length %d is below the header size", length));
  if (in.size() < length) return std::size_t{0};
  const std::size_t n = get(in.data() + 2, 2);
  const std::uint64_t host = get(in.data() + 4, 8);
  const auto ts = static_cast<std::uint32_t>(get(in.data() + 12, 4));
  // The error paths cut out back to this size, so a bad message leaves the caller's earlier
  // observations and none of its own.
  const std::size_t before = out.size();
  std::size_t off = kHeaderSize;
  for (std::size_t i = 0; i < n; ++i) {
    // off never exceeds length, so the unsigned subtraction cannot wrap: both are at least 16 at
    // the start, and the two checks cover each advance. A record with a 3-byte name moves off from
    // 16 to 29.
    if (length - off < kRecordOverhead) {
      out.resize(before);
      return core::Error(log::Sprintf("message of %d bytes ends inside record %d of %d", length, i + 1, n));
    }
    const std::uint8_t* p = in.data() + off;
    const std::size_t nameLen = p[9];
    if (length - off - kRecordOverhead < nameLen) {
      out.resize(before);
      return core::Error(log::Sprintf("message of %d bytes ends inside the name of record %d of %d", length, i + 1, n));
    }
    Observation o;
    o.Host = host;
    o.Ts = ts;
    o.Value = std::bit_cast<double>(get(p, 8));
    o.Type = p[8];
    o.Name.assign(reinterpret_cast<const char*>(p + kRecordOverhead), nameLen);
    if (!knownType(o.Type)) {
      out.resize(before);
      return core::Error(log::Sprintf("record %d of %d has the unknown type byte 0x%02x", i + 1, n, o.Type));
    }
    out.push_back(std::move(o));
    off += kRecordOverhead + nameLen;
  }
  if (off != length) {
    out.resize(before);
    return core::Error(log::Sprintf("message of %d bytes has %d bytes after its %d records", length, length - off, n));
  }
  return length;
}

core::Result<Observation> DecodeTextLine(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  // With <= a trailing space yields a last, empty field, which is refused below: "a 1 c " splits
  // into four fields.
  while (start <= line.size()) {
    auto sp = line.find(' ', start);
    if (sp == std::string_view::npos) sp = line.size();
    f.push_back(line.substr(start, sp - start));
    start = sp + 1;
    // A fifth field is enough to refuse the line, so a long one is not split to its end.
    if (f.size() > 4) break;
  }
  if (f.size() < 3 || f.size() > 4) return core::Error("text line \"" + printable(line) + "\" needs 3 or 4 fields");
  for (auto field : f) {
    if (field.empty()) return core::Error("text line \"" + printable(line) + "\" has an empty field");
  }
  Observation o;
  std::size_t i = 0;
  if (f.size() == 4) {
    auto res = std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.Host);
    if (res.ec != std::errc() || res.ptr != f[0].data() + f[0].size()) {
      return core::Error("bad host \"" + printable(f[0]) + "\"");
    }
    i = 1;
  }
  o.Name = std::string(f[i]);
  if (f[i + 2].size() != 1 || !knownType(static_cast<std::uint8_t>(f[i + 2][0]))) {
    return core::Error("bad type \"" + printable(f[i + 2]) + "\"");
  }
  o.Type = static_cast<std::uint8_t>(f[i + 2][0]);
  std::string_view value = f[i + 1];
  if (o.Type == kDuration) {
    // A bare "us" passes this test; parseValue then refuses the empty rest.
    if (value.size() < 2 || value.substr(value.size() - 2) != "us") {
      return core::Error("duration \"" + printable(value) + "\" lacks the suffix us");
    }
    value.remove_suffix(2);
  }
  auto v = parseValue(value);
  if (!v) return v.error();
  // "1.5us" comes back as 1500 nanoseconds.
  o.Value = o.Type == kDuration ? *v * 1000 : *v;
  return o;
}

core::Status DecodeDatagram(std::span<const std::uint8_t> in, std::vector<Observation>& out) {
  // Text does not pass for binary at datagram sizes in use here: a line starting with "ag" reads
  // as length 0x6167, which is 24935.
  if (in.size() >= kHeaderSize && get(in.data(), 2) == in.size()) {
    auto n = DecodeMessage(in, out);
    if (!n) return n.status();
    return {};
  }
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto o = DecodeTextLine(line);
    if (!o) return o.error();
    out.push_back(std::move(*o));
  }
  return {};
}

}  // namespace qz::telemetry
