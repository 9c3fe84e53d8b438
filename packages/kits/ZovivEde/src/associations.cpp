// Associations: place-to-place and drawer-to-drawer links with a lattice anchor. A second add
// of a taken id or natural key keeps the first association and reports success.
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::StorageErrorKind;

// Passed to the predicates and the order term as well as to the queries, so that their column
// references name the table being read.
constexpr const char* kAssociations = "associations";

// Adds the not-tombstoned condition to the caller's conditions, which is why the list is taken by
// value. An empty list therefore still yields a valid filter and selects every live association.
// Results run from the oldest filedAt to the newest; rows with equal times have no further
// tie-break.
Result<std::vector<Association>> live_associations(dovizidiriz_odi::RowStore& rows, std::vector<Predicate> leaves) {
  leaves.push_back(is_null(kAssociations, "tombstonedAt"));
  QueryOptions o = QueryOptions::where(Predicate::all(std::move(leaves)));
  o.order = {OrderTerm::asc(ColumnRef(kAssociations, "filedAt"))};
  auto found = lift(rows.query(kAssociations, o));
  if (!found) return std::unexpected(found.error());
  std::vector<Association> out;
  out.reserve(found->size());
  for (const Row& r : *found) out.push_back(association_from_row(r));
  return out;
}

}  // namespace

// Checks the required texts before touching the storage, then attempts a plain insert and lets the
// table's keys detect a repeat. Success therefore does not tell the caller whether this record or
// an earlier one is stored.
Status LocusStore::add_association(const Association& a) {
  // The pairs refer to the strings inside the argument and copy nothing. Their order decides which
  // field is reported: with sourceRoom and label both empty, the error names sourceRoom and the
  // loop stops there.
  const std::pair<const char*, const std::string&> required[] = {
      {"sourceWing", a.sourceWing}, {"sourceRoom", a.sourceRoom}, {"targetWing", a.targetWing},
      {"targetRoom", a.targetRoom}, {"label", a.label},           {"addedBy", a.addedBy},
      {"latticeAnchor.udcCode", a.latticeAnchor.udcCode}};
  for (const auto& [name, value] : required) {
    if (value.empty()) return std::unexpected(must_not_be_empty(name));
  }
  Row r;
  r.emplace("id", Value::Text(a.id));
  r.emplace("sourceWing", Value::Text(a.sourceWing));
  r.emplace("sourceRoom", Value::Text(a.sourceRoom));
  r.emplace("targetWing", Value::Text(a.targetWing));
  r.emplace("targetRoom", Value::Text(a.targetRoom));
  r.emplace("label", Value::Text(a.label));
  r.emplace("addedBy", Value::Text(a.addedBy));
  r.emplace("udcCode", Value::Text(a.latticeAnchor.udcCode));
  r.emplace("sourceDrawerId", text_or_null(a.sourceDrawerId));
  r.emplace("targetDrawerId", text_or_null(a.targetDrawerId));
  r.emplace("removedByBatch", text_or_null(a.removedByBatch));
  r.emplace("udcFacets", text_or_null(a.latticeAnchor.udcFacets));
  r.emplace("wikidataQID", text_or_null(a.latticeAnchor.wikidataQID));
  r.emplace("wikidataQidsSecondary", text_or_null(a.latticeAnchor.wikidataQidsSecondary));
  r.emplace("filedAt", Value::Timestamp(a.filedAt));
  // An absent time must be stored as null, because the live listings test for null. A time that is
  // given is stored as it is, so an association can be added already tombstoned and will not be
  // listed.
  r.emplace("tombstonedAt", ts_or_null(a.tombstonedAt));
  r.emplace("adjectiveBitmap", bitmap(a.adjectiveBitmap));
  r.emplace("operationalBitmap", bitmap(a.operationalBitmap));
  r.emplace("provenanceBitmap", bitmap(a.provenanceBitmap));
  auto inserted = storage_->row_store()->insert(kAssociations, std::move(r));
  // A taken key counts as success and the stored row stays untouched: adding the same id again
  // with a new label keeps the old label. Other storage failures are passed on.
  if (!inserted && inserted.error().kind() != StorageErrorKind::DuplicateKey) {
    return std::unexpected(DrawerStoreError::from_storage(inserted.error()));
  }
  return {};
}

// Has no tombstone condition, so a removed association is still returned. An unknown id gives an
// empty optional, not an error.
Result<std::optional<Association>> LocusStore::get_association(std::string_view id) {
  QueryOptions o = QueryOptions::where(eq_text(kAssociations, "id", id));
  o.limit = 1;
  auto found = lift(storage_->row_store()->query(kAssociations, o));
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<Association>();
  return std::optional<Association>(association_from_row(found->front()));
}

// Both names must match, and direction matters: a link from A to B is found here under A and in
// associations_to under B.
Result<std::vector<Association>> LocusStore::associations_from(std::string_view wing, std::string_view room) {
  return live_associations(*storage_->row_store(),
                           {eq_text(kAssociations, "sourceWing", wing), eq_text(kAssociations, "sourceRoom", room)});
}

Result<std::vector<Association>> LocusStore::associations_to(std::string_view wing, std::string_view room) {
  return live_associations(*storage_->row_store(),
                           {eq_text(kAssociations, "targetWing", wing), eq_text(kAssociations, "targetRoom", room)});
}

Result<std::vector<Association>> LocusStore::all_associations() {
  return live_associations(*storage_->row_store(), {});
}

}  // namespace zoviv_ede
