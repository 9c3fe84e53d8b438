/*
 * Declares the abstract interface through which an estate's drawers, tunnels, facts, proposals,
 * diary entries, recall traces and container fingerprints are read and changed. The two factory
 * classes have only static functions; they return the interface in a shared pointer, so callers
 * never name an implementation. Failures travel in Status or Result, and a lookup that may find
 * nothing wraps an optional inside its Result. Changes to a drawer take the actor, a reason and
 * the time as arguments, because the store has no other source for them.
 */
#pragma once
// The locus store of one estate: the 92 operations of DrawerStore, numbered in their fixed
// order, and the two constructors (one implementation, private to the kit, serves both):
//   auto store = InMemoryDrawerStore::with_storage(InMemoryStorage::open(id), now_ms, std::nullopt);
//   (*store)->set_meta("estate_name", "Home");
// Every `now` is Unix milliseconds from the caller; the store never reads a clock. A store is
// shared between threads by its std::shared_ptr. Its one lock, the clock's, is held for a tick
// and never across a storage call; the backend and the writes' transactions serialise the rest.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "RurerivezOvidov/bit_field.hpp"
#include "ZovivEde/error.hpp"
#include "ZovivEde/records.hpp"

namespace zoviv_ede {

using dovizidiriz_odi::StorageBackendPtr;
using rurerivez_ovidov::WriteVerb;

// A single-record lookup has three outcomes: an error, success with nullopt, and success with a
// value. Test the Result first and the optional second; a true Result alone does not mean that a
// record was found.
class DrawerStore {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~DrawerStore() = default;

  // The one const operation: even plain reads such as get_meta need a non-const store. It returns
  // no Result, so an empty optional is its only way to say that there is no backend to give.
  virtual std::optional<StorageBackendPtr> storage() const = 0;                                   // 0
  // Takes a batch of ids and answers with a map, which is ordered by key. Look paths up by key;
  // positions do not correspond to those in `ids`.
  virtual Result<std::map<std::string, NodePath>> node_paths(const std::vector<std::string>& ids) = 0;  // 1
  virtual Result<EstateManifest> read_manifest() = 0;                                             // 2
  // String views here and below borrow the caller's text, which must stay alive for the whole
  // call. An implementation that keeps the text afterwards has to copy it.
  virtual Status set_meta(std::string_view key, std::string_view value) = 0;                      // 3
  // nullopt and an empty string are different answers: no value under the key, and a value that is
  // empty.
  virtual Result<std::optional<std::string>> get_meta(std::string_view key) = 0;                  // 4
  virtual Status capture(const Drawer& drawer, std::int64_t now) = 0;                             // 5
  virtual Result<std::optional<Drawer>> get_drawer(std::string_view id) = 0;                      // 6
  // Both parameters have the same type, so swapped arguments still compile. The lineage comes
  // first, the drawer second.
  virtual Result<std::optional<std::string>> lineage_sibling(std::string_view lineage_id,
                                                             std::string_view drawer_id) = 0;     // 7
  virtual Result<std::vector<Drawer>> drawers_in_wing(std::string_view wing) = 0;                 // 8
  // The wing comes before the room here and in the other calls that take both, except reanchor.
  virtual Result<std::vector<Drawer>> drawers_in_wing_room(std::string_view wing, std::string_view room) = 0;  // 9
  virtual Result<std::vector<Drawer>> drawers_by_source(std::string_view source_file) = 0;        // 10
  virtual Result<std::vector<Drawer>> all_drawers() = 0;                                          // 11
  // nullopt sets no limit, which is not the same as a limit of 0. The result carries no sign of
  // being cut: 100 drawers for a limit of 100 may be all of them or just the first part.
  virtual Result<std::vector<Drawer>> all_drawers_bounded(std::optional<std::uint64_t> limit) = 0;  // 12
  // The cursor is an id, not an offset: pass nullopt for the first page, then the id of the last
  // drawer received. Five live drawers with a limit of 2 come as pages of 2, 2 and 1.
  virtual Result<std::vector<Drawer>> live_drawers_page(std::optional<std::string> after_id,
                                                        std::uint64_t limit) = 0;                 // 13
  // Returns the same Drawer type as the full reads, so the compiler cannot tell a projected drawer
  // from a complete one. Code that passes these on has to keep track of where they came from.
  virtual Result<std::vector<Drawer>> all_drawers_bounded_projected(std::optional<std::uint64_t> limit) = 0;  // 14
  // With a limit, reversing the ascending list is no substitute. For drawers 1 to 5 and a limit of
  // 2, ascending gives 1, 2 and descending gives 5, 4.
  virtual Result<std::vector<Drawer>> all_drawers_bounded_desc(std::optional<std::uint64_t> limit) = 0;  // 15
  virtual Result<std::vector<Drawer>> all_drawers_bounded_projected_desc(std::optional<std::uint64_t> limit) = 0;  // 16
  virtual Status record_recall(const std::vector<RecallTraceItem>& items) = 0;                    // 17
  virtual Result<std::vector<std::string>> all_drawer_ids() = 0;                                  // 18
  // This and the next two calls have identical signatures, so picking the wrong one compiles and
  // changes another word. Their order here, provenance, adjective, operational, also differs from
  // the argument order of fold_container_fingerprint.
  virtual Status mutate_provenance(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                                   std::optional<std::string> reason, std::int64_t now) = 0;      // 19
  virtual Status mutate_adjective(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                                  std::optional<std::string> reason, std::int64_t now) = 0;       // 20
  virtual Status mutate_operational(std::string_view drawer_id, std::uint64_t word, std::string_view changed_by,
                                    std::optional<std::string> reason, std::int64_t now) = 0;     // 21
  // The target state is a plain integer, so the compiler accepts any number. The verb travels
  // beside it as a separate, typed argument.
  virtual Status mutate_state(std::string_view drawer_id, std::uint64_t target_state, WriteVerb verb,
                              std::string_view changed_by, std::optional<std::string> reason,
                              std::int64_t now) = 0;                                              // 22
  virtual Result<std::vector<std::string>> lineage_member_ids(std::string_view drawer_id) = 0;    // 23
  // Returns the ChangeRecord and not a bare Status, which gives the caller the value that
  // emit_change_record and emit_expunge_orphan take.
  virtual Result<ChangeRecord> expunge(std::string_view drawer_id, std::string_view changed_by,
                                       std::optional<std::string> reason, std::int64_t now, bool audit) = 0;  // 24
  virtual Status emit_change_record(const ChangeRecord& record) = 0;                              // 25
  virtual Status emit_expunge_orphan(const ChangeRecord& record, std::string_view actor, std::int64_t now) = 0;  // 26
  // The room comes before the wing here, the reverse of the other calls, and both are optional
  // strings, so a swap compiles. The three targets are optional one by one, which lets a caller
  // name only what it wants to move.
  virtual Status reanchor(std::string_view drawer_id, std::optional<std::string> room, std::optional<std::string> wing,
                          std::optional<LatticeAnchor> anchor, std::string_view changed_by,
                          std::optional<std::string> reason, std::int64_t now) = 0;              // 27
  virtual Status add_tunnel(const Tunnel& tunnel) = 0;                                            // 28
  virtual Result<std::optional<Tunnel>> get_tunnel(std::string_view id) = 0;                      // 29
  virtual Result<std::vector<Tunnel>> tunnels_from_wing(std::string_view wing) = 0;               // 30
  virtual Result<std::vector<Tunnel>> tunnels_from_room(std::string_view wing, std::string_view room) = 0;  // 31
  virtual Result<std::vector<Tunnel>> tunnels_into_wing(std::string_view wing) = 0;               // 32
  // The base list for active_tunnels, which is not pure: an implementation inherits it unless it
  // overrides it, so a change to what counts as live reaches both.
  virtual Result<std::vector<Tunnel>> live_tunnels() = 0;                                         // 33
  // live_tunnels without the flagged ones and those under review or retired.
  virtual Result<std::vector<Tunnel>> active_tunnels();                                           // 34
  // A flagged tunnel drops out of active_tunnels but not, on that account, out of live_tunnels.
  // Removing the flag is not enough to bring it back if it is also under review or retired.
  virtual Status flag_tunnel(std::string_view id) = 0;                                            // 35
  virtual Status unflag_tunnel(std::string_view id) = 0;                                          // 36
  virtual Status review_tunnel(std::string_view id, bool accept) = 0;                             // 37
  virtual Result<std::vector<Tunnel>> child_tunnels(std::string_view parent_drawer_id) = 0;       // 38
  virtual Result<std::vector<std::string>> ancestor_ids(std::string_view drawer_id) = 0;          // 39
  // A nullopt parent means no parent. A fractional order key leaves room between neighbours: 1.5
  // falls between 1.0 and 2.0 without renumbering either. Repeated halving ends at the precision
  // of a double, and a NaN has no place in any order.
  virtual Status reparent(std::string_view drawer_id, std::optional<std::string> new_parent_id, double order_key,
                          std::string_view wing, std::string_view room, std::string_view added_by,
                          std::int64_t at) = 0;                                                   // 40
  virtual Status add_kg_fact(const KgFact& fact) = 0;                                             // 41
  // Takes no actor, reason or time, unlike the drawer changes, so a caller that needs those on
  // record has to note them elsewhere.
  virtual Status withdraw_kg_fact(std::string_view id) = 0;                                       // 42
  virtual Result<std::optional<KgFact>> get_kg_fact(std::string_view id) = 0;                     // 43
  virtual Result<std::vector<KgFact>> kg_facts_for_drawer(std::string_view drawer_id) = 0;        // 44
  virtual Status add_proposal(const Proposal& proposal) = 0;                                      // 45
  virtual Result<std::optional<Proposal>> get_proposal(std::string_view id) = 0;                  // 46
  virtual Result<std::vector<Proposal>> proposals_for(std::string_view target_row_id) = 0;        // 47
  virtual Status add_association(const Association& association) = 0;                             // 48
  virtual Result<std::optional<Association>> get_association(std::string_view id) = 0;            // 49
  virtual Result<std::vector<Association>> associations_from(std::string_view wing, std::string_view room) = 0;  // 50
  virtual Result<std::vector<Association>> associations_to(std::string_view wing, std::string_view room) = 0;  // 51
  virtual Status add_learned_reference(const LearnedReference& reference) = 0;                    // 52
  virtual Result<std::optional<LearnedReference>> get_learned_reference(std::string_view id) = 0;  // 53
  virtual Result<std::vector<LearnedReference>> learned_references_for_source(std::string_view source_id) = 0;  // 54
  virtual Status add_source_catalog_entry(const SourceCatalogEntry& entry) = 0;                   // 55
  virtual Result<std::optional<SourceCatalogEntry>> get_source_catalog_entry(std::string_view id) = 0;  // 56
  virtual Result<std::optional<SourceCatalogEntry>> source_catalog_by_handle(std::string_view handle) = 0;  // 57
  virtual Status add_diary_entry(const DiaryEntry& entry) = 0;                                    // 58
  virtual Result<std::optional<DiaryEntry>> get_diary_entry(std::string_view id) = 0;             // 59
  // The limit is not optional here or in the next call, so the caller has to choose a bound.
  virtual Result<std::vector<DiaryEntry>> diary_entries_for_agent(std::string_view agent, std::uint64_t limit) = 0;  // 60
  virtual Result<std::vector<DiaryEntry>> diary_entries_in_wing(std::string_view agent, std::string_view wing,
                                                                std::uint64_t limit) = 0;         // 61
  virtual Status add_recall_trace(const RecallTraceItem& item) = 0;                               // 62
  virtual Result<std::optional<RecallTraceItem>> get_recall_trace_item(std::string_view id) = 0;  // 63
  // Bounds in the recall trace calls are text, not the integer milliseconds used for `now`, so a
  // numeric time must first be put into the form the trace items use.
  virtual Result<std::vector<RecallTraceItem>> recall_trace_since(std::string_view since) = 0;    // 64
  virtual Result<std::vector<RecallTraceItem>> recall_trace_window(std::string_view from, std::string_view to) = 0;  // 65
  virtual Status update_recall_trace(std::string_view id) = 0;                                    // 66
  // The count separates a successful call that matched nothing, which gives 0, from one that
  // failed.
  virtual Result<std::uint64_t> prune_recall_trace(std::string_view before) = 0;                  // 67
  virtual Result<std::uint64_t> mark_recalls_for_target(std::string_view target, std::string_view from,
                                                        std::string_view to) = 0;                 // 68
  virtual Result<std::uint64_t> recall_trace_count() = 0;                                         // 69
  virtual Result<std::uint64_t> drawer_count() = 0;                                               // 70
  virtual Result<std::uint64_t> tunnel_count() = 0;                                               // 71
  virtual Result<std::uint64_t> kg_fact_count() = 0;                                              // 72
  virtual Result<std::vector<ChangeRecord>> row_history(std::string_view row_id) = 0;             // 73
  virtual Result<std::vector<Drawer>> tombstoned_drawers() = 0;                                   // 74
  // Has no parameter to narrow it, so it concerns the whole store; expunge is the call for a
  // single drawer.
  virtual Status wipe_all_content() = 0;                                                          // 75
  // Takes a drawer id where emit_expunge_orphan takes a ChangeRecord, for a caller that has no
  // such record in hand.
  virtual Status emit_drawer_expunge_orphan(std::string_view drawer_id, std::string_view actor,
                                            std::int64_t now) = 0;                                // 76
  virtual Result<std::vector<WingSummary>> wing_summaries() = 0;                                  // 77
  virtual Result<std::vector<RoomSummary>> room_summaries(std::optional<std::string> wing) = 0;   // 78
  virtual Result<std::vector<WingSummary>> all_wing_summaries() = 0;                              // 79
  virtual Result<std::vector<Proposal>> all_proposals() = 0;                                      // 80
  virtual Result<std::vector<Association>> all_associations() = 0;                                // 81
  virtual Result<std::vector<LearnedReference>> learned_references() = 0;                         // 82
  // There is no state parameter; a caller after one state has to pick it out of the returned list.
  virtual Result<std::vector<KgFact>> kg_facts_by_state() = 0;                                    // 83
  virtual Result<std::vector<KgFact>> all_kg_facts() = 0;                                         // 84
  virtual Result<std::vector<DiaryEntry>> all_diary_entries() = 0;                                // 85
  // Gives bare fingerprints without drawer ids, so a result cannot be traced back to its drawer.
  virtual Result<std::vector<Fingerprint256>> drawers_in_event_window(std::int64_t start, std::int64_t end) = 0;  // 86
  // The span is the bucket width times the count: 3600 seconds and 24 buckets cover 86,400
  // seconds, one day. Elements of a std::vector<bool> are proxies, so copy one into a bool, not an
  // auto variable, if it must outlive the vector.
  virtual Result<std::vector<bool>> fingerprint_bit_series(std::uint64_t bit, std::int64_t bucket_seconds,
                                                           std::uint64_t bucket_count, std::int64_t end) = 0;  // 87
  virtual Result<std::vector<ContainerFingerprint>> container_fingerprints() = 0;                 // 88
  // Three adjacent integers of one type: adjective, operational, provenance. A mix-up compiles and
  // folds bits into the wrong word.
  virtual Status fold_container_fingerprint(std::string_view wing, std::string_view room, std::uint64_t adjective,
                                            std::uint64_t operational, std::uint64_t provenance,
                                            std::int64_t now) = 0;                                // 89
  virtual Status refresh_container_fingerprints(std::int64_t now) = 0;                            // 90
  // nullopt says that there is no fingerprint for the container, which differs from a fingerprint
  // whose bits are all zero.
  virtual Result<std::optional<ContainerBits>> container_fingerprint(std::string_view wing,
                                                                     std::string_view room) = 0;  // 91
};

using DrawerStorePtr = std::shared_ptr<DrawerStore>;

// A store over an in-memory backend, and the shared constructor over any backend (`make`).
class InMemoryDrawerStore {
 public:
  // The storage pointer is shared, so a caller that keeps its copy can work on the same backend
  // beside the store.
  static Result<DrawerStorePtr> with_storage(std::shared_ptr<dovizidiriz_odi::InMemoryStorage> storage,
                                             std::int64_t now, std::optional<ClockSeed> seed);
  static Result<DrawerStorePtr> make(StorageBackendPtr storage, std::int64_t now, std::optional<ClockSeed> seed);
};

// A store over a SQLite database opened from a storage configuration.
class SqliteDrawerStore {
 public:
  // Takes a configuration, not a backend, and opens the database itself. A caller that also needs
  // a storage handle can open a second one from the same configuration.
  static Result<DrawerStorePtr> from_path_with_config(
      const dovizidiriz_odi::BackendConfiguration& configuration, std::int64_t now, std::optional<ClockSeed> seed);
};

}  // namespace zoviv_ede
