// Whether this process may capture packets itself.
//
// Capture needs either root or the capability to open raw packet sockets
// (CAP_NET_RAW, bit 13 of the effective set CapEff); without it the agent
// falls back to the capture helper. Reads /proc only; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace qz::host {

// Modes of CurrentProcessHasPrivileges.
inline constexpr int kPrivilegeNone = 0;     // no check: always true
inline constexpr int kPrivilegeCapture = 2;  // root or CAP_NET_RAW

// Mode 0, or an effective user id of 0: true. Mode 2: whether the effective
// capability set (CapEff in <procRoot>/<own pid>/status) holds CAP_NET_RAW.
// Any other mode: false for everyone but root. An unreadable status file
// means no privilege.
bool CurrentProcessHasPrivileges(int mode, std::string_view procRoot = "/proc");

// The same answer for a process with effective user id `euid` and the text
// of its status file.
bool HasPrivileges(int mode, uid_t euid, std::string_view status);

// The capture answer from the text of a /proc/<pid>/status file: the first
// "CapEff:" line whose value decodes as hexadecimal (an even number of
// digits, at least 4) decides; none: false.
bool StatusAllowsCapture(std::string_view status);

}  // namespace qz::host
