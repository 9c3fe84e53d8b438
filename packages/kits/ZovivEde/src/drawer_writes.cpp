// The gated drawer writes: capture, the three bitmap mutations, the lifecycle state verb and
// expunge with its lineage cascade. Each runs its reads, its gate and its writes inside one
// storage transaction, so a write succeeds whole or leaves rows and audit log as they were,
// and nothing another writer does can slip between what a verb read and what it writes.
#include <fmt/format.h>

#include <chrono>

#include "DezaradudIrodo/simhash.hpp"
#include "RaravuvudirLib/global.hpp"
#include "RurerivezOvidov/bit_field.hpp"
#include "locus_store.hpp"
#include "ZovivEde/node_store.hpp"
#include "fingerprint.hpp"
#include "row_codec.hpp"
#include "store_bodies.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

namespace bf = rurerivez_ovidov::bit_field;
using dovizidiriz_odi::AuditLog;
using dovizidiriz_odi::QueryOptions;
using rurerivez_ovidov::FieldWrite;
using rurerivez_ovidov::LatticePair;
using rurerivez_ovidov::RowState;

constexpr const char* kDrawers = "drawers";

// The numbers are used as indexes: they select a word in the gate's `after` result and match
// FieldSpec::word in of_word. Renumbering them would send a mutation to the wrong bitmap.
enum class BitmapKind : std::uint8_t { Adjective = 0, Operational = 1, Provenance = 2 };

// Used for the text of the gate's rejection message.
const char* kind_text(BitmapKind k) {
  switch (k) {
    case BitmapKind::Adjective: return "Adjective";
    case BitmapKind::Operational: return "Operational";
    case BitmapKind::Provenance: return "Provenance";
  }
  // Reached only by a value outside the enumeration; the switch covers each named one.
  return "";
}

// Has to agree with words_of, which reads the same columns in the same order. The column for
// provenance carries no "Bitmap" in its name.
const char* kind_column(BitmapKind k) {
  switch (k) {
    case BitmapKind::Adjective: return "adjectiveBitmap";
    case BitmapKind::Operational: return "operationalBitmap";
    case BitmapKind::Provenance: return "provenance";
  }
  return "";
}

Predicate drawer_filter(std::string_view id) { return eq_text(kDrawers, "id", id); }

// Splits a packed word into one write per field, the form the gate takes. For the word 0x83, a
// field at offset 0 of width 6 gives 3 and one at offset 6 of width 6 gives 2. Bits that no spec
// covers are not carried over.
std::vector<FieldWrite> collect_bitmap_fields(const std::vector<FieldSpec>& specs, std::uint64_t word) {
  std::vector<FieldWrite> out;
  out.reserve(specs.size());
  for (const FieldSpec& f : specs) out.push_back({f, bf::extract_field(word, f.offset, f.width)});
  return out;
}

// Keeps the fields of one bitmap, in the order of the layout.
std::vector<FieldSpec> of_word(const std::vector<FieldSpec>& specs, std::uint8_t word) {
  std::vector<FieldSpec> out;
  for (const FieldSpec& f : specs) {
    if (f.word == word) out.push_back(f);
  }
  return out;
}

// The lifecycle state occupies the low six bits of word 0, and its permitted values are taken from
// the library's list of states.
FieldSpec state_field() {
  std::vector<std::uint64_t> states;
  for (auto s : rurerivez_ovidov::kAllStates) states.push_back(static_cast<std::uint64_t>(s));
  return FieldSpec::with_values(0, 0, 6, "state", states);
}

}  // namespace

// The drawer's row, read once per verb inside its transaction.
Result<Row> read_drawer_row(StorageView& view, std::string_view id) {
  // The full row is read, not a projection, because the verbs need its bitmaps and class code and
  // also rebuild the drawer from it for the fingerprint.
  QueryOptions o = QueryOptions::where(drawer_filter(id));
  o.limit = 1;
  auto rows = view.row_store()->query(kDrawers, o);
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  // A separate error kind for an absent row; the expunge cascade recognizes it and carries on.
  if (rows->empty()) return std::unexpected(DrawerStoreError::DrawerNotFound{std::string(id)});
  return std::move(rows->front());
}

// The columns are signed integers; the casts keep the bit pattern, including a set top bit. The
// order is that of BitmapKind.
RowState words_of(const Row& row) {
  return {static_cast<std::uint64_t>(read_int(row, "adjectiveBitmap")),
          static_cast<std::uint64_t>(read_int(row, "operationalBitmap")),
          static_cast<std::uint64_t>(read_int(row, "provenance"))};
}

// The verbs' lattice pair: the class code's hash and no QID.
LatticePair anchor_pair(const Row& row) { return {dezaradud_irodo::fnv1a64(read_text(row, "udcCode")), 0}; }

// Reads the drawer as it is passed, so callers put the new values into it first. Otherwise the
// stored fingerprint would describe the state before the write.
Value fingerprint_value(const Drawer& d, const GlfpFamily& family) {
  const auto bytes = drawer_fingerprint(d, family).to_bytes();
  return Value::Blob(dovizidiriz_odi::Bytes(bytes.begin(), bytes.end()));
}

// Updates the drawer's row and appends the event; a row that vanished is DrawerNotFound and
// leaves no event.
Status update_row_with_audit(StorageView& view, std::string_view id, Row changes,
                             const std::optional<ChangeRecord>& event) {
  // Callers run this inside their transaction, so a failed append below also undoes this update.
  auto n = view.row_store()->update(kDrawers, std::move(changes), drawer_filter(id));
  if (!n) return std::unexpected(DrawerStoreError::from_storage(n.error()));
  if (*n == 0) return std::unexpected(DrawerStoreError::DrawerNotFound{std::string(id)});
  // Without an event the row is changed silently. Expunge uses this for its target, whose event it
  // appends itself at the end.
  if (event) {
    if (auto a = view.audit_log()->append(to_audit_event(*event)); !a) {
      return std::unexpected(DrawerStoreError::from_storage(a.error()));
    }
  }
  return {};
}

namespace {

// Reports the first empty field in the order given. The pairs are views and have to stay valid
// just for the call.
Status check_not_empty(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    if (value.empty()) return std::unexpected(must_not_be_empty(name));
  }
  return {};
}

void emit(std::string_view name, const std::string& estate, double value, double time) {
  // Returns before the name and the tag are copied when telemetry is off.
  if (!raravuvudir_lib::telemetry_enabled()) return;
  raravuvudir_lib::emit_sample({std::string(name), {{"estate", estate}}, value, time});
}

}  // namespace

// ---- lifecycle state verb --------------------------------------------------------------------

Status mutate_state_in(LocusStore& store, StorageView& view, std::string_view drawer_id, std::uint64_t target,
                       WriteVerb verb, std::string_view changed_by, const std::optional<std::string>& reason,
                       std::int64_t now) {
  // Works in the caller's transaction, which lets capture retire the older drawer together with
  // its own writes. The row is read before the id is parsed, so an id without a row is reported as
  // DrawerNotFound, whatever its form.
  auto row = read_drawer_row(view, drawer_id);
  if (!row) return std::unexpected(row.error());
  auto id = parse_uuid_field(drawer_id, "drawerId");
  if (!id) return std::unexpected(id.error());
  const RowState before = words_of(*row);
  const LatticePair anchor = anchor_pair(*row);
  // The state is the one field submitted. The gate receives the current words as `before` and
  // returns the resulting words in record->after.
  const std::vector<FieldWrite> fields{{state_field(), target}};
  // The clock lives in memory and is not rolled back with the transaction. A refused write
  // therefore leaves a gap between stamps, but a stamp is not handed out twice.
  const StoreHlc stamp = store.tick(now);
  auto record = bf::encode_write(store.estate_uuid(), *id, verb, before, anchor, fields, anchor.first, anchor.second,
                                 store.vocabulary(), stamp, changed_by);
  if (!record) {
    return std::unexpected(
        DrawerStoreError::invalid(fmt::format("state mutation rejected by gate: {}", record.error().display())));
  }
  auto drawer = drawer_from_row(*row);
  if (!drawer) return std::unexpected(drawer.error());
  // The new word goes into the drawer before the fingerprint is taken from it.
  drawer->adjectiveBitmap = record->after[0];
  record->reason = reason;
  Row changes;
  changes.emplace("adjectiveBitmap", bitmap(record->after[0]));
  // Word and fingerprint change in the same update, so a reader does not find one without the
  // other.
  changes.emplace("content_fingerprint", fingerprint_value(*drawer, store.family()));
  return update_row_with_audit(view, drawer_id, std::move(changes), *record);
}

Status LocusStore::mutate_state(std::string_view drawer_id, std::uint64_t target_state, WriteVerb verb,
                                std::string_view changed_by, std::optional<std::string> reason, std::int64_t now) {
  // Empty arguments are refused before a transaction is opened.
  if (auto c = check_not_empty({{"drawerId", drawer_id}, {"changedBy", changed_by}}); !c) return c;
  return in_transaction_status(*storage_, [&](StorageView& view) {
    return mutate_state_in(*this, view, drawer_id, target_state, verb, changed_by, reason, now);
  });
}

// ---- bitmap mutations ------------------------------------------------------------------------

namespace {

Status apply_bitmap_mutation(LocusStore& store, std::string_view drawer_id, BitmapKind kind, std::uint64_t word,
                             std::string_view changed_by, const std::optional<std::string>& reason, std::int64_t now) {
  // The id is parsed before the transaction opens, so a malformed id is reported without reading
  // any row.
  auto id = parse_uuid_field(drawer_id, "drawerId");
  if (!id) return std::unexpected(id.error());
  std::vector<FieldSpec> specs;
  if (kind == BitmapKind::Adjective) {
    // The adjective's fields come from the library's row state, not from the store's vocabulary,
    // whose fields lie in words 1 and 2.
    for (FieldSpec& f : bf::row_state_fields()) {
      // Leaves out the field at word 0, offset 0, which is the lifecycle state. State changes go
      // through mutate_state, so they cannot slip in with an adjective mutation.
      if (!(f.word == 0 && f.offset == 0)) specs.push_back(std::move(f));
    }
  } else {
    specs = of_word(store.vocabulary(), static_cast<std::uint8_t>(kind));
  }
  // Depends on the argument and the layout but not on the row, so it can be prepared outside the
  // transaction.
  const std::vector<FieldWrite> fields = collect_bitmap_fields(specs, word);
  return in_transaction_status(*store.backend(), [&](StorageView& view) -> Status {
    // Read inside the transaction, so that the words the gate compares are the ones this write
    // replaces.
    auto row = read_drawer_row(view, drawer_id);
    if (!row) return std::unexpected(row.error());
    const LatticePair anchor = anchor_pair(*row);
    const StoreHlc stamp = store.tick(now);
    auto record = bf::encode_write(store.estate_uuid(), *id, WriteVerb::Mutate, words_of(*row), anchor, fields,
                                   anchor.first, anchor.second, store.vocabulary(), stamp, changed_by);
    if (!record) {
      return std::unexpected(DrawerStoreError::invalid(
          fmt::format("{} mutation rejected by gate: {}", kind_text(kind), record.error().display())));
    }
    auto drawer = drawer_from_row(*row);
    if (!drawer) return std::unexpected(drawer.error());
    // What gets stored is the word the gate returned, not the argument. The value of `kind` is the
    // index into the three words.
    const std::uint64_t new_word = record->after[static_cast<std::size_t>(kind)];
    // Carries the word over to the decoded drawer so that the new fingerprint covers it; the other
    // two words stay as read.
    switch (kind) {
      case BitmapKind::Adjective: drawer->adjectiveBitmap = new_word; break;
      case BitmapKind::Operational: drawer->operationalBitmap = new_word; break;
      case BitmapKind::Provenance: drawer->provenance = new_word; break;
    }
    record->reason = reason;
    Row changes;
    changes.emplace(kind_column(kind), bitmap(new_word));
    changes.emplace("content_fingerprint", fingerprint_value(*drawer, store.family()));
    return update_row_with_audit(view, drawer_id, std::move(changes), *record);
  });
}

}  // namespace

Status LocusStore::mutate_provenance(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                                     std::optional<std::string> reason, std::int64_t now) {
  // The two names are checked here because the shared body parses the id but does not look at
  // changed_by.
  if (auto c = check_not_empty({{"drawerId", drawer_id}, {"changedBy", changed_by}}); !c) return c;
  // Submits the fields of word 2 from the store's vocabulary; bits of `word` outside them are not
  // passed to the gate.
  return apply_bitmap_mutation(*this, drawer_id, BitmapKind::Provenance, word, changed_by, reason, now);
}

Status LocusStore::mutate_adjective(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                                    std::optional<std::string> reason, std::int64_t now) {
  if (auto c = check_not_empty({{"drawerId", drawer_id}, {"changedBy", changed_by}}); !c) return c;
  // The state bits of `word` are not submitted, so a caller can pass a whole adjective word
  // without asking for a state change.
  return apply_bitmap_mutation(*this, drawer_id, BitmapKind::Adjective, word, changed_by, reason, now);
}

Status LocusStore::mutate_operational(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                                      std::optional<std::string> reason, std::int64_t now) {
  if (auto c = check_not_empty({{"drawerId", drawer_id}, {"changedBy", changed_by}}); !c) return c;
  // Submits the fields of word 1 from the store's vocabulary.
  return apply_bitmap_mutation(*this, drawer_id, BitmapKind::Operational, word, changed_by, reason, now);
}

// ---- capture ---------------------------------------------------------------------------------

namespace {

// The gated insert of one drawer row and its audit event, stamped with `clock_input`.
Status capture_core(LocusStore& store, StorageView& view, const Drawer& d, std::int64_t clock_input) {
  auto id = parse_uuid_field(d.id, "id");
  if (!id) return std::unexpected(id.error());
  // A new drawer submits the fields of all three words, state included, because there is no
  // earlier row to take anything from. The words are gathered in order: adjective, then
  // operational, then provenance.
  std::vector<FieldWrite> fields = collect_bitmap_fields(of_word(bf::row_state_fields(), 0), d.adjectiveBitmap);
  for (auto& f : collect_bitmap_fields(of_word(store.vocabulary(), 1), d.operationalBitmap)) fields.push_back(std::move(f));
  for (auto& f : collect_bitmap_fields(of_word(store.vocabulary(), 2), d.provenance)) fields.push_back(std::move(f));
  // Hashes the class code and the QID together; an absent QID is passed as an empty view. The
  // views point into `d`, which outlives the call.
  const auto [anchor, qid] = dezaradud_irodo::fnv1a64_pair(
      std::string_view(d.udcCode), d.wikidataQID ? std::string_view(*d.wikidataQID) : std::string_view());
  const StoreHlc stamp = store.tick(clock_input);
  // The two empty optionals stand for the previous words and the previous anchor, which a first
  // write does not have.
  auto record = bf::encode_write(store.estate_uuid(), *id, WriteVerb::Capture, std::nullopt, std::nullopt, fields, anchor,
                                 qid, store.vocabulary(), stamp, d.addedBy);
  if (!record) {
    return std::unexpected(DrawerStoreError::invalid(fmt::format("capture rejected by gate: {}", record.error().display())));
  }
  // The row is built from the drawer itself, while the gate's record goes into the audit event.
  // The gate has to accept before this insert runs.
  if (auto ins = view.row_store()->insert(kDrawers, drawer_to_row(d, drawer_fingerprint(d, store.family()))); !ins) {
    return std::unexpected(DrawerStoreError::from_storage(ins.error()));
  }
  // Both writes belong to the caller's transaction, so a failed append also takes back the
  // inserted row.
  if (auto a = view.audit_log()->append(to_audit_event(*record)); !a) {
    return std::unexpected(DrawerStoreError::from_storage(a.error()));
  }
  return {};
}

}  // namespace

Status LocusStore::fold_into_place(StorageView& view, const Drawer& d, std::int64_t now) {
  // Resolved through the caller's view, so the lookup sees the state of the current transaction.
  auto paths = node_paths_in(view, {d.parent_node_id});
  if (!paths) return std::unexpected(paths.error());
  auto it = paths->find(d.parent_node_id);
  // A node that is not found gives an empty place, and the fold is still made under those empty
  // names.
  const NodePath place = it == paths->end() ? NodePath{} : it->second;
  // Hands the drawer's three bitmaps to the fingerprint kept for its wing and room.
  return fold_container_fingerprint_in(view, place.wing, place.room,
                                       ContainerBits{d.adjectiveBitmap, d.operationalBitmap, d.provenance}, now);
}

Status LocusStore::capture(const Drawer& d, std::int64_t now) {
  // Checked before the clock or the storage is used. The drawer's id is not in this list;
  // capture_core parses it and rejects one that is not a UUID.
  if (auto c = check_not_empty({{"parent_node_id", d.parent_node_id},
                                {"content", d.content},
                                {"addedBy", d.addedBy},
                                {"embeddingModelID", d.embeddingModelID}});
      !c) {
    return c;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string lineage = d.lineageID.to_string();
  auto done = in_transaction_status(*storage_, [&](StorageView& view) -> Status {
    // The search runs in the same transaction as the writes: two captures into one lineage
    // cannot both find the same live member.
    QueryOptions search = QueryOptions::where(
        Predicate::all({eq_text(kDrawers, "lineageID", lineage), Predicate::ne(ColumnRef(kDrawers, "id"), Value::Text(d.id)),
                        Predicate::lt(ColumnRef(kDrawers, "g_state_cluster"), Value::Int(3))}));
    search.limit = 1;
    auto members = view.row_store()->query_projected(kDrawers, {"id", "parent_node_id"}, search);
    if (!members) return std::unexpected(DrawerStoreError::from_storage(members.error()));
    // Without a predecessor this is a plain capture, stamped with `now` and folded into its place.
    if (members->empty()) {
      if (auto s = capture_core(*this, view, d, now); !s) return s;
      return fold_into_place(view, d, now);
    }

    const std::string old_id = read_text(members->front(), "id");
    // Read in full for the parent node that the tunnel's target is resolved from.
    auto old_row = read_drawer_row(view, old_id);
    if (!old_row) return std::unexpected(old_row.error());
    const std::string old_parent = read_text(*old_row, "parent_node_id");
    // Both places are resolved in one call; if the two drawers share a room, it is looked up once.
    auto paths = node_paths_in(view, {d.parent_node_id, old_parent});
    if (!paths) return std::unexpected(paths.error());
    auto path_of = [&](const std::string& id) {
      auto it = paths->find(id);
      return it == paths->end() ? NodePath{} : it->second;
    };
    // A future filing time must not pin the clock: the supersession ticks with the earlier
    // of the drawer's filing time and now.
    const std::int64_t clock_input = std::min(d.filedAt, now);
    // The new drawer goes in first and so gets the lower stamp. If the tick gives (1000, 0) here,
    // the state change below gets a later one such as (1000, 1).
    if (auto s = capture_core(*this, view, d, clock_input); !s) return s;
    const NodePath from = path_of(d.parent_node_id), to = path_of(old_parent);
    Tunnel t;
    // Made from both drawer ids, new one first, so the id shows which drawer replaced which and is
    // the same for the same pair.
    t.id = fmt::format("supersedes:{}:{}", d.id, old_id);
    // The tunnel points from the new drawer to the one it replaces.
    t.sourceWing = from.wing;
    t.sourceRoom = from.room;
    t.sourceDrawerId = d.id;
    t.targetWing = to.wing;
    t.targetRoom = to.room;
    t.targetDrawerId = old_id;
    t.label = "supersedes";
    t.addedBy = d.addedBy;
    t.filedAt = d.filedAt;
    t.kind_id = 0;
    if (auto ins = view.row_store()->insert("tunnels", tunnel_to_row(t)); !ins) {
      return std::unexpected(DrawerStoreError::from_storage(ins.error()));
    }
    // Moves the older drawer to state 16 through the same gate as a direct state change. If the
    // gate refuses, the whole capture is undone, the new drawer and the tunnel included.
    if (auto s = mutate_state_in(*this, view, old_id, 16, WriteVerb::Supersede, d.addedBy,
                                 fmt::format("supersession cascade, lineageID {}", lineage), clock_input);
        !s) {
      return s;
    }
    // The new drawer's bits alone are folded; the place of the older drawer is not touched here.
    return fold_into_place(view, d, now);
  });
  // A failed capture leaves before the samples, so the count covers successful captures.
  if (!done) return done;
  // The time includes the transaction's commit, since it is taken after the transaction call has
  // returned.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  emit("zovivede.drawer.capture_latency_ms", estate_text_, ms, static_cast<double>(now));
  emit("zovivede.drawer.capture_count", estate_text_, 1.0, static_cast<double>(now));
  return {};
}

// ---- expunge ---------------------------------------------------------------------------------

Result<std::vector<std::string>> lineage_member_ids_in(StorageView& view, std::string_view drawer_id) {
  // Lists every drawer of the lineage, the given one included and tombstoned ones too.
  QueryOptions one = QueryOptions::where(drawer_filter(drawer_id));
  one.limit = 1;
  auto own = view.row_store()->query_projected(kDrawers, {"lineageID"}, one);
  if (!own) return std::unexpected(DrawerStoreError::from_storage(own.error()));
  // An unknown drawer, or one without a lineage, gives an empty list instead of an error. Expunge
  // relies on its own row read to report DrawerNotFound.
  if (own->empty()) return std::vector<std::string>{};
  auto lineage = read_opt_text(own->front(), "lineageID");
  if (!lineage || lineage->empty()) return std::vector<std::string>{};
  auto ids = view.row_store()->query_projected(kDrawers, {"id"},
                                               QueryOptions::where(eq_text(kDrawers, "lineageID", *lineage)));
  if (!ids) return std::unexpected(DrawerStoreError::from_storage(ids.error()));
  return collect_row_ids(*ids);
}

Result<std::vector<std::string>> LocusStore::lineage_member_ids(std::string_view drawer_id) {
  // Uses the storage itself as the view, so the two reads do not share a transaction as they do
  // within expunge.
  return lineage_member_ids_in(*storage_, drawer_id);
}

namespace {

// Asks for state 33 and for the top bit of the three flags at bits 24 to 26, keeping the lower
// two. Flags of 2 become 2 | 4 = 6, and flags that already are 6 stay 6.
std::vector<FieldWrite> tombstone_fields(std::uint64_t adjective) {
  return {{state_field(), 33}, {FieldSpec(0, 24, 3, "flags"), ((adjective >> 24) & 3) | 4}};
}

// One ledger row per erased drawer; a drawer erased before keeps its first row.
Status record_erasure(StorageView& view, std::string_view drawer_id, const StoreHlc& stamp) {
  // The search and the insert share the caller's transaction, which keeps them from adding a
  // second row for one drawer.
  QueryOptions one = QueryOptions::where(eq_text("erasure_ledger", "drawer_id", drawer_id));
  one.limit = 1;
  auto found = view.row_store()->query_projected("erasure_ledger", {"drawer_id"}, one);
  if (!found) return std::unexpected(DrawerStoreError::from_storage(found.error()));
  // An earlier row is a success and its stamp stays, so expunging again does not move the time of
  // erasure.
  if (!found->empty()) return {};
  Row r;
  r.emplace("drawer_id", Value::Text(std::string(drawer_id)));
  r.emplace("erased_hlc", Value::Hlc(dovizidiriz_odi::HLC{static_cast<std::int64_t>(stamp.physical_time),
                                                          static_cast<std::int32_t>(stamp.logical_count),
                                                          static_cast<std::int32_t>(stamp.node_id)}));
  if (auto ins = view.row_store()->insert("erasure_ledger", std::move(r)); !ins) {
    return std::unexpected(DrawerStoreError::from_storage(ins.error()));
  }
  return {};
}

// Takes the drawer by value because it edits it to match the row after the write; the fingerprint
// is computed from that edited copy.
Row expunged_changes(const ChangeRecord& record, Drawer d, std::int64_t now, const GlfpFamily& family) {
  // Cleared before the fingerprint is taken, so that the stored fingerprint no longer depends on
  // the erased text.
  d.content.clear();
  d.adjectiveBitmap = record.after[0];
  d.tombstonedAt = now;
  Row changes;
  changes.emplace("adjectiveBitmap", bitmap(record.after[0]));
  changes.emplace("content", Value::Text(""));
  // The same time as on the drawer copy above; the two have to agree for the fingerprint to match
  // the row.
  changes.emplace("tombstonedAt", Value::Timestamp(now));
  changes.emplace("content_fingerprint", fingerprint_value(d, family));
  return changes;
}

}  // namespace

Result<ChangeRecord> LocusStore::expunge(std::string_view drawer_id, std::string_view changed_by,
                                         std::optional<std::string> reason, std::int64_t now, bool audit) {
  // The status is rewrapped because this function returns a record rather than a plain status.
  if (auto c = check_not_empty({{"drawerId", drawer_id}, {"changedBy", changed_by}}); !c) {
    return std::unexpected(c.error());
  }
  return in_transaction<ChangeRecord>(*storage_, [&](StorageView& view) -> Result<ChangeRecord> {
    // The lineage is listed in the same transaction that changes it, so the cascade works on a
    // consistent set.
    auto members = lineage_member_ids_in(view, drawer_id);
    if (!members) return std::unexpected(members.error());
    auto row = read_drawer_row(view, drawer_id);
    if (!row) return std::unexpected(row.error());
    auto id = parse_uuid_field(drawer_id, "drawerId");
    if (!id) return std::unexpected(id.error());
    const RowState before = words_of(*row);
    const LatticePair anchor = anchor_pair(*row);
    // This stamp goes on the target's event and on each ledger row of the cascade, while a
    // sibling's own event gets a later stamp.
    const StoreHlc first = tick(now);
    auto record = bf::encode_write(estate_uuid_, *id, WriteVerb::Tombstone, before, anchor, tombstone_fields(before[0]),
                                   anchor.first, anchor.second, vocabulary_, first, changed_by);
    // A refusal for the requested drawer ends the whole expunge, whereas a refusal for a sibling
    // just skips that sibling.
    if (!record) {
      return std::unexpected(DrawerStoreError::invalid(fmt::format("expunge rejected by gate: {}", record.error().display())));
    }
    auto drawer = drawer_from_row(*row);
    if (!drawer) return std::unexpected(drawer.error());
    // No event is passed, as the target's event is appended after the cascade and only if `audit`
    // is set.
    if (auto u = update_row_with_audit(view, drawer_id, expunged_changes(*record, std::move(*drawer), now, family_),
                                       std::nullopt);
        !u) {
      return std::unexpected(u.error());
    }
    if (auto l = record_erasure(view, drawer_id, first); !l) return std::unexpected(l.error());

    for (const std::string& member : *members) {
      // The list includes the target, which has been handled above.
      if (member == drawer_id) continue;
      auto member_row = read_drawer_row(view, member);
      if (!member_row) {
        if (member_row.error().is<DrawerStoreError::DrawerNotFound>()) continue;  // gone since the listing
        return std::unexpected(member_row.error());
      }
      auto member_drawer = drawer_from_row(*member_row);
      if (!member_drawer) return std::unexpected(member_drawer.error());
      const RowState member_words = words_of(*member_row);
      // State 33 in the low six bits means the sibling is already tombstoned: 0x4000021 & 63 is
      // 33. It needs no gate, stamp or event and keeps its tombstone time; just its content and
      // fingerprint are rewritten.
      if ((member_words[0] & 63) == 33) {
        member_drawer->content.clear();
        Row changes;
        changes.emplace("content", Value::Text(""));
        changes.emplace("content_fingerprint", fingerprint_value(*member_drawer, family_));
        if (auto u = update_row_with_audit(view, member, std::move(changes), std::nullopt); !u) {
          return std::unexpected(u.error());
        }
      } else {
        // Named differently from the target's id so that an error shows which of the two was
        // malformed.
        auto member_id = parse_uuid_field(member, "siblingId");
        if (!member_id) return std::unexpected(member_id.error());
        const LatticePair member_anchor = anchor_pair(*member_row);
        // Each sibling gets its own tick, so the events of one cascade can be put in order.
        const StoreHlc stamp = tick(now);
        auto member_record =
            bf::encode_write(estate_uuid_, *member_id, WriteVerb::Tombstone, member_words, member_anchor,
                             tombstone_fields(member_words[0]), member_anchor.first, member_anchor.second, vocabulary_,
                             stamp, changed_by);
        if (!member_record) continue;  // a member the gate refuses (an accepted one) keeps its state and content
        // The sibling's event names the drawer that set off the cascade; the caller's reason is
        // kept for the target's record.
        member_record->reason = fmt::format("lineage expunge cascade from {}", drawer_id);
        std::optional<ChangeRecord> event;
        // With `audit` off the sibling is still tombstoned, but its row changes without an event.
        if (audit) event = *member_record;
        if (auto u = update_row_with_audit(view, member,
                                           expunged_changes(*member_record, std::move(*member_drawer), now, family_),
                                           event);
            !u) {
          return std::unexpected(u.error());
        }
      }
      // Reached for siblings tombstoned now and for those tombstoned earlier, as the content of
      // both is gone. The ones skipped above get no ledger row.
      if (auto l = record_erasure(view, member, first); !l) return std::unexpected(l.error());
    }

    // Set whether or not the event is logged, because the record is also what the caller gets
    // back.
    record->reason = reason;
    if (audit) {
      // The target's event is appended last although it has the lowest stamp, so the order of
      // appending differs from the order of the stamps.
      if (auto a = view.audit_log()->append(to_audit_event(*record)); !a) {
        return std::unexpected(DrawerStoreError::from_storage(a.error()));
      }
    }
    // Returned even when nothing was logged, which lets a caller that turned `audit` off handle
    // the event itself.
    return std::move(*record);
  });
}

}  // namespace zoviv_ede
