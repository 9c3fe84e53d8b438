#pragma once
// Records of the topology graph: the snapshot document as the governor stores it, and the
// /api/graph payload that the dashboard reads.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <CanonJson/reader.hpp>

namespace tolv_mgr {

// ---- The stored snapshot (read only) ---------------------------------------------------------

struct GraphNodePayload {
  std::string id;
  std::int64_t community_id = 0;
  double centrality = 0.0;
  bool anomaly = false;
  std::optional<std::string> created_ts;
  std::optional<std::string> tombstoned_ts;
  std::optional<std::string> udc_code;
  std::optional<std::string> community_key;
  std::optional<std::string> fold_key;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  bool representative = false;

  friend bool operator==(const GraphNodePayload&, const GraphNodePayload&) = default;
};

struct GraphEdgePayload {
  std::string source;
  std::string target;
  std::string edge_type;
  double weight = 0.5;  // the governor's default is a middling bond, not 0 or 1
  std::optional<std::string> created_ts;
  std::optional<std::string> tombstoned_ts;

  friend bool operator==(const GraphEdgePayload&, const GraphEdgePayload&) = default;
};

// Read from the snapshot and written to the payload with the same six keys.
struct GraphBridgePayload {
  std::string level;
  std::string source_key;
  std::string target_key;
  std::string edge_type;
  double weight = 0.0;
  std::int64_t edge_count = 0;

  friend bool operator==(const GraphBridgePayload&, const GraphBridgePayload&) = default;
};

struct OvraCommunityDescriptor {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::optional<std::string> dominant_udc_code;
  std::optional<std::string> stable_key;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  std::optional<std::int64_t> fold_count;
  std::optional<std::vector<std::string>> representative_ids;
  std::optional<double> classification_purity;

  friend bool operator==(const OvraCommunityDescriptor&, const OvraCommunityDescriptor&) = default;
};

struct OvraFoldDescriptor {
  std::string stable_key;
  std::string community_key;
  std::int64_t size = 0;
  std::optional<std::string> dominant_udc_code;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::vector<std::string> representative_ids;

  friend bool operator==(const OvraFoldDescriptor&, const OvraFoldDescriptor&) = default;
};

// The reader's refusal; its text() is the message followed by " at line {} column {}".
using SnapshotReadError = canon_json::Error;

// Ceilings on how much of a snapshot the builder is willing to hold in memory. The snapshot
// is written by another process; without them a hostile or runaway document could exhaust
// memory long before the dashboard could show any of it.
struct SnapshotLimits {
  std::size_t max_bytes = SIZE_MAX;
  std::size_t max_nodes = SIZE_MAX;
  std::size_t max_edges = SIZE_MAX;
  std::size_t max_records = SIZE_MAX;  // communities, folds and bridges, each list
};

struct StoredGraphPayload {
  std::vector<GraphNodePayload> nodes;
  std::vector<GraphEdgePayload> edges;
  bool structure_pending = false;
  std::optional<std::string> generated_ts;
  // Absent and empty differ: absent keeps the placeholder communities of the metric overlay.
  std::optional<std::vector<OvraCommunityDescriptor>> communities;
  std::optional<std::int64_t> topology_version;
  std::optional<std::int64_t> coordinate_frame_version;
  std::vector<OvraFoldDescriptor> folds;
  std::vector<GraphBridgePayload> bridges;

  friend bool operator==(const StoredGraphPayload&, const StoredGraphPayload&) = default;

  // Strict, all-or-nothing reader of one snapshot document.
  static std::expected<StoredGraphPayload, SnapshotReadError> from_json(std::string_view payload);
  static std::expected<StoredGraphPayload, SnapshotReadError> from_json(std::string_view payload,
                                                                        const SnapshotLimits& limits);
};

// ---- The /api/graph payload ------------------------------------------------------------------

struct GraphCommunityPayload {
  std::int64_t id = 0;
  std::optional<std::string> code;
  std::optional<std::string> label;
  std::int64_t size = 0;
  std::optional<std::string> stable_key;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  std::optional<std::int64_t> fold_count;
  std::optional<std::vector<std::string>> representative_ids;
  std::optional<double> classification_purity;

  friend bool operator==(const GraphCommunityPayload&, const GraphCommunityPayload&) = default;
};

struct GraphFoldPayload {
  std::string stable_key;
  std::string community_key;
  std::optional<std::string> code;
  std::optional<std::string> label;
  std::int64_t size = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::vector<std::string> representative_ids;

  friend bool operator==(const GraphFoldPayload&, const GraphFoldPayload&) = default;
};

struct GraphAnalyticPayload {
  std::string estate;
  std::string signal;
  double value = 0.0;
  std::string ts;
  std::int64_t sample_count = 0;

  friend bool operator==(const GraphAnalyticPayload&, const GraphAnalyticPayload&) = default;
};

// One edge of the payload, written as an array of 4 to 6 numbers.
struct PackedEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  double weight = 0.0;
  std::uint8_t type_code = 0;
  std::optional<std::int64_t> created_offset;
  std::optional<std::int64_t> tombstoned_offset;

  friend bool operator==(const PackedEdge&, const PackedEdge&) = default;
};

// The writer's refusal; with these field types it does not arise in practice.
struct GraphEncodeError {
  std::string message;
};

struct GraphPayload {
  std::vector<std::string> ids;
  std::vector<std::int64_t> community_id;
  std::vector<double> centrality;
  std::vector<bool> anomaly;
  std::vector<std::optional<std::string>> created_ts;
  std::map<std::string, std::string> tombstoned;  // decimal node index -> tombstone time
  std::vector<std::string> codes;
  std::vector<std::int64_t> code_index;
  std::string position_q16;
  std::vector<std::uint64_t> representatives;
  std::vector<PackedEdge> edges;
  std::optional<std::int64_t> edge_time_origin;
  std::vector<GraphCommunityPayload> communities;
  std::vector<GraphFoldPayload> folds;
  std::vector<GraphBridgePayload> bridges;
  std::int64_t topology_version = 2;
  std::int64_t coordinate_frame_version = 0;
  std::string view_level;
  std::optional<std::string> focus_key;
  std::vector<std::string> activity_ids;
  std::vector<std::string> activity_keys;
  std::uint64_t total_node_count = 0;
  std::uint64_t total_edge_count = 0;
  bool lod_truncated = false;
  std::vector<GraphAnalyticPayload> analytics;
  bool structure_pending = false;
  std::vector<std::string> pending;
  std::optional<std::string> generated_ts;
  std::string estate;
  std::string snapshot_ts;

  friend bool operator==(const GraphPayload&, const GraphPayload&) = default;

  // Canonical JSON: compact, keys in ascending byte order at every level.
  std::expected<std::string, GraphEncodeError> to_json() const;
};

// ---- Community projection ----------------------------------------------------------------------

// The estate view of a snapshot with too many communities: the largest kept as they are, the
// rest folded into one catch-all community cut into slices. Shared read-only once built.
struct CommunityProjection {
  GraphCommunityPayload other;
  std::vector<GraphCommunityPayload> communities;
  std::vector<GraphFoldPayload> folds;
  std::vector<GraphBridgePayload> bridges;
  std::unordered_map<std::string, std::string> slice_by_community_key;
  std::unordered_map<std::int64_t, std::string> slice_by_community_id;
};

}  // namespace tolv_mgr
