#pragma once
// The host's estate plane: it owns the process's one estate coordinator, builds a new estate's
// storage and locus store, validates the control requests and turns the coordinator's results
// into replies and the estate listing. Nothing is persisted: after a restart no estate is
// hosted, and databases left in the estates directory are not opened again.
//
// The host keeps the registry behind one mutex, held only while the registry's own records
// change: no request holds it while it waits on one estate's locks, threads or files, so a
// busy or stuck estate never holds up the other estates or the listing. Provisioning builds
// the new estate on a coordinator of its own (`build`) and the registry adopts it; drain and
// destroy take the estate's handles under the mutex and work on them without it. The verbs of
// one estate run one at a time (`verb_lock`): a second verb waits for the first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "DovizidirizOdi/storage.hpp"
#include "ZaderoDorodUza/coordinator.hpp"
#include "payloads/api_payloads.hpp"

namespace tolv_mgr {

class EstateAdminError {
 public:
  struct InvalidRequest { std::string reason; };
  struct UnknownEstate { std::string estate; };
  struct ConfirmNameMismatch {};
  struct OperationFailed { std::string reason; };
  using Detail = std::variant<InvalidRequest, UnknownEstate, ConfirmNameMismatch, OperationFailed>;

  EstateAdminError(Detail d) : d_(std::move(d)) {}
  const Detail& detail() const noexcept { return d_; }
  // The text sent as the detail of a failed estate reply.
  std::string display() const;

 private:
  Detail d_;
};

template <class T>
using EstateAdminOutcome = std::expected<T, EstateAdminError>;

struct EstateCacheConfig {
  std::int64_t byte_budget = 67108864;
  std::int32_t level = 2;
  bool enabled = true;
};
// From TOLVANE_ESTATE_CACHE and TOLVANE_ESTATE_CACHE_BYTES in the process environment.
EstateCacheConfig estate_cache_config();

// A destroy between its two locked steps.
struct PendingDestroy {
  std::string estate_uuid;
  std::string estate_name;
  zadero_dorod_uza::DestroyHandles handles;
};

// A drain between its mount-state changes and its sidecar flush.
struct PendingDrain {
  std::string estate_uuid;
  zadero_dorod_uza::EstateKey key;
  std::shared_ptr<vector_kit::VectorStore> vectors;
  std::shared_ptr<corpus_kit::Corpus> corpus;  // none for a locus-only estate
};

// A new estate built and mounted on a coordinator of its own, not yet in the registry.
struct ProvisionedEstate {
  std::unique_ptr<zadero_dorod_uza::Coordinator> coordinator;
  zadero_dorod_uza::EstateKey key;
  std::string name;
  dovizidiriz_odi::StorageBackendPtr storage;
  zadero_dorod_uza::EstateKind kind = zadero_dorod_uza::EstateKind::Glk;
  std::filesystem::path estates_dir;  // empty for in-memory estates
  std::string storage_id;
};

// One line for standard error per estate in `estates_dir` whose destroy was cut short (its
// intent file is still there), naming the estate and its files. Opens none of them.
std::vector<std::string> cut_short_destroy_reports(const std::filesystem::path& estates_dir);

class EstateRegistry {
 public:
  // Creates and opens nothing.
  static EstateRegistry create(std::filesystem::path estates_dir);

  // The whole provisioning under the caller's lock.
  EstateAdminOutcome<EstateAdminResult> provision(const EstateAdminRequest& request, std::int64_t now);
  // Provisioning in steps: `build` validates the request and makes the estate, its files and
  // its drain threads without the registry; `adopt` (under the lock) registers it; `discard`
  // closes what `build` made and removes its files (after a refused adoption). An exception
  // while building fails the provisioning with its cause and leaves nothing behind.
  // `models` makes the embedding models (the default providers when empty).
  using ModelFactory = std::function<std::vector<corpus_kit::EmbeddingModel>()>;
  static EstateAdminOutcome<ProvisionedEstate> build(const std::filesystem::path& estates_dir,
                                                     const EstateCacheConfig& cache,
                                                     const EstateAdminRequest& request,
                                                     const ModelFactory& models = {});
  EstateAdminOutcome<EstateAdminResult> adopt(ProvisionedEstate& built);
  static void discard(ProvisionedEstate& built);

  // The lock that runs the verbs of one indexed estate one at a time; none when the estate
  // is not indexed. Taken without the registry lock, before it.
  std::shared_ptr<std::mutex> verb_lock(std::string_view estate) const;

  // The whole drain under the caller's lock.
  EstateAdminOutcome<EstateAdminResult> drain(const EstateLifecycleRequest& request);
  EstateAdminOutcome<PendingDrain> drain_begin(const EstateLifecycleRequest& request);
  EstateAdminOutcome<EstateAdminResult> drain_finish(const PendingDrain& pending) const;
  EstateAdminOutcome<EstateAdminResult> quiesce(const EstateLifecycleRequest& request);
  // The whole destroy under the caller's lock.
  EstateAdminOutcome<EstateAdminResult> destroy(const EstateLifecycleRequest& request);
  // In steps: `destroy_begin` and `destroy_finish` under the lock, `destroy_wipe` without it.
  // A destroy that fails before it wiped anything leaves the estate as it was, its drains
  // restarted; one that fails after leaves it indexed, "unmounted" and without drains, and
  // the next destroy finishes the wipe.
  EstateAdminOutcome<PendingDestroy> destroy_begin(const EstateLifecycleRequest& request);
  static zadero_dorod_uza::WipeOutcome destroy_wipe(const PendingDestroy& pending);
  EstateAdminOutcome<EstateAdminResult> destroy_finish(const PendingDestroy& pending,
                                                       const zadero_dorod_uza::WipeOutcome& wiped);

  // The hosted estates, sorted by uuid text.
  std::vector<EstateAdminEntry> admin_entries() const;

  const std::filesystem::path& estates_dir() const noexcept { return estates_dir_; }
  const EstateCacheConfig& cache() const noexcept { return cache_; }
  zadero_dorod_uza::Coordinator& coordinator() noexcept { return coordinator_; }
  // The key of an indexed estate.
  EstateAdminOutcome<zadero_dorod_uza::EstateKey> resolve(std::string_view estate) const;

 private:
  struct IndexEntry {
    std::string name;
    dovizidiriz_odi::StorageBackendPtr storage;
    zadero_dorod_uza::EstateKey key;
    bool sqlite = false;
    zadero_dorod_uza::EstateKind kind = zadero_dorod_uza::EstateKind::Glk;
    std::shared_ptr<std::mutex> verbs = std::make_shared<std::mutex>();
  };

  explicit EstateRegistry(std::filesystem::path estates_dir);
  std::string state_text(const zadero_dorod_uza::EstateKey& key, std::string_view when_absent) const;

  std::filesystem::path estates_dir_;
  EstateCacheConfig cache_;
  zadero_dorod_uza::Coordinator coordinator_;
  std::map<std::string, IndexEntry> index_;
};

}  // namespace tolv_mgr
