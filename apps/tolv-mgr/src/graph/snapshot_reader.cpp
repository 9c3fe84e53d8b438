// The strict reader of a stored topology snapshot: one pass, record by record, all or nothing.
#include <fmt/format.h>

#include "graph/records.hpp"

namespace tolv_mgr {

namespace {

using canon_json::defaulted;
using canon_json::Field;
using canon_json::Reader;
using canon_json::RecordShape;
using canon_json::required;
using canon_json::Status;

// The second text of each shape states how many fields the matching reader lists, so the number
// changes whenever a field is added or removed. read_node lists 13 fields, read_edge 6,
// read_bridge 6, read_community 10 and read_fold 8.
constexpr RecordShape kNodeShape{"struct GraphNodePayload", "struct GraphNodePayload with 13 elements"};
constexpr RecordShape kEdgeShape{"struct GraphEdgePayload", "struct GraphEdgePayload with 6 elements"};
constexpr RecordShape kBridgeShape{"struct GraphBridgePayload", "struct GraphBridgePayload with 6 elements"};
constexpr RecordShape kCommunityShape{"struct OvraCommunityDescriptor",
                                      "struct OvraCommunityDescriptor with 10 elements"};
constexpr RecordShape kFoldShape{"struct OvraFoldDescriptor", "struct OvraFoldDescriptor with 8 elements"};
// Every field of the snapshot has a default, so its array form never reports a length.
constexpr RecordShape kSnapshotShape{"struct StoredGraphPayload", "struct StoredGraphPayload with 9 elements"};

// Only the id must be present. A node may therefore arrive without communityKey or foldKey, which
// is why the views test both before comparing them with a focus or using them as an activity key.
Status read_node(Reader& r, GraphNodePayload& n) {
  return r.read_record(kNodeShape, {
                                       required("id", n.id),
                                       defaulted("communityId", n.community_id),
                                       defaulted("centrality", n.centrality),
                                       defaulted("anomaly", n.anomaly),
                                       defaulted("createdTs", n.created_ts),
                                       defaulted("tombstonedTs", n.tombstoned_ts),
                                       defaulted("udcCode", n.udc_code),
                                       defaulted("communityKey", n.community_key),
                                       defaulted("foldKey", n.fold_key),
                                       defaulted("x", n.x),
                                       defaulted("y", n.y),
                                       defaulted("z", n.z),
                                       defaulted("representative", n.representative),
                                   });
}

// An edge needs its two ends and nothing else. Whether those ends name nodes of the same snapshot
// is not checked here; the views drop edges with a missing end when they select nodes.
Status read_edge(Reader& r, GraphEdgePayload& e) {
  return r.read_record(kEdgeShape, {
                                       required("source", e.source),
                                       required("target", e.target),
                                       defaulted("edgeType", e.edge_type),
                                       defaulted("weight", e.weight),
                                       defaulted("createdTs", e.created_ts),
                                       defaulted("tombstonedTs", e.tombstoned_ts),
                                   });
}

// Unlike a plain edge, a bridge has no optional fields. Leaving out even its weight or edgeCount
// fails the record, and with it the whole snapshot.
Status read_bridge(Reader& r, GraphBridgePayload& b) {
  return r.read_record(kBridgeShape, {
                                         required("level", b.level),
                                         required("sourceKey", b.source_key),
                                         required("targetKey", b.target_key),
                                         required("edgeType", b.edge_type),
                                         required("weight", b.weight),
                                         required("edgeCount", b.edge_count),
                                     });
}

// Only the id is required, so a community may come without a stable key. Code that matches
// communities by that key has to test for it first.
Status read_community(Reader& r, OvraCommunityDescriptor& c) {
  return r.read_record(kCommunityShape, {
                                            required("id", c.id),
                                            defaulted("size", c.size),
                                            defaulted("dominantUdcCode", c.dominant_udc_code),
                                            defaulted("stableKey", c.stable_key),
                                            defaulted("x", c.x),
                                            defaulted("y", c.y),
                                            defaulted("z", c.z),
                                            defaulted("foldCount", c.fold_count),
                                            defaulted("representativeIds", c.representative_ids),
                                            defaulted("classificationPurity", c.classification_purity),
                                        });
}

// The keys, size and coordinates are required here, while a community may omit its stableKey, size
// and coordinates. Only dominantUdcCode and representativeIds may be left out of a fold.
Status read_fold(Reader& r, OvraFoldDescriptor& f) {
  return r.read_record(kFoldShape, {
                                       required("stableKey", f.stable_key),
                                       required("communityKey", f.community_key),
                                       required("size", f.size),
                                       defaulted("dominantUdcCode", f.dominant_udc_code),
                                       required("x", f.x),
                                       required("y", f.y),
                                       required("z", f.z),
                                       defaulted("representativeIds", f.representative_ids),
                                   });
}

// A list of records, refused as a whole when it grows past `limit` elements.
template <class T, class ReadOne>
Field record_list(std::string_view key, std::vector<T>& dst, std::size_t limit, std::string_view what,
                  ReadOne read_one) {
  // The callback keeps a reference to `dst` and a view of `what`, so both must outlive the
  // returned Field. The limit and the element reader are copied into it.
  return Field{key, canon_json::Presence::Defaulted, [&dst, limit, what, read_one](Reader& r) -> Status {
                 // Records collect in a local list first, so a failure halfway through leaves
                 // `dst` as it was.
                 std::vector<T> items;
                 auto s = r.read_seq("a sequence", [&](Reader& rd) -> Status {
                   // The count is tested before the next element is added or parsed. With a limit
                   // of 2, the third element finds two items and stops the read with the error; a
                   // list of exactly 2 passes, and an empty list passes even with a limit of 0.
                   if (items.size() >= limit) {
                     return std::unexpected(Reader::error(fmt::format("snapshot holds more than {} {}", limit, what)));
                   }
                   // The element is created first and filled in place. Its reference is good only
                   // for this one read, because the next emplace_back may move the list's storage.
                   items.emplace_back();
                   return read_one(rd, items.back());
                 });
                 // An error from the sequence or from one of its records goes up unchanged, before
                 // `dst` is touched. On success the new list replaces whatever `dst` held; it is
                 // not appended.
                 if (!s) return s;
                 dst = std::move(items);
                 return {};
               }};
}

}  // namespace

// Reads with the default limits by handing a default-constructed SnapshotLimits to the overload
// below.
std::expected<StoredGraphPayload, SnapshotReadError> StoredGraphPayload::from_json(std::string_view payload) {
  return from_json(payload, SnapshotLimits{});
}

// Runs the size check, then a single read that fills `out` through the field table. A failure at
// either stage returns only the error, so a caller never sees a partly filled snapshot.
std::expected<StoredGraphPayload, SnapshotReadError> StoredGraphPayload::from_json(
    std::string_view payload, const SnapshotLimits& limits) {
  // Tested before any parsing, so an oversized payload costs no record allocations. The size
  // counts bytes, not characters, and a payload of exactly max_bytes is still accepted.
  if (payload.size() > limits.max_bytes) {
    return std::unexpected(
        SnapshotReadError{fmt::format("snapshot larger than {} bytes", limits.max_bytes), 1, 0});
  }
  // The fields below write straight into this object by reference, so it has to be declared before
  // them and stay in place until the read has finished.
  StoredGraphPayload out;
  // The optional communities list: null and absent both leave it empty-handed, [] does not.
  Field communities{"communities", canon_json::Presence::Defaulted, [&](Reader& r) -> Status {
                      // Three outcomes have to be kept apart: a read error, a null, and a value
                      // that follows. Only the last goes on to the list reader.
                      auto present = r.begin_optional();
                      if (!present) return std::unexpected(std::move(present.error()));
                      if (!*present) {
                        out.communities.reset();
                        return {};
                      }
                      // The list is built apart from `out` and assigned only after every record
                      // was read. An empty array thus gives a present list with no elements, which
                      // stays distinguishable from no list at all.
                      std::vector<OvraCommunityDescriptor> list;
                      // Borrows the element limit and error text of the other lists. Only this
                      // inner field's read callback is run; the key that the snapshot record sees
                      // is that of the outer field.
                      auto field = record_list("communities", list, limits.max_records, "communities",
                                               read_community);
                      if (auto s = field.read(r); !s) return s;
                      out.communities = std::move(list);
                      return {};
                    }};
  // The nine entries have to agree with the count in kSnapshotShape. Nodes and edges have limits
  // of their own, while communities, folds and bridges each get max_records separately, not as a
  // shared total.
  const Field fields[] = {
      record_list("nodes", out.nodes, limits.max_nodes, "nodes", read_node),
      record_list("edges", out.edges, limits.max_edges, "edges", read_edge),
      defaulted("structurePending", out.structure_pending),
      defaulted("generatedTs", out.generated_ts),
      communities,
      defaulted("topologyVersion", out.topology_version),
      defaulted("coordinateFrameVersion", out.coordinate_frame_version),
      record_list("folds", out.folds, limits.max_records, "folds", read_fold),
      record_list("bridges", out.bridges, limits.max_records, "bridges", read_bridge),
  };
  // The callback reads the top-level record through a span over `fields`, so the array must live
  // until read_document returns.
  auto status = canon_json::read_document(
      payload, [&](Reader& r) { return r.read_record(kSnapshotShape, std::span<const Field>(fields)); });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace tolv_mgr
