/*
 * Plain value records that the store fills from table rows and hands to callers, with
 * member-by-member equality and almost no behaviour of their own. Optional members keep an absent
 * value apart from an empty or zero one. The adjective, operational and provenance words are
 * unsigned 64-bit bit sets; the container records hold the OR of those words over many drawers.
 * Link records name their ends by wing and room text, while a drawer points at a node whose path
 * supplies those names.
 */
#pragma once
// The records of a locus store: drawers, link records, node paths, container words,
// summaries, the manifest view and the change record that becomes an audit event.
#include <cstdint>
#include <optional>
#include <string>

#include "DezaradudIrodo/fingerprint.hpp"
#include "RurerivezOvidov/types.hpp"
#include "Uuid/uuid.hpp"

namespace zoviv_ede {

using Fingerprint256 = dezaradud_irodo::Fingerprint256;
using Uuid = uuid::Uuid;
// One accepted write as the gate returns it and as the audit log keeps it; its three
// 128-bit ids are held as UUIDs (their big-endian bytes).
using ChangeRecord = rurerivez_ovidov::AuditEvent;
using StoreHlc = rurerivez_ovidov::HLC;

// One memory item, a row of `drawers`. Times are Unix milliseconds.
struct Drawer {
  std::string id;
  std::string content;
  // Id of the node the drawer is filed under. The container rebuild groups drawers by this value
  // and then resolves it to wing and room names, so a drawer whose parent has no path contributes
  // to no container.
  std::string parent_node_id;
  std::optional<std::string> sourceFile;
  std::optional<std::int64_t> chunkIndex;
  std::string addedBy;
  std::int64_t filedAt = 0;
  std::int64_t eventTime = 0;
  std::string embeddingModelID;
  // Absent means live. The container rebuild scans for rows where this column is null, so setting
  // it takes the drawer's bits out of the next rebuild of its room.
  std::optional<std::int64_t> tombstonedAt;
  std::optional<std::string> removedByBatch;
  // The drawer's third word, named without the Bitmap suffix the other records use; it feeds
  // provenanceOR in the container rows.
  std::uint64_t provenance = 0;
  std::uint64_t adjectiveBitmap = 0;
  std::uint64_t operationalBitmap = 0;
  // Stored as text. A non-empty value that does not parse as a UUID makes the container rebuild
  // skip the row with a warning instead of failing.
  Uuid lineageID;
  // An expunge-orphan event stores the FNV-1a 64-bit hash of this text as its lattice anchor, so
  // changing the code changes the anchor of later events.
  std::string udcCode;
  std::optional<std::string> udcFacets;
  std::optional<std::string> wikidataQID;
  std::optional<std::string> wikidataQidsSecondary;

  // A fresh drawer: eventTime = filedAt, a new random lineage, empty class code, words 0.
  static Drawer make(std::string id, std::string content, std::string parent_node_id, std::string addedBy,
                     std::int64_t filedAt, std::string embeddingModelID);

  friend bool operator==(const Drawer&, const Drawer&) = default;
};

// The class code and its optional refinements, embedded in the records that carry an anchor.
// Drawer holds the same four values as direct members instead, so a change here does not reach it.
struct LatticeAnchor {
  std::string udcCode;
  std::optional<std::string> udcFacets;
  std::optional<std::string> wikidataQID;
  std::optional<std::string> wikidataQidsSecondary;
  friend bool operator==(const LatticeAnchor&, const LatticeAnchor&) = default;
};

struct Tunnel {
  std::string id;
  std::string sourceWing;
  std::string sourceRoom;
  std::optional<std::string> sourceDrawerId;
  std::string targetWing;
  std::string targetRoom;
  std::optional<std::string> targetDrawerId;
  std::string label;
  std::string addedBy;
  std::int64_t filedAt = 0;
  std::optional<std::int64_t> tombstonedAt;
  std::optional<std::string> removedByBatch;
  std::uint64_t kind_id = 0;
  std::uint64_t adjectiveBitmap = 0;
  std::uint64_t operationalBitmap = 0;
  std::uint64_t provenanceBitmap = 0;
  // Takes part in the defaulted equality as a floating-point value, so a tunnel whose key is NaN
  // compares unequal even to a copy of itself.
  std::optional<double> order_key;

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// Unlike a tunnel or association, it has no tombstone members, so the record itself cannot express
// a removed fact.
struct KgFact {
  std::string id;
  std::string subject;
  std::string predicate;
  std::string object;
  std::string sourceDrawerID;
  std::uint64_t adjectiveBitmap = 0;
  std::uint64_t operationalBitmap = 0;
  std::uint64_t provenanceBitmap = 0;
  std::int64_t filedAt = 0;
  friend bool operator==(const KgFact&, const KgFact&) = default;
};

struct Proposal {
  std::string id;
  std::string targetRowID;
  std::optional<std::string> justification;
  std::uint64_t candidateState = 0;
  std::uint64_t adjectiveBitmap = 0;
  std::uint64_t operationalBitmap = 0;
  std::uint64_t provenanceBitmap = 0;
  LatticeAnchor latticeAnchor;
  std::int64_t filedAt = 0;
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

// Each end is a wing and room pair, optionally narrowed to one drawer. Look-ups by place match the
// pair alone, so a link between two drawers is also found through their rooms.
struct Association {
  std::string id;
  std::string sourceWing;
  std::string sourceRoom;
  std::optional<std::string> sourceDrawerId;
  std::string targetWing;
  std::string targetRoom;
  std::optional<std::string> targetDrawerId;
  std::string label;
  std::string addedBy;
  std::int64_t filedAt = 0;
  // Absent means live; the listing calls filter on this, whereas get_association returns the
  // record either way.
  std::optional<std::int64_t> tombstonedAt;
  std::optional<std::string> removedByBatch;
  LatticeAnchor latticeAnchor;
  std::uint64_t adjectiveBitmap = 0;
  std::uint64_t operationalBitmap = 0;
  std::uint64_t provenanceBitmap = 0;
  friend bool operator==(const Association&, const Association&) = default;
};

struct LearnedReference {
  std::string id;
  std::string sourceCatalogID;
  std::string handle;
  std::string addedBy;
  std::int64_t filedAt = 0;
  std::optional<std::int64_t> tombstonedAt;
  std::optional<std::string> removedByBatch;
  LatticeAnchor latticeAnchor;
  std::uint64_t adjectiveBitmap = 0;
  std::uint64_t operationalBitmap = 0;
  std::uint64_t provenanceBitmap = 0;
  friend bool operator==(const LearnedReference&, const LearnedReference&) = default;
};

struct SourceCatalogEntry {
  std::string id;
  std::uint64_t kind = 0;  // 0 to 5
  std::string handle;
  std::string addedBy;
  std::int64_t firstSeen = 0;
  LatticeAnchor latticeAnchor;
  friend bool operator==(const SourceCatalogEntry&, const SourceCatalogEntry&) = default;
};

// Places itself by wing and room text rather than by a parent node id, so finding its place needs
// no node path look-up.
struct DiaryEntry {
  std::string id;
  std::string agentName;
  std::string entry;
  std::string topic;
  std::string wing;
  std::string room;
  std::int64_t filedAt = 0;
  std::string embeddingModelID;
  std::optional<std::int64_t> tombstonedAt;
  std::optional<std::string> removedByBatch;
  std::uint64_t operationalBitmap = 0;
  // Absent means no reward was recorded, which differs from a recorded reward of 0.0.
  std::optional<double> reward;
  std::optional<std::string> rewardProvenance;
  friend bool operator==(const DiaryEntry&, const DiaryEntry&) = default;
};

struct RecallTraceItem {
  std::string id;
  std::string target;
  std::string recalledAt;  // UTC text
  std::optional<double> score;
  std::uint64_t operationalBitmap = 0;
  friend bool operator==(const RecallTraceItem&, const RecallTraceItem&) = default;
};

// The display names of a node's parent (`wing`) and of the node itself (`room`).
struct NodePath {
  std::string wing;
  std::string room;
  friend bool operator==(const NodePath&, const NodePath&) = default;
};

// All zero is the neutral start for an OR, so a default value can be used directly as an
// accumulator: 0, then 1, then 4 gives 5.
struct ContainerBits {
  std::uint64_t adjectiveOR = 0;
  std::uint64_t operationalOR = 0;
  std::uint64_t provenanceOR = 0;
  friend bool operator==(const ContainerBits&, const ContainerBits&) = default;
};

// A room's ORed words together with its place. A set bit means that some drawer folded in had it,
// not which one or how many; a clear bit means that none of them had it.
struct ContainerFingerprint {
  std::string wing;
  std::string room;
  std::uint64_t adjectiveOR = 0;
  std::uint64_t operationalOR = 0;
  std::uint64_t provenanceOR = 0;
  friend bool operator==(const ContainerFingerprint&, const ContainerFingerprint&) = default;
};

struct WingSummary {
  std::string wing;
  std::uint64_t drawer_count = 0;
  std::uint64_t room_count = 0;
  friend bool operator==(const WingSummary&, const WingSummary&) = default;
};

struct RoomSummary {
  std::string wing;
  std::string room;
  std::uint64_t drawer_count = 0;
  friend bool operator==(const RoomSummary&, const RoomSummary&) = default;
};

// The manifest as one typed record, every missing or unusable entry at its default.
struct EstateManifest {
  // The text entries that are not optional start out empty, so a missing entry and one stored as
  // empty look the same to the reader of this record.
  std::string manifest_version;
  std::string schema_version;
  std::string estate_uuid;
  std::string estate_name;
  std::string owner_identifier;
  std::string lattice_citation;
  std::string framework_profile;
  std::string framework_profile_definition;
  std::int64_t zoom_window_low = 0;
  std::int64_t zoom_window_high = 99;
  std::int64_t access_posture = 0;
  std::int64_t provenance_defaults = 0;
  std::int64_t active_storage_mode = 8;
  std::string tables_present;
  std::int64_t created_at = 0;
  std::int64_t last_modified = 0;
  std::string bitmap_layout_version;
  std::string provenance_bitmap_version;
  // From here on the entries are optional, so a reader can tell that the manifest supplied no
  // value instead of seeing a default.
  std::optional<std::string> federation_group_id;
  std::optional<std::string> mining_patterns_hash;
  std::optional<std::string> tiny_model_id;
  std::optional<std::int64_t> tiny_model_training_corpus_size;
  std::optional<std::string> operational_bitmap_layouts;
  std::optional<std::string> ed25519_public_key;
  std::optional<std::string> ed25519_private_key_wrapped;
  friend bool operator==(const EstateManifest&, const EstateManifest&) = default;
};

// Where a store's clock starts when its caller knows better than the defaults.
struct ClockSeed {
  std::uint64_t physical_time = 0;
  std::uint32_t node_id = 0;
  std::uint32_t logical_count = 0;
};

}  // namespace zoviv_ede
