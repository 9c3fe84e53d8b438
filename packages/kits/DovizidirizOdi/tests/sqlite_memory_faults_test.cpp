// Memory running out while a statement holds the SQLite backend's connection lock. The allocator
// of this test program fails the n-th allocation of the calling thread once armed, so each
// allocation of an operation is made to fail in turn; a fill that throws stands for memory
// running out half-way through a streamed write, which opens a transaction of its own.
#include <functional>
#include <set>
#include <thread>

#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdiTesting/failing_allocator.hpp"
#include "observer.hpp"
#include "sqlite_test_support.hpp"

using dovizidiriz_odi::testing_memory::allocations_left;

namespace dovizidiriz_odi::testing_sqlite {
namespace {

KitSchema payload_schema() {
  TableDef payloads;
  payloads.name = "payloads";
  payloads.columns = {ColumnDef::of("k", ColumnType::Text), ColumnDef::of("payload", ColumnType::Blob)};
  payloads.primary_key = {"k"};
  KitSchema s;
  s.kit_id = "MemoryFaults";
  s.tables = {payloads};
  s.version = 1;
  return s;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// True when another connection can take the file's write lock at once: nothing of the backend's
// connection is left inside a transaction.
bool writable_elsewhere(const fs::path& file) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            open_keyed_connection(db, file.string()).has_value() &&
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) ok = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Whichever allocation of an operation fails under the connection lock, the operation fails
// with it, the lock is not left poisoned, no transaction stays open on the connection or holds
// the file's write lock, and what was committed before is all that is stored. Before, the first
// failure poisoned the lock and every later statement of the backend threw "lock poisoned".
TEST(SqliteMemoryFaults, AnAllocationFailingUnderTheConnectionLockLeavesItUsable) {
  TempDir dir;
  const fs::path file = dir.path() / "faults.sqlite";
  auto backend = open_or_die(file.string());
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->apply_schema(payload_schema()));
  auto blobs = backend->blob_store();
  const std::set<std::string> committed = {"a", "b", "c"};
  for (const auto& k : committed) ASSERT_TRUE(blobs->put(k, bytes_of("value of " + k)));

  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a read of every key", [&] { (void)blobs->keys(); }},
      {"a read of one value", [&] { (void)blobs->get("b"); }},
      {"a transaction of writes", [&] {
         (void)backend->with_transaction([&](StorageView& view) -> Status {
           auto inside = view.blob_store();
           for (const char* k : {"x1", "x2", "x3"}) {
             if (auto r = inside->put(k, bytes_of(k)); !r) return r;
           }
           return {};
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    bool threw = true;
    for (long fail_at = 0; threw && fail_at < 5000; ++fail_at) {
      threw = false;
      allocations_left = fail_at;
      try {
        c.run();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      allocations_left = -1;
      if (!threw) break;
      ++failed;
      std::vector<std::string> keys;
      try {
        auto k = blobs->keys();
        ASSERT_TRUE(k) << "after allocation " << fail_at << ": " << k.error().message();
        keys = *k;
      } catch (const std::exception& e) {
        FAIL() << "after allocation " << fail_at << " failed: " << e.what();
      }
      EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), committed) << "after allocation " << fail_at;
      EXPECT_TRUE(with_raw(*backend, [](sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }))
          << "a transaction is left open after allocation " << fail_at;
      EXPECT_TRUE(writable_elsewhere(file)) << "after allocation " << fail_at;
    }
    EXPECT_GT(failed, 0) << "no allocation was made";
    EXPECT_FALSE(threw) << "still failing after 5000 allocations";
    for (const char* k : {"x1", "x2", "x3"}) ASSERT_TRUE(blobs->remove(k));
  }
}

// Memory running out half-way through a streamed write, which begins its own transaction under
// the connection lock: the transaction is rolled back before the lock is released, so the write
// leaves nothing behind and the next statement of another thread does not join it.
TEST(SqliteMemoryFaults, AStreamedWriteThatThrowsRollsBackItsOwnTransaction) {
  TempDir dir;
  const fs::path file = dir.path() / "streamed.sqlite";
  auto backend = open_or_die(file.string());
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->apply_schema(payload_schema()));
  auto rows = backend->row_store();
  const Bytes half(1 << 16, 0x5A);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Row row{{"k", Value::Text("doc")}};
    const StreamedBlob blob{"payload", 2 * half.size(), [&](BlobPieceWriter& w) -> Status {
                              if (auto r = w.write(half); !r) return r;
                              throw std::bad_alloc();
                            }};
    bool threw = false;
    try {
      (void)rows->upsert_streamed("payloads", row, {"k"}, blob);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    ASSERT_TRUE(threw);
    std::optional<std::uint64_t> stored;
    std::thread other([&] {
      try {
        auto n = rows->count("payloads", std::nullopt);
        if (n) stored = *n;
      } catch (const std::exception&) {
      }
    });
    other.join();
    EXPECT_EQ(stored, std::optional<std::uint64_t>(0)) << "another thread's statement finds the lock usable";
    EXPECT_TRUE(with_raw(*backend, [](sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }));
    EXPECT_TRUE(writable_elsewhere(file));
  }
  // And a good write goes through afterwards.
  ASSERT_TRUE(rows->upsert_streamed("payloads", Row{{"k", Value::Text("doc")}}, {"k"},
                                    StreamedBlob{"payload", half.size(), [&](BlobPieceWriter& w) { return w.write(half); }}));
  EXPECT_EQ(rows->count("payloads", std::nullopt).value_or(0), 1u);
}

// Change notices while memory runs out: a subscription or a notice whose copy fails throws,
// and the lists' locks stay usable with every live subscriber still in them.
TEST(SqliteMemoryFaults, NoticeListsStayUsableWhenMemoryRunsOut) {
  const auto poisonings = platform::lock_poisonings();
  ObserverHub hub;
  BlobNoticeList blobs;
  const std::string table(40, 't');  // long enough that every copy of a notice allocates
  auto rows = hub.subscribe(table, {ChangeKind::Insert});
  auto puts = blobs.register_receiver();
  const ChangeEvent row_event{table, std::nullopt, ChangeKind::Insert, std::nullopt, std::nullopt};
  const BlobChangeEvent blob_event{std::string(40, 'k'), Bytes(100, 1), BlobChangeKind::Put};
  // A subscriber gone before the notice: the notice removes it.
  (void)hub.subscribe(table, {ChangeKind::Insert});
  (void)blobs.register_receiver();
  std::size_t sent = 0;
  int failed = 0;
  for (long fail_at = 0; fail_at < 10'000; ++fail_at) {
    allocations_left = fail_at;
    bool threw = false;
    try {
      auto kept_rows = hub.subscribe(table, {ChangeKind::Insert});
      auto kept_puts = blobs.register_receiver();
      hub.publish(row_event);
      blobs.broadcast(blob_event);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocations_left = -1;
    if (!threw) break;
    ++failed;
    ASSERT_NO_THROW(hub.publish(row_event)) << "allocation " << fail_at;
    ASSERT_NO_THROW(blobs.broadcast(blob_event)) << "allocation " << fail_at;
    ++sent;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(platform::lock_poisonings(), poisonings);
  hub.publish(row_event);
  blobs.broadcast(blob_event);
  sent += 2;  // the loop's last round and this one
  // The first subscribers received every notice sent without a failure, once each at least.
  std::size_t got_rows = 0;
  while (rows.try_recv()) ++got_rows;
  std::size_t got_puts = 0;
  while (puts.try_recv()) ++got_puts;
  EXPECT_GE(got_rows, sent);
  EXPECT_GE(got_puts, sent);
  EXPECT_EQ(hub.subscription_count(), 1u);
  EXPECT_EQ(blobs.size(), 1u);
}

}  // namespace
}  // namespace dovizidiriz_odi::testing_sqlite
