#include "host/estate_registry.hpp"

#include <fmt/format.h>

namespace tolv_mgr {

std::string EstateAdminError::display() const {
  struct Visitor {
    std::string operator()(const InvalidRequest& e) const { return fmt::format("invalid request: {}", e.reason); }
    std::string operator()(const UnknownEstate& e) const { return fmt::format("unknown estate '{}'", e.estate); }
    std::string operator()(const ConfirmNameMismatch&) const {
      return "destroy refused: confirm name does not match the estate name";
    }
    std::string operator()(const OperationFailed& e) const {
      return fmt::format("estate operation failed: {}", e.reason);
    }
  };
  return std::visit(Visitor{}, d_);
}

EstateRegistry EstateRegistry::create(std::filesystem::path estates_dir) {
  return EstateRegistry(std::move(estates_dir));
}

namespace {
std::unexpected<EstateAdminError> unavailable() {
  return std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{std::string(kEstatesUnavailable)}));
}
}  // namespace

EstateAdminOutcome<EstateAdminResult> EstateRegistry::provision(const EstateAdminRequest&, std::int64_t) {
  return unavailable();
}
EstateAdminOutcome<EstateAdminResult> EstateRegistry::drain(const EstateLifecycleRequest&) { return unavailable(); }
EstateAdminOutcome<EstateAdminResult> EstateRegistry::quiesce(const EstateLifecycleRequest&) {
  return unavailable();
}
EstateAdminOutcome<EstateAdminResult> EstateRegistry::destroy(const EstateLifecycleRequest&) {
  return unavailable();
}

std::vector<EstateAdminEntry> EstateRegistry::admin_entries() const { return {}; }

}  // namespace tolv_mgr
