// The caching row store: what it answers from memory, what it refuses to keep, and that no
// write through it leaves a stale answer behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "DovizidirizOdi/caching_row_store.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdiTesting/forwarding.hpp"
#include "DovizidirizOdiTesting/ids.hpp"
#include "row_cache_sizes.hpp"

namespace dovizidiriz_odi {
namespace {

using testing_ids::id_of;

// The reference names "nodes" even when ask() queries "other", so the tests on "other" rely on the
// table argument, not on this name, to pick the table.
ColumnRef c(const char* column) { return ColumnRef("nodes", column); }
Predicate id_is(std::uint8_t n) { return Predicate::eq(c("id"), Value::Uuid(id_of(n))); }
// Unlike id, this column is not a key: several rows may share a parent, so the same kind of lookup
// can answer one row, many or none.
Predicate parent_is(std::uint8_t n) { return Predicate::eq(c("parent_node_id"), Value::Uuid(id_of(n))); }

// Forwards to a real store and counts what reaches it; `on_query` runs inside a query, as
// if another caller acted while the read was on its way.
class CountingStore final : public test_support::ForwardingRowStore {
 public:
  using ForwardingRowStore::ForwardingRowStore;
  // The inner read finishes before the hook runs, so r holds the rows as they were and the hook's
  // write comes too late for it. The counter goes up first, so a failed read counts too.
  Result<std::vector<Row>> query(std::string_view t, const QueryOptions& o) override {
    ++queries;
    auto r = inner_->query(t, o);
    // The hook is cleared before it is called, so it runs once, and a query made by the hook
    // itself would not start it again.
    if (on_query) std::exchange(on_query, nullptr)();
    // The error replaces even a good answer, so a test can ask for a corrupt read without storing
    // a damaged row.
    if (corrupt) return std::unexpected(StorageError(StorageError::CorruptStoredValue{std::string(t), "col", "x'y"}));
    return r;
  }
  Result<std::vector<Row>> query_projected(std::string_view t, const std::vector<std::string>& cols,
                                           const QueryOptions& o) override {
    ++projected;
    return inner_->query_projected(t, cols, o);
  }
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view t, const std::vector<std::string>& cols,
                                                   const QueryOptions& o) override {
    // This raises neither queries nor projected, so a test that compares those two does not see
    // projected skipping reads.
    ++skipping;
    auto r = inner_->query_projected(t, cols, o);
    if (!r) return std::unexpected(r.error());
    // All rows are handed back and only the count claims a loss: with two stored rows and corrupt
    // set, the answer is two rows and skipped = 1.
    return SkippedRows{*r, corrupt ? 1u : 0u};
  }
  Result<SkippedRows> query_skip_corrupt(std::string_view t, const QueryOptions& o) override {
    ++skipping;
    // A whole-row read counts in queries whichever way it came. It goes to the inner store's
    // query, not to this class's own, so neither the hook nor the corrupt error gets in its way.
    ++queries;
    auto r = inner_->query(t, o);
    if (!r) return std::unexpected(r.error());
    return SkippedRows{*r, corrupt ? 1u : 0u};
  }

  // The counters are atomic because the concurrent test drives one CountingStore from four
  // threads. The two plain members below are set from the test's own thread and stay unset in that
  // test.
  std::atomic<int> queries{0};
  std::atomic<int> projected{0};
  std::atomic<int> skipping{0};
  bool corrupt = false;  // reads report one corrupt row
  std::function<void()> on_query;
};

class CachingRowStoreTest : public ::testing::Test {
 protected:
  // The chain is cache, then counting, then raw, each holding the next. A write through raw passes
  // under the cache without it noticing; a write through cache is the kind that must evict.
  void SetUp() override {
    TableDef nodes;
    nodes.name = "nodes";
    nodes.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("parent_node_id", ColumnType::Uuid, true),
                     ColumnDef::of("name", ColumnType::Text), ColumnDef::of("provenance", ColumnType::Bitmap, true)};
    nodes.primary_key = {"id"};
    // A second table with the same columns lets one id exist in both, which shows whether entries
    // are kept apart by table.
    TableDef other = nodes;
    other.name = "other";
    ASSERT_TRUE(backend->apply_schema(KitSchema{"K", {nodes, other}, {}, {}, 1}));
    raw = backend->row_store();
    counting = std::make_shared<CountingStore>(raw);
    // The second argument is the budget in bytes, where 0 sets no limit, and the third the highest
    // sensitivity level that may be kept. Tests that need other limits call make_cache again.
    make_cache(RowCacheConfig::make(true, 0, 2));
  }
  // A new wrapper starts empty but sits on the same counting store, so the counters run on; tests
  // compare them before and after rather than expecting zero.
  void make_cache(RowCacheConfig cfg) { cache = std::make_shared<CachingRowStore>(counting, cfg); }

  // Rows go in through raw, so setting up a test neither fills nor evicts anything. Without a
  // parent the column is left out of the row altogether, not written as null.
  void put(std::uint8_t id, std::optional<std::uint8_t> parent, const char* name, const char* table = "nodes") {
    Row r{{"id", Value::Uuid(id_of(id))}, {"name", Value::Text(name)}};
    if (parent) r["parent_node_id"] = Value::Uuid(id_of(*parent));
    ASSERT_TRUE(raw->insert(table, std::move(r)));
  }

  // The names a query through the cache answers, and whether the inner store was asked.
  struct Answer {
    std::vector<std::string> names;
    bool asked_inner;
  };
  Answer ask(const Predicate& p, const char* table = "nodes") {
    // The counter is read on both sides of the call, so asked_inner tells about this one query
    // whatever ran before. Only a whole-row read moves this counter.
    const int before = counting->queries;
    auto r = cache->query(table, QueryOptions::where(p));
    // A failed query is reported here and gives an empty list of names, so the caller goes on
    // instead of reading a missing result.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    Answer a{{}, counting->queries != before};
    if (r) {
      // Each row must carry a text name; the tests give one to every row they store.
      for (const auto& row : *r) a.names.push_back(*row.at("name").as_text());
    }
    return a;
  }

  std::shared_ptr<InMemoryStorage> backend = InMemoryStorage::open(uuid::Uuid::new_v4());
  std::shared_ptr<RowStore> raw;
  std::shared_ptr<CountingStore> counting;
  std::shared_ptr<CachingRowStore> cache;
};

using Names = std::vector<std::string>;

// ---- size and gate -----------------------------------------------------------------------

TEST(CacheSize, EstimatesFollowTheValueKinds) {
  // The budget is counted in these estimates. Text, blob and json cost 16 plus their length, so
  // "abcd" is 20 and ten bytes are 26. An array costs 16 plus its items: 16 + 16 + 18 + 16 = 66,
  // where the last 16 is the empty array inside it.
  struct Case {
    const char* name;
    Value value;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"null", Value::Null(), 8},
      {"bool", Value::Bool(true), 8},
      {"int", Value::Int(1), 16},
      {"bitmap", Value::Bitmap(1), 16},
      {"float", Value::Float(1.5), 16},
      {"text", Value::Text("abcd"), 20},
      {"blob", Value::Blob(Bytes(10)), 26},
      {"json", Value::Json("{}"), 18},
      {"uuid", Value::Uuid(id_of(1)), 24},
      {"timestamp", Value::Timestamp(5), 24},
      {"hlc", Value::Hlc(HLC{1, 2, 3}), 24},
      {"fingerprint", Value::Fingerprint(Fingerprint256{}), 40},
      {"array", Value::Array({Value::Int(1), Value::Text("ab"), Value::Array({})}), 16 + 16 + 18 + 16},
  };
  for (const auto& cs : cases) EXPECT_EQ(cached_value_size(cs.value), cs.size) << cs.name;
  EXPECT_EQ(cached_row_size(Row{}), 64u);
  // A row costs 64, and each column adds its name's length, 8 and its value: 26 for "ab" and 17
  // for "c", 107 in all.
  EXPECT_EQ(cached_row_size(Row{{"ab", Value::Int(1)}, {"c", Value::Null()}}), 64u + (2 + 8 + 16) + (1 + 8 + 8));
}

TEST(CacheGate, SensitivityOfTheProvenanceWord) {
  // The level sits in the bits from 30 up: a field of 0, 16 or 32 means level 0, 1 or 2, and other
  // values are refused under any ceiling tried here.
  const auto word = [](std::int64_t field) { return field << 30; };
  struct Case {
    const char* name;
    std::optional<Value> provenance;
    std::int32_t ceiling;
    bool admitted;
  };
  // Bits outside the field must not count. The level 0 case fills all 30 bits below it. The first
  // level 2 case sets bit 36, just above a six-bit field; read any wider, 32 would become 96 and
  // the row would be refused.
  const Case cases[] = {
      {"no provenance", std::nullopt, -1, true},
      {"level 0", Value::Int(word(0) | 0x3FFFFFFF), 0, true},
      {"level 1 under 1", Value::Bitmap(word(16)), 1, true},
      {"level 1 under 0", Value::Int(word(16)), 0, false},
      {"level 2 under 2", Value::Int(word(32) | (std::int64_t{1} << 36)), 2, true},
      {"level 2 under 1", Value::Int(word(32)), 1, false},
      {"48 never", Value::Int(word(48)), 2, false},
      {"other field values never", Value::Int(word(1)), 2, false},
      {"negative ceiling", Value::Int(0), -1, false},
      {"text provenance", Value::Text("0"), 2, false},
      {"null provenance", Value::Null(), 2, false},
  };
  for (const auto& cs : cases) {
    Row row{{"id", Value::Uuid(id_of(1))}};
    // A missing column and a null one differ: the row without provenance is admitted even under
    // ceiling -1, while a stored null is refused under 2. A provenance that cannot be read as a
    // word counts as too sensitive.
    if (cs.provenance) row["provenance"] = *cs.provenance;
    EXPECT_EQ(cache_admits(row, cs.ceiling), cs.admitted) << cs.name;
  }
}

// ---- hits and misses ---------------------------------------------------------------------

TEST_F(CachingRowStoreTest, ARepeatedPointLookupIsAnsweredFromMemory) {
  put(1, std::nullopt, "root");
  EXPECT_TRUE(ask(id_is(1)).asked_inner);
  auto again = ask(id_is(1));
  EXPECT_FALSE(again.asked_inner);
  EXPECT_EQ(again.names, Names{"root"});

  // Offset and limit are applied to the kept row on the way out: skipping one of one row leaves
  // nothing, as does a limit of 0. The single inner query counted at the end shows that neither
  // went to the store.
  QueryOptions skip = QueryOptions::where(id_is(1));
  skip.offset = 1;
  EXPECT_TRUE(cache->query("nodes", skip)->empty());
  QueryOptions none = QueryOptions::where(id_is(1));
  none.limit = 0;
  EXPECT_TRUE(cache->query("nodes", none)->empty());

  // A column the row does not have is left out of the projection, not returned as null, so the
  // expected row has one entry.
  auto projected = cache->query_projected("nodes", {"name", "absent"}, QueryOptions::where(id_is(1)));
  ASSERT_TRUE(projected && projected->size() == 1);
  EXPECT_EQ(projected->front(), (Row{{"name", Value::Text("root")}}));
  EXPECT_EQ(counting->queries, 1);
  EXPECT_EQ(counting->projected, 0) << "the projected point lookup came from the cached whole row";
}

TEST_F(CachingRowStoreTest, AnswersOfNoneOrSeveralRowsAreNotKept) {
  // Row 1 has no parent while 2 and 3 share parent 9, so the lookups below cover no row, two rows,
  // and one row found by a text column.
  put(1, std::nullopt, "a");
  put(2, 9, "b");
  put(3, 9, "c");
  EXPECT_TRUE(ask(id_is(7)).asked_inner);
  EXPECT_TRUE(ask(id_is(7)).asked_inner);
  EXPECT_EQ(ask(parent_is(9)).names.size(), 2u);
  EXPECT_TRUE(ask(parent_is(9)).asked_inner);
  // One row comes back here, so it is the kind of the compared value, not the number of rows, that
  // keeps this answer out of the cache.
  EXPECT_TRUE(ask(Predicate::eq(c("name"), Value::Text("a"))).asked_inner);
  EXPECT_TRUE(ask(Predicate::eq(c("name"), Value::Text("a"))).asked_inner) << "only Uuid equalities are cached";
  EXPECT_EQ(cache->entry_count(), 0u);
}

// A one-row answer to "parent_node_id = P" must never answer "id = P".
TEST_F(CachingRowStoreTest, TheEqualitysColumnIsPartOfTheKey) {
  // Both lookups compare with the same uuid and differ only in the column. A key made of table and
  // value alone would let the child, cached first, answer for the parent.
  put(1, std::nullopt, "parent");
  put(2, 1, "child");
  EXPECT_EQ(ask(parent_is(1)).names, Names{"child"});
  auto by_id = ask(id_is(1));
  EXPECT_TRUE(by_id.asked_inner);
  EXPECT_EQ(by_id.names, Names{"parent"});
  EXPECT_EQ(ask(parent_is(1)).names, Names{"child"});
  EXPECT_EQ(ask(id_is(1)).names, Names{"parent"});
  // Two entries, one for each column: the child under its parent's id and the parent under its
  // own.
  EXPECT_EQ(cache->entry_count(), 2u);
}

TEST_F(CachingRowStoreTest, AsOfReadsAreRefusedAndShareNothing) {
  put(1, std::nullopt, "a");
  const QueryOptions o = QueryOptions::where(id_is(1));
  const StorageError gated = StorageError::feature_gated("asOfQuery");
  // A read at a point in time gives an error rather than the current row, which would pass for the
  // past one.
  EXPECT_EQ(cache->query_as_of("nodes", o, HLC{1, 0, 0}).error(), gated);
  EXPECT_EQ(cache->entry_count(), 0u);
  // With no point given this is a plain read, so it fills the entry that the query below then
  // finds.
  ASSERT_TRUE(cache->query_as_of("nodes", o, std::nullopt));
  const int before = counting->queries;
  ASSERT_TRUE(cache->query("nodes", o));
  EXPECT_EQ(counting->queries, before) << "without a point the as-of read shares the plain entries";
  EXPECT_EQ(cache->query_projected_as_of("nodes", {"name"}, o, HLC{1, 0, 0}).error(), gated);
  EXPECT_EQ(cache->query_skip_corrupt_as_of("nodes", o, HLC{1, 0, 0}).error(), gated);
  EXPECT_EQ(counting->queries, before) << "refused without asking the inner store";
}

// ---- eviction by writes ------------------------------------------------------------------

// Evicting a row removes every cached copy of it, whichever question it answered.
TEST_F(CachingRowStoreTest, AWriteEvictsEveryCopyOfTheRow) {
  put(1, std::nullopt, "parent");
  put(2, 1, "child");
  // The child is now held twice, once as the answer for parent 1 and once for id 2. The update
  // names only the id, so dropping just the entry under that key would leave the old name behind
  // the parent lookup.
  ask(parent_is(1));
  ask(id_is(2));
  ASSERT_EQ(cache->entry_count(), 2u);
  ASSERT_EQ(cache->update("nodes", Row{{"name", Value::Text("renamed")}}, id_is(2)), 1u);
  EXPECT_EQ(cache->entry_count(), 0u);
  auto a = ask(parent_is(1));
  EXPECT_TRUE(a.asked_inner);
  EXPECT_EQ(a.names, Names{"renamed"});

  ask(id_is(2));
  // The same in the other direction: both copies were filled again, and the delete finds the row
  // by its parent, yet the copy under its id must go as well.
  ASSERT_EQ(cache->remove("nodes", parent_is(1)), 1u);
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_TRUE(ask(id_is(2)).names.empty());
}

TEST_F(CachingRowStoreTest, AWriteEvictsAnswersItChanges) {
  put(1, std::nullopt, "p1");
  put(2, std::nullopt, "p2");
  put(3, 1, "only child of p1");
  put(4, 2, "child of p2");
  // Two one-row answers are now kept: row 3 for parent 1 and row 4 for parent 2. The writes below
  // touch neither of these rows, only what the two questions should answer.
  EXPECT_EQ(ask(parent_is(1)).names, Names{"only child of p1"});
  EXPECT_EQ(ask(parent_is(2)).names, Names{"child of p2"});

  // A second child: the one-row answer for its parent no longer holds.
  ASSERT_TRUE(cache->insert("nodes", Row{{"id", Value::Uuid(id_of(5))},
                                         {"parent_node_id", Value::Uuid(id_of(1))},
                                         {"name", Value::Text("second")}}));
  // Row 3 itself did not change, so evicting by row id would not be enough: the insert must also
  // drop the answer kept for the new row's parent value.
  EXPECT_EQ(ask(parent_is(1)).names.size(), 2u);

  // Moving a row under p2 changes p2's answer too.
  ASSERT_EQ(cache->update("nodes", Row{{"parent_node_id", Value::Uuid(id_of(2))}}, id_is(5)), 1u);
  EXPECT_EQ(ask(parent_is(2)).names.size(), 2u);
  // Parent 1 is back to one row. Its two-row answer was not kept in between, so this one is read
  // from the store.
  EXPECT_EQ(ask(parent_is(1)).names, Names{"only child of p1"});
}

TEST_F(CachingRowStoreTest, UpsertEvictsTheRowItMergedInto) {
  put(1, std::nullopt, "old");
  EXPECT_EQ(ask(id_is(1)).names, Names{"old"});
  // Merged through another column: the cached copy of the stored row goes all the same.
  ASSERT_TRUE(cache->upsert("nodes", Row{{"name", Value::Text("old")}, {"provenance", Value::Bitmap(1)}}, {"name"}));
  const int before = counting->queries;
  // The query is made directly here because ask() reports names, and this upsert changed only the
  // provenance.
  auto r = cache->query("nodes", QueryOptions::where(id_is(1)));
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ(r->front().at("provenance"), Value::Bitmap(1));
  EXPECT_EQ(counting->queries, before + 1);

  ASSERT_TRUE(cache->upsert("nodes", Row{{"id", Value::Uuid(id_of(1))}, {"name", Value::Text("new")}}, {"id"}));
  EXPECT_EQ(ask(id_is(1)).names, Names{"new"});
}

TEST_F(CachingRowStoreTest, BroadWritesEvictTheirTableOnly) {
  put(1, std::nullopt, "a");
  put(2, std::nullopt, "b");
  // The same id in the second table: evicting by id without looking at the table would lose this
  // entry too.
  put(1, std::nullopt, "x", "other");
  ask(id_is(1));
  ask(id_is(2));
  ask(id_is(1), "other");
  ASSERT_EQ(cache->entry_count(), 3u);

  EXPECT_EQ(cache->remove("nodes", Predicate::eq(c("name"), Value::Text("zzz"))), 0u);
  EXPECT_EQ(cache->entry_count(), 3u) << "deleting nothing evicts nothing";
  EXPECT_EQ(cache->update("nodes", Row{{"provenance", Value::Bitmap(0)}}, Predicate::false_()), 0u);
  EXPECT_EQ(cache->entry_count(), 3u);

  // The predicate is on a text column, so it does not say which ids were hit. All entries of the
  // table go, row 2's included although it still exists: three entries become one, that of
  // "other".
  EXPECT_EQ(cache->remove("nodes", Predicate::eq(c("name"), Value::Text("a"))), 1u);
  EXPECT_EQ(cache->entry_count(), 1u);
  EXPECT_FALSE(ask(id_is(1), "other").asked_inner);
}

TEST_F(CachingRowStoreTest, FailedWritesEvictNothing) {
  put(1, std::nullopt, "a");
  ask(id_is(1));
  // The insert is refused as a duplicate, so the stored row is unchanged and the kept copy still
  // holds.
  auto dup = cache->insert("nodes", Row{{"id", Value::Uuid(id_of(1))}, {"name", Value::Text("dup")}});
  ASSERT_FALSE(dup);
  EXPECT_FALSE(ask(id_is(1)).asked_inner);
  EXPECT_FALSE(cache->update("missing", Row{{"a", Value::Int(1)}}, Predicate::true_()));
  EXPECT_EQ(cache->entry_count(), 1u);
}

TEST_F(CachingRowStoreTest, AReadThatRacesAWriteDoesNotFillTheCache) {
  put(1, std::nullopt, "before");
  // The write lands while the read is on its way with the old row.
  counting->on_query = [&] { ASSERT_EQ(cache->update("nodes", Row{{"name", Value::Text("after")}}, id_is(1)), 1u); };
  EXPECT_EQ(ask(id_is(1)).names, Names{"before"});
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(ask(id_is(1)).names, Names{"after"});
}

TEST_F(CachingRowStoreTest, RollbackForgetsWhatTheTransactionSaw) {
  put(1, std::nullopt, "a");
  ASSERT_TRUE(cache->begin());
  // This read happens inside the transaction, so it may have seen rows that the rollback takes
  // back. The whole cache is dropped, even though nothing was written here.
  ask(id_is(1));
  ASSERT_TRUE(cache->rollback());
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(cache->bytes_in_use(), 0u);
  ask(id_is(1));
  ASSERT_TRUE(cache->commit());
  EXPECT_EQ(cache->entry_count(), 1u) << "a commit keeps the entries";
}

TEST_F(CachingRowStoreTest, AnotherHandlesWritesDoNotReachThisCache) {
  put(1, std::nullopt, "a");
  ask(id_is(1));
  // The write goes under the wrapper, so nothing evicts the entry. Writers that want the readers
  // of a handle to see their changes must write through that same handle.
  ASSERT_EQ(raw->update("nodes", Row{{"name", Value::Text("b")}}, id_is(1)), 1u);
  EXPECT_EQ(ask(id_is(1)).names, Names{"a"}) << "the cache is private to its handle";
}

// Readers and writers on several threads share one wrapper. However they interleave, once
// they are done every answer the cache gives is the store's own.
TEST_F(CachingRowStoreTest, ConcurrentReadsAndWritesLeaveNoStaleAnswer) {
  constexpr std::uint8_t kIds = 12;
  // Parents are 0, 1 and 2 in turn, four rows each. The updates move rows about, so a parent's
  // answer can pass through one row, the size that is kept, and away again.
  for (std::uint8_t i = 1; i <= kIds; ++i) put(i, i % 3, "v0");
  make_cache(RowCacheConfig::make(true, 4000, 2));  // small: the budget evicts as well
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator with a fixed seed, so its choices repeat from run to run
      // while the interleaving does not.
      std::mt19937 rng(t);
      for (int i = 0; i < 400; ++i) {
        const auto id = static_cast<std::uint8_t>(1 + rng() % kIds);
        switch (rng() % 4) {
          case 0:
            (void)cache->update("nodes", Row{{"name", Value::Text("v" + std::to_string(i))}}, id_is(id));
            break;
          case 1:
            (void)cache->update("nodes", Row{{"parent_node_id", Value::Uuid(id_of(rng() % 3))}}, id_is(id));
            break;
          default:
            (void)cache->query("nodes", QueryOptions::where(rng() % 2 ? id_is(id) : parent_is(rng() % 3)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The comparison waits until all threads are joined, since before that a row could change
  // between the two reads. Through the cache a kept entry may answer; raw gives the stored row.
  for (std::uint8_t i = 1; i <= kIds; ++i) {
    EXPECT_EQ(*cache->query("nodes", QueryOptions::where(id_is(i))), *raw->query("nodes", QueryOptions::where(id_is(i))));
  }
  for (std::uint8_t p = 0; p < 3; ++p) {
    const auto q = QueryOptions::where(parent_is(p));
    auto cached = *cache->query("nodes", q);
    auto truth = *raw->query("nodes", q);
    // Only a one-row answer can come from memory, so that one is compared in full. A longer one
    // was read from the store just now, and its size is enough.
    if (truth.size() == 1) EXPECT_EQ(cached, truth) << int(p);
    else EXPECT_EQ(cached.size(), truth.size()) << int(p);
  }
}

// ---- gate and budget ---------------------------------------------------------------------

TEST_F(CachingRowStoreTest, SensitiveRowsAreReadButNotKept) {
  // The ceiling is 1. The first row below has field 32, level 2, and the second field 16, level 1;
  // one is stored as a bitmap and the other as an integer, as both kinds must pass the gate.
  make_cache(RowCacheConfig::make(true, 0, 1));
  ASSERT_TRUE(raw->insert("nodes", Row{{"id", Value::Uuid(id_of(1))},
                                       {"name", Value::Text("secret")},
                                       {"provenance", Value::Bitmap(std::int64_t{32} << 30)}}));
  ASSERT_TRUE(raw->insert("nodes", Row{{"id", Value::Uuid(id_of(2))},
                                       {"name", Value::Text("private")},
                                       {"provenance", Value::Int(std::int64_t{16} << 30)}}));
  EXPECT_EQ(ask(id_is(1)).names, Names{"secret"});
  EXPECT_TRUE(ask(id_is(1)).asked_inner) << "level 2 over the ceiling 1";
  ask(id_is(2));
  EXPECT_FALSE(ask(id_is(2)).asked_inner) << "level 1 under the ceiling 1";
}

TEST_F(CachingRowStoreTest, TheBudgetEvictsTheLeastRecentlyUsed) {
  for (std::uint8_t i = 1; i <= 4; ++i) put(i, std::nullopt, "n");
  // The size is measured on a row read back, since the backend may store more columns than were
  // written. All four rows have names of one length, so 3 * one fits exactly three.
  const std::uint64_t one = cached_row_size(raw->query("nodes", QueryOptions::where(id_is(1)))->front());
  make_cache(RowCacheConfig::make(true, static_cast<std::int64_t>(3 * one), 2));
  ask(id_is(1));
  ask(id_is(2));
  ask(id_is(3));
  EXPECT_EQ(cache->bytes_in_use(), 3 * one);
  EXPECT_FALSE(ask(id_is(1)).asked_inner);  // 1 is now the most recently used; 2 the least
  // From least to most recent the order is now 2, 3, 1, so filling 4 drops 2 and leaves 3, 1, 4.
  // Reading 2 again drops 3 and leaves 1, 4, 2. The last miss, on 3, drops 2, and the total stays
  // at three rows.
  ask(id_is(4));
  EXPECT_EQ(cache->entry_count(), 3u);
  EXPECT_TRUE(ask(id_is(2)).asked_inner) << "the least recently used went first";
  // That read filled 2 again and pushed out 3, the least recently used by then.
  EXPECT_FALSE(ask(id_is(1)).asked_inner);
  EXPECT_FALSE(ask(id_is(4)).asked_inner);
  EXPECT_TRUE(ask(id_is(3)).asked_inner);
  EXPECT_EQ(cache->bytes_in_use(), 3 * one);
}

TEST_F(CachingRowStoreTest, ARowLargerThanTheBudgetIsNotKept) {
  put(1, std::nullopt, "small");
  // The name alone counts 16 + 500 = 516, over the budget of 300 set below, while the small row
  // fits. Evicting others cannot make room for this one.
  ASSERT_TRUE(raw->insert("nodes", Row{{"id", Value::Uuid(id_of(2))}, {"name", Value::Text(std::string(500, 'x'))}}));
  make_cache(RowCacheConfig::make(true, 300, 2));
  ask(id_is(1));
  ASSERT_EQ(cache->entry_count(), 1u);
  ask(id_is(2));
  EXPECT_EQ(cache->entry_count(), 0u) << "filling it empties the cache and keeps nothing";
  EXPECT_EQ(cache->bytes_in_use(), 0u);
  EXPECT_TRUE(ask(id_is(2)).asked_inner);
}

TEST_F(CachingRowStoreTest, NoBudgetMeansNoEviction) {
  // Fifty rows under the default configuration, whose budget is 0. If 0 were taken as a limit of
  // no bytes, nothing would stay and each second read would ask the store again.
  for (std::uint8_t i = 1; i <= 50; ++i) put(i, std::nullopt, "n");
  for (std::uint8_t i = 1; i <= 50; ++i) ask(id_is(i));
  EXPECT_EQ(cache->entry_count(), 50u);
  for (std::uint8_t i = 1; i <= 50; ++i) EXPECT_FALSE(ask(id_is(i)).asked_inner);
}

// ---- corrupt rows ------------------------------------------------------------------------

TEST_F(CachingRowStoreTest, ScansKeepTheInnerStoresRowSkipping) {
  put(1, std::nullopt, "a");
  put(2, std::nullopt, "b");
  counting->corrupt = true;  // the inner store skipped one corrupt row
  // A scan is no point lookup, so it must reach the store's own skipping read. Sending it through
  // query() would turn one bad row into an error for all.
  auto scan = cache->query_skip_corrupt("nodes", QueryOptions::all());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->rows.size(), 2u) << "the good rows survive";
  EXPECT_EQ(scan->skipped, 1u);
  auto projected = cache->query_projected_skip_corrupt("nodes", {"name"}, QueryOptions::all());
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->rows.size(), 2u);
  EXPECT_EQ(projected->rows.front().size(), 1u);

  // Keeping this row would lose the count: the next lookup would answer from memory as if nothing
  // had been skipped.
  auto point = cache->query_skip_corrupt("nodes", QueryOptions::where(id_is(1)));
  ASSERT_TRUE(point);
  EXPECT_EQ(point->skipped, 1u);
  EXPECT_EQ(cache->entry_count(), 0u) << "an answer with a skipped row is not kept";
}

TEST_F(CachingRowStoreTest, APointLookupMeetingACorruptRowFallsBackToEmpty) {
  put(1, std::nullopt, "a");
  counting->corrupt = true;
  // Through query(): the error passes unchanged.
  auto plain = cache->query("nodes", QueryOptions::where(id_is(1)));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is<StorageError::CorruptStoredValue>());

  // A store with no skipping of its own: its skipping reads fail with the same corrupt value error
  // as the plain ones, which leaves the cache to turn that error into an answer.
  class Failing final : public RowStore {
   public:
    Result<WrittenRow> insert(std::string_view, Row) override { return std::unexpected(err()); }
    Result<WrittenRow> upsert(std::string_view, Row, const std::vector<std::string>&) override {
      return std::unexpected(err());
    }
    Result<std::uint64_t> update(std::string_view, Row, const Predicate&) override { return std::unexpected(err()); }
    Result<std::uint64_t> remove(std::string_view, const Predicate&) override { return std::unexpected(err()); }
    Result<std::vector<Row>> query(std::string_view, const QueryOptions&) override { return std::unexpected(err()); }
    Result<std::vector<Row>> query_projected(std::string_view, const std::vector<std::string>&,
                                             const QueryOptions&) override {
      return std::unexpected(err());
    }
    Result<std::uint64_t> count(std::string_view, const std::optional<Predicate>&) override {
      return std::unexpected(err());
    }
    Result<SkippedRows> query_projected_skip_corrupt(std::string_view, const std::vector<std::string>&,
                                                     const QueryOptions&) override {
      return std::unexpected(err());
    }
    Result<SkippedRows> query_skip_corrupt(std::string_view, const QueryOptions&) override {
      return std::unexpected(err());
    }
    Status begin() override { return {}; }
    Status commit() override { return {}; }
    Status rollback() override { return {}; }
    // The stored text holds a double quote, which shows that the warning prints the text as it is,
    // between single quotes and without escapes.
    static StorageError err() { return StorageError::CorruptStoredValue{"nodes", "name", "bad\"text"}; }
  };
  CachingRowStore over_failing(std::make_shared<Failing>(), RowCacheConfig::make(true, 0, 2));
  ::testing::internal::CaptureStderr();
  auto fallback = over_failing.query_skip_corrupt("nodes", QueryOptions::where(id_is(1)));
  auto projected = over_failing.query_projected_skip_corrupt("nodes", {"name"}, QueryOptions::where(id_is(1)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallback && projected);
  EXPECT_TRUE(fallback->rows.empty());
  EXPECT_EQ(fallback->skipped, 1u);
  EXPECT_EQ(projected->skipped, 1u);
  // One warning for each call, in call order. Both calls report skipped = 1 with no rows, so the
  // caller can tell this from a lookup that found nothing.
  EXPECT_EQ(err,
            "[dovizidiriz_odi] WARNING: query_skip_corrupt fallback: at least one corrupt row in 'nodes' "
            "(column='name' stored_text='bad\"text'). Backend does not support row-level skipping; returning empty "
            "result.\n"
            "[dovizidiriz_odi] WARNING: query_projected_skip_corrupt fallback: at least one corrupt row in 'nodes' "
            "(column='name' stored_text='bad\"text'). Backend does not support row-level skipping; returning empty "
            "result.\n");
}

}  // namespace
}  // namespace dovizidiriz_odi
