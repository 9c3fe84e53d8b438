#pragma once
// The host's estate plane as far as this build has one: a registry that hosts no estate. Every
// verb is refused with a failed-operation error until estate hosting is built in; the control
// router and /api/estates already speak to it through the verbs' final shapes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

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

class EstateRegistry {
 public:
  // Creates and opens nothing.
  static EstateRegistry create(std::filesystem::path estates_dir);

  EstateAdminOutcome<EstateAdminResult> provision(const EstateAdminRequest& request, std::int64_t now);
  EstateAdminOutcome<EstateAdminResult> drain(const EstateLifecycleRequest& request);
  EstateAdminOutcome<EstateAdminResult> quiesce(const EstateLifecycleRequest& request);
  EstateAdminOutcome<EstateAdminResult> destroy(const EstateLifecycleRequest& request);

  // The estates this host has open.
  std::vector<EstateAdminEntry> admin_entries() const;

  const std::filesystem::path& estates_dir() const noexcept { return estates_dir_; }

 private:
  explicit EstateRegistry(std::filesystem::path estates_dir) : estates_dir_(std::move(estates_dir)) {}

  std::filesystem::path estates_dir_;
};

// The reason of every refused estate verb while the registry hosts no estates.
inline constexpr std::string_view kEstatesUnavailable = "estates are not available yet";

}  // namespace tolv_mgr
