#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/run_in_child.h"
#include "support/testsupport.h"

namespace qz::log {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Recorder : public LineWriter {
 public:
  // The vector is borrowed, not owned, so it must outlive the writer that points to it.
  Recorder(std::vector<std::string>* out, bool stamp) : out_(out), stamp_(stamp) {}
  // The line arrives as a view, so a copy is stored; the tests read it after the logging call has
  // returned, when the viewed buffer may be gone.
  void WriteLine(std::string_view line) override { out_->emplace_back(line); }
  bool WantsTimestamp() const override { return stamp_; }

 private:
  std::vector<std::string>* out_;
  bool stamp_;
};

struct FatalExit {
  int status;
};
// Throwing unwinds out of the fatal call, so a test can catch the status and go on in the same
// process.
void throwingExit(int status) { throw FatalExit{status}; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tests that use this fixture start at INFO with an in-memory writer that asks for no timestamp,
// which keeps the expected lines free of the clock.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWriter(std::make_unique<Recorder>(&lines_, false));
    SetLevel(INFO);
    SetExitFunc(&throwingExit);
  }
  // Replacing the writer here matters because the installed Recorder points into lines_, which is
  // destroyed with the fixture right after. Descriptor 2 is standard error, and a null exit
  // function brings back the real process exit.
  void TearDown() override {
    SetWriter(NewFdWriter(2));
    SetLevel(INFO);
    SetExitFunc(nullptr);
  }
  // "{pid}" in a wanted line stands for "pid[<our pid>] ".
  static std::string withPid(std::string s) {
    // Replaces the first placeholder only; 5 is the length of "{pid}". With process id 42, "[INFO]
    // {pid}done\n" becomes "[INFO] pid[42] done\n", and a line without the placeholder comes back
    // unchanged.
    auto at = s.find("{pid}");
    if (at != std::string::npos) s.replace(at, 5, "pid[" + std::to_string(::getpid()) + "] ");
    return s;
  }

  std::vector<std::string> lines_;
};

// The call is stored as a function so that it runs only after the loop has set the level for its
// row.
struct LineCase {
  const char* name;
  int level;
  std::function<void()> call;
  const char* want;  // nullptr: nothing written
};

// The table pins two rules that are easy to break. The pid shows when the level in force is INFO
// or more detailed, whatever the label of the line: the same Warnf has none at WARN. Println puts
// a space between all arguments, but Warn, Debug and Print do so only where neither neighbour is
// text, so "n=", 1, 2, "x" gives "n=1 2x".
TEST_F(LogTest, LevelsLabelsAndSpacing) {
  const LineCase cases[] = {
      {"Printf below level", WARN, [] { Printf("sent %d", 3); }, nullptr},
      {"Warnf at WARN has no pid", WARN, [] { Warnf("disk %s full", "sda"); }, "[WARN] disk sda full\n"},
      {"Warnf at INFO has the pid", INFO, [] { Warnf("disk %s full", "sda"); }, "[WARN] {pid}disk sda full\n"},
      {"Printf at INFO", INFO, [] { Printf("Sent %d Digests.", 3); }, "[INFO] {pid}Sent 3 Digests.\n"},
      {"text ending in a line break gets no second one", INFO, [] { Printf("done\n"); }, "[INFO] {pid}done\n"},
      {"Println separates by spaces and ends the line once", INFO, [] { Println("a", 1, 2.5, true); },
       "[INFO] {pid}a 1 2.5 true\n"},
      {"Warn spaces only between two non-texts", WARN,
       [] { Warn("n=", 1, 2, "x", std::string("y"), 3, std::string_view("z")); }, "[WARN] n=1 2xy3z\n"},
      {"Warn of two texts has no space", WARN, [] { Warn("pcap_loop failure:", std::string("oops")); },
       "[WARN] pcap_loop failure:oops\n"},
      {"one plain variable is a call", WARN,
       [] {
         std::string err = "boom";
         Warn(err);
         Println(err);  // below WARN: nothing
       },
       "[WARN] boom\n"},
      {"Warnln", WARN, [] { Warnln("a", "b", 3); }, "[WARN] a b 3\n"},
      {"Debugf below level", INFO, [] { Debugf("x"); }, nullptr},
      {"Debugln at DEBUG", DEBUG, [] { Debugln("d", 1); }, "[DEBUG] {pid}d 1\n"},
      {"Debug formats like Warn", DEBUG, [] { Debug("d", 1, 2); }, "[DEBUG] {pid}d1 2\n"},
      {"Writef at level 0 writes even when disabled", DISABLED, [] { Writef(DISABLED, "always %d", 1); },
       "[DISABLED] always 1\n"},
      {"Writef above the level", INFO, [] { Writef(VERBOSE, "v"); }, nullptr},
      {"Writef VERBOSE at VERBOSE", VERBOSE, [] { Writef(VERBOSE, "v%d", 5); }, "[VERBOSE] {pid}v5\n"},
      {"Writeln ERROR at WARN", WARN, [] { Writeln(ERROR, "e", 2); }, "[ERROR] e 2\n"},
      {"negative level disables", -1, [] { Warnf("w"); }, nullptr},
      {"Logger.Warnf", WARN, [] { Logger{}.Warnf("api %s", "slow"); }, "[WARN] api slow\n"},
      {"Logger.Print formats like Warn at INFO", INFO, [] { Logger{}.Print("a", 1, 2); }, "[INFO] {pid}a1 2\n"},
      {"Logger.Print below level", WARN, [] { Logger{}.Print("a"); }, nullptr},
      {"Logger.Debugln", DEBUG, [] { Logger{}.Debugln("x", 1); }, "[DEBUG] {pid}x 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so lines left by the row before would otherwise be counted here.
    lines_.clear();
    SetLevel(c.level);
    c.call();
    if (c.want == nullptr) {
      // The streamed front() is evaluated only when the check fails, and then the vector has at
      // least one element.
      EXPECT_TRUE(lines_.empty()) << lines_.front();
    } else {
      // Matching a single element also proves that the call reached the writer once, with label,
      // text and line break in one piece.
      EXPECT_THAT(lines_, ::testing::ElementsAre(withPid(c.want)));
    }
  }
}

// Values outside the range are pulled to its ends: 9 becomes DEBUG and -1 becomes DISABLED. SOURCE
// reads back as DEBUG because it is that level plus a file-and-line prefix, though LevelName still
// knows it by its own name.
TEST_F(LogTest, SetLevelClampsAndSourceMeansDebug) {
  SetLevel(9);
  EXPECT_EQ(Level(), DEBUG);
  SetLevel(SOURCE);
  EXPECT_EQ(Level(), DEBUG);
  SetLevel(-1);
  EXPECT_EQ(Level(), DISABLED);
  SetLevel(VERBOSE);
  EXPECT_EQ(Level(), VERBOSE);
  EXPECT_STREQ(LevelName(WARN), "WARN");
  EXPECT_STREQ(LevelName(SOURCE), "SOURCE");
  EXPECT_EQ(LevelName(8), nullptr);
}

TEST_F(LogTest, SourceModeNamesTheCallersFileAndLine) {
  SetLevel(SOURCE);
  const int first = __LINE__ + 1;
  Debugf("f %d", 1);
  Warn("v");
  Writeln(INFO, "w");
  Logger{}.Warnf("l");
  Println();
  // Asserted rather than expected, because the loop below indexes five elements.
  ASSERT_EQ(lines_.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(lines_[i], StartsWith("log_test.cc:" + std::to_string(first + i) + ": [")) << i;
  }
  EXPECT_EQ(lines_[0], withPid("log_test.cc:" + std::to_string(first) + ": [DEBUG] {pid}f 1\n"));

  // Choosing DEBUG after SOURCE must turn the prefix off again, even though Level() gives the same
  // answer for both.
  lines_.clear();
  SetLevel(DEBUG);
  Debugf("plain");
  EXPECT_EQ(lines_.at(0), withPid("[DEBUG] {pid}plain\n"));
}

TEST_F(LogTest, LinePrefixIsLocalDateAndTime) {
  // This Recorder asks for a timestamp, so the date and time are put in front of the line before
  // the writer gets it. The clock is the real one, hence a pattern instead of fixed text.
  SetWriter(std::make_unique<Recorder>(&lines_, true));
  Printf("hello");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[\d+\] hello\n)")))
      << lines_[0];
}

// The level decides only whether the line is written; the exit happens regardless. All four calls
// produce "bad 1", though by different spacing rules: Fatal gets its space from the text "bad ",
// Fatalln adds one itself.
TEST_F(LogTest, FatalExitsWithOneAtEveryLevel) {
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"Fatal", [] { Fatal("bad ", 1); }},
      {"Fatalf", [] { Fatalf("bad %d", 1); }},
      {"Fatalln", [] { Fatalln("bad", 1); }},
      {"Logger.Fatalf", [] { Logger{}.Fatalf("bad %d", 1); }},
  };
  for (const auto& [name, call] : calls) {
    for (int level : {DISABLED, FATAL, INFO}) {
      SCOPED_TRACE(std::string(name) + " at level " + std::to_string(level));
      lines_.clear();
      SetLevel(level);
      // Starts at a value no fatal call passes, so a call that simply returned would fail the
      // check instead of looking like status 1.
      int status = -1;
      try {
        call();
      } catch (const FatalExit& e) {
        status = e.status;
      }
      EXPECT_EQ(status, 1);
      if (level == DISABLED) {
        EXPECT_TRUE(lines_.empty());
      } else {
        ASSERT_EQ(lines_.size(), 1u);
        // Start and end are matched separately because at INFO the pid stands between the label
        // and the message.
        EXPECT_THAT(lines_[0], StartsWith("[FATAL] "));
        EXPECT_THAT(lines_[0], HasSubstr("bad 1\n"));
      }
    }
  }
}

// EXPECT_EXIT runs its block in a child process, so the settings made there never reach this one.
// The pattern is matched against the child's standard error, which is why the first block installs
// a writer on descriptor 2.
TEST(LogDeathTest, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        SetWriter(NewFdWriter(2));
        SetExitFunc(nullptr);
        SetLevel(INFO);
        Fatalf("boom %d", 7);
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] boom 7)");
  // An exit function that returns does not keep the process alive.
  EXPECT_EXIT(
      {
        SetExitFunc(+[](int) {});
        SetLevel(DISABLED);
        Fatal("quiet");
      },
      ::testing::ExitedWithCode(1), "");
}

enum class Color { kRed = 2 };
struct Point {
  int x, y;
};
// Lets the formatter print a Point through its stream operator, giving "(1,2)" for %v, while Color
// has no such operator and comes out as its number, 2.
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << "," << p.y << ")"; }

// The argument's type decides how it is printed, and the verb only shapes it, so %s with 5 gives
// "5". A star takes its width or precision from the arguments: 4, 7 gives "   7", and 2, "abcdef"
// under %.*s gives "ab". In "50% off" the space is read as a flag and the o as the verb, which
// leaves "ff" as plain text.
TEST(FormatTest, RendersEachArgumentFromItsOwnType) {
  // There is no terminating zero, so the formatter has to stop at the array's bound of 3 instead
  // of searching for the end.
  const char unterminated[3] = {'a', 'b', 'c'};
  const size_t seven = 7;
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("%d items", seven), "7 items"},
      {Sprintf("%d %i", -5, int64_t{1} << 40), "-5 1099511627776"},
      {Sprintf("%lu", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%x %X %o", -1, 255u, 8), "ffffffff FF 10"},
      {Sprintf("%016llx", 0xabcULL), "0000000000000abc"},
      {Sprintf("%04x", uint8_t{10}), "000a"},
      {Sprintf("%5.1f|%-5s|%5s|%.2f", 3.14159, "ab", "cd", 2), "  3.1|ab   |   cd|2.00"},
      {Sprintf("%-27s|", "Name"), "Name                       |"},
      {Sprintf("%s and %s", std::string("str"), std::string_view("view")), "str and view"},
      {Sprintf("%s", 5), "5"},  // a mismatched verb prints the value
      {Sprintf("%d", "text"), "text"},
      {Sprintf("%v %v %v %v %v", 1.5, "s", true, nullptr, 100000000.0), "1.5 s true <nil> 1e+08"},
      {Sprintf("%#v", "a"), "\"a\""},
      {Sprintf("%q", "a\"b\\\n\x01"), R"("a\"b\\\n\x01")"},
      {Sprintf("%t %t", false, true), "false true"},
      {Sprintf("%c%c", 'o', 107), "ok"},
      {Sprintf("%x", std::string("\x01\xff", 2)), "01ff"},
      {Sprintf("%*d|%-*d|%.*s", 4, 7, 3, 1, 2, "abcdef"), "   7|1  |ab"},
      {Sprintf("%td %zu %hhd %jd", std::ptrdiff_t{-2}, seven, 3, intmax_t{4}), "-2 7 3 4"},
      {Sprintf("%d %v", Color::kRed, Point{1, 2}), "2 (1,2)"},
      {Sprintf("%s|", unterminated), "abc|"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "(null)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("50% off"), "50%!o(MISSING)ff"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "two", 3), "1%!(EXTRA two, 3)"},
      {Sprintf("%y", 3), "%!y(3)"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A datagram socket standing in for the syslog service.
class FakeSyslog {
 public:
  explicit FakeSyslog(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Cuts a path that is too long for the fixed-size field and keeps it terminated.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeSyslog() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The next message already sent, or "" when there is none.
  std::string Next() {
    char buf[4096];
    // Does not block, so a missing message shows up as "" and not as a hung test. The logging call
    // sends to a local socket, so its datagram is already queued when that call returns.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(LogTest, SyslogLinesCarryPriorityAndTagButNoDate) {
  qz::testing::TempDir dir;
  FakeSyslog server(dir.File("log.sock"));
  ASSERT_TRUE(server.ok());
  auto w = NewSyslogWriter("qz-mongo-query_7", dir.File("log.sock"));
  ASSERT_TRUE(w.ok()) << w.message();
  SetWriter(std::move(w).value());

  Warnf("hello %d", 1);
  std::string msg = server.Next();
  // The process id is expected twice: once in the tag, and once in the line itself because the
  // level is INFO.
  const std::string tagged = "qz-mongo-query_7[" + std::to_string(::getpid()) + "]: ";
  EXPECT_THAT(msg, StartsWith("<6>"));
  EXPECT_THAT(msg, HasSubstr(tagged + withPid("[WARN] {pid}hello 1\n")));
  EXPECT_FALSE(std::regex_search(msg, std::regex(R"(\d{4}/\d{2}/\d{2})"))) << msg;

  SetLevel(SOURCE);  // the source option survives the change of writer
  Printf("src");
  EXPECT_THAT(server.Next(), HasSubstr(tagged + "log_test.cc:"));
}

// A syslog service that stopped reading: lines are dropped once its queue
// is full, and logging goes on instead of waiting for it for good.
TEST_F(LogTest, AStalledSyslogDropsLinesInsteadOfStoppingTheLogger) {
  qz::testing::TempDir dir;
  FakeSyslog server(dir.File("log.sock"));  // never read below
  ASSERT_TRUE(server.ok());
  auto w = NewSyslogWriter("t", dir.File("log.sock"));
  ASSERT_TRUE(w.ok()) << w.message();
  SetWriter(std::move(w).value());
  // Far more than a datagram queue holds.
  const std::string line(1000, 'x');
  for (int i = 0; i < 20000; ++i) Warnf("%s", line);
  EXPECT_THAT(server.Next(), HasSubstr(line));  // the first ones got there
}

// Nothing is bound at the path, and the failure must come from creating the writer, not from the
// first line logged. The message has to name the socket.
TEST_F(LogTest, SyslogWithoutServiceIsAnError) {
  qz::testing::TempDir dir;
  auto w = NewSyslogWriter("t", dir.File("none.sock"));
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.message(), HasSubstr("none.sock"));
}

TEST_F(LogTest, UseLogfileWritesStampedLinesAndKeepsWriterOnError) {
  qz::testing::TempDir dir;
  // The parent directory does not exist, so opening fails, and the Recorder must stay installed;
  // the next Printf landing in lines_ shows that it did.
  core::Status bad = UseLogfile(dir.File("missing/a.log"));
  EXPECT_FALSE(bad.ok());
  Printf("still recorded");
  EXPECT_EQ(lines_.size(), 1u);

  ASSERT_TRUE(UseLogfile(dir.File("a.log")).ok());
  Printf("to file %d", 1);
  Warn("w");
  SetWriter(NewFdWriter(2));  // closes the file
  std::string got = readFile(dir.File("a.log"));
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[\d+\] to file 1\n)"
                                               R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\] pid\[\d+\] w\n)")))
      << got;
  // Still one line: after the successful switch nothing more went to the Recorder.
  EXPECT_EQ(lines_.size(), 1u);
}

// The path is directory, name, underscore, number and ".log", with a single slash whether or not
// the directory already ends in one. An unknown type is an error, and "stderr" ignores the
// directory, so a nonexistent one does no harm there.
TEST_F(LogTest, SetupFromOptionsChoosesDestination) {
  EXPECT_EQ(LogfilePath("/var/log/quazel/", "qz-mongo-query", 7), "/var/log/quazel/qz-mongo-query_7.log");
  EXPECT_EQ(LogfilePath("/tmp/x", "n", 12), "/tmp/x/n_12.log");

  core::Status st = SetupFromOptions("bogus", "/tmp", "n", 1, 50, 5);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "illegal value for --log-type:bogus");

  EXPECT_TRUE(SetupFromOptions("stderr", "/nonexistent", "n", 1, 50, 5).ok());
  Printf("kept");
  EXPECT_EQ(lines_.size(), 1u);  // writer unchanged

  qz::testing::TempDir dir;
  st = SetupFromOptions("file", dir.File("missing"), "n", 1, 50, 5);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("open"));
}

// Choosing "file" also redirects standard error and output of the whole process, so the check runs
// in a forked child and hands back its verdict as text, empty for success.
TEST(LogSetupTest, FileDestinationCapturesStandardStreams) {
  qz::testing::TempDir dir;
  std::string failure = testing::RunInChild([&]() -> std::string {
    core::Status st = SetupFromOptions("file", dir.path(), "qz-mongo-query", 7, 50, 5);
    if (!st.ok()) return "setup: " + st.message();
    Printf("logged");
    std::fputs("to stderr\n", stderr);
    // Flushing moves the text out of the stdio buffer before the file is read back below.
    std::fflush(stderr);
    std::fputs("to stdout\n", stdout);
    std::fflush(stdout);
    std::string got = readFile(dir.File("qz-mongo-query_7.log"));
    for (const char* want : {"] logged\n", "to stderr\n", "to stdout\n"}) {
      if (got.find(want) == std::string::npos) return "missing " + std::string(want) + " in: " + got;
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qz::log
