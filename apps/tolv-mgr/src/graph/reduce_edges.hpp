#pragma once
// Cutting an edge list down to what the dashboard can draw while keeping the chosen nodes
// connected as far as the structural edges connect them.
#include <cstddef>
#include <span>
#include <vector>

#include "graph/records.hpp"

namespace tolv_mgr {

inline constexpr std::size_t kEdgeLimit = 12000;

// With kEdgeLimit edges or fewer the list comes back unchanged; otherwise exactly kEdgeLimit
// copies: a spanning forest over `nodes` first, then the most important other edges.
std::vector<GraphEdgePayload> reduce_edges(std::vector<GraphEdgePayload> edges,
                                           std::span<const GraphNodePayload> nodes);

// The same selection over borrowed records, with any limit: the positions (into `edges`) of
// the chosen edges, forest run first. Returns every position in order when none need cutting.
std::vector<std::size_t> reduce_edge_positions(std::span<const GraphEdgePayload* const> edges,
                                               std::span<const GraphNodePayload* const> nodes,
                                               std::size_t limit);

}  // namespace tolv_mgr
