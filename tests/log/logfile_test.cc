/*
 * Tests the rotating log file against real files in a temporary directory, under a clock the
 * fixture controls. A test lays out existing files, opens a writer, writes a known number of bytes
 * and compares the directory's names and contents. Rotation renames the live file to a backup
 * stamped with the minute, adding an index when that minute is taken, and then prunes old backups.
 * The last test needs a child process because it redirects the standard streams.
 */
#include "log/logfile.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/run_in_child.h"
#include "support/testsupport.h"

namespace qz::log::logfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Falls on the first second of the last minute of a month: adding 59 keeps the stamp, and adding
// 60 changes time, day and month together.
constexpr std::time_t kMinute = 1706745540;  // 2024-01-31 23:59:00 UTC

class LogfileTest : public ::testing::Test {
 protected:
  // Minute stamps are local time; pin the zone so they read as written here.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // The clock reads now_ through the captured fixture at the time of the call, so a test can move
  // time after opening. The writer must therefore not outlive the fixture. A failed open gives
  // null, which callers have to check before use.
  std::unique_ptr<Writer> open(const Options& o) {
    auto w = New(path_, o, [this] { return now_; });
    EXPECT_TRUE(w.ok()) << w.message();
    return w.ok() ? std::move(w).value() : nullptr;
  }
  // The assertion leaves only this helper, not the calling test. On success the writer must report
  // the full count, even when the write caused a rotation.
  void write(Writer& w, size_t n, char c = 'x') {
    auto r = w.Write(std::string(n, c));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), n);
  }
  // Creates the file or replaces what it held.
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_.File(name)) << content;
  }
  // A file that cannot be opened reads as "", the same as an empty one.
  std::string read(const std::string& name) {
    std::ifstream in(dir_.File(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The directory's file names, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir_.path().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    // Directory order is unspecified; sorting lets tests compare with ElementsAre.
    std::sort(out.begin(), out.end());
    return out;
  }

  qz::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_.File("qz.log");
  std::time_t now_ = kMinute;
};

TEST_F(LogfileTest, MinuteStampAndBackupNames) {
  EXPECT_EQ(MinuteStamp(kMinute), "20240131.2359");
  EXPECT_EQ(MinuteStamp(kMinute + 59), "20240131.2359");
  EXPECT_EQ(MinuteStamp(kMinute + 60), "20240201.0000");
  EXPECT_EQ(BackupName("/l/a.log", {"20240131.2359", 0}), "/l/a.log.20240131.2359");
  EXPECT_EQ(BackupName("/l/a.log", {"20240131.2359", 2}), "/l/a.log.20240131.2359.2");
}

// The limit is checked before writing, on current size plus new bytes. 60 + 50 = 110 passes 100
// and rotates; 50 + 50 = 100 just fits; one more byte makes 101 and rotates again, this time with
// ".1" because the minute's plain name is taken.
TEST_F(LogfileTest, RotatesBeforeAWriteThatWouldPassMaxSize) {
  touch("qz.log", std::string(60, 'a'));
  auto w = open({.MaxSize = 100});
  ASSERT_TRUE(w);
  EXPECT_THAT(names(), ElementsAre("qz.log"));  // opening checks a write of 0 bytes

  write(*w, 50, 'b');
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240131.2359"));
  EXPECT_EQ(read("qz.log.20240131.2359"), std::string(60, 'a'));
  EXPECT_EQ(read("qz.log"), std::string(50, 'b'));

  write(*w, 50, 'c');  // exactly MaxSize is still allowed
  EXPECT_EQ(names().size(), 2u);
  write(*w, 1, 'd');
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240131.2359", "qz.log.20240131.2359.1"));
  EXPECT_EQ(read("qz.log"), "d");
}

// A line bigger than MaxSize written to an empty file goes into it: there
// is nothing to rotate, and the only backup, with the old lines, stays.
TEST_F(LogfileTest, LongFirstLineOfAnEmptyFileKeepsTheBackups) {
  touch("qz.log.20240130.1000", "old lines");
  touch("qz.log");
  auto w = open({.MaxSize = 100, .MaxBackups = 1});
  ASSERT_TRUE(w);
  write(*w, 200, 'b');
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240130.1000"));
  EXPECT_EQ(read("qz.log.20240130.1000"), "old lines");
  EXPECT_EQ(read("qz.log"), std::string(200, 'b'));
  // The next write rotates the full file as usual.
  write(*w, 1, 'c');
  // 200 + 1 passes 100, so the long line becomes the new backup, and the limit of one backup
  // removes the older file.
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240131.2359"));
  EXPECT_EQ(read("qz.log.20240131.2359"), std::string(200, 'b'));
}

TEST_F(LogfileTest, SameMinuteBackupsCountUpAcrossRestarts) {
  auto w = open({.MaxSize = 100});
  ASSERT_TRUE(w);
  for (int i = 0; i < 4; ++i) write(*w, 60);  // three rotations
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240131.2359", "qz.log.20240131.2359.1",
                                   "qz.log.20240131.2359.2"));

  // The new writer has no memory of the three earlier rotations. It must learn from the names on
  // disk that index 2 is in use and go on with 3, or it would overwrite a backup.
  w = open({.MaxSize = 100});  // a restart in the same minute
  ASSERT_TRUE(w);
  write(*w, 60);
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240131.2359", "qz.log.20240131.2359.1",
                                   "qz.log.20240131.2359.2", "qz.log.20240131.2359.3"));

  now_ += 60;  // a new minute starts without a suffix again
  write(*w, 60);
  write(*w, 60);
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240131.2359", "qz.log.20240131.2359.1",
                                   "qz.log.20240131.2359.2", "qz.log.20240131.2359.3", "qz.log.20240201.0000",
                                   "qz.log.20240201.0000.1"));
}

// The index continues from the newest backup only if that one has the current minute's stamp. Here
// it belongs to the day before, so the new name has no suffix instead of ".5".
TEST_F(LogfileTest, NewestBackupOfAnotherMinuteDoesNotSeedTheIndex) {
  touch("qz.log.20240130.1000.4");
  touch("qz.log", std::string(60, 'a'));
  auto w = open({.MaxSize = 100});
  ASSERT_TRUE(w);
  write(*w, 50);
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240130.1000.4", "qz.log.20240131.2359"));
}

TEST_F(LogfileTest, PrunesToMaxBackupsAndLeavesLookalikes) {
  for (const char* n : {"qz.log.20240129.0900", "qz.log.20240130.1000", "qz.log.20240130.1000.1"}) touch(n, "old");
  // Names the glob matches but the stamp rule rejects.
  const std::vector<std::string> lookalikes = {"qz.log.2024013a.1000", "qz.log.20240130.1000.x",
                                               "qz.log.20240101.0000.99999999999"};
  // These must neither count toward MaxBackups nor be deleted: a letter in the stamp, an index
  // that is no number, and an index of eleven digits.
  for (const auto& n : lookalikes) touch(n, "keep");
  touch("qz.log", std::string(60, 'a'));

  auto w = open({.MaxSize = 100, .MaxBackups = 2});
  ASSERT_TRUE(w);
  write(*w, 50);
  // The rotation makes four real backups, and the two newest stay: the new one and
  // 20240130.1000.1, which ranks above the same minute without an index.
  EXPECT_THAT(names(), UnorderedElementsAre("qz.log", "qz.log.20240101.0000.99999999999", "qz.log.2024013a.1000",
                                            "qz.log.20240130.1000.1", "qz.log.20240130.1000.x",
                                            "qz.log.20240131.2359"));

  // With MaxBackups 1 only the new backup remains.
  w = open({.MaxSize = 100, .MaxBackups = 1});
  ASSERT_TRUE(w);
  write(*w, 60);
  // 50 + 60 passes 100 within the same minute, so the backup gets ".1", and then both older ones
  // are pruned.
  EXPECT_THAT(names(), UnorderedElementsAre("qz.log", "qz.log.20240101.0000.99999999999", "qz.log.2024013a.1000",
                                            "qz.log.20240130.1000.x", "qz.log.20240131.2359.1"));
}

TEST_F(LogfileTest, ZeroLimitsKeepEverything) {
  for (const char* n : {"qz.log.20240129.0900", "qz.log.20240130.1000"}) touch(n);
  auto w = open({.MaxSize = 0, .MaxBackups = 0});
  ASSERT_TRUE(w);
  write(*w, 5000);
  write(*w, 5000);
  EXPECT_EQ(names().size(), 3u);  // MaxSize 0: no rotation

  // The file already holds 10000 bytes, so the new limit causes one rotation, and the single byte
  // then fits. MaxBackups 0 means no pruning, so both old backups stay.
  w = open({.MaxSize = 100, .MaxBackups = 0});
  ASSERT_TRUE(w);
  write(*w, 1);
  EXPECT_THAT(names(), ElementsAre("qz.log", "qz.log.20240129.0900", "qz.log.20240130.1000", "qz.log.20240131.2359"));
}

// Indexes compare as numbers: 10 is newer than 2, which text order would reverse. Left out are
// stamps with a letter, times of three or five digits, a trailing dot with no index, and files of
// another base name.
TEST_F(LogfileTest, ListBackupsNewestFirstByStampThenNumericIndex) {
  for (const char* n : {"qz.log.20240130.1000", "qz.log.20240130.1000.2", "qz.log.20240130.1000.10",
                        "qz.log.20240131.0000", "qz.log.2024013a.0000", "qz.log.20240130.100", "qz.log.20240130.1000.",
                        "qz.log.20240130.10000", "other.log.20240131.0000"}) {
    touch(n);
  }
  EXPECT_THAT(ListBackups(path_), ElementsAre(BackupInfo{"20240131.0000", 0}, BackupInfo{"20240130.1000", 10},
                                              BackupInfo{"20240130.1000", 2}, BackupInfo{"20240130.1000", 0}));
  // A missing directory gives an empty list, not an error.
  EXPECT_TRUE(ListBackups(dir_.File("missing/qz.log")).empty());
}

// Taken as a pattern, "q[1].log" would match the files of "q1.log" and miss its own, so the
// brackets must be escaped before searching.
TEST_F(LogfileTest, GlobCharactersInTheFileNameAreLiteral) {
  touch("q[1].log.20240130.1000");
  touch("q1.log.20240130.1100");
  EXPECT_THAT(ListBackups(dir_.File("q[1].log")), ElementsAre(BackupInfo{"20240130.1000", 0}));
}

// After a rename the open descriptor still leads to the moved file, so each write has to notice
// that the path no longer names it. The last case shows that checking for existence is not enough:
// a file is there, but a different one.
TEST_F(LogfileTest, MovedOrDeletedFileIsRecreatedAtThePath) {
  auto w = open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n").ok());
  ASSERT_EQ(::rename(path_.c_str(), dir_.File("moved").c_str()), 0);  // an external log rotator
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(read("moved"), "one\n");
  EXPECT_EQ(read("qz.log"), "two\n");

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("three\n").ok());
  EXPECT_EQ(read("qz.log"), "three\n");

  // A rotator that moves the file and creates an empty one in its place.
  ASSERT_EQ(::rename(path_.c_str(), dir_.File("moved2").c_str()), 0);
  touch("qz.log");
  ASSERT_TRUE(w->Write("four\n").ok());
  EXPECT_EQ(read("moved2"), "three\n");
  EXPECT_EQ(read("qz.log"), "four\n");
}

// Closing twice is an error, but a closed writer is still usable, as the next write opens the file
// again.
TEST_F(LogfileTest, CloseAndOpenErrors) {
  auto w = open({});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Close().ok());
  core::Status again = w->Close();
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "invalid argument");
  ASSERT_TRUE(w->Write("reopened\n").ok());
  EXPECT_EQ(read("qz.log"), "reopened\n");

  auto bad = New(dir_.File("missing/qz.log"), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.message(), HasSubstr("missing/qz.log"));
}

TEST_F(LogfileTest, CreatesFileOwnerWriteGroupRead) {
  // A fixed mask keeps the result independent of the environment. The old one is put back before
  // any assertion can leave the test.
  mode_t old = ::umask(022);
  auto w = open({});
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogfileTest, CapturedStandardErrorFollowsTheLiveFile) {
  std::string failure = qz::log::testing::RunInChild([&]() -> std::string {
    auto w = open({.MaxSize = 100, .CaptureStderr = true, .CaptureStdout = true});
    if (!w) return "open failed";
    std::fputs("err before\n", stderr);
    std::fflush(stderr);
    std::fputs("out before\n", stdout);
    std::fflush(stdout);
    // The two captured lines put 22 bytes in the file without passing through Write, and they must
    // count: 22 + 95 = 117 passes 100 and rotates, while 95 alone would not.
    if (!w->Write(std::string(95, 'x')).ok()) return "write failed";  // rotates
    std::fputs("err after\n", stderr);
    std::fflush(stderr);
    std::string backup = read("qz.log.20240131.2359");
    std::string live = read("qz.log");
    if (backup != "err before\nout before\n") return "backup holds: " + backup;
    // Text sent to standard error after the rotation must reach the new file, so the stream has to
    // be redirected again each time the live file changes; otherwise it would keep filling the
    // backup.
    if (live != std::string(95, 'x') + "err after\n") return "live file holds: " + live;
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qz::log::logfile
