// Batches written at once without a caller transaction, by threads sharing one store and by
// stores sharing one estate file: memory, the sidecar and every later opening serve the code
// the table holds.
#include <barrier>
#include <map>
#include <thread>

#include "vector_test_support.hpp"

namespace vector_kit::testing {
namespace {

constexpr int kItems = 200;
constexpr int kWriters = 4;
constexpr int kBatchesEach = 10;

// Every writer rewrites the same items, each batch with codes no other batch uses.
std::vector<VectorWrite> batch(int writer, int round) {
  std::vector<VectorWrite> w;
  for (int i = 0; i < kItems; ++i) {
    w.push_back(binary_write("item" + std::to_string(i), 0));
    w.back().payload.bytes[0] = static_cast<std::uint8_t>(writer);
    w.back().payload.bytes[1] = static_cast<std::uint8_t>(round);
    w.back().payload.bytes[2] = static_cast<std::uint8_t>(i);
  }
  return w;
}

std::map<std::string, std::vector<std::uint8_t>> table_codes(odi::StorageBackend& backend) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  auto rows = backend.row_store()->query("vectors", odi::QueryOptions::all());
  EXPECT_TRUE(rows.has_value());
  for (const auto& r : rows.value_or(std::vector<odi::Row>{})) out[*r.at("item_id").as_text()] = *r.at("payload").as_blob();
  return out;
}

std::map<std::string, std::vector<std::uint8_t>> memory_codes(VectorStore& store) {
  return VectorStoreAccess::with_state(store, [](VectorStoreState& s) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    const auto& a = s.arrays.arrays();
    for (std::size_t i = 0; i < a.slot_count; ++i) {
      if (!a.is_live(i)) continue;
      auto code = a.slot(i);
      EXPECT_FALSE(out.contains(std::string(a.keys[i].item_id))) << "two live codes for " << a.keys[i].item_id;
      out[std::string(a.keys[i].item_id)] = std::vector<std::uint8_t>(code.begin(), code.end());
    }
    return out;
  });
}

// Each writer thread runs its batches through the store it is given, all starting together.
void run_writers(const std::vector<std::shared_ptr<VectorStore>>& stores) {
  std::barrier start(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      VectorStore& store = *stores[static_cast<std::size_t>(t) % stores.size()];
      start.arrive_and_wait();
      for (int round = 0; round < kBatchesEach; ++round) {
        auto w = batch(t, round);
        auto r = store.insert_batch(w);
        EXPECT_TRUE(r.has_value()) << r.error().debug();
      }
    });
  }
  for (auto& th : threads) th.join();
}

struct Shape {
  const char* name;
  int stores;  // 1: every thread shares one store; more: one backend (connection) and store each
};

TEST(ConcurrentBatches, MemorySidecarAndReopeningFollowTheTable) {
  for (const Shape shape : {Shape{"threads_share_one_store", 1}, Shape{"stores_share_one_file", 3}}) {
    SCOPED_TRACE(shape.name);
    platform::TempDir dir;
    std::vector<odi::StorageBackendPtr> backends;
    std::vector<std::shared_ptr<VectorStore>> stores;
    for (int i = 0; i < shape.stores; ++i) {
      backends.push_back(open_sqlite(dir.path()));
      stores.push_back(VectorStore::open(backends.back(), VectorStore::sidecar_path(backends.back())));
      ASSERT_TRUE(stores.back()->ensure_loaded().has_value());
    }
    run_writers(stores);
    const auto table = table_codes(*backends.front());
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kItems));
    // A store that was alone to write since its last load holds exactly the table's codes.
    if (shape.stores == 1) {
      EXPECT_EQ(memory_codes(*stores.front()), table);
    }
    // Every store ends its busy period and writes its file, as a drain and the coordinator do.
    for (auto& s : stores) {
      EXPECT_TRUE(s->rebuild_index().has_value());
      EXPECT_TRUE(s->persist_resident().has_value());
    }
    stores.clear();
    backends.clear();

    for (int opening = 0; opening < 2; ++opening) {
      auto backend = open_sqlite(dir.path());
      auto store = VectorStore::open(backend, VectorStore::sidecar_path(backend));
      ASSERT_TRUE(store->ensure_loaded().has_value());
      EXPECT_EQ(memory_codes(*store), table) << "opening " << opening;
    }
  }
}

}  // namespace
}  // namespace vector_kit::testing
