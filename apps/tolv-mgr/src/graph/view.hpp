#pragma once
// The four level-of-detail views of a working graph.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/records.hpp"
#include "graph/source.hpp"

namespace tolv_mgr {

inline constexpr std::string_view kLevelFull = "full";
inline constexpr std::string_view kLevelEstate = "estate";
inline constexpr std::string_view kLevelLocal = "local";
inline constexpr std::string_view kLevelCommunity = "community";

struct ViewLimits {
  std::size_t local_nodes = 2000;
  std::size_t local_edges = 12000;
  std::size_t activity = 2000;
  // The full level sends the whole snapshot; these only stop a runaway snapshot from turning
  // into a response too large to build or to draw. A cut here is flagged like any other cut.
  std::size_t full_nodes = 250000;
  std::size_t full_edges = 1500000;
};

// The working graph, borrowed from the caller for the duration of build_view.
struct WorkingGraph {
  std::span<const GraphNodePayload> nodes;
  std::span<const GraphEdgePayload> edges;
  std::span<const GraphCommunityPayload> communities;
  std::span<const GraphFoldPayload> folds;
  std::span<const GraphBridgePayload> bridges;
  std::span<const GraphEvent> events;  // ascending time
  std::string_view level;              // already normalised
  std::optional<std::string_view> focus;  // never empty; present for "local" and "community"
  const CommunityProjection* projection = nullptr;
};

// Nodes and edges are borrowed from the working graph; the smaller lists are owned.
struct GraphView {
  std::vector<const GraphNodePayload*> nodes;
  std::vector<const GraphEdgePayload*> edges;
  std::vector<GraphCommunityPayload> communities;
  std::vector<GraphFoldPayload> folds;
  std::vector<GraphBridgePayload> bridges;
  bool lod_truncated = false;
  std::vector<std::pair<std::string, std::string>> activity;  // (node id, key), newest first
};

GraphView build_view(const WorkingGraph& graph, const ViewLimits& limits = {});

std::optional<GraphFoldPayload> find_by_stable_key(std::span<const GraphFoldPayload> folds,
                                                   std::string_view stable_key);

}  // namespace tolv_mgr
