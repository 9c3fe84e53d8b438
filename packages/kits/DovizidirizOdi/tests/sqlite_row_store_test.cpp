// The SQLite row store, white-box: the statement texts it runs, the stored forms of values,
// row ids, change notices and corrupt-row skipping. Every test runs against a plain and a
// keyed database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "observer.hpp"
#include "row_cipher.hpp"
#include "sqlite_test_support.hpp"

namespace dovizidiriz_odi {
namespace {

using namespace testing_sqlite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the SQLite storage backend on temporary database files and checks both what reaches
// SQLite and what comes back. The parameterized fixture opens a database, applies test_schema()
// and keeps the row store in rows_; its tests then trace statements, plant or inspect stored
// values with raw SQL, and drain observer subscriptions. Tests of row-level encryption use a
// fixture of their own, which opens a backend with or without a key. The last test opens a further
// database and measures SQLite's memory while a large blob is streamed.
ColumnRef col(const char* table, const char* column) { return ColumnRef(table, column); }

// The tables differ mainly in their keys, because row ids and change notices depend on them:
// metric_samples declares none, drawers has a single UUID, manifest a text key and pairs a
// composite one. all_kinds covers the column types for the codec tests. Adding a column to drawers
// changes the whole-row width that the projection test expects.
KitSchema test_schema() {
  KitSchema s;
  s.kit_id = "RowStoreTest";
  s.version = 1;

  TableDef samples;
  samples.name = "metric_samples";
  samples.columns = {ColumnDef::of("name", ColumnType::Text), ColumnDef::of("ts", ColumnType::Timestamp),
                     ColumnDef::of("n", ColumnType::Int, true)};
  s.tables.push_back(samples);

  TableDef drawers;
  drawers.name = "drawers";
  drawers.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("filedAt", ColumnType::Timestamp, true),
                     ColumnDef::of("parent_node_id", ColumnType::Uuid, true),
                     ColumnDef::of("content", ColumnType::Text, true), ColumnDef::of("keyID", ColumnType::Text, true),
                     ColumnDef::of("provenance", ColumnType::Bitmap, true)};
  // SQLite computes this column from the low four bits of provenance: 0x5A & 15 gives 0xA.
  drawers.computed = {{"prov_source", ComputedExpr::and_(ComputedExpr::column("provenance"), ComputedExpr::literal(15)),
                       ColumnType::Bitmap}};
  drawers.primary_key = {"id"};
  s.tables.push_back(drawers);

  TableDef manifest;
  manifest.name = "manifest";
  manifest.columns = {ColumnDef::of("key", ColumnType::Text), ColumnDef::of("value", ColumnType::Text)};
  manifest.primary_key = {"key"};
  s.tables.push_back(manifest);

  TableDef pairs;
  pairs.name = "pairs";
  pairs.columns = {ColumnDef::of("a", ColumnType::Uuid), ColumnDef::of("b", ColumnType::Uuid)};
  pairs.primary_key = {"a", "b"};
  s.tables.push_back(pairs);

  TableDef values;
  values.name = "all_kinds";
  // `arr` is declared as Text because arrays are stored as JSON text; it therefore reads back as
  // Text, not as an array.
  values.columns = {ColumnDef::of("id", ColumnType::Uuid),       ColumnDef::of("flag", ColumnType::Bool),
                    ColumnDef::of("i", ColumnType::Int),         ColumnDef::of("bits", ColumnType::Bitmap),
                    ColumnDef::of("f", ColumnType::Float),       ColumnDef::of("t", ColumnType::Text),
                    ColumnDef::of("blob", ColumnType::Blob),     ColumnDef::of("ts", ColumnType::Timestamp),
                    ColumnDef::of("doc", ColumnType::Json),      ColumnDef::of("stamp", ColumnType::Hlc),
                    ColumnDef::of("fp", ColumnType::Fingerprint), ColumnDef::of("arr", ColumnType::Text),
                    ColumnDef::of("nothing", ColumnType::Text, true)};
  values.primary_key = {"id"};
  s.tables.push_back(values);
  return s;
}

enum class DbKind { Plain, Keyed };

// Each test gets its own directory and database and runs once per DbKind, so whatever it asserts
// must hold with and without whole-file encryption.
class SqliteRowStoreTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DbKind::Keyed) {
      // The install key has to be in the directory before the database is opened there; its
      // presence is what makes the same open call choose whole-file mode.
      ASSERT_TRUE(load_or_create_install_key(dir_.path()));
    }
    backend_ = open_or_die(dir_.file("rows.sqlite"));
    ASSERT_TRUE(backend_);
    // Without this check a key that was not picked up would make the keyed run a silent repeat of
    // the plain one.
    ASSERT_EQ(backend_->configuration().encryption.mode,
              GetParam() == DbKind::Keyed ? EncryptionMode::WholeFile : EncryptionMode::Unset);
    // The schema supplies the declared column types by which stored values are later decoded,
    // besides creating the tables.
    ASSERT_TRUE(backend_->apply_schema(test_schema()));
    rows_ = backend_->row_store();
  }

  // The statements `op` runs, in order.
  std::vector<std::string> statements_of(const std::function<void()>& op) {
    // The trace begins after SetUp and any seeding by the test, so only the statements of `op` are
    // collected.
    StatementTrace trace(*backend_);
    op();
    return trace.take();
  }

  // Members are destroyed in reverse order, so the row store and the backend let go of the
  // database before the directory object goes away.
  TempDir dir_;
  std::shared_ptr<SqliteStorage> backend_;
  RowStorePtr rows_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, SqliteRowStoreTest, ::testing::Values(DbKind::Plain, DbKind::Keyed),
                         [](const auto& info) { return info.param == DbKind::Plain ? "Plain" : "Keyed"; });

TEST_P(SqliteRowStoreTest, StatementTexts) {
  const auto id = uuid::Uuid::new_v4();
  // Inserted outside the trace, so that the update and delete cases below have a row to match.
  ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(id)}}));
  const auto by_id = Predicate::eq(col("drawers", "id"), Value::Uuid(id));

  struct Case {
    const char* name;
    std::function<void(RowStore&)> op;
    std::vector<std::string> expected;
  };
  // The cases run in order on one database, so an earlier case's rows are still there for a later
  // one. The comparison covers the whole list of statements, so an additional one fails a case
  // just as a changed text does.
  const std::vector<Case> cases = {
      {"filtered, ordered, limited read",
       [](RowStore& r) {
         QueryOptions o = QueryOptions::where(Predicate::eq(col("metric_samples", "name"), Value::Text("cpu")));
         o.order = {OrderTerm::asc(col("metric_samples", "ts"))};
         // Limit and offset are written into the text as numbers, whereas predicate values become
         // placeholders. Two reads that differ only in their limit are therefore two different
         // statements.
         o.limit = 100;
         o.offset = 200;
         EXPECT_TRUE(r.query("metric_samples", o));
       },
       {R"(SELECT * FROM "metric_samples" WHERE "name" = ? ORDER BY "ts" ASC LIMIT 100 OFFSET 200)"}},
      {"projected read",
       [&](RowStore& r) {
         EXPECT_TRUE(r.query_projected("drawers", {"id", "filedAt"},
                                       QueryOptions::where(Predicate::eq(col("drawers", "parent_node_id"), Value::Uuid(id)))));
       },
       {R"(SELECT "id", "filedAt" FROM "drawers" WHERE "parent_node_id" = ?)"}},
      {"two order terms, descending",
       [](RowStore& r) {
         QueryOptions o;
         o.order = {OrderTerm::desc(col("metric_samples", "ts")), OrderTerm::asc(col("metric_samples", "name"))};
         EXPECT_TRUE(r.query("metric_samples", o));
       },
       {R"(SELECT * FROM "metric_samples" ORDER BY "ts" DESC, "name" ASC)"}},
      {"offset without limit",
       [](RowStore& r) {
         QueryOptions o;
         // SQLite's grammar has no OFFSET without LIMIT, so the largest signed 64-bit number is
         // put in as a limit that cuts nothing off.
         o.offset = 5;
         EXPECT_TRUE(r.query("drawers", o));
       },
       {R"(SELECT * FROM "drawers" LIMIT 9223372036854775807 OFFSET 5)"}},
      {"largest limit, zero offset",
       [](RowStore& r) {
         QueryOptions o;
         // The unsigned maximum does not fit SQLite's signed 64-bit integers and is clamped to
         // 9223372036854775807. An offset of zero is left out of the text.
         o.limit = std::numeric_limits<std::uint64_t>::max();
         o.offset = 0;
         EXPECT_TRUE(r.query("drawers", o));
       },
       {R"(SELECT * FROM "drawers" LIMIT 9223372036854775807)"}},
      {"upsert with an update clause",
       [](RowStore& r) {
         // The conflict column is left out of the SET list; only the remaining columns take the
         // new values.
         EXPECT_TRUE(r.upsert("manifest", Row{{"key", Value::Text("k")}, {"value", Value::Text("v")}}, {"key"}));
       },
       {R"(INSERT INTO "manifest" ("key", "value") VALUES (?, ?) ON CONFLICT("key") DO UPDATE SET "value" = excluded."value")"}},
      {"upsert whose every column is a conflict column",
       [&](RowStore& r) {
         // The inserted columns are sorted, but the conflict columns keep the caller's order, here
         // b before a. With no column left to update, the clause becomes DO NOTHING, since an
         // empty SET list would not parse.
         EXPECT_TRUE(r.upsert("pairs", Row{{"b", Value::Uuid(id)}, {"a", Value::Uuid(id)}}, {"b", "a"}));
       },
       {R"(INSERT INTO "pairs" ("a", "b") VALUES (?, ?) ON CONFLICT("b", "a") DO NOTHING)"}},
      {"upsert without conflict columns is an insert",
       [](RowStore& r) {
         // This needs a key of its own: with no conflict clause, "k" from the earlier case would
         // violate the primary key.
         EXPECT_TRUE(r.upsert("manifest", Row{{"key", Value::Text("k2")}, {"value", Value::Text("v")}}, {}));
       },
       {R"(INSERT INTO "manifest" ("key", "value") VALUES (?, ?))"}},
      {"insert names columns in ascending order",
       [](RowStore& r) {
         // The row is written as ts, name, n and comes out as n, name, ts. A fixed order gives
         // rows with the same columns the same text, however the caller listed them.
         EXPECT_TRUE(r.insert("metric_samples",
                              Row{{"ts", Value::Timestamp(0)}, {"name", Value::Text("x")}, {"n", Value::Int(1)}}));
       },
       {R"(INSERT INTO "metric_samples" ("n", "name", "ts") VALUES (?, ?, ?))"}},
      {"update reads the affected ids first",
       [&](RowStore& r) { EXPECT_TRUE(r.update("drawers", Row{{"content", Value::Text("new")}}, by_id)); },
       {R"(SELECT "id" FROM "drawers" WHERE "id" = ?)", R"(UPDATE "drawers" SET "content" = ? WHERE "id" = ?)"}},
      {"delete reads the affected ids first",
       [&](RowStore& r) { EXPECT_TRUE(r.remove("drawers", by_id)); },
       {R"(SELECT "id" FROM "drawers" WHERE "id" = ?)", R"(DELETE FROM "drawers" WHERE "id" = ?)"}},
      {"a table without a declared key falls back to row_id",
       [](RowStore& r) { EXPECT_TRUE(r.remove("metric_samples", Predicate::is_null(col("metric_samples", "n")))); },
       {R"(SELECT "row_id" FROM "metric_samples" WHERE "n" IS NULL)",
        R"(DELETE FROM "metric_samples" WHERE "n" IS NULL)"}},
      {"count",
       [](RowStore& r) {
         // IN takes one placeholder per list element, so lists of different lengths give different
         // texts; a count without a predicate has no WHERE clause at all.
         EXPECT_TRUE(r.count("metric_samples", Predicate::in(col("metric_samples", "n"), {Value::Int(1), Value::Int(2)})));
         EXPECT_TRUE(r.count("metric_samples", std::nullopt));
       },
       {R"(SELECT COUNT(*) FROM "metric_samples" WHERE "n" IN (?, ?))", R"(SELECT COUNT(*) FROM "metric_samples")"}},
      {"transaction verbs",
       [](RowStore& r) {
         // BEGIN IMMEDIATE takes the write lock at once, so a competing writer is met here and not
         // halfway through the transaction.
         EXPECT_TRUE(r.begin());
         EXPECT_TRUE(r.commit());
         EXPECT_TRUE(r.begin());
         EXPECT_TRUE(r.rollback());
       },
       {"BEGIN IMMEDIATE", "COMMIT", "BEGIN IMMEDIATE", "ROLLBACK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statements_of([&] { c.op(*rows_); }), c.expected);
  }
}

TEST_P(SqliteRowStoreTest, LimitAndOffsetSelectRows) {
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(rows_->insert("metric_samples",
                              Row{{"name", Value::Text("m")}, {"ts", Value::Timestamp(n)}, {"n", Value::Int(n)}}));
  }
  // Returns the `n` values of the rows read, which equal their insertion index. A failed query is
  // recorded and then treated as empty, so the loop never touches a missing result.
  auto ns = [&](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
    QueryOptions o;
    o.order = {OrderTerm::asc(col("metric_samples", "n"))};
    o.limit = limit;
    o.offset = offset;
    std::vector<std::int64_t> out;
    auto r = rows_->query("metric_samples", o);
    EXPECT_TRUE(r);
    for (const auto& row : r.value_or(std::vector<Row>{})) out.push_back(*row.at("n").as_int());
    return out;
  };
  EXPECT_THAT(ns(std::nullopt, 5), ElementsAre(5, 6, 7, 8, 9));
  // Skips 0, 1 and 2, then takes two rows.
  EXPECT_THAT(ns(2, 3), ElementsAre(3, 4));
  EXPECT_THAT(ns(std::numeric_limits<std::uint64_t>::max(), 0), ::testing::SizeIs(10));
  // A limit of zero is a real limit and returns nothing; only an absent limit means unlimited.
  EXPECT_THAT(ns(0, std::nullopt), ::testing::IsEmpty());
}

TEST_P(SqliteRowStoreTest, ProjectionNamesColumnsAndEmptyProjectionReadsWholeRows) {
  const auto id = uuid::Uuid::new_v4();
  ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(id)}, {"content", Value::Text("c")}}));
  auto some = rows_->query_projected("drawers", {"content"}, QueryOptions::all());
  ASSERT_TRUE(some);
  // The projected row holds just the requested column; the key is not added to it.
  EXPECT_EQ((*some)[0], (Row{{"content", Value::Text("c")}}));
  auto whole = rows_->query_projected("drawers", {}, QueryOptions::all());
  auto plain = rows_->query("drawers", QueryOptions::all());
  ASSERT_TRUE(whole && plain);
  // An empty column list means every column, not none, so it must match the plain query exactly.
  EXPECT_EQ(*whole, *plain);
  EXPECT_EQ((*whole)[0].size(), 7u) << "every column, the generated one included";
}

TEST_P(SqliteRowStoreTest, NamesAreCheckedBeforeAnyStatement) {
  // Identifiers cannot be bound as parameters and end up in the statement text, so a name like
  // this one has to be rejected before any text is built from it.
  const std::string bad = "drawers; DROP TABLE drawers";
  const auto refused = StorageError::InvalidIdentifier{bad};
  std::vector<std::string> seen = statements_of([&] {
    EXPECT_EQ(rows_->insert(bad, Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}}).error(), refused);
    EXPECT_EQ(rows_->query(bad, QueryOptions::all()).error(), refused);
    EXPECT_EQ(rows_->count(bad, std::nullopt).error(), refused);
    EXPECT_EQ(rows_->remove(bad, Predicate::true_()).error(), refused);
    EXPECT_EQ(rows_->query_projected("drawers", {"id", "x y"}, QueryOptions::all()).error(),
              StorageError(StorageError::InvalidIdentifier{"x y"}));
    EXPECT_EQ(rows_->insert("drawers", Row{{"bad name", Value::Int(1)}}).error(),
              StorageError(StorageError::InvalidIdentifier{"bad name"}));
    // A double quote inside the name would end the quoted identifier early; conflict columns are
    // checked just as row columns are.
    EXPECT_EQ(rows_->upsert("manifest", Row{{"key", Value::Text("k")}}, {"k\"ey"}).error(),
              StorageError(StorageError::InvalidIdentifier{"k\"ey"}));
    // An as-of point is refused before even the name is looked at.
    EXPECT_EQ(rows_->query_as_of(bad, QueryOptions::all(), HLC{1, 0, 0}).error(),
              StorageError(StorageError::FeatureGated{"asOfQuery"}));
  });
  EXPECT_THAT(seen, ::testing::IsEmpty());
  // This also shows that the table still exists and that none of the refused inserts left a row.
  EXPECT_EQ(rows_->count("drawers", std::nullopt), Result<std::uint64_t>(0u));
  // A bad name inside a predicate is caught while the statement is built.
  auto r = rows_->query("drawers", QueryOptions::where(Predicate::eq(col("drawers", "a-b"), Value::Int(1))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError(StorageError::InvalidIdentifier{"a-b"}));
}

TEST_P(SqliteRowStoreTest, RowIds) {
  const auto id = uuid::Uuid::new_v4();
  auto keyed = rows_->insert("drawers", Row{{"id", Value::Uuid(id)}});
  ASSERT_TRUE(keyed);
  // A declared single-column UUID key supplies the row id, so the caller can find the row again by
  // it.
  EXPECT_EQ(keyed->row_id, id);
  EXPECT_EQ(keyed->table, "drawers");

  auto text_key_1 = rows_->insert("manifest", Row{{"key", Value::Text("a")}, {"value", Value::Text("1")}});
  auto text_key_2 = rows_->insert("manifest", Row{{"key", Value::Text("b")}, {"value", Value::Text("2")}});
  auto composite = rows_->insert("pairs", Row{{"a", Value::Uuid(id)}, {"b", Value::Uuid(id)}});
  // Created behind the schema's back, so the row store knows no key for it, although its `id`
  // column holds a UUID.
  raw_exec(*backend_, "CREATE TABLE undeclared (id TEXT PRIMARY KEY)");
  auto undeclared = rows_->insert("undeclared", Row{{"id", Value::Uuid(id)}});
  ASSERT_TRUE(text_key_1 && text_key_2 && composite && undeclared);
  // Text keys, composite keys and undeclared tables get a random version 4 id instead. It differs
  // from the UUID in the row and is not stored in a column of these tables, so it cannot serve to
  // look the row up.
  for (const auto* w : {&*text_key_1, &*text_key_2, &*composite, &*undeclared}) {
    EXPECT_NE(w->row_id, id);
    EXPECT_EQ(w->row_id.version(), 4);
  }
  EXPECT_NE(text_key_1->row_id, text_key_2->row_id);
}

TEST_P(SqliteRowStoreTest, StoredFormsOfEveryKind) {
  const auto id = *uuid::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
  // The first two parts are too large for their packed widths of 40 and 16 bits, so this stamp
  // must read back changed.
  const HLC stamp{(std::int64_t{1} << 40) + 5, 70000, -1};
  // The JSON value contains 0xFF, which is not valid UTF-8, to show that its bytes are stored as
  // given and not checked or rewritten.
  Row row{{"id", Value::Uuid(id)},
          {"flag", Value::Bool(true)},
          {"i", Value::Int(-7)},
          {"bits", Value::Bitmap(0x5A)},
          {"f", Value::Float(0.5)},
          {"t", Value::Text("h\xC3\xA9")},
          {"blob", Value::Blob(Bytes{0, 1, 0xFF})},
          {"ts", Value::Timestamp(1709622489010)},
          {"doc", Value::Json(Bytes{'{', 0xFF, '}'})},
          {"stamp", Value::Hlc(stamp)},
          {"fp", Value::Fingerprint(Fingerprint256{1, 2, 3, 0x8000000000000000ull})},
          {"arr", Value::Array({Value::Int(5), Value::Text("a\"b")})},
          {"nothing", Value::Null()}};
  ASSERT_TRUE(rows_->insert("all_kinds", row));

  // Yields the storage class and the SQL literal together, for example "integer:1", so an integer
  // and a text of the same digits cannot be confused. A query without rows gives an empty string.
  auto stored = [&](const char* column) {
    auto v = raw_column(*backend_, std::string("SELECT typeof(\"") + column + "\") || ':' || quote(\"" + column +
                                       "\") FROM all_kinds");
    return v.empty() ? std::string() : v.front();
  };
  // UUIDs are stored as upper-case text with hyphens. Raw SQL that matches on an id must use the
  // same form, because SQLite compares text case-sensitively by default.
  EXPECT_EQ(stored("id"), "text:'01234567-89AB-CDEF-0123-456789ABCDEF'");
  EXPECT_EQ(stored("flag"), "integer:1");
  EXPECT_EQ(stored("i"), "integer:-7");
  EXPECT_EQ(stored("bits"), "integer:90");
  EXPECT_EQ(stored("f"), "real:0.5");
  EXPECT_EQ(stored("t"), "text:'h\xC3\xA9'");
  EXPECT_EQ(stored("blob"), "blob:X'0001FF'");
  // Timestamps go in as milliseconds and are stored as UTC text with exactly three fractional
  // digits. At this fixed width, text order is time order, which comparisons and ORDER BY on such
  // columns rely on.
  EXPECT_EQ(stored("ts"), "text:'2024-03-05T07:08:09.010Z'");
  EXPECT_EQ(stored("doc"), "blob:X'7BFF7D'");
  // Physical bits 5, count 70000 keeps 4464 (0x1170), node -1 fills the top byte.
  EXPECT_EQ(stored("stamp"), "integer:" + std::to_string(static_cast<std::int64_t>(0xFF00000000000005ull | (0x1170ull << 40))));
  // The four 64-bit words are laid out in order, each little-endian: 1 starts with byte 01, and
  // the last word, with only its top bit set, ends in 80.
  EXPECT_EQ(stored("fp"),
            "blob:X'0100000000000000020000000000000003000000000000000000000000000080'");
  // Each element carries its type, and the integer is written as a string.
  EXPECT_EQ(stored("arr"), R"(text:'[{"type":"int","value":"5"},{"type":"text","value":"a\"b"}]')");
  EXPECT_EQ(stored("nothing"), "null:NULL");

  auto back = rows_->query("all_kinds", QueryOptions::all());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // Two columns do not survive the round trip: the stamp loses its overflowing bits, so 2^40 + 5
  // becomes 5, and the array comes back as its JSON text.
  Row expected = row;
  expected["stamp"] = Value::Hlc(HLC{5, 4464, -1});
  expected["arr"] = Value::Text(R"([{"type":"int","value":"5"},{"type":"text","value":"a\"b"}])");
  EXPECT_EQ(back->front(), expected);
}

TEST_P(SqliteRowStoreTest, ReadsRowsOtherProgramsStored) {
  // Valid but unusual forms that the row store itself does not write: a UUID without hyphens in
  // mixed case, a flag of 7, a time with a zone offset and a one-byte fingerprint.
  raw_exec(*backend_,
           "INSERT INTO all_kinds (id, flag, i, bits, f, t, blob, ts, doc, stamp, fp, arr) VALUES ("
           "'0123456789abcdef0123456789ABCDEF', 7, 3, 4, 1, 'x', X'00', '2024-01-01T01:00:00+01:00', X'7B7D', 1, "
           "X'00', 9)");
  // Columns without a type have no affinity, so SQLite keeps the four values in the storage
  // classes they were given.
  raw_exec(*backend_, "CREATE TABLE loose (a, b, c, d)");
  raw_exec(*backend_, "INSERT INTO loose VALUES (1, 2.5, 'x', X'01')");
  auto declared = rows_->query("all_kinds", QueryOptions::all());
  ASSERT_TRUE(declared) << declared.error().message();
  const Row& r = declared->front();
  EXPECT_EQ(r.at("id"), Value::Uuid(*uuid::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef")));
  // The stored 7 counts as true.
  EXPECT_EQ(r.at("flag"), Value::Bool(true));
  EXPECT_EQ(r.at("bits"), Value::Bitmap(4));
  EXPECT_EQ(r.at("f"), Value::Float(1.0)) << "REAL affinity";
  // 01:00 at offset +01:00 is midnight UTC, so the offset is applied and not dropped.
  EXPECT_EQ(r.at("ts"), Value::Timestamp(1704067200000));
  EXPECT_EQ(r.at("doc"), Value::Json("{}"));
  // Only the lowest bit is set, which belongs to physical time; count and node unpack to zero.
  EXPECT_EQ(r.at("stamp"), Value::Hlc(HLC{1, 0, 0}));
  EXPECT_EQ(r.at("fp"), Value::Blob(Bytes{0})) << "a fingerprint column of another length reads as Blob";
  EXPECT_EQ(r.at("arr"), Value::Text("9")) << "TEXT affinity turned the integer into text";
  EXPECT_EQ(r.at("nothing"), Value::Null());

  auto loose = rows_->query("loose", QueryOptions::all());
  ASSERT_TRUE(loose);
  // With no declared types to go by, each value is decoded by its storage class.
  EXPECT_EQ(loose->front(), (Row{{"a", Value::Int(1)}, {"b", Value::Float(2.5)}, {"c", Value::Text("x")},
                                 {"d", Value::Blob(Bytes{1})}}));
}

TEST_P(SqliteRowStoreTest, GeneratedColumnsDecodeByTheirDeclaredType) {
  ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"provenance", Value::Bitmap(0x5A)}}));
  auto r = rows_->query_projected("drawers", {"prov_source"}, QueryOptions::all());
  ASSERT_TRUE(r);
  // The stored result is a plain integer, so getting a Bitmap and not an Int shows that the
  // computed column's declared type was used.
  EXPECT_EQ(r->front().at("prov_source"), Value::Bitmap(0xA));
}

TEST_P(SqliteRowStoreTest, CorruptRowsFailPlainReadsAndAreSkippedBySkippingReads) {
  std::vector<uuid::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(uuid::Uuid::new_v4());
    ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(ids.back())}, {"content", Value::Text("c")}}));
  }
  // Raw SQL is needed here because a Uuid value passed through the row store would always be
  // stored in a valid form. The row is matched by the upper-case text of its id.
  raw_exec(*backend_, "UPDATE drawers SET parent_node_id = 'not-a-uuid' WHERE id = '" + ids[1].to_upper_string() + "'");

  auto plain = rows_->query("drawers", QueryOptions::all());
  // One unreadable row fails the whole plain read, and the two good rows are not returned either.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), StorageError(StorageError::CorruptStoredValue{"drawers", "parent_node_id", "not-a-uuid"}));

  ::testing::internal::CaptureStderr();
  // The warning goes to stderr, so the capture has to be started right before this call and
  // collected right after it.
  auto skipped = rows_->query_skip_corrupt("drawers", QueryOptions::all());
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->rows.size(), 2u);
  EXPECT_EQ(skipped->skipped, 1u);
  EXPECT_EQ(warning,
            "[dovizidiriz_odi] WARNING: query_skip_corrupt: skipping corrupt row in table 'drawers' "
            "(column='parent_node_id' stored_text='not-a-uuid'). The row is skipped in corpus scans until repaired. "
            "Investigate the upstream source of this value.\n");

  ::testing::internal::CaptureStderr();
  auto projected = rows_->query_projected_skip_corrupt("drawers", {"id", "parent_node_id"}, QueryOptions::all());
  const std::string projected_warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->rows.size(), 2u);
  EXPECT_EQ(projected->skipped, 1u);
  // The projected read names itself in the warning and leaves out the closing sentence about the
  // upstream source.
  EXPECT_EQ(projected_warning,
            "[dovizidiriz_odi] WARNING: query_projected_skip_corrupt: skipping corrupt row in table 'drawers' "
            "(column='parent_node_id' stored_text='not-a-uuid'). The row is skipped in corpus scans until repaired.\n");

  // Without the corrupt column in the projection nothing is skipped.
  auto clean = rows_->query_projected_skip_corrupt("drawers", {"id"}, QueryOptions::all());
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->skipped, 0u);
  EXPECT_EQ(clean->rows.size(), 3u);
}

TEST_P(SqliteRowStoreTest, StatementsOfTheCallerDecodeAndFailLikeTheRowStore) {
  std::vector<uuid::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(uuid::Uuid::new_v4());
    // The rows get filedAt 1000, 2000 and 3000 with contents c0, c1 and c2; the ranges below are
    // chosen around these values.
    ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(ids.back())},
                                             {"filedAt", Value::Timestamp(1000 * (i + 1))},
                                             {"content", Value::Text("c" + std::to_string(i))}}));
  }
  // Declared columns by their type, anything else by its storage class; rows one at a time.
  std::vector<Row> seen;
  // The bound timestamp is encoded like a stored one, so the comparison works on the text form. It
  // is strict, so the row at 1000 is left out and two remain.
  auto read = backend_->read_each(
      "drawers", R"(SELECT "id", "filedAt", length("content") AS "len" FROM "drawers" WHERE "filedAt" > ?1 ORDER BY "filedAt")",
      {Value::Timestamp(1000)}, [&](Row&& row) -> Status {
        seen.push_back(std::move(row));
        return {};
      });
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("id"), Value::Uuid(ids[1]));
  EXPECT_EQ(seen[0].at("filedAt"), Value::Timestamp(2000));
  // "len" is no column of drawers, so it decodes by storage class; "c1" has length 2.
  EXPECT_EQ(seen[0].at("len"), Value::Int(2));

  // A failing visit stops the read with its error.
  int visits = 0;
  auto stopped = backend_->read_each("drawers", R"(SELECT * FROM "drawers")", {}, [&](Row&&) -> Status {
    ++visits;
    return std::unexpected(StorageError::backend("enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), StorageError::backend("enough"));
  // Three rows match, yet the callback runs once: its error ends the read before the next row.
  EXPECT_EQ(visits, 1);

  // A stored value the codec refuses fails the read with the row store's error.
  raw_exec(*backend_, "UPDATE drawers SET parent_node_id = 'not-a-uuid' WHERE id = '" + ids[2].to_upper_string() + "'");
  auto corrupt = backend_->read_each("drawers", R"(SELECT * FROM "drawers")", {}, [](Row&&) -> Status { return {}; });
  ASSERT_FALSE(corrupt);
  // Comparing with the row store's own error ties both read paths to the same decoding and the
  // same report of table, column and stored text.
  EXPECT_EQ(corrupt.error(), rows_->query("drawers", QueryOptions::all()).error());

  // execute: the rows changed; failures mapped as for every statement.
  auto deleted = backend_->execute("drawers", R"(DELETE FROM "drawers" WHERE "filedAt" < ?1)", {Value::Timestamp(2500)});
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 2u);
  // Numbered parameters can be repeated, so two bound values fill four places. Both tuples have
  // the key "k", and the second one violates the primary key within the same statement.
  auto dup = backend_->execute("manifest", R"(INSERT INTO "manifest" ("key", "value") VALUES (?1, ?2), (?1, ?2))",
                               {Value::Text("k"), Value::Text("v")});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateKey>()) << dup.error().message();
  // A statement that does not even parse is reported as the general backend error.
  auto bad = backend_->read_each("drawers", "SELECT nonsense FROM", {}, [](Row&&) -> Status { return {}; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::BackendError);
}

TEST_P(SqliteRowStoreTest, WritesPublishChangeNotices) {
  auto observer = backend_->observer();
  auto rx = observer->subscribe("drawers", {ChangeKind::Insert, ChangeKind::Update, ChangeKind::Delete});
  ASSERT_TRUE(rx);
  // Nothing is written to manifest in this test, so this receiver must still be empty at the end;
  // it proves that notices are filtered by table.
  auto other_table = observer->subscribe("manifest", {ChangeKind::Insert});
  ASSERT_TRUE(other_table);

  const auto a = uuid::Uuid::new_v4();
  const auto b = uuid::Uuid::new_v4();
  Row row_a{{"id", Value::Uuid(a)}, {"content", Value::Text("x")}};
  ASSERT_TRUE(rows_->insert("drawers", row_a));
  // An upsert is announced as Update even when it adds the row, as it does here.
  ASSERT_TRUE(rows_->upsert("drawers", Row{{"id", Value::Uuid(b)}}, {"id"}));
  ASSERT_EQ(rows_->update("drawers", Row{{"content", Value::Text("y")}}, Predicate::true_()), Result<std::uint64_t>(2u));
  ASSERT_EQ(rows_->remove("drawers", Predicate::eq(col("drawers", "id"), Value::Uuid(a))), Result<std::uint64_t>(1u));
  // Matching no row is a success with a count of zero, and it sends no notice.
  ASSERT_EQ(rows_->remove("drawers", Predicate::false_()), Result<std::uint64_t>(0u));
  EXPECT_FALSE(rows_->insert("drawers", Row{{"id", Value::Uuid(b)}}))
      << "a failed write announces nothing";
  // A whole-table delete (no WHERE clause) still counts and announces every row.
  ASSERT_EQ(rows_->remove("drawers", Predicate::true_()), Result<std::uint64_t>(1u));

  struct Seen {
    ChangeKind kind;
    uuid::Uuid id;
    bool has_row;
  };
  std::vector<Seen> seen;
  // The loop drains the queue without waiting, so it counts on each notice having been queued by
  // the time its write returned.
  while (auto e = rx->try_recv()) {
    EXPECT_EQ(e->table, "drawers");
    EXPECT_FALSE(e->hlc);
    if (e->kind == ChangeKind::Insert) {
      EXPECT_EQ(e->row, std::optional<Row>(row_a));
    }
    // A missing id is replaced by a default UUID, which then fails the comparison with a or b
    // below.
    seen.push_back({e->kind, e->row_id.value_or(uuid::Uuid()), e->row.has_value()});
  }
  // One insert, one upsert, two updated rows and two deleted rows. The delete that matched nothing
  // and the failed insert add none.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(seen[0].kind == ChangeKind::Insert && seen[0].id == a && seen[0].has_row);
  EXPECT_TRUE(seen[1].kind == ChangeKind::Update && seen[1].id == b && seen[1].has_row);
  // Updates and deletes know their rows only by the ids read beforehand, so their notices carry no
  // row contents.
  EXPECT_TRUE(seen[2].kind == ChangeKind::Update && !seen[2].has_row);
  EXPECT_TRUE(seen[3].kind == ChangeKind::Update && !seen[3].has_row);
  // The ids are compared as a set because the SELECT that collects them has no ORDER BY, so their
  // order is not fixed.
  EXPECT_EQ((std::set<uuid::Uuid>{seen[2].id, seen[3].id}), (std::set<uuid::Uuid>{a, b}));
  EXPECT_TRUE(seen[4].kind == ChangeKind::Delete && seen[4].id == a && !seen[4].has_row);
  EXPECT_TRUE(seen[5].kind == ChangeKind::Delete && seen[5].id == b && !seen[5].has_row);
  EXPECT_FALSE(other_table->try_recv());
}

TEST_P(SqliteRowStoreTest, NoticesOfRowsWithoutUuidKeysAreNotSent) {
  // The manifest key is text, so the ids read before an update or delete are not UUIDs and cannot
  // be put in a notice. The returned counts are still right; only the announcement is dropped.
  auto rx = backend_->observer()->subscribe("manifest", {ChangeKind::Update, ChangeKind::Delete});
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rows_->insert("manifest", Row{{"key", Value::Text("k")}, {"value", Value::Text("v")}}));
  EXPECT_EQ(rows_->update("manifest", Row{{"value", Value::Text("w")}}, Predicate::true_()), Result<std::uint64_t>(1u));
  EXPECT_EQ(rows_->remove("manifest", Predicate::true_()), Result<std::uint64_t>(1u));
  EXPECT_FALSE(rx->try_recv());
}

TEST_P(SqliteRowStoreTest, NoticesStayAfterRollback) {
  auto rx = backend_->observer()->subscribe("drawers", {ChangeKind::Insert});
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rows_->begin());
  ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}}));
  ASSERT_TRUE(rows_->rollback());
  // The notice goes out when the row is written, not at commit, and a rollback does not take it
  // back. A subscriber must not treat a notice as proof that the row exists.
  EXPECT_TRUE(rx->try_recv());
  EXPECT_EQ(rows_->count("drawers", std::nullopt), Result<std::uint64_t>(0u));
}

TEST_P(SqliteRowStoreTest, UpsertVariants) {
  ASSERT_TRUE(rows_->upsert("manifest", Row{{"key", Value::Text("k")}, {"value", Value::Text("1")}}, {"key"}));
  ASSERT_TRUE(rows_->upsert("manifest", Row{{"key", Value::Text("k")}, {"value", Value::Text("2")}}, {"key"}));
  // Returns "?" unless exactly one row has the key, so a failed read or a duplicate cannot pass
  // for a value.
  auto value_of_k = [&] {
    auto r = rows_->query("manifest", QueryOptions::where(Predicate::eq(col("manifest", "key"), Value::Text("k"))));
    return r && r->size() == 1 ? *r->front().at("value").as_text() : std::string("?");
  };
  EXPECT_EQ(value_of_k(), "2");

  // Every column a conflict column: DO NOTHING, and the call still succeeds and announces.
  auto rx = backend_->observer()->subscribe("pairs", {ChangeKind::Update});
  ASSERT_TRUE(rx);
  const auto a = uuid::Uuid::new_v4();
  const Row pair{{"a", Value::Uuid(a)}, {"b", Value::Uuid(a)}};
  // This insert is not seen by the receiver, which subscribed to updates only, so the one notice
  // read below must come from the upsert.
  ASSERT_TRUE(rows_->insert("pairs", pair));
  auto again = rows_->upsert("pairs", pair, {"a", "b"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(rows_->count("pairs", std::nullopt), Result<std::uint64_t>(1u));
  auto notice = rx->try_recv();
  ASSERT_TRUE(notice);
  // A composite key gives a generated row id, so the notice can match the result only if both use
  // the same one.
  EXPECT_EQ(notice->row_id, std::optional<uuid::Uuid>(again->row_id));
  EXPECT_EQ(notice->row, std::optional<Row>(pair));

  // Without conflict columns the existing "k" is an error and not a replacement. The error gives a
  // fixed text in place of the column.
  auto dup = rows_->upsert("manifest", Row{{"key", Value::Text("k")}, {"value", Value::Text("3")}}, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), StorageError(StorageError::DuplicateKey{"manifest", "(unique constraint)"}));
}

TEST_P(SqliteRowStoreTest, RepeatedShapesReuseCachedStatements) {
  // A hundred calls with new ids but only two statement shapes; the ids are bound, so they do not
  // change the text.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(rows_->insert("drawers", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"content", Value::Text("c")}}));
    ASSERT_TRUE(rows_->query("drawers", QueryOptions::where(Predicate::eq(col("drawers", "id"), Value::Uuid(uuid::Uuid::new_v4())))));
  }
  // The lambda limits how long the connection lock is held: it is released as soon as the count
  // has been read.
  const auto held = [&] {
    sqlite_detail::ConnectionLock lock(backend_->shared());
    return lock.conn().cached_statements();
  }();
  // The bound is a little above the two shapes of the loop, leaving room for statements cached by
  // other work such as the setup.
  EXPECT_LE(held, 4u) << "one statement per shape, not one per call";
}

TEST_P(SqliteRowStoreTest, StatementCacheHoldsAtMost128) {
  for (int i = 0; i < 200; ++i) {
    QueryOptions o;
    o.limit = static_cast<std::uint64_t>(i);  // each limit is a statement text of its own
    ASSERT_TRUE(rows_->query("drawers", o));
  }
  sqlite_detail::ConnectionLock lock(backend_->shared());
  // 200 distinct texts went through, so an exact 128 shows both that the cache fills up and that
  // older entries make way for new ones.
  EXPECT_EQ(lock.conn().cached_statements(), 128u);
}

// ---- row-level encryption ---------------------------------------------------------------------

class SqliteRowLevel : public ::testing::Test {
 protected:
  // Opens a backend in row-level mode with the schema applied. Without a key the mode stays set,
  // which gives a database that expects sealed content but cannot seal it. The file names differ,
  // so the two variants never share a database.
  std::shared_ptr<SqliteStorage> open(bool with_key) {
    BackendConfiguration c = sqlite_config(dir_.file(with_key ? "keyed.sqlite" : "keyless.sqlite"));
    c.encryption.mode = EncryptionMode::RowLevel;
    if (with_key) {
      c.encryption.key = Bytes(32, 0x11);
      c.encryption.key_id = "k1";
    }
    auto b = SqliteStorage::make(c);
    EXPECT_TRUE(b);
    if (!b) return nullptr;
    EXPECT_TRUE((*b)->apply_schema(test_schema()));
    return *b;
  }
  TempDir dir_;
};

TEST_F(SqliteRowLevel, InsertSealsContentAndReadsOpenIt) {
  auto b = open(true);
  auto rows = b->row_store();
  auto rx = b->observer()->subscribe("drawers", {ChangeKind::Insert});
  ASSERT_TRUE(rx);
  const auto id = uuid::Uuid::new_v4();
  ASSERT_TRUE(rows->insert("drawers", Row{{"id", Value::Uuid(id)}, {"content", Value::Text("hello")}}));

  // Read past the codec to see the stored bytes: 12 for the nonce, 5 for "hello" and 16 for the
  // tag make 33.
  EXPECT_THAT(raw_column(*b, "SELECT typeof(content) || ':' || length(content) || ':' || keyID FROM drawers"),
              ElementsAre("blob:33:k1"));
  auto notice = rx->try_recv();
  ASSERT_TRUE(notice && notice->row);
  EXPECT_EQ(notice->row->at("content").kind(), ValueKind::Blob) << "the notice shows the row as written";
  EXPECT_EQ(notice->row->at("keyID"), Value::Text("k1"));

  auto back = rows->query("drawers", QueryOptions::all());
  ASSERT_TRUE(back);
  // The read turns the blob back into text, while keyID stays visible in the row.
  EXPECT_EQ(back->front().at("content"), Value::Text("hello"));
  EXPECT_EQ(back->front().at("keyID"), Value::Text("k1"));
}

TEST_F(SqliteRowLevel, TamperedContentFailsTheRead) {
  auto b = open(true);
  auto rows = b->row_store();
  ASSERT_TRUE(rows->insert("drawers", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"content", Value::Text("x")}}));
  // Flip one bit of the ciphertext.
  raw_exec(*b,
           "UPDATE drawers SET content = unhex(substr(hex(content), 1, 29) || CASE substr(hex(content), 30, 1) WHEN "
           "'0' THEN '1' ELSE '0' END || substr(hex(content), 31))");
  // A sealed "x" is 12 + 1 + 16 = 29 bytes. Type and length are unchanged by the edit, so the read
  // must fail on authentication and not on a malformed blob.
  EXPECT_THAT(raw_column(*b, "SELECT typeof(content) || ':' || length(content) FROM drawers"), ElementsAre("blob:29"));
  auto r = rows->query("drawers", QueryOptions::all());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("AesGcmAeadProvider::decrypt: authentication failure: "));
}

TEST_F(SqliteRowLevel, UpsertWritesSealedRowsUnchanged) {
  auto b = open(true);
  auto rows = b->row_store();
  // Unlike insert, upsert does not seal: the text is stored as given although this backend holds a
  // key. Callers must hand it content in the form it should have on disk.
  ASSERT_TRUE(rows->upsert("drawers",
                           Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"content", Value::Text("as is")},
                               {"keyID", Value::Text("other")}},
                           {"id"}));
  EXPECT_THAT(raw_column(*b, "SELECT typeof(content) || ':' || content FROM drawers"), ElementsAre("text:as is"));
}

TEST_F(SqliteRowLevel, PlaintextWithoutKeyIdIsRefused) {
  // With no key the sealing step lets rows through unchanged, so the store's own check is what
  // keeps readable text out of the table.
  auto b = open(false);
  auto rows = b->row_store();
  const std::string detail =
      "content/keyID invariant: table 'drawers' on an encrypting estate received plaintext content with no keyID; "
      "the encryption seam did not run, so this row would be unreadable";
  const StorageError refused = StorageError::ConstraintViolation{detail};
  auto ins = rows->insert("drawers", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"content", Value::Text("x")}});
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error(), refused);
  // An empty keyID counts as none. The table has no rows at this point, so the refusal comes from
  // the values to be written and not from a matched row.
  auto up = rows->update("drawers", Row{{"content", Value::Text("x")}, {"keyID", Value::Text("")}}, Predicate::true_());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), refused);
  EXPECT_TRUE(rows->insert("drawers", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"content", Value::Json("{}")}}))
      << "non-text content passes";
  // Only the JSON row was stored; the refused insert left nothing behind.
  EXPECT_EQ(rows->count("drawers", std::nullopt), Result<std::uint64_t>(1u));
}

// A blob of tens of megabytes written in pieces and read back: SQLite itself holds at most the
// one record it builds from the zero blob (plus its small page cache), never a bound copy, a
// rebuilt record or a journal of the pages the new value overwrites; a read holds none.
TEST_P(SqliteRowStoreTest, StreamedBlobsKeepOneCopyInSqlite) {
  BackendConfiguration c = sqlite_config(dir_.file("big.sqlite"));
  // The page cache counts towards SQLite's memory, so it is set to its minimum to keep it from
  // blurring the measurement.
  std::get<SqliteBackendKind>(c.backend).keyed_page_cache_kib = SqliteBackendKind::kMinPageCacheKib;
  auto made = SqliteStorage::make(c);
  ASSERT_TRUE(made) << made.error().message();
  auto backend = *made;
  KitSchema s;
  s.kit_id = "StreamedBlobs";
  s.version = 1;
  TableDef models;
  models.name = "models";
  models.columns = {ColumnDef::of("k", ColumnType::Text), ColumnDef::of("payload", ColumnType::Blob),
                    ColumnDef::of("n", ColumnType::Int)};
  models.primary_key = {"k"};
  s.tables.push_back(models);
  ASSERT_TRUE(backend->apply_schema(s));
  auto rows = backend->row_store();

  // 24 MiB, a whole multiple of the 1 MiB piece, so the 24 writes add up to exactly the size
  // announced in StreamedBlob.
  constexpr std::size_t kSize = 24u << 20;
  const Bytes piece(1u << 20, 0x5A);
  // Passes on the first failed write. It keeps no state between calls, so the same function serves
  // all three rounds.
  const BlobFill fill = [&](BlobPieceWriter& w) -> Status {
    for (std::size_t at = 0; at < kSize; at += piece.size()) {
      if (auto r = w.write(piece); !r) return r;
    }
    return {};
  };
  // A column holding data after the blob, as the corpus's counts rows have: a zero blob bound
  // as such would then be expanded in a buffer of SQLite's own before the record is built.
  const Row row{{"k", Value::Text("ri")}, {"n", Value::Int(123456789)}};
  // Returns how far SQLite's memory rose above its level at the start. The first status call
  // resets the high-water mark to the current use, and the second reads the new peak. The counter
  // covers the whole process, so the fixture's open backend cancels out, but buffers allocated by
  // the C++ code are not counted.
  auto peak_over = [](const std::function<void()>& op) {
    sqlite3_int64 now = 0, peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 1);
    op();
    sqlite3_int64 after = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &after, &peak, 0);
    return static_cast<double>(peak - now);
  };
  // The first write adds the row; the later ones overwrite it, the third on the pages the second one
  // freed (pages that were in the file before the write, which a savepoint would copy aside).
  for (int round = 0; round < 3; ++round) {
    const double grew = peak_over([&] {
      ASSERT_TRUE(rows->upsert_streamed("models", row, {"k"}, StreamedBlob{"payload", kSize, fill}));
    });
    // One copy of the blob is 24 MiB and the limit is 33.6 MiB, so a second full copy, at 48 MiB,
    // would fail.
    EXPECT_LT(grew, 1.4 * kSize) << "write " << round;
  }
  std::optional<Bytes> back;
  const double read = peak_over([&] {
    auto r = rows->read_blob("models", Predicate::eq(col("models", "k"), Value::Text("ri")), "payload");
    ASSERT_TRUE(r);
    // Moved out so that the bytes survive the lambda and can be checked after the measurement.
    back = std::move(*r);
  });
  // A failed ASSERT inside the lambda leaves only the lambda, so the result has to be checked
  // again before it is used.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kSize);
  EXPECT_TRUE(std::all_of(back->begin(), back->end(), [](std::uint8_t b) { return b == 0x5A; }));
  // The limit is 9.6 MiB, well below one copy, so SQLite cannot have held the whole blob while it
  // was read.
  EXPECT_LT(read, 0.4 * kSize);
}

}  // namespace
}  // namespace dovizidiriz_odi
