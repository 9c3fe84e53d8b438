/*
 * Exercises the SQLite-backed store through its own calls, while a separate raw handle on the same
 * file plants rows and reads back what the calls left there. A store is opened, then migrated and
 * seeded, before a test relies on it, either through open_seeded or by hand. The raw handle also
 * makes rows the store cannot decode, blocks a write with a trigger and imitates a file that
 * another program created. The tests move from schema and control flags through the reads to the
 * purges. Results come back as a value or an error, so a refused call and an empty answer are
 * checked as different outcomes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <TimeText/time_text.hpp>

#include "manager/stats_store.hpp"
#include "test_support.hpp"

namespace tolv_mgr {
namespace {

using testing_support::add_event;
using testing_support::add_metric;
using testing_support::RawDb;
using testing_support::TempDir;

// Gives seconds since the epoch with the milliseconds as a fraction, the same form as
// EventSample::ts and the purge cutoffs.
double secs(const std::string& text) { return time_text::parse_ts_seconds(text); }

// The value of a successful result; a failure fails the test and gives the empty value.
template <class T>
T ok(const dov::Result<T>& r) {
  // ADD_FAILURE records the failure and lets the test run on. A fatal ASSERT would not compile
  // here, since gtest allows it only in functions that return void. T needs a default constructor
  // for the empty value.
  if (!r) {
    ADD_FAILURE() << r.error().structural();
    return T{};
  }
  return *r;
}

class StatsStoreTest : public ::testing::Test {
 protected:
  StatsStore open_seeded() {
    auto s = StatsStore::open(path_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().structural());
    auto seeded = s->migrate_and_seed();
    EXPECT_TRUE(seeded.has_value()) << (seeded ? "" : seeded.error().structural());
    // The store is moved out of the result, so the caller owns it and its scope decides how long
    // it lives. The reopening tests rely on this by putting the first store in a block of its own.
    return std::move(*s);
  }
  // Reads the stored text through the raw handle and not through control_value, so these
  // assertions do not depend on the store's own read path.
  std::string control(RawDb& db, const std::string& key) {
    return db.scalar("SELECT value FROM control WHERE key = '" + key + "'");
  }

  // path_ is built from dir_, and members are initialised in the order they are declared, so dir_
  // has to stay above it. gtest creates a new fixture object for each test, and with it a new
  // TempDir.
  TempDir dir_;
  std::string path_ = dir_.file("stats.sqlite");
};

TEST_F(StatsStoreTest, NewStoreHasTheSharedSchemaAndSeededRows) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  const char* objects[][2] = {
      {"table", "metric_samples"},       {"table", "event_samples"},
      {"table", "control"},              {"table", "topology_snapshots"},
      {"table", "_zevudavovo_migrations"}, {"table", "_zevudavovo_audit"},
      {"table", "_zevudavovo_blobs"},    {"index", "idx_metric_samples_ts"},
      {"index", "idx_event_samples_ts"}, {"index", "idx_metric_samples_dropbox_name_ts"},
  };
  for (const auto& o : objects) {
    EXPECT_EQ(db.scalar(std::string("SELECT count(*) FROM sqlite_master WHERE type = '") + o[0] + "' AND name = '" +
                        o[1] + "'"),
              "1")
        << o[1];
  }
  // sqlite_master keeps the text of the CREATE statement with its line breaks and quoting, so a
  // change of layout alone fails this check even when the table would behave the same.
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'control'"),
            "CREATE TABLE \"control\" (\n  \"key\" TEXT NOT NULL,\n  \"value\" TEXT NOT NULL,\n  PRIMARY KEY (\"key\")\n)");
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'idx_metric_samples_dropbox_name_ts'"),
            "CREATE INDEX \"idx_metric_samples_dropbox_name_ts\" ON \"metric_samples\" (\"dropbox_id\", \"name\", \"ts\")");
  // A column that accepts NULL lets a writer leave the fingerprint out, as the topology inserts
  // further down do.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('topology_snapshots') "
                      "WHERE name = 'topology_fingerprint' AND \"notnull\" = 0"),
            "1");
  // The time of application is the epoch and not the clock's time, which makes this row
  // predictable.
  EXPECT_EQ(db.scalar("SELECT version || ' ' || applied_at FROM _zevudavovo_migrations WHERE kit_id = 'ObserverSink'"),
            "5 1970-01-01T00:00:00.000Z");
  // WAL mode is a property of the database file, so this separate handle sees it too.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(control(db, "monitoring"), "1");
  EXPECT_EQ(control(db, "monitoring_source"), "default");
  EXPECT_EQ(control(db, "retention_cutoff"), "1970-01-01T00:00:00.000Z");
  // The total catches an additional control row, which the three lookups above would not notice.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM control"), "3");
}

TEST_F(StatsStoreTest, ReopeningChangesNoControlRow) {
  { StatsStore store = open_seeded(); }
  {
    RawDb db(path_);
    // The cutoff must differ from its seeded value here. If reopening wrote the seeds again, an
    // unchanged epoch cutoff would hide it, as the flag and its source do by already holding their
    // defaults.
    db.exec("UPDATE control SET value = '2024-01-01T00:00:00.000Z' WHERE key = 'retention_cutoff'");
  }
  { StatsStore store = open_seeded(); }
  RawDb db(path_);
  EXPECT_EQ(control(db, "monitoring"), "1");
  EXPECT_EQ(control(db, "monitoring_source"), "default");
  EXPECT_EQ(control(db, "retention_cutoff"), "2024-01-01T00:00:00.000Z");
}

TEST_F(StatsStoreTest, OpeningSwitchesOnlyADefaultOffBackOn) {
  struct Case {
    const char* name;
    const char* flag;
    const char* source;  // null: no source row
    const char* flag_after;
    const char* source_after;
  };
  // An off flag is switched on again only when it is exactly "0" and its source is "default" or
  // has no row; the missing source row is then written as "default". The sources "user" and
  // "governor" both keep the flag off. A flag of "true" is left as it stands, although the next
  // test shows that it does not count as on.
  const Case cases[] = {
      {"default_off", "0", "default", "1", "default"},
      {"user_off", "0", "user", "0", "user"},
      {"off_without_source", "0", nullptr, "1", "default"},
      {"user_on", "1", "user", "1", "user"},
      {"odd_value_stays", "true", "default", "true", "default"},
      {"other_source", "0", "governor", "0", "governor"},
  };
  for (const auto& c : cases) {
    // The cases need separate directories, because control rows left by one case would otherwise
    // be the starting state of the next.
    TempDir dir;
    const std::string path = dir.file("stats.sqlite");
    {
      auto s = StatsStore::open(path);
      ASSERT_TRUE(s && s->migrate_and_seed()) << c.name;
    }
    {
      RawDb db(path);
      db.exec(std::string("UPDATE control SET value = '") + c.flag + "' WHERE key = 'monitoring'");
      if (c.source) {
        db.exec(std::string("UPDATE control SET value = '") + c.source + "' WHERE key = 'monitoring_source'");
      } else {
        db.exec("DELETE FROM control WHERE key = 'monitoring_source'");
      }
    }
    {
      // This second opening meets a complete schema with edited rows, so the checks below show
      // what seeding does to an existing store.
      auto s = StatsStore::open(path);
      ASSERT_TRUE(s && s->migrate_and_seed()) << c.name;
    }
    RawDb db(path);
    EXPECT_EQ(control(db, "monitoring"), c.flag_after) << c.name;
    EXPECT_EQ(control(db, "monitoring_source"), c.source_after) << c.name;
  }
}

TEST_F(StatsStoreTest, MonitoringIsOnOnlyForTheExactTextOne) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"0", false},  {"true", false},
                                                {"1 ", false}, {" 1", false}, {"01", false}};
  for (const auto& [value, on] : cases) {
    db.exec(std::string("UPDATE control SET value = '") + value + "' WHERE key = 'monitoring'");
    // One store serves the whole loop while the raw handle changes the row underneath it, so the
    // flag has to be read from the file on each call and not remembered.
    auto got = store.monitoring_enabled();
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(*got, on) << "'" << value << "'";
  }
  db.exec("DELETE FROM control WHERE key = 'monitoring'");
  // A missing row reads as off and not as an error. control_value keeps the difference visible: it
  // gives an empty optional instead of a text.
  EXPECT_EQ(ok(store.monitoring_enabled()), false);
  EXPECT_EQ(ok(store.control_value("monitoring")), std::optional<std::string>());
  EXPECT_EQ(ok(store.control_value("no_such_key")), std::optional<std::string>());
}

TEST_F(StatsStoreTest, SetMonitoringWritesFlagAndSourceAndSurvivesReopening) {
  {
    StatsStore store = open_seeded();
    ASSERT_TRUE(store.set_monitoring(false));
    EXPECT_EQ(ok(store.monitoring_enabled()), false);
  }
  {
    // Opening again runs the seeding step, which would turn a default "0" back on. The source
    // "user", stored together with the flag, is what keeps it off.
    StatsStore store = open_seeded();
    EXPECT_EQ(ok(store.monitoring_enabled()), false);
    RawDb db(path_);
    EXPECT_EQ(control(db, "monitoring"), "0");
    EXPECT_EQ(control(db, "monitoring_source"), "user");
    ASSERT_TRUE(store.set_monitoring(true));
    EXPECT_EQ(ok(store.monitoring_enabled()), true);
    EXPECT_EQ(control(db, "monitoring"), "1");
  }
}

// The flag and its source travel together: when the second write fails, the first one is
// undone, so no process ever sees a user's flag marked as the default (which the next opening
// would switch back on).
TEST_F(StatsStoreTest, SetMonitoringIsOneTransaction) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  // Triggers for both update and insert are set up so that the test does not depend on which
  // statement the store uses to write the source row.
  db.exec(
      "CREATE TRIGGER block_source_update BEFORE UPDATE ON control WHEN NEW.key = 'monitoring_source' "
      "BEGIN SELECT RAISE(ABORT, 'source write blocked'); END;"
      "CREATE TRIGGER block_source_insert BEFORE INSERT ON control WHEN NEW.key = 'monitoring_source' "
      "BEGIN SELECT RAISE(ABORT, 'source write blocked'); END;");
  auto r = store.set_monitoring(false);
  ASSERT_FALSE(r);
  // Only a part of the text is searched for, since the trigger's message arrives inside the
  // structural form of the storage error.
  EXPECT_NE(r.error().structural().find("source write blocked"), std::string::npos) << r.error().structural();
  EXPECT_EQ(control(db, "monitoring"), "1");
  EXPECT_EQ(control(db, "monitoring_source"), "default");
  // The store stays usable after the rollback.
  db.exec("DROP TRIGGER block_source_update; DROP TRIGGER block_source_insert;");
  ASSERT_TRUE(store.set_monitoring(false));
  EXPECT_EQ(control(db, "monitoring"), "0");
}

// Every process of the system may be the first to open a new store. Openers that race each
// other see a key absent, and all but one of them then meet the row the winner inserted.
TEST(StatsStoreRace, ConcurrentFirstOpensAllSucceed) {
  // The outcome of a race depends on timing, so one pass would prove little. Twenty new files with
  // six openers give 120 racing calls.
  constexpr int kRounds = 20;
  constexpr int kOpeners = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string path = dir.file("stats.sqlite");
    std::vector<StatsStore> stores;
    // The handles are opened one after another on this thread, which leaves migrate_and_seed as
    // the step that races.
    for (int i = 0; i < kOpeners; ++i) {
      auto s = StatsStore::open(path);
      ASSERT_TRUE(s) << s.error().structural();
      stores.push_back(std::move(*s));
    }
    std::atomic<int> ready{0};
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      // i is captured by value because the loop changes it while the threads start. The other
      // variables are shared by reference without a lock: a thread uses only its own slots of
      // stores and failures, and neither vector changes size while the threads run.
      threads.emplace_back([&, i] {
        // This is a spin barrier. A thread counts itself first and then waits until the count
        // reaches six, which makes the calls start close together. Waiting before counting would
        // leave the threads stuck.
        ready.fetch_add(1);
        while (ready.load() < kOpeners) std::this_thread::yield();
        if (auto r = stores[i].migrate_and_seed(); !r) failures[i] = r.error().structural();
      });
    }
    // Joining comes before the failures are read, so that the threads have finished writing them
    // and their writes are visible here.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(failures[i], "") << "round " << round << " opener " << i;
    RawDb db(path);
    // The rows are sorted by key and joined into one string, which checks keys and values together
    // and also shows that the race left no second row for a key.
    EXPECT_EQ(db.scalar("SELECT group_concat(key || '=' || value, ';') FROM (SELECT * FROM control ORDER BY key)"),
              "monitoring=1;monitoring_source=default;retention_cutoff=1970-01-01T00:00:00.000Z");
  }
}

TEST_F(StatsStoreTest, OlderTopologyTableKeepsItsColumns) {
  {
    RawDb db(path_);
    db.exec(
        "CREATE TABLE topology_snapshots (estate TEXT NOT NULL, generated_at TEXT NOT NULL, payload TEXT NOT NULL, "
        "PRIMARY KEY (estate))");
    db.exec("INSERT INTO topology_snapshots VALUES ('e1', '2024-01-01T00:00:00.000Z', '{}')");
  }
  // The table exists before the store first opens the file, in a shape without
  // topology_fingerprint. Migration has to accept it and leave it as it is: the count of 0 shows
  // that the column is not added, and the payload must be readable without it.
  StatsStore store = open_seeded();
  RawDb db(path_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('topology_snapshots') WHERE name = "
                      "'topology_fingerprint'"),
            "0");
  EXPECT_EQ(ok(store.latest_topology_payload(std::nullopt)), std::optional<std::string>("{}"));
}

TEST_F(StatsStoreTest, RecentEventsAreOldestFirstAndDropUndecodableRows) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  // The rows go in out of time order, "b" before the earlier "a", so the expected order can come
  // only from ts and not from insertion.
  add_event(db, "b", 2, "e1", "2024-05-01T10:00:02.000Z", "d1");
  add_event(db, "a", 1, "e1", "2024-05-01T10:00:01.250Z", "d2");
  add_event(db, "c", 3, "e2", "2024-05-01T10:00:03.000Z", "d1");
  // Only other writers make such rows: a fraction in noun_type.
  db.exec("INSERT INTO event_samples VALUES ('9F6B5E1C-0000-4000-8000-000000000001', 'bad', 1.5, 'r', 'e1', "
          "'2024-05-01T10:00:04.000Z', 'd1')");
  // Four rows are stored and three come back, because the row with 1.5 in noun_type is skipped
  // without failing the read. A time that cannot be read is treated more strictly: it fails the
  // whole call, as a later test shows.
  auto all = store.recent_events(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].kind, "a");
  EXPECT_DOUBLE_EQ((*all)[0].ts, secs("2024-05-01T10:00:01.250Z"));
  EXPECT_EQ((*all)[0].noun_type, 1);
  EXPECT_EQ((*all)[0].estate, "e1");
  EXPECT_EQ((*all)[0].dropbox_id, "d2");
  EXPECT_EQ((*all)[1].kind, "b");
  EXPECT_EQ((*all)[2].kind, "c");

  // The bad row belongs to d1 as well, so the filtered read must drop it too.
  auto d1 = store.recent_events(std::string("d1"));
  ASSERT_TRUE(d1);
  ASSERT_EQ(d1->size(), 2u);
  EXPECT_EQ((*d1)[0].kind, "b");
  EXPECT_EQ((*d1)[1].kind, "c");
}

TEST_F(StatsStoreTest, MetricSamplesWithAndWithoutALimit) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  add_metric(db, "queue.depth", 1, "{}", "2024-05-01T10:00:01.000Z", "d1");
  add_metric(db, "queue.depth", 2, "{}", "2024-05-01T10:00:02.000Z", "d1");
  add_metric(db, "queue.depth", 3, "{}", "2024-05-01T10:00:03.000Z", "d2");
  add_metric(db, "other", 4, "{}", "2024-05-01T10:00:04.000Z", "d1");
  db.exec("INSERT INTO metric_samples VALUES ('9F6B5E1C-0000-4000-8000-000000000002', 'queue.depth', 'high', '{}', "
          "'2024-05-01T10:00:05.000Z', 'd1')");

  // An empty list of names selects nothing; it does not mean every name.
  auto none = store.metric_samples({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Without a limit the samples come oldest first. With a limit they come newest first, as of_d1
  // shows below with 2 before 1. A caller that changes from one form to the other has to allow for
  // the reversed order.
  auto all = store.metric_samples({"queue.depth"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].value, 1);
  EXPECT_EQ((*all)[2].value, 3);

  auto newest = store.metric_samples({"queue.depth", "other"}, std::nullopt, 2);
  ASSERT_TRUE(newest);
  // The undecodable newest row takes one of the two places and is then dropped.
  ASSERT_EQ(newest->size(), 1u);
  // The sample with value 3 is one second older and is not fetched to fill the gap. A limited read
  // can therefore return fewer rows than its limit although more usable rows exist.
  EXPECT_EQ((*newest)[0].value, 4);

  // The limit of 5 exceeds the three d1 rows of this name, so the one missing from the result is
  // the row whose value is the text 'high'.
  auto of_d1 = store.metric_samples({"queue.depth"}, std::string("d1"), 5);
  ASSERT_TRUE(of_d1);
  ASSERT_EQ(of_d1->size(), 2u);
  EXPECT_EQ((*of_d1)[0].value, 2);
  EXPECT_EQ((*of_d1)[1].value, 1);
}

TEST(DecodeTags, OnlyAnObjectOfStringsGivesTags) {
  using Tags = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* text;
    Tags expected;
  };
  // One value that is not a string empties the whole map: {"a":"1","n":2} does not even give "a".
  // The same empty map results from JSON that is not an object, from text that is not JSON and
  // from anything but white space after the closing brace, so a caller cannot tell bad tags from
  // absent ones. A repeated key keeps its last value.
  const Case cases[] = {
      {"object_of_strings", R"({"b":"2","a":"1"})", {{"a", "1"}, {"b", "2"}}},
      {"white_space_around", " {\"a\" : \"1\"}\n ", {{"a", "1"}}},
      {"repeated_key_keeps_last", R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"empty_object", "{}", {}},
      {"array", R"(["a"])", {}},
      {"number_value", R"({"a":"1","n":2})", {}},
      {"null_value", R"({"a":null})", {}},
      {"not_json", "estate=e1", {}},
      {"trailing_text", R"({"a":"1"} x)", {}},
      {"empty_text", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_tags(c.text), c.expected) << c.name;
  }
}

TEST_F(StatsStoreTest, TagsAreDecodedAndBadTagsKeepTheRow) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  add_metric(db, "m", 1, R"({"estate":"e1"})", "2024-05-01T10:00:01.000Z", "d1");
  add_metric(db, "m", 2, R"([1,2])", "2024-05-01T10:00:02.000Z", "d1");
  // Bad tags cost a row only its tags, whereas a value that is not a number removes the row from
  // the result.
  auto got = store.metric_samples({"m"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].tags, (std::map<std::string, std::string>{{"estate", "e1"}}));
  EXPECT_TRUE((*got)[1].tags.empty());
}

TEST_F(StatsStoreTest, LatestMetricValuesPerDropboxAndName) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  add_metric(db, "a", 1, "{}", "2024-05-01T10:00:01.000Z", "d1");
  add_metric(db, "a", 2, "{}", "2024-05-01T10:00:09.000Z", "d1");
  add_metric(db, "b", 3, "{}", "2024-05-01T10:00:02.000Z", "d1");
  add_metric(db, "a", 4, "{}", "2024-05-01T10:00:03.000Z", "d2");

  // An empty list on either side gives an empty success and not an error.
  auto empty1 = store.latest_metric_values({}, {"d1"});
  auto empty2 = store.latest_metric_values({"a"}, {});
  ASSERT_TRUE(empty1 && empty2);
  EXPECT_TRUE(empty1->empty());
  EXPECT_TRUE(empty2->empty());

  // The result follows the arguments, first by dropbox and then by name. For d2, "b" has no sample
  // and gets no entry, and "a" gives 4. For d1, "b" gives 3 and "a" gives 2, the sample at second
  // 9 and not the earlier one with value 1.
  auto got = store.latest_metric_values({"b", "a"}, {"d2", "d1"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);  // d2 has no "b"
  EXPECT_EQ((*got)[0].value, 4);
  EXPECT_EQ((*got)[1].value, 3);
  EXPECT_EQ((*got)[2].value, 2);
}

TEST_F(StatsStoreTest, DropboxSummariesInTheOrderGiven) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  add_metric(db, "a", 1, "{}", "2024-05-01T10:00:01.000Z", "d1");
  add_metric(db, "b", 1, "{}", "2024-05-01T10:00:07.123Z", "d1");
  add_metric(db, "a", 1, "{}", "2024-05-01T10:00:03.000Z", "d2");

  auto empty = store.dropbox_summaries({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // There is one summary per entry of the argument. An unknown id gets a count of 0 and no time,
  // and the repeated d1 is reported twice instead of being merged. The count covers the metric
  // names together, so d1 has 2 from "a" and "b".
  auto got = store.dropbox_summaries({"none", "d1", "d2", "d1"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].dropbox_id, "none");
  EXPECT_EQ((*got)[0].metric_count, 0);
  EXPECT_EQ((*got)[0].last_ts, std::nullopt);
  EXPECT_EQ((*got)[1].metric_count, 2);
  EXPECT_EQ((*got)[1].last_ts, std::optional<std::string>("2024-05-01T10:00:07.123Z"));
  EXPECT_EQ((*got)[2].metric_count, 1);
  EXPECT_EQ((*got)[3].metric_count, 2);
}

// Other writers may store times that lie outside the years the shared text form covers (a year
// 0000, or an offset that carries past 9999); the newest time is still written in that form.
TEST_F(StatsStoreTest, DropboxNewestTimeStaysInsideTheSharedYears) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  struct Case {
    const char* dropbox;
    const char* stored;
    const char* last_ts;
  };
  // A time outside the years 0001 to 9999 moves to the nearest second inside them and keeps its
  // fraction. 23:30:00.125 at offset -01:00 is 00:30:00.125 UTC in the year 10000, so it becomes
  // 23:59:59.125 on the last day of 9999. The year 0000 becomes the first second of 0001, with
  // .250 kept.
  const Case cases[] = {
      {"year0", "0000-06-01T00:00:00.250Z", "0001-01-01T00:00:00.250Z"},
      {"past9999", "9999-12-31T23:30:00.125-01:00", "9999-12-31T23:59:59.125Z"},
      {"usual", "2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123Z"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    add_metric(db, "m", 1, "{}", c.stored, c.dropbox);
    ids.push_back(c.dropbox);
  }
  auto got = store.dropbox_summaries(ids);
  ASSERT_TRUE(got) << got.error().structural();
  ASSERT_EQ(got->size(), std::size(cases));
  // Summaries keep the order of the ids, which were collected in table order, so the index i pairs
  // a result with its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*got)[i].last_ts, std::optional<std::string>(cases[i].last_ts)) << cases[i].dropbox;
  }
}

TEST_F(StatsStoreTest, LatestTopologyPayload) {
  StatsStore store = open_seeded();
  // An empty table is a success with no payload, not an error.
  EXPECT_EQ(ok(store.latest_topology_payload(std::nullopt)), std::optional<std::string>());
  RawDb db(path_);
  db.exec("INSERT INTO topology_snapshots (estate, generated_at, payload) VALUES "
          "('e1', '2024-05-01T10:00:00.000Z', 'p1'), ('e2', '2024-05-01T11:00:00.000Z', 'p2'), "
          "('e3', '2024-05-01T09:00:00.000Z', 'p3')");
  // The newest generated_at decides and not the position in the table: e2 at 11:00 was inserted
  // between the other two. With an estate given, only the row of that estate counts, even if it is
  // the oldest.
  EXPECT_EQ(ok(store.latest_topology_payload(std::nullopt)), std::optional<std::string>("p2"));
  EXPECT_EQ(ok(store.latest_topology_payload(std::string("e3"))), std::optional<std::string>("p3"));
  EXPECT_EQ(ok(store.latest_topology_payload(std::string("nope"))), std::optional<std::string>());

  // Equal times: the row the store returns later wins.
  db.exec("UPDATE topology_snapshots SET generated_at = '2024-05-01T11:00:00.000Z' WHERE estate = 'e3'");
  // The order of tied rows is not fixed in the test but taken from the same row store. The loop
  // overwrites last_tied for e2 and e3, which both have 11:00 now, and so ends with whichever was
  // returned later.
  auto rows = store.backend()->row_store()->query("topology_snapshots", dov::QueryOptions::all());
  ASSERT_TRUE(rows);
  std::string last_tied;
  for (const auto& r : *rows) {
    if (r.at("estate") != dov::Value::Text("e1")) last_tied = *r.at("payload").as_text();
  }
  EXPECT_EQ(ok(store.latest_topology_payload(std::nullopt)), std::optional<std::string>(last_tied));
}

TEST_F(StatsStoreTest, PurgesDeleteOlderRowsAndRecordTheCutoff) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  add_metric(db, "m", 1, "{}", "2024-05-01T10:00:00.000Z", "d1");
  add_metric(db, "m", 1, "{}", "2024-05-01T10:00:00.499Z", "d1");
  add_metric(db, "m", 1, "{}", "2024-05-01T10:00:00.500Z", "d1");
  add_event(db, "k", 1, "e", "1969-12-31T23:59:59.999Z", "d1");
  add_event(db, "k", 1, "e", "2024-05-01T10:00:00.000Z", "d1");

  // The comparison is strict: the samples at .000 and .499 go, while the one exactly at .500
  // stays, which gives 2 removed and 1 left.
  const double cutoff = secs("2024-05-01T10:00:00.500Z");
  auto m = store.purge_metrics_before(cutoff);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 2u);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM metric_samples"), "1");
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'retention_cutoff'"), "2024-05-01T10:00:00.500Z");

  // A cutoff of 0 is an ordinary time, the epoch itself, and removes the event one millisecond
  // before it. Both purges write the same control row, which holds the cutoff of the latest call
  // and not the greatest one, so it moves back from 2024 to 1970 here.
  auto e = store.purge_events_before(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, 1u);
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'retention_cutoff'"), "1970-01-01T00:00:00.000Z");

  // The cutoff is recorded even when no row was old enough to delete.
  auto nothing = store.purge_metrics_before(secs("2000-01-01T00:00:00.000Z"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  EXPECT_EQ(db.scalar("SELECT value FROM control WHERE key = 'retention_cutoff'"), "2000-01-01T00:00:00.000Z");
}

TEST_F(StatsStoreTest, PurgeInBatchesRemovesExactlyTheOlderRows) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  // More older rows than two steps hold, interleaved in insertion order with newer ones, and one
  // exactly at the cutoff (kept).
  const int older = static_cast<int>(2 * kPurgeBatchRows + 17);
  // One transaction spans the loop, since SQLite would otherwise commit each insert separately.
  db.exec("BEGIN");
  for (int i = 0; i < older; ++i) {
    // Older rows lie one second apart from second 1000 on, and newer ones start at second 900000.
    // The expected counts hold only while 1000 + older stays at or below the cutoff of 100000,
    // which limits how large kPurgeBatchRows may become for this test.
    add_metric(db, "m", i, "{}", time_text::format_iso_millis(1000.0 + i), "d1");
    if (i % 100 == 0) add_metric(db, "m", i, "{}", time_text::format_iso_millis(900000.0 + i), "d1");
  }
  add_metric(db, "m", 0, "{}", time_text::format_iso_millis(100000.0), "d1");
  db.exec("COMMIT");
  // Comparing the times as text works because this fixed-width UTC form sorts in time order. The
  // count includes the row exactly at the cutoff.
  const std::string newer = db.scalar("SELECT count(*) FROM metric_samples WHERE ts >= '" +
                                      time_text::format_iso_millis(100000.0) + "'");

  // A single step takes the cutoff as text and a cap on the rows. A cap of 1000 removes the rows
  // at seconds 1000 to 1999, which leaves second 2000 as the smallest time.
  auto batch = store.purge_batch_before(kMetricSamples, time_text::format_iso_millis(100000.0), 1000);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, 1000u);
  EXPECT_EQ(db.scalar("SELECT min(ts) FROM metric_samples"), time_text::format_iso_millis(2000.0))
      << "a step takes the oldest rows";

  // The full purge reports the sum over its steps and not the size of the last one. It starts with
  // 2 * kPurgeBatchRows + 17 - 1000 older rows and has to return that number.
  auto rest = store.purge_metrics_before(100000.0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, static_cast<std::uint64_t>(older - 1000));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM metric_samples"), newer);
  EXPECT_EQ(db.scalar("SELECT min(ts) FROM metric_samples"), time_text::format_iso_millis(100000.0));

  auto refused = store.purge_batch_before(kControl, "x", 10);
  ASSERT_FALSE(refused) << "only the sample tables are purged";
}

TEST_F(StatsStoreTest, EachEventStreamsTheRowsOfRecentEventsAndFailsAlike) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  add_event(db, "b", 2, "e1", "2024-05-01T10:00:02.000Z", "d1");
  add_event(db, "a", 1, "e2", "2024-05-01T10:00:01.000Z", "d2");
  std::vector<std::string> kinds;
  // The callback receives the samples one at a time, oldest first, as recent_events lists them.
  // They are passed as rvalues, so a callback may move from them; these only copy the kind.
  ASSERT_TRUE(store.each_event(std::nullopt, [&](EventSample&& e) { kinds.push_back(e.kind); }));
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b"}));
  kinds.clear();
  ASSERT_TRUE(store.each_event(std::string("d1"), [&](EventSample&& e) { kinds.push_back(e.kind); }));
  EXPECT_EQ(kinds, (std::vector<std::string>{"b"}));

  // A time the codec cannot read fails the whole read, with the row store's own error.
  add_event(db, "c", 3, "e1", "not a time", "d1");
  // The same unreadable row is met on three paths. Equal texts show that neither recent_events nor
  // each_event adds to or rewords the error of the row store.
  auto listed = store.recent_events(std::nullopt);
  auto streamed = store.each_event(std::nullopt, [](EventSample&&) {});
  auto by_row_store = store.backend()->row_store()->query(kEventSamples, dov::QueryOptions::all());
  ASSERT_FALSE(listed);
  ASSERT_FALSE(streamed);
  ASSERT_FALSE(by_row_store);
  EXPECT_EQ(streamed.error().structural(), by_row_store.error().structural());
  EXPECT_EQ(listed.error().structural(), by_row_store.error().structural());
}

TEST_F(StatsStoreTest, TopologyIdentityNamesTheChosenRowWithoutItsText) {
  StatsStore store = open_seeded();
  EXPECT_EQ(ok(store.latest_topology_identity(std::nullopt)), std::optional<SnapshotIdentity>());
  RawDb db(path_);
  db.exec("INSERT INTO topology_snapshots (estate, generated_at, payload) VALUES "
          "('e1', '2024-05-01T10:00:00.000Z', 'p-one'), ('e2', '2024-05-01T11:00:00.000Z', 'p2\xc3\xa9')");
  auto newest = ok(store.latest_topology_identity(std::nullopt));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->rowid, std::stoll(db.scalar("SELECT rowid FROM topology_snapshots WHERE estate = 'e2'")));
  // The payload is "p2" and one accented letter, which takes two bytes in UTF-8, so the length is
  // 4 and not 3.
  EXPECT_EQ(newest->payload_bytes, 4) << "the length in bytes, not characters";
  EXPECT_EQ(newest->generated_at, dov::Value::Timestamp(*time_text::parse_rfc3339_millis("2024-05-01T11:00:00.000Z")));

  // The rowid from the identity leads back to the row. The snapshot repeats its identity next to
  // the payload, so a caller can check that the row is still the one it chose.
  auto read = ok(store.topology_snapshot_at(newest->rowid));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->identity, *newest);
  EXPECT_EQ(read->payload, std::optional<std::string>("p2\xc3\xa9"));
  EXPECT_FALSE(ok(store.topology_snapshot_at(newest->rowid + 100)).has_value());

  // A new snapshot of the estate changes the identity; a payload that is not text has none.
  db.exec("UPDATE topology_snapshots SET generated_at = '2024-05-01T12:00:00.000Z', payload = x'00' WHERE estate = 'e2'");
  // The blob row is still chosen as the newest one, with -1 in place of a length. Asking for its
  // payload then gives no text, and the search does not go back to e1, although e1 has a readable
  // payload.
  auto changed = ok(store.latest_topology_identity(std::nullopt));
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *newest);
  EXPECT_EQ(changed->payload_bytes, -1);
  EXPECT_EQ(ok(store.latest_topology_payload(std::nullopt)), std::optional<std::string>());
  auto e1 = ok(store.latest_topology_identity(std::string("e1")));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->payload_bytes, 5);
}

TEST_F(StatsStoreTest, HealthReportsPages) {
  StatsStore store = open_seeded();
  auto h = store.health(1234);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->page_count && h->page_size);
  // The page size is widened to 64 bits before the multiplication, so the product is not computed
  // in a narrower type.
  EXPECT_EQ(h->size_bytes, std::int64_t{*h->page_size} * *h->page_count);
  EXPECT_TRUE(h->freelist_page_count.has_value());
  // checked_at is the number passed in and not a reading of the clock, which keeps the result
  // predictable.
  EXPECT_EQ(h->checked_at, 1234);
  EXPECT_FALSE(h->cache_hit_ratio.has_value());
}

TEST_F(StatsStoreTest, MetricCountCountsEveryRow) {
  StatsStore store = open_seeded();
  RawDb db(path_);
  // The rows share name and time and differ in dropbox, so a count that grouped by name or time
  // would not reach 5.
  for (int i = 0; i < 5; ++i) add_metric(db, "m", i, "{}", "2024-05-01T10:00:00.000Z", "d" + std::to_string(i));
  EXPECT_EQ(ok(store.metric_count()), 5);
}

}  // namespace
}  // namespace tolv_mgr
