// Black-box tests: the built tolv-mgr run on temporary directories, observed through its exit
// code, its two output streams and the files it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <TimeText/time_text.hpp>
#include <platform/clock.hpp>

#include "../manager/test_support.hpp"
#include "program.hpp"

namespace tolv_mgr {
namespace {

namespace fs = std::filesystem;
using cli_test::Child;
using cli_test::Env;
using cli_test::Outcome;
using testing_support::add_event;
using testing_support::add_metric;
using testing_support::RawDb;
using testing_support::TempDir;

// Fractional Unix seconds, so the tests can subtract an age in seconds and format the result
// directly.
double platform_now() { return platform::unix_now_seconds(); }

// Gives two lowercase digits, high half first: 218 is 13 * 16 + 10, so "da". The parameter is
// unsigned because a negative char would index before the table.
std::string fmt_hex(unsigned char c) {
  static const char* digits = "0123456789abcdef";
  return {digits[c >> 4], digits[c & 15]};
}

// The expected text below the heading, written out in full so that a changed word or space in the
// program's usage fails the tests. It holds 21 lines; the heading and the blank line under it make
// 23.
const std::string kUsageBody =
    "USAGE:\n"
    "  tolv-mgr <command>\n"
    "\n"
    "COMMANDS:\n"
    "  monitoring on        Enable monitoring fleet-wide (broadcast to consumers)\n"
    "  monitoring off       Disable monitoring fleet-wide\n"
    "  monitoring status    Print the current monitoring state (ON/OFF)\n"
    "  retention run        Run one retention pass now (roll off old samples)\n"
    "  status               Print the full status surface\n"
    "  serve                Run the resident host: loopback HTTP read-API +\n"
    "                      gated UDS control channel + retention loop (blocks)\n"
    "  help                 Print this message\n"
    "\n"
    "ENVIRONMENT:\n"
    "  TOLV_MGR_STORE                      Override the stats-store path\n"
    "  TOLV_MGR_RETENTION_SECONDS          Retention window in seconds (default 604800 = 7d)\n"
    "  TOLV_MGR_RETENTION_CADENCE_SECONDS  Resident retention-loop cadence (default 3600 = 1h)\n"
    "  TOLV_MGR_HTTP_PORT                  Loopback HTTP read-API port (serve; default 4200)\n"
    "  TOLV_MGR_CONTROL_TOKEN              Bearer token gating HTTP control (serve; required, >=16 chars)\n"
    "  TOLV_MGR_CONTROL_SOCKET             UDS path for the gated control channel (serve)\n"
    "  TOLV_MGR_ESTATES_DIR                Admin-plane estates directory (serve)\n";

// Runs the real program on a private directory. GoogleTest builds a new fixture for each test, so
// no store, key or prefs file passes from one test to the next; within a test, state passes
// between commands through the files alone.
class CliTest : public ::testing::Test {
 protected:
  // The store's own directory is deliberately not made here: a command has to create it, and the
  // help tests check that nothing appears. A test that places a file beside the store before any
  // command has run must create that directory itself.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(scratch_);
  }

  // A clean environment: only what the test names, with every fallback directory inside the
  // temporary directory so that nothing outside it can be touched.
  Env env(Env extra = {}) const {
    Env e{{"LOCALAPPDATA", (dir_.path() / "appdata").string()},
          {"HOME", home_.string()},
          {"TOLV_MGR_STORE", store_}};
    // The test's entries replace the defaults of the same name. An empty value stays as a variable
    // set to nothing, which is not the same as unset; a test that needs a variable absent passes
    // its own Env to run() instead.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Blocks until the program ends, so when this returns the files it left can be examined. A
  // command that stays resident needs a Child of its own instead.
  Outcome run(const std::vector<std::string>& args, const Env& environment) const {
    Child c(args, environment, scratch_, dir_.path());
    return c.wait();
  }
  Outcome run(const std::vector<std::string>& args) const { return run(args, env()); }

  // Names of everything in the temporary directory except the test's own scratch folders.
  std::vector<std::string> created() const {
    std::vector<std::string> out;
    // The walk is recursive, so the prefix test drops the contents of the two folders along with
    // the folders. Its order is unspecified: comparing the result with an empty list is fine, but
    // a longer list would have to be sorted first.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const std::string rel = fs::relative(e.path(), dir_.path()).string();
      if (rel.starts_with("scratch") || rel.starts_with("home")) continue;
      out.push_back(rel);
    }
    return out;
  }

  // Must stay the first member: the three below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path scratch_ = dir_.path() / "scratch";
  std::string store_ = dir_.file("store/stats.sqlite");
};


TEST_F(CliTest, HelpPrintsUsageOnStandardOutputAndTouchesNothing) {
  // The first word decides. In "help monitoring on" the rest is ignored, so the command must not
  // switch monitoring or open a store.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"--help"}, {"-h"}, {"help", "monitoring", "on"}, {"-h", "status"}, {"--help", "serve"}};
  for (const auto& args : cases) {
    const std::string name = args.empty() ? "<none>" : args[0] + (args.size() > 1 ? " ..." : "");
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 0) << name;
    // Compares the end alone, because the heading's wording is checked in the next test; the two
    // newlines still demand a blank line between heading and body.
    EXPECT_TRUE(o.out.ends_with("\n\n" + kUsageBody)) << name << "\n" << o.out;
    EXPECT_EQ(o.err, "") << name;
  }
  // Neither the given store path nor the default one was created.
  EXPECT_EQ(created(), std::vector<std::string>{});
  // An empty store path makes commands fall back to the default under LOCALAPPDATA. That lies
  // inside the temporary directory, so created() would show a store made there too.
  Outcome plain = run({}, env({{"TOLV_MGR_STORE", ""}}));
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(created(), std::vector<std::string>{});
}

TEST_F(CliTest, UsageTextHasTwentyThreeLinesInItsColumns) {
  Outcome o = run({"help"});
  ASSERT_TRUE(o.out.ends_with("\n"));
  std::vector<std::string> lines;
  // Drops the final newline; otherwise the split below would add an empty 24th line.
  std::string text = o.out.substr(0, o.out.size() - 1);
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    // The last line has no newline after it, so it takes the rest of the text and the loop ends:
    // "a\nb" gives "a" and "b".
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_TRUE(lines[0].starts_with("tolv-mgr")) << lines[0];
  EXPECT_NE(lines[0].find("observer/manager of Tolvane"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "");
  for (const auto& l : lines) EXPECT_FALSE(l.ends_with(" ")) << "'" << l << "'";
  // Descriptions of commands in column 24, of variables in column 39 (1-based).
  EXPECT_EQ(lines[6].substr(0, 23), "  monitoring on        ");
  // Index 23 is column 24: the 23 characters before it are the padded name, and a space here would
  // mean the description had moved right.
  EXPECT_NE(lines[6][23], ' ');
  // The second line of the serve entry starts at index 22, one column to the left of the
  // descriptions.
  EXPECT_EQ(lines[12].find_first_not_of(' '), 22u);
  // The longest variable name, 34 characters, with two spaces on either side fills the 38
  // characters before the description column.
  EXPECT_EQ(lines[18].substr(0, 38), "  TOLV_MGR_RETENTION_CADENCE_SECONDS  ");
  EXPECT_NE(lines[18][38], ' ');
}

TEST_F(CliTest, UnrecognisedCommandLinePrintsUsageOnStandardError) {
  // Words are matched exactly: case counts, surrounding spaces are not trimmed, a group word such
  // as "monitoring" alone is no command, and one empty argument differs from no arguments, which
  // prints help and succeeds.
  const std::vector<std::vector<std::string>> cases = {
      {"HELP"},       {"Status"},          {"--HELP"},          {"monitoring"},         {"retention"},
      {"monitoring", "ON"}, {"monitoring", "enable"}, {"retention", "now"}, {"retention", "RUN"},
      {"bogus"},      {""},                {" status"},         {"status "},           {"Serve"}};
  for (const auto& args : cases) {
    std::string name;
    // Brackets make the empty argument and the ones with spaces visible in a failure message.
    for (const auto& a : args) name += "[" + a + "]";
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 2) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_TRUE(o.err.ends_with("\n\n" + kUsageBody)) << name << "\n" << o.err;
    EXPECT_TRUE(o.err.starts_with("tolv-mgr")) << name;
  }
  EXPECT_EQ(created(), std::vector<std::string>{});
}

TEST_F(CliTest, MonitoringStatePersistsAcrossRuns) {
  struct Step {
    std::vector<std::string> args;
    const char* out;
  };
  // Every step is a new process, so the state it prints can come only from the store. The first
  // step also creates the store, with monitoring on by default. The steps with "extra" show that
  // surplus words are ignored and the command still takes effect.
  const Step steps[] = {
      {{"monitoring", "status"}, "monitoring: ON\n"},
      {{"monitoring", "off"}, "monitoring: OFF\n"},
      {{"monitoring", "status"}, "monitoring: OFF\n"},
      {{"monitoring", "status", "extra"}, "monitoring: OFF\n"},
      {{"monitoring", "on", "extra"}, "monitoring: ON\n"},
      {{"monitoring", "status"}, "monitoring: ON\n"},
      {{"monitoring", "on"}, "monitoring: ON\n"},
  };
  for (const auto& s : steps) {
    Outcome o = run(s.args);
    EXPECT_EQ(o.exit_code, 0) << s.args[1];
    EXPECT_EQ(o.out, s.out) << s.args[1];
    EXPECT_EQ(o.err, "") << s.args[1];
  }
  // The last command was "on", so the value is 1. The source has changed from the seeded "default"
  // to "user", which is what makes a later off permanent.
  RawDb db(store_);
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'monitoring'"), "1");
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'monitoring_source'"), "user");
}

TEST_F(CliTest, AUsersOffSurvivesWhileADefaultOffIsSwitchedBackOn) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  {
    RawDb db(store_);
    // Changes the value but leaves monitoring_source at "default", so the next command treats the
    // off as nobody's choice and turns monitoring on again.
    db.exec("UPDATE control SET value = '0' WHERE key = 'monitoring'");  // another process, no user
  }
  EXPECT_EQ(run({"monitoring", "status"}).out, "monitoring: ON\n");
  EXPECT_EQ(run({"monitoring", "off"}).out, "monitoring: OFF\n");
  // The first 34 characters are the title line, 16 with its newline, and the monitoring line, 18
  // with its own.
  EXPECT_EQ(run({"status"}).out.substr(0, 34), "tolv-mgr status\n  monitoring: OFF\n");
  EXPECT_EQ(run({"monitoring", "status"}).out, "monitoring: OFF\n");
}

TEST_F(CliTest, NewStoreIsASharedDatabaseWithSeededControlRows) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  // The length is given because the header's sixteenth byte is a NUL, at which a plain C string
  // would stop.
  EXPECT_EQ(cli_test::slurp(store_).substr(0, 16), std::string("SQLite format 3\0", 16));
  RawDb db(store_);
  // WAL mode is stored in the database file, so this separate connection sees the mode the program
  // chose.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  // The inner query sorts the rows so that the joined text has a fixed order.
  EXPECT_EQ(db.scalar("SELECT group_concat(key || '=' || value, ';') FROM (SELECT * FROM control ORDER BY key)"),
            "monitoring=1;monitoring_source=default;retention_cutoff=1970-01-01T00:00:00.000Z");
  // Seven names are asked for, so a missing table shows as a smaller count.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('metric_samples', 'event_samples', "
                      "'control', 'topology_snapshots', '_zevudavovo_migrations', '_zevudavovo_audit', "
                      "'_zevudavovo_blobs')"),
            "7");
}

TEST_F(CliTest, DefaultStorePathUnderTheLocalApplicationDataDirectory) {
  struct Case {
    const char* name;
    Env env;
    fs::path expected;
  };
  const fs::path appdata = dir_.path() / "appdata";
  const fs::path profile = dir_.path() / "profile";
  // These environments are passed as they stand, not through env(), so that the variables left out
  // are really absent. LOCALAPPDATA is tried with the store unset and empty, then the profile's
  // AppData/Local, then no variable at all.
  const Case cases[] = {
      {"store_unset", {{"LOCALAPPDATA", appdata.string()}}, appdata / "dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"store_empty", {{"LOCALAPPDATA", appdata.string()}, {"TOLV_MGR_STORE", ""}},
       appdata / "dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"user_profile", {{"USERPROFILE", profile.string()}},
       profile / "AppData/Local/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"nothing_set", {}, dir_.path() / "dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
  };
  for (const auto& c : cases) {
    Outcome o = run({"monitoring", "status"}, c.env);
    EXPECT_EQ(o.exit_code, 0) << c.name << ": " << o.err;
    EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.name << ": " << c.expected;
  }
}

TEST_F(CliTest, RetentionRemovesRowsOutsideTheWindowOnly) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  const double now = platform_now();
  {
    RawDb db(store_);
    // Each age gets one metric and one event, eight rows in all. The default window is seven days,
    // so the pairs aged 30 and 8 days go: two ages in two tables make the 4 rows reported below.
    for (double age : {30.0 * 86400, 8.0 * 86400, 3600.0, 60.0}) {
      add_metric(db, "queue.depth", 1, "{}", time_text::format_iso_millis(now - age), "d1");
      add_event(db, "k", 1, "e1", time_text::format_iso_millis(now - age), "d1");
    }
  }
  Outcome first = run({"retention", "run"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "retention: rolled off 4 rows\n");
  EXPECT_EQ(first.err, "");
  // A second pass finds nothing left outside the window, and the surplus word does not change the
  // command.
  EXPECT_EQ(run({"retention", "run", "again"}).out, "retention: rolled off 0 rows\n");

  // The environment's window: one day keeps the pairs aged an hour and a minute, ten minutes
  // removes the hour-old pair.
  EXPECT_EQ(run({"retention", "run"}, env({{"TOLV_MGR_RETENTION_SECONDS", "86400"}})).out,
            "retention: rolled off 0 rows\n");
  // 3600 seconds is beyond the 600 of this window and 60 is well within it, so one metric and one
  // event go and one of each remains.
  EXPECT_EQ(run({"retention", "run"}, env({{"TOLV_MGR_RETENTION_SECONDS", "600"}})).out,
            "retention: rolled off 2 rows\n");
  RawDb db(store_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM metric_samples"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM event_samples"), "1");
  // The cutoff is recorded in the control row, in the shared text form.
  EXPECT_TRUE(std::regex_match(db.scalar("SELECT value FROM control WHERE key = 'retention_cutoff'"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(CliTest, PrefsFileOverridesTheEnvironmentWindow) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  const double now = platform_now();
  {
    RawDb db(store_);
    add_event(db, "k", 1, "e1", time_text::format_iso_millis(now - 3 * 86400.0), "d1");
    add_event(db, "k", 1, "e1", time_text::format_iso_millis(now - 3600.0), "d1");
  }
  // The prefs file lies beside the store. It is written through temporary streams, which close at
  // the end of their statement, so the next command reads a complete file.
  const fs::path prefs = fs::path(store_).parent_path() / "stats-prefs.json";
  // The environment would remove both rows; the prefs file keeps them.
  std::ofstream(prefs) << R"({"retentionWindow":2592000})";
  // 2592000 seconds are 30 days, more than the ages of three days and one hour; the environment's
  // 60 seconds would have removed both rows.
  EXPECT_EQ(run({"retention", "run"}, env({{"TOLV_MGR_RETENTION_SECONDS", "60"}})).out,
            "retention: rolled off 0 rows\n");
  // A malformed value is ignored silently: the environment's window holds again.
  std::ofstream(prefs, std::ios::trunc) << R"({"retentionWindow":86400.0})";
  Outcome o = run({"retention", "run"}, env({{"TOLV_MGR_RETENTION_SECONDS", "7200"}}));
  EXPECT_EQ(o.out, "retention: rolled off 1 rows\n");
  EXPECT_EQ(o.err, "");
  // And a prefs window shorter than the environment's removes more.
  std::ofstream(prefs, std::ios::trunc) << R"({"retentionWindow":60})";
  // The row aged one hour is the one left. It is past 60 seconds but within the default seven
  // days, so its removal shows that the prefs window was applied.
  EXPECT_EQ(run({"retention", "run"}).out, "retention: rolled off 1 rows\n");
}

TEST_F(CliTest, StatusReportOverSeveralEstatesAndDropboxes) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  {
    // Chosen to show order and grouping: "Gamma" sorts before "alpha" because capitals come first
    // in byte order, and events are listed newest first. dropbox-z has a metric but no event, so
    // it counts in the total of 4 metrics and gets no line of its own.
    RawDb db(store_);
    add_event(db, "drawer.captured", 1, "alpha", "2024-05-01T10:00:01.000Z", "dropbox-b");
    add_event(db, "drawer.captured", 1, "beta", "2024-05-01T10:00:02.500Z", "dropbox-a");
    add_event(db, "tunnel.created", 7, "alpha", "2024-05-01T10:00:03.000Z", "dropbox-b");
    add_event(db, "fact.asserted", -2, "Gamma", "2024-05-01T10:00:04.000Z", "dropbox-c");
    for (int i = 0; i < 3; ++i) add_metric(db, "queue.depth", i, "{}", "2024-05-01T10:00:00.000Z", "dropbox-b");
    add_metric(db, "queue.depth", 1, "{}", "2024-05-01T10:00:00.000Z", "dropbox-z");
  }
  Outcome o = run({"status", "--verbose"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string expected_head =
      "tolv-mgr status\n"
      "  monitoring: ON\n"
      "  totals: 4 metrics, 4 events\n"
      "  by dropbox:\n"
      "    dropbox-a: 0 metrics, 1 events\n"
      "    dropbox-b: 3 metrics, 2 events\n"
      "    dropbox-c: 0 metrics, 1 events\n"
      "  by estate:\n"
      "    Gamma: 1 events\n"
      "    alpha: 2 events\n"
      "    beta: 1 events\n"
      "  recent events:\n"
      "    [2024-05-01T10:00:04.000Z] fact.asserted noun=-2 estate=Gamma dropbox=dropbox-c\n"
      "    [2024-05-01T10:00:03.000Z] tunnel.created noun=7 estate=alpha dropbox=dropbox-b\n"
      "    [2024-05-01T10:00:02.500Z] drawer.captured noun=1 estate=beta dropbox=dropbox-a\n"
      "    [2024-05-01T10:00:01.000Z] drawer.captured noun=1 estate=alpha dropbox=dropbox-b\n"
      "  store health:\n";
  // Fatal on a mismatch, because the next line cuts the output at the length of this head.
  ASSERT_TRUE(o.out.starts_with(expected_head)) << o.out;
  const std::string health = o.out.substr(expected_head.size());
  // The figures depend on the file, so their form is checked: size and page count cannot be zero,
  // while the freelist and the WAL may be empty.
  EXPECT_TRUE(std::regex_match(health, std::regex("    size: [1-9][0-9]* bytes\n"
                                                  "    pages: [1-9][0-9]*\n"
                                                  "    freelist pages: [0-9]+\n"
                                                  "    WAL frames: [0-9]+\n")))
      << health;
}

TEST_F(CliTest, StatusOfAnEmptyStore) {
  // No command has run before, so status itself creates the store it reports on.
  Outcome o = run({"status"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("tolv-mgr status\n  monitoring: ON\n  totals: 0 metrics, 0 events\n"
                                "  by dropbox:\n    (none)\n  by estate:\n    (none)\n"
                                "  recent events:\n    (none)\n  store health:\n    size: "))
      << o.out;
}

TEST_F(CliTest, StoreDirectoryThatCannotBeCreated) {
  // A plain file stands where a directory is needed, so creating "afile/sub" fails with "Not a
  // directory", error 20 on Linux.
  std::ofstream(dir_.path() / "afile") << "x";
  Outcome o = run({"monitoring", "status"}, env({{"TOLV_MGR_STORE", (dir_.path() / "afile/sub/stats.sqlite").string()}}));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  // The path is quoted inside a reason that is itself quoted, so its quotes are printed with a
  // backslash before them.
  EXPECT_EQ(o.err,
            "tolv-mgr: cannot open store: Storage { reason: \"create store parent dir failed: \\\"" +
                (dir_.path() / "afile/sub").string() + "\\\": Not a directory (os error 20)\" }\n");
}

// The reason names the store; the storage error inside it keeps its own quoting, escaped once more.
const std::regex kOpenFailure(
    R"(tolv-mgr: cannot open store: Storage \{ reason: "open stats store \\"[^"\\]+\\" failed: BackendError \{ underlying: \\".*\\" \}" \}
)");

TEST_F(CliTest, SymbolicLinkStorePathIsRefused) {
  // Makes a valid store under another name, so that the link itself is the sole reason for the
  // refusal below.
  ASSERT_EQ(run({"monitoring", "status"}, env({{"TOLV_MGR_STORE", dir_.file("real.sqlite")}})).exit_code, 0);
  // The command above used a different path, so the link's directory does not exist yet.
  fs::create_directories(fs::path(store_).parent_path());
  fs::create_symlink(dir_.path() / "real.sqlite", store_);
  Outcome o = run({"monitoring", "off"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::regex_match(o.err, kOpenFailure)) << o.err;
  EXPECT_NE(o.err.find("path is a symbolic link"), std::string::npos) << o.err;
  // The target still says on: the refused "off" did not write through the link.
  RawDb db(dir_.file("real.sqlite"));
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'monitoring'"), "1");
}

TEST_F(CliTest, KeyFileOfTheWrongLengthIsRefused) {
  fs::create_directories(fs::path(store_).parent_path());
  // One byte more than the 32 of a valid key.
  std::ofstream(fs::path(store_).parent_path() / "db.key", std::ios::binary) << std::string(33, 'k');
  Outcome o = run({"monitoring", "status"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::regex_match(o.err, kOpenFailure)) << o.err;
  // The refused key must not leave a new store behind, encrypted or plain.
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(CliTest, PlaintextStoreBesideAKeyIsRefusedAndLeftAlone) {
  ASSERT_EQ(run({"monitoring", "off"}).exit_code, 0);
  const std::string before = cli_test::slurp(store_);
  std::ofstream(fs::path(store_).parent_path() / "db.key", std::ios::binary) << std::string(32, 'k');
  Outcome o = run({"monitoring", "on"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(std::regex_match(o.err, kOpenFailure)) << o.err;
  // The plaintext header is still there, so the store was not encrypted in place.
  EXPECT_EQ(cli_test::slurp(store_).substr(0, 16), std::string("SQLite format 3\0", 16));
  fs::remove(fs::path(store_).parent_path() / "db.key");
  // With the key gone the store opens again, and the "off" from the start still holds: the refused
  // "on" changed nothing.
  EXPECT_EQ(run({"monitoring", "status"}).out, "monitoring: OFF\n");
}

TEST_F(CliTest, StoreBesideAKeyIsEncryptedWithIt) {
  fs::create_directories(fs::path(store_).parent_path());
  std::string key;
  // Yields 32 different bytes from 1 to 218, none wrapping round. Those above 127 are negative
  // where char is signed, which tests the hex conversion below.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i * 7 + 1));
  std::ofstream(fs::path(store_).parent_path() / "db.key", std::ios::binary) << key;
  EXPECT_EQ(run({"monitoring", "off"}).out, "monitoring: OFF\n");
  EXPECT_EQ(run({"monitoring", "status"}).out, "monitoring: OFF\n");
  // An encrypted store has no readable header; finding it here would mean the key had been
  // ignored.
  EXPECT_NE(cli_test::slurp(store_).substr(0, 16), std::string("SQLite format 3\0", 16));
  // Another process holding the installation key reads the same rows.
  RawDb db(store_);
  std::string hex;
  for (unsigned char c : key) hex += fmt_hex(c);
  // Must precede the first query, since no page can be read without the key. The x'...' form
  // passes the 64 hex digits as the raw key, not as a passphrase to derive one from.
  db.exec("PRAGMA key = \"x'" + hex + "'\"");
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'monitoring'"), "0");
}

TEST_F(CliTest, CommandFailureIsPrintedInStructuralForm) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  {
    RawDb db(store_);
    // Inserts an event whose time is not a timestamp. The insert itself succeeds; status fails
    // later, when it reads the row.
    db.exec("INSERT INTO event_samples VALUES ('0D1B5E1C-0000-4000-8000-000000000001', 'k', 1, 'r', 'e', "
            "'yesterday', 'd')");
  }
  Outcome o = run({"status"});
  EXPECT_EQ(o.exit_code, 1);
  // The failure is met before any of the report is printed, so a reader never gets half of one.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("tolv-mgr: Storage { reason: \"CorruptStoredValue {")) << o.err;
  EXPECT_TRUE(o.err.ends_with("\" }\n")) << o.err;
  // The monitoring commands do not read the events and still work.
  EXPECT_EQ(run({"monitoring", "status"}).exit_code, 0);
}

// Every process of the system may be the first to open a new store; all of them must succeed.
TEST_F(CliTest, ConcurrentFirstOpensAllSucceed) {
  for (int round = 0; round < 4; ++round) {
    // Only the first open of a store is contested, so each round needs a new path.
    const std::string store = dir_.file("race" + std::to_string(round) + "/stats.sqlite");
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 8; ++i) {
      // All eight are started before any is waited for, so that their first opens overlap.
      children.push_back(std::make_unique<Child>(std::vector<std::string>{"monitoring", "status"},
                                                 env({{"TOLV_MGR_STORE", store}}), scratch_, dir_.path()));
    }
    for (auto& c : children) {
      Outcome o = c->wait();
      EXPECT_EQ(o.exit_code, 0) << "round " << round << ": " << o.err;
      EXPECT_EQ(o.out, "monitoring: ON\n") << "round " << round;
    }
    RawDb db(store);
    // Three rows mean that the control values were seeded once, however many processes tried.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM control"), "3");
  }
}

// Other processes keep writing samples while commands run; none of their rows may go missing.
TEST_F(CliTest, SamplesWrittenMeanwhileByAnotherProcessAreKept) {
  ASSERT_EQ(run({"monitoring", "status"}).exit_code, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> refused{0};
  // A busy monitored process: a sample and an event every millisecond.
  std::thread writer([&] {
    // The writer has a connection of its own and competes with the commands for the database lock
    // as another process would.
    RawDb db(store_);
    while (!stop.load() && written.load() < 5000) {
      try {
        // Takes the write lock at the start, so any waiting happens here and not halfway, between
        // the two inserts.
        db.exec("BEGIN IMMEDIATE");
        add_metric(db, "queue.depth", 1, "{}", time_text::format_iso_millis(platform_now()), "d1");
        add_event(db, "k", 1, "e", time_text::format_iso_millis(platform_now()), "d1");
        db.exec("COMMIT");
        // Counted after the commit, so the number equals the pairs that are in the store.
        written.fetch_add(1);
      } catch (const std::exception&) {
        refused.fetch_add(1);
        // If BEGIN itself failed there is no transaction and ROLLBACK throws as well. That is
        // swallowed, because an exception leaving the thread would end the whole test program.
        try {
          db.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Two of these are retention passes. The writer's rows carry the current time, well inside the
  // window, so neither pass may remove one.
  const std::vector<std::vector<std::string>> commands = {
      {"retention", "run"}, {"monitoring", "off"}, {"status"}, {"monitoring", "on"}, {"retention", "run"}};
  for (const auto& args : commands) {
    Outcome o = run(args);
    // Not a fatal check: returning here would destroy a thread not yet joined, which terminates
    // the program.
    EXPECT_EQ(o.exit_code, 0) << args[0] << ": " << o.err;
  }
  stop = true;
  // The counters and the store must be at rest before they are compared.
  writer.join();
  // The writer catches its errors, so this is where a write refused because of a running command
  // comes to light.
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(written.load(), 0);
  RawDb db(store_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM metric_samples"), std::to_string(written.load()));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM event_samples"), std::to_string(written.load()));
}

TEST_F(CliTest, ServeThatCannotStartSaysSoAndFails) {
  std::ofstream(dir_.path() / "afile") << "x";
  const std::string blocked = (dir_.path() / "afile/sub").string();
  // Both the store and the estates directory lie below a plain file and cannot be created, while
  // the data directory can. The error must therefore be a storage one, under the message that
  // belongs to serve.
  Outcome o = run({"serve", "extra"}, env({{"TOLV_MGR_STORE", blocked + "/stats.sqlite"},
                                           {"TOLV_MGR_ESTATES_DIR", blocked + "/estates"},
                                           {"TOLVANE_DATA_DIR", dir_.file("data")},
                                           {"TOLV_MGR_HTTP_PORT", "0"}}));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("tolv-mgr: cannot start resident host: Storage { reason: \"")) << o.err;
  EXPECT_TRUE(o.err.ends_with("\" }\n")) << o.err;
}

// Polls `check` until it holds or `limit` has passed; whether it held.
template <class F>
bool eventually(F check, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, for a condition that came true during the final sleep; it also means that a
  // limit of zero still checks once.
  return check();
}

TEST_F(CliTest, ServeAnnouncesItsPortAndRunsTheRetentionLoop) {
  const fs::path data = dir_.path() / "data";
  // Started without wait(), since serve does not return. A pass every second with a window of 60
  // seconds lets the retention loop show its effect within the polling limit.
  Child serve({"serve"}, env({{"TOLVANE_DATA_DIR", data.string()},
                              {"TOLV_MGR_ESTATES_DIR", dir_.file("estates")},
                              {"TOLV_MGR_CONTROL_SOCKET", dir_.file("control.sock")},
                              {"TOLV_MGR_RETENTION_CADENCE_SECONDS", "1"},
                              {"TOLV_MGR_RETENTION_SECONDS", "60"}}),
              scratch_, dir_.path());
  const std::regex serving(R"(tolv-mgr: resident host serving \(HTTP :([0-9]+)\)\n)");
  std::smatch m;
  // The match refers to positions inside this string, so it must outlive the lambda and stay
  // unchanged after the successful search. Polling stops at that search, which guarantees the
  // second.
  std::string err;
  ASSERT_TRUE(eventually([&] {
    err = serve.err_so_far();
    return std::regex_search(err, m, serving);
  })) << err;
  const std::string port = m[1];
  // Checked without polling: the port file has to be complete by the time the line is announced.
  EXPECT_EQ(cli_test::slurp(data / "mgr.port"), port + "\n");

  // A row older than the window disappears at one of the next passes; a fresh one stays.
  {
    RawDb db(store_);
    add_event(db, "old", 1, "e", time_text::format_iso_millis(platform_now() - 3600), "d");
    // Dated an hour ahead, so it cannot leave the 60-second window however slowly the test runs.
    add_event(db, "new", 1, "e", time_text::format_iso_millis(platform_now() + 3600), "d");
  }
  RawDb db(store_);
  // Two rows were written, so a count of 1 means that one pass has removed a row; the next check
  // tells which one stayed.
  EXPECT_TRUE(eventually([&] { return db.scalar("SELECT count(*) FROM event_samples") == "1"; }));
  EXPECT_EQ(db.scalar("SELECT kind FROM event_samples"), "new");
}

}  // namespace
}  // namespace tolv_mgr
