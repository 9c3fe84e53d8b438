/*
 * Checks server_payload and config_payload against a real store, and the merge step
 * collect_dropbox_summaries on plain values. Metric and event rows go in through raw(), and the
 * payload is then read through manager(). The server document mixes counts, newest values, rates
 * worked out from two samples of a name, and figures about the store file, which are compared with
 * store().health(). The remaining tests take one rule each: absent metrics, clock and counter
 * oddities, integer conversion, missing tags, retention settings and the errors for a missing
 * store or table.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "views/server_views.hpp"
#include "views_fixture.hpp"

namespace tolv_mgr {
namespace {

using views_testing::kT0;
using views_testing::StoreTest;
using views_testing::ts_text;

class ServerViewTest : public StoreTest {};

// Writes a missing value as null, the way the JSON document does, so the result can be put
// straight into the expected text.
std::string opt_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "null"; }

// The whole document over a store holding every catalogue metric, three dropboxes with events
// and one with metrics only.
TEST_F(ServerViewTest, GoldenDocument) {
  auto& db = raw();
  db.add_event("capture", 0, "alpha", kT0, "db-a");
  db.add_event("mutate", 2, "alpha", kT0 + 10, "db-a");
  db.add_event("recall", 5, "beta", kT0 + 5, "db-b", "");
  db.add_event("capture", 0, "beta", kT0, "db-c");
  db.add_metric("server.rss_mb", 100.5, "{}", kT0, "db-a");
  // Two samples each of rss, cpu and rpc plus three single ones give db-a its metricCount of 9.
  // The newest rss value, 120.25, is the one shown.
  db.add_metric("server.rss_mb", 120.25, "{}", kT0 + 10, "db-a");
  db.add_metric("server.cpu_user_ms", 1000, "{}", kT0, "db-a");
  // 500 ms of CPU time over 2 s of clock time is 500 / 2000, the 25.0 expected as cpuPct.
  db.add_metric("server.cpu_user_ms", 1500, "{}", kT0 + 2, "db-a");
  db.add_metric("server.rpc_count", 100, "{}", kT0, "db-a");
  // 50 more calls in 10 s give the rpcRate of 5.0.
  db.add_metric("server.rpc_count", 150, "{}", kT0 + 10, "db-a");
  db.add_metric("server.connections", 3.9, "{}", kT0 + 1, "db-a");
  db.add_metric("server.proto_version", 1, "{\"version\":\"7.2\"}", kT0 + 1, "db-a");
  db.add_metric("substrate.kernel.backend_selected", 1, "{\"backend\":\"avx2\"}", kT0 + 1, "db-a");
  // The metric text 22:13:21 sorts after the event text 22:13:20, so it is the last seen time.
  db.add_metric("queue.depth", 4, "{}", kT0 + 1, "db-c");
  // A dropbox without events gets no row in byDropbox, yet its sample still counts in
  // totalMetrics: 9 + 1 + 1 = 11.
  db.add_metric("queue.depth", 9, "{}", kT0 + 50, "db-metrics-only");

  auto p = server_payload(manager(), kT0 + 100.9, 42);
  ASSERT_TRUE(p.has_value()) << p.error().structural();

  auto health = store().health(static_cast<std::int64_t>(kT0 + 100));
  ASSERT_TRUE(health.has_value());
  // Makes sure the page count comparison below is between two numbers and not between two missing
  // values.
  ASSERT_TRUE(health->page_count.has_value());
  EXPECT_EQ(p->store_size_bytes, health->size_bytes);
  EXPECT_EQ(p->store_page_count, health->page_count);
  EXPECT_EQ(p->store_freelist_page_count, health->freelist_page_count);

  // The size and page figures depend on the database file, so they are filled in from the payload
  // after being checked against health. The placeholders are positional: the arguments must follow
  // the order of the keys, which is alphabetical, and literal braces are doubled for fmt.
  const std::string expected = fmt::format(
      R"({{"byDropbox":[)"
      R"({{"eventCount":2,"lastSeenISO":"2023-11-14T22:13:30.000Z","metricCount":9,"name":"db-a"}},)"
      R"({{"eventCount":1,"lastSeenISO":"2023-11-14T22:13:25.000Z","metricCount":0,"name":"db-b"}},)"
      R"({{"eventCount":1,"lastSeenISO":"2023-11-14T22:13:21.000Z","metricCount":1,"name":"db-c"}}],)"
      R"("capabilities":["hybridRecall","synthesize","deriveBranch","promoteBranch","benchmark",)"
      R"("runTournament","associationRuleMining","formalConceptAnalysis","exploratoryRecall"],)"
      R"("connections":3,"cpuPct":25.0,"cpuUserMs":1500.0,"estateCount":2,"kernelBackend":"avx2",)"
      R"("monitoringEnabled":true,"protoVersion":"7.2","rpcCount":150,"rpcRate":5.0,"rssMb":120.25,)"
      R"("storeCacheHitRatio":null,"storeFreelistPageCount":{},"storePageCount":{},"storeRowCount":null,)"
      R"("storeSizeBytes":{},"storeTransactionCommitCount":null,"storeWalFrameCount":{},)"
      R"("totalEvents":4,"totalMetrics":11,"uptimeSeconds":42}})",
      opt_text(p->store_freelist_page_count), opt_text(p->store_page_count), p->store_size_bytes,
      opt_text(p->store_wal_frame_count));
  EXPECT_EQ(p->to_json(), expected);
}

TEST_F(ServerViewTest, WithoutCatalogueMetricsEveryMetricFieldIsAbsent) {
  raw().add_event("capture", 0, "alpha", kT0, "db-a");
  raw().add_metric("queue.depth", 3, "{}", kT0, "db-a");
  auto p = server_payload(manager(), kT0, 0);
  ASSERT_TRUE(p.has_value()) << p.error().structural();
  // Each optional is tested for presence, not for its value, so a field reported as 0 would fail
  // here as well.
  EXPECT_FALSE(p->rss_mb || p->cpu_user_ms || p->rpc_count || p->connections || p->proto_version ||
               p->kernel_backend || p->rpc_rate || p->cpu_pct);
  // The capability list does not depend on metrics, and total_metrics still counts the queue
  // sample that fills no server field.
  EXPECT_EQ(p->capabilities.size(), 9u);
  EXPECT_EQ(p->total_metrics, 1);
}

// One metric name with two samples in the order they are written, and the rate and CPU share
// expected from them; nullopt means the field must be absent.
struct PairCase {
  const char* name;
  const char* metric;
  double first_value;
  double first_ts;
  double second_value;
  double second_ts;
  std::optional<double> rate;
  std::optional<double> cpu;
};

// Rates come from the two newest samples of a name, whatever order they were written in.
TEST_F(ServerViewTest, RatesFromTheTwoNewestSamples) {
  // A counter that went back gives 0 and not a negative rate: (100 - 150) / 10 would be -5. The
  // CPU share is also capped: 5000 ms in 2 s is 250 %, reported as 100. Two samples at the same
  // time leave nothing to divide by, so the field is absent rather than 0.
  const PairCase cases[] = {
      {"rpc_rate", "server.rpc_count", 100, kT0, 150, kT0 + 10, 5.0, std::nullopt},
      {"rpc_counter_reset", "server.rpc_count", 150, kT0, 100, kT0 + 10, 0.0, std::nullopt},
      {"rpc_written_newest_first", "server.rpc_count", 150, kT0 + 10, 100, kT0, 5.0, std::nullopt},
      {"rpc_same_time", "server.rpc_count", 100, kT0, 150, kT0, std::nullopt, std::nullopt},
      {"cpu_quarter", "server.cpu_user_ms", 1000, kT0, 1500, kT0 + 2, std::nullopt, 25.0},
      {"cpu_held_at_100", "server.cpu_user_ms", 1000, kT0, 6000, kT0 + 2, std::nullopt, 100.0},
      {"cpu_went_back", "server.cpu_user_ms", 6000, kT0, 1000, kT0 + 2, std::nullopt, 0.0},
      {"cpu_same_time", "server.cpu_user_ms", 1000, kT0, 1500, kT0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share metric names, so a sample left from the case before could be taken for one
    // of the two newest.
    raw().exec("DELETE FROM metric_samples");
    raw().add_metric(c.metric, c.first_value, "{}", c.first_ts, "db");
    raw().add_metric(c.metric, c.second_value, "{}", c.second_ts, "db");
    auto p = server_payload(manager(), kT0, 0);
    ASSERT_TRUE(p.has_value()) << p.error().structural();
    EXPECT_EQ(p->rpc_rate, c.rate);
    EXPECT_EQ(p->cpu_pct, c.cpu);
  }
}

TEST_F(ServerViewTest, OnlyTheNewestThreeSamplesMatter) {
  // An older third sample must not take the place of the second.
  raw().add_metric("server.rpc_count", 0, "{}", kT0, "db");
  raw().add_metric("server.rpc_count", 140, "{}", kT0 + 8, "db");
  raw().add_metric("server.rpc_count", 150, "{}", kT0 + 10, "db");
  auto p = server_payload(manager(), kT0, 0);
  ASSERT_TRUE(p.has_value());
  // The two newest samples give (150 - 140) / 2 = 5.0. Taking the oldest as the partner would give
  // 150 / 10 = 15.0.
  EXPECT_EQ(p->rpc_rate, 5.0);
  EXPECT_EQ(p->rpc_count, 150);
}

TEST_F(ServerViewTest, IntegerFieldsTruncateTowardsZero) {
  struct Case {
    const char* name;
    double value;
    std::int64_t expected;
  };
  // Converting a double outside the int64_t range is undefined in C++, so such values must be held
  // at the nearest limit before the cast. The value -2.5 tells truncation, which gives -2, from
  // rounding down, which gives -3.
  const Case cases[] = {
      {"positive_fraction", 3.9, 3},
      {"negative_fraction", -2.5, -2},
      {"beyond_range", 1e30, INT64_MAX},
      {"below_range", -1e30, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM metric_samples");
    raw().add_metric("server.connections", c.value, "{}", kT0, "db");
    auto p = server_payload(manager(), kT0, 0);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->connections, c.expected);
  }
}

TEST_F(ServerViewTest, TagFieldsAbsentWhenTheNewestSampleLacksTheTag) {
  raw().add_metric("server.proto_version", 1, "{\"version\":\"6\"}", kT0, "db");
  // Only the newest sample is asked for its tag. Falling back to the older "6" would report a
  // version that the latest sample no longer confirms.
  raw().add_metric("server.proto_version", 1, "{\"other\":\"x\"}", kT0 + 1, "db");
  auto p = server_payload(manager(), kT0, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->proto_version, std::nullopt);
}

// Last seen is the later of the summary's text and the newest event time written as text.
// Comparing text works because the fixed-width ISO form sorts in time order.
TEST(CollectDropboxSummaries, LastSeenIsTheLaterText) {
  auto event = [](std::string dropbox, double ts) {
    EventSample e;
    e.dropbox_id = std::move(dropbox);
    e.ts = ts;
    return e;
  };
  // Each entry holds the name, the metric count and the last metric time. The names are out of
  // order on purpose, since the rows must come back sorted by name.
  const std::vector<DropboxSummary> summaries = {
      {"both-metric-later", 3, "2023-11-14T22:13:21.000Z"},
      {"both-event-later", 1, "2023-11-14T22:13:19.000Z"},
      {"both-tie", 1, "2023-11-14T22:13:20.000Z"},
      {"metrics-only", 2, "2020-01-01T00:00:00.000Z"},
      {"counted-no-time", 0, std::nullopt},
  };
  const std::vector<EventSample> events = {
      event("both-metric-later", kT0), event("both-event-later", kT0), event("both-event-later", kT0 - 100),
      event("both-tie", kT0),          event("events-only", kT0 + 0.0625),
  };
  const auto rows = collect_dropbox_summaries(summaries, events);
  // The columns are name, metric count, event count and last seen. The result joins both inputs: a
  // name found on one side only keeps its row with 0 for the other count, and one with no time on
  // either side keeps nullopt.
  const std::vector<DropboxSummaryPayload> expected = {
      {"both-event-later", 1, 2, "2023-11-14T22:13:20.000Z"},
      {"both-metric-later", 3, 1, "2023-11-14T22:13:21.000Z"},
      {"both-tie", 1, 1, "2023-11-14T22:13:20.000Z"},
      {"counted-no-time", 0, 0, std::nullopt},
      // The manager's writer rounds: 0.0625 s reads as .063.
      {"events-only", 0, 1, "2023-11-14T22:13:20.063Z"},
      {"metrics-only", 2, 0, "2020-01-01T00:00:00.000Z"},
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(ServerViewTest, ConfigDocument) {
  // Before a retention pass has run, the cutoff reads as the epoch, and the retention is 604800 s,
  // which is seven days.
  auto first = config_payload(manager());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->to_json(),
            R"({"monitoringEnabled":true,"retentionCutoff":"1970-01-01T00:00:00.000Z","retentionSeconds":604800})");

  // The override must come before the pass, because the pass works out the cutoff from the
  // retention in force: kT0 + 3600.5 - 3600 is kT0 + 0.5, shown as 22:13:20.500.
  ASSERT_TRUE(manager().set_retention_override(3600).has_value());
  ASSERT_TRUE(manager().retention_pass(kT0 + 3600.5).has_value());
  ASSERT_TRUE(store().set_monitoring(false).has_value());
  auto after = config_payload(manager());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->to_json(),
            R"({"monitoringEnabled":false,"retentionCutoff":"2023-11-14T22:13:20.500Z","retentionSeconds":3600})");
}

// Both views must report the missing store as an error of their own rather than return a document
// of defaults.
TEST(ViewsWithoutStore, NotStarted) {
  Manager m(StatsConfig{});
  EXPECT_EQ(server_payload(m, 0, 0).error(), ResidentError::not_started());
  EXPECT_EQ(config_payload(m).error(), ResidentError::not_started());
}

TEST_F(ServerViewTest, StorageFailureIsReported) {
  // With the event table gone the metrics could still be read, but the view must return a Storage
  // error and not a partly filled document.
  raw().exec("DROP TABLE event_samples");
  auto p = server_payload(manager(), kT0, 0);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is<ResidentError::Storage>()) << p.error().structural();
}

}  // namespace
}  // namespace tolv_mgr
