// The query event a connection decoder produces for every request, and the
// read interface the analytics code uses on it.
//
// The decoder fills a QueryEvent while it waits for the reply and puts the
// finished record on the events queue; from then on it belongs to the
// consumer. The full query text is rendered lazily (Text): the event carries
// the request document and renders it on the first call, which writes into
// the record, so only the owner may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mongo/bson.h"
#include "mongo/digest.h"
#include "mongo/tags.h"
#include "tcp/handler.h"

namespace qz::mongo {

using Duration = std::chrono::nanoseconds;
using TimePoint = tcp::TimePoint;

using EventTags = std::vector<Tag>;

// The empty string the read interface answers with for an absent text.
const std::string& EmptyText();

// The slow-operation threshold, read and replaced atomically. Process-wide,
// not part of DecoderConfig: the metrics-agent link changes it while running
// and every consumer of events reads it through SlowQueryFlag.
Duration SlowThreshold();
// Returns the previous value.
Duration SetSlowThreshold(Duration d);

struct QueryEvent {
  std::uint64_t query = 0;
  std::string database;
  std::string collection;
  std::string origin;
  std::string user;
  std::string action;
  std::string verb;
  std::string text;
  // Shared by the events of one digest (see DigestIdShared); null is empty.
  std::shared_ptr<const std::string> digest;
  std::string errors;
  std::string errorName;  // the server's name of the error code ("DuplicateKey"), when it sent one
  EventTags tags;
  std::shared_ptr<BsonStringer> uncookedText;  // its Owner keeps the message bytes
  TimePoint timestamp{};
  std::chrono::nanoseconds duration{0};
  std::uint32_t warnings = 0;
  // The request's and its reply's length on the wire (compressed as sent).
  std::uint32_t requestBytes = 0;
  std::uint32_t replyBytes = 0;
  // Whether a reply ended the request: without one (an unacknowledged write,
  // killCursors, a connection that closed first) the duration is 0 and means
  // nothing.
  bool replied = false;
  bool truncated = false;
  bool itsAfind = false;
  std::string textEmptyReason;

  // The read interface.
  const std::string& Action() const { return action; }
  std::uint64_t AffectedRows() const { return 0; }
  std::string ApplicationName() const { return {}; }
  bool BadIndexFlag() const { return false; }
  std::string ConnectionId() const { return {}; }
  const std::string& Database() const { return database; }
  const std::string& Collection() const { return collection; }
  const std::string& Digest() const { return digest ? *digest : EmptyText(); }
  bool DigestIsTruncated() const { return truncated; }
  std::chrono::nanoseconds Duration() const { return duration; }
  const std::string& Error() const { return errors; }
  std::uint64_t ExaminedRows() const { return 0; }
  bool IsBlacklisted() const { return false; }
  bool IsCursorOp() const { return false; }
  std::chrono::nanoseconds LockTime() const { return std::chrono::nanoseconds(0); }
  bool NoIndexFlag() const { return false; }
  const std::string& Origin() const { return origin; }
  std::uint64_t QueryID() const { return query; }
  std::uint64_t SentRows() const { return 0; }
  bool SlowQueryFlag() const { return SlowThreshold() < duration; }
  const EventTags& Tags() const { return tags; }
  // Renders the full text on the first call (may be expensive).
  const std::string& Text();
  const std::string& TextEmptyReason() const { return textEmptyReason; }
  bool TextIsEmpty() const { return !uncookedText && text.empty(); }
  TimePoint Timestamp() const { return timestamp; }
  const std::string& User() const { return user; }
  const std::string& Verb() const { return verb; }
  std::uint32_t Warnings() const { return warnings; }
  const std::string& ErrorName() const { return errorName; }
  std::uint32_t RequestBytes() const { return requestBytes; }
  std::uint32_t ReplyBytes() const { return replyBytes; }
  bool Replied() const { return replied; }

  // "bson" → raw document bytes, "collection", "find" → {1}; nullopt when
  // the event carries no raw document.
  std::optional<std::map<std::string, std::vector<std::uint8_t>>> Internal() const;
};

}  // namespace qz::mongo
