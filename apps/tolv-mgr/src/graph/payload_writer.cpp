// The /api/graph payload as canonical JSON. The value tree is built in field order; the writer
// puts every object's keys in byte order.
#include <CanonJson/json.hpp>

#include "graph/records.hpp"

namespace tolv_mgr {

using canon_json::ObjectBuilder;
using canon_json::Value;

// Internal to this file; the writer finds them by argument-dependent lookup.
static Value to_json_value(const GraphCommunityPayload& c) {
  // The keys for code and label are added even when they hold no value, while the fields from
  // stableKey on are left out when absent. A reader must therefore expect both forms of a missing
  // value in one community.
  return ObjectBuilder()
      .add("id", c.id)
      .add("code", c.code)
      .add("label", c.label)
      .add("size", c.size)
      .add_if_present("stableKey", c.stable_key)
      .add_if_present("x", c.x)
      .add_if_present("y", c.y)
      .add_if_present("z", c.z)
      .add_if_present("foldCount", c.fold_count)
      .add_if_present("representativeIds", c.representative_ids)
      .add_if_present("classificationPurity", c.classification_purity)
      .build();
}

static Value to_json_value(const GraphFoldPayload& f) {
  // Unlike a community, a fold has plain coordinates, keys and representative ids, so no key is
  // conditional; only code and label can be without a value.
  return ObjectBuilder()
      .add("stableKey", f.stable_key)
      .add("communityKey", f.community_key)
      .add("code", f.code)
      .add("label", f.label)
      .add("size", f.size)
      .add("x", f.x)
      .add("y", f.y)
      .add("z", f.z)
      .add("representativeIds", f.representative_ids)
      .build();
}

static Value to_json_value(const GraphBridgePayload& b) {
  return ObjectBuilder()
      .add("level", b.level)
      .add("sourceKey", b.source_key)
      .add("targetKey", b.target_key)
      .add("edgeType", b.edge_type)
      .add("weight", b.weight)
      .add("edgeCount", b.edge_count)
      .build();
}

static Value to_json_value(const GraphAnalyticPayload& a) {
  // The time is already text by now, and a sampleCount of 0 can mean that analytics_rows found no
  // count for the key.
  return ObjectBuilder()
      .add("estate", a.estate)
      .add("signal", a.signal)
      .add("value", a.value)
      .add("ts", a.ts)
      .add("sampleCount", a.sample_count)
      .build();
}

// [source, target, weight, type], then the created offset (null when only the tombstone offset
// is known), then the tombstone offset.
static Value to_json_value(const PackedEdge& e) {
  canon_json::Array a;
  a.reserve(6);
  a.emplace_back(e.source);
  a.emplace_back(e.target);
  a.emplace_back(e.weight);
  // The one-byte code is widened to the type of the two node indices, so it is stored as an
  // integer like them.
  a.emplace_back(static_cast<std::uint64_t>(e.type_code));
  // Presence is tested, not the value, so an offset of 0 is written. The placeholder keeps the
  // tombstone offset at index 5: source 0, target 3, weight 0.5, type 1 and only a tombstone
  // offset of 60 give [0, 3, 0.5, 1, null, 60], while a created offset of 0 alone gives [0, 3,
  // 0.5, 1, 0].
  if (e.created_offset || e.tombstoned_offset) a.push_back(canon_json::to_value(e.created_offset));
  if (e.tombstoned_offset) a.emplace_back(*e.tombstoned_offset);
  return Value(std::move(a));
}

std::expected<std::string, GraphEncodeError> GraphPayload::to_json() const {
  // No field is conditional at this level, so the set of top-level keys is the same for each
  // payload, also when edge_time_origin, focus_key or generated_ts is empty. The node arrays are
  // written as they stand; their equal lengths are the work of pack_payload.
  Value tree = ObjectBuilder()
                   .add("ids", ids)
                   .add("communityId", community_id)
                   .add("centrality", centrality)
                   .add("anomaly", anomaly)
                   .add("createdTs", created_ts)
                   .add("tombstoned", tombstoned)
                   .add("codes", codes)
                   .add("codeIndex", code_index)
                   .add("positionQ16", position_q16)
                   .add("representatives", representatives)
                   .add("edges", edges)
                   .add("edgeTimeOrigin", edge_time_origin)
                   .add("communities", communities)
                   .add("folds", folds)
                   .add("bridges", bridges)
                   .add("topologyVersion", topology_version)
                   .add("coordinateFrameVersion", coordinate_frame_version)
                   .add("viewLevel", view_level)
                   .add("focusKey", focus_key)
                   .add("activityIds", activity_ids)
                   .add("activityKeys", activity_keys)
                   .add("totalNodeCount", total_node_count)
                   .add("totalEdgeCount", total_edge_count)
                   .add("lodTruncated", lod_truncated)
                   .add("analytics", analytics)
                   .add("structurePending", structure_pending)
                   .add("pending", pending)
                   .add("generatedTs", generated_ts)
                   .add("estate", estate)
                   .add("snapshotTs", snapshot_ts)
                   .build();
  // Byte order puts capitals before small letters, so "codeIndex" comes out ahead of "codes"
  // although it is added after it. A refusal by the writer is returned to the caller in place of
  // the text.
  return canon_json::to_canonical_json(tree);
}

}  // namespace tolv_mgr
