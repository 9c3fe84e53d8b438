// The stored format: tables, indexes, triggers, generated columns, constraints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "locus_support.hpp"
#include "schema.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAreArray;

// Pins the stored format from two sides. Declaration inspects the value that locus_schema()
// returns without opening a database, while the SchemaTest cases let make_store() apply it and
// then look at what the backend really holds. kTables serves both, so the declared and the created
// tables are held to one list. Where the backends enforce different rules, differences() supplies
// the expected outcome, and the case that reads sqlite_master is skipped elsewhere.
class SchemaTest : public LocusTest {};
LOCUS_BACKENDS(SchemaTest);

// The order counts: it is compared with the order of declaration and, on SQLite, with the order of
// creation.
const std::vector<std::string> kTables = {
    "drawers",      "tunnels", "diary", "manifest",       "kg_facts",          "proposals",
    "associations", "learned_references", "source_catalog", "node_bundles", "container_fingerprints",
    "recall_trace", "keys",    "nodes", "erasure_ledger", "snapshot_registry", "snapshot_attestations"};

TEST(LocusSchema, Declaration) {
  const auto schema = locus_schema();
  EXPECT_EQ(schema.kit_id, "ZovivEde");
  EXPECT_EQ(schema.version, 10);
  std::vector<std::string> names;
  // These are totals over all tables, so a column added to any one of them changes 172 or 6 and
  // has to be entered here on purpose.
  std::size_t plain = 0, generated = 0;
  for (const auto& t : schema.tables) {
    names.push_back(t.name);
    plain += t.columns.size();
    generated += t.computed.size();
    for (const auto& c : t.columns) {
      // Just these three column names may declare a default; the DDL test below checks that no
      // default reaches the SQLite tables.
      if (c.default_value) {
        EXPECT_TRUE(c.name == "lineageID" || c.name == "udcCode" || c.name == "kind_id") << c.name;
      }
    }
  }
  EXPECT_EQ(names, kTables);
  EXPECT_EQ(plain, 172u);
  EXPECT_EQ(generated, 6u);
  ASSERT_EQ(schema.indexes.size(), 34u);
  // No declared index is unique. A fresh database gets the uniqueness of associations from a table
  // constraint, whereas the migration from 9 to 10 creates a unique index for it.
  for (const auto& ix : schema.indexes) EXPECT_FALSE(ix.unique) << ix.name;
  ASSERT_EQ(schema.migrations.size(), 1u);
  EXPECT_EQ(schema.migrations[0].from_version, 9);
  EXPECT_EQ(schema.migrations[0].to_version, 10);
  // get_if gives null when the step is of another kind, so the ASSERT must come before the pointer
  // is used. The order is fixed too: raw SQL is step 0 and the index is step 1.
  const auto* sql = std::get_if<dovizidiriz_odi::MigrationStep::RawSql>(&schema.migrations[0].steps[0].step);
  ASSERT_TRUE(sql && sql->sqlite);
  // Pins the length of the migration text, so an edit that makes it longer or shorter fails here.
  EXPECT_EQ(sql->sqlite->size(), 329u);
  const auto* ix = std::get_if<dovizidiriz_odi::MigrationStep::CreateIndex>(&schema.migrations[0].steps[1].step);
  ASSERT_TRUE(ix);
  EXPECT_TRUE(ix->index.unique);
  EXPECT_EQ(ix->index.name, "idx_associations_natural_key");
}

TEST_P(SchemaTest, FreshSqliteDatabaseHoldsTheDeclaredObjects) {
  if (!is_sqlite()) GTEST_SKIP() << "reads sqlite_master";
  ASSERT_TRUE(make_store());
  std::vector<std::string> tables;
  for (auto& t : raw_column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
    // Tables with this prefix, such as the _zevudavovo_migrations table read below, are not part
    // of the declared schema and would upset the comparison with kTables.
    if (t.rfind("_zevudavovo", 0) != 0) tables.push_back(t);
  }
  EXPECT_EQ(tables, kTables);
  std::vector<std::string> want_indexes;
  for (const auto& ix : locus_indexes()) want_indexes.push_back(ix.name);
  // The name pattern leaves out the indexes that SQLite makes by itself for keys and UNIQUE
  // groups, whose names start with sqlite_autoindex.
  EXPECT_THAT(raw_column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY rowid"),
              ElementsAreArray(want_indexes));
  EXPECT_THAT(raw_column("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAreArray({"trg_erasure_ledger_no_delete", "trg_erasure_ledger_no_update"}));
  EXPECT_THAT(raw_column("SELECT kit_id || '/' || version FROM _zevudavovo_migrations WHERE kit_id = 'ZovivEde'"),
              ElementsAreArray({"ZovivEde/10"}));
  const auto ddl = raw_column("SELECT sql FROM sqlite_master WHERE name = 'associations'");
  ASSERT_EQ(ddl.size(), 1u);
  EXPECT_NE(ddl[0].find(R"(UNIQUE ("sourceWing", "sourceRoom", "sourceDrawerId", "targetWing", "targetRoom", "targetDrawerId", "label"))"),
            std::string::npos);
  const auto drawers = raw_column("SELECT sql FROM sqlite_master WHERE name = 'drawers'");
  // The expression is compared as text, so even a change of brackets fails. It takes three bits
  // from bit 4 up: 0x40 >> 4 is 4, and 4 & 7 stays 4, as one case in GeneratedColumns expects.
  EXPECT_NE(drawers[0].find(R"("g_provenance_confirmation" INTEGER GENERATED ALWAYS AS ((("provenance" >> 4) & 7)) STORED)"),
            std::string::npos);
  // An underscore in LIKE matches any character, so it is escaped here to skip just the names that
  // really begin with one.
  for (const auto& d : raw_column("SELECT sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\'")) {
    EXPECT_EQ(d.find("DEFAULT"), std::string::npos) << d;
  }
  // Applying again (a second store) changes no object.
  const auto before = raw_column("SELECT type || name || sql FROM sqlite_master ORDER BY name");
  // The second store runs over a database that already has the schema, so applying it must be
  // repeatable without altering the DDL.
  ASSERT_TRUE(make_store());
  EXPECT_EQ(raw_column("SELECT type || name || sql FROM sqlite_master ORDER BY name"), before);
}

TEST_P(SchemaTest, GeneratedColumns) {
  ASSERT_TRUE(make_store());
  struct Case {
    std::uint64_t adjective, provenance, operational;
    std::int64_t state, source, confirmation, channel;
  };
  // Bits outside a field must not leak in: 0x1C5 keeps its low six bits, 5, and 0x3A its low four,
  // 10. The all-ones row shows the full widths, 63, 15, 7 and 15, and also stores words whose top
  // bit is set.
  const Case cases[] = {
      {0x1C5, 0, 0, 5, 0, 0, 0},
      {0, 0xC0005, 0, 0, 5, 0, 0},
      {0, 0, 0x3A, 0, 0, 0, 10},
      {0, 0x40, 0, 0, 0, 4, 0},
      {~0ull, ~0ull, ~0ull, 63, 15, 7, 15},
  };
  int n = 0;
  for (const Case& c : cases) {
    Drawer d = sample_drawer("d" + std::to_string(n++), "room");
    d.adjectiveBitmap = c.adjective;
    d.provenance = c.provenance;
    d.operationalBitmap = c.operational;
    put_drawer(d);
    // Each case has its own drawer id, so the filter finds exactly one row and the results of
    // earlier cases cannot be mistaken for it.
    auto rows = backend_->row_store()->query_projected(
        "drawers", {"g_state_cluster", "g_provenance_source", "g_provenance_confirmation", "g_operational_channel"},
        QueryOptions::where(eq_text("drawers", "id", d.id)));
    ASSERT_TRUE(rows && rows->size() == 1);
    const Row& r = rows->front();
    EXPECT_EQ(read_int(r, "g_state_cluster"), c.state) << d.id;
    EXPECT_EQ(read_int(r, "g_provenance_source"), c.source) << d.id;
    EXPECT_EQ(read_int(r, "g_provenance_confirmation"), c.confirmation) << d.id;
    EXPECT_EQ(read_int(r, "g_operational_channel"), c.channel) << d.id;
  }
}

TEST_P(SchemaTest, ErasureLedgerIsAppendOnly) {
  ASSERT_TRUE(make_store());
  auto rows = backend_->row_store();
  ASSERT_TRUE(rows->insert("erasure_ledger", Row{{"drawer_id", Value::Text("a")}, {"erased_hlc", Value::Int(5)}}));
  // The rows are kept whole, so the last comparison shows that the refused update and the refused
  // delete changed no column and removed nothing.
  const auto before = rows->query("erasure_ledger", QueryOptions::all()).value();
  EXPECT_FALSE(rows->update("erasure_ledger", Row{{"erased_hlc", Value::Int(6)}}, eq_text("erasure_ledger", "drawer_id", "a")));
  EXPECT_FALSE(rows->remove("erasure_ledger", eq_text("erasure_ledger", "drawer_id", "a")));
  auto left = rows->query("erasure_ledger", QueryOptions::all());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, before);
}

TEST_P(SchemaTest, ConstraintsTheBackendsDifferOn) {
  ASSERT_TRUE(make_store());
  auto rows = backend_->row_store();
  Row without_kind = tunnel_to_row(simple_tunnel("t1", "l"));
  without_kind.erase("kind_id");
  // The left side is true when the insert failed, so one line covers both kinds of backend: the
  // flag says whether failure is expected. The same pattern is used for the keys below.
  EXPECT_EQ(!rows->insert("tunnels", without_kind).has_value(), differences().not_null_enforced)
      << "declared defaults are never filled in";
  ASSERT_TRUE(rows->insert("tunnels", tunnel_to_row(simple_tunnel("t2", "x"))));
  EXPECT_EQ(!rows->insert("tunnels", tunnel_to_row(simple_tunnel("t2", "y"))).has_value(),
            differences().text_primary_key_enforced);
  Row assoc{{"id", Value::Text("a1")},       {"sourceWing", Value::Text("w")},     {"sourceRoom", Value::Text("r")},
            {"sourceDrawerId", Value::Text("d")}, {"targetWing", Value::Text("w")}, {"targetRoom", Value::Text("r")},
            {"targetDrawerId", Value::Text("e")}, {"label", Value::Text("l")},     {"addedBy", Value::Text("me")},
            {"filedAt", Value::Timestamp(1)},     {"udcCode", Value::Text("")},    {"adjectiveBitmap", bitmap(0)},
            {"operationalBitmap", bitmap(0)},     {"provenanceBitmap", bitmap(0)}};
  ASSERT_TRUE(rows->insert("associations", assoc));
  // With a new id the primary key cannot be the reason for a refusal; what still repeats is the
  // group of source, target and label.
  assoc["id"] = Value::Text("a2");
  EXPECT_EQ(!rows->insert("associations", assoc).has_value(), differences().association_unique_group_enforced);
  // Absent drawer ids never collide.
  assoc["sourceDrawerId"] = Value::Null();
  assoc["id"] = Value::Text("a3");
  EXPECT_TRUE(rows->insert("associations", assoc));
  // a4 repeats a3 in everything but the id, so a null meets a null in the group. SQL's UNIQUE
  // takes two nulls as different, and both rows are kept.
  assoc["id"] = Value::Text("a4");
  EXPECT_TRUE(rows->insert("associations", assoc));
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
