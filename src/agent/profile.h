// The built-in profiler: measures the agent itself, over and over, and sends
// each profile to the monitoring service, for whoever investigates a
// misbehaving agent on a host they cannot log into.
//
// The "profiling" option gives a type and an interval, "cpu/30s":
//   cpu           gperftools' CPU profiler (libprofiler) sampling the whole
//                 process over the interval; its binary profile format.
//   heap          tcmalloc's heap profiler recording every allocation made
//                 during the interval; its text "heap profile" format.
//   block         per thread over the interval: voluntary context switches,
//                 time blocked, and the kernel wait channels it sat in.
//   mutex         per thread over the interval: time in futex waits (locks,
//                 conditions, channels), involuntary switches, time waiting
//                 for a CPU.
//   threadcreate  the threads alive after the interval: id, start, state, name.
//   threads       every thread after the interval: name, state, wait channel
//                 and kernel stack (when the process may read it).
// Every profile is gzip-compressed before it is sent. The last four are text
// made from /proc/self/task; cpu and heap need gperftools, which sanitized
// builds leave out (ProfileAvailable tells).
//
// Profile runs on its own task. The CPU and heap profilers are process-wide:
// one Profile at a time may use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.h"
#include "core/channel.h"
#include "core/result.h"

namespace qz::agent {

struct ProfileOptions {
  // Closing it ends Profile with an OK status at its next wait; the profile
  // being made then is dropped. Null: Profile never returns on its own.
  core::Channel<bool>* Stop = nullptr;
  // Where the profilers' files are made (each in a private directory that
  // goes when its profile is made); empty: $TMPDIR, else /tmp.
  std::string TempDir;
};

// Parses `spec` ("type/interval"), then for ever: makes a profile over one
// interval and sends it with SendProfile under the type's name, logging
// each success (INFO) or failure (WARN). Returns only on an invalid spec, a
// type this build cannot make, a CPU profiler that cannot start, or a stop.
core::Status Profile(api::Client& client, std::uint64_t hostId, const std::string& agentName,
                     const std::string& spec, const ProfileOptions& opts = {});

// Whether this build can make profiles of `type`; false for unknown types.
bool ProfileAvailable(std::string_view type);

}  // namespace qz::agent
