#include "graph/communities.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <numeric>
#include <unordered_set>

#include "graph/checked.hpp"
#include "graph/ordering.hpp"

namespace tolv_mgr {

namespace {

std::int64_t weight_of(const GraphCommunityPayload& c) { return c.size < 1 ? 1 : c.size; }

// Collects up to `limit` distinct ids in the order they are offered.
struct RepresentativeCollector {
  std::size_t limit;
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;

  void offer(const std::optional<std::vector<std::string>>& list) {
    if (!list) return;
    for (const auto& id : *list) {
      if (ids.size() >= limit) return;
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
};

// Weighted mean position of a run of communities. The sums start at -0.0 so that an empty run
// keeps the sign the dashboard has always seen for "no members".
struct Centroid {
  double sx = -0.0, sy = -0.0, sz = -0.0;
  __int128 weight = 0;

  void add(const GraphCommunityPayload& c) {
    const auto w = weight_of(c);
    const double wd = static_cast<double>(w);
    sx += wd * coordinate_value(c.x);
    sy += wd * coordinate_value(c.y);
    sz += wd * coordinate_value(c.z);
    weight += w;
  }
};

}  // namespace

CommunityProjection project_communities(std::span<const GraphCommunityPayload> communities,
                                        std::span<const GraphBridgePayload> bridges) {
  CommunityProjection out;

  // Largest first; among equals the stable key decides, an absent key counting as "".
  std::vector<std::size_t> by_size(communities.size());
  std::iota(by_size.begin(), by_size.end(), std::size_t{0});
  static const std::string empty;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t i, std::size_t j) {
    const auto& a = communities[i];
    const auto& b = communities[j];
    if (a.size != b.size) return a.size > b.size;
    const std::string& ka = a.stable_key ? *a.stable_key : empty;
    const std::string& kb = b.stable_key ? *b.stable_key : empty;
    return ka < kb;
  });

  const std::size_t kept = std::min(kKeptCommunities, by_size.size());
  out.communities.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.communities.push_back(communities[by_size[i]]);
  std::vector<const GraphCommunityPayload*> tail;
  tail.reserve(by_size.size() - kept);
  for (std::size_t i = kept; i < by_size.size(); ++i) tail.push_back(&communities[by_size[i]]);

  std::size_t fold_count = 0;
  if (!tail.empty()) {
    std::vector<const GraphCommunityPayload*> spatial = tail;
    std::stable_sort(spatial.begin(), spatial.end(),
                     [](const auto* a, const auto* b) { return compare_communities(*a, *b); });

    // Weights and their running sum are held in 128 bits: each weight may be as large as a
    // 64-bit size, and there are at most as many as fit in memory (far below 2^57), so the sum
    // stays below 2^120 and c * v (v <= 64) below 2^126.
    const std::size_t v = std::min(kMaxSlices, spatial.size());
    __int128 total = 0;
    for (const auto* c : spatial) total += weight_of(*c);
    if (total < 1) total = 1;

    std::vector<std::vector<const GraphCommunityPayload*>> slices(v);
    __int128 placed = 0;
    for (const auto* c : spatial) {
      __int128 s = placed * static_cast<__int128>(v) / total;
      if (s > static_cast<__int128>(v - 1)) s = static_cast<__int128>(v - 1);
      slices[static_cast<std::size_t>(s)].push_back(c);
      placed += weight_of(*c);
    }

    for (std::size_t s = 0; s < v; ++s) {
      const auto& members = slices[s];
      if (members.empty()) continue;  // numbers are not reused: folds may have gaps
      const std::string slice_key = fmt::format("{}{}", kSlicePrefix, s);
      std::map<std::string, __int128> tally;
      RepresentativeCollector reps{kSliceRepresentatives, {}, {}};
      Centroid centroid;
      std::int64_t size = 0;
      for (const auto* m : members) {
        if (m->code && !m->code->empty()) tally[*m->code] += weight_of(*m);
        reps.offer(m->representative_ids);
        out.slice_by_community_key[community_key(*m)] = slice_key;
        out.slice_by_community_id[m->id] = slice_key;
        size = saturating_add(size, m->size);
        centroid.add(*m);
      }
      GraphFoldPayload fold;
      fold.stable_key = slice_key;
      fold.community_key = std::string(kOtherKey);
      // Greatest tally wins; the map walks codes in ascending byte order, so on equal tallies
      // the first (smaller) code stays.
      const std::pair<const std::string, __int128>* best = nullptr;
      for (const auto& entry : tally) {
        if (!best || entry.second > best->second) best = &entry;
      }
      if (best) fold.code = best->first;
      fold.label = fmt::format("Dededi Field {}", s + 1);
      fold.size = size;
      const double w = static_cast<double>(centroid.weight);
      fold.x = centroid.sx / w;
      fold.y = centroid.sy / w;
      fold.z = centroid.sz / w;
      fold.representative_ids = std::move(reps.ids);
      out.folds.push_back(std::move(fold));
      ++fold_count;
    }

    std::map<BridgeKey, BridgeTotal> totals;
    for (const auto& b : bridges) {
      if (b.level != "community") continue;
      auto s = out.slice_by_community_key.find(b.source_key);
      if (s == out.slice_by_community_key.end()) continue;
      auto t = out.slice_by_community_key.find(b.target_key);
      if (t == out.slice_by_community_key.end()) continue;
      if (s->second == t->second) continue;
      const bool forward = s->second < t->second;
      auto& total = totals[BridgeKey{forward ? s->second : t->second, forward ? t->second : s->second,
                                     b.edge_type}];
      total.weight += b.weight;
      total.edge_count = saturating_add(total.edge_count, b.edge_count);
    }
    out.bridges = bridge_rows(totals, "fold");
  }

  GraphCommunityPayload& other = out.other;
  other.id = -2;
  other.label = "Dededi Fields";
  other.stable_key = std::string(kOtherKey);
  Centroid centroid;
  std::int64_t size = 0;
  RepresentativeCollector reps{kSliceRepresentatives, {}, {}};
  for (const auto* c : tail) {
    size = saturating_add(size, c->size);
    centroid.add(*c);
    reps.offer(c->representative_ids);
  }
  other.size = size;
  const double w = static_cast<double>(centroid.weight < 1 ? __int128{1} : centroid.weight);
  other.x = centroid.sx / w;
  other.y = centroid.sy / w;
  other.z = centroid.sz / w;
  other.fold_count = static_cast<std::int64_t>(fold_count);
  other.representative_ids = std::move(reps.ids);
  return out;
}

}  // namespace tolv_mgr
