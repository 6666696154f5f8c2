/*
 * Checks readers of /proc data, such as kernel release, I/O counters and descriptor counts, and
 * the decision whether a process has the capability it needs. The readers take the /proc root as
 * an argument, so the tests write their files into a temporary directory. Parsers are also fed
 * text or bytes directly, which separates format errors from file errors. A descriptor count of 0
 * can mean an empty directory as well as a failed lookup.
 */
#include "host/sysinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/privileges.h"
#include "support/testsupport.h"

namespace qz::host {
namespace {

namespace fs = std::filesystem;

using qz::testing::WriteFile;

// An empty file succeeds with an empty release, while a missing one is kNotFound, so callers can
// tell the two apart.
TEST(GetOsRelease, FirstLineOfTheFile) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* release;
  } cases[] = {
      {"5.15.0-91-generic\n", "5.15.0-91-generic"},
      {"6.1.0", "6.1.0"},
      {"4.19.0\nsecond line\n", "4.19.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    WriteFile(dir.File("sys/kernel/osrelease"), c.file);
    auto r = GetOsRelease(dir.path());
    ASSERT_TRUE(r.ok()) << c.file << r.message();
    EXPECT_EQ(*r, c.release);
  }
  testing::TempDir empty;
  EXPECT_EQ(GetOsRelease(empty.path()).code(), core::Code::kNotFound);
}

// The flag says that bytes were left behind, not that the cap was reached: 40000 of 100000 bytes
// sets it, a cap of exactly 100000 does not. The second read also has to clear the true left by
// the first.
TEST(ReadBoundedFile, StopsAtTheCap) {
  testing::TempDir dir;
  WriteFile(dir.File("f"), std::string(100000, 'x'));
  bool truncated = false;
  auto r = ReadBoundedFile(dir.File("f"), 40000, &truncated);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 40000u);
  EXPECT_TRUE(truncated);
  r = ReadBoundedFile(dir.File("f"), 100000, &truncated);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100000u);
  EXPECT_FALSE(truncated);
}

// Lengths around the buffer sizes: a target that exactly fills a buffer must
// not be taken as whole before a larger buffer proves it.
TEST(Readlink, TargetsOfAnyLength) {
  testing::TempDir dir;
  for (std::size_t len : {1u, 127u, 128u, 129u, 200u, 255u, 256u, 257u, 4000u}) {
    std::string target(len, 'a');
    // Digits at every seventh byte, 0 at offset 0, 7 at 7 and 4 at 14, make a shifted or repeated
    // stretch visible, which equal letters would hide.
    for (std::size_t i = 0; i < len; i += 7) target[i] = static_cast<char>('0' + i % 10);
    const std::string link = dir.File("l" + std::to_string(len));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto r = Readlink(link);
    ASSERT_TRUE(r.ok()) << len << r.message();
    EXPECT_EQ(*r, target) << len;
  }
  auto missing = Readlink(dir.File("none"));
  EXPECT_EQ(missing.code(), core::Code::kNotFound);
  EXPECT_NE(missing.message().find("readlink"), std::string::npos);
}

// Blanks and a carriage return around a value are trimmed, unknown keys are skipped and absent
// counters stay 0. A known key whose value is not an unsigned 64-bit number fails the whole parse,
// even after good lines, as wchar: -2 does. Text without one usable counter is kNotFound.
TEST(ParseIOStats, Table) {
  const IOStats full{1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* text;
    core::Code code;
    IOStats want;
  } cases[] = {
      {"rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\ncancelled_write_bytes: 7\n",
       core::Code::kOk, full},
      {"  rchar: 10  \r\nunknown: 9\n", core::Code::kOk, {10, 0, 0, 0, 0, 0, 0}},
      {"rchar:\n: 5\nwchar: 8", core::Code::kOk, {0, 8, 0, 0, 0, 0, 0}},  // the odd lines are ignored
      {"rchar: x\n", core::Code::kInvalidArgument, {}},
      {"rchar: 1\nwchar: -2\n", core::Code::kInvalidArgument, {}},
      {"rchar: 18446744073709551616\n", core::Code::kInvalidArgument, {}},  // 2^64
      {"rchar: 12abc\n", core::Code::kInvalidArgument, {}},
      {"foo bar\n", core::Code::kNotFound, {}},
      {"", core::Code::kNotFound, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseIOStats(c.text);
    EXPECT_EQ(r.code(), c.code) << c.text;
    if (r.ok() && c.code == core::Code::kOk) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseIOStats("foo bar").message(), "failed to parse any IO counters");
}

TEST(ReadIOStats, ReadsThroughTheCallersBuffer) {
  testing::TempDir dir;
  WriteFile(dir.File("42/io"), "rchar: 123456789\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
                               "cancelled_write_bytes: 7\n");
  std::vector<char> buf;
  // The empty buffer is grown to 4096 bytes and stays with the caller, who can pass it again.
  auto r = ReadIOStats(42, &buf, dir.path());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(buf.size(), 4096u);
  EXPECT_EQ(r->Rchar, 123456789u);
  EXPECT_EQ(r->CancelledWriteBytes, 7u);
  // A buffer much smaller than the file: lines cross reads.
  std::vector<char> tiny(5);
  auto again = ReadIOStats(42, &tiny, dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(ReadIOStats(43, &buf, dir.path()).code(), core::Code::kNotFound);
}

// getdents64 records: inode, offset, 16-bit length at byte 16, type, name.
std::vector<std::uint8_t> dents(const std::vector<std::uint16_t>& lengths) {
  std::vector<std::uint8_t> out;
  for (auto len : lengths) {
    // The fixed part takes 8 + 8 + 2 + 1 = 19 bytes. Building at least that much keeps the write
    // at byte 16 inside the vector for short lengths too; the insert then copies just len bytes.
    std::vector<std::uint8_t> rec(std::max<std::size_t>(len, 19), 0);
    std::memcpy(rec.data() + 16, &len, 2);
    out.insert(out.end(), rec.begin(), rec.begin() + len);
  }
  return out;
}

// A length of 21 is the 19 fixed bytes, a one-letter name and its NUL. A record that is too short
// voids the count, so 24 followed by 20 gives no value and not 1.
TEST(CountDentRecords, Table) {
  struct Case {
    std::vector<std::uint16_t> lengths;
    std::vector<std::uint8_t> extra;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {{24, 24, 32}, {}, 3u},
      {{21}, {}, 1u},
      {{24, 20}, {}, std::nullopt},               // a record too short for a name
      {{24}, {1, 2, 3}, std::nullopt},            // a tail too short for a record
      {{}, {}, 0u},
  };
  for (const auto& c : cases) {
    auto data = dents(c.lengths);
    data.insert(data.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(countDentRecords(data.data(), data.size()), c.want) << data.size();
  }
  // Lengths that do not match the records: a zero length would never
  // advance; one running past the batch ends the walk.
  auto data = dents({24, 24});
  for (std::uint16_t len : {0, 20}) {
    // The second record starts at byte 24, so its length field is at 40.
    std::memcpy(data.data() + 24 + 16, &len, 2);
    EXPECT_EQ(countDentRecords(data.data(), data.size()), std::nullopt) << len;
  }
  // The first record claims 60000 of the 48 bytes present, so it is counted and the second is not
  // reached.
  const std::uint16_t big = 60000;
  std::memcpy(data.data() + 16, &big, 2);
  EXPECT_EQ(countDentRecords(data.data(), data.size()), 1u);
}

// The dot entries of a directory are left out: an empty fdinfo gives 0 and 300 files give 300 with
// either counter.
TEST(FileDescriptorCount, BothCountersAgree) {
  testing::TempDir dir;
  fs::create_directories(dir.File("7/fdinfo"));
  for (bool dent : {true, false}) EXPECT_EQ(getFileDescriptorCount(7, dent, dir.path()), 0u) << dent;
  for (int i = 0; i < 300; ++i) WriteFile(dir.File("7/fdinfo/" + std::to_string(i)), "pos: 0\n");
  for (bool dent : {true, false}) EXPECT_EQ(getFileDescriptorCount(7, dent, dir.path()), 300u) << dent;
  EXPECT_EQ(getFileDescriptorCount(8, true, dir.path()), 0u);  // no such process

  const int fd = ::open(dir.File("7/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(getDentCount(fd), 300u);
  ::close(fd);
  EXPECT_EQ(getDentCount(-1), 0u);

  // The real /proc.
  EXPECT_GT(getFileDescriptorCount(static_cast<std::uint64_t>(::getpid()), true), 2u);
}

// One entry in fdinfo is enough to make the dent counter usable, and one parsable counter in io
// makes the I/O statistics available.
TEST(ProbeProcessCounters, EmptyFdinfoTurnsTheDentCounterOff) {
  testing::TempDir dir;
  fs::create_directories(dir.File("5/fdinfo"));
  auto c = ProbeProcessCounters(5, dir.path());
  EXPECT_FALSE(c.ioStatsAvailable);
  EXPECT_FALSE(c.dentCounterUsable);
  WriteFile(dir.File("5/fdinfo/0"), "");
  WriteFile(dir.File("5/io"), "rchar: 1\n");
  c = ProbeProcessCounters(5, dir.path());
  EXPECT_TRUE(c.ioStatsAvailable);
  EXPECT_TRUE(c.dentCounterUsable);
}

// Bit 13 is 0x2000, the mask of the first case. Effective user 0 passes even with an empty status,
// and kPrivilegeNone asks for nothing. Otherwise the mask must be 16 hex digits. Mode 1 is refused
// without root, however many bits are set.
TEST(Privileges, CapEffMasks) {
  // CapInh comes first with a zero mask, so reading the wrong line would fail the cases that
  // expect true.
  auto status = [](const std::string& capEff) { return "Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t" + capEff + "\n"; };
  struct Case {
    int mode;
    uid_t euid;
    std::string status;
    bool want;
  } cases[] = {
      {kPrivilegeCapture, 1000, status("0000000000002000"), true},
      {kPrivilegeCapture, 1000, status("0000003fffffffff"), true},
      {kPrivilegeCapture, 1000, status("000001fffeffdfff"), false},  // all but bit 13
      {kPrivilegeCapture, 1000, status("0000000000000000"), false},
      {kPrivilegeCapture, 1000, status("00000000000020"), false},     // bit 13 of a shorter mask is another byte
      {kPrivilegeCapture, 1000, status("zz00000000002000"), false},
      {kPrivilegeCapture, 1000, "CapEff:\tgarbage\nCapEff:\t0000000000002000\n", true},  // a bad line is skipped
      {kPrivilegeCapture, 1000, "CapEff:\t20\n", false},
      {kPrivilegeCapture, 1000, "", false},
      {1, 1000, status("0000003fffffffff"), false},
      {1, 0, "", true},
      {kPrivilegeNone, 1000, "", true},
      {kPrivilegeCapture, 0, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPrivileges(c.mode, c.euid, c.status), c.want) << c.mode << " " << c.euid << " " << c.status;
  }
}

}  // namespace
}  // namespace qz::host
