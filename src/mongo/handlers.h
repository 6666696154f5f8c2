// Per-opcode validators (payload → argument record, or why it is corrupt)
// and processors (argument record → pending or sent query event).
#pragma once

#include <optional>
#include <string>

#include "mongo/framing.h"

namespace qz::mongo {

core::Status validatorDummy(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorUpdate(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorInsert(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorQuery(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorGetMore(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorDelete(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorKillCursors(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorCommand(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorMsgRequest(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorReply(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorCommandReply(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);
core::Status validatorMsgResponse(const DecoderConfig& cfg, const Payload& p, bool truncated, OpArgs& out);

core::Status processorUpdate(RequestTracker& st, mongoMsgType& m);
core::Status processorInsert(RequestTracker& st, mongoMsgType& m);
core::Status processorQuery(RequestTracker& st, mongoMsgType& m);
core::Status processorGetMore(RequestTracker& st, mongoMsgType& m);
core::Status processorDelete(RequestTracker& st, mongoMsgType& m);
core::Status processorKillCursors(RequestTracker& st, mongoMsgType& m);
core::Status processorCommand(RequestTracker& st, mongoMsgType& m);
core::Status processorReply(RequestTracker& st, mongoMsgType& m);
core::Status processorCommandReply(RequestTracker& st, mongoMsgType& m);
core::Status processorMsgResponse(RequestTracker& st, mongoMsgType& m);

// "UNK-" + a readable name of the value's kind ("float64", "int64", ...).
std::string UnknownKind(const BsonValue& v);

// The error code text of a reply document without a top-level "code": the
// first write error's code, else the write-concern error's code; empty when
// neither is a 32-bit integer. `name`, when given, receives that error's "codeName".
std::string writeErrorCode(const BsonDoc& doc, std::string* name = nullptr);

// The method the command table marks as ignoring warnings.
bool IgnoresWarnings(const std::string& method);

}  // namespace qz::mongo
