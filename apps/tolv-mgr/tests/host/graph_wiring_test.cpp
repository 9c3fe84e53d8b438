// The graph builder over the real stats store: the store reads it is given, the manager's graph
// entry point with its cache slot, and the errors that reach the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/cache.hpp"
#include "graph/manager_graph.hpp"
#include "graph/stats_source.hpp"
#include "host_fixture.hpp"
#include "stats_seed.hpp"

namespace {
using namespace tolv_mgr;
using host_test::kT0;
using host_test::raw_sql;
using host_test::SharedState;
using host_test::StatsSeed;

// These tests run the graph builder against a real SQLite stats file in a temporary directory. A
// test seeds rows through StatsSeed or writes them with raw_sql, then reads them back through
// StatsGraphSource or asks graph() for the whole payload. The seed, the source and direct reads
// each work on a StatsStore returned by value from the locked manager, while graph() builds from
// the manager itself. Errors are checked by comparing them with what the store reports for the
// same read.
class GraphWiring : public ::testing::Test {
 protected:
  // Must name the same file as config.store_path in SharedState, or raw_sql would edit a database
  // that the manager never reads.
  std::string path() const { return (state_.dir.path() / "store" / "stats.sqlite").string(); }
  // Needs an open store, which the default SharedState guarantees by throwing when opening fails.
  // The lock lasts only for this statement, so a test can go on to call graph(), which locks
  // again.
  StatsStore store() { return *state_.manager->lock()->store(); }
  StatsSeed seed() { return StatsSeed(store()); }
  StatsGraphSource source() { return StatsGraphSource(store()); }
  // The guard stays in a local so that the manager is still locked while graph_payload works on
  // it.
  ResidentResult<GraphPayload> graph(GraphRequest request = {}) {
    auto m = state_.manager->lock();
    return graph_payload(*m, request);
  }

  // GoogleTest makes a new fixture object for each test, so each one starts with its own directory
  // and an empty store.
  SharedState state_;
};

// Keeps the order of the events, so comparing the result checks sorting as well as which rows came
// back.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<GraphEvent>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : events) out.emplace_back(e.dropbox_id, e.estate_row_id);
  return out;
}

TEST_F(GraphWiring, EventsComeOldestFirstWithoutRowsThatDoNotDecode) {
  StatsSeed s = seed();
  // Rows go in at +2, +1 and +3 seconds, so reading them in insertion order would put r2 before r1
  // and fail.
  s.event("capture", 0, "alpha", kT0 + 2, "dbx-b", "r2");
  s.event("capture", 0, "alpha", kT0 + 1, "dbx-a", "r1");
  // An empty estate_row_id is a valid value: this row must come back, unlike the next one, which
  // is dropped without failing the read.
  s.event("think", 0, "beta", kT0 + 3, "dbx-a", "");
  // A fractional noun type, as only a foreign writer would store it.
  raw_sql(path(), "INSERT INTO event_samples (row_id, kind, noun_type, estate_row_id, estate, ts, dropbox_id) "
                  "VALUES ('" + uuid::Uuid::new_v4().to_upper_string() +
                      "', 'capture', 1.5, 'bad', 'alpha', '2023-11-14T22:13:21.500Z', 'dbx-z')");

  auto events = source().recent_events();
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(pairs(*events), (std::vector<std::pair<std::string, std::string>>{
                                {"dbx-a", "r1"}, {"dbx-b", "r2"}, {"dbx-a", ""}}));
}

TEST_F(GraphWiring, MetricSamplesOfOneDropboxNewestFirstUpToTheLimit) {
  StatsSeed s = seed();
  // Each value equals its offset from kT0 in seconds, so the expected lists below can be read as
  // times: 4, 3, 2, 1 is newest first.
  for (int i = 1; i <= 4; ++i) s.metric("anomaly.flag", i, R"({"estate":"alpha"})", kT0 + i, "dbx-a");
  s.metric("centrality.score", 0.5, "not json", kT0 + 0.5, "dbx-a");
  s.metric("server.rss_mb", 9, "{}", kT0 + 9, "dbx-a");         // a name not asked for
  s.metric("anomaly.flag", 99, "{}", kT0 + 10, "dbx-b");        // another dropbox
  // SQLite stores the text 'high' although a number is expected, so the row matches the name and
  // dropbox filters and only fails when it is decoded.
  raw_sql(path(), "INSERT INTO metric_samples (row_id, name, value, tags, ts, dropbox_id) VALUES ('" +
                      uuid::Uuid::new_v4().to_upper_string() +
                      "', 'anomaly.flag', 'high', '{}', '2023-11-14T22:13:30.000Z', 'dbx-a')");

  const std::vector<std::string> names{"anomaly.flag", "centrality.score"};
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<double> values;
  } cases[] = {
      // The undecodable newest row takes one of the three places and is then dropped.
      {"limited", 3, {4, 3}},
      {"overlay limit", 2000, {4, 3, 2, 1, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = source().metric_samples(names, "dbx-a", c.limit);
    ASSERT_TRUE(samples) << samples.error();
    std::vector<double> values;
    for (const auto& m : *samples) values.push_back(m.value);
    EXPECT_EQ(values, c.values);
    // Holds for both limits, because the first row that decodes is the one with value 4 in either
    // case.
    EXPECT_EQ(samples->front().name, "anomaly.flag");
    EXPECT_EQ(samples->front().ts, kT0 + 4);
    EXPECT_EQ(samples->front().tags, (std::map<std::string, std::string>{{"estate", "alpha"}}));
  }
  auto all = source().metric_samples(names, "dbx-a", 2000);
  ASSERT_TRUE(all);
  // The oldest sample is the centrality.score row at +0.5, seeded with the tags "not json"; it
  // keeps its value and gets an empty map.
  EXPECT_TRUE(all->back().tags.empty());  // a tags text that is not JSON still decodes
}

TEST_F(GraphWiring, TheNewestSnapshotOfTheFilter) {
  // Having no snapshot is a successful read that holds nullopt, so the outer result and the inner
  // optional are checked separately.
  auto none = source().latest_topology_payload(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  StatsSeed s = seed();
  // The alpha snapshot is the newer one, so "beta" returns its text only if the filter is applied
  // before the newest row is chosen. "gamma" has no snapshot and gives nullopt, not an error.
  s.snapshot("alpha", kT0 + 10, "alpha's");
  s.snapshot("beta", kT0, "beta's");
  struct Case {
    std::optional<std::string> filter;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, "alpha's"},
      {"beta", "beta's"},
      {"gamma", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<every estate>"));
    auto text = source().latest_topology_payload(c.filter);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(GraphWiring, TheSnapshotTextIsReadAgainOnlyWhenItsRowChanged) {
  seed().snapshot("alpha", kT0, "alpha's");
  // Without a known key the text has to be read; the returned key is what a caller hands back next
  // time.
  auto first = source().latest_topology_snapshot(std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, std::optional<std::string>("alpha's"));
  ASSERT_TRUE(first->key);
  EXPECT_FALSE(first->unchanged);

  auto same = source().latest_topology_snapshot(std::nullopt, first->key);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->unchanged);
  EXPECT_EQ(same->text, std::nullopt) << "the text is not read again";
  EXPECT_EQ(same->key, first->key);

  // A newer snapshot of the estate replaces the row in place: a new time, a new key, the new text.
  raw_sql(path(), "UPDATE topology_snapshots SET generated_at = '2030-01-01T00:00:00.000Z', payload = 'alpha 2'");
  // The old key is offered again. The UPDATE has no WHERE clause but touches just the one seeded
  // row, so the key no longer matches and the text comes back.
  auto changed = source().latest_topology_snapshot(std::nullopt, first->key);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_FALSE(changed->unchanged);
  EXPECT_EQ(changed->text, std::optional<std::string>("alpha 2"));
  EXPECT_NE(changed->key, first->key);
}

TEST_F(GraphWiring, FailedReadsCarryTheStorageErrorsStructuralForm) {
  // The tables go after the store was opened, so the store itself is present and it is the
  // individual reads that fail.
  raw_sql(path(), "DROP TABLE event_samples; DROP TABLE metric_samples; DROP TABLE topology_snapshots;");
  StatsStore direct = store();
  StatsGraphSource src = source();

  auto events = src.recent_events();
  auto expected_events = direct.recent_events(std::nullopt);
  ASSERT_FALSE(events);
  ASSERT_FALSE(expected_events);
  // The expected text comes from the same failing read made directly on the store, so the test
  // pins the conversion to structural() without fixing the full message.
  EXPECT_EQ(events.error(), expected_events.error().structural());
  EXPECT_TRUE(events.error().starts_with("BackendError {")) << events.error();

  const std::vector<std::string> names{"anomaly.flag"};
  auto samples = src.metric_samples(names, "dbx-a", 2000);
  auto expected_samples = direct.metric_samples(names, "dbx-a", 2000);
  ASSERT_FALSE(samples);
  ASSERT_FALSE(expected_samples);
  EXPECT_EQ(samples.error(), expected_samples.error().structural());

  auto snapshot = src.latest_topology_payload("alpha");
  auto expected_snapshot = direct.latest_topology_payload("alpha");
  ASSERT_FALSE(snapshot);
  ASSERT_FALSE(expected_snapshot);
  EXPECT_EQ(snapshot.error(), expected_snapshot.error().structural());

  // The builder's first read fails: the host gets Storage with that very reason.
  auto built = graph();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), ResidentError::storage(expected_events.error().structural()));
}

TEST_F(GraphWiring, AFailedSnapshotReadIsAStorageError) {
  StatsSeed s = seed();
  s.event("capture", 0, "alpha", kT0, "dbx-a");
  // Only this table is dropped, so the event read still succeeds and the error must come from the
  // snapshot read.
  raw_sql(path(), "DROP TABLE topology_snapshots");
  auto built = graph();
  ASSERT_FALSE(built);
  ASSERT_TRUE(built.error().is<ResidentError::Storage>());
  EXPECT_EQ(built.error().reason(), store().latest_topology_payload(std::nullopt).error().structural());
}

// A plain TEST, since the GraphWiring fixture always opens its store. The builder must answer with
// an error here, not with the empty payload that an open but empty store gives.
TEST(GraphWiringClosed, NoOpenStoreIsNotStarted) {
  SharedState closed(/*open=*/false);
  auto m = closed.manager->lock();
  auto built = graph_payload(*m, GraphRequest{});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is<ResidentError::NotStarted>());
}

TEST_F(GraphWiring, AnEmptyStoreIsStructurePending) {
  auto built = graph();
  ASSERT_TRUE(built) << built.error().structural();
  EXPECT_TRUE(built->structure_pending);
  EXPECT_EQ(built->pending, std::vector<std::string>{std::string(kPendingText)});
  // The default request names no level, and the payload reports "full".
  EXPECT_EQ(built->view_level, "full");
  EXPECT_TRUE(built->ids.empty());
  EXPECT_TRUE(built->communities.empty());
  EXPECT_TRUE(built->analytics.empty());
}

TEST_F(GraphWiring, TheSnapshotAndTheOverlayReachThePayload) {
  StatsSeed s = seed();
  s.event("capture", 0, "alpha", kT0, "dbx-a");
  // Two samples with the same signal and estate become one analytics entry. It carries the later
  // value, 0.75, not the mean of 0.5, and a sample_count of 2.
  s.metric("centrality.score", 0.25, R"({"estate":"alpha"})", kT0 + 1, "dbx-a");
  s.metric("centrality.score", 0.75, R"({"estate":"alpha"})", kT0 + 2, "dbx-a");
  s.snapshot("alpha", kT0, host_test::kSmallSnapshot);

  auto built = graph(GraphRequest{kT0 + 60, "all", std::nullopt, std::nullopt});
  ASSERT_TRUE(built) << built.error().structural();
  EXPECT_FALSE(built->structure_pending);
  EXPECT_TRUE(built->pending.empty());
  std::vector<std::string> ids = built->ids;
  // Sorted on a copy because the test does not depend on the order of ids in the payload.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"mem-a", "mem-b", "mem-c"}));
  EXPECT_EQ(built->edges.size(), 1u);
  ASSERT_EQ(built->analytics.size(), 1u);
  EXPECT_EQ(built->analytics[0].estate, "alpha");
  EXPECT_EQ(built->analytics[0].signal, "centrality.score");
  EXPECT_EQ(built->analytics[0].value, 0.75);
  EXPECT_EQ(built->analytics[0].sample_count, 2);
}

// A snapshot with `count` communities, enough for the estate level to want a projection.
std::string many_communities(int count) {
  std::string nodes, communities;
  for (int i = 0; i < count; ++i) {
    if (i) {
      nodes += ",";
      communities += ",";
    }
    // Doubled braces are fmt's escape for literal ones. Node i is the only member of community i,
    // and its communityKey matches that community's stableKey: i = 0 gives n0, 0 and k0.
    nodes += fmt::format(R"({{"id":"n{}","communityId":{},"communityKey":"k{}"}})", i, i, i);
    // Sizes fall by one per community, so no two are equal: 97 communities run from 1000 down to
    // 904.
    communities += fmt::format(R"({{"id":{},"size":{},"stableKey":"k{}","x":{},"y":0}})", i, 1000 - i, i, i);
  }
  return fmt::format(R"({{"nodes":[{}],"edges":[],"communities":[{}],"folds":[],"bridges":[],)"
                     R"("structurePending":false,"topologyVersion":3}})",
                     nodes, communities);
}

TEST_F(GraphWiring, TheProjectionIsKeptInTheManagersCacheSlot) {
  seed().snapshot("alpha", kT0, many_communities(97));
  // The lock ends with this statement, so the graph() calls below can take it; the reference stays
  // usable because the manager lives in state_.
  GraphCacheSlot& slot = state_.manager->lock()->graph_cache();
  EXPECT_EQ(slot.entry, nullptr);  // the manager makes it empty

  ASSERT_TRUE(graph(GraphRequest{kT0, std::nullopt, "full", std::nullopt}));
  // Holding a second shared_ptr keeps this cache alive, so the later pointer comparison cannot
  // match a new object at a reused address.
  std::shared_ptr<void> first = slot.entry;
  ASSERT_NE(first, nullptr);
  // The slot stores shared_ptr<void>, so this cast is unchecked and relies on the builder having
  // put a GraphCache there.
  EXPECT_FALSE(std::static_pointer_cast<GraphCache>(first)->has_entry());  // "full" wants no projection

  auto estate = graph(GraphRequest{kT0, std::nullopt, "estate", std::nullopt});
  ASSERT_TRUE(estate) << estate.error().structural();
  EXPECT_EQ(estate->view_level, "estate");
  EXPECT_EQ(slot.entry, first);  // one cache for the manager's whole life
  EXPECT_TRUE(std::static_pointer_cast<GraphCache>(first)->has_entry());
}

}  // namespace
