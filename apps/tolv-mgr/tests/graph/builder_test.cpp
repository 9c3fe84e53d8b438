/*
 * Checks how a graph payload is assembled from stored events, metric samples and a snapshot text,
 * with a fake source and a cache that each test fills itself. Events name the dropboxes whose
 * samples are read; those samples become analytic rows and placeholder communities. A usable
 * snapshot then supplies the structure, and its own community list displaces the placeholders.
 * Large community lists are folded for the narrower view levels, and the cache keeps that
 * projection between builds. Tests that call the builder repeatedly on one cache depend on the
 * order of those calls.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_source.hpp"
#include "fixtures.hpp"
#include "graph/builder.hpp"

namespace tolv_mgr {
namespace {

using test::FakeSource;
using test::sample;

// The parameters run level, focus, estate, while GraphRequest takes time, estate, level, focus.
// All three have the same type, so a swapped pair would still compile and quietly test the wrong
// thing.
GraphRequest request(std::optional<std::string> level = std::nullopt,
                     std::optional<std::string> focus = std::nullopt,
                     std::optional<std::string> estate = std::nullopt) {
  return GraphRequest{1700000000.0, std::move(estate), std::move(level), std::move(focus)};
}

// For builds that should succeed. It uses EXPECT because gtest's ASSERT macros need a void
// function; after a failure the caller gets an empty payload and carries on. Tests of errors call
// build_graph_payload directly.
GraphPayload build(FakeSource& source, GraphCache& cache, const GraphRequest& req,
                   const GraphBuildOptions& options = {}) {
  auto r = build_graph_payload(&source, cache, req, options);
  EXPECT_TRUE(r.has_value());
  return r ? *r : GraphPayload{};
}

std::string json(const GraphPayload& p) { return p.to_json().value(); }

// A ready snapshot with `communities` communities c000.. of falling size, and a few nodes.
StoredGraphPayload snapshot(int communities, std::optional<std::int64_t> version = 3) {
  StoredGraphPayload s;
  s.topology_version = version;
  s.generated_ts = "2024-05-01T00:00:00.000Z";
  // Makes the list present even when `communities` is 0, since a present empty list and an absent
  // one lead to different results.
  s.communities.emplace();
  for (int i = 0; i < communities; ++i) {
    char key[16];
    // Zero padding keeps text order equal to numeric order. Sizes fall by one from 1000, so rank,
    // id and key agree: c095 has size 905 and c096 has 904.
    std::snprintf(key, sizeof key, "c%03d", i);
    s.communities->push_back(test::descriptor(i, 1000 - i, key, i));
  }
  // n3 names c096, which is in the community list only from 97 communities up. Smaller snapshots
  // therefore hold a node whose community is not listed.
  s.nodes = {test::node("n1", "c000", "c000/f"), test::node("n2", "c001"), test::node("n3", "c096")};
  s.edges = {test::edge("n1", "n2"), test::edge("n2", "n3", "kgFact")};
  // The first bridge joins the two largest communities, the second joins the two that are folded
  // away when there are 97. Tests use the pair to see which bridges survive folding.
  s.bridges = {test::bridge("community", "c000", "c001"), test::bridge("community", "c095", "c096")};
  return s;
}

TEST(GraphBuilder, EmptyStoreIsStructurePending) {
  FakeSource source;
  GraphCache cache;
  // The slots are time, estate, level, focus, so "estate" here is the view level and no estate
  // filter is set. Time 0.0 gives the 1970 snapshotTs below.
  auto p = build(source, cache, GraphRequest{0.0, std::nullopt, std::string("estate"), std::nullopt});
  // The whole text is compared, so a renamed, added or reordered key fails here. The pending line
  // is an ordinary literal because a raw string would not turn the \x escapes into the UTF-8 bytes
  // of the dash.
  EXPECT_EQ(json(p),
            R"({"activityIds":[],"activityKeys":[],"analytics":[],"anomaly":[],"bridges":[],"centrality":[],)"
            R"("codeIndex":[],"codes":[],"communities":[],"communityId":[],"coordinateFrameVersion":0,)"
            R"("createdTs":[],"edgeTimeOrigin":null,"edges":[],"estate":"all","focusKey":null,"folds":[],)"
            R"("generatedTs":null,"ids":[],"lodTruncated":false,)"
            "\"pending\":[\"topology snapshot not yet available \xE2\x80\x94 the autonomic governor has not "
            "completed its first duty cycle\"],"
            R"("positionQ16":"","representatives":[],"snapshotTs":"1970-01-01T00:00:00.000Z",)"
            R"("structurePending":true,"tombstoned":{},"topologyVersion":2,"totalEdgeCount":0,)"
            R"("totalNodeCount":0,"viewLevel":"full"})");
  EXPECT_FALSE(cache.has_entry());
}

TEST(GraphBuilder, NoStoreAndStorageFailures) {
  GraphCache cache;
  auto none = build_graph_payload(nullptr, cache, request());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, GraphBuildError::Kind::NotStarted);

  // The pointer to member selects which failure slot to set, so one loop body covers the three
  // reads.
  struct Case {
    const char* name;
    std::optional<std::string> FakeSource::*slot;
  } cases[] = {{"events", &FakeSource::fail_events},
               {"samples", &FakeSource::fail_samples},
               {"snapshot", &FakeSource::fail_snapshot}};
  for (const auto& c : cases) {
    FakeSource source;
    // Samples are read only for dropboxes named by events; without this event the "samples" case
    // would have nothing to fail on.
    source.events = {{"d1", "n1"}};
    // The key "" holds the snapshot served when no estate is asked for. With 100 communities a
    // successful estate build would leave a cache entry, which gives the has_entry check below its
    // meaning.
    source.snapshots[""] = test::snapshot_text(snapshot(100));
    source.*c.slot = "BackendUnavailable { reason: \"gone\" }";
    auto r = build_graph_payload(&source, cache, request("estate"));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), (GraphBuildError{GraphBuildError::Kind::Storage, "BackendUnavailable { reason: \"gone\" }"}))
        << c.name;
    EXPECT_FALSE(cache.has_entry()) << c.name;
  }
}

TEST(GraphBuilder, MetricOverlay) {
  FakeSource source;
  // d2 appears twice and before d1, yet the queries below show each id once and in ascending
  // order. A dropbox without samples is still queried.
  source.events = {{"d2", "x"}, {"d1", "y"}, {"d2", "z"}, {"nosamples", ""}};
  // Arguments are signal, value, time in seconds, estate. For e1 the flag has 1.0 and 7.0 at times
  // 50 and 10 here, plus 2.0 at time 50 from d2: three samples counted, and the newest time wins.
  // "not.overlay" is dropped although it is the newest of them all.
  source.samples["d1"] = {sample("anomaly.flag", 1.0, 50, "e1"), sample("anomaly.flag", 7.0, 10, "e1"),
                          sample("nmf.factor", 0.5, 20), sample("not.overlay", 9.0, 99, "e1")};
  source.samples["d2"] = {sample("anomaly.flag", 2.0, 50, "e1"), sample("centrality.score", 3.0, 60, "e0")};
  GraphCache cache;
  auto p = build(source, cache, request());
  EXPECT_EQ(source.queried_dropboxes, (std::vector<std::string>{"d1", "d2", "nosamples"}));
  EXPECT_EQ(source.queried_limits, (std::vector<std::size_t>{2000, 2000, 2000}));
  // Rows come in estate order, and the last field is the number of samples behind the row. The
  // sample given no estate lands under "unknown".
  EXPECT_EQ(p.analytics, (std::vector<GraphAnalyticPayload>{
                             {"e0", "centrality.score", 3.0, "1970-01-01T00:01:00.000Z", 1},
                             // equal times: the sample of the lower dropbox id stays
                             {"e1", "anomaly.flag", 1.0, "1970-01-01T00:00:50.000Z", 3},
                             {"unknown", "nmf.factor", 0.5, "1970-01-01T00:00:20.000Z", 1},
                         }));

  // A filter keeps only its estate; "unknown" is an estate like any other.
  auto e1 = build(source, cache, request(std::nullopt, std::nullopt, "e1"));
  ASSERT_EQ(e1.analytics.size(), 1u);
  EXPECT_EQ(e1.analytics[0].signal, "anomaly.flag");
  EXPECT_EQ(e1.estate, "e1");
  auto unknown = build(source, cache, request(std::nullopt, std::nullopt, "unknown"));
  ASSERT_EQ(unknown.analytics.size(), 1u);
  EXPECT_EQ(unknown.analytics[0].signal, "nmf.factor");
}

TEST(GraphBuilder, AtMostTwoHundredDropboxes) {
  FakeSource source;
  // Ids are pushed in falling order, d249 first, so getting d000 to d199 shows that sorting
  // happens before the cut at 200.
  for (int i = 0; i < 250; ++i) source.events.push_back({fmt::format("d{:03}", 249 - i), ""});
  GraphCache cache;
  build(source, cache, request());
  ASSERT_EQ(source.queried_dropboxes.size(), 200u);
  EXPECT_EQ(source.queried_dropboxes.front(), "d000");
  EXPECT_EQ(source.queried_dropboxes.back(), "d199");
}

TEST(GraphBuilder, NoEventsNoOverlay) {
  FakeSource source;
  // The sample would yield five placeholders if d1 were queried, but no event names d1.
  source.samples["d1"] = {sample("community.assignment", 5, 1)};
  GraphCache cache;
  auto p = build(source, cache, request());
  EXPECT_TRUE(source.queried_dropboxes.empty());
  EXPECT_TRUE(p.analytics.empty());
  EXPECT_TRUE(p.communities.empty());
}

TEST(GraphBuilder, PlaceholderCommunities) {
  // Rounding goes to the nearest integer with halves upwards: 2.5 gives 3, where rounding to even
  // would give 2. Negative values and NaN give no communities, and a single estate stops at 10000.
  struct Case {
    double value;
    std::size_t count;
  } cases[] = {{2.5, 3}, {2.49, 2}, {-4, 0}, {1e9, 10000}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    FakeSource source;
    source.events = {{"d", ""}};
    source.samples["d"] = {sample("community.assignment", c.value, 1, "e")};
    GraphCache cache;
    auto p = build(source, cache, request());
    EXPECT_EQ(p.communities.size(), c.count) << c.value;
  }
  // Ids run on across estates, in estate order.
  FakeSource source;
  source.events = {{"d", ""}};
  source.samples["d"] = {sample("community.assignment", 2, 1, "b"), sample("community.assignment", 1, 1, "a")};
  GraphCache cache;
  auto p = build(source, cache, request());
  ASSERT_EQ(p.communities.size(), 3u);
  for (std::size_t i = 0; i < p.communities.size(); ++i) {
    // Two for b and one for a make ids 0, 1 and 2. Comparing with an otherwise default payload
    // shows that a placeholder carries nothing but its id.
    GraphCommunityPayload expected;
    expected.id = static_cast<std::int64_t>(i);
    EXPECT_EQ(p.communities[i], expected) << i;
  }
}

TEST(GraphBuilder, StoredCommunitiesReplacePlaceholdersOnlyWhenPresent) {
  FakeSource source;
  source.events = {{"d", ""}};
  source.samples["d"] = {sample("community.assignment", 4, 1, "e")};
  // snapshot(0) has an empty list, so the reset is what makes it absent. Absent leaves the four
  // placeholders in place; empty replaces them with nothing.
  auto absent = snapshot(0);
  absent.communities.reset();
  source.snapshots[""] = test::snapshot_text(absent);
  GraphCache cache;
  EXPECT_EQ(build(source, cache, request("full")).communities.size(), 4u);

  source.snapshots[""] = test::snapshot_text(snapshot(0));  // an empty list
  EXPECT_TRUE(build(source, cache, request("full")).communities.empty());
}

TEST(GraphBuilder, UnusableSnapshotsArePending) {
  auto pending_snapshot = snapshot(3);
  pending_snapshot.structure_pending = true;
  // Three ways to be unusable: text that is not JSON, a snapshot that itself says its structure is
  // pending, and a version that is not an integer. None of them is an error to the caller; the
  // build succeeds with a pending payload.
  const std::string texts[] = {"{not json", test::snapshot_text(pending_snapshot), R"({"topologyVersion":1.5})"};
  for (const auto& text : texts) {
    FakeSource source;
    source.snapshots[""] = text;
    GraphCache cache;
    auto p = build(source, cache, request("estate"));
    EXPECT_TRUE(p.structure_pending) << text;
    EXPECT_EQ(p.pending, std::vector<std::string>{std::string(kPendingText)}) << text;
    EXPECT_EQ(p.view_level, "full") << text;
    EXPECT_TRUE(p.ids.empty()) << text;
    EXPECT_EQ(p.topology_version, 2);
    EXPECT_EQ(p.generated_ts, std::nullopt);
  }
}

TEST(GraphBuilder, AdoptedSnapshot) {
  FakeSource source;
  auto s = snapshot(3, std::nullopt);
  // Differs from the 0 reported when there is no snapshot, so the check below proves the value was
  // taken from the stored text.
  s.coordinate_frame_version = 7;
  source.snapshots[""] = test::snapshot_text(s);
  GraphCache cache;
  auto p = build(source, cache, request("estate"));
  EXPECT_FALSE(p.structure_pending);
  EXPECT_TRUE(p.pending.empty());
  EXPECT_EQ(p.topology_version, 2);
  EXPECT_EQ(p.view_level, "full");  // no version: treated as 2, which only knows "full"
  EXPECT_EQ(p.coordinate_frame_version, 7);
  EXPECT_EQ(p.generated_ts, "2024-05-01T00:00:00.000Z");
  EXPECT_EQ(p.ids, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(p.total_node_count, 3u);
  EXPECT_EQ(p.total_edge_count, 2u);
  EXPECT_EQ(p.communities.size(), 3u);
}

TEST(GraphBuilder, LevelNormalisation) {
  // An unusable snapshot, version 2 or an absent level gives "full". Otherwise "local" and
  // "community" hold with the focus "k" and fall back to "estate" without one; for "local" an
  // empty focus counts as none. Matching is case-sensitive, and unknown or empty level text also
  // becomes "estate".
  struct Case {
    bool usable;
    std::int64_t version;
    std::optional<std::string> level, focus;
    const char* expected;
  } cases[] = {
      {false, 3, "estate", std::nullopt, "full"},
      {true, 3, std::nullopt, std::nullopt, "full"},
      {true, 2, "estate", std::nullopt, "full"},
      {true, 3, "full", std::nullopt, "full"},
      {true, 3, "estate", std::nullopt, "estate"},
      {true, 3, "local", std::nullopt, "estate"},
      {true, 3, "local", "", "estate"},
      {true, 3, "local", "k", "local"},
      {true, 3, "community", "k", "community"},
      {true, 3, "community", std::nullopt, "estate"},
      {true, 3, "LOCAL", "k", "estate"},
      {true, 3, "", std::nullopt, "estate"},
      {true, 3, "galaxy", std::nullopt, "estate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_level(c.usable, c.version, c.level, c.focus), c.expected)
        << c.level.value_or("<none>") << " focus " << c.focus.value_or("<none>") << " v" << c.version;
  }
}

TEST(GraphBuilder, EstateAllEmptyAndNoneAreTheSame) {
  FakeSource source;
  source.snapshots[""] = test::snapshot_text(snapshot(3));
  // A different community count makes it visible which snapshot was served. "All" is an estate
  // name of its own because the "all" alias is matched by case.
  source.snapshots["All"] = test::snapshot_text(snapshot(1));
  GraphCache cache;
  auto none = json(build(source, cache, request("estate")));
  auto empty = json(build(source, cache, request("estate", std::nullopt, "")));
  auto all = json(build(source, cache, request("estate", std::nullopt, "all")));
  EXPECT_EQ(none, empty);
  EXPECT_EQ(none, all);
  auto capital = build(source, cache, request("estate", std::nullopt, "All"));
  EXPECT_EQ(capital.communities.size(), 1u);
  EXPECT_EQ(capital.estate, "All");
  // Both "" and "all" reach the source as no filter, not as text.
  EXPECT_EQ(source.snapshot_filters,
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt, "All"}));
}

TEST(GraphBuilder, ProjectionFromNinetySevenCommunities) {
  // 96 is the largest count shown unfolded. At 97, the 95 largest stay and the other two merge
  // into the catch-all, which again makes 96 entries.
  for (int count : {96, 97}) {
    FakeSource source;
    source.snapshots[""] = test::snapshot_text(snapshot(count));
    GraphCache cache;
    auto p = build(source, cache, request("estate"));
    if (count == 96) {
      EXPECT_EQ(p.communities.size(), 96u);
      EXPECT_FALSE(p.lod_truncated);
      EXPECT_FALSE(cache.has_entry());
    } else {
      ASSERT_EQ(p.communities.size(), 96u);
      EXPECT_EQ(p.communities.back().stable_key, "__other__");
      EXPECT_EQ(p.communities.back().label, "Dededi Fields");
      EXPECT_TRUE(p.lod_truncated);
      EXPECT_TRUE(cache.has_entry());
      // c095-c096 joined two folded communities: gone; c000-c001 stays.
      EXPECT_EQ(p.bridges, (std::vector<GraphBridgePayload>{test::bridge("community", "c000", "c001")}));
    }
  }
}

TEST(GraphBuilder, CommunityAndSliceFoci) {
  FakeSource source;
  source.snapshots[""] = test::snapshot_text(snapshot(97));
  GraphCache cache;
  auto other = build(source, cache, request("community", "__other__"));
  ASSERT_EQ(other.communities.size(), 1u);
  EXPECT_EQ(other.communities[0].stable_key, "__other__");
  // The tail is c095 and c096, one per slice. Slice keys count from 0 and labels from 1, so
  // "Dededi Field 2" is __other__:slice:1.
  ASSERT_EQ(other.folds.size(), 2u);
  EXPECT_EQ(other.folds[0].label, "Dededi Field 1");
  EXPECT_EQ(other.folds[1].label, "Dededi Field 2");

  auto slice = build(source, cache, request("local", "__other__:slice:1"));
  EXPECT_EQ(slice.ids, std::vector<std::string>{"n3"});  // n3 belongs to c096, the second slice
  EXPECT_EQ(slice.focus_key, "__other__:slice:1");
  EXPECT_EQ(slice.view_level, "local");

  // A full view asked with the catch-all as focus still takes the projection.
  auto full = build(source, cache, request("full", "__other__"));
  // All 97 are listed: the projection does not shorten the community list of a full view.
  EXPECT_EQ(full.communities.size(), 97u);
}

TEST(GraphBuilder, CacheHitAndInvalidation) {
  FakeSource source;
  const auto text = test::snapshot_text(snapshot(100));
  source.snapshots[""] = text;
  // The same text under two filters, so that a miss between them can come only from the filter
  // being part of the cache key.
  source.snapshots["e"] = text;
  GraphCache cache;

  auto first = json(build(source, cache, request("estate")));
  // Entries are compared by identity below, because a recomputed projection gives the same bytes
  // as a cached one and the JSON could not tell them apart.
  auto entry = cache.lookup(std::nullopt, text);
  ASSERT_NE(entry, nullptr);

  // Same snapshot, same filter: the cached projection is used, the entry stays.
  auto second = json(build(source, cache, request("estate")));
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.lookup(std::nullopt, text), entry);

  // A level that wants no projection leaves the entry alone.
  build(source, cache, request("full"));
  EXPECT_EQ(cache.lookup(std::nullopt, text), entry);

  // Another filter replaces the entry; coming back recomputes.
  build(source, cache, request("estate", std::nullopt, "e"));
  EXPECT_EQ(cache.lookup(std::nullopt, text), nullptr);
  EXPECT_NE(cache.lookup(std::string("e"), text), nullptr);
  auto back = json(build(source, cache, request("estate")));
  EXPECT_EQ(back, first);
  auto recomputed = cache.lookup(std::nullopt, text);
  ASSERT_NE(recomputed, nullptr);
  EXPECT_NE(recomputed, entry);

  // Any change of the stored text misses.
  auto changed = snapshot(100);
  // Only the timestamp changes while version and structure stay the same, so the key must be the
  // text itself and not the topology version.
  changed.generated_ts = "2024-05-02T00:00:00.000Z";
  source.snapshots[""] = test::snapshot_text(changed);
  auto fresh = build(source, cache, request("estate"));
  EXPECT_EQ(fresh.generated_ts, "2024-05-02T00:00:00.000Z");
  EXPECT_EQ(cache.lookup(std::nullopt, text), nullptr);
  EXPECT_NE(cache.lookup(std::nullopt, source.snapshots[""]), nullptr);
}

TEST(GraphBuilder, ReadSnapshotIsRememberedApartFromTheEntry) {
  FakeSource source;
  const auto text = test::snapshot_text(snapshot(3));
  source.snapshots[""] = text;
  GraphCache cache;
  auto first = json(build(source, cache, request("full")));
  // A full view without a focus wants no projection, so no entry appears, yet the parsed snapshot
  // is kept and can be found by its text.
  EXPECT_FALSE(cache.has_entry());
  auto read = cache.read_before(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read->text, text);
  EXPECT_EQ(json(build(source, cache, request("full"))), first);
  EXPECT_EQ(cache.read_before(text)->snapshot, read->snapshot);  // not read again

  // An unreadable text is not remembered, and the last good one stays.
  source.snapshots[""] = "{oops";
  EXPECT_TRUE(build(source, cache, request("full")).structure_pending);
  EXPECT_EQ(cache.read_before(text)->snapshot, read->snapshot);
  EXPECT_FALSE(cache.read_before("{oops").has_value());
}

TEST(GraphBuilder, DeterministicBytes) {
  FakeSource source;
  // With 120 communities, 25 are folded. The optional fields set below bring coordinates, codes,
  // tombstones and edge times into the compared bytes.
  auto s = snapshot(120);
  s.nodes[0].x = 0.5;
  s.nodes[0].y = -0.25;
  s.nodes[0].z = 1.0;
  s.nodes[0].udc_code = "510";
  s.nodes[1].tombstoned_ts = "2024-01-01T00:00:00.000Z";
  s.edges[0].created_ts = "2024-01-01T00:00:00.000Z";
  source.snapshots[""] = test::snapshot_text(s);
  source.events = {{"d", "n1"}, {"d", "n3"}};
  source.samples["d"] = {sample("anomaly.flag", 1, 5, "e")};
  for (const char* level : {"full", "estate", "local", "community"}) {
    GraphCache cold_a;
    // "local" focuses on c000, a community that is kept, while the others name the catch-all, so
    // both plain and folded paths are compared.
    auto req = request(level, std::string(level) == "local" ? "c000" : "__other__");
    auto a = json(build(source, cold_a, req));  // miss
    auto b = json(build(source, cold_a, req));  // hit where a projection is wanted
    // A second empty cache shows that the bytes do not depend on what an earlier build left
    // behind.
    GraphCache cold_b;
    auto c = json(build(source, cold_b, req));
    EXPECT_EQ(a, b) << level;
    EXPECT_EQ(a, c) << level;
  }
}

TEST(GraphBuilder, OversizedSnapshotIsPendingNotACrash) {
  FakeSource source;
  source.snapshots[""] = test::snapshot_text(snapshot(100));
  GraphCache cache;
  GraphBuildOptions options;
  // Each limit is tripped alone, with the options reset in between: the text is longer than 64
  // bytes, its 3 nodes exceed 2, and its 100 communities exceed 50 records.
  options.snapshot_limits.max_bytes = 64;
  auto p = build(source, cache, request("estate"), options);
  EXPECT_TRUE(p.structure_pending);
  options = GraphBuildOptions{};
  options.snapshot_limits.max_nodes = 2;
  EXPECT_TRUE(build(source, cache, request("estate"), options).structure_pending);
  options = GraphBuildOptions{};
  options.snapshot_limits.max_records = 50;
  EXPECT_TRUE(build(source, cache, request("estate"), options).structure_pending);
}

TEST(GraphBuilder, RunawayFullViewIsCut) {
  FakeSource source;
  auto s = snapshot(3);
  // 50 nodes on top of the 3 from snapshot() make 53. The cut leaves 10 ids, but the total still
  // reports the stored 53, so a reader can see how much is left out.
  for (int i = 0; i < 50; ++i) s.nodes.push_back(test::node(fmt::format("m{:02}", i)));
  source.snapshots[""] = test::snapshot_text(s);
  GraphCache cache;
  GraphBuildOptions options;
  options.view_limits.full_nodes = 10;
  auto p = build(source, cache, request("full"), options);
  EXPECT_EQ(p.ids.size(), 10u);
  EXPECT_TRUE(p.lod_truncated);
  EXPECT_EQ(p.total_node_count, 53u);
}

TEST(GraphBuilder, PlaceholdersAreCappedAcrossEstates) {
  FakeSource source;
  source.events = {{"d", ""}};
  // Each of the 30 estates is first held to 10000, which would still make 300000. A second cap
  // across estates stops at 100000, so the last id is 99999.
  for (int i = 0; i < 30; ++i) source.samples["d"].push_back(sample("community.assignment", 1e9, 1, fmt::format("e{}", i)));
  GraphCache cache;
  auto p = build(source, cache, request());
  EXPECT_EQ(p.communities.size(), 100000u);
  EXPECT_EQ(p.communities.back().id, 99999);
}

}  // namespace
}  // namespace tolv_mgr
