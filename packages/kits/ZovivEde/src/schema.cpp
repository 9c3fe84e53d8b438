/*
 * Describes the locus database as one KitSchema value: tables, computed columns, secondary indexes
 * and the single migration step to the current version. The small helpers build columns and
 * tables, locus_schema collects them in order, and locus_indexes supplies the index list. Tables
 * are joined to indexes and computed columns purely by name, so a renamed column has to change in
 * every list that mentions it. The row readers also find columns by name and do not fail on a
 * missing one, so a mismatch there shows up as absent data rather than as an error.
 */
#include "schema.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::ColumnDef;
using dovizidiriz_odi::ColumnType;
using dovizidiriz_odi::ComputedColumn;
using dovizidiriz_odi::ComputedExpr;
using dovizidiriz_odi::IndexDef;
using dovizidiriz_odi::KitSchema;
using dovizidiriz_odi::Migration;
using dovizidiriz_odi::MigrationStep;
using dovizidiriz_odi::TableDef;
using dovizidiriz_odi::Value;
using T = ColumnType;

// Required and nullable columns, in declaration order.
ColumnDef req(const char* name, T type) { return ColumnDef::of(name, type, false); }
ColumnDef opt(const char* name, T type) { return ColumnDef::of(name, type, true); }

// Sets just the name, columns and primary key. A table that also needs computed columns, a unique
// key or the append-only mark is held in a local variable, completed, and then moved into the
// list.
TableDef table(const char* name, std::vector<ColumnDef> cols, std::vector<std::string> pk) {
  TableDef t;
  t.name = name;
  t.columns = std::move(cols);
  t.primary_key = std::move(pk);
  return t;
}

// The shift is applied before the mask, so the mask is written for the field's own width and not
// for its place in the word. With mask 7 and shift 4, a stored 0x35 becomes 3 and then 3 & 7 = 3;
// masking first would give 5 >> 4 = 0.
ComputedColumn masked(const char* name, const char* col, std::int64_t mask, std::uint8_t shift = 0) {
  ComputedExpr e = ComputedExpr::column(col);
  // A zero shift adds no node, leaving the plain form column & mask.
  if (shift) e = ComputedExpr::shift_right(std::move(e), shift);
  return ComputedColumn{name, ComputedExpr::and_(std::move(e), ComputedExpr::literal(mask)), T::Int};
}

// Non-null text with a default, so an insert that leaves the column out still satisfies the
// constraint and readers see empty text instead of null.
ColumnDef empty_default(const char* name) { return req(name, T::Text).with_default(Value::Text("")); }

// Used for both the table's unique constraint and the migration's unique index, so new and
// upgraded databases enforce the same key. The GROUP BY list in the delete statement below repeats
// these seven names by hand and must stay in step with them.
const std::vector<std::string> kAssociationKey = {"sourceWing",     "sourceRoom", "sourceDrawerId", "targetWing",
                                                  "targetRoom",     "targetDrawerId", "label"};

// Keeps the first-written row of each natural key; absent drawer ids group together.
constexpr const char* kDedupeAssociations =
    "DELETE FROM \"associations\" WHERE rowid NOT IN (\n"
    "                                SELECT MIN(rowid) FROM \"associations\"\n"
    "                                GROUP BY \"sourceWing\", \"sourceRoom\", \"sourceDrawerId\",\n"
    "                                         \"targetWing\", \"targetRoom\", \"targetDrawerId\", \"label\"\n"
    "                            )";

}  // namespace

// Builds a new list on each call. The unique index over the association key is deliberately not
// here: it belongs to the migration, and the table definition carries the same rule as a
// constraint.
std::vector<IndexDef> locus_indexes() {
  auto ix = [](const char* name, const char* tbl, std::vector<std::string> cols) {
    return IndexDef::make(name, tbl, std::move(cols));
  };
  // Column order matters in the composite entries, because SQLite can seek on a leading column
  // alone but not on a later one alone. (sourceWing, sourceRoom) therefore serves both the wing
  // listing and the room listing of tunnels, and (kind_id, sourceDrawerId) matches the lookup of a
  // drawer's parent tunnel. Entries on g_ columns need the computed column of that name on the
  // same table.
  return {
      ix("idx_drawers_parent_node_id", "drawers", {"parent_node_id"}),
      ix("idx_drawers_sourceFile", "drawers", {"sourceFile"}),
      ix("idx_drawers_tombstoned", "drawers", {"tombstonedAt"}),
      ix("idx_drawers_lineageID", "drawers", {"lineageID"}),
      ix("idx_drawers_udcCode", "drawers", {"udcCode"}),
      ix("idx_drawers_provenance_source", "drawers", {"g_provenance_source"}),
      ix("idx_drawers_provenance_confirmation", "drawers", {"g_provenance_confirmation"}),
      ix("idx_drawers_operational_channel", "drawers", {"g_operational_channel"}),
      ix("idx_drawers_state_cluster", "drawers", {"g_state_cluster"}),
      ix("idx_tunnels_source", "tunnels", {"sourceWing", "sourceRoom"}),
      ix("idx_tunnels_target", "tunnels", {"targetWing", "targetRoom"}),
      ix("idx_tunnels_kind_source_drawer", "tunnels", {"kind_id", "sourceDrawerId"}),
      ix("idx_tunnels_kind_target_drawer", "tunnels", {"kind_id", "targetDrawerId"}),
      ix("idx_diary_agent", "diary", {"agentName"}),
      ix("idx_diary_wing", "diary", {"wing"}),
      ix("idx_diary_filedAt", "diary", {"filedAt"}),
      ix("idx_kg_facts_sourceDrawer", "kg_facts", {"sourceDrawerID"}),
      ix("idx_kg_facts_subject", "kg_facts", {"subject"}),
      ix("idx_kg_facts_state_cluster", "kg_facts", {"g_state_cluster"}),
      ix("idx_proposals_target", "proposals", {"targetRowID"}),
      ix("idx_proposals_udcCode", "proposals", {"udcCode"}),
      ix("idx_proposals_state_cluster", "proposals", {"g_state_cluster"}),
      ix("idx_associations_source", "associations", {"sourceWing", "sourceRoom"}),
      ix("idx_associations_target", "associations", {"targetWing", "targetRoom"}),
      ix("idx_associations_udcCode", "associations", {"udcCode"}),
      ix("idx_learned_references_handle", "learned_references", {"handle"}),
      ix("idx_learned_references_source", "learned_references", {"sourceCatalogID"}),
      ix("idx_learned_references_udcCode", "learned_references", {"udcCode"}),
      ix("idx_source_catalog_handle", "source_catalog", {"handle"}),
      ix("idx_recall_trace_target", "recall_trace", {"target"}),
      ix("idx_recall_trace_recalledAt", "recall_trace", {"recalledAt"}),
      ix("idx_nodes_parent_id", "nodes", {"parent_id"}),
      ix("idx_nodes_parent_lookup", "nodes", {"parent_id", "lookup_name"}),
      ix("idx_nodes_depth_lookup", "nodes", {"depth", "lookup_name"}),
  };
}

// Returns the complete current layout by value; nothing is cached or written to a database here.
// Tables that get extra settings must receive them before being moved into the list, since the
// local is left moved-from.
KitSchema locus_schema() {
  std::vector<TableDef> tables;

  // A drawer stores the id of its parent node and no wing or room name, so the summaries reach
  // drawers through the nodes table. Its provenance word is called provenance, while the tables
  // with the same kind of word further down call it provenanceBitmap; readers have to use the
  // right name for each.
  TableDef drawers = table("drawers",
                           {req("id", T::Text), req("content", T::Text), req("parent_node_id", T::Text),
                            opt("sourceFile", T::Text), opt("chunkIndex", T::Int), req("addedBy", T::Text),
                            req("filedAt", T::Timestamp), opt("eventTime", T::Timestamp),
                            req("embeddingModelID", T::Text), opt("tombstonedAt", T::Timestamp),
                            opt("removedByBatch", T::Text), req("provenance", T::Bitmap),
                            req("adjectiveBitmap", T::Bitmap), req("operationalBitmap", T::Bitmap),
                            empty_default("lineageID"), empty_default("udcCode"), opt("udcFacets", T::Text),
                            opt("wikidataQID", T::Text), opt("wikidataQidsSecondary", T::Text), opt("ext", T::Json),
                            opt("keyID", T::Text), opt("content_hash", T::Blob), opt("content_fingerprint", T::Blob)},
                           {"id"});
  // Four small fields are cut out of three stored words so that they can be indexed. The state
  // cluster is the low six bits (0 to 63), the provenance source bits 0 to 3, and the confirmation
  // bits 4 to 6. A provenance of 0x25 gives source 5 and confirmation 2.
  drawers.computed = {masked("g_state_cluster", "adjectiveBitmap", 63),
                      masked("g_provenance_source", "provenance", 15),
                      masked("g_provenance_confirmation", "provenance", 7, 4),
                      masked("g_operational_channel", "operationalBitmap", 15)};
  tables.push_back(std::move(drawers));

  // Both ends are named by wing and room text, and the drawer ids are nullable, so a tunnel may
  // join places without naming drawers. An insert without kind_id gets 1, which the parent-tunnel
  // queries do not match because they filter on 9.
  tables.push_back(table("tunnels",
                         {req("id", T::Text), req("sourceWing", T::Text), req("sourceRoom", T::Text),
                          opt("sourceDrawerId", T::Text), req("targetWing", T::Text), req("targetRoom", T::Text),
                          opt("targetDrawerId", T::Text), req("label", T::Text), req("addedBy", T::Text),
                          req("filedAt", T::Timestamp), opt("tombstonedAt", T::Timestamp),
                          opt("removedByBatch", T::Text), req("kind_id", T::Int).with_default(Value::Int(1)),
                          req("adjectiveBitmap", T::Bitmap), req("operationalBitmap", T::Bitmap),
                          req("provenanceBitmap", T::Bitmap), opt("order_key", T::Float), opt("ext", T::Json)},
                         {"id"}));

  // Wing and room are stored as text here, not as node ids. The reward is nullable, so an entry
  // without one stays distinct from an entry rewarded with 0.
  tables.push_back(table("diary",
                         {req("id", T::Text), req("agentName", T::Text), req("entry", T::Text), req("topic", T::Text),
                          req("wing", T::Text), req("room", T::Text), req("filedAt", T::Timestamp),
                          req("embeddingModelID", T::Text), opt("tombstonedAt", T::Timestamp),
                          opt("removedByBatch", T::Text), req("operationalBitmap", T::Bitmap), opt("reward", T::Float),
                          opt("rewardProvenance", T::Text), opt("ext", T::Json)},
                         {"id"}));

  // One row per key, and the value is text whatever it represents, so numbers have to be converted
  // on both sides.
  tables.push_back(table("manifest", {req("key", T::Text), req("value", T::Text)}, {"key"}));

  // There is no tombstonedAt column, so the tombstone filter used on drawers and tunnels cannot be
  // copied to queries on this table.
  TableDef facts = table("kg_facts",
                         {req("id", T::Text), req("subject", T::Text), req("predicate", T::Text),
                          req("object", T::Text), req("sourceDrawerID", T::Text), req("adjectiveBitmap", T::Bitmap),
                          req("operationalBitmap", T::Bitmap), req("provenanceBitmap", T::Bitmap),
                          req("filedAt", T::Timestamp), opt("ext", T::Json)},
                         {"id"});
  // The same six-bit cut as on drawers; keeping the masks equal lets one state value be compared
  // across the tables that have this column.
  facts.computed = {masked("g_state_cluster", "adjectiveBitmap", 63)};
  tables.push_back(std::move(facts));

  TableDef proposals = table("proposals",
                             {req("id", T::Text), req("targetRowID", T::Text), opt("justification", T::Text),
                              req("candidateState", T::Bitmap), req("adjectiveBitmap", T::Bitmap),
                              req("operationalBitmap", T::Bitmap), req("provenanceBitmap", T::Bitmap),
                              empty_default("udcCode"), opt("udcFacets", T::Text), opt("wikidataQID", T::Text),
                              opt("wikidataQidsSecondary", T::Text), req("filedAt", T::Timestamp), opt("ext", T::Json)},
                             {"id"});
  // Derived from the proposal's own adjective word. candidateState is a separate column and has no
  // influence on it.
  proposals.computed = {masked("g_state_cluster", "adjectiveBitmap", 63)};
  tables.push_back(std::move(proposals));

  TableDef associations =
      table("associations",
            {req("id", T::Text), req("sourceWing", T::Text), req("sourceRoom", T::Text), opt("sourceDrawerId", T::Text),
             req("targetWing", T::Text), req("targetRoom", T::Text), opt("targetDrawerId", T::Text),
             req("label", T::Text), req("addedBy", T::Text), req("filedAt", T::Timestamp),
             opt("tombstonedAt", T::Timestamp), opt("removedByBatch", T::Text), empty_default("udcCode"),
             opt("udcFacets", T::Text), opt("wikidataQID", T::Text), opt("wikidataQidsSecondary", T::Text),
             req("adjectiveBitmap", T::Bitmap), req("operationalBitmap", T::Bitmap), req("provenanceBitmap", T::Bitmap),
             opt("ext", T::Json)},
            {"id"});
  // Refuses a second row with the same ends and label even when its id differs, which the primary
  // key alone would accept.
  associations.unique = {kAssociationKey};
  tables.push_back(std::move(associations));

  tables.push_back(table("learned_references",
                         {req("id", T::Text), req("sourceCatalogID", T::Text), req("handle", T::Text),
                          req("addedBy", T::Text), req("filedAt", T::Timestamp), opt("tombstonedAt", T::Timestamp),
                          opt("removedByBatch", T::Text), empty_default("udcCode"), opt("udcFacets", T::Text),
                          opt("wikidataQID", T::Text), opt("wikidataQidsSecondary", T::Text),
                          req("adjectiveBitmap", T::Bitmap), req("operationalBitmap", T::Bitmap),
                          req("provenanceBitmap", T::Bitmap), opt("ext", T::Json)},
                         {"id"}));

  // The index on handle is not unique, so the schema itself permits several entries with one
  // handle.
  tables.push_back(table("source_catalog",
                         {req("id", T::Text), req("kind", T::Int), req("handle", T::Text), req("addedBy", T::Text),
                          req("firstSeen", T::Timestamp), empty_default("udcCode"), opt("udcFacets", T::Text),
                          opt("wikidataQID", T::Text), opt("wikidataQidsSecondary", T::Text), opt("ext", T::Json)},
                         {"id"}));

  // The three-part key keeps one row per bundle kind in each room, so recomputing a bundle
  // replaces its row instead of adding one.
  tables.push_back(table("node_bundles",
                         {req("wing", T::Text), req("room", T::Text), req("bundleKind", T::Text), req("n", T::Int),
                          req("counts", T::Blob), req("updatedAt", T::Timestamp)},
                         {"wing", "room", "bundleKind"}));

  // Each row holds three words built by OR. Merging can only add bits; clearing one takes a
  // rewrite of the row from its sources. The room column is non-null even for the row that sums up
  // a whole wing.
  tables.push_back(table("container_fingerprints",
                         {req("wing", T::Text), req("room", T::Text), req("adjectiveOR", T::Bitmap),
                          req("operationalOR", T::Bitmap), req("provenanceOR", T::Bitmap),
                          req("updatedAt", T::Timestamp)},
                         {"wing", "room"}));

  // Keyed by its own id, so one target may be recalled many times; target and time are indexed
  // separately.
  tables.push_back(table("recall_trace",
                         {req("id", T::Text), req("target", T::Text), req("recalledAt", T::Timestamp),
                          opt("score", T::Float), req("operationalBitmap", T::Bitmap), opt("ext", T::Json)},
                         {"id"}));

  tables.push_back(table("keys",
                         {req("key_id", T::Text), req("algorithm", T::Text), req("wrapped", T::Blob),
                          req("created_at", T::Timestamp), opt("ext", T::Json)},
                         {"key_id"}));

  // A tree linked by parent_id, in which the summaries treat depth 1 as wings and depth 2 as
  // rooms. lookup_name holds the normalized form used for matching and display_name the form
  // shown. Live nodes are recognised by a null tombstoned_hlc, not by tombstoned_at.
  tables.push_back(table("nodes",
                         {req("id", T::Text), opt("parent_id", T::Text), req("display_name", T::Text),
                          req("lookup_name", T::Text), req("depth", T::Int), req("lifecycle", T::Int),
                          req("created_hlc", T::Hlc), opt("tombstoned_hlc", T::Hlc), opt("tombstoned_at", T::Timestamp),
                          opt("merkle_root", T::Blob), req("created_at", T::Timestamp),
                          req("updated_at", T::Timestamp), opt("ext", T::Json)},
                         {"id"}));

  // The drawer id is the primary key, so a drawer can appear here once at most. The append-only
  // mark has to be set before the move below.
  TableDef ledger = table("erasure_ledger", {req("drawer_id", T::Text), req("erased_hlc", T::Hlc)}, {"drawer_id"});
  ledger.append_only = true;
  tables.push_back(std::move(ledger));

  tables.push_back(table("snapshot_registry",
                         {req("snapshot_id", T::Text), req("hlc", T::Hlc), opt("label", T::Text),
                          req("created_at", T::Timestamp)},
                         {"snapshot_id"}));

  // One attestation per subject within a snapshot. The merkle root is text here but a blob on
  // nodes, so comparing the two needs a conversion.
  tables.push_back(table("snapshot_attestations",
                         {req("snapshot_id", T::Text), req("subject_kind", T::Text), req("subject_id", T::Text),
                          req("merkle_root", T::Text), opt("key_version", T::Int)},
                         {"snapshot_id", "subject_kind", "subject_id"}));

  // Made unique explicitly, unlike the entries of locus_indexes, and handed to the migration
  // alone.
  IndexDef natural_key = IndexDef::make("idx_associations_natural_key", "associations", kAssociationKey);
  natural_key.unique = true;
  Migration to_ten;
  to_ten.from_version = 9;
  to_ten.to_version = 10;
  // The delete must run before the index is created, because SQLite will not build a unique index
  // over rows that already collide. If rowids 4, 7 and 9 share all seven key values, 4 stays and
  // the other two go.
  to_ten.steps.push_back(MigrationStep{MigrationStep::RawSql{std::string(kDedupeAssociations), std::nullopt}});
  to_ten.steps.push_back(MigrationStep{MigrationStep::CreateIndex{std::move(natural_key)}});

  // Tables and indexes describe the layout at kSchemaVersion, and the migration's to_version has
  // to reach that same number, 10. Raising the version means adding a further migration, not
  // editing this one, since databases already at 10 will not run it again.
  KitSchema schema;
  schema.kit_id = kKitId;
  schema.version = kSchemaVersion;
  schema.tables = std::move(tables);
  schema.indexes = locus_indexes();
  schema.migrations = {std::move(to_ten)};
  return schema;
}

}  // namespace zoviv_ede
