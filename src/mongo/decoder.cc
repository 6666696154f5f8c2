/*
 * Drives one connection's state machine over its two byte streams and passes the decoded messages
 * to a sink. Requests and responses share one loop, and the state tells which side is being read
 * and whether the last call stopped inside a message. In that case the saved offset lets the next
 * call on that side resume. Corrupted input is skipped until a response and then a new request
 * arrive, while HTTP input silences the connection until it is cleared. The end of the file builds
 * handlers and applies settings sent by the metrics agent.
 */
#include "mongo/decoder.h"

#include <algorithm>
#include <charconv>

#include "core/duration.h"
#include "log/log.h"
#include "mongo/handlers.h"

namespace qz::mongo {

namespace {

std::string offsetText(const tcp::Offset& o) { return log::Sprintf("{%d %d}", o.packetIx, o.packetOffset); }

// The classified method of an OP_QUERY read ahead, when it is one.
bool isGetLastError(const mongoMsgType& m) {
  // Request id 0 is what ProcessLoop gives a write without a reply, so it cannot serve to pair
  // one.
  if (m.op != kOpQuery || m.reqID == 0) return false;
  const auto* q = std::get_if<opQuery>(&m.opArgs);
  return q && q->method == "getlasterror";
}

}  // namespace

const char* StateName(std::uint8_t s) {
  static const char* const names[] = {"ST_INIT",           "ST_RESET",          "ST_REQ_PROCESSING",
                                      "ST_REQ_PROCESSED",  "ST_RSP_PROCESSING", "ST_RSP_PROCESSED",
                                      "ST_CORRUPTED_REQ",  "ST_CORRUPTED_RSP"};
  // The table follows the enum's order and has eight entries; states 8 and 9 lie beyond it and
  // give an empty name.
  return s < 8 ? names[s] : "";
}

tcp::DecoderResponse MessageDecoder::OnRequest(tcp::TimePoint time, tcp::TcpReader* reader) {
  // A corrupted request stream is not retried here. A response must first move the state to
  // ST_CORRUPTED_RSP, and the request after that starts afresh.
  if (state_ == ST_CORRUPTED_REQ) {
    startingOffset_.Reset();
    return tcp::DecoderResponse::kConsumed;
  }
  if (state_ == ST_HTTP || state_ == ST_HTTP_ANSWERED) return tcp::DecoderResponse::kConsumed;
  if (sink_.origin().empty() && reader && !reader->Packets().empty()) {
    sink_.setOrigin(reader->Packets().front().GetSrc());
  }
  if (state_ == ST_CORRUPTED_RSP) {
    log::Debugf("{%s} #### OnRequest recovering from ST_CORRUPTED_RSP", sink_.origin());
    // What was pending belongs to the damaged exchange and is deleted, not sent. The state is now
    // ST_RESET, so this same request is decoded normally below.
    resetConnection();
    sink_.deleteAllPendings();
  } else if (state_ == ST_INIT) {
    log::Debugf("{%s} #### OnRequest state %d %s", sink_.origin(), state_, StateName(state_));
    state_ = ST_RESET;
  } else if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnRequest state %d %s ofs=%s reader=%t", sink_.origin(), state_, StateName(state_),
                offsetText(startingOffset_), reader != nullptr);
  }
  // No reader means the request stream has ended. Pending requests stay, since their replies may
  // still come; OnResponse, OnReset or OnClear sends them later.
  if (!reader) {
    startingOffset_.Reset();
    if (sink_.GetPendingCount() != 0) {
      log::Debugf("{%s} *** OnRequest EOF and %d pendings", sink_.origin(), sink_.GetPendingCount());
    }
    return tcp::DecoderResponse::kConsumed;
  }
  // The state is still ST_REQ_PROCESSING when the previous call ran out of data inside a message,
  // so reading resumes at the place saved then.
  if (state_ == ST_REQ_PROCESSING) {
    reader->SetPosition(startingOffset_);
  } else {
    // A position saved on the response side means nothing here.
    startingOffset_.Reset();
    if (state_ == ST_RESET) sink_.sendAllPendings("OnRequest overdue");
  }
  state_ = ST_REQ_PROCESSING;
  sink_.setRequestTime(time);
  return ProcessLoop(*reader, true);
}

tcp::DecoderResponse MessageDecoder::OnResponse(tcp::TimePoint time, tcp::TcpReader* reader) {
  if (state_ == ST_HTTP_ANSWERED) return tcp::DecoderResponse::kConsumed;
  if (state_ == ST_HTTP) {
    // The first response after HTTP was detected supplies the response time and sends what is
    // pending; later ones are ignored.
    state_ = ST_HTTP_ANSWERED;
    sink_.setResponseTime(time);
    sink_.sendAllPendings("OnResponse NUKED");
    return tcp::DecoderResponse::kConsumed;
  }
  if (state_ == ST_CORRUPTED_REQ || state_ == ST_CORRUPTED_RSP) {
    // This also applies to a corrupted request: the response marks the end of the bad exchange and
    // lets the next request recover.
    state_ = ST_CORRUPTED_RSP;
    startingOffset_.Reset();
    return tcp::DecoderResponse::kConsumed;
  }
  if (log::Enabled(log::DEBUG)) {
    log::Debugf("{%s} #### OnResponse state %d %s ofs=%s", sink_.origin(), state_, StateName(state_),
                offsetText(startingOffset_));
  }
  if (!reader) {
    sink_.setResponseTime(time);
    startingOffset_.Reset();
    sink_.sendAllPendings("OnResponse EOF");
    return tcp::DecoderResponse::kConsumed;
  }
  // In the remaining states, ST_INIT, ST_RESET and ST_REQ_PROCESSING, the response is dropped
  // unread.
  if (state_ == ST_REQ_PROCESSED || state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) {
    state_ = ST_RSP_PROCESSING;
    sink_.setResponseTime(time);
    // The offset is the saved place after an incomplete reply, and a reset one when the last loop
    // ran to its end.
    reader->SetPosition(startingOffset_);
    return ProcessLoop(*reader, false);
  }
  startingOffset_.Reset();
  return tcp::DecoderResponse::kConsumed;
}

// Reads messages until the data runs out. Early returns, for encrypted or incomplete input, leave
// the reader's bytes in place; leaving the loop by break discards them all.
tcp::DecoderResponse MessageDecoder::ProcessLoop(tcp::TcpReader& r, bool isRequest) {
  const char* dir = isRequest ? "Request" : "Response";
  // The message records are large and their construction zeroes them: one
  // pair per thread is reused (a call never nests in another on its
  // thread), emptied whenever the call ends so that no payload outlives it.
  struct Scratch {
    mongoMsgType got;
    std::optional<mongoMsgType> ahead;
  };
  static thread_local Scratch scratch;
  struct Empty {
    Scratch& s;
    ~Empty() {
      s.got.payload.reset();
      s.got.opArgs.emplace<std::monostate>();
      s.ahead.reset();
    }
  } empty{scratch};
  std::optional<mongoMsgType>& ahead = scratch.ahead;
  mongoMsgType& got = scratch.got;
  for (int i = 0;; ++i) {
    // The message is worked on where GetMsg left it; only one read ahead is
    // moved out of the way first.
    const bool fromAhead = ahead.has_value();
    // A message read ahead may have used up the last bytes, so it must be handled before an empty
    // reader may end the loop.
    if (!fromAhead && r.PayloadStats().readableBytes == 0) {
      log::Debugf("{%s} %s consumed packets containing %d msg", sink_.origin(), dir, i);
      state_ = isRequest ? ST_REQ_PROCESSED : ST_RSP_PROCESSED;
      break;
    }
    mongoMsgType* cur = &got;
    got.payload.reset();
    got.opArgs.emplace<std::monostate>();
    const core::Status read = fromAhead ? core::Status() : GetMsg(r, isRequest, got, config_);
    if (fromAhead) {
      got = std::move(*ahead);
      ahead.reset();
    } else {
      if (read.code() == kMsgEncrypted) return tcp::DecoderResponse::kEncrypted;
      if (read.code() == kMsgIncomplete) {
        // The position is taken after the discard, so it refers to what the reader still holds.
        // The state stays at "processing", which is how the next call knows to resume.
        r.DiscardBefore();
        startingOffset_ = r.Position();
        return tcp::DecoderResponse::kNeedMoreData;
      }
      if (!read.ok()) {
        // HTTP counts only as the first message of a call; further on the same result is treated
        // as corruption.
        if (i == 0 && read.code() == kMsgHttp) {
          log::Debugf("{%s} ### HTTP detected, conn nuked: %s", sink_.origin(), read.message());
          sink_.OnHttp(read.message());
          state_ = ST_HTTP;
          break;
        }
        // What was read of it is not looked at again.
        setCorrupted(read.message());
      }
    }
    mongoMsgType& msg = *cur;
    // The request after a write that waits for its getLastError: that one
    // pairs the write with its reply and is not a query of its own; anything
    // else lets the write go as unacknowledged.
    bool taken = false;
    if (state_ < ST_CORRUPTED_REQ && isRequest && sink_.HoldsWrite()) {
      if (isGetLastError(msg)) {
        sink_.BindHeldWrite(msg.reqID);
        taken = true;
      } else {
        sink_.ReleaseHeldWrite();
      }
    }
    if (state_ < ST_CORRUPTED_REQ && !taken) {
      // Only messages something reads are handed on; those may look ahead.
      const mongoPayloadType* entry = LookupOpcode(msg.op, isRequest);
      if (entry && entry->processor) {
        bool hold = false;
        if (entry->needGetLastErr) {
          // Zero marks the write as unacknowledged until a getLastError is found. If one with id 7
          // follows, the write takes id 7, so the reply to 7 completes it, and the getLastError
          // itself is not handed on.
          msg.reqID = 0;
          const tcp::Offset before = r.Position();
          mongoMsgType next;
          const core::Status lookAhead = GetMsg(r, isRequest, next, config_);
          if (lookAhead.ok()) {
            if (isGetLastError(next)) {
              msg.reqID = next.reqID;
            } else {
              // Another request is not lost: the next pass takes it from here instead of reading.
              ahead = std::move(next);
            }
          } else {
            // Undoes the partial read, so the next pass meets the same bytes again and deals with
            // the failure itself.
            r.SetPosition(before);
            // The next request has begun but not arrived whole: whether it
            // is this write's getLastError shows only once it has, so the
            // write waits among the pending requests until then (and still
            // goes out, unacknowledged, if the stream ends first).
            hold = isRequest && lookAhead.code() == kMsgIncomplete && r.PayloadStats().readableBytes > 0;
          }
        }
        const std::uint32_t reqID = msg.reqID;
        // The hold is switched on for this one message only and off again even when the sink
        // reports an error.
        if (hold) sink_.HoldNextWrite(true);
        const core::Status done = sink_.OnMessage(isRequest, msg);
        if (hold) sink_.HoldNextWrite(false);
        if (!done.ok()) {
          setCorrupted(log::Sprintf("corruption detected processing %s[%d] op=[%s] reqID=%d rspTo=%d args=%s err=[%s]",
                                    dir, i, OpcodeName(msg.op), reqID, msg.rspTo, ArgsString(msg.opArgs),
                                    done.message()));
        }
        if (state_ < ST_CORRUPTED_REQ && log::Enabled(log::DEBUG)) {
          log::Debugf("{%s} %s[%d] processed op=[%s] reqID=%d rspTo=%d args=%s", sink_.origin(), dir, i,
                      OpcodeName(msg.op), reqID, msg.rspTo, ArgsString(msg.opArgs));
        }
      }
    }
    if (state_ >= ST_CORRUPTED_REQ) {
      // Goes back to where this call began, so the dump shows up to 100 bytes from there and not
      // what follows the bad message.
      r.SetPosition(startingOffset_);
      const std::size_t n = r.PayloadStats().readableBytes;
      std::vector<std::uint8_t> head(std::min<std::size_t>(n, 100));
      if (!r.Read(head)) break;
      if (log::Enabled(log::DEBUG)) {
        std::string text, hex;
        static const char digits[] = "0123456789abcdef";
        for (auto c : head) {
          // A newline byte, for example, shows as "." in the text and as "0a" in the hex form.
          text += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        log::Debugf("{%s} %s[%d] ### corrupted %d:[%s][%s]", sink_.origin(), dir, i, n, text, hex);
      }
      break;
    }
  }
  startingOffset_.Reset();
  r.DiscardAll();
  return tcp::DecoderResponse::kConsumed;
}

void MessageDecoder::setCorrupted(const std::string& reason) {
  // The first error decides the state and is the one logged; HTTP states are left alone too.
  if (state_ > ST_RSP_PROCESSED) return;
  // The side comes from the current state, so callers need not pass it. It matters for recovery:
  // after a bad response the next request starts afresh, after a bad request a response must come
  // first.
  state_ = (state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) ? ST_CORRUPTED_RSP : ST_CORRUPTED_REQ;
  sink_.deleteAllPendings();
  log::Debugf("{%s} FN=%s ERR=[%s]", sink_.origin(), "ProcessLoop", reason);
}

// Does not deal with pending requests: OnReset sends them beforehand, and the recovery in
// OnRequest deletes them.
void MessageDecoder::resetConnection() {
  startingOffset_.Reset();
  sink_.resetTimes();
  state_ = ST_RESET;
}

void MessageDecoder::clearConnection() {
  startingOffset_.Reset();
  sink_.clear();
  state_ = ST_INIT;
}

void MessageDecoder::OnReset() {
  // A reset does not end the HTTP states; OnClear does.
  if (state_ == ST_HTTP || state_ == ST_HTTP_ANSWERED) return;
  log::Debugf("{%s} #### OnReset state %d %s", sink_.origin(), state_, StateName(state_));
  sink_.sendAllPendings("OnReset");
  resetConnection();
}

void MessageDecoder::OnClear() {
  log::Debugf("{%s} #### OnClear state %d %s", sink_.origin(), state_, StateName(state_));
  // Pending requests go out before the sink is cleared.
  sink_.sendAllPendings("OnClear");
  clearConnection();
}

tcp::TcpConnectionHandlerFactory NewMongoHandlerFactory(std::shared_ptr<EventsChannel> events,
                                                        std::shared_ptr<const DecoderConfig> config) {
  // The sink only forwards to the queue: one serves every connection.
  std::shared_ptr<EventSink> sink = std::make_shared<ChannelEventSink>(std::move(events));
  // The lambda holds shared ownership of both objects and passes it to each handler, which keeps
  // the references inside the handler valid even if the factory goes first.
  return [sink, config]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto h = std::make_unique<MongoDBConnectionState>(sink, config);
    h->OnClear();
    return h;
  };
}

void ApplyConnInfo(const MetricAgentData& d) {
  if (d.Type != 1) {
    log::Warnf("MetricAgentData Type=%d [%s]=[%s]", static_cast<int>(d.Type), d.Name, d.Value);
    return;
  }
  if (d.Name != "slowOpThresholdMs") {
    log::Printf("MetricAgentVariable [%s]=[%s]", d.Name, d.Value);
    return;
  }
  std::int64_t ms = 0;
  const char* b = d.Value.data();
  const char* e = b + d.Value.size();
  auto [ptr, ec] = std::from_chars(b, e, ms);
  // The whole value must be a number of at least 1: "250" is accepted, while "250ms", "0", an
  // empty value and one too large for 64 bits are logged and leave the threshold unchanged.
  if (ec != std::errc() || ptr != e || ms < 1) {
    log::Warnf("MetricAgentVariable [%s]=[%s]", d.Name, d.Value);
    return;
  }
  const Duration now = std::chrono::milliseconds(ms);
  // The call returns the previous threshold, so repeating the same value logs nothing.
  const Duration old = SetSlowThreshold(now);
  if (old != now) log::Printf("SlowQueryDuration changed from %v to %v", core::FormatDuration(old),
                                  core::FormatDuration(now));
}

void RunConnInfoTask(std::shared_ptr<ConnInfoChannel> q) {
  while (auto d = q->Recv()) ApplyConnInfo(*d);
}

}  // namespace qz::mongo
