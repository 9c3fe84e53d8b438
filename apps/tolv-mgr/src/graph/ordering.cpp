/*
 * Ranks the graph's nodes, edges and communities, and turns stored descriptors and accumulated
 * totals into payload rows. The comparators send their doubles through compare_total, so NaN and
 * signed zeros have a fixed place and a sort gets a consistent order. The row builders sort
 * nothing themselves: communities and folds keep the stored order, bridges follow their map's key
 * order, and analytics follow `keys`. No state is shared between calls.
 */
#include "graph/ordering.hpp"

#include <RazozuzAre/lattice.hpp>
#include <TimeText/time_text.hpp>
#include <fmt/format.h>

namespace tolv_mgr {

std::string community_key(const GraphCommunityPayload& c) {
  if (c.stable_key) return *c.stable_key;
  return fmt::format("community:{}", c.id);
}

bool compare_communities(const GraphCommunityPayload& a, const GraphCommunityPayload& b) {
  // An absent x ties with a stored +0.0 and leaves the decision to y, while a stored -0.0 still
  // sorts before both.
  if (int c = compare_total(coordinate_value(a.x), coordinate_value(b.x)); c != 0) return c < 0;
  if (int c = compare_total(coordinate_value(a.y), coordinate_value(b.y)); c != 0) return c < 0;
  // std::string compares as unsigned bytes, shorter first on a common prefix.
  if (a.stable_key && b.stable_key) return *a.stable_key < *b.stable_key;
  // Reached when at least one side lacks a stable key. Ids are compared as text here, so
  // "community:10" comes before "community:9".
  return community_key(a) < community_key(b);
}

std::uint8_t edge_type_precedence(std::string_view t) {
  if (t == "tunnel") return 0;
  if (t == "kgFact") return 1;
  if (t == "association") return 2;
  return 3;
}

// Not interchangeable with edge_type_precedence: "lattice" ranks 3 there but gets code 0 here, the
// same code as "tunnel". pack_payload writes this code into the payload, so changing a number
// changes what readers of the edges see.
std::uint8_t edge_type_code(std::string_view t) {
  if (t == "kgFact") return 1;
  if (t == "association") return 2;
  if (t == "nmf_bond") return 3;
  return 0;
}

bool compare_edges(std::span<const GraphEdgePayload> edges,
                   const std::unordered_set<std::string_view>& representatives, std::size_t i,
                   std::size_t j) {
  const auto& a = edges[i];
  const auto& b = edges[j];
  auto pa = edge_type_precedence(a.edge_type);
  auto pb = edge_type_precedence(b.edge_type);
  // reduce_edge_positions applies the same sequence of criteria to precomputed keys; a change to
  // this order must be made there too, or the two disagree.
  if (pa != pb) return pa < pb;
  if (!representatives.empty()) {
    bool ta = representatives.contains(a.source) || representatives.contains(a.target);
    bool tb = representatives.contains(b.source) || representatives.contains(b.target);
    if (ta != tb) return ta;
  }
  // The sign is turned round so that heavier edges come first: 0.9 before 0.5.
  if (int c = compare_total(a.weight, b.weight); c != 0) return c > 0;
  if (int c = a.source.compare(b.source); c != 0) return c < 0;
  if (int c = a.target.compare(b.target); c != 0) return c < 0;
  if (int c = a.edge_type.compare(b.edge_type); c != 0) return c < 0;
  // The position settles full duplicates, so only i == j compares as equal and even an unstable
  // sort gives one repeatable result.
  return i < j;
}

bool compare_nodes(const GraphNodePayload& a, const GraphNodePayload& b) {
  if (a.representative != b.representative) return a.representative;
  if (int c = compare_total(a.centrality, b.centrality); c != 0) return c > 0;
  // There is no positional tie-break here: nodes that agree in flag, centrality and id are
  // equivalent to a sort.
  return a.id < b.id;
}

namespace {
// "000" is the governor's "no class"; it never gets a label.
std::optional<std::string> kept_code(const std::optional<std::string>& code) {
  if (!code || code->empty() || *code == "000") return std::nullopt;
  return code;
}
}  // namespace

GraphCommunityPayload community_row(const OvraCommunityDescriptor& s) {
  GraphCommunityPayload c;
  c.id = s.id;
  c.code = kept_code(s.dominant_udc_code);
  // The label is looked up from the filtered code, so a row without a code has no label either.
  if (c.code) c.label = lattice::fdc_label(*c.code);
  c.size = s.size;
  c.stable_key = s.stable_key;
  c.x = s.x;
  c.y = s.y;
  c.z = s.z;
  c.fold_count = s.fold_count;
  c.representative_ids = s.representative_ids;
  c.classification_purity = s.classification_purity;
  return c;
}

GraphFoldPayload fold_row(const OvraFoldDescriptor& s) {
  GraphFoldPayload f;
  f.stable_key = s.stable_key;
  f.community_key = s.community_key;
  f.code = kept_code(s.dominant_udc_code);
  if (f.code) f.label = lattice::fdc_label(*f.code);
  f.size = s.size;
  f.x = s.x;
  f.y = s.y;
  f.z = s.z;
  f.representative_ids = s.representative_ids;
  return f;
}

std::vector<GraphCommunityPayload> community_rows(std::span<const OvraCommunityDescriptor> stored) {
  std::vector<GraphCommunityPayload> out;
  out.reserve(stored.size());
  for (const auto& s : stored) out.push_back(community_row(s));
  return out;
}

std::vector<GraphFoldPayload> fold_rows(std::span<const OvraFoldDescriptor> stored) {
  std::vector<GraphFoldPayload> out;
  out.reserve(stored.size());
  for (const auto& s : stored) out.push_back(fold_row(s));
  return out;
}

std::vector<GraphBridgePayload> bridge_rows(const std::map<BridgeKey, BridgeTotal>& bridges,
                                            std::string_view level) {
  std::vector<GraphBridgePayload> out;
  out.reserve(bridges.size());
  // The map iterates in key order, so rows come out sorted by source, then target, then type.
  for (const auto& [key, total] : bridges) {
    out.push_back(GraphBridgePayload{std::string(level), std::get<0>(key), std::get<1>(key),
                                     std::get<2>(key), total.weight, total.edge_count});
  }
  return out;
}

std::vector<GraphAnalyticPayload> analytics_rows(std::span<const AnalyticKey> keys,
                                                 const std::map<AnalyticKey, LatestSample>& latest,
                                                 const std::map<AnalyticKey, std::int64_t>& counts) {
  std::vector<GraphAnalyticPayload> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto it = latest.find(key);
    if (it == latest.end()) continue;  // callers pass only keys with a newest sample
    auto ct = counts.find(key);
    // A key without an entry in `counts` still yields a row, with a sample count of 0.
    out.push_back(GraphAnalyticPayload{key.estate, key.signal, it->second.value,
                                       time_text::iso_utc_from_unix_seconds(it->second.ts),
                                       ct == counts.end() ? 0 : ct->second});
  }
  return out;
}

}  // namespace tolv_mgr
