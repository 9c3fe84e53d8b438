#pragma once
// The vector store of one estate. Every vector is written into the table `vectors`; the
// 256-bit codes of Binary vectors are also kept in memory with two indexes over them and,
// for an estate kept in a SQLite file, mirrored in the "VEC1" sidecar file beside it.
//
//   auto store = VectorStore::open(backend, VectorStore::sidecar_path(backend));
//   store->ensure_loaded();            // before each busy batch: defers index rebuilds
//   store->insert_batch(writes);
//   store->rebuild_index();            // when the busy period ends
//
// Threads: every operation may be called from several threads at once. One index mutex
// guards the in-memory state; it is never held across a table read or write, because
// another thread's open transaction makes table statements wait, and that thread may be
// waiting for the mutex.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "VectorKit/error.hpp"
#include "VectorKit/types.hpp"

namespace vector_kit {

struct VectorStoreTuning {
  std::uint8_t mih_substrings = 16;
  // More pending rows than this (without resident arrays) are folded into the indexes early.
  std::size_t pending_limit = 50000;
};

class VectorStore {
 public:
  // Kit "VectorKit", version 4: the table `vectors`, its three indexes and the 3 -> 4 step.
  static dovizidiriz_odi::KitSchema table_def();

  // Beside a SQLite database file: its name with the extension replaced by "vectors.vec".
  // None for in-memory backends, ":memory:" and paths without a file name.
  static std::optional<std::filesystem::path> sidecar_path(const dovizidiriz_odi::StorageBackendPtr& backend);

  // Nothing is read until the first load. Cannot fail.
  static std::shared_ptr<VectorStore> open(dovizidiriz_odi::StorageBackendPtr backend,
                                           std::optional<std::filesystem::path> sidecar,
                                           VectorStoreTuning tuning = {});

  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Upserts every write and takes the Binary codes into memory, as one unit: within the
  // caller's transaction when the calling thread has one open on the backend, else within a
  // transaction of its own. Int8 payloads and Binary payloads that are not 32 bytes are
  // refused before anything is written. A failure to update memory (a sidecar write) leaves
  // the rows written and is returned; the next load follows the table.
  Status insert_batch(std::span<const VectorWrite> writes);
  // Loads once, then defers index updates until rebuild_index.
  Status ensure_loaded();
  // Brings the indexes up to date and ends the deferred period; writes a lagging sidecar.
  Status rebuild_index();
  // Deletes every row of the model and stores the writes instead, in one transaction.
  Status replace_model_vectors(std::string_view model_id, std::span<const VectorWrite> writes);
  // Writes the sidecar when it lags behind memory.
  Status persist_resident();
  // Deletes every row and empties memory (and the sidecar). `alongside`: the caller's own
  // deletes, run in the same transaction, so that they and the vectors go together or not at
  // all. A delete that fails for memory or I/O is tried again, as every step of a destroy is; a
  // failure of the transaction carries `table_unchanged` (on SQLite, where a rollback takes
  // back every write).
  Status destroy_all_vectors(const std::function<dovizidiriz_odi::Status()>& alongside = {});

  struct Impl;

 private:
  explicit VectorStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct VectorStoreAccess;  // white-box tests and benchmarks
};

}  // namespace vector_kit
