// The shared body of both store types: construction, clock, manifest, node paths and the
// drawer reads.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "DovizidirizOdi/sqlite.hpp"
#include "RaravuvudirLib/global.hpp"
#include "TimeText/time_text.hpp"
#include "locus_store.hpp"
#include "ZovivEde/node_store.hpp"
#include "ZovivEde/schema.hpp"
#include "fingerprint.hpp"
#include "manifest.hpp"
#include "row_codec.hpp"
#include "store_bodies.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;
using rurerivez_ovidov::FieldSpec;

constexpr const char* kDrawers = "drawers";
constexpr const char* kManifest = "manifest";

// For lookups by a key, where a single row answers the question.
QueryOptions where_limit_one(Predicate p) {
  QueryOptions o = QueryOptions::where(std::move(p));
  o.limit = 1;
  return o;
}

}  // namespace

// Derives a stable number from a text: the same text gives the same id after every restart. An
// empty text leaves the starting value, which the final mask turns into 0x011C9DC5.
std::uint32_t node_id_of_text(std::string_view text) {
  std::uint32_t h = 0x811C9DC5u;  // FNV-1a 32
  for (char c : text) {
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
    // give different hashes on different platforms.
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x01000193u;
  }
  // Clearing the top bit keeps the result between 0 and 2^31 - 1, so it survives the cast to a
  // signed 32-bit integer when a stamp is stored.
  return h & 0x7FFFFFFFu;
}

std::string iso_utc_from_unix_millis(std::int64_t millis) { return time_text::utc_text_from_millis(millis); }

// Each entry gives a word, a bit offset, a width, a name and the permitted values. Word 1 is the
// operational bitmap and word 2 the provenance bitmap, the numbers drawer_writes.cpp selects by. A
// confirmation of 3, for instance, sits in word 2 as 3 << 18, or 786432. Stored bitmaps are read
// back by these positions, so moving a field changes the meaning of existing rows.
std::vector<FieldSpec> operational_bitmap_layout() {
  auto spec = [](std::uint8_t word, std::uint32_t offset, std::uint32_t width, const char* name,
                 std::vector<std::uint64_t> values) {
    // A field listed without values is declared by its position and width alone.
    return values.empty() ? FieldSpec(word, offset, width, name) : FieldSpec::with_values(word, offset, width, name, values);
  };
  return {
      spec(1, 0, 6, "capture_channel", {0, 1, 2, 3, 4, 5}),
      spec(1, 6, 6, "content_kind", {0, 1, 2, 3, 4, 5, 6}),
      spec(1, 12, 12, "feature_flags", {}),
      spec(1, 24, 1, "state_extension", {}),
      spec(1, 25, 1, "lineage_clustering", {}),
      spec(2, 0, 6, "source_type", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
      spec(2, 6, 6, "channel", {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16}),
      spec(2, 12, 6, "prov_capture_channel", {0, 1, 2, 3, 4, 5}),
      spec(2, 18, 6, "confirmation", {0, 1, 2, 3, 4}),
      spec(2, 24, 6, "confidence", {0, 16, 32, 48, 56}),
      spec(2, 30, 6, "sensitivity_at_capture", {0, 16, 32, 48}),
      spec(2, 36, 6, "enrichment_status", {0, 1, 2, 3, 4}),
  };
}

// ---- construction ---------------------------------------------------------------------------

LocusStore::LocusStore(Private, StorageBackendPtr storage, std::vector<FieldSpec> vocabulary)
    : vocabulary_(std::move(vocabulary)), storage_(std::move(storage)) {}

// The steps build on each other: schema, vocabulary check, manifest defaults, estate id, clock and
// fingerprint family. Any failure returns before a store is handed out, so a caller does not see
// one that is partly set up.
Result<std::shared_ptr<LocusStore>> LocusStore::make(StorageBackendPtr storage, std::int64_t now,
                                                     std::optional<ClockSeed> seed) {
  // The schema is applied once per store: every later operation relies on it being there.
  if (auto applied = storage->apply_schema(locus_schema()); !applied) {
    return std::unexpected(DrawerStoreError::from_storage(applied.error()));
  }
  // The layout is checked on every start, before a store object exists, and the checked copy is
  // what the store keeps as its vocabulary.
  auto frozen = rurerivez_ovidov::bit_field::check_layout(operational_bitmap_layout());
  if (!frozen) {
    return std::unexpected(
        DrawerStoreError::invalid(fmt::format("ZovivEde vocabulary failed to freeze: {}", frozen.error().debug_text())));
  }
  // The storage pointer is passed by copy because the steps below still use it.
  auto store = std::make_shared<LocusStore>(Private{}, storage, std::move(*frozen));

  const std::string created = iso_utc_from_unix_millis(now);
  // A candidate id for a new manifest. An estate that already has its keys keeps the stored ones.
  const std::string fresh_id = Uuid::new_v4().to_string();
  // The defaults go in as one unit, so a failed start leaves no half-written manifest and
  // two stores opening one new database cannot both insert a key.
  auto defaults = in_transaction_status(*storage, [&](StorageView& view) -> Status {
    auto rows = view.row_store();
    for (const auto& [key, value] : manifest_defaults(fresh_id, created)) {
      auto found = rows->query(kManifest, where_limit_one(eq_text(kManifest, "key", key)));
      if (!found) return std::unexpected(DrawerStoreError::from_storage(found.error()));
      // A key that is already there keeps its value, so reopening an estate just fills in what is
      // absent.
      if (!found->empty()) continue;
      Row row;
      row.emplace("key", Value::Text(key));
      row.emplace("value", Value::Text(value));
      if (auto ins = rows->insert(kManifest, std::move(row)); !ins) {
        return std::unexpected(DrawerStoreError::from_storage(ins.error()));
      }
    }
    return {};
  });
  if (!defaults) return std::unexpected(defaults.error());

  // The id is read back rather than taken from fresh_id, because an earlier start may have stored
  // another one.
  auto stored = storage->row_store()->query(kManifest, where_limit_one(eq_text(kManifest, "key", "estate_uuid")));
  if (!stored) return std::unexpected(DrawerStoreError::from_storage(stored.error()));
  std::optional<std::string> stored_text;
  std::optional<Uuid> stored_id;
  if (!stored->empty()) {
    if (const Value* v = column(stored->front(), "value"); v && v->as_text()) {
      stored_text = *v->as_text();
      stored_id = Uuid::parse(*stored_text);
      // A stored id that does not parse stops the start. Going on with a random id would give the
      // estate a different identity and a different fingerprint family.
      if (!stored_id) {
        return std::unexpected(DrawerStoreError::CorruptStoredValue{"manifest", "estate_uuid", *stored_text});
      }
    }
  }

  {
    // The lock is held for this block only and is released before the slower family build.
    auto clock = store->clock_.lock();
    // A seed is taken over as it is, node id included, so that a store can continue a known clock
    // state.
    if (seed) {
      clock->physical_time = seed->physical_time;
      clock->logical_count = seed->logical_count;
      clock->node_id = seed->node_id;
    } else {
      // A time of zero or below starts at physical 0 with a logical count of 1, so the clock does
      // not start at zero in both parts. A `now` of 1000 gives (1000, 0) and a `now` of -5 gives
      // (0, 1).
      clock->physical_time = now > 0 ? static_cast<std::uint64_t>(now) : 0;
      clock->logical_count = now <= 0 ? 1 : 0;
      // The node id comes from the stored text, so reopening the same estate yields the same one.
      clock->node_id = stored_text ? node_id_of_text(*stored_text) : 0;
    }
  }
  // The random id is used only when the manifest row is absent or holds no text.
  store->estate_uuid_ = stored_id ? *stored_id : Uuid::new_v4();
  store->estate_text_ = store->estate_uuid_.to_string();
  // Derived once: a family build costs far more than a fingerprint.
  store->family_ = make_glfp_family(store->estate_uuid_);
  return store;
}

// Gives out stamps that keep rising even when the caller's time stands still or goes back. From
// (1000, 0), ticks with 1005, 1005 and 990 give (1005, 0), (1005, 1) and (1005, 2). Reading and
// advancing happen under one lock, so two threads do not receive the same stamp.
StoreHlc LocusStore::tick(std::int64_t now) {
  auto clock = clock_.lock();
  // The comparison is signed: a negative `now`, converted to unsigned, would look like a time far
  // in the future and push the clock there.
  if (static_cast<std::int64_t>(clock->physical_time) < now) {
    clock->physical_time = static_cast<std::uint64_t>(now);
    clock->logical_count = 0;
  } else {
    clock->logical_count += 1;
  }
  return StoreHlc{clock->physical_time, clock->logical_count, clock->node_id};
}

// Returns a copy made under the lock; the clock may move on before the caller looks at it.
StoreClock LocusStore::clock_state() { return *clock_.lock(); }

// The same start as for any other backend; the typed parameter just fixes which storage is used.
Result<DrawerStorePtr> InMemoryDrawerStore::with_storage(
    std::shared_ptr<dovizidiriz_odi::InMemoryStorage> storage, std::int64_t now, std::optional<ClockSeed> seed) {
  return LocusStore::make(std::move(storage), now, seed);
}

Result<DrawerStorePtr> InMemoryDrawerStore::make(StorageBackendPtr storage, std::int64_t now,
                                                 std::optional<ClockSeed> seed) {
  // Accepts any backend, since the shared start works through the storage interface alone.
  return LocusStore::make(std::move(storage), now, seed);
}

Result<DrawerStorePtr> SqliteDrawerStore::from_path_with_config(
    const dovizidiriz_odi::BackendConfiguration& configuration, std::int64_t now, std::optional<ClockSeed> seed) {
  // Opening comes first; if it fails, neither the schema nor the manifest has been touched.
  auto opened = dovizidiriz_odi::SqliteStorage::make(configuration);
  if (!opened) return std::unexpected(DrawerStoreError::from_storage(opened.error()));
  return LocusStore::make(std::move(*opened), now, seed);
}

// The optional is always filled for this store.
std::optional<StorageBackendPtr> LocusStore::storage() const { return storage_; }

// ---- manifest -------------------------------------------------------------------------------

Result<EstateManifest> LocusStore::read_manifest() {
  // Loads the whole table into a map and leaves its interpretation to manifest_from_entries, so
  // the order of the rows does not matter.
  auto rows = storage_->row_store()->query(kManifest, QueryOptions::all());
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  ManifestEntries entries;
  for (const Row& r : *rows) entries[read_text(r, "key")] = read_text(r, "value");
  return manifest_from_entries(entries);
}

Status LocusStore::set_meta(std::string_view key, std::string_view value) {
  Row row;
  row.emplace("key", Value::Text(std::string(key)));
  row.emplace("value", Value::Text(std::string(value)));
  // The conflict column is `key`, so an existing entry is replaced and a new one is created; a
  // second row for the same key does not arise.
  auto r = storage_->row_store()->upsert(kManifest, std::move(row), {"key"});
  if (!r) return std::unexpected(DrawerStoreError::from_storage(r.error()));
  return {};
}

Result<std::optional<std::string>> LocusStore::get_meta(std::string_view key) {
  auto rows = storage_->row_store()->query(kManifest, where_limit_one(eq_text(kManifest, "key", key)));
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  // A key that is absent gives an empty optional, which differs from a key stored with an empty
  // text.
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(read_text(rows->front(), "value"));
}

// ---- node paths -----------------------------------------------------------------------------

Result<std::map<std::string, NodePath>> LocusStore::node_paths(const std::vector<std::string>& ids) {
  // Reads straight from the storage, outside a transaction; writes call node_paths_in with their
  // own view so that they see their own changes.
  return node_paths_in(*storage_, ids);
}

Result<std::map<std::string, NodePath>> node_paths_in(StorageView& view, const std::vector<std::string>& ids) {
  std::map<std::string, NodePath> out;
  // Nothing is queried for an empty list. In general an id without a node is left out of the
  // result, so callers have to handle a lookup that finds nothing.
  if (ids.empty()) return out;
  // The set drops duplicates, so many drawers in one room cost a single lookup of that room.
  const std::set<std::string> unique(ids.begin(), ids.end());
  const std::vector<std::string> wanted(unique.begin(), unique.end());
  auto rows = view.row_store();
  // One IN list per chunk: an OR of one equality per id overflows SQLite's expression
  // depth near a thousand ids.
  std::map<std::string, std::pair<std::string, std::string>> nodes;  // id -> (display, parent)
  std::set<std::string> parents;
  for (Predicate& piece : in_text_chunks("nodes", "id", wanted)) {
    auto found = rows->query_projected("nodes", {"id", "display_name", "parent_id"}, QueryOptions::where(std::move(piece)));
    if (!found) return std::unexpected(DrawerStoreError::from_storage(found.error()));
    for (const Row& r : *found) {
      std::string parent = read_text(r, "parent_id");
      // The parent's id is copied into the set here, before the next statement moves the text
      // away.
      if (!parent.empty()) parents.insert(parent);
      nodes[read_text(r, "id")] = {read_text(r, "display_name"), std::move(parent)};
    }
  }
  std::map<std::string, std::string> parent_names;
  // The parents' names are fetched in a second pass, where nodes under the same parent share one
  // lookup.
  if (!parents.empty()) {
    const std::vector<std::string> wanted_parents(parents.begin(), parents.end());
    for (Predicate& piece : in_text_chunks("nodes", "id", wanted_parents)) {
      auto found = rows->query_projected("nodes", {"id", "display_name"}, QueryOptions::where(std::move(piece)));
      if (!found) return std::unexpected(DrawerStoreError::from_storage(found.error()));
      for (const Row& r : *found) parent_names[read_text(r, "id")] = read_text(r, "display_name");
    }
  }
  for (auto& [id, node] : nodes) {
    // The parent's display name is the wing and the node's own is the room: a node "Desk" under
    // "Home" becomes {Home, Desk}. If the parent is empty or has no row, the wing is an empty text
    // and the node still appears in the result.
    auto it = node.second.empty() ? parent_names.end() : parent_names.find(node.second);
    out[id] = NodePath{it == parent_names.end() ? std::string() : it->second, node.first};
  }
  return out;
}

// ---- drawer reads ---------------------------------------------------------------------------

Result<std::optional<Drawer>> LocusStore::get_drawer(std::string_view id) {
  // Finds tombstoned drawers too, as it filters by id alone.
  auto rows = storage_->row_store()->query_projected(kDrawers, drawer_record_columns(),
                                                     where_limit_one(eq_text(kDrawers, "id", id)));
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  if (rows->empty()) return std::optional<Drawer>();
  // Strict, unlike the listings: a row that does not decode is an error here, because the caller
  // asked for this one drawer.
  auto d = drawer_from_row(rows->front());
  if (!d) return std::unexpected(d.error());
  return std::optional<Drawer>(std::move(*d));
}

Result<std::vector<std::string>> LocusStore::all_drawer_ids() {
  // Covers tombstoned drawers as well, in no promised order, and reads no column but the id.
  auto rows = storage_->row_store()->query_projected(kDrawers, {"id"}, QueryOptions::all());
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  return collect_row_ids(*rows);
}

Result<std::vector<Drawer>> LocusStore::all_drawers() {
  const auto started = std::chrono::steady_clock::now();
  QueryOptions options;
  // The id breaks ties in filing time, which keeps the order repeatable between calls. Tombstoned
  // drawers are included, since no filter is set.
  options.order = {OrderTerm::asc(ColumnRef(kDrawers, "filedAt")), OrderTerm::asc(ColumnRef(kDrawers, "id"))};
  // The record's own columns only: the fingerprint and the opaque columns are not decoded.
  auto rows = storage_->row_store()->query_projected_skip_corrupt(kDrawers, drawer_record_columns(), options);
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  auto drawers = scan_drawer_rows(std::move(rows->rows), "all_drawers");
  if (!drawers) return std::unexpected(drawers.error());
  // Reached only by a successful listing. The check comes first so that the tags are not built
  // while telemetry is off.
  if (raravuvudir_lib::telemetry_enabled()) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    raravuvudir_lib::emit_sample({"zovivede.drawer.query_latency_ms", {{"estate", estate_text_}, {"query", "all"}}, ms, 0});
  }
  if (raravuvudir_lib::telemetry_enabled()) {
    raravuvudir_lib::emit_sample({"zovivede.drawer.query_result_count",
                                  {{"estate", estate_text_}, {"query", "all"}},
                                  static_cast<double>(drawers->size()),
                                  0});
  }
  return drawers;
}

// ---- defaults of the interface --------------------------------------------------------------

Result<std::vector<Tunnel>> DrawerStore::active_tunnels() {
  // Narrows the live tunnels in memory, by bits of their operational bitmap; an error from
  // live_tunnels goes back unchanged.
  auto live = live_tunnels();
  if (!live) return live;
  std::erase_if(*live, [](const Tunnel& t) {
    // Takes bits 3 to 5 as a number from 0 to 7. A bitmap of 0x10 gives 2 and the tunnel is
    // dropped; 0x20 gives 4 and it stays, unless bit 13 (0x2000) is set.
    const std::uint64_t review = (t.operationalBitmap >> 3) & 7;
    return (t.operationalBitmap & 0x2000) != 0 || (review >= 1 && review <= 3);
  });
  return live;
}

// ---- wipe ----------------------------------------------------------------------------------


// Every drawer's content becomes the empty text, tombstoned rows included; nothing else changes.
Status LocusStore::wipe_all_content() {
  Row changes;
  changes.emplace("content", Value::Text(std::string()));
  // A single update with a predicate that matches every row. The number of rows changed is not
  // looked at, so an empty table is a success too.
  auto r = storage_->row_store()->update(kDrawers, std::move(changes), dovizidiriz_odi::Predicate::true_());
  if (!r) return std::unexpected(DrawerStoreError::from_storage(r.error()));
  return {};
}


}  // namespace zoviv_ede
