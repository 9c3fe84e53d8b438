/*
 * Opens storage backends with the vector table in place, builds writes whose contents repeat from
 * run to run, and reads back what a store holds. A test opens a backend, runs writes through a
 * store, then compares three views: the resident arrays, the brute-force index and the stored
 * rows. The helpers keep no state of their own. Failures are reported through EXPECT because
 * gtest's ASSERT macros cannot be used in functions that return a value.
 */
#pragma once
// Backends, stores and small fixtures shared by the vector store's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "VectorKit/vector_kit.hpp"
#include "platform/temp_dir.hpp"
#include "vector_store_impl.hpp"

namespace vector_kit::testing {

namespace odi = dovizidiriz_odi;

enum class BackendKind { InMemory, SqliteKeyed };

inline std::string backend_name(BackendKind k) { return k == BackendKind::InMemory ? "InMemory" : "SqliteKeyed"; }

// A keyed SQLite database "estate.sqlite" (db.key beside it) in `dir`, with the schema applied.
inline odi::StorageBackendPtr open_sqlite(const std::filesystem::path& dir, const std::string& name = "estate.sqlite") {
  EXPECT_TRUE(odi::load_or_create_install_key(dir).has_value());
  odi::BackendConfiguration c;
  c.backend = odi::SqliteBackendKind{(dir / name).string(), 5.0};
  // Every call gets a fresh instance id, so reopening the same directory does not reuse the
  // earlier one.
  c.instance_id = uuid::Uuid::new_v4();
  auto b = odi::SqliteStorage::make(c);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  odi::StorageBackendPtr backend = *b;
  EXPECT_TRUE(backend->apply_schema(VectorStore::table_def()).has_value());
  return backend;
}

inline odi::StorageBackendPtr open_inmemory() {
  odi::StorageBackendPtr backend = odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  EXPECT_TRUE(backend->apply_schema(VectorStore::table_def()).has_value());
  return backend;
}

inline Code256 code_of(std::uint8_t seed) {
  Code256 c{};
  // The cast wraps modulo 256: seed 9 gives 279, kept as 23, then 30, 37. As 31 is odd, different
  // seeds always differ in their first byte.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return c;
}

inline VectorWrite binary_write(std::string item, std::uint8_t seed, std::string model = "m", std::string version = "v",
                                std::uint32_t index = 0) {
  VectorWrite w;
  w.item_id = std::move(item);
  w.vector_index = index;
  w.model_id = std::move(model);
  w.model_version = std::move(version);
  w.payload = VectorPayload::binary(code_of(seed));
  w.filed_at = 1700000000;
  return w;
}

inline VectorWrite float_write(std::string item, std::vector<float> floats, std::string model = "m") {
  VectorWrite w;
  w.item_id = std::move(item);
  // Differs from binary_write's default index 0, so both kinds can be written for one item and
  // model.
  w.vector_index = 1;
  w.model_id = std::move(model);
  w.model_version = "v";
  w.payload = VectorPayload::float32(floats);
  w.filed_at = 1700000000;
  return w;
}

// Keys of the live slots of the store's resident arrays, in slot order.
inline std::vector<VectorKey> live_keys(VectorStore& store) {
  return VectorStoreAccess::with_state(store, [](VectorStoreState& s) {
    std::vector<VectorKey> out;
    const auto& a = s.arrays.arrays();
    // slot_count also covers dead slots, hence the is_live test.
    for (std::size_t i = 0; i < a.slot_count; ++i)
      if (a.is_live(i)) out.push_back(a.keys.key(i));
    return out;
  });
}

// Keys the indexes hold live: the brute-force index's live slots.
inline std::vector<VectorKey> indexed_keys(VectorStore& store) {
  return VectorStoreAccess::with_state(store, [](VectorStoreState& s) {
    std::vector<VectorKey> out;
    for (std::size_t i = 0; i < s.brute_force_index.slot_count(); ++i)
      if (s.brute_force_index.is_live(i)) out.push_back(s.brute_force_index.key(i).to_key());
    return out;
  });
}

inline std::uint64_t count_rows(odi::StorageBackend& backend, std::optional<odi::Predicate> p = std::nullopt) {
  auto n = backend.row_store()->count("vectors", p);
  EXPECT_TRUE(n.has_value());
  // A failed count marks the test failed and yields 0.
  return n.value_or(0);
}

inline std::string read_bytes(const std::filesystem::path& p) {
  // Binary mode prevents newline translation; a file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vector_kit::testing
