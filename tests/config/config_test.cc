/*
 * Runs the option parser against command lines, environment variables, JSON files, a fake
 * parameter store and pushed values, and checks the resulting value, its source label and the
 * error text. A harness binds plain variables to a configuration object; a test then prepares its
 * sources, parses, and reads back the variables or the reported configuration. Sources rank args,
 * environ, cfgfile, awsps, then later pushes, and an option that already has a source is not
 * overwritten by a lower one. Table tests build a new harness per row, because values and sources
 * stay set after a parse. The last part compares help and JSON listings with exact golden texts.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/fake_ssm.h"
#include "core/task.h"
#include "support/testsupport.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A small option set in the shape of the agent's: one option of every kind.
struct Harness {
  // Init runs before the Add calls here, and it registers built-in options such as version, so a
  // name added later must not collide with those. EnvPrefix, BuildVersion and Synopsis can still
  // be changed after Init, and several tests do so.
  Harness() {
    cfg.Name = "qz-test";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "a test agent.\n";
    cfg.EnvPrefix = "QZ";
    // The list is comma separated and the earlier file wins. Neither file exists until a test
    // writes it, which is fine for default paths: a parse without them succeeds.
    cfg.ConfigFile = dir.File("agent.conf") + "," + dir.File("global.conf");
    cfg.SetOutput(&out);
    // Empty lists stand in for the real environment and process arguments, so a QZ_ variable in
    // the developer's shell or a test runner flag cannot change a result.
    cfg.SetEnviron({});
    cfg.SetProcessArgs({});
    cfg.Init();
    cfg.Add(&maxSample, "max-sample-length", "Max length [truncation] for queries to be sampled");
    cfg.Add(&apiToken, "api-token", "The token to use for API communications");
    cfg.Add(&hostId, "host-id", "Perform work related to this host ID");
    cfg.Add(&dryRun, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(&digestMetrics, "digest-metrics", "Digest numbers in names");
    cfg.Add(&rtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
    cfg.Add(&rate, "sample-rate", "Samples per second");
    cfg.Add(&tags, "tag-denylist", "List of comma separated tags to be ignored");
    cfg.Add(&sort, "digest-sort", "What to sort");
  }

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file, so a parse can read the content as soon as this returns. Writing the same name again
  // replaces the old content.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir.File(name);
    std::ofstream(path) << content;
    return path;
  }

  // Both helpers look the name up with at(), so a misspelled option fails loudly instead of
  // comparing against an empty entry. An empty source means the option still has its default.
  std::string value(const std::string& name) { return cfg.CurrentConfig().at(name).Value; }
  std::string source(const std::string& name) { return cfg.CurrentConfig().at(name).Source; }

  // For parses that are expected to carry on. An unexpected exit is recorded without stopping, so
  // the caller still gets the error to compare. Tests of -version and the help options call
  // ParseNoExit directly because there exit is the wanted result.
  Error parse(const std::vector<std::string>& args) {
    auto r = cfg.ParseNoExit(args);
    EXPECT_FALSE(r.exit);
    return r.error;
  }

  // Members are destroyed in reverse order, so cfg, declared last, goes before the stream and
  // variables whose addresses it was given. Keep it last when adding fields; dir must also stay
  // ahead of the constructor body's use of it.
  qz::testing::TempDir dir;
  std::ostringstream out;
  // The value a variable holds when it is added becomes the option's default. Tests rely on these
  // numbers, for example expecting 4096 again after a bad environment value.
  int64_t maxSample = 4096;
  std::string apiToken;
  uint64_t hostId = 0;
  bool dryRun = false;
  bool digestMetrics = true;
  Duration rtimeWarn = 1h;
  double rate = 1;
  StringSlice tags{"uuid"};
  StringChoose sort{{{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive"};
  Config cfg;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory and an unparsed configuration.
class ConfigTest : public ::testing::Test, protected Harness {};

// max-sample-length is offered by every source at once: 10 from args, 50 from the environment, 100
// and 200 from files, 300 from the store and 1 from the push. Other options drop out of the higher
// sources one by one, so each level gets to win somewhere.
TEST_F(ConfigTest, PrecedenceAndSourcesAcrossAllSources) {
  testing::FakeSsm ssm;
  // The two inner lists are two pages of results under one prefix. The key is "/ps/" although the
  // option says "/ps", since the slash is added before the lookup. The bad host-id does no harm,
  // as the environment has already set that option.
  ssm.Set("/ps/", {{{"/ps/max-sample-length", "300"}, {"/ps/sample-rate", "9"}},
                   {{"/ps/tag-denylist", "a,b"}, {"/ps/host-id", "bad"}}});
  // dry-run is true here and false in global.conf, and the first file wins. sample-rate appears
  // only in the second file, which therefore fills the gap with 3. The unknown key must not cause
  // an error.
  write("agent.conf", R"({"max-sample-length": "100", "dry-run": true, "host-id": "7", "other-agent-key": 1})");
  write("global.conf", R"({"max-sample-length": "200", "dry-run": false, "host-id": "8", "sample-rate": 3})");
  // Start from the fake's own variables and append to them. SetEnviron replaces the whole
  // environment, and without a region the store client cannot be set up, so the parse would fail.
  auto env = ssm.Environ();
  env.insert(env.end(), {"QZ_MAX_SAMPLE_LENGTH=50", "QZ_HOST_ID=9", "QZ_NOT_AN_OPTION=1"});
  cfg.SetEnviron(env);

  ASSERT_EQ(parse({"-max-sample-length=10", "-parameter-store-prefix", "/ps"}), std::nullopt);
  // The push comes after the parse, so it can set api-token, which no other source gave, but not
  // max-sample-length, which args already hold. The unknown name is skipped.
  cfg.SetMultipleWithSource("api", {{"api-token", "from-service"}, {"max-sample-length", "1"}, {"unknown", "x"}});

  struct Want {
    const char* name;
    const char* value;
    const char* source;
  };
  // The last two rows have an empty source because nothing set them; their values are the
  // defaults. The duration is compared in its printed form, so 1h reads as 1h0m0s.
  const Want wants[] = {
      {"max-sample-length", "10", "args"},
      {"parameter-store-prefix", "/ps", "args"},
      {"host-id", "9", "environ"},
      {"dry-run", "true", "cfgfile"},
      {"sample-rate", "3", "cfgfile"},
      {"tag-denylist", "a,b", "awsps"},
      {"api-token", "from-service", "api"},
      {"rtime-warn", "1h0m0s", ""},
      {"config-file", cfg.ConfigFile.c_str(), ""},
  };
  auto current = cfg.CurrentConfig();
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(current.at(w.name).Value, w.value);
    EXPECT_EQ(current.at(w.name).Source, w.source);
  }
  EXPECT_EQ(maxSample, 10);
  EXPECT_EQ(hostId, 9u);
  // One prefix with two pages takes two requests. A higher count would mean pages are fetched
  // twice, a lower one that the second page is lost.
  EXPECT_EQ(ssm.Requests().size(), 2u);
}

// An empty argument list makes the parser fall back to the process arguments, and the source label
// tells the two apart: "cmdline" here, "args" for a list passed in by the caller.
TEST_F(ConfigTest, ProcessArgumentsAreLabelledCmdline) {
  cfg.SetProcessArgs({"-dry-run", "-host-id", "5"});
  ASSERT_EQ(parse({}), std::nullopt);
  EXPECT_TRUE(dryRun);
  EXPECT_EQ(source("dry-run"), "cmdline");
  EXPECT_EQ(source("host-id"), "cmdline");
}

TEST_F(ConfigTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> want;  // option → value text after parsing
    // How many arguments are left over once option parsing stops, including later ones that look
    // like options.
    size_t positional;
  };
  // Wanted values are the printed form, not the input: 0x10 gives 16, 010 is octal and gives 8,
  // 0b11 gives 3, 0o11 gives 9, and 1e6 prints as 1e+06. The first positional argument ends the
  // options, so "positional -host-id=5" leaves two and host-id stays 0. "--" is consumed and
  // leaves one, while a lone "-" is itself positional and leaves two. A text option takes the next
  // argument whatever it looks like, so -api-token swallows -dry-run.
  const Case cases[] = {
      {{"-max-sample-length=5"}, {{"max-sample-length", "5"}}, 0},
      {{"--max-sample-length", "5"}, {{"max-sample-length", "5"}}, 0},
      {{"-max-sample-length", "0x10"}, {{"max-sample-length", "16"}}, 0},
      {{"-max-sample-length=010"}, {{"max-sample-length", "8"}}, 0},
      {{"-max-sample-length=0b11"}, {{"max-sample-length", "3"}}, 0},
      {{"-max-sample-length=0o11"}, {{"max-sample-length", "9"}}, 0},
      {{"-max-sample-length=-1_000"}, {{"max-sample-length", "-1000"}}, 0},
      {{"-max-sample-length=1", "-max-sample-length=2"}, {{"max-sample-length", "2"}}, 0},
      {{"-host-id=0xFFFFFFFFFFFFFFFF"}, {{"host-id", "18446744073709551615"}}, 0},
      {{"-dry-run"}, {{"dry-run", "true"}}, 0},
      {{"--dry-run=T"}, {{"dry-run", "true"}}, 0},
      {{"-digest-metrics=false"}, {{"digest-metrics", "false"}}, 0},
      // A boolean takes no separate argument: "false" ends the options.
      {{"-digest-metrics", "false", "-dry-run"}, {{"digest-metrics", "true"}, {"dry-run", "false"}}, 2},
      {{"-rtime-warn=1h30m"}, {{"rtime-warn", "1h30m0s"}}, 0},
      {{"-rtime-warn", "1.5s"}, {{"rtime-warn", "1.5s"}}, 0},
      {{"-sample-rate=1.5e3"}, {{"sample-rate", "1500"}}, 0},
      {{"-sample-rate=1e6"}, {{"sample-rate", "1e+06"}}, 0},
      {{"-api-token="}, {{"api-token", ""}}, 0},
      {{"-api-token=a=b"}, {{"api-token", "a=b"}}, 0},
      {{"-api-token", "-dry-run"}, {{"api-token", "-dry-run"}, {"dry-run", "false"}}, 0},
      {{"-tag-denylist=a,,b"}, {{"tag-denylist", "a,b"}}, 0},
      {{"-digest-sort", "polite"}, {{"digest-sort", "polite"}}, 0},
      {{"-dry-run", "positional", "-host-id=5"}, {{"dry-run", "true"}, {"host-id", "0"}}, 2},
      {{"--", "-host-id=5"}, {{"host-id", "0"}}, 1},
      {{"-", "-host-id=5"}, {{"host-id", "0"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A harness per row is needed because an option set by one row would otherwise still be set in
    // the next, for instance in the rows that expect dry-run to be false.
    Harness fresh;
    auto r = fresh.cfg.ParseNoExit(c.args);
    ASSERT_EQ(r.error, std::nullopt);
    for (const auto& [name, want] : c.want) EXPECT_EQ(fresh.value(name), want) << name;
    EXPECT_EQ(fresh.cfg.NArg(), c.positional);
  }
}

TEST_F(ConfigTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Messages name the option with one dash even when two were typed. 9223372036854775808 is 2^63,
  // one above the largest int64_t, so it is out of range and not a parse error. A duration needs a
  // unit, which is why plain 5 is refused. Booleans have their own wording, and a newline in a
  // value is shown escaped as \n.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-max-sample-length"}, "flag needs an argument: -max-sample-length"},
      {{"-max-sample-length=abc"}, "invalid value \"abc\" for flag -max-sample-length: parse error"},
      {{"-max-sample-length", "1.5"}, "invalid value \"1.5\" for flag -max-sample-length: parse error"},
      {{"-max-sample-length=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-sample-length: value out of range"},
      {{"-host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"-sample-rate=1e999"}, "invalid value \"1e999\" for flag -sample-rate: value out of range"},
      {{"-rtime-warn=5"}, "invalid value \"5\" for flag -rtime-warn: parse error"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"-dry-run="}, "invalid boolean value \"\" for -dry-run: parse error"},
      {{"-digest-sort=fast"}, "invalid value \"fast\" for flag -digest-sort: value not allowed"},
      {{"-tag-denylist=,"}, "invalid value \",\" for flag -tag-denylist: empty list"},
      {{"-api-token", "ok", "-max-sample-length=\n"}, "invalid value \"\\n\" for flag -max-sample-length: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness fresh;
    auto r = fresh.cfg.ParseNoExit(c.args);
    // This must be fatal: reading an empty optional on the next line would be undefined behavior.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, c.want);
  }
}

// An entry is split at its first '=', so "a=b" survives as a value. The prefix match is
// case-sensitive and includes the underscore, which drops qz_host_id and QZX_HOST_ID; the rest of
// the name is lowercased and its underscores become dashes. An entry with no '=' is dropped, but
// an empty value is kept.
TEST_F(ConfigTest, NormalizeEnvironment) {
  auto got = cfg.Normalize({"QZ_API_TOKEN=a=b", "QZ_Max_Sample_Length=5", "QZ_DRY_RUN", "qz_host_id=1",
                            "QZX_HOST_ID=2", "OTHER=1", "QZ_EMPTY="});
  // The result is ordered by name, not by input position. "empty" is present although no such
  // option exists, so matching names to options is left to a later step.
  EXPECT_THAT(got, ElementsAre(std::pair<const std::string, std::string>("api-token", "a=b"),
                               std::pair<const std::string, std::string>("empty", ""),
                               std::pair<const std::string, std::string>("max-sample-length", "5")));
}

// A bad value from the environment is skipped and the option keeps its default and empty source,
// whereas the same text on the command line or in a file ends the parse with an error. Mixed case
// in the name after the prefix is accepted.
TEST_F(ConfigTest, BadEnvironmentValuesAreIgnored) {
  cfg.SetEnviron({"QZ_MAX_SAMPLE_LENGTH=abc", "QZ_NO_SUCH_OPTION=1", "QZ_Api_Token=tok", "QZ_DIGEST_SORT=fast"});
  ASSERT_EQ(parse({"-dry-run"}), std::nullopt);
  EXPECT_EQ(maxSample, 4096);
  EXPECT_EQ(source("max-sample-length"), "");
  EXPECT_EQ(value("digest-sort"), "aggressive");
  EXPECT_EQ(apiToken, "tok");
  EXPECT_EQ(source("api-token"), "environ");
}

// The prefix is checked during the parse, not at Init, so changing it here is early enough. An '='
// in it would clash with the character that separates name from value.
TEST_F(ConfigTest, InvalidEnvironmentPrefix) {
  cfg.EnvPrefix = "Q=Z";
  auto r = cfg.ParseNoExit({"-dry-run"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, ConfigFileValues) {
  struct Case {
    const char* name;
    std::string json;
    // Read only for rows that succeed; error rows may leave it empty.
    const char* option;
    const char* want;  // value text, or the error after "<path>: " when wantErr
    bool wantErr;
  };
  // File values are turned into text before the option sees them. The number 123456 stays as it
  // is, but 1000000 becomes 1e+06, which an integer option refuses and a float option would take;
  // quoting it as "1000000" avoids that. A null is not skipped: it sets a text option to "<nil>".
  // Arrays and objects are flattened to text, with object keys sorted.
  const Case cases[] = {
      {"string integer", R"({"max-sample-length": "1000000"})", "max-sample-length", "1000000", false},
      {"small number", R"({"max-sample-length": 123456})", "max-sample-length", "123456", false},
      {"large number is 1e+06", R"({"max-sample-length": 1000000})", "max-sample-length",
       "invalid value \"1e+06\" for option max-sample-length: parse error", true},
      {"float option", R"({"sample-rate": 1234567})", "sample-rate", "1.234567e+06", false},
      {"bool", R"({"dry-run": true})", "dry-run", "true", false},
      {"bool as text", R"({"dry-run": "1"})", "dry-run", "true", false},
      {"duration", R"({"rtime-warn": "90s"})", "rtime-warn", "1m30s", false},
      {"array", R"({"api-token": [1, "a b", null, true, [2]]})", "api-token", "[1 a b <nil> true [2]]", false},
      {"object", R"({"api-token": {"b": 1, "a": "x"}})", "api-token", "map[a:x b:1]", false},
      {"null", R"({"api-token": null})", "api-token", "<nil>", false},
      {"unknown keys", R"({"not-ours": {"deep": 1}, "dry-run": true})", "dry-run", "true", false},
      {"bad choice", R"({"digest-sort": "fast"})", "digest-sort",
       "invalid value \"fast\" for option digest-sort: value not allowed", true},
      {"bad integer", R"({"max-sample-length": "abc"})", "max-sample-length",
       "invalid value \"abc\" for option max-sample-length: parse error", true},
      {"not an object", "[1, 2]", "", "the configuration is not a JSON object", true},
      {"empty", "", "", "parse error at line 1, column 1", true},
      {"malformed", R"({"dry-run": tru})", "", "parse error at line 1, column", true},
      {"too deep", R"({"api-token": )" + std::string(100, '[') + std::string(100, ']') + "}", "",
       "value of api-token is nested too deeply", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    std::string path = fresh.write("agent.conf", c.json);
    // Naming the file explicitly replaces the default list and makes the path known, so the error
    // prefix can be checked.
    auto r = fresh.cfg.ParseNoExit({"-config-file", path});
    if (c.wantErr) {
      ASSERT_TRUE(r.error);
      // A prefix match is enough because the "malformed" row leaves the column number open.
      EXPECT_THAT(*r.error, ::testing::StartsWith(path + ": " + c.want));
    } else {
      ASSERT_EQ(r.error, std::nullopt);
      EXPECT_EQ(fresh.value(c.option), c.want);
      EXPECT_EQ(fresh.source(c.option), "cfgfile");
    }
  }
}

// A file's parse error names the place, never the bytes read there: they
// may be a token or a password.
TEST_F(ConfigTest, FileErrorsDoNotShowTheSecretsInIt) {
  // The marker stands before the fault in each text, so a message that quoted the input around the
  // error position would contain it. The third marker sits under a key that is not an option here,
  // which shows that unknown keys are covered as well.
  const std::string cases[] = {
      "{\"api-token\": \"SECRETMARK\t\"}",             // a raw tab inside the text
      "{\"api-token\": \"SECRETMARK\"",                  // cut short
      "{\"proxy-uri\": \"http://u:SECRETMARK@p:1\" x}",  // garbage after it
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json);
    Harness fresh;
    std::string path = fresh.write("agent.conf", json);
    auto r = fresh.cfg.ParseNoExit({"-config-file", path});
    ASSERT_TRUE(r.error);
    EXPECT_THAT(*r.error, ::testing::StartsWith(path + ": parse error at line 1, column "));
    EXPECT_THAT(*r.error, ::testing::Not(::testing::HasSubstr("SECRETMARK")));
  }
}

TEST_F(ConfigTest, MissingAndUnreadableFiles) {
  const std::string missing = dir.File("missing.conf");
  // Kept in a named string because the table below stores pointers into it; a temporary would be
  // gone before the loop runs.
  const std::string openErr = "open " + missing + ": No such file or directory";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // A null pointer means the parse must succeed.
    const char* wantErr;
  };
  // Missing files are forgiven only while the list is the default. Naming a file through an
  // argument or the environment makes its absence an error, unless -config-file-strict=false is
  // given too. An empty list means no files and is no error.
  const Case cases[] = {
      {{"-dry-run"}, {}, nullptr},  // the default files, both absent
      {{"-config-file", missing}, {}, openErr.c_str()},
      {{"-config-file", missing, "-config-file-strict=false"}, {}, nullptr},
      {{"-dry-run"}, {"QZ_CONFIG_FILE=" + missing}, openErr.c_str()},
      {{"-config-file", dir.path()}, {}, nullptr},  // opens, cannot be read
      {{"-config-file="}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness fresh;
    fresh.cfg.SetEnviron(c.env);
    auto r = fresh.cfg.ParseNoExit(c.args);
    if (c.wantErr) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(*r.error, c.wantErr);
    } else {
      EXPECT_EQ(r.error, std::nullopt);
    }
  }
}

// The lists are not merged: the one from the higher source is used alone. If other.conf were also
// applied, dryRun would turn true, since nothing else sets it.
TEST_F(ConfigTest, CommandLineFileListOutranksTheEnvironmentOne) {
  std::string mine = write("mine.conf", R"({"host-id": "5"})");
  std::string other = write("other.conf", R"({"dry-run": true})");
  cfg.SetEnviron({"QZ_CONFIG_FILE=" + other});
  ASSERT_EQ(parse({"-config-file", mine}), std::nullopt);
  EXPECT_EQ(hostId, 5u);
  EXPECT_FALSE(dryRun);  // not even as a leftover of a trial read
  EXPECT_EQ(source("config-file"), "args");
}

// An empty value on the command line still counts as set, so it blocks the "/from-file" prefix.
// The harness environment has no region, so any attempt to set up the store client would return an
// error; success shows that none was made.
TEST_F(ConfigTest, ParameterStoreEmptiedOnTheCommandLineNeedsNoCredentials) {
  write("agent.conf", R"({"parameter-store-prefix": "/from-file"})");
  EXPECT_EQ(parse({"-parameter-store-prefix="}), std::nullopt);
}

// The environment and file both hold usable values, yet their options keep an empty source,
// because the parse ends before those values are applied.
TEST_F(ConfigTest, VersionExitsBeforeOtherSources) {
  write("agent.conf", R"({"host-id": "5"})");
  cfg.SetEnviron({"QZ_MAX_SAMPLE_LENGTH=7"});
  auto r = cfg.ParseNoExit({"-version"});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(out.str(), "qz-test version 1.2.3\n");
  EXPECT_EQ(source("max-sample-length"), "");
  EXPECT_EQ(source("host-id"), "");
  EXPECT_EQ(source("version"), "args");
}

// The build version is printed alone on its line, without the program name that -version puts
// first.
TEST_F(ConfigTest, BuildVersion) {
  cfg.BuildVersion = "build-77";
  auto r = cfg.ParseNoExit({"-build-version"});
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(out.str(), "build-77\n");
}

// Files are checked for syntax even when -version is given, and the error takes precedence: exit
// stays false and nothing is printed. The file at fault is the second in the default list, so the
// check does not stop at the missing first one.
TEST_F(ConfigTest, VersionStillFailsOnMalformedFile) {
  write("global.conf", "{not json");
  auto r = cfg.ParseNoExit({"-version"});
  EXPECT_FALSE(r.exit);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(*r.error, HasSubstr(dir.File("global.conf") + ": parse error"));
  EXPECT_EQ(out.str(), "");
}

// Unlike -version, help waits until the sources are applied, so its table shows 5 from the file
// and 7 from the environment instead of the defaults.
TEST_F(ConfigTest, HelpExitsAfterAllSourcesWithTheirValues) {
  write("agent.conf", R"({"host-id": "5"})");
  cfg.SetEnviron({"QZ_MAX_SAMPLE_LENGTH=7"});
  auto r = cfg.ParseNoExit({"-h"});
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_THAT(out.str(), HasSubstr("  -host-id                     \"5\"\n"));
  EXPECT_THAT(out.str(), HasSubstr("  -max-sample-length           \"7\"\n"));
  // The trailing '=' matters: "  -h" alone would also match -host-id and -help. The option h is
  // hidden and so absent from this listing.
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("  -h=")));

  // A second harness gives an empty output stream and unset options. With both help options
  // present, the JSON form wins.
  Harness fresh;
  r = fresh.cfg.ParseNoExit({"-help-json", "-help"});
  EXPECT_TRUE(r.exit);
  EXPECT_THAT(fresh.out.str(), ::testing::StartsWith("{\"name\":\"qz-test\",\"version\":\"1.2.3\""));
}

// Bad and unknown store values are skipped, as for the environment. Among prefixes the first one
// wins, so host-id is 3 from /a and not 4 from /b, while dry-run, found only under /b, is still
// picked up.
TEST_F(ConfigTest, ParameterStoreValuesAreIgnoredWhenBad) {
  testing::FakeSsm ssm;
  ssm.Set("/a/", {{{"/a/max-sample-length", "abc"}, {"/a/host-id", "3"}, {"/a/nope", "1"}}});
  ssm.Set("/b/", {{{"/b/host-id", "4"}, {"/b/dry-run", "true"}}});
  cfg.SetEnviron(ssm.Environ());
  ASSERT_EQ(parse({"-parameter-store-prefix=/a,/b"}), std::nullopt);
  EXPECT_EQ(maxSample, 4096);
  EXPECT_EQ(source("max-sample-length"), "");
  EXPECT_EQ(value("host-id"), "3");
  EXPECT_EQ(source("host-id"), "awsps");
  EXPECT_TRUE(dryRun);
}

TEST_F(ConfigTest, ParameterStoreErrorsEndParse) {
  // No credentials: the client cannot be set up.
  auto r = cfg.ParseNoExit({"-parameter-store-prefix=/a"});
  // The harness environment is empty, so the failure comes from the missing region before any
  // request is sent.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "parameter store: no AWS region (set AWS_REGION or AWS_DEFAULT_REGION)");

  testing::FakeSsm ssm;
  // This reply replaces the stored pages, so the request itself fails. The expected message is put
  // together from the path with its added slash, the HTTP status, and the type and message fields
  // of this body.
  ssm.Override([](const testing::HttpRequest&) {
    return testing::HttpResponse{400, R"({"__type":"AccessDeniedException","message":"no"})"};
  });
  Harness fresh;
  // The fake's variables are needed to get past client setup; without them this would end in the
  // same region error as above.
  fresh.cfg.SetEnviron(ssm.Environ());
  r = fresh.cfg.ParseNoExit({"-parameter-store-prefix=/a"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "parameter store: GetParametersByPath /a/: HTTP 400: AccessDeniedException: no");
}

// A push reports nothing to the caller. Options that already have a source, bad values and unknown
// names are passed over, while the good entries in the same push still apply.
TEST_F(ConfigTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  ASSERT_EQ(parse({"-host-id=1"}), std::nullopt);
  cfg.SetMultipleWithSource("api", {{"host-id", "2"},
                                    {"dry-run", "true"},
                                    {"max-sample-length", "bad"},
                                    {"rtime-warn", "2m"},
                                    {"no-such", "x"}});
  EXPECT_EQ(hostId, 1u);
  EXPECT_EQ(source("host-id"), "args");
  EXPECT_TRUE(dryRun);
  EXPECT_EQ(source("dry-run"), "api");
  EXPECT_EQ(rtimeWarn, 2min);
  EXPECT_EQ(maxSample, 4096);
  EXPECT_EQ(source("max-sample-length"), "");
  // A second push does not override the first.
  cfg.SetMultipleWithSource("later", {{"dry-run", "false"}});
  // The first push gave dry-run the source "api", so the option now counts as set, just as if an
  // argument had given it.
  EXPECT_TRUE(dryRun);
}

TEST_F(ConfigTest, CurrentConfigMarksSensitiveOptions) {
  std::string secret;
  cfg.Add(&secret, "secret-key", "A secret");
  cfg.AddSensitive("secret-key");
  cfg.AddHidden({"secret-key"});
  ASSERT_EQ(parse({"-api-token=tok", "-secret-key=s"}), std::nullopt);
  auto cur = cfg.CurrentConfig();
  // Nothing in the harness marks api-token, so the parser treats that name as sensitive by itself.
  // CurrentConfig still returns the real text beside the mark; it is the usage listing that masks
  // it.
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_EQ(cur.at("api-token").Value, "tok");
  EXPECT_TRUE(cur.at("secret-key").Sensitive);
  EXPECT_FALSE(cur.at("host-id").Sensitive);
  EXPECT_TRUE(cur.count("h"));  // hidden options are reported too

  // True includes hidden options, which is needed here because secret-key was hidden above.
  cfg.Usage(true);
  EXPECT_THAT(out.str(), HasSubstr("  -secret-key                  \"<sensitive>\"\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("\"tok\"")));
}

struct BundleHarness : Harness {
  // profile is declared below but is already built when this body runs, since members are
  // initialized before the constructor body.
  BundleHarness() { cfg.Add(&profile, "profile", "Preset of settings"); }
  // An entry without '=' stands for "true", so quiet turns dry-run on and sets max-sample-length
  // to 1, while busy sets max-sample-length to 2 and host-id to 3.
  Bundle profile{{{"quiet", {"dry-run", "max-sample-length=1"}}, {"busy", {"max-sample-length=2", "host-id=3"}}}};
};

class BundleTest : public ::testing::Test, protected BundleHarness {};

// A preset's settings are applied right after the source that chose it and carry that source's
// label. They lose to values given directly by the same source and beat those of lower ones.
TEST_F(BundleTest, PresetsRankJustBelowTheirSource) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    std::map<std::string, std::pair<std::string, std::string>> want;  // option → (value, source)
  };
  // With busy chosen by the environment, its 2 and 3 beat the file's 70 and 4. With busy chosen by
  // the file, the file's own host-id 4 beats the preset's 3, but max-sample-length still comes
  // from the preset as 2. In the last row args have already chosen quiet, so the environment's
  // busy is not expanded and host-id stays 0 with no source.
  const Case cases[] = {
      {"args preset beats environment",
       {"-profile=quiet"},
       {"QZ_MAX_SAMPLE_LENGTH=50"},
       "",
       {{"max-sample-length", {"1", "args"}}, {"dry-run", {"true", "args"}}, {"profile", {"quiet", "args"}}}},
      {"args beat their own preset",
       {"-profile=quiet", "-max-sample-length=9"},
       {},
       "",
       {{"max-sample-length", {"9", "args"}}}},
      {"environment preset beats files",
       {"-dry-run=false"},
       {"QZ_PROFILE=busy"},
       R"({"max-sample-length": "70", "host-id": "4"})",
       {{"max-sample-length", {"2", "environ"}}, {"host-id", {"3", "environ"}}}},
      {"environment beats its preset",
       {"-dry-run=false"},
       {"QZ_PROFILE=busy", "QZ_HOST_ID=11"},
       "",
       {{"host-id", {"11", "environ"}}, {"max-sample-length", {"2", "environ"}}}},
      {"file preset",
       {"-dry-run=false"},
       {},
       R"({"profile": "busy", "host-id": "4"})",
       {{"host-id", {"4", "cfgfile"}}, {"max-sample-length", {"2", "cfgfile"}}}},
      {"first source's preset only",
       {"-profile=quiet"},
       {"QZ_PROFILE=busy"},
       "",
       {{"host-id", {"0", ""}}, {"max-sample-length", {"1", "args"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleHarness fresh;
    fresh.cfg.SetEnviron(c.env);
    // No text means no file. Writing an empty one would end the parse with an error, since an
    // empty file is not valid JSON.
    if (!c.file.empty()) fresh.write("agent.conf", c.file);
    ASSERT_EQ(fresh.parse(c.args), std::nullopt);
    for (const auto& [name, vs] : c.want) {
      EXPECT_EQ(fresh.value(name), vs.first) << name;
      EXPECT_EQ(fresh.source(name), vs.second) << name;
    }
  }
}

TEST_F(BundleTest, PushedPresetAndUnknownPresets) {
  auto r = cfg.ParseNoExit({"-profile=loud"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "invalid value \"loud\" for flag -profile: no such preset");

  // The failed parse above may have left its mark on the fixture, so the push is tried on a
  // separate harness.
  BundleHarness fresh;
  ASSERT_EQ(fresh.parse({"-host-id=1"}), std::nullopt);
  // A pushed preset is expanded like any other: max-sample-length becomes 2 with source "api",
  // while host-id keeps the 1 given as an argument.
  fresh.cfg.SetMultipleWithSource("api", {{"profile", "busy"}});
  EXPECT_EQ(fresh.value("max-sample-length"), "2");
  EXPECT_EQ(fresh.source("max-sample-length"), "api");
  EXPECT_EQ(fresh.value("host-id"), "1");
  EXPECT_EQ(fresh.profile.Selected(), "busy");
  // Once chosen, a later push does not switch presets.
  fresh.cfg.SetMultipleWithSource("api2", {{"profile", "quiet"}});
  EXPECT_EQ(fresh.profile.Selected(), "busy");
  // quiet would have turned dry-run on, so false proves that its settings were not applied, beyond
  // the selected name staying the same.
  EXPECT_FALSE(fresh.dryRun);
}

// Set replaces the list instead of appending, so the initial "x" is gone after the first call.
// Empty items are dropped but spaces are kept. Text that yields no items is an error and leaves
// the previous list in place.
TEST(ConfigValuesTest, StringSlice) {
  StringSlice s{"x"};
  EXPECT_EQ(s.Set("a,,b"), std::nullopt);
  EXPECT_THAT(s.Items(), ElementsAre("a", "b"));
  EXPECT_EQ(s.Set(" a , b"), std::nullopt);
  EXPECT_THAT(s.Items(), ElementsAre(" a ", " b"));
  EXPECT_EQ(s.String(), " a , b");
  EXPECT_EQ(s.Set(","), "empty list");
  EXPECT_EQ(s.Set(""), "empty list");
  EXPECT_EQ(s.size(), 2u);  // unchanged by the failures
}

TEST(ConfigValuesTest, StringChoose) {
  StringChoose c({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "polite");
  EXPECT_EQ(c.Int(), 1);
  // A refused value leaves the earlier choice standing, as the next line checks.
  EXPECT_EQ(c.Set("everything"), "value not allowed");
  EXPECT_TRUE(c.Is("polite"));
  EXPECT_EQ(c.Set("aggressive"), std::nullopt);
  EXPECT_EQ(c.String(), "aggressive");
  EXPECT_EQ(c.Int(), 2);
  try {
    // The default must be one of the map's keys. Anything else is treated as a programming error
    // and thrown as a panic, not returned like the error from Set.
    StringChoose bad({{"a", 0}}, "b");
    FAIL() << "no panic";
  } catch (const core::Panic& e) {
    EXPECT_STREQ(e.what(), "Invalid StringChoose map default option [b]");
  }
}

// There are no settings until a preset is chosen. Entries split at the first '=', so "name=a=b"
// gives the value "a=b"; "flag" gives "true" and "empty=" an empty value. The result is ordered by
// name.
TEST(ConfigValuesTest, BundleSettings) {
  Bundle b{{{"p", {"flag", "name=a=b", "empty="}}}};
  EXPECT_TRUE(b.Settings().empty());
  ASSERT_EQ(b.Set("p"), std::nullopt);
  EXPECT_THAT(b.Settings(), ElementsAre(std::pair<const std::string, std::string>("empty", ""),
                                        std::pair<const std::string, std::string>("flag", "true"),
                                        std::pair<const std::string, std::string>("name", "a=b")));
}

// An enumeration is handled as a number: kHigh shows up as the default "5", and -level=1 stores
// kLow.
enum class Level : int16_t { kLow = 1, kHigh = 5 };

TEST(ConfigAddTest, SupportedAndUnsupportedTypes) {
  Config cfg;
  cfg.Name = "t";
  cfg.SetEnviron({});
  cfg.Init();
  int small = 3;
  unsigned word = 4;
  Level level = Level::kHigh;
  cfg.Add(&small, "small", "");
  cfg.Add(&word, "word", "");
  cfg.Add(&level, "level", "");
  EXPECT_EQ(cfg.Flags().Lookup("small")->defValue, "3");
  EXPECT_EQ(cfg.Flags().Lookup("level")->defValue, "5");
  ASSERT_EQ(cfg.ParseNoExit({"-small=-7", "-word=0x10", "-level=1"}).error, std::nullopt);
  EXPECT_EQ(small, -7);
  EXPECT_EQ(word, 16u);
  EXPECT_EQ(level, Level::kLow);
  // 2147483648 is 2^31, one more than a 32-bit int holds. The limit follows the bound variable's
  // own type, so the value is refused here although it would fit an int64_t option.
  EXPECT_EQ(*cfg.ParseNoExit({"-small=2147483648"}).error,
            "invalid value \"2147483648\" for flag -small: value out of range");

  float f = 1;
  std::vector<int> v;
  char ch = 'x';
  struct Case {
    // Wraps the Add call so that it runs inside the try block of the loop and not while the table
    // is being built.
    std::function<void()> add;
    const char* want;
  };
  // char is refused although it is an integer type in C++. The last row uses a supported type but
  // a name that Init has already registered, and its message begins with the configured program
  // name "t".
  const Case cases[] = {
      {[&] { cfg.Add(&f, "f", ""); }, "variable type not supported for option f"},
      {[&] { cfg.Add(&v, "v", ""); }, "variable type not supported for option v"},
      {[&] { cfg.Add(&ch, "ch", ""); }, "variable type not supported for option ch"},
      {[&] { cfg.Add(&small, "version", ""); }, "t flag redefined: version"},
  };
  for (const auto& c : cases) {
    try {
      c.add();
      // Records the failure and goes on, so one row that does not panic does not hide the results
      // of the rest.
      ADD_FAILURE() << "no panic for " << c.want;
    } catch (const core::Panic& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

// Listings of a small option set: defaults, current values (one sensitive,
// one needing escapes), hidden options, and a default long enough to wrap.
class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    cfg.Name = "qz-test";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "a test agent.\n";
    cfg.EnvPrefix = "QZ";
    // A fixed path instead of one in a temporary directory, because the golden texts print it. It
    // is also the default long enough to push its description onto a line of its own.
    cfg.ConfigFile = "/etc/quazel/qz-test.conf";
    cfg.SetOutput(&out);
    cfg.SetEnviron({});
    cfg.Init();
    cfg.Add(&apiToken, "api-token", "The token to use for API communications");
    cfg.Add(&maxSample, "max-sample-length", "Max length [truncation] for queries to be sampled <&>");
    cfg.Add(&logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
    cfg.Add(&tags, "tag-denylist", "List of comma separated tags to be ignored");
    cfg.Add(&rtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
    cfg.Add(&lockDir, "lock-dir", "Directory where this program will write its lock file");  // 30 columns
    cfg.AddHidden({"max-sample-length"});
  }

  // The values are picked for the listings: the token must come out masked, the quotes and newline
  // in log-dir must be escaped, and 90s must print as 1m30s. The ASSERT macros need a function
  // returning void, and a failure leaves this helper, not the test that called it.
  void parseValues() {
    auto r = cfg.ParseNoExit({"-api-token=tok-123", "-max-sample-length=100", "-log-dir=/tmp/\"q\"\n",
                              "-tag-denylist=a,b", "-rtime-warn=90s"});
    ASSERT_EQ(r.error, std::nullopt);
    ASSERT_FALSE(r.exit);
  }

  std::ostringstream out;
  std::string apiToken;
  int64_t maxSample = 4096;
  std::string logDir = "/var/log/quazel/";
  StringSlice tags{"uuid"};
  Duration rtimeWarn = 1h;
  std::string lockDir = "/var/lock/quazel";
  Config cfg;
};

// Names are sorted and descriptions start after 30 columns and a space. The lock-dir entry is
// exactly 30 wide, so it still fits on one line, while config-file takes 41 and wraps. The first
// table shows defaults and the second the parsed values. In this raw literal the backslashes are
// real output characters, and any change in spacing breaks the comparison.
const char kUsagePublic[] = R"golden(qz-test is a test agent.


  -api-token=""                The token to use for API communications
  -config-file="/etc/quazel/qz-test.conf"
                               Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -lock-dir="/var/lock/quazel" Directory where this program will write its lock file
  -log-dir="/var/log/quazel/"  Directory where this program will write its log (for --log-type=file)
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -rtime-warn="1h0m0s"         If response time is higher than rtime-warn, log extra debug
  -tag-denylist="uuid"         List of comma separated tags to be ignored
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -config-file                 "/etc/quazel/qz-test.conf"
  -config-file-strict          "true"
  -help                        "false"
  -help-json                   "false"
  -lock-dir                    "/var/lock/quazel"
  -log-dir                     "/tmp/\"q\"\n"
  -parameter-store-prefix      ""
  -rtime-warn                  "1m30s"
  -tag-denylist                "a,b"
  -version                     "false"
)golden";

// Differs from the public text by build-version, h and max-sample-length in both tables. The token
// stays masked here too, so showing hidden options does not reveal sensitive ones.
const char kUsageAll[] = R"golden(qz-test is a test agent.


  -api-token=""                The token to use for API communications
  -build-version="false"       Show build version and exit
  -config-file="/etc/quazel/qz-test.conf"
                               Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -h="false"                   Show this usage message
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -lock-dir="/var/lock/quazel" Directory where this program will write its lock file
  -log-dir="/var/log/quazel/"  Directory where this program will write its log (for --log-type=file)
  -max-sample-length="4096"    Max length [truncation] for queries to be sampled <&>
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -rtime-warn="1h0m0s"         If response time is higher than rtime-warn, log extra debug
  -tag-denylist="uuid"         List of comma separated tags to be ignored
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -build-version               "false"
  -config-file                 "/etc/quazel/qz-test.conf"
  -config-file-strict          "true"
  -h                           "false"
  -help                        "false"
  -help-json                   "false"
  -lock-dir                    "/var/lock/quazel"
  -log-dir                     "/tmp/\"q\"\n"
  -max-sample-length           "100"
  -parameter-store-prefix      ""
  -rtime-warn                  "1m30s"
  -tag-denylist                "a,b"
  -version                     "false"
)golden";

// Lists defaults only: the values set by parseValues, the token among them, do not appear. Hidden
// options are left out and there is no scope field. The output is one line and ends with a
// newline.
const char kJsonCompact[] = R"golden({"name":"qz-test","version":"1.2.3","synopsis":"a test agent.\n","buildVersion":"","options":[{"name":"api-token","description":"The token to use for API communications","default":""},{"name":"config-file","description":"Read configuration from this array of files","default":"/etc/quazel/qz-test.conf"},{"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},{"name":"help","description":"Show this usage message","default":"false"},{"name":"help-json","description":"Show this usage message as JSON","default":"false"},{"name":"lock-dir","description":"Directory where this program will write its lock file","default":"/var/lock/quazel"},{"name":"log-dir","description":"Directory where this program will write its log (for --log-type=file)","default":"/var/log/quazel/"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},{"name":"rtime-warn","description":"If response time is higher than rtime-warn, log extra debug","default":"1h0m0s"},{"name":"tag-denylist","description":"List of comma separated tags to be ignored","default":"uuid"},{"name":"version","description":"Show version and exit","default":"false"}]}
)golden";

// Here hidden options are included, and each entry gains a scope that tells hidden from public.
// The characters <&> are written as they are, not as Unicode escapes.
const char kJsonIndentedAll[] = R"golden({
  "name": "qz-test",
  "version": "1.2.3",
  "synopsis": "a test agent.\n",
  "buildVersion": "",
  "options": [
    {
      "name": "api-token",
      "description": "The token to use for API communications",
      "default": "",
      "scope": "public"
    },
    {
      "name": "build-version",
      "description": "Show build version and exit",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": "/etc/quazel/qz-test.conf",
      "scope": "public"
    },
    {
      "name": "config-file-strict",
      "description": "Return an error if any of config-file files don't exist or can't be read from",
      "default": "true",
      "scope": "public"
    },
    {
      "name": "h",
      "description": "Show this usage message",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "lock-dir",
      "description": "Directory where this program will write its lock file",
      "default": "/var/lock/quazel",
      "scope": "public"
    },
    {
      "name": "log-dir",
      "description": "Directory where this program will write its log (for --log-type=file)",
      "default": "/var/log/quazel/",
      "scope": "public"
    },
    {
      "name": "max-sample-length",
      "description": "Max length [truncation] for queries to be sampled <&>",
      "default": "4096",
      "scope": "hidden"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": "",
      "scope": "public"
    },
    {
      "name": "rtime-warn",
      "description": "If response time is higher than rtime-warn, log extra debug",
      "default": "1h0m0s",
      "scope": "public"
    },
    {
      "name": "tag-denylist",
      "description": "List of comma separated tags to be ignored",
      "default": "uuid",
      "scope": "public"
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false",
      "scope": "public"
    }
  ]
}
)golden";

TEST_F(ListingTest, UsageListing) {
  parseValues();
  cfg.Usage(false);
  EXPECT_EQ(out.str(), kUsagePublic);
  // Empties the stream so the second comparison does not see the first listing in front of its
  // own.
  out.str("");
  cfg.Usage(true);
  EXPECT_EQ(out.str(), kUsageAll);
}

TEST_F(ListingTest, JsonListing) {
  // Values are set before the JSON is written to show that they do not leak into it: the expected
  // texts hold defaults alone.
  parseValues();
  cfg.UsageJSON(false, false);
  EXPECT_EQ(out.str(), kJsonCompact);
  out.str("");
  cfg.UsageJSON(true, true);
  EXPECT_EQ(out.str(), kJsonIndentedAll);
}

TEST_F(ListingTest, JsonListingWithoutSynopsis) {
  // An empty synopsis drops its key altogether, while an empty build version is still written as
  // "". The listing needs no parse beforehand, and the field is read when the listing is made, so
  // clearing it after Init works.
  cfg.Synopsis = "";
  cfg.UsageJSON(false, false);
  EXPECT_THAT(out.str(), ::testing::StartsWith(R"({"name":"qz-test","version":"1.2.3","buildVersion":"","options":[)"));
}

}  // namespace
}  // namespace qz::config
