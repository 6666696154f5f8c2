// Fatal exits with a fixed exit status, for the start-up errors whose
// status tells the supervisor what went wrong (3 missing token, 4 bad proxy,
// 7 configuration fetch failed, 9 no way to capture). Plain configuration
// errors use log::Fatal (status 1).
#pragma once

#include <string_view>

#include "log/log.h"

namespace qz::agent {

// Writes "[FATAL] pid[N] text" (when the level is FATAL or more) and exits
// with `code`; a watchdog ends the process after 5 seconds should writing
// the line block.
[[noreturn]] void ExitFatal(int code, std::string_view text, log::SourceLoc loc = log::SourceLoc::current());

}  // namespace qz::agent
