// The gob stream codec of the link to the companion metrics agent.
//
// The companion agent speaks Go's encoding/gob: a stream of messages, each
// preceded by its byte count. A stream describes each type once, in messages
// carrying a negative type id, before the first value of that type; a value
// message starts with its type's id. SampleEncoder writes query samples to
// it; MetricDecoder reads its MetricAgentData records.
//
// Both keep per-stream state: one of each per connection, used by one task at
// a time. A new connection needs a fresh encoder (or Reset) and a fresh
// decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/result.h"
#include "tcp/handler.h"

namespace qz::ipc {

using tcp::MetricAgentData;

// The largest message the decoder accepts; a value spread over several
// messages (an interface that defines its type on the way) counts as one.
inline constexpr std::size_t kMaxGobMessage = std::size_t{1} << 20;

// Takes the bytes of one or more whole messages. An error ends the stream:
// the caller starts over on a new connection.
using GobWriter = std::function<core::Status(std::string_view)>;

// Writes api::QuerySample values as the companion agent's QuerySample type.
//
// Type ids are the ones a Go sender would use for the same types: 65
// QuerySample, 66 RuleResult, 67 []RuleResult, 68 ExplainError (a pointer
// field in Go, sent as the struct), 69 map[string][]byte (Internal). Plan
// is an interface field: it is sent only when it holds a JSON string, as a Go
// string. Fields at their zero value are left out, as Go does.
class SampleEncoder {
 public:
  // Encodes `sample` into the encoder's buffer and hands it to `write` in one
  // call: on the stream's first value the type definitions go first. Nothing
  // is allocated once the buffer has grown to the largest sample. The
  // definitions count as sent only when `write` succeeded.
  core::Status Encode(const api::QuerySample& sample, const GobWriter& write);

  // For a new stream: the next value carries the definitions again.
  void Reset() { defined_ = false; }

 private:
  std::string buf_;
  bool defined_ = false;
};

// Reads MetricAgentData records from the bytes of a gob stream as they
// arrive.
//
// A record is any value of a struct type named "MetricAgentData" or having
// fields named Type (uint), Name and Value (string); its other fields are
// skipped and missing ones keep their zero value. Values of other types are
// skipped, whatever their kind, by the definitions the stream carried.
// Malformed input is an error, and so is a message over kMaxGobMessage; an
// error ends the stream (Next keeps returning it).
class MetricDecoder {
 public:
  MetricDecoder();
  ~MetricDecoder();
  MetricDecoder(const MetricDecoder&) = delete;
  MetricDecoder& operator=(const MetricDecoder&) = delete;

  // Appends received bytes. Call Next until it gives nullopt before feeding
  // more, so that what is buffered stays at most one message.
  void Feed(std::string_view bytes);

  // The next record: nullopt when the bytes so far hold none (more must be
  // fed), or the stream's error.
  core::Result<std::optional<MetricAgentData>> Next();

  // Bytes fed and not consumed yet.
  std::size_t Buffered() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace qz::ipc
