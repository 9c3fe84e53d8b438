/*
 * Checks build_view, which picks the nodes, edges, communities, folds, bridges and recent activity
 * to send for a level and an optional focus. Tests adjust a SmallGraph, wrap it with graph() and
 * compare the resulting view, including its order and the lod_truncated flag. Where communities
 * are folded into the catch-all "__other__", project_communities runs first and its result is
 * passed in by pointer. Nodes and edges in a view are pointers, so they are read while the
 * SmallGraph still stands unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixtures.hpp"
#include "graph/communities.hpp"
#include "graph/view.hpp"

namespace tolv_mgr {
namespace {

using test::bridge;
using test::community;
using test::edge;
using test::node;

// Sets the two keys and leaves the other fields at their defaults.
GraphFoldPayload fold(std::string key, std::string community_key) {
  GraphFoldPayload f;
  f.stable_key = std::move(key);
  f.community_key = std::move(community_key);
  return f;
}

// Two communities "A" and "B"; A has folds "A/1" and "A/2".
struct SmallGraph {
  std::vector<GraphNodePayload> nodes{node("a1", "A", "A/1"), node("a2", "A", "A/2"), node("a3", "A", "A/1"),
                                      node("b1", "B", "B/1")};
  // One edge per situation: two inside A that cross its folds, one from A to B, and one whose far
  // end has no node.
  std::vector<GraphEdgePayload> edges{edge("a1", "a2"), edge("a2", "a3"), edge("a1", "b1"),
                                      edge("a3", "ghost")};
  std::vector<GraphCommunityPayload> communities{community(1, 3, "A"), community(2, 1, "B")};
  std::vector<GraphFoldPayload> folds{fold("A/1", "A"), fold("A/2", "A"), fold("B/1", "B")};
  // One bridge between communities, one between two folds of A, and one between folds of different
  // communities.
  std::vector<GraphBridgePayload> bridges{bridge("community", "A", "B"), bridge("fold", "A/1", "A/2"),
                                          bridge("fold", "A/1", "B/1")};
  std::vector<GraphEvent> events;

  // A null projection means that no communities are folded away. A projection passed here has to
  // outlive the use of the returned graph.
  WorkingGraph graph(std::string_view level, std::optional<std::string_view> focus = std::nullopt,
                     const CommunityProjection* p = nullptr) const {
    return WorkingGraph{nodes, edges, communities, folds, bridges, events, level, focus, p};
  }
};

// Keeps the order of the view, so comparisons also check the ranking.
std::vector<std::string> ids_of(const GraphView& v) {
  std::vector<std::string> out;
  for (const auto* n : v.nodes) out.push_back(n->id);
  return out;
}

// Nothing is filtered while the node count is within the limit: even the edge to the missing
// "ghost" stays.
TEST(GraphView, FullSendsEverything) {
  SmallGraph g;
  auto v = build_view(g.graph("full"));
  EXPECT_EQ(ids_of(v), (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
  EXPECT_EQ(v.edges.size(), 4u);
  EXPECT_EQ(v.communities, g.communities);
  EXPECT_EQ(v.folds, g.folds);
  EXPECT_EQ(v.bridges, g.bridges);
  EXPECT_FALSE(v.lod_truncated);
  EXPECT_TRUE(v.activity.empty());
}

TEST(GraphView, FullCutsOnlyARunawaySnapshot) {
  SmallGraph g;
  // The last node becomes a representative, so it must overtake the others when only two places
  // are left. The second place goes to a1, the smallest id among the rest. Once nodes are cut,
  // edges need both ends among the kept ones.
  g.nodes[3].representative = true;
  ViewLimits limits;
  limits.full_nodes = 2;
  auto v = build_view(g.graph("full"), limits);
  EXPECT_EQ(ids_of(v), (std::vector<std::string>{"b1", "a1"}));
  EXPECT_EQ(v.edges.size(), 1u);  // a1-b1
  EXPECT_TRUE(v.lod_truncated);
}

// Only bridges of level "community" belong here, so one of the three remains.
TEST(GraphView, EstateWithoutProjection) {
  SmallGraph g;
  auto v = build_view(g.graph("estate"));
  EXPECT_TRUE(v.nodes.empty());
  EXPECT_TRUE(v.edges.empty());
  EXPECT_TRUE(v.folds.empty());
  EXPECT_EQ(v.communities, g.communities);
  EXPECT_EQ(v.bridges, (std::vector<GraphBridgePayload>{bridge("community", "A", "B")}));
  EXPECT_FALSE(v.lod_truncated);
}

// Folded ends are renamed to "__other__", then bridges with the same ends and type are summed. The
// tunnels c001-c097 (weight 1, count 2) and c098-c001 (weight 2, count 3) become one with weight 3
// and count 5, whichever way round they were written. The kgFact bridge stays apart because its
// type differs.
TEST(GraphView, EstateWithProjectionMergesBridges) {
  SmallGraph g;
  g.communities = test::ranked_communities(100);  // keeps c000..c094, folds c095..c099
  g.bridges = {
      bridge("community", "c095", "c096", "tunnel", 1, 1),  // both folded: dropped
      bridge("community", "c001", "c097", "tunnel", 1, 2),  // kept to folded: to __other__
      bridge("community", "c098", "c001", "tunnel", 2, 3),  // summed with the one above
      bridge("community", "c001", "c097", "kgFact", 1, 1),
      bridge("community", "c002", "c001", "tunnel", 1, 1),  // both kept: ends ordered
      bridge("fold", "c001", "c002", "tunnel", 1, 1),       // not a community bridge
  };
  auto p = project_communities(g.communities, g.bridges);
  auto v = build_view(g.graph("estate", std::nullopt, &p));
  // The 95 kept communities plus the catch-all, which comes last. Folding communities away counts
  // as truncation.
  ASSERT_EQ(v.communities.size(), 96u);
  EXPECT_EQ(v.communities.back(), p.other);
  EXPECT_TRUE(v.lod_truncated);
  // Ends are in text order, where "_" sorts before "c", so the catch-all is the source.
  EXPECT_EQ(v.bridges, (std::vector<GraphBridgePayload>{
                           bridge("community", "__other__", "c001", "kgFact", 1, 1),
                           bridge("community", "__other__", "c001", "tunnel", 3, 5),
                           bridge("community", "c001", "c002", "tunnel", 1, 1),
                       }));
}

// The focus may be a community key or a fold key. For fold A/1 both edges inside A disappear,
// since each has a2 of the other fold as an end, but the parent community is still sent. Leaving
// out what lies beyond the focus does not set lod_truncated.
TEST(GraphView, LocalByCommunityAndByFold) {
  SmallGraph g;
  auto v = build_view(g.graph("local", "A"));
  EXPECT_EQ(ids_of(v), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(v.edges.size(), 2u);
  EXPECT_EQ(v.communities, (std::vector<GraphCommunityPayload>{g.communities[0]}));
  EXPECT_EQ(v.folds, (std::vector<GraphFoldPayload>{g.folds[0], g.folds[1]}));
  EXPECT_TRUE(v.bridges.empty());
  EXPECT_TRUE(v.activity.empty());

  auto f = build_view(g.graph("local", "A/1"));
  EXPECT_EQ(ids_of(f), (std::vector<std::string>{"a1", "a3"}));
  EXPECT_TRUE(f.edges.empty());
  EXPECT_EQ(f.communities, (std::vector<GraphCommunityPayload>{g.communities[0]}));
  EXPECT_EQ(f.folds, (std::vector<GraphFoldPayload>{g.folds[0]}));
  EXPECT_FALSE(f.lod_truncated);
}

TEST(GraphView, LocalCutsToTwoThousandNodes) {
  SmallGraph g;
  g.nodes.clear();
  g.edges.clear();
  for (int i = 0; i < 2001; ++i) {
    // Adding 10000 gives each id five digits, so text order equals number order.
    auto n = node("n" + std::to_string(10000 + i), "A");
    n.centrality = (i % 7) * 0.1;
    g.nodes.push_back(n);
    if (i > 0) g.edges.push_back(edge("n" + std::to_string(10000 + i - 1), n.id));
  }
  g.nodes[2000].representative = true;
  // One more node with centrality zero. It has to survive, because among equals the smaller id
  // wins.
  g.nodes[5].centrality = 0.0;
  auto v = build_view(g.graph("local", "A"));
  ASSERT_EQ(v.nodes.size(), 2000u);
  EXPECT_EQ(v.nodes[0]->id, "n12000");  // the representative leads
  EXPECT_TRUE(v.lod_truncated);
  std::set<std::string> kept;
  for (const auto* n : v.nodes) kept.insert(n->id);
  // The dropped node is the least central with the greatest id among the zero-centrality ones.
  EXPECT_FALSE(kept.contains("n11995"));
  for (const auto* e : v.edges) {
    EXPECT_TRUE(kept.contains(e->source) && kept.contains(e->target)) << e->source << "-" << e->target;
  }
  // The chain has 2000 edges, and dropping n11995 removes the two that touch it.
  EXPECT_EQ(v.edges.size(), 1998u);
}

// One edge over the limit, all parallel between two nodes, so the flag can only come from the edge
// reduction.
TEST(GraphView, LocalReducesOverTwelveThousandEdges) {
  SmallGraph g;
  g.nodes = {node("p", "A"), node("q", "A")};
  g.edges.clear();
  for (int i = 0; i < 12001; ++i) g.edges.push_back(edge("p", "q", "tunnel", i));
  auto v = build_view(g.graph("local", "A"));
  ASSERT_EQ(v.edges.size(), 12000u);
  EXPECT_EQ(v.edges[0]->weight, 12000.0);  // the forest edge: the heaviest
  EXPECT_TRUE(v.lod_truncated);
}

// Of 97 communities the first 95 are kept, so slice 0 stands for c095 and slice 1 for c096. Node
// x4 has no key and reaches the slice through community id 96.
TEST(GraphView, LocalOnASliceOfTheCatchAll) {
  SmallGraph g;
  g.communities = test::ranked_communities(97);
  g.nodes = {node("x1", "c095"), node("x2", "c096"), node("x3", "c001")};
  g.nodes.push_back(node("x4"));
  g.nodes.back().community_id = 96;  // no key: found by id
  auto p = project_communities(g.communities, g.bridges);
  auto v = build_view(g.graph("local", "__other__:slice:1", &p));
  EXPECT_EQ(ids_of(v), (std::vector<std::string>{"x2", "x4"}));
  EXPECT_EQ(v.communities, (std::vector<GraphCommunityPayload>{p.other}));
  ASSERT_EQ(v.folds.size(), 1u);
  EXPECT_EQ(v.folds[0].stable_key, "__other__:slice:1");
}

TEST(GraphView, CommunityLevel) {
  SmallGraph g;
  auto v = build_view(g.graph("community", "A"));
  EXPECT_TRUE(v.nodes.empty());
  EXPECT_TRUE(v.edges.empty());
  EXPECT_EQ(v.communities, (std::vector<GraphCommunityPayload>{g.communities[0]}));
  EXPECT_EQ(v.folds, (std::vector<GraphFoldPayload>{g.folds[0], g.folds[1]}));
  // The bridge from A/1 to B/1 is left out because one end lies outside the focus.
  EXPECT_EQ(v.bridges, (std::vector<GraphBridgePayload>{g.bridges[1]}));

  auto none = build_view(g.graph("community", "B/1"));  // a focus without folds
  EXPECT_TRUE(none.bridges.empty());

  auto other = build_view(g.graph("community", "__other__"));  // no projection: everything
  EXPECT_EQ(other.communities, g.communities);
  EXPECT_EQ(other.folds, g.folds);
  EXPECT_EQ(other.bridges, g.bridges);
  EXPECT_TRUE(other.nodes.empty());
}

// With a projection, the focus "__other__" shows the slices as folds and takes its bridges from
// the projection too.
TEST(GraphView, CommunityOtherWithProjection) {
  SmallGraph g;
  g.communities = test::ranked_communities(97);
  g.nodes = {node("x1", "c095"), node("x2", "c096")};
  g.events = {{"d", "x1"}, {"d", "x2"}};
  auto p = project_communities(g.communities, g.bridges);
  auto v = build_view(g.graph("community", "__other__", &p));
  EXPECT_EQ(v.communities, (std::vector<GraphCommunityPayload>{p.other}));
  EXPECT_EQ(v.folds, p.folds);
  EXPECT_EQ(v.bridges, p.bridges);
  using Pair = std::pair<std::string, std::string>;
  // Later events come first, so x2 leads although x1 was added before it.
  EXPECT_EQ(v.activity, (std::vector<Pair>{{"x2", "__other__:slice:1"}, {"x1", "__other__:slice:0"}}));
}

TEST(GraphView, ActivityList) {
  SmallGraph g;
  // Read from the back, with repeats, the empty id and the unknown "ghost" skipped, this gives a1,
  // a2, b1.
  g.events = {{"d", "a1"}, {"d", "b1"}, {"d", ""}, {"d", "ghost"}, {"d", "a1"}, {"d", "a2"}, {"d", "a1"}};
  using Pair = std::pair<std::string, std::string>;
  auto estate = build_view(g.graph("estate"));
  EXPECT_EQ(estate.activity, (std::vector<Pair>{{"a1", "A"}, {"a2", "A"}, {"b1", "B"}}));
  auto community = build_view(g.graph("community", "A"));
  // Activity is not limited to the focus: b1 belongs to B and is still listed, under its fold.
  EXPECT_EQ(community.activity, (std::vector<Pair>{{"a1", "A/1"}, {"a2", "A/2"}, {"b1", "B/1"}}));

  // Estate rule with a projection: keys outside the kept set become "__other__".
  g.communities = test::ranked_communities(97);
  // The node "none" has no community key, so its event is missing from the projected list.
  g.nodes = {node("k", "c001"), node("f", "c096"), node("none")};
  g.events = {{"d", "k"}, {"d", "f"}, {"d", "none"}};
  auto p = project_communities(g.communities, {});
  auto projected = build_view(g.graph("estate", std::nullopt, &p));
  EXPECT_EQ(projected.activity, (std::vector<Pair>{{"f", "__other__"}, {"k", "c001"}}));
}

TEST(GraphView, ActivityStopsAtTwoThousand) {
  SmallGraph g;
  g.nodes.clear();
  for (int i = 0; i < 2001; ++i) {
    g.nodes.push_back(node("n" + std::to_string(i), "A"));
    g.events.push_back({"d", "n" + std::to_string(i)});
  }
  auto v = build_view(g.graph("estate"));
  ASSERT_EQ(v.activity.size(), 2000u);
  EXPECT_EQ(v.activity.front().first, "n2000");
  // Events are taken from the newest back, so the oldest, n0, is the one that falls off.
  EXPECT_EQ(v.activity.back().first, "n1");
}

}  // namespace
}  // namespace tolv_mgr
