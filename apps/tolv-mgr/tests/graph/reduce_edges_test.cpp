#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "fixtures.hpp"
#include "graph/ordering.hpp"
#include "graph/reduce_edges.hpp"

#include <numeric>
#include <random>

namespace tolv_mgr {
namespace {

using test::edge;
using test::node;


// Filler edges outside the node set, weight 0.001 so they sort behind everything else.
std::vector<GraphEdgePayload> filler(std::size_t count) {
  std::vector<GraphEdgePayload> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(edge("x" + std::to_string(i), "y", "tunnel", 0.001));
  return out;
}

TEST(ReduceEdges, AtTheLimitNothingChanges) {
  auto edges = filler(kEdgeLimit);
  std::reverse(edges.begin(), edges.end());
  auto out = reduce_edges(edges, {});
  EXPECT_EQ(out, edges);
}

TEST(ReduceEdges, OneOverTheLimitIsCut) {
  auto out = reduce_edges(filler(kEdgeLimit + 1), {});
  EXPECT_EQ(out.size(), kEdgeLimit);
}

TEST(ReduceEdges, WithoutNodesTheFirstInImportanceOrder) {
  auto edges = filler(kEdgeLimit - 1);
  edges.push_back(edge("a", "b", "lattice", 100.0));  // type class 3: sorts behind every tunnel
  edges.push_back(edge("a", "b", "kgFact", 5.0));
  auto out = reduce_edges(edges, {});
  ASSERT_EQ(out.size(), kEdgeLimit);
  EXPECT_EQ(std::count(out.begin(), out.end(), edge("a", "b", "lattice", 100.0)), 0);
  EXPECT_EQ(out[kEdgeLimit - 1], edge("a", "b", "kgFact", 5.0));
  // Ties on weight fall to the source text: "x0" < "x1" < "x10" ...
  EXPECT_EQ(out[0].source, "x0");
  EXPECT_EQ(out[1].source, "x1");
  EXPECT_EQ(out[2].source, "x10");
}

TEST(ReduceEdges, ForestOfStructuralEdgesComesFirst) {
  std::vector<GraphNodePayload> nodes{node("a"), node("b"), node("c"), node("d")};
  std::vector<GraphEdgePayload> edges;
  // Heavy bonds that must never join the forest.
  for (int i = 0; i < 7000; ++i) edges.push_back(edge("a", "b", "nmf_bond", 50.0));
  for (int i = 0; i < 7000; ++i) edges.push_back(edge("c", "d", "lattice", 50.0));
  // A light chain a-b-c-d of other types, and edges that cannot be forest edges.
  edges.push_back(edge("c", "d", "custom", 0.01));
  edges.push_back(edge("b", "c", "association", 0.01));
  edges.push_back(edge("a", "b", "tunnel", 0.01));
  edges.push_back(edge("a", "a", "tunnel", 9.0));  // self-loop
  edges.push_back(edge("b", "a", "tunnel", 0.005));  // parallel to a-b, lighter
  auto out = reduce_edges(edges, nodes);
  ASSERT_EQ(out.size(), kEdgeLimit);
  EXPECT_EQ(out[0], edge("a", "b", "tunnel", 0.01));
  EXPECT_EQ(out[1], edge("b", "c", "association", 0.01));
  EXPECT_EQ(out[2], edge("c", "d", "custom", 0.01));
  // Then the rest by importance: the self-loop (heaviest tunnel) and the parallel tunnel.
  EXPECT_EQ(out[3], edge("a", "a", "tunnel", 9.0));
  EXPECT_EQ(out[4], edge("b", "a", "tunnel", 0.005));
}

TEST(ReduceEdges, RepresentativesAndDuplicateIds) {
  std::vector<GraphNodePayload> nodes{node("a"), node("r"), node("r")};
  nodes[2].representative = true;  // the later "r" counts
  auto edges = filler(kEdgeLimit);
  edges.push_back(edge("q", "r", "tunnel", 0.0005));  // touches a representative, not a node pair
  auto out = reduce_edges(edges, nodes);
  ASSERT_EQ(out.size(), kEdgeLimit);
  EXPECT_EQ(out[0], edge("q", "r", "tunnel", 0.0005));

  // The edge a-r connects through the later r; a second one is not a forest edge.
  std::vector<GraphEdgePayload> joined = filler(kEdgeLimit);
  joined.push_back(edge("r", "a", "kgFact", 0.1));
  joined.push_back(edge("a", "r", "kgFact", 0.2));
  auto reduced = reduce_edges(joined, nodes);
  EXPECT_EQ(reduced[0], edge("a", "r", "kgFact", 0.2));
}

TEST(ReduceEdges, NanWeightsSortFirstWithinClass) {
  auto edges = filler(kEdgeLimit);
  edges.push_back(edge("q", "q", "tunnel", std::numeric_limits<double>::quiet_NaN()));
  auto out = reduce_edges(edges, {});
  EXPECT_EQ(out[0].source, "q");
}

// The sort behind the reduction takes shortcuts on text prefixes; it must agree with the plain
// importance order on texts that share long prefixes, differ only in length, or hold NUL and
// high bytes.
TEST(ReduceEdges, AgreesWithTheImportanceOrder) {
  std::mt19937 rng(5);
  const std::string stems[] = {"", "a", std::string("a\0", 2), "a\xff", "node-0000000000000001",
                               "node-0000000000000001x", "node-000000000000000", "node-00000000000000012",
                               "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"};
  const char* types[] = {"tunnel", "kgFact", "association", "nmf_bond", "lattice", "", "custom"};
  const double weights[] = {0.0, -0.0, 1.0, 0.5, std::numeric_limits<double>::quiet_NaN()};
  std::vector<GraphEdgePayload> edges;
  for (int i = 0; i < 3000; ++i) {
    edges.push_back(edge(stems[rng() % std::size(stems)], stems[rng() % std::size(stems)], types[rng() % 7],
                         weights[rng() % 5]));
  }
  std::vector<GraphNodePayload> reps{node("a")};
  reps[0].representative = true;
  std::unordered_set<std::string_view> rep_ids{"a"};
  for (bool with_reps : {false, true}) {
    // No node matches the ends of every edge here except "a", so the forest holds at most the
    // edges joining "a" to itself: none. The result is the plain order, cut.
    std::vector<const GraphEdgePayload*> edge_refs;
    for (const auto& e : edges) edge_refs.push_back(&e);
    std::vector<const GraphNodePayload*> node_refs;
    if (with_reps) node_refs.push_back(&reps[0]);
    auto chosen = reduce_edge_positions(edge_refs, node_refs, 2999);

    std::vector<std::size_t> expected(edges.size());
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    const std::unordered_set<std::string_view> none;
    std::sort(expected.begin(), expected.end(), [&](std::size_t i, std::size_t j) {
      return compare_edges(edges, with_reps ? rep_ids : none, i, j);
    });
    expected.resize(2999);
    EXPECT_EQ(chosen, expected) << (with_reps ? "with" : "without") << " representatives";
  }
}

}  // namespace
}  // namespace tolv_mgr
