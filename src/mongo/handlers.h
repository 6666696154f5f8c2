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

core::Status processorUpdate(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorInsert(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorQuery(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorGetMore(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorDelete(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorKillCursors(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorCommand(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorReply(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorCommandReply(MongoDBConnectionState& st, mongoMsgType& m);
core::Status processorMsgResponse(MongoDBConnectionState& st, mongoMsgType& m);

// "UNK-" + a readable name of the value's kind ("float64", "int64", ...).
std::string UnknownKind(const BsonValue& v);

// The error code text of a reply document without a top-level "code": the
// first write error's code, else the write-concern error's code; empty when
// neither is a 32-bit integer.
std::string writeErrorCode(const BsonDoc& doc);

// The method the command table marks as ignoring warnings.
bool IgnoresWarnings(const std::string& method);

}  // namespace qz::mongo
