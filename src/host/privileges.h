// Whether this process may capture packets itself.
//
// Capture needs either root or the capability to open raw packet sockets
// (CAP_NET_RAW) in the effective set; without it the agent falls back to the
// capture helper. Reads /proc only; safe from any thread.
#pragma once

#include <string_view>

namespace qz::host {

// Modes of CurrentProcessHasPrivileges.
inline constexpr int kPrivilegeNone = 0;     // no check: always true
inline constexpr int kPrivilegeCapture = 2;  // root or CAP_NET_RAW

// Mode 0, or an effective user id of 0: true. Mode 2: whether the effective
// capability set (CapEff in /proc/<pid>/status) holds CAP_NET_RAW. Any
// other mode: false for everyone but root. An unreadable status file means
// no privilege.
bool CurrentProcessHasPrivileges(int mode);

// The capture answer from the text of a /proc/<pid>/status file: the first
// "CapEff:" line whose value decodes as hexadecimal decides; none: false.
bool StatusAllowsCapture(std::string_view status);

}  // namespace qz::host
