/*
 * Holds two faster metric reads to the answers of the store's own methods.
 * latest_metric_values_grouped is compared with latest_metric_values, and metric_samples_by_scan
 * with metric_samples, on rows, order, values and tags, and on the error text when a stored time
 * is corrupt. The rows are chosen to be awkward: equal times, undecodable values, odd tags and
 * absent names. The last two tests leave the fixture and open their own store, one encrypted and
 * one in memory, because the way a read reaches the database matters there.
 */
#include <gtest/gtest.h>

#include <DovizidirizOdi/install_key.hpp>
#include <fmt/format.h>

#include "views/metric_reads.hpp"
#include "views_fixture.hpp"

namespace tolv_mgr {
namespace {

using views_testing::kT0;
using views_testing::StoreTest;
using views_testing::TempDir;
using views_testing::ts_text;

// Row ids are unique to a row, so comparing these lists checks both which samples were picked and
// the order they came in.
std::vector<std::string> ids_of(const std::vector<MetricSample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.row_id.to_upper_string());
  return out;
}

class MetricReadsTest : public StoreTest {
 protected:
  // The grouped read must answer exactly what the per-pair reads answer.
  void expect_same_as_per_pair(const std::vector<std::string>& names, const std::vector<std::string>& dropboxes) {
    auto store = this->store();
    auto per_pair = store.latest_metric_values(names, dropboxes);
    auto grouped = latest_metric_values_grouped(store, names, dropboxes);
    ASSERT_TRUE(per_pair.has_value());
    ASSERT_TRUE(grouped.has_value()) << grouped.error().structural();
    EXPECT_EQ(ids_of(*grouped), ids_of(*per_pair));
    // The id check above does not stop the test when it fails, so the loop is bounded by the
    // shorter list to stay in range.
    for (std::size_t i = 0; i < std::min(grouped->size(), per_pair->size()); ++i) {
      EXPECT_EQ((*grouped)[i].value, (*per_pair)[i].value);
      EXPECT_EQ((*grouped)[i].tags, (*per_pair)[i].tags);
      EXPECT_EQ((*grouped)[i].ts, (*per_pair)[i].ts);
    }
  }
};

TEST_F(MetricReadsTest, SameAnswerAsOneQueryPerPair) {
  raw().exec("BEGIN");
  // Several samples per pair in scrambled time order, pairs with nothing, equal newest times.
  for (int d = 0; d < 6; ++d) {
    for (int n = 0; n < 4; ++n) {
      // Leaves five pairs without samples: d0/m0, d2/m3, d3/m2, d4/m1 and d5/m0.
      if ((d + n) % 5 == 0) continue;
      for (int k = 0; k < 5; ++k) {
        // As k runs from 0 to 4, k * 7 % 5 takes each value from 0 to 4 once, so a pair has no
        // equal times within itself. Its newest sample always lies at kT0 + 4, which makes the
        // newest times tie across pairs. For d + n = 1 the offsets are 1, 3, 0, 2, 4, so k = 4
        // wins; for d + n = 2 they are 2, 4, 1, 3, 0, so k = 1 wins.
        const double ts = kT0 + ((k * 7 + d + n) % 5);
        raw().add_metric(fmt::format("m{}", n), d * 100 + n * 10 + k, fmt::format("{{\"estate\":\"e{}\"}}", d), ts,
                         fmt::format("db{}", d));
      }
    }
  }
  raw().exec("COMMIT");
  // Names and dropboxes in the caller's order (not sorted), some without any sample.
  expect_same_as_per_pair({"m3", "m0", "m1", "absent", "m2"}, {"db4", "db0", "db1", "db-none", "db2", "db3", "db5"});
  expect_same_as_per_pair({"m1"}, {"db1"});
}

TEST_F(MetricReadsTest, UndecodableNewestRowGivesNothingForItsPair) {
  raw().add_metric("m", 1, "{}", kT0, "db");
  // A text in the value column reaches the decoder as text: the newest row does not decode,
  // and the older one is not tried.
  raw().exec(fmt::format("INSERT INTO metric_samples VALUES ('{}', 'm', 'abc', '{{}}', '{}', 'db')",
                         uuid::Uuid::new_v4().to_upper_string(), ts_text(kT0 + 1)));
  // Unreadable tags are milder than an unreadable value: this sample is still returned, with an
  // empty tag map.
  raw().add_metric("other", 2, "not json", kT0, "db");
  expect_same_as_per_pair({"m", "other"}, {"db"});
  auto store = this->store();
  auto grouped = latest_metric_values_grouped(store, {"m", "other"}, {"db"});
  ASSERT_TRUE(grouped.has_value());
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].name, "other");
  EXPECT_TRUE((*grouped)[0].tags.empty());
}

TEST_F(MetricReadsTest, CorruptNewestTimeFailsLikeThePerPairRead) {
  raw().add_metric("m", 1, "{}", kT0, "db");
  // Compared as text, "not a time" sorts after a timestamp that begins with a digit, so the
  // corrupt row counts as the newest. The whole read must then fail, unlike an undecodable value,
  // which only drops its pair.
  raw().add_metric_raw_ts("m", 2, "{}", "not a time", "db");
  auto store = this->store();
  auto per_pair = store.latest_metric_values({"m"}, {"db"});
  auto grouped = latest_metric_values_grouped(store, {"m"}, {"db"});
  ASSERT_FALSE(per_pair.has_value());
  ASSERT_FALSE(grouped.has_value());
  EXPECT_EQ(grouped.error().structural(), per_pair.error().structural());
}

TEST_F(MetricReadsTest, ScanGivesTheSameSamplesInTheSameOrder) {
  raw().exec("BEGIN");
  // Equal times across and within names, rows written out of time order, an undecodable row
  // and tags that are no object of strings.
  for (int k = 0; k < 40; ++k) {
    // The offset falls by one with each row (0, 6, 5, 4, 3, 2, 1, then again), so rows are written
    // mostly newest first. Names repeat every 3 rows and times every 7, so rows 21 apart, such as
    // 0 and 21, share both name and time and test how ties are ordered.
    const double ts = kT0 + (k * 13) % 7;
    raw().add_metric(fmt::format("m{}", k % 3), k, k % 5 == 0 ? "[1]" : "{\"a\":\"b\"}", ts,
                     fmt::format("db{}", k % 4));
  }
  raw().exec(fmt::format("INSERT INTO metric_samples VALUES ('{}', 'm1', 'abc', '{{}}', '{}', 'db')",
                         uuid::Uuid::new_v4().to_upper_string(), ts_text(kT0 + 3)));
  raw().exec("COMMIT");
  auto store = this->store();
  for (const std::vector<std::string>& names : {std::vector<std::string>{"m0", "m1", "m2"},
                                                std::vector<std::string>{"m2", "absent"},
                                                std::vector<std::string>{"absent"}}) {
    auto by_store = store.metric_samples(names, std::nullopt, std::nullopt);
    auto by_scan = metric_samples_by_scan(store, names);
    ASSERT_TRUE(by_store.has_value());
    ASSERT_TRUE(by_scan.has_value()) << by_scan.error().structural();
    EXPECT_EQ(ids_of(*by_scan), ids_of(*by_store));
    for (std::size_t i = 0; i < std::min(by_scan->size(), by_store->size()); ++i) {
      EXPECT_EQ((*by_scan)[i].tags, (*by_store)[i].tags);
      EXPECT_EQ((*by_scan)[i].value, (*by_store)[i].value);
    }
  }
}

TEST_F(MetricReadsTest, ScanFailsLikeTheStoreOnACorruptTime) {
  raw().add_metric("m", 1, "{}", kT0, "db");
  raw().add_metric_raw_ts("m", 2, "{}", "not a time", "db");
  auto store = this->store();
  auto by_store = store.metric_samples({"m"}, std::nullopt, std::nullopt);
  auto by_scan = metric_samples_by_scan(store, {"m"});
  ASSERT_FALSE(by_store.has_value());
  ASSERT_FALSE(by_scan.has_value());
  EXPECT_EQ(by_scan.error().structural(), by_store.error().structural());
}

TEST_F(MetricReadsTest, EmptyListsReadNothing) {
  raw().add_metric("m", 1, "{}", kT0, "db");
  auto store = this->store();
  // An empty list means nothing is asked for, not that the filter is off: the stored sample must
  // not show up, and the call must succeed, since its result is dereferenced directly.
  EXPECT_TRUE(latest_metric_values_grouped(store, {}, {"db"})->empty());
  EXPECT_TRUE(latest_metric_values_grouped(store, {"m"}, {})->empty());
  EXPECT_TRUE(metric_samples_by_scan(store, {})->empty());
}

// The grouped read opens its own connection; it must be keyed like the store's.
TEST(MetricReadsKeyed, ReadsAnEncryptedStore) {
  TempDir dir;
  // The key has to exist in the directory before the store is opened there, so that the store is
  // created encrypted.
  ASSERT_TRUE(dov::load_or_create_install_key(dir.path()).has_value());
  auto store = StatsStore::open(dir.file("stats.sqlite"));
  ASSERT_TRUE(store.has_value()) << store.error().structural();
  ASSERT_TRUE(store->migrate_and_seed().has_value());
  // Guards the point of the test: on a plaintext file a read without the key would succeed too.
  EXPECT_FALSE(dov::is_plaintext_sqlite(dir.path() / "stats.sqlite"));
  auto rows = store->backend()->row_store();
  for (int k = 0; k < 3; ++k) {
    dov::Row row{{"row_id", dov::Value::Uuid(uuid::Uuid::new_v4())},
                 {"name", dov::Value::Text("queue.depth")},
                 {"value", dov::Value::Float(k)},
                 {"tags", dov::Value::Text("{}")},
                 {"ts", dov::Value::Timestamp(static_cast<std::int64_t>(kT0 * 1000) + k)},
                 {"dropbox_id", dov::Value::Text("db")}};
    ASSERT_TRUE(rows->insert(kMetricSamples, row).has_value());
  }
  auto grouped = latest_metric_values_grouped(*store, {"queue.depth"}, {"db"});
  ASSERT_TRUE(grouped.has_value()) << grouped.error().structural();
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].value, 2.0);
  auto scanned = metric_samples_by_scan(*store, {"queue.depth"});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().structural();
  EXPECT_EQ(scanned->size(), 3u);
}

// An in-memory SQLite database belongs to the connection that made it, so a second connection
// would see an empty database. Both reads must therefore go through the store's own connection in
// this case.
TEST(MetricReadsInMemory, ReadsThroughTheStore) {
  auto store = StatsStore::open(":memory:");
  ASSERT_TRUE(store.has_value()) << store.error().structural();
  ASSERT_TRUE(store->migrate_and_seed().has_value());
  dov::Row row{{"row_id", dov::Value::Uuid(uuid::Uuid::new_v4())},
               {"name", dov::Value::Text("queue.depth")},
               {"value", dov::Value::Float(4)},
               {"tags", dov::Value::Text("{}")},
               {"ts", dov::Value::Timestamp(1000)},
               {"dropbox_id", dov::Value::Text("db")}};
  ASSERT_TRUE(store->backend()->row_store()->insert(kMetricSamples, row).has_value());
  auto grouped = latest_metric_values_grouped(*store, {"queue.depth"}, {"db"});
  ASSERT_TRUE(grouped.has_value());
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].value, 4.0);
  auto scanned = metric_samples_by_scan(*store, {"queue.depth"});
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->size(), 1u);
}

}  // namespace
}  // namespace tolv_mgr
