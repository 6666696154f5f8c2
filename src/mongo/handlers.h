// Per-opcode validators (payload → argument record, or an error text) and
// processors (argument record → pending or sent query event).
#pragma once

#include <optional>
#include <string>

#include "mongo/framing.h"

namespace qz::mongo {

Validated validatorDummy(const Payload& p, bool truncated, OpArgs& out);
Validated validatorUpdate(const Payload& p, bool truncated, OpArgs& out);
Validated validatorInsert(const Payload& p, bool truncated, OpArgs& out);
Validated validatorQuery(const Payload& p, bool truncated, OpArgs& out);
Validated validatorGetMore(const Payload& p, bool truncated, OpArgs& out);
Validated validatorDelete(const Payload& p, bool truncated, OpArgs& out);
Validated validatorKillCursors(const Payload& p, bool truncated, OpArgs& out);
Validated validatorCommand(const Payload& p, bool truncated, OpArgs& out);
Validated validatorMsgRequest(const Payload& p, bool truncated, OpArgs& out);
Validated validatorReply(const Payload& p, bool truncated, OpArgs& out);
Validated validatorCommandReply(const Payload& p, bool truncated, OpArgs& out);
Validated validatorMsgResponse(const Payload& p, bool truncated, OpArgs& out);

std::optional<std::string> processorUpdate(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorInsert(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorQuery(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorGetMore(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorDelete(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorKillCursors(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorCommand(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorReply(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorCommandReply(MongoDBConnectionState& st, mongoMsgType& m);
std::optional<std::string> processorMsgResponse(MongoDBConnectionState& st, mongoMsgType& m);

// "UNK-" + a readable name of the value's kind ("float64", "int64", ...).
std::string UnknownKind(const BsonValue& v);

// The error code text of a reply document without a top-level "code": the
// first write error's code, else the write-concern error's code; empty when
// neither is a 32-bit integer.
std::string writeErrorCode(const BsonDoc& doc);

// The method the command table marks as ignoring warnings.
bool IgnoresWarnings(const std::string& method);

}  // namespace qz::mongo
