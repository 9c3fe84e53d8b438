// Schema application on SQLite: the DDL texts other programs rely on, idempotence, the
// upgrades of older databases, version rows and page statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sqlite_stores.hpp"
#include "sqlite_test_support.hpp"

namespace dovizidiriz_odi {
namespace {

using namespace testing_sqlite;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Checks the SQL text that the SQLite backend generates for tables, indexes and triggers, and what
// applying a kit schema does to new and older databases. The DDL tests compare generated
// statements with literals character by character, so a change of spacing, quoting or clause order
// fails them. The apply tests build a schema with the small helpers here, pass it to apply_schema,
// then look at the outcome through raw SQL, the version calls or the row store. Tests share no
// state, since each opens its own database. Most use ":memory:"; the page-figure test needs a real
// file because it handles the write-ahead log beside it.
TableDef control_table() {
  TableDef t;
  t.name = "control";
  t.columns = {ColumnDef::of("key", ColumnType::Text), ColumnDef::of("value", ColumnType::Text)};
  t.primary_key = {"key"};
  return t;
}

KitSchema schema_of(std::string kit, std::int32_t version, std::vector<TableDef> tables,
                    std::vector<IndexDef> indexes = {}) {
  KitSchema s;
  s.kit_id = std::move(kit);
  s.version = version;
  s.tables = std::move(tables);
  s.indexes = std::move(indexes);
  return s;
}

// The text SQLite keeps for an object: exactly the statement that created it.
std::string stored_sql(SqliteStorage& b, const std::string& name) {
  // The name is pasted into the SQL unescaped, so pass only names without a single quote.
  auto rows = raw_column(b, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
  // Calling front() on an empty result would be undefined, so a missing object yields a marker
  // that shows up readably in the failed comparison.
  return rows.empty() ? std::string("<absent>") : rows.front();
}

// SQLite leaves IF NOT EXISTS out of the text it stores, so the generated statement must lose it
// before the two can be compared. Only the first occurrence is erased, and text without the marker
// comes back unchanged.
std::string without_if_not_exists(std::string_view ddl) {
  std::string s(ddl);
  const std::string marker = " IF NOT EXISTS";
  if (auto at = s.find(marker); at != std::string::npos) s.erase(at, marker.size());
  return s;
}

TEST(SqliteSchemaDdl, TableStatements) {
  TableDef every_type;
  every_type.name = "every_type";
  // The order here is the column order of the expected text, and the two changes below address
  // Uuid as position 0 and Text as position 2. Moving an entry means changing those as well.
  const ColumnType types[] = {ColumnType::Uuid, ColumnType::Bitmap, ColumnType::Text, ColumnType::Timestamp,
                              ColumnType::Float, ColumnType::Int, ColumnType::Bool, ColumnType::Blob,
                              ColumnType::Json, ColumnType::Hlc, ColumnType::Fingerprint};
  for (auto t : types) {
    // Passing true makes the column nullable, which is why most lines of the expected text have no
    // NOT NULL.
    every_type.columns.push_back(ColumnDef::of(std::string("c_") + std::string(column_type_name(t)), t, true));
  }
  every_type.columns[0].nullable = false;
  // Replaces the whole entry with a column that is not nullable and has a default; the expected
  // text has NOT NULL but no DEFAULT clause.
  every_type.columns[2] = ColumnDef::of("c_Text", ColumnType::Text).with_default(Value::Text("ignored"));

  TableDef drawers;
  drawers.name = "drawers";
  drawers.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("parent", ColumnType::Uuid),
                     ColumnDef::of("provenance", ColumnType::Bitmap)};
  // Both columns cut bit fields out of provenance. For 218, prov_source is 218 & 15 = 10, and
  // prov_confirm is (218 >> 4) & 7 = 13 & 7 = 5.
  drawers.computed = {
      {"prov_source", ComputedExpr::and_(ComputedExpr::column("provenance"), ComputedExpr::literal(15)), ColumnType::Int},
      {"prov_confirm",
       ComputedExpr::and_(ComputedExpr::shift_right(ComputedExpr::column("provenance"), 4), ComputedExpr::literal(7)),
       ColumnType::Bitmap}};
  drawers.primary_key = {"id"};
  // The second group repeats the primary key on purpose: the generator is expected to write it
  // out, not to drop it as redundant.
  drawers.unique = {{"parent", "provenance"}, {"id"}};

  struct Case {
    const char* name;
    TableDef table;
    const char* expected;
  };
  const Case cases[] = {
      {"control table", control_table(),
       "CREATE TABLE IF NOT EXISTS \"control\" (\n"
       "  \"key\" TEXT NOT NULL,\n"
       "  \"value\" TEXT NOT NULL,\n"
       "  PRIMARY KEY (\"key\")\n"
       ")"},
      {"every column type, defaults not written", every_type,
       "CREATE TABLE IF NOT EXISTS \"every_type\" (\n"
       "  \"c_Uuid\" TEXT NOT NULL,\n"
       "  \"c_Bitmap\" INTEGER,\n"
       "  \"c_Text\" TEXT NOT NULL,\n"
       "  \"c_Timestamp\" TEXT,\n"
       "  \"c_Float\" REAL,\n"
       "  \"c_Int\" INTEGER,\n"
       "  \"c_Bool\" INTEGER,\n"
       "  \"c_Blob\" BLOB,\n"
       "  \"c_Json\" BLOB,\n"
       "  \"c_Hlc\" INTEGER,\n"
       "  \"c_Fingerprint\" BLOB\n"
       ")"},
      {"computed columns, key and unique groups", drawers,
       "CREATE TABLE IF NOT EXISTS \"drawers\" (\n"
       "  \"id\" TEXT NOT NULL,\n"
       "  \"parent\" TEXT NOT NULL,\n"
       "  \"provenance\" INTEGER NOT NULL,\n"
       "  \"prov_source\" INTEGER GENERATED ALWAYS AS ((\"provenance\" & 15)) STORED,\n"
       "  \"prov_confirm\" INTEGER GENERATED ALWAYS AS (((\"provenance\" >> 4) & 7)) STORED,\n"
       "  PRIMARY KEY (\"id\"),\n"
       "  UNIQUE (\"parent\", \"provenance\"),\n"
       "  UNIQUE (\"id\")\n"
       ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite_detail::create_table_sql(c.table), c.expected);
    // And SQLite accepts it as written.
    auto b = open_or_die(":memory:");
    // A fresh database for each case ensures that the stored text read next comes from this
    // statement.
    ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {c.table})));
    EXPECT_EQ(stored_sql(*b, c.table.name), without_if_not_exists(c.expected));
  }
}

TEST(SqliteSchemaDdl, IndexAndTriggerStatements) {
  auto plain = IndexDef::make("idx_ts", "samples", {"name", "ts"});
  auto unique = IndexDef::make("idx_nat", "samples", {"name"});
  unique.unique = true;
  EXPECT_EQ(sqlite_detail::create_index_sql(plain), R"(CREATE INDEX IF NOT EXISTS "idx_ts" ON "samples" ("name", "ts"))");
  EXPECT_EQ(sqlite_detail::create_index_sql(unique), R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_nat" ON "samples" ("name"))");
  // The flag picks the event: true gives the UPDATE trigger, false the DELETE one. Their names
  // differ, so one table can carry both.
  EXPECT_EQ(sqlite_detail::append_only_trigger_sql("ledger", true),
            "CREATE TRIGGER IF NOT EXISTS \"trg_ledger_no_update\" BEFORE UPDATE ON \"ledger\" BEGIN SELECT "
            "RAISE(ABORT, 'table ledger is append-only'); END");
  EXPECT_EQ(sqlite_detail::append_only_trigger_sql("ledger", false),
            "CREATE TRIGGER IF NOT EXISTS \"trg_ledger_no_delete\" BEFORE DELETE ON \"ledger\" BEGIN SELECT "
            "RAISE(ABORT, 'table ledger is append-only'); END");
}

TEST(SqliteSchemaApply, CreatesTheInternalTablesAsOtherProgramsExpectThem) {
  auto b = open_or_die(":memory:");
  // The schema has no tables of its own, so whatever appears was made by apply_schema for its own
  // use.
  ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {})));
  EXPECT_EQ(stored_sql(*b, "_zevudavovo_migrations"), without_if_not_exists(sqlite_detail::kMigrationsTableSql));
  // The audit table's text gains the "reason" column only through the ALTER of old files.
  EXPECT_EQ(stored_sql(*b, "_zevudavovo_audit"), without_if_not_exists(sqlite_detail::kAuditTableSql));
  EXPECT_EQ(stored_sql(*b, "_zevudavovo_blobs"), without_if_not_exists(sqlite_detail::kBlobsTableSql));
  EXPECT_EQ(stored_sql(*b, "_zevudavovo_audit_row_chrono"),
            R"(CREATE INDEX "_zevudavovo_audit_row_chrono" ON "_zevudavovo_audit" ("row_id", "physical_time", "logical_count", "node_id"))");
  // Joining the columns checks the whole row as one string, and ElementsAre also proves that there
  // is only one row. The time is a fixed epoch text, so it does not depend on the clock.
  EXPECT_THAT(raw_column(*b, "SELECT kit_id || '|' || version || '|' || applied_at FROM _zevudavovo_migrations"),
              ElementsAre("K|1|1970-01-01T00:00:00.000Z"));
}

TEST(SqliteSchemaApply, TwiceChangesNothing) {
  auto b = open_or_die(":memory:");
  auto schema = schema_of("ObserverSink", 5, {control_table()}, {IndexDef::make("idx_v", "control", {"value"})});
  ASSERT_TRUE(b->apply_schema(schema));
  // Sorting by name makes the two snapshots comparable element by element.
  const auto before = raw_column(*b, "SELECT type || ':' || name || ':' || sql FROM sqlite_master ORDER BY name");
  // The second pass goes through ensure_schema, so this also shows that it leaves alone what
  // apply_schema made.
  ASSERT_TRUE(b->ensure_schema(schema));
  EXPECT_EQ(raw_column(*b, "SELECT type || ':' || name || ':' || sql FROM sqlite_master ORDER BY name"), before);
  // A single element shows that the second pass did not add another version row for the same kit.
  EXPECT_THAT(raw_column(*b, "SELECT applied_at FROM _zevudavovo_migrations"), ElementsAre("1970-01-01T00:00:00.000Z"));
}

TEST(SqliteSchemaApply, VersionsPerKit) {
  auto b = open_or_die(":memory:");
  auto before = b->schema_version();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().structural(),
            R"(BackendError { underlying: "schema version: no such table: _zevudavovo_migrations" })");
  // The missing table that makes schema_version fail reads as version 0 here, the same answer an
  // unknown kit gets below.
  EXPECT_EQ(b->kit_version("A"), 0);

  ASSERT_TRUE(b->apply_schema(schema_of("A", 7, {})));
  ASSERT_TRUE(b->apply_schema(schema_of("B", 3, {})));
  EXPECT_EQ(b->kit_version("A"), 7);
  EXPECT_EQ(b->kit_version("B"), 3);
  EXPECT_EQ(b->kit_version("never"), 0);
  // The database-wide version is the highest of the kits' versions: 7 from A and 3 from B give 7.
  EXPECT_EQ(b->schema_version(), Result<std::int32_t>(7));

  ASSERT_TRUE(b->apply_schema(schema_of("A", 2, {})));  // lower versions overwrite too
  EXPECT_EQ(b->kit_version("A"), 2);
  // With A now at 2 and B at 3 the highest is 3, so the figure can go down and is not simply the
  // last version written.
  EXPECT_EQ(b->schema_version(), Result<std::int32_t>(3));
}

TEST(SqliteSchemaApply, UpgradesOlderAuditTables) {
  auto b = open_or_die(":memory:");
  // An audit table in the older shape, written by hand: it has no "reason" column, which the
  // upgrade must add.
  raw_exec(*b,
           "CREATE TABLE \"_zevudavovo_audit\" (\"event_id\" TEXT NOT NULL, \"hlc\" INTEGER NOT NULL, "
           "\"physical_time\" INTEGER NOT NULL, \"logical_count\" INTEGER NOT NULL, \"node_id\" INTEGER NOT NULL, "
           "\"estate_uuid\" TEXT NOT NULL, \"row_id\" TEXT NOT NULL, \"verb\" TEXT NOT NULL, \"before_adjective\" "
           "INTEGER, \"before_operational\" INTEGER, \"before_provenance\" INTEGER, \"after_adjective\" INTEGER NOT "
           "NULL, \"after_operational\" INTEGER NOT NULL, \"after_provenance\" INTEGER NOT NULL, "
           "\"before_lattice_anchor\" INTEGER, \"after_lattice_anchor\" INTEGER NOT NULL, \"before_lattice_qid\" "
           "INTEGER, \"after_lattice_qid\" INTEGER NOT NULL DEFAULT 0, \"actor\" TEXT NOT NULL, PRIMARY KEY "
           "(\"event_id\", \"hlc\"))");
  // The older index has another name and other columns than the current one. The check below
  // expects it to be gone, not kept beside its successor.
  raw_exec(*b, "CREATE INDEX \"_zevudavovo_audit_row_hlc\" ON \"_zevudavovo_audit\" (\"row_id\", \"hlc\")");
  ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {})));
  EXPECT_THAT(raw_column(*b, "SELECT name FROM pragma_table_info('_zevudavovo_audit') WHERE name = 'reason'"),
              ElementsAre("reason"));
  // The filter on sql leaves out the index SQLite makes by itself for the primary key, which has
  // no stored text.
  EXPECT_THAT(raw_column(*b, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '_zevudavovo_audit' "
                             "AND sql IS NOT NULL"),
              ElementsAre("_zevudavovo_audit_row_chrono"));
  // SQLite refuses to add a column that already exists, so a second pass succeeds only if the
  // column is looked for first.
  ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {}))) << "an audit table that has the column is left alone";
}

TEST(SqliteSchemaApply, ExistingTablesKeepTheirColumns) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {control_table()})));
  auto wider = control_table();
  wider.columns.push_back(ColumnDef::of("note", ColumnType::Text, true));
  // CREATE TABLE IF NOT EXISTS skips a table whose name is taken without comparing columns. The
  // wider definition therefore applies without error, and the difference shows only at the insert.
  ASSERT_TRUE(b->apply_schema(schema_of("K", 2, {wider})));
  auto r = b->row_store()->insert("control", Row{{"key", Value::Text("k")}, {"value", Value::Text("v")},
                                                 {"note", Value::Text("n")}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("has no column named note"));
}

TEST(SqliteSchemaApply, AppendOnlyTablesRefuseUpdatesAndDeletes) {
  auto b = open_or_die(":memory:");
  TableDef ledger;
  ledger.name = "ledger";
  ledger.columns = {ColumnDef::of("row_id", ColumnType::Uuid), ColumnDef::of("n", ColumnType::Int)};
  ledger.append_only = true;
  ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {ledger})));
  auto rows = b->row_store();
  // SQLite triggers fire once per affected row, so without this row the update and the delete
  // would match nothing and succeed.
  ASSERT_TRUE(rows->insert("ledger", Row{{"row_id", Value::Uuid(uuid::Uuid::new_v4())}, {"n", Value::Int(1)}}));
  const auto all = Predicate::true_();
  auto up = rows->update("ledger", Row{{"n", Value::Int(2)}}, all);
  auto del = rows->remove("ledger", all);
  ASSERT_FALSE(up);
  ASSERT_FALSE(del);
  // The text raised by the trigger comes back as a typed error naming the table, not as a general
  // backend error.
  EXPECT_EQ(up.error().structural(), R"(AppendOnlyViolation { table: "ledger" })");
  EXPECT_EQ(del.error().message(), "table ledger is append-only");
  EXPECT_EQ(rows->count("ledger", std::nullopt), Result<std::uint64_t>(1u));
}

TEST(SqliteSchemaApply, FailingStatementIsReportedAsDdl) {
  auto b = open_or_die(":memory:");
  TableDef bad;
  bad.name = "bad";
  bad.columns = {ColumnDef::of("a", ColumnType::Int)};
  // The key names a column the table does not have, so SQLite rejects the CREATE TABLE statement
  // itself.
  bad.primary_key = {"missing"};
  auto r = b->apply_schema(schema_of("K", 1, {bad}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("backend error: ddl: "));
  // The internal tables made before the failure stay.
  EXPECT_EQ(raw_column(*b, "SELECT COUNT(*) FROM _zevudavovo_blobs"), std::vector<std::string>{"0"});
}

TEST(SqliteSchemaApply, RegistryKeepsTheFirstDefinitionOfATable) {
  auto b = open_or_die(":memory:");
  TableDef first;
  first.name = "t";
  first.columns = {ColumnDef::of("x", ColumnType::Bool, true)};
  TableDef second = first;
  // Bool and Int both become INTEGER in SQL, so the two definitions differ only in how a stored
  // value is decoded.
  second.columns = {ColumnDef::of("x", ColumnType::Int, true)};
  ASSERT_TRUE(b->apply_schema(schema_of("A", 1, {first})));
  ASSERT_TRUE(b->apply_schema(schema_of("B", 1, {second})));
  ASSERT_TRUE(b->row_store()->insert("t", Row{{"x", Value::Int(5)}}));
  auto rows = b->row_store()->query("t", QueryOptions::all());
  ASSERT_TRUE(rows);
  // The stored 5 reads back as true under the first definition; under the second it would have
  // been the integer 5.
  EXPECT_EQ((*rows)[0].at("x"), Value::Bool(true)) << "decoded by the first declaration";
}

TEST(SqliteStats, PageFiguresAndWalFrames) {
  TempDir dir;
  const std::string path = dir.file("stats.sqlite");
  auto b = open_or_die(path);
  ASSERT_TRUE(b->apply_schema(schema_of("K", 1, {control_table()})));
  // Moves the logged pages into the main file and cuts the log to zero length; otherwise the
  // frames written by the schema would be counted below.
  raw_exec(*b, "PRAGMA wal_checkpoint(TRUNCATE)");
  auto h = b->database_stats(1234);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->checked_at, 1234);
  ASSERT_TRUE(h->page_size && h->page_count);
  // Widening the page size first keeps the multiplication in 64 bits.
  EXPECT_EQ(h->size_bytes, std::int64_t{*h->page_size} * *h->page_count);
  EXPECT_EQ(h->freelist_page_count, std::optional<std::int32_t>(0));
  EXPECT_EQ(h->wal_frame_count, std::optional<std::uint32_t>(0));
  EXPECT_FALSE(h->cache_hit_ratio);
  EXPECT_FALSE(h->schema_version_failed);

  // A log of a header and two whole frames counts two frames, whatever it holds.
  b.reset();
  // The connection is closed before its log is removed. If closing already deleted the log, remove
  // just returns false.
  fs::remove(path + "-wal");
  auto again = open_or_die(path);
  ASSERT_TRUE(again);
  // The length of a frame depends on the page size, so it is read from the database instead of
  // assumed.
  const auto page = std::stoll(raw_column(*again, "PRAGMA page_size").front());
  with_raw(*again, [&](sqlite3*) {
    // A log has a 32-byte header, and each frame is a 24-byte header plus one page. With 4096-byte
    // pages that is 32 + 2 * 4120 = 8272 bytes. The temporary stream closes at the end of the
    // statement, so the bytes are in the file before the figures are read.
    std::ofstream(path + "-wal", std::ios::binary | std::ios::trunc) << std::string(32 + 2 * (page + 24), '\0');
    return 0;
  });
  auto h2 = again->database_stats(0);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->wal_frame_count, std::optional<std::uint32_t>(2));
}

TEST(SqliteStats, MemoryDatabaseHasNoLog) {
  auto b = open_or_die(":memory:");
  auto h = b->database_stats(-5);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->checked_at, -5);
  // A database without a log file reports zero frames, not an empty optional.
  EXPECT_EQ(h->wal_frame_count, std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace dovizidiriz_odi
