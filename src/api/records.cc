/*
 * Builds the JSON form of the records sent to the service and turns it into text. The ToJson
 * overloads nest, so a QuerySample brings in its rule results and explain error, and EncodeJson
 * then writes the finished value as one compact line. Some empty or zero fields are left out while
 * others are written regardless, so a key's absence carries meaning for the reader. Base64 and
 * NewUUID supply encoded bytes and fresh ids.
 */
#include "api/records.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

namespace qz::api {

namespace {

// Ids and digests travel as decimal strings because many JSON readers hold numbers as doubles,
// exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
std::string asText(std::uint64_t v) { return std::to_string(v); }

}  // namespace

Json ToJson(const AgentTaskStatus& v) {
  return Json{{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}

Json ToJson(const AgentStatus& v) {
  return Json{{"pid", v.Pid},     {"version", v.Version}, {"started", v.Started},
              {"sha", v.Sha},     {"ts", v.Ts},           {"tasks", ToJson(v.Tasks)}};
}

Json ToJson(const AgentFeature& v) {
  Json j{{"name", v.Name}, {"description", v.Description}, {"state", v.State}, {"severity", v.Severity},
         {"extra", v.StateExtra}};
  if (!v.Attributes.empty()) {
    Json a = Json::object();
    for (const auto& [k, val] : v.Attributes) a[k] = val;
    j["attributes"] = std::move(a);
  }
  j["ts"] = v.Ts;
  return j;
}

Json ToJson(const Event& v) {
  Json j{{"start", v.Start}, {"uuid", v.UUID}, {"host", v.Host}, {"type", v.Type}};
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  j["digest"] = asText(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
  return j;
}

Json ToJson(const Query& v) {
  Json tags = Json::object();
  for (const auto& [k, list] : v.Tags) tags[k] = list;
  return Json{{"id", asText(v.Id)}, {"created", v.Created}, {"type", v.Type}, {"digest", v.Digest}, {"tags", tags}};
}

Json ToJson(const ConfigElem& v) {
  Json j = Json::object();
  // A missing value is written as null rather than left out, which keeps it distinct from a value
  // that is present but empty.
  j["value"] = v.Value ? Json(*v.Value) : Json(nullptr);
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
  return j;
}

Json ToJson(const ConfigData& v) {
  Json elems = Json::object();
  for (const auto& [k, e] : v.Elems) elems[k] = ToJson(e);
  return Json{{"Elems", elems}};
}

Json ToJson(const RuleResult& v) {
  Json j{{"id", v.Id}};
  if (!v.Message.empty()) j["message"] = v.Message;
  return j;
}

Json ToJson(const api::ExplainError& v) {
  return Json{{"code", v.Code}, {"codeStr", v.CodeStr}, {"message", v.Message}};
}

// The sample's text goes out as Base64, so bytes that are not valid UTF-8 survive here instead of
// being replaced in EncodeJson.
Json ToJson(const QuerySample& v) {
  Json j{{"query", asText(v.Query)},
         {"db", v.Database},
         {"user", v.User},
         {"origin", v.Origin},
         {"applicationName", v.ApplicationName},
         {"host", v.Host},
         {"ts", v.Ts},
         {"latency", v.Latency},
         {"text", Base64(v.Text)},
         {"truncated", v.Truncated}};
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings) j["samplewarnings"] = v.SampleWarnings;
  if (v.Plan) j["plan"] = *v.Plan;
  // This key is written even without failed rules, as null and not as an empty array.
  j["FailedRules"] = v.FailedRules.empty() ? Json(nullptr) : ToJson(v.FailedRules);
  if (v.ExplainError) j["explainError"] = ToJson(*v.ExplainError);
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
  return j;
}

std::string EncodeJson(const Json& v) {
  // Texts from the network may hold invalid UTF-8: replaced, not refused.
  const std::string raw = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // "<", ">" and "&" (and the two line separators JavaScript treats as line
  // ends) can only occur inside strings here, where their escapes mean the
  // same: the JSON stays safe to embed in HTML.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Each separator is three bytes in UTF-8 (E2 80 A8 or E2 80 A9); this skips the last two,
      // and the loop's own step passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL that needs
  // the extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9, the call returns 8, and the
  // resize drops the NUL. The input's size must fit an int.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Gives 16 random bytes as 32 lower-case hex digits, without dashes or version bits; a byte 0x3f
// becomes "3f", high half first.
std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The generator failed to seed: an id only has to be unique, not secret.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (unsigned char x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

}  // namespace qz::api
