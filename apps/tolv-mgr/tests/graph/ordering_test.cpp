/*
 * Pins down the comparisons that decide which graph records come first, and the conversions from
 * stored records to payload rows. The larger tests are tables of pairs in which the first record
 * must sort before the second. Each pair is compared both ways, because a comparison that holds in
 * both directions breaks sorting. Many rows give the second record the better values in later
 * criteria, so rules applied in the wrong order show up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "graph/ordering.hpp"

#include <RazozuzAre/lattice.hpp>

namespace tolv_mgr {
namespace {

using test::community;
using test::edge;

TEST(GraphOrdering, FloatTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Listed from lowest to highest. The built-in < is false for every comparison with a nan and
  // treats the two zeros as equal, so it could not give this order; here the sign places a nan at
  // one end or the other.
  const double ascending[] = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_total(ascending[i], ascending[i + 1]), 0) << "position " << i;
    EXPECT_GT(compare_total(ascending[i + 1], ascending[i]), 0) << "position " << i;
  }
  EXPECT_EQ(compare_total(0.5, 0.5), 0);
}

TEST(GraphOrdering, CommunitiesBySpaceThenKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Absent, infinite and nan coordinates count as 0, so "z" without an x goes before "a" at 0.1.
  // Keys compare as text: community:12 precedes community:3 because '1' is below '3', and "b"
  // precedes community:7 because 'b' is below 'c'.
  struct Case {
    const char* name;
    GraphCommunityPayload first;
    GraphCommunityPayload second;
  } cases[] = {
      {"smaller x first", community(1, 1, "a", 0.25), community(2, 1, "b", 0.5)},
      {"absent x is 0", community(1, 1, "z", std::nullopt), community(2, 1, "a", 0.1)},
      {"infinite x is 0", community(1, 1, "a", inf), community(2, 1, "b", 0.1)},
      {"nan x is 0", community(1, 1, "a", nan), community(2, 1, "b", 0.1)},
      {"-0.0 before +0.0", community(1, 1, "z", -0.0), community(2, 1, "a", 0.0)},
      {"then y", community(1, 1, "z", 1.0, -3.0), community(2, 1, "a", 1.0, 2.0)},
      {"then key: community:12 before community:3", community(12, 1), community(3, 1)},
      {"stable key b before community:7", community(1, 1, "b"), community(7, 1)},
      {"prefix first", community(1, 1, "ab"), community(2, 1, "abc")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(compare_communities(c.first, c.second)) << c.name;
    EXPECT_FALSE(compare_communities(c.second, c.first)) << c.name;
  }
  // The same place and the same key make a tie, even with different ids and sizes, so the
  // comparison must be false.
  EXPECT_FALSE(compare_communities(community(1, 5, "k", 1.0), community(2, 9, "k", 1.0)));
}

TEST(GraphOrdering, EdgesByImportance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The type group outranks the weight: a tunnel at 0.1 goes before a kgFact at 9. Type names are
  // case-sensitive, so "Tunnel" lands in the last group, behind association. Types within that
  // last group are told apart by name only after source and target tie.
  struct Case {
    const char* name;
    GraphEdgePayload first;
    GraphEdgePayload second;
    // The set holds views and not strings. Here they point at literals; elsewhere the strings must
    // outlive the set.
    std::unordered_set<std::string_view> reps;
  } cases[] = {
      {"tunnel before heavier kgFact", edge("a", "b", "tunnel", 0.1), edge("a", "b", "kgFact", 9), {}},
      {"kgFact before association", edge("z", "z", "kgFact", 0), edge("a", "a", "association", 9), {}},
      {"association before other", edge("z", "z", "association", 0), edge("a", "a", "nmf_bond", 9), {}},
      {"Tunnel is an other type", edge("z", "z", "association", 0), edge("a", "a", "Tunnel", 9), {}},
      {"representative touch first", edge("z", "r", "association", 1), edge("a", "b", "association", 1),
       {"r"}},
      {"heavier first", edge("z", "z", "tunnel", 2), edge("a", "a", "tunnel", 1), {}},
      {"nan above every finite weight", edge("z", "z", "tunnel", nan), edge("a", "a", "tunnel", 1e300), {}},
      {"then source", edge("a", "z", "tunnel", 1), edge("b", "a", "tunnel", 1), {}},
      {"then target", edge("a", "a", "tunnel", 1), edge("a", "ab", "tunnel", 1), {}},
      {"then type", edge("a", "a", "lattice", 1), edge("a", "a", "nmf_bond", 1), {}},
  };
  for (const auto& c : cases) {
    // The comparison takes positions in the list. The expected winner is put at position 1, so the
    // fallback to positions cannot make a case pass by accident.
    std::vector<GraphEdgePayload> list{c.second, c.first};
    EXPECT_TRUE(compare_edges(list, c.reps, 1, 0)) << c.name;
    EXPECT_FALSE(compare_edges(list, c.reps, 0, 1)) << c.name;
  }
  // Equal records fall back to their positions.
  std::vector<GraphEdgePayload> same{edge("a", "b"), edge("a", "b")};
  EXPECT_TRUE(compare_edges(same, {}, 0, 1));
  EXPECT_FALSE(compare_edges(same, {}, 1, 0));
  // An element never goes before itself; sorting algorithms rely on this.
  EXPECT_FALSE(compare_edges(same, {}, 0, 0));
}

TEST(GraphOrdering, NodesForTheCut) {
  auto n = [](std::string id, bool rep, double c) {
    GraphNodePayload p;
    p.id = std::move(id);
    p.representative = rep;
    p.centrality = c;
    return p;
  };
  // A representative wins even with centrality 0 against 9. After that the higher centrality wins,
  // and then the smaller id.
  EXPECT_TRUE(compare_nodes(n("z", true, 0), n("a", false, 9)));
  EXPECT_TRUE(compare_nodes(n("z", false, 2), n("a", false, 1)));
  EXPECT_TRUE(compare_nodes(n("a", false, 1), n("ab", false, 1)));
  EXPECT_FALSE(compare_nodes(n("a", false, 1), n("a", false, 1)));
}

TEST(GraphOrdering, TypeCodes) {
  // Names are matched exactly. Unknown, empty and differently cased names all get 0, the same code
  // as tunnel, so a code cannot be turned back into a name. This differs from the edge ordering,
  // where unknown types come last.
  struct Case {
    const char* type;
    int code;
  } cases[] = {{"association", 2}, {"kgFact", 1}, {"nmf_bond", 3}, {"tunnel", 0}, {"lattice", 0}, {"", 0},
               {"KgFact", 0}};
  for (const auto& c : cases) EXPECT_EQ(edge_type_code(c.type), c.code) << c.type;
}

TEST(GraphOrdering, CodeAndLabelOfStoredRows) {
  // Missing, empty and "000" all end as no code, while "006.6" passes through unchanged. Community
  // rows and fold rows are held to the same rule.
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> code;
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"000", std::nullopt}, {"006.6", "006.6"}};
  for (const auto& c : cases) {
    OvraCommunityDescriptor d;
    d.id = 4;
    d.size = 9;
    d.dominant_udc_code = c.stored;
    d.stable_key = "k";
    d.fold_count = 3;
    d.representative_ids = std::vector<std::string>{"n1"};
    auto row = community_row(d);
    EXPECT_EQ(row.code, c.code) << c.stored.value_or("<none>");
    // The label is the lattice's, and only for a kept code.
    EXPECT_EQ(row.label, c.code ? lattice::fdc_label(*c.code) : std::nullopt);
    EXPECT_EQ(row.id, 4);
    EXPECT_EQ(row.size, 9);
    EXPECT_EQ(row.fold_count, 3);
    EXPECT_EQ(row.representative_ids, d.representative_ids);

    OvraFoldDescriptor f;
    f.stable_key = "f";
    f.community_key = "k";
    f.dominant_udc_code = c.stored;
    f.x = 0.5;
    EXPECT_EQ(fold_row(f).code, c.code);
    EXPECT_EQ(fold_row(f).x, 0.5);
  }
}

TEST(GraphOrdering, BridgeAndAnalyticRows) {
  std::map<BridgeKey, BridgeTotal> bridges;
  // Inserted in reverse on purpose: the rows are expected in key order, the order in which a
  // std::map is walked. The level is not part of the key; it is passed in and set on each row.
  bridges[{"b", "a", "tunnel"}] = {1.5, 2};
  bridges[{"a", "b", "kgFact"}] = {0.5, 1};
  auto rows = bridge_rows(bridges, "fold");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (GraphBridgePayload{"fold", "a", "b", "kgFact", 0.5, 1}));
  EXPECT_EQ(rows[1], (GraphBridgePayload{"fold", "b", "a", "tunnel", 1.5, 2}));

  std::vector<AnalyticKey> keys{{"e", "anomaly.flag"}, {"e", "nmf.factor"}};
  std::map<AnalyticKey, LatestSample> latest{{keys[0], {1.0, 0.0625}}, {keys[1], {2.0, 86400.0}}};
  // The second key has no count. Its row is still expected, with a sample count of 0.
  std::map<AnalyticKey, std::int64_t> counts{{keys[0], 3}};
  auto analytics = analytics_rows(keys, latest, counts);
  ASSERT_EQ(analytics.size(), 2u);
  // The stored pair is a value and a time in seconds. 0.0625 s is 62.5 ms and appears as .063, so
  // the time is rounded and not cut; 86400 s is exactly one day.
  EXPECT_EQ(analytics[0], (GraphAnalyticPayload{"e", "anomaly.flag", 1.0, "1970-01-01T00:00:00.063Z", 3}));
  EXPECT_EQ(analytics[1], (GraphAnalyticPayload{"e", "nmf.factor", 2.0, "1970-01-02T00:00:00.000Z", 0}));
}

}  // namespace
}  // namespace tolv_mgr
