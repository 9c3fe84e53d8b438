#pragma once
// Ordering rules of the graph view and the turning of stored descriptors into payload rows.
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "graph/records.hpp"

namespace tolv_mgr {

// A signed key whose natural order is the IEEE-754 total order of the double: -NaN < -inf <
// negatives < -0.0 < +0.0 < positives < +inf < +NaN.
inline std::int64_t float_total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// -1, 0 or 1 as a < b, a == b, a > b in the total order.
inline int compare_total(double a, double b) {
  auto ka = float_total_order_key(a);
  auto kb = float_total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// The community's key: its stable key (an empty one counts), else "community:" and its id.
std::string community_key(const GraphCommunityPayload& c);

// A coordinate for ordering and averaging: absent, infinite or NaN counts as 0.0.
inline double coordinate_value(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? *v : 0.0;
}

// Spatial order of communities: x, then y (total order), then community key, byte-wise.
bool compare_communities(const GraphCommunityPayload& a, const GraphCommunityPayload& b);

// 0 "tunnel", 1 "kgFact", 2 "association", 3 anything else.
std::uint8_t edge_type_precedence(std::string_view edge_type);
// The payload's type code: 1 "kgFact", 2 "association", 3 "nmf_bond", 0 anything else.
std::uint8_t edge_type_code(std::string_view edge_type);

// Importance order of edges at positions i and j of `edges`; a strict total order.
bool compare_edges(std::span<const GraphEdgePayload> edges,
                   const std::unordered_set<std::string_view>& representatives, std::size_t i,
                   std::size_t j);

// Order of the node cut: representatives first, then higher centrality, then id ascending.
bool compare_nodes(const GraphNodePayload& a, const GraphNodePayload& b);

// Stored descriptors to payload rows, code "000", "" and absent meaning no code.
std::vector<GraphCommunityPayload> community_rows(std::span<const OvraCommunityDescriptor> stored);
std::vector<GraphFoldPayload> fold_rows(std::span<const OvraFoldDescriptor> stored);
GraphCommunityPayload community_row(const OvraCommunityDescriptor& stored);
GraphFoldPayload fold_row(const OvraFoldDescriptor& stored);

using BridgeKey = std::tuple<std::string, std::string, std::string>;  // source, target, type
struct BridgeTotal {
  double weight = 0.0;
  std::int64_t edge_count = 0;
};
std::vector<GraphBridgePayload> bridge_rows(const std::map<BridgeKey, BridgeTotal>& bridges,
                                            std::string_view level);

struct AnalyticKey {
  std::string estate;
  std::string signal;
  friend auto operator<=>(const AnalyticKey&, const AnalyticKey&) = default;
};
struct LatestSample {
  double value = 0.0;
  double ts = 0.0;
};
std::vector<GraphAnalyticPayload> analytics_rows(std::span<const AnalyticKey> keys,
                                                 const std::map<AnalyticKey, LatestSample>& latest,
                                                 const std::map<AnalyticKey, std::int64_t>& counts);

}  // namespace tolv_mgr
