// Operations over the drawers table as a whole: keyset paging of live drawers, tombstoned
// drawers whose tombstoning is not yet audited, a lineage sibling, and the count.
#include <algorithm>
#include <set>

#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

constexpr const char* kDrawers = "drawers";

// Strict: the first row that does not decode ends the listing, nothing is skipped.
Result<std::vector<Drawer>> collect_drawers(const std::vector<Row>& rows) {
  std::vector<Drawer> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    auto d = drawer_from_row(r);
    // The error passes straight to the caller and the drawers decoded so far are dropped with it.
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

// The caller passes the last id of one page as the cursor of the next. For ids a, b, c and a limit
// of 2, the first call gives a, b and the cursor b gives c. Drawers added or removed before the
// cursor do not shift later pages, as an offset would.
Result<std::vector<Drawer>> LocusStore::live_drawers_page(std::optional<std::string> cursor, std::uint64_t limit) {
  Predicate live = is_null(kDrawers, "tombstonedAt");
  QueryOptions options = QueryOptions::where(
      cursor ? Predicate::and_({std::move(live), Predicate::gt(ColumnRef(kDrawers, "id"), Value::Text(*cursor))})
             : std::move(live));
  // The order has to be on the column the cursor compares; any other order would make pages skip
  // or repeat drawers.
  options.order = {OrderTerm::asc(ColumnRef(kDrawers, "id"))};
  options.limit = limit;
  auto rows = lift(storage_->row_store()->query_projected(kDrawers, drawer_record_columns(), options));
  if (!rows) return std::unexpected(rows.error());
  return collect_drawers(*rows);
}

Result<std::vector<Drawer>> LocusStore::tombstoned_drawers() {
  QueryOptions options = QueryOptions::where(Predicate::is_not_null(ColumnRef(kDrawers, "tombstonedAt")));
  options.order = {OrderTerm::asc(ColumnRef(kDrawers, "tombstonedAt"))};
  auto rows = lift(storage_->row_store()->query_projected(kDrawers, drawer_record_columns(), options));
  if (!rows) return std::unexpected(rows.error());
  auto drawers = collect_drawers(*rows);
  // Passes on a decoding error, and skips the audit lookup when there is nothing to ask about.
  if (!drawers || drawers->empty()) return drawers;
  std::vector<Uuid> ids;
  ids.reserve(drawers->size());
  // `ids` runs parallel to `drawers`, and the filter below relies on equal indexes. One id that is
  // not a UUID fails the whole call.
  for (const Drawer& d : *drawers) {
    auto id = parse_uuid_field(d.id, "drawerId");
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  // An event with either verb is enough to count the drawer as audited.
  auto audited = lift(storage_->audit_log()->rows_with_verbs(ids, {"tombstone", "expungeOrphan"}));
  if (!audited) return std::unexpected(audited.error());
  std::vector<Drawer> out;
  out.reserve(drawers->size());
  for (std::size_t i = 0; i < drawers->size(); ++i) {
    // Keeps the drawers that have no such event, still ordered by tombstone time.
    if (!audited->contains(ids[i])) out.push_back(std::move((*drawers)[i]));
  }
  return out;
}

Result<std::optional<std::string>> LocusStore::lineage_sibling(std::string_view lineage_id, std::string_view excluded) {
  QueryOptions options = QueryOptions::where(
      Predicate::all({eq_text(kDrawers, "lineageID", lineage_id),
                      Predicate::ne(ColumnRef(kDrawers, "id"), Value::Text(std::string(excluded))),
                      Predicate::lt(ColumnRef(kDrawers, "g_state_cluster"), Value::Int(16))}));
  // One match is enough and no order is given, so which sibling comes back is unspecified when
  // several qualify.
  options.limit = 1;
  auto rows = lift(storage_->row_store()->query_projected(kDrawers, {"id"}, options));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(value_to_text(column(rows->front(), "id")));
}

Result<std::uint64_t> LocusStore::drawer_count() {
  // Counts without a filter, so tombstoned drawers are included.
  return lift(storage_->row_store()->count(kDrawers, std::nullopt));
}

}  // namespace zoviv_ede
