// Container fingerprints: per room and per wing, the OR of the three words of the drawers
// filed there, kept by folds at capture and rebuilt from the live drawers.
#include <map>
#include <unordered_map>

#include "locus_store.hpp"
#include "row_codec.hpp"
#include "store_bodies.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

// Holds one row per wing and room pair, plus a wing-level row that is told apart by a reserved
// room value.
constexpr const char* kTable = "container_fingerprints";

// A missing column or a value that is not an integer reads as zero, which adds no bits to an OR.
// The cast keeps the bit pattern, so a stored -1 becomes a word with all 64 bits set.
std::uint64_t read_word(const Row& row, std::string_view name) {
  const Value* v = column(row, name);
  if (!v) return 0;
  if (auto i = v->as_int_or_bitmap()) return static_cast<std::uint64_t>(*i);
  return 0;
}

ContainerBits bits_of(const Row& row) {
  return ContainerBits{read_word(row, "adjectiveOR"), read_word(row, "operationalOR"), read_word(row, "provenanceOR")};
}

// Can set bits but never clear them: 5 ORed with 3 gives 7. Removing a bit takes a rebuild.
void or_into(ContainerBits& into, const ContainerBits& b) {
  into.adjectiveOR |= b.adjectiveOR;
  into.operationalOR |= b.operationalOR;
  into.provenanceOR |= b.provenanceOR;
}

Predicate place(std::string_view wing, std::string_view room) {
  return Predicate::all({eq_text(kTable, "wing", wing), eq_text(kTable, "room", room)});
}

}  // namespace

// An empty optional means that the place has no row, which differs from a row whose three words
// are zero. The view may be the store itself or an open transaction.
Result<std::optional<ContainerBits>> container_lookup(StorageView& view, std::string_view wing, std::string_view room) {
  QueryOptions o = QueryOptions::where(place(wing, room));
  o.limit = 1;
  auto rows = view.row_store()->query(kTable, o);
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  if (rows->empty()) return std::optional<ContainerBits>();
  return std::optional<ContainerBits>(bits_of(rows->front()));
}

// Replaces the words of an existing row instead of merging them. Callers that must keep the stored
// bits go through container_merge_row.
Status container_upsert(StorageView& view, std::string_view wing, std::string_view room, const ContainerBits& bits,
                        std::int64_t now) {
  Row r;
  r.emplace("wing", Value::Text(std::string(wing)));
  r.emplace("room", Value::Text(std::string(room)));
  r.emplace("adjectiveOR", bitmap(bits.adjectiveOR));
  r.emplace("operationalOR", bitmap(bits.operationalOR));
  r.emplace("provenanceOR", bitmap(bits.provenanceOR));
  r.emplace("updatedAt", Value::Timestamp(now));
  auto written = view.row_store()->upsert(kTable, std::move(r), {"wing", "room"});
  if (!written) return std::unexpected(DrawerStoreError::from_storage(written.error()));
  return {};
}

// Reads the stored words, ORs the new ones in and writes the result: stored 4 and incoming 1 give
// 5. The view should belong to a transaction, or a write between the read and the upsert would be
// lost.
Status container_merge_row(StorageView& view, std::string_view wing, std::string_view room, const ContainerBits& bits,
                           std::int64_t now) {
  auto stored = container_lookup(view, wing, room);
  if (!stored) return std::unexpected(stored.error());
  ContainerBits merged = bits;
  if (*stored) or_into(merged, **stored);
  return container_upsert(view, wing, room, merged, now);
}

// Recomputes the wing's words from its room rows. The wing-level row is kept out of the query,
// since reading it back would carry its old bits into the new result and no bit could ever
// disappear.
Status container_roll_up_wing(StorageView& view, std::string_view wing, std::int64_t now) {
  auto rooms = view.row_store()->query_projected(
      kTable, {"adjectiveOR", "operationalOR", "provenanceOR"},
      QueryOptions::where(Predicate::all({eq_text(kTable, "wing", wing), Predicate::not_(eq_text(kTable, "room", ""))})));
  if (!rooms) return std::unexpected(DrawerStoreError::from_storage(rooms.error()));
  ContainerBits wing_bits;
  for (const Row& r : *rooms) or_into(wing_bits, bits_of(r));
  return container_upsert(view, wing, "", wing_bits, now);
}

// Merges the same words into the room row and then the wing-level row, so a fold leaves the wing
// covering the bits just added to the room. If the room write fails, the wing is not attempted.
Status LocusStore::fold_container_fingerprint_in(StorageView& view, std::string_view wing, std::string_view room,
                                                 const ContainerBits& words, std::int64_t now) {
  if (auto s = container_merge_row(view, wing, room, words, now); !s) return s;
  return container_merge_row(view, wing, "", words, now);
}

Status LocusStore::fold_container_fingerprint(std::string_view wing, std::string_view room, std::uint64_t adjective,
                                              std::uint64_t operational, std::uint64_t provenance, std::int64_t now) {
  // Read and write in one transaction: two folds into one row must not lose each other's bits.
  const ContainerBits words{adjective, operational, provenance};
  return in_transaction_status(*storage_, [&](StorageView& view) {
    return fold_container_fingerprint_in(view, wing, room, words, now);
  });
}

// Lists room rows and leaves the wing-level ones out. Sorting is by wing alone, so callers must
// not depend on the order of rooms within a wing.
Result<std::vector<ContainerFingerprint>> LocusStore::container_fingerprints() {
  QueryOptions o = QueryOptions::where(Predicate::not_(eq_text(kTable, "room", "")));
  o.order = {OrderTerm::asc(ColumnRef(kTable, "wing"))};
  auto rows = storage_->row_store()->query(kTable, o);
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  std::vector<ContainerFingerprint> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    const ContainerBits b = bits_of(r);
    out.push_back({read_text(r, "wing"), read_text(r, "room"), b.adjectiveOR, b.operationalOR, b.provenanceOR});
  }
  return out;
}

Result<std::optional<ContainerBits>> LocusStore::container_fingerprint(std::string_view wing, std::string_view room) {
  return container_lookup(*storage_, wing, room);
}

// Recomputes the words from the drawers and overwrites the row of each place it finds, so bits
// that came from since-tombstoned drawers drop out there, which folding cannot achieve. It opens
// no transaction of its own; the caller's view decides that.
Status LocusStore::refresh_container_fingerprints_in(StorageView& view, std::int64_t now) {
  // Only the columns the rebuild uses, and only live drawers; a drawer whose lineage cannot
  // be read is left out exactly as the drawer scan leaves it out.
  auto scanned = view.row_store()->query_projected_skip_corrupt(
      "drawers", {"parent_node_id", "lineageID", "adjectiveBitmap", "operationalBitmap", "provenance"},
      QueryOptions::where(is_null("drawers", "tombstonedAt")));
  if (!scanned) return std::unexpected(DrawerStoreError::from_storage(scanned.error()));

  // ORed per parent node first, so the node paths are looked up once per room.
  std::unordered_map<std::string, ContainerBits> by_parent;
  for (Row& r : scanned->rows) {
    const Value* lineage = column(r, "lineageID");
    // Only non-empty text that fails to parse is skipped. A null or empty lineage passes, and the
    // drawer still counts.
    if (lineage && lineage->as_text() && !lineage->as_text()->empty() && !Uuid::parse(*lineage->as_text())) {
      warn_corrupt_row("all_drawers", {"drawers", "lineageID", *lineage->as_text()});
      continue;
    }
    // The map creates a zeroed entry on first use, so drawers with adjective words 1 and 4 under
    // one parent leave 5.
    or_into(by_parent[read_text(r, "parent_node_id")],
            ContainerBits{static_cast<std::uint64_t>(read_int(r, "adjectiveBitmap")),
                          static_cast<std::uint64_t>(read_int(r, "operationalBitmap")),
                          static_cast<std::uint64_t>(read_int(r, "provenance"))});
  }
  std::vector<std::string> parents;
  parents.reserve(by_parent.size());
  for (const auto& [parent, bits] : by_parent) parents.push_back(parent);
  auto paths = node_paths_in(view, parents);
  if (!paths) return std::unexpected(paths.error());

  std::map<std::string, std::map<std::string, ContainerBits>> places;  // byte order of wing, then room
  for (const auto& [parent, bits] : by_parent) {
    auto it = paths->find(parent);
    // A parent without a resolvable path has no wing and room to file its bits under, so its
    // drawers are left out.
    if (it == paths->end()) continue;
    // Merged rather than assigned, because two parent nodes can resolve to the same pair of
    // display names and then share one row.
    or_into(places[it->second.wing][it->second.room], bits);
  }
  for (const auto& [wing, rooms] : places) {
    for (const auto& [room, bits] : rooms) {
      if (auto s = container_upsert(view, wing, room, bits, now); !s) return s;
    }
    // Must follow the room writes: the roll-up reads the room rows back through the same view, and
    // running it earlier would combine the old words.
    if (auto s = container_roll_up_wing(view, wing, now); !s) return s;
  }
  return {};
}

// One transaction covers the scan and the writes, so a failure part way does not leave some places
// rebuilt and others not.
Status LocusStore::refresh_container_fingerprints(std::int64_t now) {
  return in_transaction_status(*storage_,
                               [&](StorageView& view) { return refresh_container_fingerprints_in(view, now); });
}

}  // namespace zoviv_ede
