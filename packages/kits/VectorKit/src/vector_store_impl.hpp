#pragma once
// The vector store's state behind its index mutex. Private to the kit; white-box tests and
// benchmarks reach it through VectorStoreAccess.
#include <functional>
#include <optional>
#include <vector>

#include "DovizidirizOdi/storage.hpp"
#include "VectorKit/vector_store.hpp"
#include "engine/mih.hpp"
#include "engine/resident_store.hpp"
#include "platform/sync.hpp"

namespace vector_kit {

struct VectorStoreState {
  // The authoritative in-memory codes. With a sidecar path they are mirrored in the file;
  // without one they live only here.
  engine::ResidentArrayStore arrays;
  bool has_sidecar = false;
  engine::BruteForceIndex brute_force_index;
  engine::MIHIndex mih_index;
  // Binary writes accepted while deferred without a sidecar, not yet in the arrays.
  std::vector<engine::ResidentRow> pending_rows;
  std::size_t pending_limit = 50000;
  bool loaded = false;
  bool deferred_indexing = false;
  bool index_stale = false;
  // Memory ran out half-way through changing the arrays or indexes: they are not trusted, not
  // even beside a sidecar that matches, until loaded again from the table and indexed whole.
  bool torn = false;
  // The table generation memory reflects; a different one in the table means memory holds
  // codes of rows that were never committed, or lacks committed ones.
  std::optional<engine::Generation> generation;

  VectorStoreState(std::optional<std::filesystem::path> sidecar, std::uint8_t substrings, std::size_t limit)
      : arrays(sidecar), has_sidecar(sidecar.has_value()), mih_index(substrings), pending_limit(limit) {}
};

struct VectorStore::Impl {
  dovizidiriz_odi::StorageBackendPtr backend;
  // The one lock of the store. Never held across a table read or write.
  platform::PoisonableMutex<VectorStoreState> state;
  // Tests only: told under the lock when a batch's memory update starts (true) and ends (false).
  std::function<void(bool)> memory_update_probe;

  Impl(dovizidiriz_odi::StorageBackendPtr b, std::optional<std::filesystem::path> sidecar, VectorStoreTuning t)
      : backend(std::move(b)), state(VectorStoreState(std::move(sidecar), t.mih_substrings, t.pending_limit)) {}
};

struct VectorStoreAccess {
  template <class F>
  static decltype(auto) with_state(VectorStore& store, F&& f) {
    auto guard = store.impl_->state.lock();
    return f(*guard);
  }
  static VectorStore::Impl& impl(VectorStore& store) { return *store.impl_; }
  static bool poisoned(const VectorStore& store) { return store.impl_->state.is_poisoned(); }
};

}  // namespace vector_kit
