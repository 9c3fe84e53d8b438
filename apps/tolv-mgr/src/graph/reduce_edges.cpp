#include "graph/reduce_edges.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "graph/ordering.hpp"

namespace tolv_mgr {

namespace {

constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

// The leading 16 bytes of a text as two big-endian words, so that comparing the words compares
// the bytes; texts that agree there are told apart by length or, when longer, in full.
struct TextPrefix {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::size_t size = 0;

  explicit TextPrefix(std::string_view t) : size(t.size()) {
    unsigned char buf[16] = {};
    std::memcpy(buf, t.data(), std::min<std::size_t>(t.size(), 16));
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | buf[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | buf[i];
  }
};

template <class TextA, class TextB>
int compare_text(const TextPrefix& a, const TextPrefix& b, TextA text_a, TextB text_b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  if (a.size <= 16 && b.size <= 16) return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
  return text_a().compare(text_b());
}

// Everything the importance order looks at, held together so that the sort moves through memory
// in order and reaches back to the edge records only on the rarest ties.
struct SortKey {
  TextPrefix source;
  TextPrefix target;
  std::int64_t weight_key;
  std::size_t position;
  std::uint8_t precedence;
  bool touches_representative;
};

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  std::size_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    std::size_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

}  // namespace

std::vector<std::size_t> reduce_edge_positions(std::span<const GraphEdgePayload* const> edges,
                                               std::span<const GraphNodePayload* const> nodes,
                                               std::size_t limit) {
  const std::size_t count = edges.size();
  if (count <= limit) {
    std::vector<std::size_t> all(count);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  }

  std::unordered_set<std::string_view> representatives;
  for (const auto* n : nodes) {
    if (n->representative) representatives.insert(n->id);
  }
  // Later nodes win on duplicate ids, so edges naming such an id join through the later one.
  std::unordered_map<std::string_view, std::size_t> node_index;
  node_index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) node_index[nodes[i]->id] = i;

  // One pass in input order: the sort keys, and the node ends of every edge that may join the
  // spanning forest ("lattice" and "nmf_bond" bonds never do).
  std::vector<SortKey> keys;
  keys.reserve(count);
  std::vector<std::size_t> source_node(count, kNoNode);
  std::vector<std::size_t> target_node(count, kNoNode);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = *edges[i];
    const bool touches = !representatives.empty() &&
                         (representatives.contains(e.source) || representatives.contains(e.target));
    keys.push_back(SortKey{TextPrefix(e.source), TextPrefix(e.target), float_total_order_key(e.weight), i,
                           edge_type_precedence(e.edge_type), touches});
    if (node_index.empty() || e.edge_type == "lattice" || e.edge_type == "nmf_bond") continue;
    auto s = node_index.find(e.source);
    auto t = node_index.find(e.target);
    if (s == node_index.end() || t == node_index.end()) continue;
    source_node[i] = s->second;
    target_node[i] = t->second;
  }

  std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.precedence != b.precedence) return a.precedence < b.precedence;
    if (a.touches_representative != b.touches_representative) return a.touches_representative;
    if (a.weight_key != b.weight_key) return a.weight_key > b.weight_key;
    // The records are read only when the prefixes cannot decide.
    if (int c = compare_text(a.source, b.source, [&] { return std::string_view(edges[a.position]->source); },
                             [&] { return std::string_view(edges[b.position]->source); });
        c != 0) {
      return c < 0;
    }
    if (int c = compare_text(a.target, b.target, [&] { return std::string_view(edges[a.position]->target); },
                             [&] { return std::string_view(edges[b.position]->target); });
        c != 0) {
      return c < 0;
    }
    if (a.precedence == 3) {  // the only class whose members can differ in type
      if (int c = edges[a.position]->edge_type.compare(edges[b.position]->edge_type); c != 0) return c < 0;
    }
    return a.position < b.position;
  });
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = keys[i].position;
  keys = {};

  std::vector<std::size_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::vector<bool> in_forest(count, false);
  for (std::size_t pos : order) {
    if (source_node[pos] == kNoNode) continue;
    std::size_t rs = find_root(parent, source_node[pos]);
    std::size_t rt = find_root(parent, target_node[pos]);
    if (rs != rt) {
      parent[rt] = rs;
      in_forest[pos] = true;
    }
  }

  std::vector<std::size_t> chosen;
  chosen.reserve(limit);
  for (std::size_t pos : order) {
    if (chosen.size() >= limit) break;
    if (in_forest[pos]) chosen.push_back(pos);
  }
  for (std::size_t pos : order) {
    if (chosen.size() >= limit) break;
    if (!in_forest[pos]) chosen.push_back(pos);
  }
  return chosen;
}

std::vector<GraphEdgePayload> reduce_edges(std::vector<GraphEdgePayload> edges,
                                           std::span<const GraphNodePayload> nodes) {
  if (edges.size() <= kEdgeLimit) return edges;
  std::vector<const GraphEdgePayload*> edge_refs(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) edge_refs[i] = &edges[i];
  std::vector<const GraphNodePayload*> node_refs(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) node_refs[i] = &nodes[i];
  auto chosen = reduce_edge_positions(edge_refs, node_refs, kEdgeLimit);
  std::vector<GraphEdgePayload> out;
  out.reserve(chosen.size());
  for (std::size_t pos : chosen) out.push_back(edges[pos]);
  return out;
}

}  // namespace tolv_mgr
