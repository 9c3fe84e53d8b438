// Learned references and the source catalog they point into.
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

constexpr const char* kReferences = "learned_references";
constexpr const char* kCatalog = "source_catalog";

// The texts are checked in the order listed and the first empty one is named in the error, so a
// record with several gaps reports them one call at a time.
Status require_reference_texts(const std::string& handle, const std::string& added_by, const LatticeAnchor& anchor) {
  // The pairs hold references, which avoids copying the strings; they stay valid because the
  // arguments outlive this array.
  const std::pair<const char*, const std::string&> required[] = {
      {"handle", handle}, {"addedBy", added_by}, {"latticeAnchor.udcCode", anchor.udcCode}};
  for (const auto& [name, value] : required) {
    if (value.empty()) return std::unexpected(must_not_be_empty(name));
  }
  return {};
}

// Shared by references and catalog entries so both tables store an anchor under the same column
// names. The class code is written as plain text because both callers have already refused an
// empty one; the other three parts may be null.
void put_anchor(Row& r, const LatticeAnchor& a) {
  r.emplace("udcCode", Value::Text(a.udcCode));
  r.emplace("udcFacets", text_or_null(a.udcFacets));
  r.emplace("wikidataQID", text_or_null(a.wikidataQID));
  r.emplace("wikidataQidsSecondary", text_or_null(a.wikidataQidsSecondary));
}

// Record appears only in the return type, so callers must name it, while Decode is deduced. The
// result has three outcomes: an error when the query fails, an empty optional when nothing
// matches, and otherwise the decoded row.
template <class Record, class Decode>
Result<std::optional<Record>> first_of(dovizidiriz_odi::RowStore& rows, std::string_view table, Predicate p,
                                       std::vector<OrderTerm> order, Decode decode) {
  QueryOptions o = QueryOptions::where(std::move(p));
  // The order decides which row survives the limit of one. With an empty order the choice among
  // several matches is left to the store, which suits lookups by id.
  o.order = std::move(order);
  o.limit = 1;
  auto found = lift(rows.query(table, o));
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<Record>();
  return std::optional<Record>(decode(found->front()));
}

// The caller's conditions are taken by value so the tombstone test can be appended to them. That
// test is added even to an empty list, so no caller can get tombstoned references from here.
Result<std::vector<LearnedReference>> live_references(dovizidiriz_odi::RowStore& rows, std::vector<Predicate> leaves) {
  leaves.push_back(is_null(kReferences, "tombstonedAt"));
  QueryOptions o = QueryOptions::where(Predicate::all(std::move(leaves)));
  o.order = {OrderTerm::asc(ColumnRef(kReferences, "filedAt"))};
  auto found = lift(rows.query(kReferences, o));
  if (!found) return std::unexpected(found.error());
  std::vector<LearnedReference> out;
  out.reserve(found->size());
  for (const Row& r : *found) out.push_back(learned_reference_from_row(r));
  return out;
}

// Drops whatever value the store returns on success, so callers see only success or the translated
// error.
Status insert_row(dovizidiriz_odi::StorageBackend& storage, std::string_view table, Row r) {
  auto inserted = lift(storage.row_store()->insert(table, std::move(r)));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace

Status LocusStore::add_learned_reference(const LearnedReference& l) {
  // Runs before the row is built, so a refused reference writes nothing. The ids are not part of
  // this check and are stored as given.
  if (auto c = require_reference_texts(l.handle, l.addedBy, l.latticeAnchor); !c) return c;
  Row r;
  r.emplace("id", Value::Text(l.id));
  r.emplace("sourceCatalogID", Value::Text(l.sourceCatalogID));
  r.emplace("handle", Value::Text(l.handle));
  r.emplace("addedBy", Value::Text(l.addedBy));
  r.emplace("filedAt", Value::Timestamp(l.filedAt));
  // The caller's tombstone is stored too, so a reference can be added already tombstoned; the
  // listings will then leave it out.
  r.emplace("tombstonedAt", ts_or_null(l.tombstonedAt));
  r.emplace("removedByBatch", text_or_null(l.removedByBatch));
  put_anchor(r, l.latticeAnchor);
  r.emplace("adjectiveBitmap", bitmap(l.adjectiveBitmap));
  r.emplace("operationalBitmap", bitmap(l.operationalBitmap));
  r.emplace("provenanceBitmap", bitmap(l.provenanceBitmap));
  return insert_row(*storage_, kReferences, std::move(r));
}

// There is no tombstone filter here, so a removed reference can still be fetched by its id
// although the listings skip it.
Result<std::optional<LearnedReference>> LocusStore::get_learned_reference(std::string_view id) {
  return first_of<LearnedReference>(*storage_->row_store(), kReferences, eq_text(kReferences, "id", id), {},
                                    learned_reference_from_row);
}

// An unknown source gives an empty list, not an error, as the catalog is never consulted.
Result<std::vector<LearnedReference>> LocusStore::learned_references_for_source(std::string_view source_id) {
  return live_references(*storage_->row_store(), {eq_text(kReferences, "sourceCatalogID", source_id)});
}

// With no conditions of its own, this returns the live references of every source, oldest first.
Result<std::vector<LearnedReference>> LocusStore::learned_references() {
  return live_references(*storage_->row_store(), {});
}

Status LocusStore::add_source_catalog_entry(const SourceCatalogEntry& e) {
  // Applies the same three required texts as for a learned reference, so both tables reject the
  // same gaps with the same field names.
  if (auto c = require_reference_texts(e.handle, e.addedBy, e.latticeAnchor); !c) return c;
  Row r;
  r.emplace("id", Value::Text(e.id));
  r.emplace("handle", Value::Text(e.handle));
  r.emplace("addedBy", Value::Text(e.addedBy));
  // The kind is stored as its number, so changing the number of an existing kind would change the
  // meaning of rows already written.
  r.emplace("kind", Value::Int(static_cast<std::int64_t>(e.kind)));
  r.emplace("firstSeen", Value::Timestamp(e.firstSeen));
  put_anchor(r, e.latticeAnchor);
  return insert_row(*storage_, kCatalog, std::move(r));
}

Result<std::optional<SourceCatalogEntry>> LocusStore::get_source_catalog_entry(std::string_view id) {
  return first_of<SourceCatalogEntry>(*storage_->row_store(), kCatalog, eq_text(kCatalog, "id", id), {},
                                      source_catalog_entry_from_row);
}

// Handles are not checked for uniqueness when an entry is added, so several rows may match.
// Ordering by first sighting makes the earliest win: of entries first seen at 200 and 100, the one
// from 100 is returned.
Result<std::optional<SourceCatalogEntry>> LocusStore::source_catalog_by_handle(std::string_view handle) {
  return first_of<SourceCatalogEntry>(*storage_->row_store(), kCatalog, eq_text(kCatalog, "handle", handle),
                                      {OrderTerm::asc(ColumnRef(kCatalog, "firstSeen"))}, source_catalog_entry_from_row);
}

}  // namespace zoviv_ede
