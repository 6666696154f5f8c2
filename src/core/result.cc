/*
 * Maps each status code to fixed text; the returned views point at string literals, so they stay
 * valid for the whole run.
 */
#include "core/result.h"

namespace qz::core {

std::string_view CodeName(Code c) {
  switch (c) {
    case Code::kOk: return "ok";
    case Code::kUnknown: return "unknown";
    case Code::kInvalidArgument: return "invalid argument";
    case Code::kNotFound: return "not found";
    case Code::kEndOfStream: return "end of stream";
    case Code::kUnavailable: return "unavailable";
    case Code::kUnimplemented: return "unimplemented";
    case Code::kOutOfRange: return "out of range";
    case Code::kDataLoss: return "data loss";
    case Code::kFailedPrecondition: return "failed precondition";
    case Code::kPermissionDenied: return "permission denied";
    case Code::kInternal: return "internal";
    case Code::kFilterIPv6: return "filter ipv6";
    case Code::kNotMongo: return "not mongo";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer; it reads the same
  // as kUnknown.
  return "unknown";
}

}  // namespace qz::core
