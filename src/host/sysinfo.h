// Small readers of Linux process and system facts: the kernel release, link
// targets, per-process I/O counters and a fast count of a process's open
// descriptors.
//
// Every /proc reader takes the root of the proc file system ("/proc" on a
// real host) so tests can point it at a fake tree. Reads are bounded: a file
// is read up to a cap (kSmallFileCap unless said otherwise) and what lies
// beyond it is ignored. Nothing here keeps mutable state; all functions are
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz::host {

// What a small /proc file (status, io, environ, cgroup, osrelease) may hold
// before the rest is ignored: far above any real one.
inline constexpr std::size_t kSmallFileCap = std::size_t{1} << 20;

// Up to `cap` bytes of the file at `path`. *truncated (when given) tells
// whether the file held more. An open or read error is returned as such
// (kNotFound for a missing file).
core::Result<std::string> ReadBoundedFile(const std::string& path, std::size_t cap = kSmallFileCap,
                                          bool* truncated = nullptr);

// The kernel release ("5.15.0-91-generic"): <root>/sys/kernel/osrelease up
// to its first line break.
core::Result<std::string> GetOsRelease(std::string_view procRoot = "/proc");

// The target of the symbolic link `path`, however long (the buffer starts at
// 128 bytes and doubles while the target fills it; a target beyond 1 MiB is
// kOutOfRange). Errors name "readlink" and the path.
core::Result<std::string> Readlink(const std::string& path);

// One process's I/O counters (/proc/<pid>/io); a missing key leaves 0.
struct IOStats {
  std::uint64_t Rchar = 0;
  std::uint64_t Wchar = 0;
  std::uint64_t Syscr = 0;
  std::uint64_t Syscw = 0;
  std::uint64_t ReadBytes = 0;
  std::uint64_t WriteBytes = 0;
  std::uint64_t CancelledWriteBytes = 0;
  friend bool operator==(const IOStats&, const IOStats&) = default;
};

// The counters of an io file's text. Lines are "key: value"; a line without
// ": " after its first character, or with nothing after it, is ignored; a
// value that is not an unsigned 64-bit decimal is kInvalidArgument at once;
// no counter line at all is kNotFound ("failed to parse any IO counters").
core::Result<IOStats> ParseIOStats(std::string_view text);

// ParseIOStats of <root>/<pid>/io, read through `buffer` (sized to 4096
// bytes when empty), which repeated calls may share. The file is read up to
// 64 KiB.
core::Result<IOStats> ReadIOStats(std::uint64_t pid, std::vector<char>* buffer, std::string_view procRoot = "/proc");

// The number of records in the getdents64 output `data` of `n` bytes, or
// none when the records do not tile it (a record length of 20 or less, or a
// tail of fewer than 21 bytes).
std::optional<std::uint32_t> countDentRecords(const std::uint8_t* data, std::size_t n);

// The entries of the open directory `fd` other than "." and "..", counted
// with raw getdents64 reads; 0 when anything is off (a read error, a
// malformed batch, fewer than 2 entries).
std::uint32_t getDentCount(int fd);

// The open descriptors of `pid`: the entries of <root>/<pid>/fdinfo/,
// through getDentCount when `useDentCounter`, else by reading the names.
// 0 when the directory cannot be opened or read.
std::uint32_t getFileDescriptorCount(std::uint64_t pid, bool useDentCounter, std::string_view procRoot = "/proc");

// Which counters work on this host, found by trying them on `pid` (the agent
// itself): the I/O counters can be read, and getDentCount gives a non-zero
// count (else getFileDescriptorCount must read names).
struct ProcessCounters {
  bool ioStatsAvailable = false;
  bool dentCounterUsable = false;
};
ProcessCounters ProbeProcessCounters(std::uint64_t pid, std::string_view procRoot = "/proc");

// The probe of the agent's own process on the real /proc, done once on first
// use.
const ProcessCounters& StartupProcessCounters();

}  // namespace qz::host
