#pragma once
// Packing a view into the compact /api/graph payload: parallel node arrays, quantised
// positions, a class-code table and edges as small number arrays.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.hpp"
#include "graph/view.hpp"

namespace tolv_mgr {

// Everything the payload carries besides the view itself.
struct PackContext {
  std::vector<GraphAnalyticPayload> analytics;
  std::vector<std::string> pending;
  bool structure_pending = false;
  std::int64_t topology_version = 2;
  std::int64_t coordinate_frame_version = 0;
  std::optional<std::string> generated_ts;
  std::uint64_t total_node_count = 0;
  std::uint64_t total_edge_count = 0;
  std::string view_level;
  double now = 0.0;
  std::optional<std::string> estate;  // as requested
  std::optional<std::string> focus;   // as requested
};

GraphPayload pack_payload(GraphView view, PackContext context);

// The smaller of `start` and every parseable edge time, in whole Unix seconds.
std::optional<std::int64_t> edge_time_origin(std::span<const GraphEdgePayload* const> edges,
                                             std::optional<std::int64_t> start);
std::optional<std::int64_t> edge_time_origin(std::span<const GraphEdgePayload> edges,
                                             std::optional<std::int64_t> start);

// A coordinate clamped to [-1, 1] and scaled to [-32767, 32767], halves away from zero.
std::int16_t quantise_q16(double coordinate);

}  // namespace tolv_mgr
