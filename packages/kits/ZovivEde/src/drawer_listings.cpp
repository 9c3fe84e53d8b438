// Drawer listings by place and in filing order. Every listing skips rows whose stored values
// are corrupt (one warning line each) rather than failing the whole corpus scan.
#include <algorithm>
#include <chrono>

#include "RaravuvudirLib/global.hpp"
#include "locus_store.hpp"
#include "ZovivEde/node_store.hpp"
#include "node_tree.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::RowStore;
using Clock = std::chrono::steady_clock;

constexpr const char* kNodes = "nodes";
constexpr const char* kDrawers = "drawers";

// Resolves a wing's name to its node id. The name is normalized before it is compared with
// lookup_name, and the node has to sit at depth 1 and not be tombstoned. No match is an empty
// optional, so callers can tell an unknown wing from a failed query.
Result<std::optional<std::string>> find_wing(RowStore& rows, std::string_view wing) {
  QueryOptions o = QueryOptions::where(Predicate::all({eq_text(kNodes, "lookup_name", normalize_lookup_name(wing)),
                                                      Predicate::eq(ColumnRef(kNodes, "depth"), Value::Int(1)),
                                                      is_null(kNodes, "tombstoned_hlc")}));
  o.limit = 1;
  auto found = lift(rows.query_projected(kNodes, {"id"}, o));
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<std::string>();
  return std::optional<std::string>(value_to_text(column(found->front(), "id")));
}

Result<std::vector<Drawer>> skipping_scan(dovizidiriz_odi::Result<dovizidiriz_odi::SkippedRows>&& rows,
                                          std::string_view label) {
  // Only a failure of the query as a whole is turned into an error at this point. The rows that
  // storage could read go on to scan_drawer_rows, together with the label that names the listing.
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  return scan_drawer_rows(std::move(rows->rows), label);
}

// The projected listings read the record's structure without the content columns: the
// record's own columns less `content`, plus `ext`.
const std::vector<std::string>& structure_columns() {
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // thread-safe. The reference handed out stays valid for the rest of the program.
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> c;
    for (const std::string& name : drawer_record_columns()) {
      if (name != "content") c.push_back(name);
    }
    c.push_back("ext");
    return c;
  }();
  return columns;
}

}  // namespace

namespace {

// The two samples of a drawer listing, built only while the sink is enabled.
void emit_listing_metrics(const std::string& estate_text_, std::string_view query, Clock::time_point started,
                          std::size_t count) {
  if (raravuvudir_lib::telemetry_enabled()) {
    // The caller emits after decoding, so the time covers the query, the decoding and any merging,
    // not just the storage call.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    raravuvudir_lib::emit_sample(
        {"zovivede.drawer.query_latency_ms", {{"estate", estate_text_}, {"query", std::string(query)}}, ms, 0});
  }
  if (raravuvudir_lib::telemetry_enabled()) {
    raravuvudir_lib::emit_sample({"zovivede.drawer.query_result_count",
                                  {{"estate", estate_text_}, {"query", std::string(query)}},
                                  static_cast<double>(count),
                                  0});
  }
}

// Common body of the four bounded listings. It applies no tombstone filter, so tombstoned drawers
// are listed too. `label` goes to the row scan and `query` becomes the metric tag, which is why
// each caller passes two similar names. A failed listing returns before any sample is emitted.
Result<std::vector<Drawer>> bounded_listing(dovizidiriz_odi::StorageBackend& storage, const std::string& estate,
                                            std::optional<std::uint64_t> limit, bool descending, bool projected,
                                            std::string_view label, std::string_view query) {
  const auto started = Clock::now();
  QueryOptions o;
  auto term = [&](const char* col) {
    return descending ? OrderTerm::desc(ColumnRef(kDrawers, col)) : OrderTerm::asc(ColumnRef(kDrawers, col));
  };
  // The id settles ties in filing time, so a limit cuts at a repeatable place. Both terms turn
  // together, which makes the descending order the exact reverse: for (10,a), (10,b), (20,c) and a
  // limit of 2, ascending gives a, b and descending gives c, b.
  o.order = {term("filedAt"), term("id")};
  // An empty optional leaves the listing without a limit.
  o.limit = limit;
  auto drawers = skipping_scan(
      storage.row_store()->query_projected_skip_corrupt(
          kDrawers, projected ? structure_columns() : drawer_record_columns(), o),
      label);
  if (!drawers) return drawers;
  emit_listing_metrics(estate, query, started, drawers->size());
  return drawers;
}

}  // namespace

// Walks from the wing to its rooms and from the rooms to their drawers, as a drawer row holds just
// its room's node id. The three steps are separate reads, not one transaction.
Result<std::vector<Drawer>> LocusStore::drawers_in_wing(std::string_view wing) {
  const auto started = Clock::now();
  auto rows = storage_->row_store();
  auto wing_id = find_wing(*rows, wing);
  if (!wing_id) return std::unexpected(wing_id.error());
  std::vector<std::string> room_ids;
  // An unknown wing is not an error: the room list stays empty and the function still reaches the
  // metrics at the end.
  if (*wing_id) {
    // Rooms are the live children of the wing at depth 2; drawers under a tombstoned room are thus
    // not listed.
    auto rooms = lift(rows->query_projected(
        kNodes, {"id"},
        QueryOptions::where(Predicate::all({eq_text(kNodes, "parent_id", **wing_id),
                                            Predicate::eq(ColumnRef(kNodes, "depth"), Value::Int(2)),
                                            is_null(kNodes, "tombstoned_hlc")}))));
    if (!rooms) return std::unexpected(rooms.error());
    room_ids = collect_row_ids(*rooms);
  }
  std::vector<Drawer> out;
  // One IN list per chunk rather than one equality per room: an OR of equalities overflows
  // SQLite's expression depth near a thousand rooms. Chunks are merged in filing order.
  const auto chunks = in_text_chunks(kDrawers, "parent_node_id", room_ids);
  for (const Predicate& piece : chunks) {
    QueryOptions o = QueryOptions::where(Predicate::all({piece, is_null(kDrawers, "tombstonedAt")}));
    o.order = {OrderTerm::asc(ColumnRef(kDrawers, "filedAt"))};
    auto part = skipping_scan(rows->query_projected_skip_corrupt(kDrawers, drawer_record_columns(), o), "drawers_in_wing");
    if (!part) return std::unexpected(part.error());
    // This holds for the first chunk and also after chunks that gave no drawers. There is nothing
    // to merge with yet, so the sorted part is taken over whole.
    if (out.empty()) {
      out = std::move(*part);
      continue;
    }
    // The boundary between the two sorted runs has to be taken before the insert changes the size.
    // It is kept as an offset because the insert may reallocate and invalidate iterators.
    const auto middle = static_cast<std::ptrdiff_t>(out.size());
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    // Both runs are already sorted by filedAt, which inplace_merge requires. With times 1, 4, 9 in
    // `out` and 2, 4 in the new part, middle is 3 and the result is 1, 2, 4, 4, 9. The merge is
    // stable, so of the two 4s the one from the earlier chunk comes first.
    std::inplace_merge(out.begin(), out.begin() + middle, out.end(),
                       [](const Drawer& a, const Drawer& b) { return a.filedAt < b.filedAt; });
  }
  emit_listing_metrics(estate_text_, "wing", started, out.size());
  return out;
}

// An unknown wing or room gives an empty list rather than an error. No samples are emitted for
// this listing.
Result<std::vector<Drawer>> LocusStore::drawers_in_wing_room(std::string_view wing, std::string_view room) {
  auto rows = storage_->row_store();
  auto wing_id = find_wing(*rows, wing);
  if (!wing_id) return std::unexpected(wing_id.error());
  if (!*wing_id) return std::vector<Drawer>();
  // The room is looked up below the wing that was found, since rooms in different wings can share
  // a name.
  QueryOptions find_room = QueryOptions::where(Predicate::all(
      {eq_text(kNodes, "parent_id", **wing_id), eq_text(kNodes, "lookup_name", normalize_lookup_name(room)),
       Predicate::eq(ColumnRef(kNodes, "depth"), Value::Int(2)), is_null(kNodes, "tombstoned_hlc")}));
  find_room.limit = 1;
  auto found = lift(rows->query_projected(kNodes, {"id"}, find_room));
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::vector<Drawer>();
  QueryOptions o = QueryOptions::where(Predicate::all(
      {eq_text(kDrawers, "parent_node_id", value_to_text(column(found->front(), "id"))), is_null(kDrawers, "tombstonedAt")}));
  o.order = {OrderTerm::asc(ColumnRef(kDrawers, "filedAt"))};
  return skipping_scan(rows->query_projected_skip_corrupt(kDrawers, drawer_record_columns(), o), "drawers_in_wing_room");
}

Result<std::vector<Drawer>> LocusStore::drawers_by_source(std::string_view source_file) {
  QueryOptions o = QueryOptions::where(
      Predicate::all({eq_text(kDrawers, "sourceFile", source_file), is_null(kDrawers, "tombstonedAt")}));
  // Chunk order puts the pieces of a file in sequence; the filing time decides between drawers
  // that have the same chunk index.
  o.order = {OrderTerm::asc(ColumnRef(kDrawers, "chunkIndex")), OrderTerm::asc(ColumnRef(kDrawers, "filedAt"))};
  return skipping_scan(storage_->row_store()->query_projected_skip_corrupt(kDrawers, drawer_record_columns(), o),
                       "drawers_by_source");
}

Result<std::vector<Drawer>> LocusStore::all_drawers_bounded(std::optional<std::uint64_t> limit) {
  // The two flags are `descending` and `projected`: this one lists oldest first with the full
  // record, content included.
  return bounded_listing(*storage_, estate_text_, limit, false, false, "all_drawers_bounded", "all_bounded");
}
Result<std::vector<Drawer>> LocusStore::all_drawers_bounded_desc(std::optional<std::uint64_t> limit) {
  // With a limit this gives the latest filed drawers, newest first, content included.
  return bounded_listing(*storage_, estate_text_, limit, true, false, "all_drawers_bounded_desc", "all_bounded_desc");
}
Result<std::vector<Drawer>> LocusStore::all_drawers_bounded_projected(std::optional<std::uint64_t> limit) {
  // Reads structure_columns, so the content text is not fetched from storage; `ext` is fetched in
  // addition.
  return bounded_listing(*storage_, estate_text_, limit, false, true, "all_drawers_bounded_projected", "all_bounded_structured");
}
Result<std::vector<Drawer>> LocusStore::all_drawers_bounded_projected_desc(std::optional<std::uint64_t> limit) {
  // Newest first and without the content column.
  return bounded_listing(*storage_, estate_text_, limit, true, true, "all_drawers_bounded_projected_desc", "all_bounded_structured_desc");
}

}  // namespace zoviv_ede
