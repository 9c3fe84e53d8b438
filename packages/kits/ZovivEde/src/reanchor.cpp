// Moving a drawer to another wing and room, giving it a new lattice anchor, or both. The
// gate, the node creation, the row write and the audit event are one transaction: a refused
// or failed reanchor leaves the tree, the drawer and the audit log as they were.
#include <fmt/format.h>

#include "DezaradudIrodo/simhash.hpp"
#include "RurerivezOvidov/bit_field.hpp"
#include "locus_store.hpp"
#include "node_tree.hpp"
#include "ZovivEde/node_store.hpp"
#include "row_codec.hpp"
#include "store_bodies.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace bf = rurerivez_ovidov::bit_field;

// Wing and room are given as names, and either may be left out: a drawer in wing "w", room "a"
// that is given only room "b" ends up in wing "w", room "b". The two empty checks run before the
// transaction opens, so those refusals touch no storage.
Status LocusStore::reanchor(std::string_view drawer_id, std::optional<std::string> room,
                            std::optional<std::string> wing, std::optional<LatticeAnchor> anchor,
                            std::string_view changed_by, std::optional<std::string> reason, std::int64_t now) {
  if (drawer_id.empty()) return std::unexpected(must_not_be_empty("drawerId"));
  if (changed_by.empty()) return std::unexpected(must_not_be_empty("changedBy"));
  return in_transaction_status(*storage_, [&](StorageView& view) -> Status {
    auto row = read_drawer_row(view, drawer_id);
    if (!row) return std::unexpected(row.error());
    auto id = parse_uuid_field(drawer_id, "drawerId");
    if (!id) return std::unexpected(id.error());
    const auto before_pair = anchor_pair(*row);
    // The first word of a lattice pair is the FNV-1a hash of the UDC code; the second is written
    // as 0 for a new anchor. Without an anchor both pairs are equal, so the record shows no
    // lattice change.
    const auto after_pair =
        anchor ? rurerivez_ovidov::LatticePair{dezaradud_irodo::fnv1a64(anchor->udcCode), 0} : before_pair;
    const StoreHlc stamp = tick(now);
    // The gate judges the write from the row's stored words before any node is created or column
    // changed, so a refusal returns with nothing to undo in the view.
    auto record = bf::encode_write(estate_uuid_, *id, WriteVerb::Mutate, words_of(*row), before_pair, {},
                                   after_pair.first, after_pair.second, vocabulary_, stamp, changed_by);
    if (!record) {
      return std::unexpected(DrawerStoreError::invalid(fmt::format("reanchor rejected by gate: {}", record.error().display())));
    }
    // The gate call takes no reason, so it is added to the finished record before that is turned
    // into an audit event.
    record->reason = reason;

    // Holds just the columns to be rewritten. A new anchor replaces the old one whole: facets or
    // QIDs it lacks are written as null instead of keeping their former values.
    Row changes;
    if (anchor) {
      changes.emplace("udcCode", Value::Text(anchor->udcCode));
      changes.emplace("udcFacets", text_or_null(anchor->udcFacets));
      changes.emplace("wikidataQID", text_or_null(anchor->wikidataQID));
      changes.emplace("wikidataQidsSecondary", text_or_null(anchor->wikidataQidsSecondary));
    }
    if (wing || room) {
      const std::string parent = read_text(*row, "parent_node_id");
      auto places = node_paths_in(view, {parent});
      // Resolves the parent node to its wing and room names, which fill in whichever half of the
      // move the caller left out.
      if (!places) return std::unexpected(places.error());
      const auto here = places->find(parent);
      const NodePath current = here == places->end() ? NodePath{} : here->second;
      NodeStore nodes(storage_);
      auto root = node_tree::root_in(view);
      if (!root) return std::unexpected(root.error());
      // Without a root there is nowhere to file the drawer: the move is left out.
      if (*root) {
        // The wing must come first because its id is the parent under which the room is looked up
        // or created.
        auto wing_node = node_tree::get_or_create_in(nodes, view, wing ? *wing : current.wing, (*root)->id, now);
        if (!wing_node) return std::unexpected(wing_node.error());
        auto room_node = node_tree::get_or_create_in(nodes, view, room ? *room : current.room, wing_node->id, now);
        if (!room_node) return std::unexpected(room_node.error());
        changes.emplace("parent_node_id", Value::Text(room_node->id.to_string()));
      }
    }
    // Reached when neither an anchor nor a place was given, or when the move was left out for want
    // of a root. The row stays untouched, but the accepted change is still logged.
    if (changes.empty()) {
      return lift(view.audit_log()->append(to_audit_event(*record)));
    }
    // The row read earlier still carries the old anchor, so the new code and QID are laid over the
    // decoded drawer before its fingerprint is computed; otherwise the stored fingerprint would
    // describe the former anchor.
    auto drawer = drawer_from_row(*row);
    if (!drawer) return std::unexpected(drawer.error());
    if (anchor) {
      drawer->udcCode = anchor->udcCode;
      drawer->wikidataQID = anchor->wikidataQID;
    }
    changes.emplace("content_fingerprint", fingerprint_value(*drawer, family_));
    return update_row_with_audit(view, drawer_id, std::move(changes), *record);
  });
}

}  // namespace zoviv_ede
