#pragma once
// Folding the smaller communities of a large snapshot into one catch-all community.
#include <cstddef>
#include <span>

#include "graph/records.hpp"

namespace tolv_mgr {

inline constexpr std::size_t kKeptCommunities = 95;
inline constexpr std::size_t kMaxSlices = 64;
inline constexpr std::size_t kSliceRepresentatives = 8;
inline constexpr std::string_view kOtherKey = "__other__";
inline constexpr std::string_view kSlicePrefix = "__other__:slice:";

CommunityProjection project_communities(std::span<const GraphCommunityPayload> communities,
                                        std::span<const GraphBridgePayload> bridges);

}  // namespace tolv_mgr
