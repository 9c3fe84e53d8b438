/*
 * Flattens a view into index-based arrays. One pass over the nodes fills the parallel arrays,
 * where position i describes the same node in each, and records the index of each id; the edge
 * pass then names its ends by those indices, so it has to run second. The edge time origin must
 * also be known before any offset is taken from it. The remaining lists and the context fields are
 * moved or copied across at the end.
 */
#include "graph/pack.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <TimeText/time_text.hpp>
#include <platform/base64.hpp>

#include "graph/ordering.hpp"

namespace tolv_mgr {

std::int16_t quantise_q16(double c) {
  // Expects a number: clamp lets NaN through, and NaN has no integer conversion. pack_payload
  // meets this by checking every position with finite_position first. For example 0.5 gives
  // 16383.5 and so 16384, and 2.0 gives 32767; -32768 is never produced.
  const double clamped = std::clamp(c, -1.0, 1.0);
  return static_cast<std::int16_t>(std::round(clamped * 32767.0));
}


namespace {

void take_min(std::optional<std::int64_t>& origin, const std::optional<std::string>& text) {
  // Text that does not parse leaves the origin as it was; the first time that parses fills an
  // empty one.
  if (auto t = time_text::parse_iso_utc_timestamp(text)) {
    if (!origin || *t < *origin) origin = *t;
  }
}

bool finite_position(const GraphNodePayload& n) {
  return n.x && n.y && n.z && std::isfinite(*n.x) && std::isfinite(*n.y) && std::isfinite(*n.z);
}

void put_q16(std::vector<std::uint8_t>& out, double c) {
  // Going through the unsigned type keeps the two's complement bits, written low byte first: -1.0
  // becomes -32767, which is 0x8001, and so the bytes 01 80.
  const auto v = static_cast<std::uint16_t>(quantise_q16(c));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::optional<std::int64_t> edge_time_origin(std::span<const GraphEdgePayload* const> edges,
                                             std::optional<std::int64_t> start) {
  std::optional<std::int64_t> origin = start;
  for (const auto* e : edges) {
    take_min(origin, e->created_ts);
    take_min(origin, e->tombstoned_ts);
  }
  return origin;
}

std::optional<std::int64_t> edge_time_origin(std::span<const GraphEdgePayload> edges,
                                             std::optional<std::int64_t> start) {
  // The result can serve as `start` for another list: with start 100 and edge times 90 and 95 it
  // is 90. It stays empty when `start` is empty and no time parses.
  std::optional<std::int64_t> origin = start;
  for (const auto& e : edges) {
    take_min(origin, e.created_ts);
    take_min(origin, e.tombstoned_ts);
  }
  return origin;
}

GraphPayload pack_payload(GraphView view, PackContext ctx) {
  GraphPayload p;
  const std::size_t n = view.nodes.size();
  p.ids.reserve(n);
  p.community_id.reserve(n);
  p.centrality.reserve(n);
  p.anomaly.reserve(n);
  p.created_ts.reserve(n);
  p.code_index.reserve(n);

  // Positions are all or nothing. Each node takes exactly six bytes, which leaves no way to mark a
  // gap, so one node without a finite position empties the whole string.
  const bool with_positions =
      n > 0 && std::all_of(view.nodes.begin(), view.nodes.end(),
                           [](const auto* node) { return finite_position(*node); });
  std::vector<std::uint8_t> positions;
  if (with_positions) positions.reserve(n * 6);

  // The keys of both maps are views into the node records behind the view's pointers, so those
  // records must stay alive and unchanged during the call.
  std::unordered_map<std::string_view, std::uint64_t> index;
  index.reserve(n);
  std::unordered_map<std::string_view, std::int64_t> code_slots;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& node = *view.nodes[i];
    p.ids.push_back(node.id);
    index[node.id] = i;  // a later node with the same id wins
    p.community_id.push_back(node.community_id);
    p.centrality.push_back(node.centrality);
    p.anomaly.push_back(node.anomaly);
    p.created_ts.push_back(node.created_ts);
    if (node.tombstoned_ts) p.tombstoned.emplace(std::to_string(i), *node.tombstoned_ts);
    if (node.udc_code && !node.udc_code->empty()) {
      // The table size before the insertion is the slot the new code is about to take. Codes A, B,
      // A give the indices 0, 1, 0 and the table A, B; a node without a code gets -1.
      auto [it, fresh] = code_slots.try_emplace(*node.udc_code, static_cast<std::int64_t>(p.codes.size()));
      if (fresh) p.codes.push_back(*node.udc_code);
      p.code_index.push_back(it->second);
    } else {
      p.code_index.push_back(-1);
    }
    if (with_positions) {
      put_q16(positions, *node.x);
      put_q16(positions, *node.y);
      put_q16(positions, *node.z);
    }
    if (node.representative) p.representatives.push_back(i);
  }
  p.position_q16 = with_positions ? platform::base64_encode(positions) : std::string();

  // Every edge of the view counts towards the origin, also those left out below.
  p.edge_time_origin = edge_time_origin(view.edges, std::nullopt);
  p.edges.reserve(view.edges.size());
  for (const auto* e : view.edges) {
    auto s = index.find(e->source);
    // An edge can only be written as two node indices, so one with an end outside the view is
    // dropped.
    if (s == index.end()) continue;
    auto t = index.find(e->target);
    if (t == index.end()) continue;
    PackedEdge packed;
    packed.source = s->second;
    packed.target = t->second;
    packed.weight = e->weight;
    packed.type_code = edge_type_code(e->edge_type);
    // Without an origin no edge time parsed, so there is nothing to offset. Otherwise the origin
    // is the minimum of these same times and no offset is negative: times 1000 and 1060 with
    // origin 1000 give 0 and 60.
    if (p.edge_time_origin) {
      if (auto c = time_text::parse_iso_utc_timestamp(e->created_ts)) packed.created_offset = *c - *p.edge_time_origin;
      if (auto c = time_text::parse_iso_utc_timestamp(e->tombstoned_ts)) {
        packed.tombstoned_offset = *c - *p.edge_time_origin;
      }
    }
    p.edges.push_back(packed);
  }

  p.activity_ids.reserve(view.activity.size());
  p.activity_keys.reserve(view.activity.size());
  for (auto& [id, key] : view.activity) {
    p.activity_ids.push_back(std::move(id));
    p.activity_keys.push_back(std::move(key));
  }

  p.communities = std::move(view.communities);
  p.folds = std::move(view.folds);
  p.bridges = std::move(view.bridges);
  p.topology_version = ctx.topology_version;
  p.coordinate_frame_version = ctx.coordinate_frame_version;
  p.view_level = std::move(ctx.view_level);
  if (ctx.focus && !ctx.focus->empty()) p.focus_key = std::move(ctx.focus);
  // The totals come from the context and are not counted here, so they need not match the lengths
  // of `ids` and `edges`.
  p.total_node_count = ctx.total_node_count;
  p.total_edge_count = ctx.total_edge_count;
  p.lod_truncated = view.lod_truncated;
  p.analytics = std::move(ctx.analytics);
  p.structure_pending = ctx.structure_pending;
  p.pending = std::move(ctx.pending);
  p.generated_ts = std::move(ctx.generated_ts);
  p.estate = ctx.estate && !ctx.estate->empty() ? std::move(*ctx.estate) : std::string("all");
  p.snapshot_ts = time_text::iso_utc_from_unix_seconds(ctx.now);
  return p;
}

}  // namespace tolv_mgr
