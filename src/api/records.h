// The records the agent sends to the monitoring service, and their JSON.
//
// JSON is written the way the service reads it: struct fields in their
// declaration order, map keys sorted, "<", ">" and "&" escaped as \u003c,
// \u003e and \u0026, 64-bit ids marked "as text" written as JSON strings,
// byte strings as padded standard Base64. Invalid UTF-8 in a text becomes
// U+FFFD rather than failing the request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::api {

using Json = nlohmann::ordered_json;
using UnixSeconds = std::uint32_t;

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  UnixSeconds Ts = 0;
};

// The check-in body.
struct AgentStatus {
  std::int64_t Pid = 0;
  std::string Version;
  UnixSeconds Started = 0;
  std::string Sha;
  UnixSeconds Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // omitted when empty
  UnixSeconds Ts = 0;
};

struct Event {
  UnixSeconds Start = 0;
  std::string UUID;
  std::uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;     // "system" when empty at sending
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  std::uint64_t Digest = 0;  // as text
  std::string Message;
  std::string Meta;
  std::string Action;      // omitted when empty
  std::uint32_t Alert = 0;  // omitted when zero
  bool Internal = false;    // omitted when false
  bool Resolved = false;    // omitted when false
};

// A digest registration.
struct Query {
  std::uint64_t Id = 0;  // as text
  UnixSeconds Created = 0;
  std::string Type;
  std::string Digest;  // the normalised query text
  std::map<std::string, std::vector<std::string>> Tags;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  std::int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

// A full-text query sample.
struct QuerySample {
  std::uint64_t Query = 0;  // as text
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  std::uint64_t Host = 0;
  UnixSeconds Ts = 0;
  double Latency = 0;
  std::string Text;  // bytes
  bool Truncated = false;
  std::string SampleError;          // omitted when empty
  std::uint32_t SampleWarnings = 0;  // omitted when zero
  std::optional<Json> Plan;         // omitted when absent
  std::vector<RuleResult> FailedRules;
  std::optional<api::ExplainError> ExplainError;  // omitted when absent
  std::string ConnectionId;                       // omitted when empty
  std::map<std::string, std::string> Internal;    // never written
  std::string TextEmptyReason;                    // omitted when empty
};

Json ToJson(const AgentTaskStatus& v);
Json ToJson(const AgentStatus& v);
Json ToJson(const AgentFeature& v);
Json ToJson(const Event& v);
Json ToJson(const Query& v);
Json ToJson(const ConfigElem& v);
Json ToJson(const ConfigData& v);
Json ToJson(const RuleResult& v);
Json ToJson(const api::ExplainError& v);
Json ToJson(const QuerySample& v);

template <class T>
Json ToJson(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& v : list) a.push_back(ToJson(v));
  return a;
}

// The JSON text of `v` with the service's escaping, no trailing line break.
std::string EncodeJson(const Json& v);

// Padded standard Base64.
std::string Base64(std::string_view bytes);

// 32 lowercase hex digits from 16 random bytes.
std::string NewUUID();

}  // namespace qz::api
