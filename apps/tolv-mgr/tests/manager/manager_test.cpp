/*
 * Drives the manager against real SQLite files in temporary directories, seeding rows through a
 * separate raw connection and reading results back from disk. The tests cover where the
 * preferences file lies, how opening the store loads a retention override from it, and how that
 * override replaces the configured window. Retention runs are checked both as one call and as a
 * pass advanced step by step, alone and with a second thread sharing the manager through a mutex.
 * In each retention test the store is opened before rows are seeded, because opening creates the
 * tables. Times are passed in as fixed values, so cutoffs do not depend on the clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <TimeText/time_text.hpp>
#include <platform/files.hpp>

#include "manager/manager.hpp"
#include "test_support.hpp"

namespace tolv_mgr {
namespace {

namespace fs = std::filesystem;
using testing_support::add_event;
using testing_support::add_metric;
using testing_support::RawDb;
using testing_support::TempDir;

// The default window is seven days in seconds (7 * 86400 = 604800). Fields of the config not set
// here keep their own defaults.
StatsConfig config_for(const std::string& store, std::int64_t window = 604800) {
  StatsConfig c;
  c.store_path = store;
  c.retention_window_secs = window;
  return c;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// manager can read it at once. Parent directories are not created: the caller needs them in place
// first.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// An unreadable file yields a text that equals none of the expected JSON, so the comparison fails
// with a visible value instead of throwing.
std::string read_text(const fs::path& p) { return platform::read_file(p).value_or("<unreadable>"); }

TEST(PrefsPath, BesideTheStoreNamedAfterItsStem) {
  struct Case {
    const char* name;
    const char* store;
    const char* expected;
  };
  // Only the last extension is dropped, so a.b.sqlite gives a.b-prefs.json, and a leading dot does
  // not count as an extension. A trailing separator is ignored. When no usable stem remains, as
  // for ".." or bytes that are not UTF-8, the directory is kept and the fixed stem tolv-mgr takes
  // over.
  const Case cases[] = {
      {"usual", "/data/tolv/stats.sqlite", "/data/tolv/stats-prefs.json"},
      {"last_extension_only", "/d/a.b.sqlite", "/d/a.b-prefs.json"},
      {"no_extension", "/d/store", "/d/store-prefs.json"},
      {"bare_name", "stats.sqlite", "./stats-prefs.json"},
      {"relative_dir", "sub/stats.sqlite", "sub/stats-prefs.json"},
      {"hidden_file", "/d/.stats", "/d/.stats-prefs.json"},
      {"trailing_separator", "/d/store/", "/d/store-prefs.json"},
      {"no_file_name", "/d/..", "/d/tolv-mgr-prefs.json"},
      {"not_unicode", "/d/st\xff\xfe.sqlite", "/d/tolv-mgr-prefs.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefs_path(c.store).string(), c.expected) << c.name;
  }
}

class ManagerTest : public ::testing::Test {
 protected:
  // Declared first because the initialisers of the two paths below use it. Each test gets a new
  // fixture and so an empty directory.
  TempDir dir_;
  // Neither parent directory exists yet, so every test on this path also relies on opening the
  // store to create them.
  std::string store_ = dir_.file("nested/deeper/stats.sqlite");
  fs::path prefs_ = dir_.path() / "nested/deeper/stats-prefs.json";
};

TEST_F(ManagerTest, OpenCreatesTheDirectoryAndTheStore) {
  Manager m(config_for(store_));
  EXPECT_FALSE(m.store_open());
  ASSERT_TRUE(m.open_store());
  EXPECT_TRUE(m.store_open());
  EXPECT_TRUE(fs::is_regular_file(store_));
  EXPECT_FALSE(m.retention_override().has_value());
  // Zero stands for "no pass has completed yet"; opening the store does not move it.
  EXPECT_EQ(m.last_cutoff(), 0.0);
  m.close_store();
  EXPECT_FALSE(m.store_open());
}

TEST_F(ManagerTest, DirectoryThatCannotBeCreated) {
  // A regular file in the place of a parent directory makes directory creation fail for root too,
  // which a permission bit would not.
  write_file(dir_.path() / "plainfile", "x");
  Manager m(config_for((dir_.path() / "plainfile" / "sub" / "stats.sqlite").string()));
  auto r = m.open_store();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().reason().starts_with("create store parent dir failed: ")) << r.error().structural();
  // The directory it could not make, not only the system's "Not a directory".
  EXPECT_NE(r.error().reason().find("\"" + (dir_.path() / "plainfile" / "sub").string() + "\": "), std::string::npos)
      << r.error().structural();
  EXPECT_FALSE(m.store_open());
}

// A store SQLite cannot open (here a directory stands where the file belongs, which refuses
// root as well as anyone) names the store, not only SQLite's "unable to open database file".
TEST_F(ManagerTest, StoreThatCannotBeOpenedIsNamed) {
  const fs::path store = dir_.path() / "stats.sqlite";
  fs::create_directories(store);
  Manager m(config_for(store.string()));
  auto r = m.open_store();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().reason().starts_with("open stats store \"" + store.string() + "\" failed: BackendError {"))
      << r.error().structural();
  EXPECT_FALSE(m.store_open());
}

TEST_F(ManagerTest, OverrideLoadedFromThePrefsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<std::int64_t> expected;
  };
  // An override counts only if the whole text is one JSON object whose value is written as an
  // integer from 1 to INT64_MAX. 3600.0 and 36e2 equal 3600 but are refused for their form, and
  // 9223372036854775808 is one past the maximum. A refused value is not an error: the store still
  // opens and the configured window applies.
  const Case cases[] = {
      {"integer", R"({"retentionWindow":3600})", 3600},
      {"white_space_around", " {\"retentionWindow\" : 3600}\n\n", 3600},
      {"further_keys", R"({"theme":"dark","retentionWindow":120,"x":[1]})", 120},
      {"one", R"({"retentionWindow":1})", 1},
      {"max", R"({"retentionWindow":9223372036854775807})", INT64_MAX},
      {"beyond_max", R"({"retentionWindow":9223372036854775808})", std::nullopt},
      {"zero", R"({"retentionWindow":0})", std::nullopt},
      {"negative", R"({"retentionWindow":-5})", std::nullopt},
      {"fraction_part", R"({"retentionWindow":3600.0})", std::nullopt},
      {"fraction", R"({"retentionWindow":3600.5})", std::nullopt},
      {"exponent", R"({"retentionWindow":36e2})", std::nullopt},
      {"string", R"({"retentionWindow":"3600"})", std::nullopt},
      {"array", R"([3600])", std::nullopt},
      {"other_key", R"({"retention":3600})", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailing_text", R"({"retentionWindow":3600} x)", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A directory per case, so that a preferences file from an earlier case cannot reach the
    // "missing" one.
    TempDir dir;
    const std::string store = dir.file("stats.sqlite");
    if (c.file) write_file(dir.path() / "stats-prefs.json", *c.file);
    // 777 appears in no case's file, so seeing it as the effective window proves that it came from
    // the config.
    Manager m(config_for(store, 777));
    ASSERT_TRUE(m.open_store()) << c.name;
    EXPECT_EQ(m.retention_override(), c.expected) << c.name;
    EXPECT_EQ(m.effective_retention_window(), c.expected.value_or(777)) << c.name;
  }
}

TEST_F(ManagerTest, SetOverrideWritesOneKeyAndReplacesTheFile) {
  Manager m(config_for(store_));
  ASSERT_TRUE(m.open_store());
  // Written after the open, so the manager does not know of these values. The other key is
  // expected to be gone afterwards: the override is not merged into the existing file.
  write_file(prefs_, R"({"theme":"dark","retentionWindow":5})");
  // A second name for the old file: written in place it would change too, replaced it stays.
  fs::create_hard_link(prefs_, dir_.path() / "old-prefs-link");

  ASSERT_TRUE(m.set_retention_override(3600));
  EXPECT_EQ(m.retention_override(), 3600);
  EXPECT_EQ(read_text(prefs_), R"({"retentionWindow":3600})");
  EXPECT_EQ(read_text(dir_.path() / "old-prefs-link"), R"({"theme":"dark","retentionWindow":5})");
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(prefs_.parent_path())) files += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(files, 0u);

  // This text is shorter than the one before it, so bytes left over from the old file would show.
  ASSERT_TRUE(m.set_retention_override(1));
  EXPECT_EQ(read_text(prefs_), R"({"retentionWindow":1})");
}

TEST_F(ManagerTest, OverrideBelowOneIsRefusedAndWritesNothing) {
  // The store is not open yet, so nothing has made the directory that the next write needs.
  fs::create_directories(prefs_.parent_path());
  write_file(prefs_, R"({"retentionWindow":99})");
  Manager m(config_for(store_));
  ASSERT_TRUE(m.open_store());
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto r = m.set_retention_override(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<ResidentError::InvalidRetention>()) << bad;
  }
  // A refused value leaves both copies alone, the one in memory and the one on disk.
  EXPECT_EQ(m.retention_override(), 99);
  EXPECT_EQ(read_text(prefs_), R"({"retentionWindow":99})");
}

TEST_F(ManagerTest, OverrideNeedsNoOpenStoreAndSurvivesAnUnwritableFile) {
  TempDir dir;
  // The prefs directory does not exist and is not created by the override.
  Manager m(config_for(dir.file("missing/stats.sqlite"), 604800));
  ::testing::internal::CaptureStderr();
  // Setting the override succeeds although its directory is missing: the value holds in memory,
  // and the failure to save it is reported only as a warning on standard error.
  auto r = m.set_retention_override(60);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(m.retention_override(), 60);
  // The check stops at the colon because the reason after it comes from the failed write and may
  // differ between systems.
  const std::string prefix = "tolv-mgr: warning: failed to persist retention override to " +
                             (dir.path() / "missing" / "stats-prefs.json").string() + ": ";
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// A store that was never opened and one that was closed again must give the same error.
TEST_F(ManagerTest, RetentionPassNeedsAnOpenStore) {
  Manager m(config_for(store_));
  auto before = m.retention_pass(1e9);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is<ResidentError::NotStarted>());
  ASSERT_TRUE(m.open_store());
  m.close_store();
  auto after = m.retention_pass(1e9);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<ResidentError::NotStarted>());
  auto status = m.status_surface(1e9, 20);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<ResidentError::NotStarted>());
}

TEST_F(ManagerTest, RetentionPassRemovesRowsBeforeTheCutoffFromBothTables) {
  Manager m(config_for(store_, 604800));
  ASSERT_TRUE(m.open_store());
  // The half second puts the cutoff at 2024-05-01T12:00:00.500Z, seven days earlier, so rows one
  // millisecond apart can fall on either side of it.
  const double now = time_text::parse_ts_seconds("2024-05-08T12:00:00.000Z") + 0.5;
  {
    RawDb db(store_);
    add_metric(db, "m", 1, "{}", "2024-05-01T12:00:00.499Z", "d1");  // before the cutoff
    add_metric(db, "m", 1, "{}", "2024-05-01T12:00:00.500Z", "d1");  // at the cutoff: kept
    add_metric(db, "m", 1, "{}", "2024-05-08T11:00:00.000Z", "d1");
    add_event(db, "k", 1, "e", "2024-04-01T00:00:00.000Z", "d1");
    add_event(db, "k", 1, "e", "2024-05-01T00:00:00.000Z", "d1");
    add_event(db, "k", 1, "e", "2024-05-08T00:00:00.000Z", "d1");
  }
  auto removed = m.retention_pass(now);
  ASSERT_TRUE(removed) << removed.error().structural();
  // One metric (.499) and two events (1 April and midnight on 1 May) are older than the cutoff: 1
  // + 2 = 3.
  EXPECT_EQ(*removed, 3u);
  EXPECT_DOUBLE_EQ(m.last_cutoff(), now - 604800);
  EXPECT_EQ(time_text::iso_utc_from_unix_seconds(m.last_cutoff()), "2024-05-01T12:00:00.500Z");
  RawDb db(store_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM metric_samples"), "2");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM event_samples"), "1");
  // The cutoff is also stored in the database, as text, and must match the value the manager
  // holds.
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'retention_cutoff'"), "2024-05-01T12:00:00.500Z");

  // With the same time the cutoff is the same, and the row stamped exactly at it must survive
  // again.
  auto again = m.retention_pass(now);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// Rows stamped from 2024-04-01 on, one per second of `count` seconds, in one transaction.
void add_old_metrics(RawDb& db, int count) {
  // For all rows to count as old, they must end before the callers' cutoff of 2024-05-01T12:00,
  // which is 30.5 days or 2635200 rows after this start.
  const double start = time_text::parse_ts_seconds("2024-04-01T00:00:00.000Z");
  // One transaction spares a commit for each of what may be thousands of rows.
  db.exec("BEGIN");
  for (int i = 0; i < count; ++i) add_metric(db, "m", i, "{}", time_text::format_iso_millis(start + i), "d1");
  db.exec("COMMIT");
}

TEST_F(ManagerTest, RetentionPassRunsInBoundedStepsAndFinishesLikeOnePass) {
  Manager m(config_for(store_, 604800));
  ASSERT_TRUE(m.open_store());
  const double now = time_text::parse_ts_seconds("2024-05-08T12:00:00.000Z");
  // Five rows more than one batch, so the metrics cannot be removed in a single step.
  const int older = static_cast<int>(kPurgeBatchRows) + 5;
  {
    RawDb db(store_);
    add_old_metrics(db, older);
    add_metric(db, "m", 1, "{}", "2024-05-08T11:00:00.000Z", "d1");
    add_event(db, "k", 1, "e", "2024-04-01T00:00:00.000Z", "d1");
    add_event(db, "k", 1, "e", "2024-05-08T00:00:00.000Z", "d1");
  }
  // The cutoff is fixed here from the given time and the manager's window; the steps that follow
  // take no time of their own.
  auto pass = RetentionPass::begin(m, now);
  ASSERT_TRUE(pass);
  EXPECT_DOUBLE_EQ(pass->cutoff(), now - 604800);
  int steps = 0;
  for (;;) {
    auto done = pass->step(m);
    ASSERT_TRUE(done) << done.error().structural();
    ++steps;
    if (*done) break;
    // Until the pass is complete the manager's cutoff is the previous one.
    EXPECT_EQ(m.last_cutoff(), 0.0);
  }
  // Two steps of metrics (a full one, then the rest), one of events.
  EXPECT_EQ(steps, 3);
  // The count runs across both tables: all the old metrics plus the single event of 1 April.
  EXPECT_EQ(pass->removed(), static_cast<std::uint64_t>(older) + 1);
  EXPECT_DOUBLE_EQ(m.last_cutoff(), now - 604800);
  RawDb db(store_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM metric_samples"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM event_samples"), "1");
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'retention_cutoff'"), "2024-05-01T12:00:00.000Z");
  auto after = pass->step(m);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "a finished pass stays finished";

  m.close_store();
  // Beginning a pass already checks for an open store, so the error comes before any step is run.
  auto closed = RetentionPass::begin(m, now);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<ResidentError::NotStarted>());
}

TEST_F(ManagerTest, SharedRetentionPassLetsOthersInBetweenSteps) {
  platform::PoisonableMutex<Manager> shared(Manager(config_for(store_, 604800)));
  ASSERT_TRUE(shared.lock()->open_store());
  // Eight full batches give the other thread several gaps between steps in which to take the lock.
  const int older = static_cast<int>(8 * kPurgeBatchRows);
  {
    RawDb db(store_);
    add_old_metrics(db, older);
  }
  const double now = time_text::parse_ts_seconds("2024-05-08T12:00:00.000Z");
  std::atomic<bool> finished{false};
  // Not atomic: the pass thread writes it, and this thread reads it only after the join.
  ResidentResult<std::uint64_t> result = 0;
  std::thread pass([&] {
    result = run_retention_pass(shared, now);
    finished = true;
  });
  // Another user of the manager gets it while the pass is under way, and sees it part done.
  bool saw_part_done = false;
  // The lock is taken anew in each round and released at the end of the body; held across rounds,
  // it would keep the pass from ever advancing.
  while (!finished) {
    auto m = shared.lock();
    auto left = m->store()->metric_count();
    if (!left) {
      // Records the failure and leaves the loop rather than returning, since destroying a thread
      // that was not joined would end the whole test program.
      ADD_FAILURE() << left.error().structural();
      break;
    }
    // Both bounds are strict: the full count means that no step has been seen yet, and zero that
    // the metrics are all gone.
    if (*left > 0 && *left < older) saw_part_done = true;
  }
  pass.join();
  ASSERT_TRUE(result) << result.error().structural();
  EXPECT_EQ(*result, static_cast<std::uint64_t>(older));
  EXPECT_TRUE(saw_part_done);
  EXPECT_DOUBLE_EQ(shared.lock()->last_cutoff(), now - 604800);
  // The store's own log checkpoints, left to a connection of the pass's own meanwhile, are back.
  std::string pages;
  // This setting belongs to a connection, not to the file, so it has to be read through the
  // store's own backend; a separate raw connection would report its own value.
  ASSERT_TRUE(shared.lock()->store()->backend()->read_each(
      kControl, "PRAGMA wal_autocheckpoint", {}, [&](dov::Row&& row) -> dov::Status {
        pages = dov::debug_text(row.begin()->second);
        return {};
      }));
  EXPECT_EQ(pages, dov::debug_text(dov::Value::Int(kDefaultWalAutocheckpoint)));
}

TEST_F(ManagerTest, OverrideGovernsThePassAndReopeningReloadsIt) {
  Manager m(config_for(store_, 604800));
  ASSERT_TRUE(m.open_store());
  const double now = time_text::parse_ts_seconds("2024-05-08T12:00:00.000Z");
  {
    RawDb db(store_);
    // At 3600 seconds old, this row would survive the configured week and goes only because the
    // override of 60 seconds applies.
    add_event(db, "k", 1, "e", "2024-05-08T11:00:00.000Z", "d1");  // an hour old
  }
  ASSERT_TRUE(m.set_retention_override(60));
  auto removed = m.retention_pass(now);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);

  // Another process changes the file; opening again takes its value.
  write_file(prefs_, R"({"retentionWindow":7200})");
  ASSERT_TRUE(m.open_store());
  EXPECT_EQ(m.retention_override(), 7200);
  // Without a file the override must be cleared, not kept at the 7200 loaded before.
  fs::remove(prefs_);
  ASSERT_TRUE(m.open_store());
  EXPECT_EQ(m.retention_override(), std::nullopt);
}

TEST_F(ManagerTest, FailedOpenKeepsThePreviousStore) {
  Manager m(config_for(store_));
  ASSERT_TRUE(m.open_store());
  // Now make the path unusable: a symbolic link is refused by the storage kit.
  fs::rename(store_, store_ + ".real");
  // The link leads to a sound database, so the open can fail only because of the link itself.
  fs::create_symlink(store_ + ".real", store_);
  auto r = m.open_store();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().reason().find("symbolic link"), std::string_view::npos) << r.error().structural();
  // The manager keeps the store it had instead of closing it before the new open has succeeded.
  EXPECT_TRUE(m.store_open());
}

TEST_F(ManagerTest, GraphCacheSlotStartsEmpty) {
  Manager m(config_for(store_));
  // The slot carries its own mutex, which is held here while its entry is read.
  std::lock_guard<std::mutex> lock(m.graph_cache().mutex);
  EXPECT_EQ(m.graph_cache().entry, nullptr);
}

}  // namespace
}  // namespace tolv_mgr
