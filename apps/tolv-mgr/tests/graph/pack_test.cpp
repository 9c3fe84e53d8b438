/*
 * Checks how selected records become the per-node arrays and packed edges of a payload. The node
 * and edge tests fill plain records, wrap them in a view of pointers and pack them with a default
 * context; the last test varies the context instead. Nodes are known by their position in the
 * view, so edge ends, representatives and tombstones all refer to indexes into the list of ids.
 */
#include <gtest/gtest.h>

#include <limits>

#include <platform/base64.hpp>

#include "fixtures.hpp"
#include "graph/pack.hpp"

namespace tolv_mgr {
namespace {

using test::edge;
using test::node;

GraphPayload pack_nodes_and_edges(const std::vector<GraphNodePayload>& nodes,
                                  const std::vector<GraphEdgePayload>& edges) {
  GraphView view;
  // The loops must bind by reference, since the view stores the addresses. The caller's vectors
  // have to live until packing returns; temporaries written in the call do, as they last to the
  // end of the full expression.
  for (const auto& n : nodes) view.nodes.push_back(&n);
  for (const auto& e : edges) view.edges.push_back(&e);
  return pack_payload(std::move(view), PackContext{});
}

GraphNodePayload placed(std::string id, double x, double y, double z) {
  auto n = node(std::move(id));
  n.x = x;
  n.y = y;
  n.z = z;
  return n;
}

TEST(GraphPack, Quantisation) {
  struct Case {
    double in;
    // The input is clamped to -1..1, scaled by 32767 and rounded with halves away from zero. 0.5
    // gives 16383.5 and so 16384, -0.5 gives -16384, and 7.0 is held at 32767.
    int out;
  } cases[] = {{1.0, 32767}, {-1.0, -32767}, {0.5, 16384}, {-0.5, -16384}, {7.0, 32767}, {-7.0, -32767},
               {0.0, 0}, {16383.5 / 32767.0 + 1e-12, 16384}};
  for (const auto& c : cases) EXPECT_EQ(quantise_q16(c.in), c.out) << c.in;
}

TEST(GraphPack, PositionsLittleEndianEightCharactersPerNode) {
  auto p = pack_nodes_and_edges({placed("a", 1.0, -1.0, 0.5)}, {});
  // 32767 = ff 7f, -32767 = 01 80, 16384 = 00 40
  EXPECT_EQ(p.position_q16, platform::base64_encode(std::vector<std::uint8_t>{0xff, 0x7f, 0x01, 0x80, 0x00, 0x40}));
  // Three axes of two bytes make 6 bytes, a multiple of 3, so base64 needs no padding and each
  // node takes exactly 8 characters.
  EXPECT_EQ(p.position_q16, "/38BgABA");

  auto two = pack_nodes_and_edges({placed("a", 0, 0, 0), placed("b", 0, 0, 0)}, {});
  EXPECT_EQ(two.position_q16.size(), 16u);
}

TEST(GraphPack, PositionsOnlyWhenEveryNodeHasAFinitePlace) {
  auto missing_z = placed("b", 0, 0, 0);
  // A single missing axis empties the positions of the whole view, not just of its own node. The
  // other arrays are unaffected: both ids are still there.
  missing_z.z.reset();
  auto p = pack_nodes_and_edges({placed("a", 0, 0, 0), missing_z}, {});
  EXPECT_EQ(p.position_q16, "");
  EXPECT_EQ(p.ids.size(), 2u);
  auto q = pack_nodes_and_edges({placed("a", std::numeric_limits<double>::infinity(), 0, 0)}, {});
  EXPECT_EQ(q.position_q16, "");
}

TEST(GraphPack, EmptyView) {
  // The edge's ends are not in the view, so it is dropped. It has no times either, which leaves
  // the origin unset.
  auto p = pack_nodes_and_edges({}, {edge("a", "b")});
  EXPECT_TRUE(p.ids.empty());
  EXPECT_EQ(p.position_q16, "");
  EXPECT_TRUE(p.tombstoned.empty());
  EXPECT_TRUE(p.edges.empty());
  EXPECT_EQ(p.edge_time_origin, std::nullopt);
}

TEST(GraphPack, NodeArrays) {
  std::vector<GraphNodePayload> nodes{node("a"), node("b"), node("c"), node("d"), node("e")};
  nodes[0].udc_code = "006.6";
  nodes[1].udc_code = "";
  nodes[3].udc_code = "006.6";
  nodes[4].udc_code = "510";
  nodes[1].tombstoned_ts = "2024-01-01T00:00:00.000Z";
  nodes[2].created_ts = "2023-01-01T00:00:00.000Z";
  nodes[2].representative = true;
  nodes[4].representative = true;
  nodes[3].anomaly = true;
  nodes[3].community_id = -4;
  nodes[3].centrality = 0.25;
  auto p = pack_nodes_and_edges(nodes, {});
  EXPECT_EQ(p.ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Codes are listed once, in order of first use, and each node stores an index into that list.
  // Node "d" reuses index 0, and an empty code counts as none and gives -1.
  EXPECT_EQ(p.codes, (std::vector<std::string>{"006.6", "510"}));
  EXPECT_EQ(p.code_index, (std::vector<std::int64_t>{0, -1, -1, 0, 1}));
  // Tombstones are sparse: the map's key is the node's index as text, here "1" for node "b".
  // Creation times instead keep one slot per node, empty where unknown.
  EXPECT_EQ(p.tombstoned, (std::map<std::string, std::string>{{"1", "2024-01-01T00:00:00.000Z"}}));
  EXPECT_EQ(p.created_ts[2], "2023-01-01T00:00:00.000Z");
  EXPECT_EQ(p.created_ts[0], std::nullopt);
  EXPECT_EQ(p.representatives, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(p.anomaly, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(p.community_id[3], -4);
  EXPECT_EQ(p.centrality[3], 0.25);
}

TEST(GraphPack, Edges) {
  // The id "a" stands at positions 0 and 2, to show which one an edge is tied to.
  std::vector<GraphNodePayload> nodes{node("a"), node("b"), node("a")};
  std::vector<GraphEdgePayload> edges{
      edge("a", "b", "association", 0.75), edge("b", "a", "kgFact"),   edge("a", "b", "nmf_bond"),
      edge("a", "b", "tunnel"),            edge("a", "b", "lattice"),  edge("a", "gone", "tunnel"),
  };
  edges[0].created_ts = "2024-01-01T00:00:10.900Z";
  edges[1].created_ts = "2024-01-01T00:00:00Z";
  edges[2].tombstoned_ts = "2024-01-01T00:01:00.000Z";
  edges[3].created_ts = "not a time";
  edges[5].created_ts = "2023-12-31T23:59:58.000Z";  // left out, but it sets the origin
  auto p = pack_nodes_and_edges(nodes, edges);
  const std::int64_t jan1 = 1704067200;
  // The origin is the earliest valid time on any edge given, even one that is not packed: 23:59:58
  // lies two seconds before the new year.
  ASSERT_EQ(p.edge_time_origin, jan1 - 2);
  ASSERT_EQ(p.edges.size(), 5u);
  // The values are source index, target index, weight, type code, start and end. Times are whole
  // seconds from the origin: 10.9 s is cut to 10, and with the 2 s offset becomes 12.
  EXPECT_EQ(p.edges[0], (PackedEdge{2, 1, 0.75, 2, 12, std::nullopt}));  // later "a" wins
  EXPECT_EQ(p.edges[1], (PackedEdge{1, 2, 0.5, 1, 2, std::nullopt}));
  // The end is 60 s into the year plus the same 2 s, giving 62. The start stays unset, as does the
  // unreadable time of the next edge.
  EXPECT_EQ(p.edges[2], (PackedEdge{2, 1, 0.5, 3, std::nullopt, 62}));
  EXPECT_EQ(p.edges[3], (PackedEdge{2, 1, 0.5, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(p.edges[4], (PackedEdge{2, 1, 0.5, 0, std::nullopt, std::nullopt}));
}

TEST(GraphPack, EdgeTimeOriginFromAStart) {
  std::vector<GraphEdgePayload> edges{edge("a", "b")};
  edges[0].created_ts = "1970-01-01T00:01:40Z";
  EXPECT_EQ(edge_time_origin(std::span<const GraphEdgePayload>(edges), std::nullopt), 100);
  // The second argument is a time to start from, and edges can only lower it: the edge at 100 s
  // leaves 50 as it is.
  EXPECT_EQ(edge_time_origin(std::span<const GraphEdgePayload>(edges), 50), 50);
  EXPECT_EQ(edge_time_origin(std::span<const GraphEdgePayload>(), std::nullopt), std::nullopt);
}

TEST(GraphPack, RequestFields) {
  PackContext ctx;
  ctx.now = 0.0625;
  ctx.view_level = "estate";
  ctx.focus = "";
  ctx.estate = "";
  auto p = pack_payload(GraphView{}, ctx);
  // An empty estate is reported as "all" and an empty focus as none. Other text is kept as given,
  // so "All" below keeps its capital.
  EXPECT_EQ(p.estate, "all");
  EXPECT_EQ(p.focus_key, std::nullopt);
  EXPECT_EQ(p.snapshot_ts, "1970-01-01T00:00:00.063Z");
  ctx.estate = "All";
  ctx.focus = "f";
  auto q = pack_payload(GraphView{}, ctx);
  EXPECT_EQ(q.estate, "All");
  EXPECT_EQ(q.focus_key, "f");
}

}  // namespace
}  // namespace tolv_mgr
