// The vector store over both backends (in memory, keyed SQLite), chosen at run time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "RaravuvudirLib/global.hpp"
#include "RaravuvudirLibTesting/capturing_sink.hpp"
#include "vector_test_support.hpp"

namespace vector_kit::testing {
namespace {

namespace fs = std::filesystem;

// Where the two backends answer differently by design.
struct Differences {
  bool has_sidecar;               // a SQLite estate mirrors its codes in a file
  bool unique_group_enforced;     // the in-memory backend checks no unique group
};
// The tests ask for these properties instead of the backend kind, so a difference between the
// backends is stated in one place.
Differences differences(BackendKind k) {
  return k == BackendKind::InMemory ? Differences{false, false} : Differences{true, true};
}

// Each TEST_P below runs once per backend against a fresh directory and an empty table. Stores
// opened in a test share the table but have their own memory, so opening a second one shows what
// survives outside the first.
class VectorStoreTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override { backend = reopen_backend(); }
  // SQLite gets a new connection to the same database. The in-memory backend is its own data, so
  // the existing object is handed back; a new one would be empty. The null check serves the first
  // call, from SetUp.
  odi::StorageBackendPtr reopen_backend() {
    if (GetParam() == BackendKind::InMemory) return backend ? backend : open_inmemory();
    return open_sqlite(dir.path());
  }
  // Without an argument the store shares the fixture's backend; pass reopen_backend() to read
  // through a separate connection. The sidecar path is empty for the in-memory backend, and such a
  // store works without a file.
  std::shared_ptr<VectorStore> open_store(odi::StorageBackendPtr b = nullptr) {
    if (!b) b = backend;
    return VectorStore::open(b, VectorStore::sidecar_path(b));
  }
  Differences diff() const { return differences(GetParam()); }
  fs::path sidecar() const { return dir.path() / "estate.vectors.vec"; }

  // Declared before backend so that it is destroyed after it: the fixture's hold on the database
  // ends before its directory goes away.
  platform::TempDir dir;
  odi::StorageBackendPtr backend;
};

// GoogleTest accepts just letters, digits and underscores in parameter names, so backend_name has
// to keep to those.
std::string param_name(const ::testing::TestParamInfo<BackendKind>& info) { return backend_name(info.param); }
INSTANTIATE_TEST_SUITE_P(Backends, VectorStoreTest, ::testing::Values(BackendKind::InMemory, BackendKind::SqliteKeyed),
                         param_name);

struct Flags {
  bool loaded, deferred, stale;
  friend bool operator==(const Flags&, const Flags&) = default;
  // Lets a failed comparison print the three flags by name instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& o, const Flags& f) {
    return o << "{loaded=" << f.loaded << " deferred=" << f.deferred << " stale=" << f.stale << "}";
  }
};
// Copies the flags out while the state is locked, so that the comparison itself runs without the
// lock.
Flags flags(VectorStore& s) {
  return VectorStoreAccess::with_state(
      s, [](VectorStoreState& st) { return Flags{st.loaded, st.deferred_indexing, st.index_stale}; });
}

// Follows one store through a chain of operations. ensure_loaded switches deferred indexing on;
// rebuild_index, replace_model_vectors and destroy_all_vectors switch it off. The index goes stale
// when a Binary batch arrives while indexing is deferred; a Float32 batch leaves it as it is,
// since its rows never reach the indexes.
TEST_P(VectorStoreTest, FlagsMoveAsEachOperationSays) {
  auto store = open_store();
  const std::vector<VectorWrite> code = {binary_write("a", 1)};
  const std::vector<VectorWrite> floats = {float_write("a", {1.0f})};
  const std::vector<VectorWrite> replacement = {binary_write("b", 2)};
  const struct {
    const char* step;
    std::function<Status()> op;
    Flags after;
  } steps[] = {
      {"open", [] { return Status{}; }, {false, false, false}},
      {"ensure_loaded", [&] { return store->ensure_loaded(); }, {true, true, false}},
      {"float_batch_deferred", [&] { return store->insert_batch(floats); }, {true, true, false}},
      {"binary_batch_deferred", [&] { return store->insert_batch(code); }, {true, true, true}},
      {"ensure_loaded_again", [&] { return store->ensure_loaded(); }, {true, true, true}},
      {"rebuild_index", [&] { return store->rebuild_index(); }, {true, false, false}},
      {"binary_batch_immediate", [&] { return store->insert_batch(code); }, {true, false, false}},
      {"ensure_loaded_3", [&] { return store->ensure_loaded(); }, {true, true, false}},
      {"binary_batch_deferred_2", [&] { return store->insert_batch(code); }, {true, true, true}},
      {"replace_after_rebuild", [&] { return store->replace_model_vectors("m", replacement); }, {true, false, false}},
      {"ensure_loaded_4", [&] { return store->ensure_loaded(); }, {true, true, false}},
      {"destroy", [&] { return store->destroy_all_vectors(); }, {true, false, false}},
  };
  // The order of the steps is part of the test, as each one starts from the flags the previous one
  // left. Loading again, for instance, must keep stale=true, because it does not rebuild.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_TRUE(s.op().has_value());
    EXPECT_EQ(flags(*store), s.after);
  }
}

// Validation covers the whole batch before the first row is written. The offending write sits
// behind a good one, so checking row by row while writing would leave "first" in the table.
TEST_P(VectorStoreTest, RefusalsComeBeforeAnyWrite) {
  auto store = open_store();
  VectorWrite int8 = binary_write("second", 2);
  // Just the kind is changed; the payload stays a valid 32-byte code, so the refusal can come from
  // nothing but the kind.
  int8.payload.kind = VectorKind::Int8;
  const std::vector<VectorWrite> batch = {binary_write("first", 1), int8, binary_write("third", 3)};
  EXPECT_EQ(store->insert_batch(batch).error(),
            VectorError::int8_policy_undefined("int8 writes are rejected: quantization policy is unspecified. Offending "
                                               "item: second. Use Float32 or the Binary Dededi lane. See VECTORKIT_SPEC §I-4a."));
  EXPECT_EQ(store->replace_model_vectors("m", batch).error(),
            VectorError::int8_policy_undefined(
                "int8 writes are rejected: quantization policy is unspecified. Offending item: second. See VECTORKIT_SPEC §I-4a."));
  VectorWrite short_code = binary_write("short", 4);
  short_code.payload.bytes.resize(31);
  const std::vector<VectorWrite> bad = {binary_write("first", 1), short_code};
  EXPECT_EQ(store->insert_batch(bad).error(),
            VectorError::invalid_payload("VectorStore: Binary payload of item short must be 32 bytes, got 31"));
  // Zero after three refused calls, replace_model_vectors included.
  EXPECT_EQ(count_rows(*backend), 0u);
  // An empty batch succeeds and leaves no trace, neither a row nor a file.
  ASSERT_TRUE(store->insert_batch(std::vector<VectorWrite>{}).has_value());
  EXPECT_EQ(count_rows(*backend), 0u);
  EXPECT_FALSE(fs::exists(sidecar()));
}

// Rows written before short codes were refused: loading skips them instead of failing.
TEST_P(VectorStoreTest, LoadingSkipsStoredBinaryRowsOfAnotherLength) {
  auto good = binary_write("good", 1);
  auto bad = binary_write("bad", 2);
  bad.payload.bytes.resize(31);
  // The rows go straight into the table through the row store, because insert_batch would refuse
  // the 31-byte payload.
  for (const auto* w : {&good, &bad}) {
    odi::Row r;
    r["id"] = odi::Value::Uuid(uuid::Uuid::new_v4());
    r["item_id"] = odi::Value::Text(w->item_id);
    r["vector_index"] = odi::Value::Int(0);
    r["model_id"] = odi::Value::Text(w->model_id);
    r["model_version"] = odi::Value::Text(w->model_version);
    r["kind"] = odi::Value::Int(0);
    // 256 bits are 32 bytes. The short row claims the same dim, so it is the payload's actual
    // length that gets it skipped.
    r["dim"] = odi::Value::Int(256);
    r["payload"] = odi::Value::Blob(w->payload.bytes);
    r["scale"] = odi::Value::Null();
    r["filed_at"] = odi::Value::Timestamp(0);
    ASSERT_TRUE(backend->row_store()->insert("vectors", r).has_value());
  }
  auto store = open_store();
  ASSERT_TRUE(store->ensure_loaded().has_value());
  EXPECT_EQ(live_keys(*store), (std::vector<VectorKey>{{"good", 0, "m", "v"}}));
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("next", 3)}).has_value());
  ASSERT_TRUE(store->rebuild_index().has_value());
  // "good" and "next": the skipped row stays out of the indexes too, and does not stop later
  // writes or the rebuild.
  EXPECT_EQ(indexed_keys(*store).size(), 2u);
}

// Writing a key again replaces its row and its code. Item, index and model decide whether it is
// the same key, so six writes here leave three rows, and table, resident arrays and indexes must
// agree on them.
TEST_P(VectorStoreTest, OneLiveCodePerTableRow) {
  auto store = open_store();
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("a", 1), binary_write("b", 2)}).has_value());
  // The same key again, a rewrite under another version, and a key twice in one batch.
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("a", 3)}).has_value());
  // The version differs but the identity does not: the row of "b" is updated to v2 and its code
  // under v must go.
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("b", 4, "m", "v2")}).has_value());
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("c", 5), binary_write("c", 6)}).has_value());
  EXPECT_EQ(count_rows(*backend), 3u);
  const std::vector<VectorKey> want = {{"a", 0, "m", "v"}, {"b", 0, "m", "v2"}, {"c", 0, "m", "v"}};
  auto live = live_keys(*store);
  // Sorted because a rewritten key may move to another slot; which keys are live matters here, not
  // their order.
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, want);
  auto indexed = indexed_keys(*store);
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, want);
  // The table keeps the later write's values.
  auto rows = backend->row_store()->query("vectors", odi::QueryOptions::where(odi::Predicate::eq(
                                                         odi::ColumnRef("vectors", "item_id"), odi::Value::Text("c"))));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto c6 = code_of(6);
  // Of the two "c" writes in one batch the second wins, so the payload is the code of seed 6, not
  // 5.
  EXPECT_EQ(*rows->front().at("payload").as_blob(), std::vector<std::uint8_t>(c6.begin(), c6.end()));
  // A fresh store loaded from the table (or the sidecar) holds the same.
  auto again = open_store();
  ASSERT_TRUE(again->ensure_loaded().has_value());
  live = live_keys(*again);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, want);
}

// Float32 rows have no resident code. The batch therefore leaves the live keys empty and the index
// not stale, even though indexing is deferred.
TEST_P(VectorStoreTest, FloatBatchesStayInTheTableOnly) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_loaded().has_value());
  ASSERT_TRUE(store->insert_batch(std::vector{float_write("a", {1.0f, 2.0f})}).has_value());
  EXPECT_EQ(count_rows(*backend), 1u);
  EXPECT_TRUE(live_keys(*store).empty());
  EXPECT_EQ(flags(*store), (Flags{true, true, false}));
}

TEST_P(VectorStoreTest, DeferredWritesReachTheIndexesAtRebuild) {
  auto store = open_store();
  // Puts the store into deferred mode; on a store that has not been loaded, the batches would not
  // be held back this way.
  ASSERT_TRUE(store->ensure_loaded().has_value());
  for (int b = 0; b < 3; ++b)
    ASSERT_TRUE(store->insert_batch(std::vector{binary_write("i" + std::to_string(b), static_cast<std::uint8_t>(b))}).has_value());
  // The three batches are accepted but not searchable through the indexes until the rebuild.
  EXPECT_TRUE(indexed_keys(*store).empty());
  ASSERT_TRUE(store->rebuild_index().has_value());
  EXPECT_EQ(indexed_keys(*store).size(), 3u);
  // Nothing written since: the indexes are left alone.
  auto source = VectorStoreAccess::with_state(*store, [](VectorStoreState& s) { return s.mih_index.source(); });
  ASSERT_TRUE(store->rebuild_index().has_value());
  EXPECT_EQ(source, VectorStoreAccess::with_state(*store, [](VectorStoreState& s) { return s.mih_index.source(); }));
  if (diff().has_sidecar) {
    // The end of the busy period leaves the file current: a new store takes it as it is.
    auto reopened = open_store(reopen_backend());
    ASSERT_TRUE(reopened->ensure_loaded().has_value());
    // The counter belongs to the new store, so 0 means that it accepted the file on disk and did
    // not have to rebuild it from the table.
    EXPECT_EQ(VectorStoreAccess::with_state(*reopened, [](VectorStoreState& s) { return s.arrays.files_written(); }), 0u);
    EXPECT_EQ(live_keys(*reopened).size(), 3u);
  }
}

// Replacing drops the rows of one model and writes the new ones as a single step. Other models
// keep theirs.
TEST_P(VectorStoreTest, ReplaceModelVectors) {
  auto store = open_store();
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("a", 1), binary_write("b", 2), binary_write("x", 3, "other"),
                                              float_write("a", {1.0f})})
                  .has_value());
  ASSERT_TRUE(store->replace_model_vectors("m", std::vector{binary_write("c", 4, "m", "v9")}).has_value());
  // Just "c" and "x" remain: "a" and "b" are gone, and so is the Float32 row.
  EXPECT_EQ(count_rows(*backend), 2u);
  auto live = live_keys(*store);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<VectorKey>{{"c", 0, "m", "v9"}, {"x", 0, "other", "v"}}));

  // insert_batch accepts a key twice and keeps the later write, but replace_model_vectors inserts
  // plainly, so here the repeat meets the unique constraint where the backend has one.
  const std::vector<VectorWrite> twice = {binary_write("d", 5), binary_write("d", 6)};
  auto r = store->replace_model_vectors("m", twice);
  if (diff().unique_group_enforced) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VectorError::store_unavailable("duplicate key in vectors: (unique constraint)"));
    // The row of "c" is still there, so the deletion that preceded the failed insert was rolled
    // back with it.
    EXPECT_EQ(count_rows(*backend, odi::Predicate::eq(odi::ColumnRef("vectors", "item_id"), odi::Value::Text("c"))), 1u);
  } else {
    EXPECT_TRUE(r.has_value());
  }
}

// Destroying is tried first on a store that is empty and was never loaded, then on one with rows.
// Even the first call writes a sidecar where there is one.
TEST_P(VectorStoreTest, DestroyEmptiesTableMemoryAndSidecar) {
  auto store = open_store();
  ASSERT_TRUE(store->destroy_all_vectors().has_value());
  if (diff().has_sidecar) {
    auto file = read_bytes(sidecar());
    // 27 bytes are the header and a partition count of 0, as for any file without slots.
    EXPECT_EQ(file.size(), 27u + 24u);  // empty arrays and the generation trailer
  }
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("a", 1), float_write("a", {1.0f})}).has_value());
  ASSERT_TRUE(store->destroy_all_vectors().has_value());
  EXPECT_EQ(count_rows(*backend), 0u);
  EXPECT_TRUE(live_keys(*store).empty());
  EXPECT_TRUE(indexed_keys(*store).empty());
  // A fresh store has none of the first one's memory, so codes left behind in the table or the
  // sidecar would show up here.
  auto again = open_store();
  ASSERT_TRUE(again->ensure_loaded().has_value());
  EXPECT_TRUE(live_keys(*again).empty());
}

// A caller's transaction that rolls back takes its rows away; memory (and any later sidecar)
// must not keep their codes.
TEST_P(VectorStoreTest, CallerRollbackLeavesNoPhantomCodes) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_loaded().has_value());
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("kept", 1)}).has_value());
  auto rolled = backend->with_transaction([&](odi::StorageView&) -> odi::Status {
    // The batch adds one key and rewrites another, so the rollback has to remove a code and also
    // bring back "kept". EXPECT is used because a fatal assertion returns void, which a lambda
    // returning Status cannot do.
    EXPECT_TRUE(store->insert_batch(std::vector{binary_write("phantom", 2), binary_write("kept", 3)}).has_value());
    // An error returned from the callback is what makes with_transaction roll back.
    return std::unexpected(odi::StorageError::backend("caller gives up"));
  });
  ASSERT_FALSE(rolled.has_value());
  EXPECT_EQ(count_rows(*backend), 1u);
  // The next call notices and follows the table.
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("next", 4)}).has_value());
  ASSERT_TRUE(store->rebuild_index().has_value());
  auto live = live_keys(*store);
  std::sort(live.begin(), live.end());
  const std::vector<VectorKey> want = {{"kept", 0, "m", "v"}, {"next", 0, "m", "v"}};
  EXPECT_EQ(live, want);
  EXPECT_EQ(indexed_keys(*store).size(), 2u);
  // Checks the sidecar as well: with SQLite this store starts from the file and a new connection,
  // and must not find "phantom" there.
  auto reopened = open_store(reopen_backend());
  ASSERT_TRUE(reopened->ensure_loaded().has_value());
  live = live_keys(*reopened);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, want);
}

// Another thread inside a transaction makes table statements wait; the store must never
// wait for the table while holding its mutex, or that thread's insert_batch never gets it.
TEST_P(VectorStoreTest, NoDeadlockWithAnotherThreadsTransaction) {
  auto store = open_store();
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("a", 1)}).has_value());
  auto fresh = open_store();  // not loaded yet: its first load reads the table
  // Orders the two threads: the loader is started after the transaction has begun, so its read of
  // the table has something to wait for.
  std::promise<void> inside;
  std::future<Status> loader;
  auto tx = std::async(std::launch::async, [&] {
    return backend->with_transaction([&](odi::StorageView&) -> odi::Status {
      inside.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loader is waiting on the table now
      EXPECT_TRUE(fresh->insert_batch(std::vector{binary_write("b", 2)}).has_value());
      return {};
    });
  });
  inside.get_future().wait();
  loader = std::async(std::launch::async, [&] { return fresh->ensure_loaded(); });
  // The time limit turns a deadlock into a reported failure instead of an endless wait in get().
  ASSERT_EQ(tx.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlock";
  ASSERT_EQ(loader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(tx.get().has_value());
  EXPECT_TRUE(loader.get().has_value());
  // The load and the insert ran side by side on the same store; after the rebuild, "a" from the
  // table and "b" from the transaction must both be live, each once.
  ASSERT_TRUE(fresh->rebuild_index().has_value());
  auto live = live_keys(*fresh);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<VectorKey>{{"a", 0, "m", "v"}, {"b", 0, "m", "v"}}));
}

// An exception thrown while the state is locked may leave it half changed, so the store refuses
// its resident state from then on. No later call clears this.
TEST_P(VectorStoreTest, PoisonedMutexIsReportedByEveryOperation) {
  auto store = open_store();
  EXPECT_THROW(VectorStoreAccess::with_state(*store, [](VectorStoreState&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const auto poisoned = VectorError::store_unavailable("VectorStore: index mutex poisoned");
  const std::vector<VectorWrite> one = {binary_write("a", 1)};
  // The rows are written to the table before the resident state is touched, so this call reports
  // an error although its row is stored.
  EXPECT_EQ(store->insert_batch(one).error(), poisoned);
  EXPECT_EQ(count_rows(*backend), 1u);  // the rows stay written
  EXPECT_EQ(store->ensure_loaded().error(), poisoned);
  EXPECT_EQ(store->rebuild_index().error(), poisoned);
  EXPECT_EQ(store->replace_model_vectors("m", one).error(), poisoned);
  EXPECT_EQ(store->persist_resident().error(), poisoned);
  // Destroy alone goes through: the rows are wiped, the resident state stays refused.
  EXPECT_TRUE(store->destroy_all_vectors().has_value());
  EXPECT_EQ(count_rows(*backend), 0u);
  EXPECT_EQ(store->ensure_loaded().error(), poisoned);
}

using raravuvudir_lib::test_support::CapturingSink;

// Four batches give two samples: the empty batch and the refused Int8 batch record none, while
// Float32 and Binary batches both count.
TEST_P(VectorStoreTest, LatencySampleForEveryAcceptedBatch) {
  auto sink = std::make_shared<CapturingSink>();
  // The sink is global to the process, so the previous one is kept and put back.
  auto previous = raravuvudir_lib::install_sink(sink, true);
  auto store = open_store();
  ASSERT_TRUE(store->insert_batch(std::vector<VectorWrite>{}).has_value());
  ASSERT_TRUE(store->insert_batch(std::vector{float_write("a", {1.0f}), float_write("b", {2.0f})}).has_value());
  ASSERT_TRUE(store->insert_batch(std::vector{binary_write("a", 1)}).has_value());
  VectorWrite int8 = binary_write("x", 1);
  int8.payload.kind = VectorKind::Int8;
  EXPECT_FALSE(store->insert_batch(std::vector{int8}).has_value());
  // Put back before the samples are checked, as a fatal assertion there would otherwise leave this
  // sink installed for the tests that follow.
  raravuvudir_lib::install_sink(previous, false);
  ASSERT_EQ(sink->samples.size(), 2u);
  EXPECT_EQ(sink->samples[0].name, "vectorkit.index.batch_insert_latency_ms");
  EXPECT_EQ(sink->samples[0].tags.at("kit"), "VectorKit");
  // Counts the writes in the batch; tag values are strings.
  EXPECT_EQ(sink->samples[0].tags.at("batch_size"), "2");
  EXPECT_EQ(sink->samples[1].tags.at("batch_size"), "1");
  EXPECT_GE(sink->samples[0].value, 0.0);
  // The bound fits wall-clock seconds since the Unix epoch and rules out a clock that counts from
  // the start of the process.
  EXPECT_GT(sink->samples[0].timestamp, 1.6e9);
}

// Without a sidecar, deferred Binary writes wait in memory until more than 50000 pile up.
// (A ":memory:" SQLite database: the in-memory backend's upsert scans its table, which would
// make 53,248 upserts take minutes.)
TEST(VectorStorePending, FoldsAtTheThirteenthBatchOf4096) {
  odi::BackendConfiguration config;
  config.backend = odi::SqliteBackendKind{":memory:", 5.0};
  config.instance_id = uuid::Uuid::new_v4();
  odi::StorageBackendPtr backend = *odi::SqliteStorage::make(config);
  ASSERT_TRUE(backend->apply_schema(VectorStore::table_def()).has_value());
  // The test depends on this: a database in memory has no place for a sidecar, so the pending rows
  // are the ones being measured.
  ASSERT_FALSE(VectorStore::sidecar_path(backend).has_value());
  auto store = VectorStore::open(backend, std::nullopt);
  ASSERT_TRUE(store->ensure_loaded().has_value());
  std::vector<VectorWrite> batch(4096);
  // The limit falls between two batches: 12 * 4096 = 49152 stays below 50000, 13 * 4096 = 53248
  // passes it.
  for (int b = 1; b <= 13; ++b) {
    // Batch and position make each key unique, so no write replaces another and the pending count
    // equals the rows written. The seed wraps at 256, which merely repeats codes.
    for (int i = 0; i < 4096; ++i) batch[i] = binary_write(std::to_string(b) + "/" + std::to_string(i), static_cast<std::uint8_t>(i));
    // One transaction per batch spares SQLite a commit for each of the 4096 rows. The state is
    // read after it has ended.
    ASSERT_TRUE(backend->with_transaction([&](odi::StorageView&) -> odi::Status {
      EXPECT_TRUE(store->insert_batch(batch).has_value());
      return {};
    }).has_value());
    const auto [pending, indexed] = VectorStoreAccess::with_state(*store, [](VectorStoreState& s) {
      return std::pair{s.pending_rows.size(), s.brute_force_index.live_count()};
    });
    if (b < 13) {
      EXPECT_EQ(pending, 4096u * b) << "batch " << b;
      EXPECT_EQ(indexed, 0u) << "batch " << b;
    } else {
      EXPECT_EQ(pending, 0u);
      // All 13 batches reach the index in one fold, without a call to rebuild_index.
      EXPECT_EQ(indexed, 53248u);
    }
  }
}

TEST(VectorStorePaths, SidecarBesideTheDatabase) {
  platform::TempDir dir;
  const struct {
    const char* db;
    const char* sidecar;  // empty: none
  } cases[] = {
      {"b.sqlite", "b.vectors.vec"},
      {"b", "b.vectors.vec"},
      {"0b7c.v1.sqlite", "0b7c.v1.vectors.vec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto b = open_sqlite(dir.path(), c.db);
    EXPECT_EQ(VectorStore::sidecar_path(b), dir.path() / c.sidecar);
  }
  EXPECT_FALSE(VectorStore::sidecar_path(open_inmemory()).has_value());
  odi::BackendConfiguration mem;
  mem.backend = odi::SqliteBackendKind{":memory:", 5.0};
  mem.instance_id = uuid::Uuid::new_v4();
  // Being SQLite is not enough to get a sidecar: with ":memory:" there is no database file to put
  // one beside.
  odi::StorageBackendPtr memory = *odi::SqliteStorage::make(mem);
  EXPECT_FALSE(VectorStore::sidecar_path(memory).has_value());
}

}  // namespace
}  // namespace vector_kit::testing
