/*
 * Declares the concrete store that implements the DrawerStore interface over one storage backend.
 * A store comes from the static make, which yields a shared pointer or an error; after that the
 * estate's identity, vocabulary and fingerprint family are read through const accessors, while the
 * clock sits behind a mutex. Calls report failure through Result or Status values, and many of
 * them take the current time as an argument. Helpers that take a StorageView run inside a
 * transaction the caller already holds. The free functions at the end cover time text, bitmap
 * layout, row ids and key derivation.
 */
#pragma once
// The one implementation of DrawerStore that both store types share, with its clock and
// fingerprint family. Private to the kit: callers hold a DrawerStore.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <vector>

#include "DezaradudIrodo/hyperplane.hpp"
#include "ZovivEde/drawer_store.hpp"
#include "ZovivEde/node_store.hpp"
#include "platform/sync.hpp"

namespace zoviv_ede {

using dovizidiriz_odi::StorageView;
using rurerivez_ovidov::FieldSpec;

// The state behind a store's clock mutex.
struct StoreClock {
  // Unsigned, while tick takes a signed `now`, so a comparison between the two has to settle the
  // sign first.
  std::uint64_t physical_time = 0;
  // Declared before logical_count, whereas node_store.cpp builds a StoreHlc as time, count, node.
  // Both fields are 32-bit integers, so copying positionally from one order to the other would
  // swap them without a compile error.
  std::uint32_t node_id = 0;
  // Tells apart stamps whose physical time did not advance: a tick at 900 after one at 1000 moves
  // only this counter.
  std::uint32_t logical_count = 0;
};

// The per-estate fingerprint family: planes seeded from the estate's UUID text.
struct GlfpFamily {
  // The planes depend on the estate's UUID text, so fingerprints made for different estates must
  // not be compared with each other.
  dezaradud_irodo::HyperplaneFamily family;
  std::string namespace_text;
};

// The one implementation both store types share.
class LocusStore : public DrawerStore {
 public:
  // Applies the schema, freezes the vocabulary, writes the missing manifest defaults and
  // seeds the clock (see the store's constructor rules).
  static Result<std::shared_ptr<LocusStore>> make(StorageBackendPtr storage, std::int64_t now,
                                                  std::optional<ClockSeed> seed);

  // These accessors return references into the store and take no lock. A reference is valid only
  // while the store lives, and the members behind it must not change once several threads share
  // the store.
  const Uuid& estate_uuid() const noexcept { return estate_uuid_; }
  const std::string& estate_uuid_text() const noexcept { return estate_text_; }
  const std::vector<FieldSpec>& vocabulary() const noexcept { return vocabulary_; }
  const GlfpFamily& family() const noexcept { return family_; }
  // Hands out the stored pointer by reference, whereas storage() returns one by value inside an
  // optional, as the interface asks.
  const StorageBackendPtr& backend() const noexcept { return storage_; }
  // The next stamp; a `now` that goes backwards only advances the counter.
  StoreHlc tick(std::int64_t now);
  // Returns the clock by value, so the caller holds a snapshot that another thread's tick can
  // outdate at once. Label a write with the stamp that tick returns, not with this.
  StoreClock clock_state();

  std::optional<StorageBackendPtr> storage() const override;
  // The result is a map, so an id given twice can appear only once and the order of `ids` is not
  // kept.
  Result<std::map<std::string, NodePath>> node_paths(const std::vector<std::string>& ids) override;
  Result<EstateManifest> read_manifest() override;
  Status set_meta(std::string_view key, std::string_view value) override;
  // Has three outcomes: an error, success without a value, and success with text. Testing the
  // Result rules out only the error; the optional inside needs its own test. The other lookups
  // that return an optional in a Result share this shape.
  Result<std::optional<std::string>> get_meta(std::string_view key) override;
  Status capture(const Drawer& drawer, std::int64_t now) override;
  Result<std::optional<Drawer>> get_drawer(std::string_view id) override;
  Result<std::optional<std::string>> lineage_sibling(std::string_view lineage_id, std::string_view drawer_id) override;
  Result<std::vector<Drawer>> drawers_in_wing(std::string_view wing) override;
  Result<std::vector<Drawer>> drawers_in_wing_room(std::string_view wing, std::string_view room) override;
  Result<std::vector<Drawer>> drawers_by_source(std::string_view source_file) override;
  Result<std::vector<Drawer>> all_drawers() override;
  // An absent limit and a limit of 0 are different arguments, so do not use 0 to mean that none
  // was given.
  Result<std::vector<Drawer>> all_drawers_bounded(std::optional<std::uint64_t> limit) override;
  // The position is passed as an id and not as a row offset, with nullopt when there is no earlier
  // page to follow.
  Result<std::vector<Drawer>> live_drawers_page(std::optional<std::string> after_id, std::uint64_t limit) override;
  Result<std::vector<Drawer>> all_drawers_bounded_projected(std::optional<std::uint64_t> limit) override;
  Result<std::vector<Drawer>> all_drawers_bounded_desc(std::optional<std::uint64_t> limit) override;
  Result<std::vector<Drawer>> all_drawers_bounded_projected_desc(std::optional<std::uint64_t> limit) override;
  Status record_recall(const std::vector<RecallTraceItem>& items) override;
  Result<std::vector<std::string>> all_drawer_ids() override;
  // The calls for the provenance, adjective and operational words have identical signatures, so
  // the compiler cannot catch a word sent to the wrong one. The drawer id and `changed_by` are
  // both string views and can be swapped just as silently.
  Status mutate_provenance(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                           std::optional<std::string> reason, std::int64_t now) override;
  Status mutate_adjective(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                          std::optional<std::string> reason, std::int64_t now) override;
  Status mutate_operational(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                            std::optional<std::string> reason, std::int64_t now) override;
  // Takes a target state and the verb that asks for it, instead of a whole replacement word as the
  // three calls above do.
  Status mutate_state(std::string_view drawer_id, std::uint64_t target_state, WriteVerb verb,
                      std::string_view changed_by, std::optional<std::string> reason, std::int64_t now) override;
  Result<std::vector<std::string>> lineage_member_ids(std::string_view drawer_id) override;
  // The returned record has the type that emit_change_record and emit_expunge_orphan accept, so a
  // caller can pass it on.
  Result<ChangeRecord> expunge(std::string_view drawer_id, std::string_view changed_by,
                               std::optional<std::string> reason, std::int64_t now, bool audit) override;
  Status emit_change_record(const ChangeRecord& record) override;
  Status emit_expunge_orphan(const ChangeRecord& record, std::string_view actor, std::int64_t now) override;
  // Room comes before wing here, the reverse of reparent and the other calls that take both. The
  // two have the same type, so a swapped pair still compiles.
  Status reanchor(std::string_view drawer_id, std::optional<std::string> room, std::optional<std::string> wing,
                  std::optional<LatticeAnchor> anchor, std::string_view changed_by, std::optional<std::string> reason,
                  std::int64_t now) override;
  Status add_tunnel(const Tunnel& tunnel) override;
  Result<std::optional<Tunnel>> get_tunnel(std::string_view id) override;
  Result<std::vector<Tunnel>> tunnels_from_wing(std::string_view wing) override;
  Result<std::vector<Tunnel>> tunnels_from_room(std::string_view wing, std::string_view room) override;
  Result<std::vector<Tunnel>> tunnels_into_wing(std::string_view wing) override;
  Result<std::vector<Tunnel>> live_tunnels() override;
  Status flag_tunnel(std::string_view id) override;
  Status unflag_tunnel(std::string_view id) override;
  Status review_tunnel(std::string_view id, bool accept) override;
  Result<std::vector<Tunnel>> child_tunnels(std::string_view parent_drawer_id) override;
  Result<std::vector<std::string>> ancestor_ids(std::string_view drawer_id) override;
  // Being a double, `order_key` can fall between two existing keys, such as 1.5 between 1.0 and
  // 2.0.
  Status reparent(std::string_view drawer_id, std::optional<std::string> new_parent_id, double order_key,
                  std::string_view wing, std::string_view room, std::string_view added_by, std::int64_t at) override;
  Status add_kg_fact(const KgFact& fact) override;
  Status withdraw_kg_fact(std::string_view id) override;
  Result<std::optional<KgFact>> get_kg_fact(std::string_view id) override;
  Result<std::vector<KgFact>> kg_facts_for_drawer(std::string_view drawer_id) override;
  Status add_proposal(const Proposal& proposal) override;
  Result<std::optional<Proposal>> get_proposal(std::string_view id) override;
  Result<std::vector<Proposal>> proposals_for(std::string_view target_row_id) override;
  Status add_association(const Association& association) override;
  Result<std::optional<Association>> get_association(std::string_view id) override;
  Result<std::vector<Association>> associations_from(std::string_view wing, std::string_view room) override;
  Result<std::vector<Association>> associations_to(std::string_view wing, std::string_view room) override;
  Status add_learned_reference(const LearnedReference& reference) override;
  Result<std::optional<LearnedReference>> get_learned_reference(std::string_view id) override;
  Result<std::vector<LearnedReference>> learned_references_for_source(std::string_view source_id) override;
  Status add_source_catalog_entry(const SourceCatalogEntry& entry) override;
  Result<std::optional<SourceCatalogEntry>> get_source_catalog_entry(std::string_view id) override;
  Result<std::optional<SourceCatalogEntry>> source_catalog_by_handle(std::string_view handle) override;
  Status add_diary_entry(const DiaryEntry& entry) override;
  Result<std::optional<DiaryEntry>> get_diary_entry(std::string_view id) override;
  // The limit is mandatory here, unlike the optional one of all_drawers_bounded.
  Result<std::vector<DiaryEntry>> diary_entries_for_agent(std::string_view agent, std::uint64_t limit) override;
  Result<std::vector<DiaryEntry>> diary_entries_in_wing(std::string_view agent, std::string_view wing,
                                                        std::uint64_t limit) override;
  Status add_recall_trace(const RecallTraceItem& item) override;
  Result<std::optional<RecallTraceItem>> get_recall_trace_item(std::string_view id) override;
  // The bounds of the recall trace calls are text, while drawers_in_event_window takes integers.
  Result<std::vector<RecallTraceItem>> recall_trace_since(std::string_view since) override;
  Result<std::vector<RecallTraceItem>> recall_trace_window(std::string_view from, std::string_view to) override;
  Status update_recall_trace(std::string_view id) override;
  Result<std::uint64_t> prune_recall_trace(std::string_view before) override;
  Result<std::uint64_t> mark_recalls_for_target(std::string_view target, std::string_view from,
                                                std::string_view to) override;
  Result<std::uint64_t> recall_trace_count() override;
  Result<std::uint64_t> drawer_count() override;
  Result<std::uint64_t> tunnel_count() override;
  Result<std::uint64_t> kg_fact_count() override;
  Result<std::vector<ChangeRecord>> row_history(std::string_view row_id) override;
  Result<std::vector<Drawer>> tombstoned_drawers() override;
  Status wipe_all_content() override;
  Status emit_drawer_expunge_orphan(std::string_view drawer_id, std::string_view actor, std::int64_t now) override;
  Result<std::vector<WingSummary>> wing_summaries() override;
  Result<std::vector<RoomSummary>> room_summaries(std::optional<std::string> wing) override;
  Result<std::vector<WingSummary>> all_wing_summaries() override;
  Result<std::vector<Proposal>> all_proposals() override;
  Result<std::vector<Association>> all_associations() override;
  Result<std::vector<LearnedReference>> learned_references() override;
  Result<std::vector<KgFact>> kg_facts_by_state() override;
  Result<std::vector<KgFact>> all_kg_facts() override;
  Result<std::vector<DiaryEntry>> all_diary_entries() override;
  Result<std::vector<Fingerprint256>> drawers_in_event_window(std::int64_t start, std::int64_t end) override;
  // A std::vector<bool> hands out proxy objects, so callers cannot take a bool pointer or
  // reference to an element.
  Result<std::vector<bool>> fingerprint_bit_series(std::uint64_t bit, std::int64_t bucket_seconds,
                                                   std::uint64_t bucket_count, std::int64_t end) override;
  Result<std::vector<ContainerFingerprint>> container_fingerprints() override;
  // Takes the words singly in the order adjective, operational, provenance, where
  // fold_container_fingerprint_in takes one ContainerBits. All three are plain 64-bit integers, so
  // a wrong order compiles.
  Status fold_container_fingerprint(std::string_view wing, std::string_view room, std::uint64_t adjective,
                                    std::uint64_t operational, std::uint64_t provenance, std::int64_t now) override;
  Status refresh_container_fingerprints(std::int64_t now) override;
  Result<std::optional<ContainerBits>> container_fingerprint(std::string_view wing, std::string_view room) override;

  // Bodies over a transaction's view, for callers that compose several writes in one
  // with_transaction (SQLite refuses a nested BEGIN).
  Status fold_container_fingerprint_in(StorageView& view, std::string_view wing, std::string_view room,
                                       const ContainerBits& words, std::int64_t now);
  // Its writes share the fate of the transaction behind `view`, so a caller that fails later must
  // let that whole transaction fail.
  Status refresh_container_fingerprints_in(StorageView& view, std::int64_t now);
  // Folds a drawer's words into the container rows of the place it is filed in.
  Status fold_into_place(StorageView& view, const Drawer& drawer, std::int64_t now);

 protected:
  // Tag that reserves the constructor for make. std::make_shared needs a public constructor, while
  // this name can be used only inside the class and those derived from it.
  struct Private {};

 public:
  // A constructor cannot return a Result, so the steps that can fail belong in make. The clock
  // seed and the current time are not among the parameters either, which is why callers should get
  // their store from make.
  LocusStore(Private, StorageBackendPtr storage, std::vector<FieldSpec> vocabulary);

 private:
  // Members are initialised in this declaration order, not in the order of the constructor's
  // parameters, so the vocabulary is set before the storage pointer.
  std::vector<FieldSpec> vocabulary_;
  StorageBackendPtr storage_;
  // The mutex holds the StoreClock itself, so reading or changing the clock goes through a lock
  // and its fields move together as one stamp.
  platform::PoisonableMutex<StoreClock> clock_;
  Uuid estate_uuid_;
  // Text form of estate_uuid_, stored so that the accessor can return a reference. It must agree
  // with estate_uuid_ and with family_, whose planes are seeded from the same text.
  std::string estate_text_;
  GlfpFamily family_;
};

// The UTC text of a Unix-millisecond time, "YYYY-MM-DDTHH:MM:SS.mmmZ" (floored division).
std::string iso_utc_from_unix_millis(std::int64_t millis);

// The fields of a drawer's operational (word 1) and provenance (word 2) words.
std::vector<FieldSpec> operational_bitmap_layout();

// For each row, its `id` column as text (Text, or a Uuid's hyphenated text; else empty).
std::vector<std::string> collect_row_ids(const std::vector<dovizidiriz_odi::Row>& rows);

// The Ed25519 public key (RFC 8032) of a 32-byte seed, through OpenSSL.
std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed);

}  // namespace zoviv_ede
