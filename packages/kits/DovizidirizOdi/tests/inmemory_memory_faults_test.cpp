// Memory running out while an operation holds the in-memory backend's state lock. The allocator
// of this test program fails the n-th allocation of the calling thread once armed, so each
// allocation of an operation is made to fail in turn; after each failure the lock must still be
// usable and the backend hold exactly what it held before.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdiTesting/failing_allocator.hpp"
#include "DovizidirizOdiTesting/ids.hpp"
#include "platform/sync.hpp"

using dovizidiriz_odi::testing_memory::allocations_left;
using dovizidiriz_odi::testing_memory::failed_allocations;
using dovizidiriz_odi::testing_memory::stays_short;

namespace dovizidiriz_odi::inmemory_faults {
namespace {

using testing_ids::id_of;

TableDef table(std::string name) {
  TableDef t;
  t.name = std::move(name);
  t.columns = {ColumnDef::of("id", ColumnType::Uuid, true), ColumnDef::of("k", ColumnType::Int, true),
               ColumnDef::of("v", ColumnType::Int, true)};
  t.primary_key = {"id"};
  return t;
}

Row row(std::uint8_t id, std::int64_t k, std::int64_t v) {
  return Row{{"id", Value::Uuid(id_of(id))}, {"k", Value::Int(k)}, {"v", Value::Int(v)}};
}

AuditEvent event(std::uint8_t id, std::int64_t stamp, const char* verb) {
  AuditEvent e;
  e.event_id = id_of(id);
  e.hlc = HLC{stamp, 0, 0};
  e.row_id = id_of(1);
  e.verb = verb;
  return e;
}

ColumnRef col(const char* c) { return ColumnRef("t", c); }

// Everything the backend holds that an operation may change.
struct Contents {
  std::vector<Row> rows;
  std::vector<Row> others;
  std::vector<std::pair<std::string, Bytes>> blobs;
  std::vector<AuditEvent> audit;
  std::int32_t schema_version = 0;
  std::int32_t kit_version = 0;
  bool operator==(const Contents&) const = default;
};

Contents contents_of(InMemoryStorage& b) {
  Contents c;
  auto rows = b.row_store();
  c.rows = rows->query("t", QueryOptions::all()).value();
  if (auto o = rows->query("other", QueryOptions::all())) c.others = *o;
  auto blobs = b.blob_store();
  const auto keys = blobs->keys().value();
  for (const auto& k : keys) c.blobs.emplace_back(k, blobs->get(k).value().value());
  c.audit = b.audit_log()->read_after(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max()).value();
  c.schema_version = b.schema_version().value();
  c.kit_version = b.kit_version("Faults");
  return c;
}

// The rows upserts by each conflict value used here merge into (none: they insert), found
// through the conflict index and then undone, so that a stale index entry shows.
std::vector<std::optional<uuid::Uuid>> upsert_targets(InMemoryStorage& b) {
  std::vector<std::optional<uuid::Uuid>> targets;
  for (std::int64_t k : {10, 20, 30, 40, 77, 80, 90}) {
    std::optional<uuid::Uuid> target;
    const auto before = b.row_store()->count("t", std::nullopt).value();
    (void)b.with_transaction([&](StorageView& view) -> Status {
      auto w = view.row_store()->upsert("t", Row{{"k", Value::Int(k)}}, {"k"});
      if (w && view.row_store()->count("t", std::nullopt).value() == before) target = w->row_id;
      return std::unexpected(StorageError::invalid_query("probe only"));
    });
    targets.push_back(target);
  }
  return targets;
}

KitSchema base_schema() { return KitSchema{"Faults", {table("t")}, {}, {}, 1}; }

std::shared_ptr<InMemoryStorage> seeded() {
  auto b = InMemoryStorage::open(uuid::Uuid::new_v4());
  EXPECT_TRUE(b->apply_schema(base_schema()));
  auto rows = b->row_store();
  for (std::uint8_t i = 1; i <= 4; ++i) EXPECT_TRUE(rows->insert("t", row(i, 10 * i, i)));
  EXPECT_TRUE(rows->upsert("t", Row{{"k", Value::Int(10)}, {"v", Value::Int(1)}}, {"k"}));  // builds the index
  auto blobs = b->blob_store();
  EXPECT_TRUE(blobs->put("kept", Bytes(100, 1)));
  EXPECT_TRUE(blobs->put("replaced", Bytes(200, 2)));
  EXPECT_TRUE(b->audit_log()->append(event(1, 5, "made")));
  return b;
}

struct Case {
  const char* what;
  std::function<void(InMemoryStorage&)> run;
  // True once the operation's effect is stored.
  std::function<bool(InMemoryStorage&)> done;
};

std::int64_t count_where(InMemoryStorage& b, const Predicate& p) {
  return static_cast<std::int64_t>(b.row_store()->count("t", p).value());
}

// Whichever allocation of an operation fails, the operation throws std::bad_alloc, no lock is
// poisoned, the backend holds what it held before (rows, conflict index, blobs, audit, schema),
// and the operation goes through once memory suffices. Before, a write that ran out half-way
// left its changes and poisoned the state lock, and every later call threw "lock poisoned".
// With memory staying short after the failure, putting things back must not need any.
class InMemoryMemoryFaults : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { stays_short = GetParam(); }
  void TearDown() override { stays_short = false; }
};

INSTANTIATE_TEST_SUITE_P(Memory, InMemoryMemoryFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StaysShort" : "OneAllocationFails"; });

TEST_P(InMemoryMemoryFaults, AnOperationThatRunsOutOfMemoryLeavesTheBackendAsItWas) {
  const Case cases[] = {
      {"insert", [](auto& b) { (void)b.row_store()->insert("t", row(9, 90, 9)); },
       [](auto& b) { return count_where(b, Predicate::eq(col("k"), Value::Int(90))) == 1; }},
      {"upsert merging by conflict column",
       [](auto& b) { (void)b.row_store()->upsert("t", Row{{"k", Value::Int(20)}, {"v", Value::Int(7)}}, {"k"}); },
       [](auto& b) { return count_where(b, Predicate::eq(col("v"), Value::Int(7))) == 1; }},
      {"upsert inserting", [](auto& b) { (void)b.row_store()->upsert("t", row(9, 90, 9), {"k"}); },
       [](auto& b) { return count_where(b, Predicate::eq(col("k"), Value::Int(90))) == 1; }},
      {"upsert moving the row's key",
       [](auto& b) { (void)b.row_store()->upsert("t", Row{{"k", Value::Int(30)}, {"id", Value::Uuid(id_of(9))}}, {"k"}); },
       [](auto& b) { return count_where(b, Predicate::eq(col("id"), Value::Uuid(id_of(9)))) == 1; }},
      {"update of conflict values",
       [](auto& b) { (void)b.row_store()->update("t", Row{{"k", Value::Int(77)}}, Predicate::gt(col("v"), Value::Int(2))); },
       [](auto& b) { return count_where(b, Predicate::eq(col("k"), Value::Int(77))) == 2; }},
      {"update moving keys",
       [](auto& b) { (void)b.row_store()->update("t", Row{{"id", Value::Uuid(id_of(9))}}, Predicate::eq(col("v"), Value::Int(2))); },
       [](auto& b) { return count_where(b, Predicate::eq(col("id"), Value::Uuid(id_of(9)))) == 1; }},
      {"remove", [](auto& b) { (void)b.row_store()->remove("t", Predicate::lt(col("v"), Value::Int(3))); },
       [](auto& b) { return count_where(b, Predicate::true_()) == 2; }},
      {"blob put of a new key", [](auto& b) { (void)b.blob_store()->put("new", Bytes(300, 3)); },
       [](auto& b) { return b.blob_store()->exists("new").value(); }},
      {"blob put replacing", [](auto& b) { (void)b.blob_store()->put("replaced", Bytes(50, 4)); },
       [](auto& b) { return b.blob_store()->len("replaced").value() == std::optional<std::uint64_t>(50); }},
      {"blob remove", [](auto& b) { (void)b.blob_store()->remove("kept"); },
       [](auto& b) { return !b.blob_store()->exists("kept").value(); }},
      {"audit append of a batch",
       [](auto& b) { (void)b.audit_log()->append_many({event(2, 6, "a"), event(3, 7, "b"), event(4, 8, "c")}); },
       [](auto& b) { return b.audit_log()->count().value() == 4; }},
      {"schema migration",
       [](auto& b) {
         KitSchema s = base_schema();
         s.version = 2;
         s.migrations = {Migration{{MigrationStep{MigrationStep::AddColumn{"t", ColumnDef::of("w", ColumnType::Int, true)}},
                                    MigrationStep{MigrationStep::DropColumn{"t", "v"}},
                                    MigrationStep{MigrationStep::CreateTable{table("other")}},
                                    MigrationStep{MigrationStep::DropTable{"other"}},
                                    MigrationStep{MigrationStep::CreateTable{table("other")}}},
                                   1, 2}};
         (void)b.apply_schema(s);
       },
       [](auto& b) { return b.kit_version("Faults") == 2; }},
      {"transaction of several writes",
       [](auto& b) {
         (void)b.with_transaction([](StorageView& view) -> Status {
           auto rows = view.row_store();
           if (auto r = rows->insert("t", row(9, 90, 9)); !r) return std::unexpected(r.error());
           if (auto r = rows->upsert("t", Row{{"k", Value::Int(40)}, {"v", Value::Int(8)}}, {"k"}); !r)
             return std::unexpected(r.error());
           if (auto r = rows->remove("t", Predicate::eq(col("v"), Value::Int(1))); !r) return std::unexpected(r.error());
           if (auto r = view.blob_store()->put("replaced", Bytes(10, 5)); !r) return r;
           return view.audit_log()->append(event(2, 6, "a"));
         });
       },
       [](auto& b) { return b.audit_log()->count().value() == 2 && count_where(b, Predicate::true_()) == 4; }},
      {"reads",
       [](auto& b) {
         QueryOptions ordered = QueryOptions::all();
         ordered.order = {OrderTerm::desc(col("v"))};
         (void)b.row_store()->query("t", ordered);
         (void)b.row_store()->count("t", Predicate::gt(col("v"), Value::Int(1)));
         (void)b.blob_store()->keys();
         (void)b.blob_store()->get("replaced");
         (void)b.audit_log()->read_all(id_of(1));
         (void)b.audit_log()->rows_with_verbs({id_of(1)}, {"made"});
         (void)b.kit_version("Faults");
       },
       [](auto&) { return true; }},
  };
  auto reference = seeded();
  const Contents before = contents_of(*reference);
  const auto before_targets = upsert_targets(*reference);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the backend holds after the operation ran without a failure.
    auto clean = seeded();
    c.run(*clean);
    ASSERT_TRUE(c.done(*clean));
    const Contents after = contents_of(*clean);
    const auto after_targets = upsert_targets(*clean);

    int failed = 0;
    bool complete = false;
    for (long fail_at = 0; !complete && fail_at < 5000; ++fail_at) {
      auto b = seeded();
      const auto poisonings = platform::lock_poisonings();
      const long failures = failed_allocations;
      bool threw = false;
      allocations_left = fail_at;
      try {
        c.run(*b);
      } catch (const std::bad_alloc&) {
        threw = true;
      } catch (const std::exception& e) {
        allocations_left = -1;
        ADD_FAILURE() << "allocation " << fail_at << ": " << e.what();
        break;
      }
      allocations_left = -1;
      complete = failed_allocations == failures;
      if (complete) break;
      ++failed;
      if (platform::lock_poisonings() != poisonings) {
        ADD_FAILURE() << "the state lock is poisoned after allocation " << fail_at;
        continue;
      }
      // An operation that failed left everything as it was; one that went on (an index dropped
      // when memory ran out is built again when next used) holds what a clean run holds.
      EXPECT_EQ(contents_of(*b), threw ? before : after) << "allocation " << fail_at;
      EXPECT_EQ(upsert_targets(*b), threw ? before_targets : after_targets) << "allocation " << fail_at;
      if (threw) {
        c.run(*b);
        EXPECT_EQ(contents_of(*b), after) << "the operation goes through afterwards, allocation " << fail_at;
      }
    }
    EXPECT_GT(failed, 0) << "no allocation was made";
    EXPECT_TRUE(complete) << "still failing after 5000 allocations";
  }
}

// A write inside a transaction that runs out of memory is undone with the notices it held back:
// a body that carries on after it commits only the rest, and announces exactly what it stored.
TEST_P(InMemoryMemoryFaults, AFailedWriteInATransactionTakesItsNoticesWithIt) {
  bool failed = true;
  for (long fail_at = 0; failed && fail_at < 5000; ++fail_at) {
    SCOPED_TRACE(fail_at);
    auto b = seeded();
    auto rows_rx = b->observer()->subscribe("t", {ChangeKind::Insert, ChangeKind::Update, ChangeKind::Delete}).value();
    auto blobs_rx = b->observer()->subscribe_all();
    const long failures = failed_allocations;
    ASSERT_TRUE(b->with_transaction([&](StorageView& view) -> Status {
      EXPECT_TRUE(view.row_store()->insert("t", row(8, 80, 8)));
      allocations_left = fail_at;
      try {
        (void)view.row_store()->update("t", Row{{"v", Value::Int(0)}}, Predicate::gt(col("v"), Value::Int(2)));
        (void)view.blob_store()->put("new", Bytes(10, 6));
        (void)view.row_store()->remove("t", Predicate::eq(col("v"), Value::Int(1)));
      } catch (const std::bad_alloc&) {
      }
      allocations_left = -1;
      return view.blob_store()->remove("kept");
    }));
    // What is stored, as the notices tell it: the first insert, then whichever writes went through.
    std::vector<std::pair<ChangeKind, uuid::Uuid>> announced;
    while (auto e = rows_rx.try_recv()) announced.emplace_back(e->kind, e->row_id.value());
    std::vector<std::pair<ChangeKind, uuid::Uuid>> expected{{ChangeKind::Insert, id_of(8)}};
    const bool updated = count_where(*b, Predicate::eq(col("v"), Value::Int(0))) > 0;
    if (updated) {
      for (std::uint8_t i : {3, 4, 8}) expected.emplace_back(ChangeKind::Update, id_of(i));
    }
    const bool removed = count_where(*b, Predicate::eq(col("id"), Value::Uuid(id_of(1)))) == 0;
    if (removed) expected.emplace_back(ChangeKind::Delete, id_of(1));
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(count_where(*b, Predicate::true_()), removed ? 4 : 5);
    std::vector<std::string> blob_keys;
    while (auto e = blobs_rx.try_recv()) blob_keys.push_back(e->key);
    const bool put = b->blob_store()->exists("new").value();
    EXPECT_EQ(blob_keys, put ? (std::vector<std::string>{"new", "kept"}) : (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(!removed || put) << "writes go through in order";
    failed = failed_allocations != failures;
  }
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace dovizidiriz_odi::inmemory_faults
