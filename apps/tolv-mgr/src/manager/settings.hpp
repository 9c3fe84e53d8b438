#pragma once
// The stats-store settings taken from the environment, and the error value that the manager
// and the resident host share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <platform/env.hpp>

namespace dovizidiriz_odi {
class StorageError;
}

namespace tolv_mgr {

// Names the application's own directory under the local application-data directory.
inline constexpr std::string_view kAppIdentifier = "dev.tolvane.tolv-mgr";

inline constexpr std::int64_t kDefaultRetentionWindowSecs = 604800;
inline constexpr std::int64_t kDefaultRetentionCadenceSecs = 3600;

struct StatsConfig {
  std::string store_path;
  std::int64_t retention_window_secs = kDefaultRetentionWindowSecs;    // at least 1
  std::int64_t retention_cadence_secs = kDefaultRetentionCadenceSecs;  // at least 1

  // Takes a snapshot of the process environment, builds the settings from it, drops it.
  static StatsConfig from_process_env();
  // Never fails: a missing, empty or malformed variable gives its default.
  static StatsConfig from_env(const platform::EnvSnapshot& env);
};

// The number rule of every numeric variable: an optional single sign and ASCII digits, in the
// signed 64-bit range and at least 1; anything else (absent and empty included) is `fallback`.
std::int64_t parse_env_u64(const std::optional<std::string_view>& value, std::int64_t fallback);

// The default stats-store path under a local application-data directory.
std::string default_store_path(const platform::EnvSnapshot& env);

class ResidentError {
 public:
  struct NotStarted {};
  struct InvalidRetention {};
  struct Storage {
    std::string reason;
  };
  using Detail = std::variant<NotStarted, InvalidRetention, Storage>;

  ResidentError(NotStarted v) : d_(v) {}
  ResidentError(InvalidRetention v) : d_(v) {}
  ResidentError(Storage v) : d_(std::move(v)) {}

  static ResidentError not_started() { return NotStarted{}; }
  static ResidentError invalid_retention() { return InvalidRetention{}; }
  static ResidentError storage(std::string reason) { return Storage{std::move(reason)}; }
  // A storage failure travels as the storage error's structural form.
  static ResidentError from_storage(const dovizidiriz_odi::StorageError& e);

  const Detail& detail() const noexcept { return d_; }
  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(d_); }
  // The reason of a Storage error; empty for the other kinds.
  std::string_view reason() const noexcept;

  // The one text form in which the error reaches the user:
  // `NotStarted`, `InvalidRetention`, `Storage { reason: "..." }`.
  std::string structural() const;

  friend bool operator==(const ResidentError& a, const ResidentError& b) {
    return a.structural() == b.structural();
  }

 private:
  Detail d_;
};

template <class T>
using ResidentResult = std::expected<T, ResidentError>;

void PrintTo(const ResidentError& e, std::ostream* os);

}  // namespace tolv_mgr
