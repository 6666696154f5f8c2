// The full query text: the command with its argument values in MongoDB
// Extended JSON, built only when a sample asks for it.
#include <bson/bson.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/framing.h"
#include "mongo/text.h"
#include "mongo/walk.h"

namespace qz::mongo {

namespace {

// Arrays and documents both count; valid documents stay far below this.
constexpr int kMaxRenderDepth = 2 * kMaxBsonDepth + 2;

constexpr char kHex[] = "0123456789abcdef";

// A JSON string; invalid UTF-8 becomes U+FFFD so the text stays valid.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// JSON number form of a double: shortest round trip, plain notation for
// magnitudes in [1e-6, 1e21), exponent form otherwise ("1e+21", "1.5e-7").
bool appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char b[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(b, b + sizeof b, d, std::chars_format::fixed);
    out.append(b, r.ptr);
    return true;
  }
  r = std::to_chars(b, b + sizeof b, d, std::chars_format::scientific);
  std::string s(b, r.ptr);
  // Two-digit negative exponents lose their leading zero: e-07 -> e-7.
  const auto e = s.find("e-0");
  if (e != std::string::npos && s.size() - e == 4) s.erase(e + 2, 1);
  out += s;
  return true;
}

void appendBase64(std::string& out, std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  const auto byte = [&](std::size_t j) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[j])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (in.size() - i == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
}

void appendOid(std::string& out, std::string_view bytes) {
  out += "{\"$oid\":\"";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += "\"}";
}

// Milliseconds since the epoch as the agent's local clock time with a
// literal "Z" and up to three fraction digits, trailing zeros dropped.
void appendDate(std::string& out, std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    sec -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  char b[96];
  if (!localtime_r(&t, &tm)) {
    std::snprintf(b, sizeof b, "{\"$date\":{\"$numberLong\":\"%lld\"}}", static_cast<long long>(ms));
    out += b;
    return;
  }
  int n = std::snprintf(b, sizeof b, "{\"$date\":\"%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
  out.append(b, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z\"}";
}

void appendDecimal128(std::string& out, std::string_view raw) {
  bson_decimal128_t d{};
  std::uint64_t lo = 0, hi = 0;
  for (int k = 7; k >= 0; --k) lo = (lo << 8) | static_cast<unsigned char>(raw[static_cast<std::size_t>(k)]);
  for (int k = 15; k >= 8; --k) hi = (hi << 8) | static_cast<unsigned char>(raw[static_cast<std::size_t>(k)]);
  d.low = lo;
  d.high = hi;
  char s[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, s);
  out += "{\"$numberDecimal\":\"";
  out += s;
  out += "\"}";
}

}  // namespace

bool AppendExtJsonValue(std::string& out, const BsonValue& v, int depth) {
  if (depth > kMaxRenderDepth) return false;
  char b[64];
  switch (v.type) {
    case BsonType::kDouble:
      return appendDouble(out, v.d);
    case BsonType::kString:
      appendJsonString(out, v.str);
      return true;
    case BsonType::kDocument:
      if (!v.doc) break;
      return AppendExtJsonDoc(out, *v.doc, depth + 1);
    case BsonType::kArray: {
      if (!v.doc) break;
      out += '[';
      bool first = true;
      for (const auto& item : *v.doc) {
        if (!first) out += ',';
        first = false;
        if (!AppendExtJsonValue(out, item.value, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case BsonType::kBinary: {
      out += "{\"$binary\":\"";
      appendBase64(out, v.str);
      std::snprintf(b, sizeof b, "\",\"$type\":0x%x}", static_cast<unsigned>(v.subtype));
      out += b;
      return true;
    }
    case BsonType::kUndefined:
      out += "{\"$undefined\":true}";
      return true;
    case BsonType::kObjectId:
      appendOid(out, v.str);
      return true;
    case BsonType::kBool:
      out += v.i ? "true" : "false";
      return true;
    case BsonType::kDateTime:
      appendDate(out, v.i);
      return true;
    case BsonType::kNull:
      out += "null";
      return true;
    case BsonType::kRegex:
      out += "{\"$regex\":";
      appendJsonString(out, v.str);
      out += ",\"$options\":";
      appendJsonString(out, v.str2);
      out += '}';
      return true;
    case BsonType::kDbPointer:
      out += "{\"$ref\":";
      appendJsonString(out, v.str);
      out += ",\"$id\":";
      appendOid(out, v.str2);
      out += '}';
      return true;
    case BsonType::kJavaScript:
      out += "{\"$code\":";
      appendJsonString(out, v.str);
      out += '}';
      return true;
    case BsonType::kCodeWithScope:
      out += "{\"$code\":";
      appendJsonString(out, v.str);
      out += ",\"$scope\":";
      if (v.doc) {
        if (!AppendExtJsonDoc(out, *v.doc, depth + 1)) return false;
      } else {
        out += "[]";
      }
      out += '}';
      return true;
    case BsonType::kSymbol:
      out += "{\"$symbol\":";
      appendJsonString(out, v.str);
      out += '}';
      return true;
    case BsonType::kInt32:
      out += std::to_string(v.i);
      return true;
    case BsonType::kTimestamp:
      std::snprintf(b, sizeof b, "{\"$timestamp\":{\"t\":%u,\"i\":%u}}", v.tsT, v.tsI);
      out += b;
      return true;
    case BsonType::kInt64:
      // Numbers beyond 2^53 lose precision in JSON readers: quote them.
      if (v.i > (std::int64_t{1} << 53)) {
        std::snprintf(b, sizeof b, "{\"$numberLong\":\"%lld\"}", static_cast<long long>(v.i));
      } else {
        std::snprintf(b, sizeof b, "{\"$numberLong\":%lld}", static_cast<long long>(v.i));
      }
      out += b;
      return true;
    case BsonType::kDecimal128:
      if (v.str.size() != 16) break;
      appendDecimal128(out, v.str);
      return true;
    case BsonType::kMaxKey:
      out += "{\"$maxKey\":1}";
      return true;
    case BsonType::kMinKey:
      out += "{\"$minKey\":1}";
      return true;
  }
  return false;
}

bool AppendExtJsonDoc(std::string& out, const BsonDoc& doc, int depth) {
  if (depth > kMaxRenderDepth) return false;
  out += '[';
  bool first = true;
  for (const auto& e : doc) {
    if (!first) out += ',';
    first = false;
    out += '{';
    appendJsonString(out, e.name);
    out += ':';
    if (!AppendExtJsonValue(out, e.value, depth + 1)) return false;
    out += '}';
  }
  out += ']';
  return true;
}

std::string BsonStringer::String() const {
  BsonDoc list;
  if (!BsonD.empty()) {
    list = BsonD;
  } else if (!OpMsg.empty()) {
    auto combined = getOpMsgDoc(OpMsg);
    if (combined) list = std::move(combined->doc);
  } else if (!BsonBin.empty()) {
    auto parsed = ParseBson(BsonBin);
    if (!parsed) {
      log::Debugln("Unmarshal failed:", "invalid BSON document");
      return {};
    }
    list = std::move(*parsed);
  }
  if (list.empty()) return {};

  std::string prefix;
  std::string arg;
  const BsonValue& v0 = list.front().value;
  const std::string_view v0s = v0.type == BsonType::kString ? TrimSpace(v0.str) : std::string_view();
  if (!Collection.empty()) {
    prefix.assign(Collection);
    prefix += '.';
  } else if (!v0s.empty()) {
    if (list.front().name == "find") {
      prefix.assign(v0s);
      prefix += '.';
    } else if (list.size() == 1) {
      arg.push_back('"');
      for (char c : v0s) {
        if (c == '\\' || c == '"') arg += '\\';
        arg += c;
      }
      arg += '"';
    }
  } else if (!Wrapped.empty() && !Find && (list.front().name == "$query" || list.front().name == "query")) {
    list.front().name = Wrapped;
  }

  std::string text = prefix;
  if (Find) {
    text += "find(";
    text += arg;
  } else {
    text += list.front().name;
    text += '(';
    text += arg;
    std::string lower(list.front().name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    list.erase(list.begin());
    const MongoMethodDesc* e = LookupCommand(lower);
    if (e && e->CollExtractor) e->CollExtractor(list);
  }

  if (!list.empty()) {
    std::string json;
    if (!AppendExtJsonDoc(json, list)) {
      log::Warnln("MarshalJSON failed:", "unsupported value");
      return {};
    }
    // Drop the enclosing list brackets: the records become the arguments.
    text.append(json, 1, json.size() - 2);
  }
  text += ')';
  return text;
}

}  // namespace qz::mongo
