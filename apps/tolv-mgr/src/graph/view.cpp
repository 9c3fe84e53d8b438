/*
 * Builds what the dashboard shows at one level of detail from a borrowed working graph. build_view
 * picks the level: the estate and community views carry communities, folds or bridges plus recent
 * activity but no nodes or edges, while the local and full views carry nodes and edges and are cut
 * to limits. When a projection is present, communities it does not keep are shown under one
 * catch-all key, divided into slices. Node and edge pointers in the result point into the working
 * graph's records, so those must outlive the view.
 */
#include "graph/view.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "graph/checked.hpp"
#include "graph/communities.hpp"
#include "graph/ordering.hpp"
#include "graph/reduce_edges.hpp"

namespace tolv_mgr {

namespace {

// Collects the address of each record in order, without copying records. The pointers hold only
// while the underlying storage stays alive and unmoved.
template <class T>
std::vector<const T*> refs_of(std::span<const T> items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(&item);
  return out;
}

// Edges whose two ends are both among `nodes`.
std::vector<const GraphEdgePayload*> edges_within(std::span<const GraphEdgePayload* const> edges,
                                                  std::span<const GraphNodePayload* const> nodes) {
  // The set holds views of the node ids, not copies, which is enough because it does not outlive
  // this call.
  std::unordered_set<std::string_view> ids;
  ids.reserve(nodes.size());
  for (const auto* n : nodes) ids.insert(n->id);
  std::vector<const GraphEdgePayload*> out;
  for (const auto* e : edges) {
    if (ids.contains(e->source) && ids.contains(e->target)) out.push_back(e);
  }
  return out;
}

// The same filter over the records themselves; it returns pointers into `edges`, so the span's
// storage must outlive the result.
std::vector<const GraphEdgePayload*> edges_within(std::span<const GraphEdgePayload> edges,
                                                  std::span<const GraphNodePayload* const> nodes) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(nodes.size());
  for (const auto* n : nodes) ids.insert(n->id);
  std::vector<const GraphEdgePayload*> out;
  for (const auto& e : edges) {
    if (ids.contains(e.source) && ids.contains(e.target)) out.push_back(&e);
  }
  return out;
}

// Cuts `view` down to `node_limit` nodes and `edge_limit` edges, most important first.
void cut_to_limits(GraphView& view, std::size_t node_limit, std::size_t edge_limit) {
  // A list within the limit keeps its original order; sorting happens only when something has to
  // go. The stable sort leaves nodes that compare equal in input order, so the same input gives
  // the same cut.
  if (view.nodes.size() > node_limit) {
    std::stable_sort(view.nodes.begin(), view.nodes.end(),
                     [](const auto* a, const auto* b) { return compare_nodes(*a, *b); });
    view.nodes.resize(node_limit);
    view.lod_truncated = true;
    // Edges that lost an end must go before the edge count is tested, or they would use up places
    // in the limit and reach the view without their nodes.
    view.edges = edges_within(view.edges, view.nodes);
  }
  if (view.edges.size() > edge_limit) {
    // The result is positions into the current view.edges, so that list must stay intact until the
    // chosen pointers have been copied out.
    auto chosen = reduce_edge_positions(view.edges, view.nodes, edge_limit);
    std::vector<const GraphEdgePayload*> reduced;
    reduced.reserve(chosen.size());
    for (std::size_t pos : chosen) reduced.push_back(view.edges[pos]);
    view.edges = std::move(reduced);
    view.lod_truncated = true;
  }
}

// The slice of the catch-all community that a node's community was folded into.
const std::string* slice_of(const GraphNodePayload& node, const CommunityProjection& p) {
  // The community key is tried first, and the id serves nodes without a key or with one that is
  // not listed. A null result means neither led to a slice.
  if (node.community_key) {
    auto it = p.slice_by_community_key.find(*node.community_key);
    if (it != p.slice_by_community_key.end()) return &it->second;
  }
  auto it = p.slice_by_community_id.find(node.community_id);
  return it == p.slice_by_community_id.end() ? nullptr : &it->second;
}

// The returned views point into the projection's communities, so the projection must outlive the
// set. Communities without a stable key are left out.
std::unordered_set<std::string_view> kept_keys(const CommunityProjection& p) {
  std::unordered_set<std::string_view> keys;
  for (const auto& c : p.communities) {
    if (c.stable_key) keys.insert(*c.stable_key);
  }
  return keys;
}

// Which keys of the view had recent events: each estate row once, by its newest event.
template <class KeyOf>
std::vector<std::pair<std::string, std::string>> activity_list(const WorkingGraph& g,
                                                               std::size_t limit, KeyOf key_of) {
  std::unordered_map<std::string_view, const GraphNodePayload*> by_id;
  by_id.reserve(g.nodes.size());
  for (const auto& n : g.nodes) by_id[n.id] = &n;  // later nodes win

  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string_view> seen;
  // Events ascend in time, so walking backwards meets the newest first. For rows a, b, b with a
  // limit of 2, the walk takes b, skips the second b and takes a. The limit counts entries
  // produced; skipped events do not use it up.
  for (auto it = g.events.rbegin(); it != g.events.rend() && out.size() < limit; ++it) {
    const std::string& row = it->estate_row_id;
    if (row.empty()) continue;
    if (!seen.insert(row).second) continue;
    auto node = by_id.find(row);
    if (node == by_id.end()) continue;
    std::optional<std::string_view> key = key_of(*node->second);
    if (!key || key->empty()) continue;
    out.emplace_back(node->second->id, std::string(*key));
  }
  return out;
}

void estate_view(const WorkingGraph& g, const ViewLimits& limits, GraphView& view) {
  // Bridges of other levels are left out here, before any merging, so that fold bridges do not add
  // to the community totals.
  for (const auto& b : g.bridges) {
    if (b.level == "community") view.bridges.push_back(b);
  }
  std::unordered_set<std::string_view> kept;
  if (!g.projection) {
    view.communities.assign(g.communities.begin(), g.communities.end());
  } else {
    const auto& p = *g.projection;
    view.communities = p.communities;
    view.communities.push_back(p.other);
    kept = kept_keys(p);
    view.lod_truncated = true;

    std::map<BridgeKey, BridgeTotal> merged;
    // Ends that are not kept turn into the catch-all key, and ordering each pair makes direction
    // irrelevant. If only A is kept, A to X with weight 2 and Y to A with weight 3, of one edge
    // type, merge into a single bridge of weight 5. A bridge from X to Y has the catch-all at both
    // ends and is dropped.
    for (const auto& b : view.bridges) {
      std::string_view a = kept.contains(b.source_key) ? std::string_view(b.source_key) : kOtherKey;
      std::string_view z = kept.contains(b.target_key) ? std::string_view(b.target_key) : kOtherKey;
      if (a == z) continue;
      if (z < a) std::swap(a, z);
      auto& total = merged[BridgeKey{std::string(a), std::string(z), b.edge_type}];
      total.weight += b.weight;
      total.edge_count = saturating_add(total.edge_count, b.edge_count);
    }
    view.bridges = bridge_rows(merged, "community");
  }

  const bool projected = g.projection != nullptr;
  view.activity = activity_list(g, limits.activity,
                                [&](const GraphNodePayload& n) -> std::optional<std::string_view> {
                                  if (!n.community_key) return std::nullopt;
                                  if (projected && !kept.contains(*n.community_key)) return kOtherKey;
                                  return std::string_view(*n.community_key);
                                });
}

void local_view(const WorkingGraph& g, const ViewLimits& limits, GraphView& view) {
  const std::string_view focus = *g.focus;
  // A slice of the projection is looked up first and takes precedence over a stored fold or
  // community with the same key. Its nodes are then found through slice_of, because their own keys
  // still name the original communities.
  std::optional<GraphFoldPayload> slice;
  if (g.projection) slice = find_by_stable_key(g.projection->folds, focus);

  if (slice) {
    for (const auto& n : g.nodes) {
      const std::string* s = slice_of(n, *g.projection);
      if (s && *s == focus) view.nodes.push_back(&n);
    }
  } else {
    for (const auto& n : g.nodes) {
      if ((n.fold_key && *n.fold_key == focus) || (n.community_key && *n.community_key == focus)) {
        view.nodes.push_back(&n);
      }
    }
  }
  view.edges = edges_within(g.edges, view.nodes);

  if (slice) {
    view.communities.push_back(g.projection->other);
    view.folds.push_back(std::move(*slice));
  } else if (auto fold = find_by_stable_key(g.folds, focus)) {
    for (const auto& c : g.communities) {
      if (c.stable_key && *c.stable_key == fold->community_key) view.communities.push_back(c);
    }
    for (const auto& f : g.folds) {
      if (f.stable_key == focus) view.folds.push_back(f);
    }
  } else {
    for (const auto& c : g.communities) {
      if (c.stable_key && *c.stable_key == focus) view.communities.push_back(c);
    }
    for (const auto& f : g.folds) {
      if (f.community_key == focus) view.folds.push_back(f);
    }
  }
  cut_to_limits(view, limits.local_nodes, limits.local_edges);
}

void community_view(const WorkingGraph& g, const ViewLimits& limits, GraphView& view) {
  const std::string_view focus = *g.focus;
  // The catch-all focus is answered from the projection's own slices and bridges. Without a
  // projection there is nothing folded together, so the full lists are returned.
  const bool other = focus == kOtherKey;
  if (other) {
    if (g.projection) {
      view.communities.push_back(g.projection->other);
      view.folds = g.projection->folds;
      view.bridges = g.projection->bridges;
    } else {
      view.communities.assign(g.communities.begin(), g.communities.end());
      view.folds.assign(g.folds.begin(), g.folds.end());
      view.bridges.assign(g.bridges.begin(), g.bridges.end());
    }
  } else {
    std::unordered_set<std::string_view> fold_keys;
    for (const auto& f : g.folds) {
      if (f.community_key == focus) fold_keys.insert(f.stable_key);
    }
    for (const auto& c : g.communities) {
      if (c.stable_key && *c.stable_key == focus) view.communities.push_back(c);
    }
    for (const auto& f : g.folds) {
      if (f.community_key == focus) view.folds.push_back(f);
    }
    // Only fold bridges with both ends inside this community are taken; one leading to another
    // community's fold would point at something the view does not contain.
    if (!fold_keys.empty()) {
      for (const auto& b : g.bridges) {
        if (b.level == "fold" && fold_keys.contains(b.source_key) && fold_keys.contains(b.target_key)) {
          view.bridges.push_back(b);
        }
      }
    }
  }

  // Set only for the catch-all focus with a projection, where activity is keyed by slice. In the
  // other cases it is keyed by the node's own fold, and nodes without one are passed over.
  const CommunityProjection* p = other ? g.projection : nullptr;
  view.activity = activity_list(g, limits.activity,
                                [&](const GraphNodePayload& n) -> std::optional<std::string_view> {
                                  if (p) {
                                    const std::string* s = slice_of(n, *p);
                                    if (!s) return std::nullopt;
                                    return std::string_view(*s);
                                  }
                                  if (!n.fold_key) return std::nullopt;
                                  return std::string_view(*n.fold_key);
                                });
}

}  // namespace

// Returns a copy of the first match, so the caller may move from it without touching the working
// graph.
std::optional<GraphFoldPayload> find_by_stable_key(std::span<const GraphFoldPayload> folds,
                                                   std::string_view stable_key) {
  for (const auto& f : folds) {
    if (f.stable_key == stable_key) return f;
  }
  return std::nullopt;
}

// A level that matches no branch, or local or community without a focus, gets the full view. The
// focus test also guards local_view and community_view, which dereference it unchecked.
GraphView build_view(const WorkingGraph& g, const ViewLimits& limits) {
  GraphView view;
  if (g.level == kLevelEstate) {
    estate_view(g, limits, view);
  } else if (g.level == kLevelLocal && g.focus) {
    local_view(g, limits, view);
  } else if (g.level == kLevelCommunity && g.focus) {
    community_view(g, limits, view);
  } else {
    view.nodes = refs_of(g.nodes);
    view.edges = refs_of(g.edges);
    view.communities.assign(g.communities.begin(), g.communities.end());
    view.folds.assign(g.folds.begin(), g.folds.end());
    view.bridges.assign(g.bridges.begin(), g.bridges.end());
    cut_to_limits(view, limits.full_nodes, limits.full_edges);
  }
  return view;
}

}  // namespace tolv_mgr
