// The in-memory backend's own rules: schema application with migration steps, row keys,
// transactions (nested, throwing, concurrent) and notice delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "DovizidirizOdi/caching_row_store.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdiTesting/ids.hpp"
#include "observer.hpp"

namespace dovizidiriz_odi {
namespace {

using testing_ids::id_of;

ColumnRef c(const char* column) { return ColumnRef("t", column); }

// Builds a table whose column named id is a Uuid and whose other columns are Int. The key defaults
// to id, so a table without that column has to pass its own key, as pair does.
TableDef table(std::string name, std::vector<std::string> columns, std::vector<std::string> key = {"id"}) {
  TableDef t;
  t.name = std::move(name);
  for (auto& col : columns) t.columns.push_back(ColumnDef::of(col, col == "id" ? ColumnType::Uuid : ColumnType::Int, true));
  t.primary_key = std::move(key);
  return t;
}

MigrationStep step(MigrationStep::Node n) { return MigrationStep{std::move(n)}; }

// A new instance id on each call gives each test its own backend; open leaves the row cache off.
std::shared_ptr<InMemoryStorage> fresh() { return InMemoryStorage::open(uuid::Uuid::new_v4()); }

// Counting rows of an unknown table is an error, so a count that succeeds, even with zero rows,
// means the table exists.
bool has_table(InMemoryStorage& b, const char* name) { return b.row_store()->count(name, std::nullopt).has_value(); }

// A failed query is recorded as a test failure and then yields an empty list. A caller that
// expects no rows therefore still fails when the query itself went wrong.
std::vector<Row> all_rows(InMemoryStorage& b, const char* name) {
  auto r = b.row_store()->query(name, QueryOptions::all());
  EXPECT_TRUE(r) << name;
  return r ? *r : std::vector<Row>{};
}

// ---- construction ------------------------------------------------------------------------

TEST(InMemoryStorage, RefusesAnotherKindOfConfiguration) {
  BackendConfiguration cfg;
  cfg.backend = SqliteBackendKind{"x.sqlite", 1.0};
  try {
    (void)InMemoryStorage::make(cfg);
    // Reached when make() returns normally. An exception of another type than std::logic_error is
    // not caught below and fails the test as well.
    FAIL() << "expected a refusal";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "InMemoryStorage requires BackendConfiguration::InMemory");
  }
}

TEST(InMemoryStorage, OpenSwitchesTheCacheOffAndMakeHonoursIt) {
  const auto id = uuid::Uuid::new_v4();
  auto plain = InMemoryStorage::open(id);
  EXPECT_EQ(plain->configuration().instance_id, id);
  EXPECT_FALSE(plain->configuration().row_cache.enabled);
  EXPECT_EQ(dynamic_cast<CachingRowStore*>(plain->row_store().get()), nullptr);

  BackendConfiguration cfg = plain->configuration();
  cfg.row_cache = RowCacheConfig::make(true, 4096, 1);
  auto cached = InMemoryStorage::make(cfg);
  // The handle keeps the store alive while the raw wrapper pointer below is in use; casting a
  // temporary's pointer would not guarantee that.
  const auto handle = cached->row_store();
  auto* wrapper = dynamic_cast<CachingRowStore*>(handle.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->config().max_bytes, 4096);
  EXPECT_EQ(wrapper->config().max_sensitivity, 1);
}

TEST(InMemoryStorage, DataOutlivesTheBackendWhileAHandleLives) {
  std::shared_ptr<RowStore> rows;
  ChangeReceiver rx;
  {
    auto b = fresh();
    KitSchema s{"K", {table("t", {"id", "n"})}, {}, {}, 1};
    ASSERT_TRUE(b->apply_schema(s));
    // Both the row handle and the receiver leave the block, while the last reference to the
    // backend held here ends with it. The insert after the block must still reach the store and
    // the receiver.
    rows = b->row_store();
    rx = *b->observer()->subscribe("t", {ChangeKind::Insert});
  }
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}}));
  EXPECT_TRUE(rx.try_recv());
  // This has to come before recv(): it drops the last handle, which closes the channel. The one
  // notice was already taken above, so recv() finds nothing left and returns empty.
  rows.reset();
  EXPECT_FALSE(rx.recv()) << "the receiver reports closed once every handle is gone";
}

// ---- schema application ------------------------------------------------------------------

TEST(InMemorySchema, VersionZeroAppliesNothingUntilEnsured) {
  auto b = fresh();
  // A kit that was never applied counts as version 0, so a schema at version 0 looks already up to
  // date and apply_schema creates nothing. ensure_schema creates the tables regardless and leaves
  // the version at 0.
  KitSchema s{"K", {table("t", {"id"})}, {}, {}, 0};
  ASSERT_TRUE(b->apply_schema(s));
  EXPECT_FALSE(has_table(*b, "t"));
  ASSERT_TRUE(b->ensure_schema(s));
  EXPECT_TRUE(has_table(*b, "t"));
  EXPECT_EQ(b->kit_version("K"), 0);
}

TEST(InMemorySchema, MigrationsRunInOrderWithinTheVersionWindow) {
  auto b = fresh();
  KitSchema v3{"K", {table("t", {"id", "a"})}, {}, {}, 3};
  ASSERT_TRUE(b->apply_schema(v3));
  // The stored row is the witness for the upgrade: it would vanish if the skipped DropTable or the
  // raw DELETE ran, and it shows what each column step does to existing data.
  ASSERT_TRUE(b->row_store()->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"a", Value::Int(1)}}));

  KitSchema v5 = v3;
  v5.version = 5;
  // The recorded version is 3 and the target 5, so the steps from 3 to 4 and from 4 to 5 run and
  // the one from 2 to 3 does not. Sorting by from version puts AddColumn ahead of the drop and the
  // index, although it is listed second.
  v5.migrations = {
      // Listed out of order on purpose: applied by from version.
      Migration{{step(MigrationStep::DropColumn{"t", "a"})}, 4, 5},
      Migration{{step(MigrationStep::AddColumn{"t", ColumnDef::of("b", ColumnType::Int, true)})}, 3, 4},
      Migration{{step(MigrationStep::DropTable{"t"})}, 2, 3},  // below the recorded version: skipped
      Migration{{step(MigrationStep::CreateIndex{IndexDef::make("i", "t", {"b"})}),
                 step(MigrationStep::RawSql{"DELETE FROM t", std::nullopt})},
                4, 5},
  };
  ASSERT_TRUE(b->apply_schema(v5));
  EXPECT_EQ(b->kit_version("K"), 5);
  auto rows = all_rows(*b, "t");
  ASSERT_EQ(rows.size(), 1u) << "the table survived; index and raw SQL steps change nothing";
  EXPECT_FALSE(rows[0].contains("a")) << "a dropped column leaves every stored row";
  EXPECT_FALSE(rows[0].contains("b")) << "an added column is not filled into stored rows";
}

TEST(InMemorySchema, FirstApplicationTakesTablesThenMigrations) {
  auto b = fresh();
  // On a first application the tables are created and then the migrations from 0 up to version 2
  // run over them. Column a therefore exists before the AddColumn step names it, and that step has
  // to succeed all the same; gone is created and dropped within one call.
  KitSchema s{"K", {table("t", {"id", "a"}), table("gone", {"id"})}, {}, {}, 2};
  s.migrations = {
      Migration{{step(MigrationStep::AddColumn{"t", ColumnDef::of("a", ColumnType::Text)})}, 0, 1},
      Migration{{step(MigrationStep::DropTable{"gone"})}, 1, 2},
      Migration{{step(MigrationStep::DropTable{"t"})}, 2, 3},  // beyond the schema's version
  };
  ASSERT_TRUE(b->apply_schema(s));
  EXPECT_TRUE(has_table(*b, "t"));
  EXPECT_FALSE(has_table(*b, "gone"));
  EXPECT_EQ(b->kit_version("K"), 2);
  ASSERT_TRUE(b->apply_schema(s)) << "at its version the kit is left alone, even with a table missing";
  EXPECT_FALSE(has_table(*b, "gone"));
}

TEST(InMemorySchema, CreateTableStepReplacesATableAndItsRows) {
  auto b = fresh();
  ASSERT_TRUE(b->apply_schema(KitSchema{"K", {table("t", {"id"})}, {}, {}, 1}));
  ASSERT_TRUE(b->row_store()->insert("t", Row{{"id", Value::Uuid(id_of(1))}}));
  // The table list alone would leave the existing t as it is; it is the CreateTable step from 1 to
  // 2 that replaces it and discards its row.
  KitSchema v2{"K", {table("t", {"id"})}, {}, {Migration{{step(MigrationStep::CreateTable{table("t", {"id", "z"})})}, 1, 2}}, 2};
  ASSERT_TRUE(b->apply_schema(v2));
  EXPECT_TRUE(all_rows(*b, "t").empty());
}

TEST(InMemorySchema, AFailingStepKeepsTheLastCompleteMigration) {
  auto b = fresh();
  KitSchema s{"K", {table("t", {"id"})}, {}, {}, 3};
  // The version is recorded after each complete migration: 0 to 1 succeeds and is kept, 1 to 2
  // fails on the unknown table, and 2 to 3 is never reached. The kit stays at 1 and t survives.
  s.migrations = {
      Migration{{step(MigrationStep::AddColumn{"t", ColumnDef::of("x", ColumnType::Int)})}, 0, 1},
      Migration{{step(MigrationStep::AddColumn{"missing", ColumnDef::of("x", ColumnType::Int)})}, 1, 2},
      Migration{{step(MigrationStep::DropTable{"t"})}, 2, 3},
  };
  auto r = b->apply_schema(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::invalid_query("addColumn: table missing not found"));
  EXPECT_EQ(b->kit_version("K"), 1);
  EXPECT_TRUE(has_table(*b, "t")) << "later migrations did not run";

  // Here the very first migration fails, so no version is recorded and the kit still reads as 0.
  KitSchema d{"D", {}, {}, {Migration{{step(MigrationStep::DropColumn{"nowhere", "x"})}, 0, 1}}, 1};
  EXPECT_EQ(b->apply_schema(d).error(), StorageError::invalid_query("dropColumn: table nowhere not found"));
  EXPECT_EQ(b->kit_version("D"), 0);
}

TEST(InMemorySchema, SchemaVersionIsTheHighestRecorded) {
  auto b = fresh();
  EXPECT_EQ(*b->schema_version(), 0);
  ASSERT_TRUE(b->apply_schema(KitSchema{"A", {}, {}, {}, 5}));
  ASSERT_TRUE(b->apply_schema(KitSchema{"B", {}, {}, {}, 3}));
  // The backend's version is the maximum over its kits, max(5, 3) = 5, and applying the lower one
  // later does not pull it down.
  EXPECT_EQ(*b->schema_version(), 5);
  EXPECT_EQ(b->kit_version("B"), 3);
  EXPECT_EQ(b->kit_version("C"), 0);
}

// ---- rows --------------------------------------------------------------------------------

class InMemoryRows : public ::testing::Test {
 protected:
  void SetUp() override {
    TableDef t = table("t", {"id", "n", "m"});
    // twice is n shifted left by one bit, so n = 21 gives 42. Tests use it to see that the value
    // is worked out again on each write.
    t.computed = {ComputedColumn{"twice", ComputedExpr::shift_left(ComputedExpr::column("n"), 1), ColumnType::Int}};
    TableDef pair = table("pair", {"a", "b"}, {"a", "b"});
    ASSERT_TRUE(b->apply_schema(KitSchema{"K", {t, pair}, {}, {}, 1}));
  }
  // Members are initialised in declaration order, so b has to stay above rows, which is taken from
  // it. Both exist before SetUp() runs, so the handle is older than the tables and must still see
  // them.
  std::shared_ptr<InMemoryStorage> b = fresh();
  std::shared_ptr<RowStore> rows = b->row_store();
};

TEST_F(InMemoryRows, KeysFollowTheSingleUuidPrimaryKey) {
  auto dup = rows->insert("t", Row{{"id", Value::Uuid(id_of(0xAB))}});
  ASSERT_TRUE(dup);
  // The same id with other content is still a duplicate. The error carries the key as lower-case
  // text, which is what the DuplicateKey comparison below relies on.
  auto again = rows->insert("t", Row{{"id", Value::Uuid(id_of(0xAB))}, {"n", Value::Int(1)}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), StorageError(StorageError::DuplicateKey{"t", id_of(0xAB).to_string()}));
  EXPECT_EQ(id_of(0xAB).to_string().substr(0, 2), "ab") << "lower-case text";

  auto p1 = rows->insert("pair", Row{{"a", Value::Int(1)}, {"b", Value::Int(2)}});
  auto p2 = rows->insert("pair", Row{{"a", Value::Int(1)}, {"b", Value::Int(2)}});
  ASSERT_TRUE(p1 && p2) << "keys of two columns are not enforced";
  // With a key of two columns the row identity is not derived from the values, so equal rows get
  // different ids and are both stored.
  EXPECT_NE(p1->row_id, p2->row_id);
}

TEST_F(InMemoryRows, UnorderedScansComeInKeyOrder) {
  // The values sit on both sides of 0x80 and are inserted out of order, so signed byte comparison
  // or insertion order would both give a different list.
  for (std::uint8_t k : {0x90, 0x10, 0x7f, 0x80}) ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(k))}}));
  std::vector<uuid::Uuid> ids;
  for (const auto& r : all_rows(*b, "t")) ids.push_back(*r.at("id").as_uuid());
  EXPECT_EQ(ids, (std::vector<uuid::Uuid>{id_of(0x10), id_of(0x7f), id_of(0x80), id_of(0x90)}));
}

TEST_F(InMemoryRows, ComputedColumnsOverrideWrittenValues) {
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(21)}, {"twice", Value::Int(0)}}));
  EXPECT_EQ(all_rows(*b, "t")[0].at("twice"), Value::Int(42));
  // The upsert finds the row by id and changes n to 5, so twice must become 10; a value left over
  // from the insert would still read 42.
  ASSERT_TRUE(rows->upsert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(5)}}, {"id"}));
  EXPECT_EQ(all_rows(*b, "t")[0].at("twice"), Value::Int(10));
}

TEST_F(InMemoryRows, UpsertConflictRules) {
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(1)}, {"m", Value::Int(7)}}));
  auto rx = *b->observer()->subscribe("t", {ChangeKind::Insert, ChangeKind::Update});

  // Merges on another column, keeps the stored key and the columns it did not name.
  auto merged = rows->upsert("t", Row{{"n", Value::Int(1)}, {"m", Value::Int(8)}}, {"n"});
  // The written row carries no id. It matches on n = 1, so the merge changes m from 7 to 8 and the
  // result names the stored key, not a new one.
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->row_id, id_of(1));
  auto e = rx.try_recv();
  // Both the event and its row are optional, so each is checked before the lines below dereference
  // them.
  ASSERT_TRUE(e && e->row);
  EXPECT_EQ(e->kind, ChangeKind::Update);
  EXPECT_EQ(e->row->at("m"), Value::Int(8));
  EXPECT_EQ(e->row->at("id"), Value::Uuid(id_of(1)));

  // A written row that lacks a conflict column conflicts with nothing.
  auto lacking = rows->upsert("t", Row{{"id", Value::Uuid(id_of(2))}, {"m", Value::Int(8)}}, {"n"});
  // Without n in the written row there is nothing to match on, so it goes in as a new row under id
  // 2 and the notice is an Insert.
  ASSERT_TRUE(lacking);
  EXPECT_EQ(rx.try_recv()->kind, ChangeKind::Insert);

  // No conflict, but the key is taken: refused like an insert.
  auto taken = rows->upsert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(99)}}, {"n"});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<StorageError::DuplicateKey>());
  // Ids 1 and 2 remain; the refused write added nothing.
  EXPECT_EQ(*rows->count("t", std::nullopt), 2u);
}

TEST_F(InMemoryRows, UpsertWithoutConflictColumnsInserts) {
  // With no conflict columns every row would "conflict"; merging into whichever row comes
  // first would overwrite an unrelated row, so the write is an insert (as on SQLite).
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(1)}}));
  // The id and n both differ from the stored row, so a merge would show up as a changed first row
  // or a count of one.
  auto second = rows->upsert("t", Row{{"id", Value::Uuid(id_of(2))}, {"n", Value::Int(2)}}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->row_id, id_of(2));
  auto rows_now = all_rows(*b, "t");
  ASSERT_EQ(rows_now.size(), 2u);
  EXPECT_EQ(rows_now[0].at("n"), Value::Int(1)) << "the first row is untouched";
  // Inserting this way still enforces the key: id 2 is taken, so the row is refused and not
  // merged.
  auto dup = rows->upsert("t", Row{{"id", Value::Uuid(id_of(2))}}, {});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateKey>());
}

TEST_F(InMemoryRows, ChangingThePrimaryKeyMovesTheRow) {
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(1)}}));
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(2))}, {"n", Value::Int(2)}}));
  auto rx = *b->observer()->subscribe("t", {ChangeKind::Update});

  // Matches the row with id 1 alone and rewrites its key to 3, so the row is stored under a new
  // identity while the other row stays at id 2.
  ASSERT_EQ(rows->update("t", Row{{"id", Value::Uuid(id_of(3))}}, Predicate::eq(c("n"), Value::Int(1))), 1u);
  EXPECT_EQ(rx.try_recv()->row_id, id_of(3)) << "the notice names the row's new identity";
  // The old identity is free again and the new one is taken.
  EXPECT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(9)}}));
  auto clash = rows->insert("t", Row{{"id", Value::Uuid(id_of(3))}});
  ASSERT_FALSE(clash);

  // Moving onto a key that another row keeps is refused and changes nothing.
  auto onto = rows->update("t", Row{{"id", Value::Uuid(id_of(2))}, {"m", Value::Int(5)}}, Predicate::eq(c("n"), Value::Int(9)));
  // The row with n = 9 has id 1 and asks for id 2, which another row holds. No row has a value in
  // m so far, so a count of zero below shows that the m = 5 from this update was not written
  // either.
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error(), StorageError(StorageError::DuplicateKey{"t", id_of(2).to_string()}));
  EXPECT_EQ(*rows->count("t", Predicate::is_not_null(c("m"))), 0u);

  // Two rows moved onto one key: refused as a whole.
  auto both = rows->update("t", Row{{"id", Value::Uuid(id_of(7))}}, Predicate::true_());
  // The predicate matches all three rows and would give them one key. The counts show that none of
  // them was moved, not even the first.
  ASSERT_FALSE(both);
  EXPECT_EQ(*rows->count("t", std::nullopt), 3u);
  EXPECT_EQ(*rows->count("t", Predicate::eq(c("id"), Value::Uuid(id_of(7)))), 0u);
}

// Upserts find their row through an index on the conflict columns; whatever happened to the
// rows before (inserts of equal values, updates, moves, deletes, rolled-back work, a dropped
// column), each must merge into the row a scan in key order finds first, or insert.
TEST_F(InMemoryRows, UpsertMergesIntoTheFirstRowAScanWouldFind) {
  // The fixed seed makes the sequence of operations and drawn values the same on each run. The ids
  // from new_v4 still vary, and with them the key order of merged rows.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Values of several kinds, equal ones among them (0.0 and -0.0) and one equal to nothing.
  auto value = [&]() -> std::optional<Value> {
    // Five of the nine outcomes are special and the other four give an Int from 0 to 2. So small a
    // range makes equal values, and so several candidates for one upsert, frequent.
    switch (pick(9)) {
      case 0: return std::nullopt;  // column left out
      case 1: return Value::Float(0.0);
      case 2: return Value::Float(-0.0);
      case 3: return Value::Float(std::nan(""));
      case 4: return Value::Text("x");
      default: return Value::Int(pick(3));
    }
  };
  // Ids come from 60 values, so many inserts hit a taken key. That is intended, and those results
  // are ignored where the row is written.
  auto some_row = [&] {
    Row r{{"id", Value::Uuid(id_of(static_cast<std::uint8_t>(pick(60))))}};
    if (auto v = value()) r["n"] = *v;
    if (auto v = value()) r["m"] = *v;
    return r;
  };
  // What a scan in key order finds first.
  auto scan = [&](const Row& w, const std::vector<std::string>& cols) -> std::optional<uuid::Uuid> {
    // A plain scan serves as the reference for the index. A column missing on either side is no
    // match, and values_equal makes 0.0 match -0.0 and NaN match nothing, itself included.
    for (const auto& stored : all_rows(*b, "t")) {
      bool all = true;
      for (const auto& col : cols) {
        auto x = w.find(col), y = stored.find(col);
        all = all && x != w.end() && y != stored.end() && values_equal(x->second, y->second);
      }
      if (all) return *stored.at("id").as_uuid();
    }
    return std::nullopt;
  };
  // The last two name the same columns in opposite order and have to find the same row.
  const std::vector<std::vector<std::string>> conflicts = {{"n"}, {"n", "m"}, {"m", "n"}};
  int merged = 0;
  for (int round = 0; round < 1500; ++round) {
    switch (pick(8)) {
      case 0:
      case 1:
        (void)rows->insert("t", some_row());
        break;
      case 2: {
        // May stay empty, and with an id it may match several rows or meet a taken key. Refused
        // updates are part of the mix, since they must leave the index as it was.
        Row changes;
        if (pick(2)) changes["id"] = Value::Uuid(id_of(static_cast<std::uint8_t>(pick(60))));  // a move
        if (auto v = value()) changes["n"] = *v;
        (void)rows->update("t", changes, Predicate::eq(c("m"), Value::Int(pick(3))));
        break;
      }
      case 3:
        (void)rows->remove("t", Predicate::eq(c("n"), Value::Int(pick(3))));
        break;
      case 4:
        (void)b->with_transaction([&](StorageView& v) -> Status {
          // The body inserts, upserts and deletes, then fails on purpose. Later upserts expose an
          // index that still knows undone rows or has forgotten restored ones.
          auto r = v.row_store();
          (void)r->insert("t", some_row());
          (void)r->upsert("t", some_row(), conflicts[static_cast<std::size_t>(pick(3))]);
          (void)r->remove("t", Predicate::eq(c("m"), Value::Int(pick(3))));
          return std::unexpected(StorageError::backend("rolled back"));
        });
        break;
      default: {
        // A fresh id moves the merged row there, so the key it leaves tells which row it was.
        Row w = some_row();
        const uuid::Uuid fresh_id = uuid::Uuid::new_v4();
        w["id"] = Value::Uuid(fresh_id);
        const auto& cols = conflicts[static_cast<std::size_t>(pick(3))];
        // Both the expected row and the count must be read before the upsert, because a merge
        // moves the expected row away from its old key.
        const auto want = scan(w, cols);
        const auto before = *rows->count("t", std::nullopt);
        auto got = rows->upsert("t", w, cols);
        // The written id is new, so no key clash is possible and the upsert has to succeed whether
        // it merges or inserts.
        ASSERT_TRUE(got) << "round " << round;
        EXPECT_EQ(got->row_id, fresh_id);
        // On a merge the old key is gone and the count is unchanged, which together show that this
        // very row was moved. Otherwise the count grows by one.
        if (want) {
          EXPECT_EQ(*rows->count("t", Predicate::eq(c("id"), Value::Uuid(*want))), 0u) << "round " << round;
          EXPECT_EQ(*rows->count("t", std::nullopt), before) << "round " << round;
          ++merged;
        } else {
          EXPECT_EQ(*rows->count("t", std::nullopt), before + 1) << "round " << round;
        }
      }
    }
    if (round == 900) {  // a dropped column changes every row at once
      // No tables are listed because t already exists; moving from version 1 to 2 runs just the
      // one step. The 599 rounds that follow test upserts against the changed rows.
      KitSchema v2{"K", {}, {}, {}, 2};
      v2.migrations = {Migration{{step(MigrationStep::DropColumn{"t", "m"})}, 1, 2}};
      ASSERT_TRUE(b->apply_schema(v2));
      // Without stored rows the loop below would pass without checking anything.
      ASSERT_FALSE(all_rows(*b, "t").empty());
      for (const auto& r : all_rows(*b, "t")) ASSERT_FALSE(r.contains("m"));
    }
  }
  // Guards against a run in which nearly all upserts were inserts and the merge path was hardly
  // tested.
  EXPECT_GT(merged, 100);
}

TEST_F(InMemoryRows, OffsetAndLimitAfterOrdering) {
  for (std::uint8_t i = 0; i < 10; ++i) {
    // Keys fall as n rises: n = 0 is stored under 100 and n = 9 under 91. Ordering by n and
    // ordering by key are therefore exact opposites.
    ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(100 - i))}, {"n", Value::Int(i)}}));
  }
  QueryOptions o;
  o.order = {OrderTerm::asc(c("n"))};
  o.offset = 2;
  o.limit = 3;
  auto r = rows->query("t", o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].at("n"), Value::Int(2));
  EXPECT_EQ((*r)[2].at("n"), Value::Int(4));

  o.order.clear();  // key order: the largest n has the smallest key
  // By key the rows hold n = 9, 8, 7 and so on; skipping two leaves 7, 6 and 5. Offset and limit
  // still apply without an order.
  r = rows->query("t", o);
  ASSERT_TRUE(r && r->size() == 3);
  EXPECT_EQ((*r)[0].at("n"), Value::Int(7));
}

TEST_F(InMemoryRows, BlobKeysComeInByteOrder) {
  auto blobs = b->blob_store();
  ASSERT_TRUE(blobs->put("b", Bytes{1}));
  ASSERT_TRUE(blobs->put("a", Bytes{2}));
  ASSERT_TRUE(blobs->put("B", Bytes{3}));
  // Compared as bytes, B (0x42) comes before a (0x61), which differs both from insertion order and
  // from an order that ignores case.
  EXPECT_EQ(*blobs->keys(), (std::vector<std::string>{"B", "a", "b"}));
}

// ---- transactions ------------------------------------------------------------------------

class InMemoryTransactions : public InMemoryRows {};

// Wraps a reason in an error Status, which is how a transaction body asks for rollback without
// throwing.
Status fail(const char* why) { return std::unexpected(StorageError::invalid_query(why)); }

TEST_F(InMemoryTransactions, NestedFailureUndoesOnlyTheInnerWork) {
  auto rx = *b->observer()->subscribe("t", {ChangeKind::Insert});
  auto blob_rx = b->observer()->subscribe_all();
  auto ok = b->with_transaction([&](StorageView& v) -> Status {
    if (!v.row_store()->insert("t", Row{{"id", Value::Uuid(id_of(1))}})) return fail("outer insert");
    // Called on the backend from inside the outer body, on the same thread, so it nests in the
    // running transaction. Its failure undoes row 2 and the blob while row 1 stays pending.
    auto inner = b->with_transaction([&](StorageView& w) -> Status {
      (void)w.row_store()->insert("t", Row{{"id", Value::Uuid(id_of(2))}});
      (void)w.blob_store()->put("inner", Bytes{1});
      return fail("inner");
    });
    EXPECT_FALSE(inner);
    auto kept = b->with_transaction([&](StorageView& w) -> Status {
      (void)w.row_store()->insert("t", Row{{"id", Value::Uuid(id_of(3))}});
      return {};
    });
    EXPECT_TRUE(kept);
    // At this point row 1 and the inner transaction's row 3 are written but not final: the outer
    // body could still fail and take both back.
    EXPECT_FALSE(rx.try_recv()) << "nothing is delivered before the outermost transaction ends";
    return {};
  });
  ASSERT_TRUE(ok);
  std::vector<uuid::Uuid> seen;
  while (auto e = rx.try_recv()) seen.push_back(*e->row_id);
  EXPECT_EQ(seen, (std::vector<uuid::Uuid>{id_of(1), id_of(3)})) << "once each, the rolled-back one never";
  EXPECT_FALSE(blob_rx.try_recv());
  EXPECT_FALSE(*b->blob_store()->exists("inner"));
  EXPECT_EQ(*rows->count("t", std::nullopt), 2u);
}

TEST_F(InMemoryTransactions, AThrowingBodyIsUndoneAndTheBackendStaysUsable) {
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(1)}}));
  // The row is deleted before the throw, so the count of 1 afterwards shows the rollback, and
  // EXPECT_THROW shows that the exception reaches the caller.
  EXPECT_THROW((void)b->with_transaction([&](StorageView& v) -> Status {
                 (void)v.row_store()->remove("t", Predicate::true_());
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(*rows->count("t", std::nullopt), 1u);
  // The insert comes from a second thread because a lock left held by the failed transaction might
  // still admit its own thread. In that case the join would hang.
  std::thread other([&] { EXPECT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(2))}})); });
  other.join();
  EXPECT_EQ(*rows->count("t", std::nullopt), 2u);
}

TEST_F(InMemoryTransactions, SchemaWorkInAFailedTransactionIsUndone) {
  ASSERT_TRUE(rows->insert("t", Row{{"id", Value::Uuid(id_of(1))}, {"n", Value::Int(1)}}));
  KitSchema v2{"K", {table("t", {"id"}), table("fresh", {"id"})}, {}, {}, 2};
  // One migration takes a column from a table with data and drops another table, so the undo has
  // to bring back row content as well as table definitions.
  v2.migrations = {Migration{{step(MigrationStep::DropColumn{"t", "n"}), step(MigrationStep::DropTable{"pair"})}, 1, 2}};
  KitSchema other{"Other", {}, {}, {}, 9};
  // apply_schema joins the surrounding transaction, so a successful call is still provisional. The
  // new table is visible inside the body and gone after the failure.
  auto r = b->with_transaction([&](StorageView&) -> Status {
    if (auto s = b->apply_schema(v2); !s) return s;
    if (auto s = b->apply_schema(other); !s) return s;
    EXPECT_TRUE(has_table(*b, "fresh"));
    return fail("undo the schema");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(b->kit_version("K"), 1);
  EXPECT_EQ(b->kit_version("Other"), 0);
  // Other had raised the highest version to 9; undoing it brings the result back to the 1 recorded
  // by SetUp().
  EXPECT_EQ(*b->schema_version(), 1);
  EXPECT_FALSE(has_table(*b, "fresh"));
  EXPECT_TRUE(has_table(*b, "pair"));
  EXPECT_EQ(all_rows(*b, "t")[0].at("n"), Value::Int(1)) << "the dropped column is back";
}

TEST_F(InMemoryTransactions, CommittedRowNoticesPrecedeBlobNotices) {
  auto rx = *b->observer()->subscribe("t", {ChangeKind::Insert, ChangeKind::Delete});
  auto blob_rx = b->observer()->subscribe_all();
  // Row and blob work is interleaved, and in the end nothing is left of either. All four changes
  // are still announced, with each receiver seeing its own in the order they were made.
  ASSERT_TRUE(b->with_transaction([&](StorageView& v) -> Status {
    (void)v.blob_store()->put("k", Bytes{1});
    (void)v.row_store()->insert("t", Row{{"id", Value::Uuid(id_of(1))}});
    (void)v.blob_store()->remove("k");
    (void)v.row_store()->remove("t", Predicate::true_());
    EXPECT_FALSE(blob_rx.try_recv());
    return {};
  }));
  EXPECT_EQ(rx.try_recv()->kind, ChangeKind::Insert);
  EXPECT_EQ(rx.try_recv()->kind, ChangeKind::Delete);
  EXPECT_EQ(blob_rx.try_recv()->kind, BlobChangeKind::Put);
  EXPECT_EQ(blob_rx.try_recv()->kind, BlobChangeKind::Delete);
}

// Writers and transactions on several threads: whatever interleaving happens, the rows that
// remain are exactly the plain writes plus the writes of transactions that succeeded.
TEST_F(InMemoryTransactions, ConcurrentRollbacksNeverTakeOtherWritesWithThem) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  // Counts the rows that must remain. Threads add to it after their own write has succeeded, so it
  // is not exact until they have all been joined.
  std::atomic<std::int64_t> expected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, seeded with its number, since std::mt19937 must not be
      // shared without locking. The choices repeat between runs; the interleaving does not.
      std::mt19937 rng(t);
      auto store = b->row_store();
      for (int i = 0; i < kRounds; ++i) {
        const auto value = std::int64_t{t} * 1000 + i;
        if (rng() % 2 == 0) {
          // About half the rounds write outside a transaction of their own. These rows would be
          // lost if a rollback on another thread restored a state from before them.
          if (store->insert("t", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"n", Value::Int(value)}})) ++expected;
          continue;
        }
        const bool commit = rng() % 2 == 0;
        auto r = b->with_transaction([&](StorageView& v) -> Status {
          auto rs = v.row_store();
          for (int k = 0; k < 3; ++k) {
            if (!rs->insert("t", Row{{"id", Value::Uuid(uuid::Uuid::new_v4())}, {"n", Value::Int(value)}})) {
              return fail("insert");
            }
          }
          // Gives other threads a chance to run while three uncommitted rows exist, which is when
          // a rollback could take foreign writes with it.
          std::this_thread::yield();
          return commit ? Status{} : fail("roll back");
        });
        // A transaction counts as a whole: three rows if it committed, none if it failed.
        if (r) expected += 3;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(static_cast<std::int64_t>(*rows->count("t", std::nullopt)), expected.load());
}

// ---- audit -------------------------------------------------------------------------------

TEST(InMemoryAudit, ReadsSortStablyByStamp) {
  auto b = fresh();
  auto log = b->audit_log();
  // The events share one row_id, so read_all(id_of(99)) returns them all; id, stamp and verb are
  // what tells them apart.
  auto ev = [](std::uint8_t id, HLC h, const char* verb) {
    AuditEvent e;
    e.event_id = id_of(id);
    e.hlc = h;
    e.row_id = id_of(99);
    e.verb = verb;
    return e;
  };
  ASSERT_TRUE(log->append(ev(1, HLC{5, 0, 0}, "late")));
  // The physical part sorts as a signed number, so -1 comes before 5. Sorted by its packed form it
  // would read as 2^40 - 1 and come last.
  ASSERT_TRUE(log->append(ev(2, HLC{-1, 0, 0}, "negative")));
  ASSERT_TRUE(log->append(ev(3, HLC{5, 0, 0}, "late too")));
  auto r = log->read_all(id_of(99));
  ASSERT_TRUE(r && r->size() == 3);
  EXPECT_EQ((*r)[0].verb, "negative");
  EXPECT_EQ((*r)[1].verb, "late") << "equal stamps keep their append order";
  EXPECT_EQ((*r)[2].verb, "late too");
}

}  // namespace
}  // namespace dovizidiriz_odi
