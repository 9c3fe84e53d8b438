// Memory running out while a batch reaches the store's memory. The allocator of this test
// program fails the n-th allocation of the calling thread once armed, so every allocation of
// that update is made to fail in turn.

#include "DovizidirizOdiTesting/failing_allocator.hpp"
#include "vector_test_support.hpp"

using dovizidiriz_odi::testing_memory::allocations_left;

namespace vector_kit::testing {
namespace {

class MemoryFaults : public ::testing::TestWithParam<BackendKind> {
 protected:
  odi::StorageBackendPtr open_backend(const std::string& name) {
    return GetParam() == BackendKind::InMemory ? open_inmemory() : open_sqlite(dir.path(), name + ".sqlite");
  }
  platform::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Backends, MemoryFaults, ::testing::Values(BackendKind::InMemory, BackendKind::SqliteKeyed),
                         [](const auto& info) { return backend_name(info.param); });

std::vector<VectorKey> sorted(std::vector<VectorKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Whichever allocation of the memory update fails, the batch fails with it and commits nothing,
// the store's lock is not left poisoned, and the next batch goes in with memory following the
// table again: in the drain's deferred mode (the batches of a busy period, indexed at its end)
// and in the immediate one.
TEST_P(MemoryFaults, AnAllocationFailingInABatchsMemoryUpdateLeavesTheStoreUsable) {
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "deferred" : "immediate");
    auto backend = open_backend(deferred ? "deferred" : "immediate");
    auto store = VectorStore::open(backend, VectorStore::sidecar_path(backend));
    if (deferred) {
      ASSERT_TRUE(store->ensure_loaded());
    }
    ASSERT_TRUE(store->insert_batch(std::vector{binary_write("first", 1)}));
    std::vector<VectorKey> committed = {{"first", 0, "m", "v"}};

    long fail_at = 0;
    auto arm = [&] {
      VectorStoreAccess::impl(*store).memory_update_probe = [&](bool inside) { allocations_left = inside ? fail_at : -1; };
    };
    arm();
    int failed = 0;
    for (bool threw = true; threw && fail_at < 10'000; ++fail_at) {
      const std::string item = "batch-" + std::to_string(fail_at);
      const std::vector<VectorWrite> batch = {binary_write(item, 2, "m", "v", 0), binary_write(item, 3, "m", "v", 1)};
      threw = false;
      Status inserted;
      try {
        inserted = store->insert_batch(batch);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      if (!threw) {
        ASSERT_TRUE(inserted) << inserted.error().message();
        committed.push_back({item, 0, "m", "v"});
        committed.push_back({item, 1, "m", "v"});
        continue;
      }
      ++failed;
      SCOPED_TRACE("allocation " + std::to_string(fail_at) + " failed");
      ASSERT_FALSE(VectorStoreAccess::poisoned(*store));
      EXPECT_EQ(count_rows(*backend), committed.size()) << "the failed batch committed nothing";
      // Memory follows the table at the next call: another batch, then the index.
      VectorStoreAccess::impl(*store).memory_update_probe = nullptr;
      const std::string next = "after-" + std::to_string(fail_at);
      ASSERT_TRUE(store->insert_batch(std::vector{binary_write(next, 4)}));
      committed.push_back({next, 0, "m", "v"});
      ASSERT_TRUE(store->rebuild_index());
      if (deferred) {
        ASSERT_TRUE(store->ensure_loaded());
      }
      EXPECT_EQ(sorted(live_keys(*store)), sorted(committed));
      arm();
    }
    VectorStoreAccess::impl(*store).memory_update_probe = nullptr;
    EXPECT_GT(failed, 0) << "the update allocates";
    ASSERT_TRUE(store->rebuild_index());
    EXPECT_EQ(sorted(live_keys(*store)), sorted(committed));
    EXPECT_EQ(sorted(indexed_keys(*store)), sorted(committed));
    // A store opened afresh on the same table finds the same codes.
    auto reopened = VectorStore::open(backend, VectorStore::sidecar_path(backend));
    ASSERT_TRUE(reopened->ensure_loaded());
    EXPECT_EQ(sorted(live_keys(*reopened)), sorted(committed));
  }
}

// Memory running out while the store loads its memory (from the sidecar or the table) or writes
// its sidecar at the end of a busy period: whichever allocation fails, the lock is not left
// poisoned and the next call loads memory again, so the estate's later encode passes go on.
TEST_P(MemoryFaults, AnAllocationFailingWhileLoadingOrPersistingLeavesTheStoreUsable) {
  // The in-memory backend's own state lock is not covered against memory running out here.
  if (GetParam() == BackendKind::InMemory) GTEST_SKIP() << "estates with a sidecar are SQLite ones";
  auto backend = open_backend("load");
  std::vector<VectorKey> committed;
  {
    auto writer = VectorStore::open(backend, VectorStore::sidecar_path(backend));
    for (int i = 0; i < 40; ++i) {
      const std::string item = "row-" + std::to_string(i);
      ASSERT_TRUE(writer->insert_batch(std::vector{binary_write(item, static_cast<std::uint8_t>(i))}));
      committed.push_back({item, 0, "m", "v"});
    }
    ASSERT_TRUE(writer->persist_resident());
  }
  // Arms the calling thread to fail its `fail_at`-th allocation during `step`: whether it threw,
  // or returned an error marked out of memory (a sidecar write's), or neither.
  enum class Outcome { Passed, Threw, Returned };
  auto fails = [](long fail_at, const std::function<Status()>& step) {
    allocations_left = fail_at;
    Outcome out = Outcome::Passed;
    try {
      Status r = step();
      allocations_left = -1;
      if (!r && r.error().out_of_memory()) {
        out = Outcome::Returned;
      } else {
        EXPECT_TRUE(r) << r.error().message();
      }
    } catch (const std::bad_alloc&) {
      out = Outcome::Threw;
    }
    allocations_left = -1;
    return out;
  };
  const auto loaded = [](VectorStore& store) {
    return VectorStoreAccess::with_state(store, [](const VectorStoreState& s) { return s.loaded; });
  };
  struct Case {
    const char* name;
    bool busy_period;  // the failing step is the end-of-busy-period index rebuild and sidecar write
  };
  for (const Case c : {Case{"load", false}, Case{"end of busy period", true}}) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    int kept = 0;
    for (long fail_at = 0; fail_at < 100'000; ++fail_at) {
      auto store = VectorStore::open(backend, VectorStore::sidecar_path(backend));
      if (c.busy_period) {
        ASSERT_TRUE(store->ensure_loaded());
        ASSERT_TRUE(store->insert_batch(std::vector{binary_write("busy", 77)}));
        if (fail_at == 0) committed.push_back({"busy", 0, "m", "v"});
      }
      const Outcome out =
          fails(fail_at, [&] { return c.busy_period ? store->rebuild_index() : store->ensure_loaded(); });
      if (out == Outcome::Passed) break;
      ++failed;
      SCOPED_TRACE("allocation " + std::to_string(fail_at) + " failed");
      ASSERT_FALSE(VectorStoreAccess::poisoned(*store));
      // The sidecar's buffer refused: what is resident stays, to be written later; it is not
      // dropped to be read again whole from the table, which under an address space the
      // process's mappings fill needs blocks as large again, and fails every later pass.
      if (out == Outcome::Returned) {
        ++kept;
        EXPECT_TRUE(loaded(*store));
      }
      ASSERT_TRUE(store->ensure_loaded());
      ASSERT_TRUE(store->rebuild_index());
      EXPECT_EQ(sorted(live_keys(*store)), sorted(committed));
      EXPECT_EQ(sorted(indexed_keys(*store)), sorted(committed));
    }
    EXPECT_GT(failed, 0) << "the step allocates";
    if (c.busy_period) {
      EXPECT_GT(kept, 0) << "the sidecar write allocates";
    }
  }
}

}  // namespace
}  // namespace vector_kit::testing
