// Wing and room summaries: live rooms per wing and live drawers per room, counted by the
// storage backend rather than fetched.
#include <algorithm>

#include "locus_store.hpp"
#include "ZovivEde/node_store.hpp"
#include "node_tree.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::RowStore;

constexpr const char* kNodes = "nodes";
constexpr const char* kDrawers = "drawers";

// Liveness of a node is a null tombstoned_hlc. Depth 1 selects wings; rooms sit at depth 2.
Predicate live_depth(std::int64_t depth) {
  return Predicate::all({Predicate::eq(ColumnRef(kNodes, "depth"), Value::Int(depth)), is_null(kNodes, "tombstoned_hlc")});
}

// Asks for no order, so the callers sort their own results. Each row holds just the id and display
// name.
Result<std::vector<Row>> live_rooms(RowStore& rows, const std::string& wing_id) {
  return lift(rows.query_projected(
      kNodes, {"id", "display_name"},
      QueryOptions::where(Predicate::all({eq_text(kNodes, "parent_id", wing_id),
                                          Predicate::eq(ColumnRef(kNodes, "depth"), Value::Int(2)),
                                          is_null(kNodes, "tombstoned_hlc")}))));
}

// The ids must be distinct: a repeated id that landed in two pieces would have its drawers counted
// twice. Node ids are primary keys, which gives the callers this for free.
Result<std::uint64_t> live_drawers_under(RowStore& rows, const std::vector<std::string>& room_ids) {
  // The IN list alone, with the tombstone read back and tested here: given both conditions
  // SQLite prefers the tombstone index and walks nearly every drawer once per wing.
  std::uint64_t total = 0;
  for (Predicate& piece : in_text_chunks(kDrawers, "parent_node_id", room_ids)) {
    auto found = rows.query_projected(kDrawers, {"tombstonedAt"}, QueryOptions::where(std::move(piece)));
    if (!found) return std::unexpected(DrawerStoreError::from_storage(found.error()));
    for (const Row& r : *found) {
      const Value* t = column(r, "tombstonedAt");
      // A missing column counts as live, the same as a null one.
      if (!t || t->is_null()) ++total;
    }
  }
  return total;
}

}  // namespace

// Runs one query for the wings, then for each wing one for its rooms and one per piece of room ids
// for the drawers. The first storage error ends the whole call, with no partial list.
Result<std::vector<WingSummary>> LocusStore::wing_summaries() {
  auto rows = storage_->row_store();
  auto wings = rows->query_projected(kNodes, {"id", "display_name"}, QueryOptions::where(live_depth(1)));
  if (!wings) return std::unexpected(DrawerStoreError::from_storage(wings.error()));
  std::vector<WingSummary> out;
  out.reserve(wings->size());
  for (const Row& wing : *wings) {
    auto rooms = live_rooms(*rows, read_text(wing, "id"));
    if (!rooms) return std::unexpected(rooms.error());
    WingSummary s{read_text(wing, "display_name"), 0, rooms->size()};
    // A wing without live rooms stays in the result with zero drawers and costs no drawer query.
    if (!rooms->empty()) {
      auto n = live_drawers_under(*rows, collect_row_ids(*rooms));
      if (!n) return std::unexpected(n.error());
      s.drawer_count = *n;
    }
    out.push_back(std::move(s));
  }
  // Names compare byte by byte, so upper case sorts before lower case; wings with equal names keep
  // the order the query returned.
  std::stable_sort(out.begin(), out.end(), [](const WingSummary& a, const WingSummary& b) { return a.wing < b.wing; });
  return out;
}

// Adds no filter or extra rows, so tombstoned wings are left out here as well.
Result<std::vector<WingSummary>> LocusStore::all_wing_summaries() { return wing_summaries(); }

// The given name is normalized before it is compared with lookup_name, so callers may pass the
// display form. A name that matches no live wing gives an empty list, not an error.
Result<std::vector<RoomSummary>> LocusStore::room_summaries(std::optional<std::string> wing) {
  auto rows = storage_->row_store();
  Predicate select = wing ? Predicate::all({eq_text(kNodes, "lookup_name", normalize_lookup_name(*wing)), live_depth(1)})
                          : live_depth(1);
  auto wings = rows->query_projected(kNodes, {"id", "display_name"}, QueryOptions::where(std::move(select)));
  if (!wings) return std::unexpected(DrawerStoreError::from_storage(wings.error()));
  std::vector<RoomSummary> out;
  for (const Row& w : *wings) {
    const std::string wing_name = read_text(w, "display_name");
    auto rooms = live_rooms(*rows, read_text(w, "id"));
    if (!rooms) return std::unexpected(rooms.error());
    for (const Row& room : *rooms) {
      // Counted per room, so a room without live drawers is still listed, with 0.
      auto n = rows->count(kDrawers, Predicate::all({eq_text(kDrawers, "parent_node_id", read_text(room, "id")),
                                                     is_null(kDrawers, "tombstonedAt")}));
      if (!n) return std::unexpected(DrawerStoreError::from_storage(n.error()));
      out.push_back({wing_name, read_text(room, "display_name"), *n});
    }
  }
  // The zero byte sorts below every other character and keeps wings together: wing "a", room "z"
  // comes before wing "ab", room "a". Plain joining would compare "az" with "aba" and reverse
  // them.
  auto key = [](const RoomSummary& s) {
    std::string k = s.wing;
    k.push_back('\0');
    k += s.room;
    return k;
  };
  std::stable_sort(out.begin(), out.end(), [&](const RoomSummary& a, const RoomSummary& b) { return key(a) < key(b); });
  return out;
}

}  // namespace zoviv_ede
