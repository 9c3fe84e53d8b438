#include "VectorKit/vector_store.hpp"

namespace vector_kit {

struct VectorStore::Impl {
  dovizidiriz_odi::StorageBackendPtr backend;
  std::optional<std::filesystem::path> sidecar;
  VectorStoreTuning tuning;
};

VectorStore::VectorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorStore::~VectorStore() = default;

std::shared_ptr<VectorStore> VectorStore::open(dovizidiriz_odi::StorageBackendPtr backend,
                                               std::optional<std::filesystem::path> sidecar,
                                               VectorStoreTuning tuning) {
  auto impl = std::make_unique<Impl>(Impl{std::move(backend), std::move(sidecar), tuning});
  return std::shared_ptr<VectorStore>(new VectorStore(std::move(impl)));
}

namespace {
Status not_yet() { return std::unexpected(VectorError::store_unavailable("VectorStore: not built yet")); }
}  // namespace

Status VectorStore::insert_batch(std::span<const VectorWrite>) { return not_yet(); }
Status VectorStore::ensure_loaded() { return not_yet(); }
Status VectorStore::rebuild_index() { return not_yet(); }
Status VectorStore::replace_model_vectors(std::string_view, std::span<const VectorWrite>) { return not_yet(); }
Status VectorStore::persist_resident() { return not_yet(); }
Status VectorStore::destroy_all_vectors() { return not_yet(); }

}  // namespace vector_kit
