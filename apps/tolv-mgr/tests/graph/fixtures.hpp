/*
 * Builds graph records from the few values a test cares about, and turns a whole stored graph back
 * into snapshot text. The builders leave the fields they do not take at the defaults of the record
 * types. The snapshot writer walks each list of records into its own JSON array, then joins the
 * arrays in one document and returns its canonical text, which a test can hand to a source. The
 * PrintTo overloads sit in the namespace of the records because googletest finds them by
 * argument-dependent lookup.
 */
#pragma once
// Small hand-made graph records for the graph tests.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CanonJson/json.hpp>

#include "graph/records.hpp"

namespace tolv_mgr {

// Readable failure messages for the records compared most often.
inline void PrintTo(const GraphEdgePayload& e, std::ostream* os) {
  *os << "edge(" << e.source << " -> " << e.target << ", " << e.edge_type << ", " << e.weight << ")";
}
// Prints the values in the order of the record's fields, so a failure message can be read against
// a brace-initialised expectation.
inline void PrintTo(const GraphBridgePayload& b, std::ostream* os) {
  *os << "bridge(" << b.level << ", " << b.source_key << " -> " << b.target_key << ", " << b.edge_type << ", "
      << b.weight << ", " << b.edge_count << ")";
}

}  // namespace tolv_mgr

namespace tolv_mgr::test {

// Only the keys can be passed in; position, code, times and flags are assigned by the test
// afterwards. An omitted key stays unset, which is different from an empty key.
inline GraphNodePayload node(std::string id, std::optional<std::string> community_key = std::nullopt,
                             std::optional<std::string> fold_key = std::nullopt) {
  GraphNodePayload n;
  n.id = std::move(id);
  n.community_key = std::move(community_key);
  n.fold_key = std::move(fold_key);
  return n;
}

// The defaults are part of some expectations: the packing tests leave the weight out and expect
// 0.5, and they expect no times on edges where none were assigned.
inline GraphEdgePayload edge(std::string source, std::string target, std::string type = "tunnel",
                             double weight = 0.5) {
  GraphEdgePayload e;
  e.source = std::move(source);
  e.target = std::move(target);
  e.edge_type = std::move(type);
  e.weight = weight;
  return e;
}

// Without a key, stable_key stays unset. The ordering tests use this to reach the fallback key
// made from the id, such as community:12.
inline GraphCommunityPayload community(std::int64_t id, std::int64_t size,
                                       std::optional<std::string> key = std::nullopt,
                                       std::optional<double> x = std::nullopt,
                                       std::optional<double> y = std::nullopt) {
  GraphCommunityPayload c;
  c.id = id;
  c.size = size;
  c.stable_key = std::move(key);
  c.x = x;
  c.y = y;
  return c;
}

inline GraphBridgePayload bridge(std::string level, std::string source, std::string target,
                                 std::string type = "tunnel", double weight = 1.0,
                                 std::int64_t count = 1) {
  // The values are matched to fields by position. The first four are all strings, so a change in
  // the field order of GraphBridgePayload would still compile here and silently swap them.
  return GraphBridgePayload{std::move(level), std::move(source), std::move(target), std::move(type),
                            weight, count};
}

// `count` communities keyed "c000".."cNNN" whose sizes fall with their number, so the first
// ones are the largest and are kept by a projection.
inline std::vector<GraphCommunityPayload> ranked_communities(int count) {
  std::vector<GraphCommunityPayload> out;
  for (int i = 0; i < count; ++i) {
    char key[16];
    // Padding to three digits keeps text order equal to number order up to c999: c002 sorts before
    // c010, while c2 would not. The 16 bytes hold any int with its prefix and terminator.
    std::snprintf(key, sizeof key, "c%03d", i);
    // Sizes run 1000, 999, 998 and so on, so they stay positive for up to 1000 entries. As x
    // equals the number, ranking by size, by key and by x gives the same order.
    out.push_back(community(i, 1000 - i, std::string(key), static_cast<double>(i), 0.0));
  }
  return out;
}

// A snapshot document in object form, as the governor would store it.
inline std::string snapshot_text(const StoredGraphPayload& s) {
  using canon_json::ObjectBuilder;
  using canon_json::Value;
  canon_json::Array nodes, edges, communities, folds, bridges;
  // Fields that may be unset go through add_if_present and the others through add, so an unset
  // value is kept apart from 0 or an empty string. Adding a field to a record means adding it here
  // too, or the tests lose it on the way through the text.
  for (const auto& n : s.nodes) {
    nodes.push_back(ObjectBuilder()
                        .add("id", n.id)
                        .add("communityId", n.community_id)
                        .add("centrality", n.centrality)
                        .add("anomaly", n.anomaly)
                        .add_if_present("createdTs", n.created_ts)
                        .add_if_present("tombstonedTs", n.tombstoned_ts)
                        .add_if_present("udcCode", n.udc_code)
                        .add_if_present("communityKey", n.community_key)
                        .add_if_present("foldKey", n.fold_key)
                        .add_if_present("x", n.x)
                        .add_if_present("y", n.y)
                        .add_if_present("z", n.z)
                        .add("representative", n.representative)
                        .build());
  }
  for (const auto& e : s.edges) {
    edges.push_back(ObjectBuilder()
                        .add("source", e.source)
                        .add("target", e.target)
                        .add("edgeType", e.edge_type)
                        .add("weight", e.weight)
                        .add_if_present("createdTs", e.created_ts)
                        .add_if_present("tombstonedTs", e.tombstoned_ts)
                        .build());
  }
  // An unset list and an empty list are different documents. Both leave this array empty, so the
  // same condition is tested again below, when the member is added.
  if (s.communities) {
    for (const auto& c : *s.communities) {
      communities.push_back(ObjectBuilder()
                                .add("id", c.id)
                                .add("size", c.size)
                                .add_if_present("dominantUdcCode", c.dominant_udc_code)
                                .add_if_present("stableKey", c.stable_key)
                                .add_if_present("x", c.x)
                                .add_if_present("y", c.y)
                                .add_if_present("z", c.z)
                                .add_if_present("foldCount", c.fold_count)
                                .add_if_present("representativeIds", c.representative_ids)
                                .add_if_present("classificationPurity", c.classification_purity)
                                .build());
    }
  }
  // A fold has a community key, a position and representatives in every case, so unlike for a
  // community these are added without a condition.
  for (const auto& f : s.folds) {
    folds.push_back(ObjectBuilder()
                        .add("stableKey", f.stable_key)
                        .add("communityKey", f.community_key)
                        .add("size", f.size)
                        .add_if_present("dominantUdcCode", f.dominant_udc_code)
                        .add("x", f.x)
                        .add("y", f.y)
                        .add("z", f.z)
                        .add("representativeIds", f.representative_ids)
                        .build());
  }
  for (const auto& b : s.bridges) {
    bridges.push_back(ObjectBuilder()
                          .add("level", b.level)
                          .add("sourceKey", b.source_key)
                          .add("targetKey", b.target_key)
                          .add("edgeType", b.edge_type)
                          .add("weight", b.weight)
                          .add("edgeCount", b.edge_count)
                          .build());
  }
  ObjectBuilder doc;
  // The arrays are moved into the document and must not be read after this.
  doc.add("nodes", Value(std::move(nodes)))
      .add("edges", Value(std::move(edges)))
      .add("structurePending", s.structure_pending)
      .add_if_present("generatedTs", s.generated_ts)
      .add_if_present("topologyVersion", s.topology_version)
      .add_if_present("coordinateFrameVersion", s.coordinate_frame_version)
      .add("folds", Value(std::move(folds)))
      .add("bridges", Value(std::move(bridges)));
  // This member depends on a condition, which is why the builder is a named object and not one
  // chained expression. An empty but present list is still written.
  if (s.communities) doc.add("communities", Value(std::move(communities)));
  return canon_json::to_canonical_json(std::move(doc).build());
}

// The counterpart of `community` for the type that community_row takes. The key is required, x
// defaults to 0 and y is set to 0, so the result always has a place in the plane.
inline OvraCommunityDescriptor descriptor(std::int64_t id, std::int64_t size, std::string key, double x = 0.0) {
  OvraCommunityDescriptor d;
  d.id = id;
  d.size = size;
  d.stable_key = std::move(key);
  d.x = x;
  d.y = 0.0;
  return d;
}

}  // namespace tolv_mgr::test
