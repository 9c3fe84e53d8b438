#pragma once
// The host's estate plane: it owns the process's one estate coordinator, builds a new estate's
// storage and locus store, validates the control requests and turns the coordinator's results
// into replies and the estate listing. Nothing is persisted: after a restart no estate is
// hosted, and databases left in the estates directory are not opened again.
//
// The host keeps the registry behind one mutex. Destroy is the one verb that releases it while
// it works: `destroy_begin` marks the estate as closing (further verbs on it are refused as
// unknown) and hands out its handles; the caller stops its drain threads and wipes it without
// the lock (`Coordinator::wipe`), then `destroy_finish` removes it, or keeps it open and
// indexed when the wipe failed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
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

class EstateRegistry {
 public:
  // Creates and opens nothing.
  static EstateRegistry create(std::filesystem::path estates_dir);

  EstateAdminOutcome<EstateAdminResult> provision(const EstateAdminRequest& request, std::int64_t now);
  EstateAdminOutcome<EstateAdminResult> drain(const EstateLifecycleRequest& request);
  EstateAdminOutcome<EstateAdminResult> quiesce(const EstateLifecycleRequest& request);
  // The whole destroy under the caller's lock.
  EstateAdminOutcome<EstateAdminResult> destroy(const EstateLifecycleRequest& request);
  EstateAdminOutcome<PendingDestroy> destroy_begin(const EstateLifecycleRequest& request);
  EstateAdminOutcome<EstateAdminResult> destroy_finish(const PendingDestroy& pending,
                                                       const zadero_dorod_uza::Status& wiped);

  // The hosted estates, sorted by uuid text.
  std::vector<EstateAdminEntry> admin_entries() const;

  const std::filesystem::path& estates_dir() const noexcept { return estates_dir_; }
  const EstateCacheConfig& cache() const noexcept { return cache_; }
  zadero_dorod_uza::Coordinator& coordinator() noexcept { return coordinator_; }
  // The key of an indexed estate that is not closing.
  EstateAdminOutcome<zadero_dorod_uza::EstateKey> resolve(std::string_view estate) const;

 private:
  struct IndexEntry {
    std::string name;
    dovizidiriz_odi::StorageBackendPtr storage;
    zadero_dorod_uza::EstateKey key;
    bool sqlite = false;
    zadero_dorod_uza::EstateKind kind = zadero_dorod_uza::EstateKind::Glk;
    bool closing = false;
  };

  explicit EstateRegistry(std::filesystem::path estates_dir);
  std::string state_text(const zadero_dorod_uza::EstateKey& key, std::string_view when_absent) const;

  std::filesystem::path estates_dir_;
  EstateCacheConfig cache_;
  zadero_dorod_uza::Coordinator coordinator_;
  std::map<std::string, IndexEntry> index_;
};

}  // namespace tolv_mgr
