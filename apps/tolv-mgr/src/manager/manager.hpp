#pragma once
// The manager: the one object through which the command line and the resident host reach the
// stats store. It owns the store's settings, the open store, the retention override kept in the
// prefs file, the cutoff of the last retention pass and the graph builder's cache slot.
//
// It has no lock of its own around these fields: in the resident host every caller holds the
// host's mutex around the shared Manager for a whole operation. The graph cache slot has a
// second mutex of its own, taken only by the graph builder while it holds the host's mutex.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "manager/settings.hpp"
#include "manager/stats_store.hpp"
#include "manager/status.hpp"

namespace tolv_mgr {

// The topology graph builder's cache: the manager creates it empty and never looks inside. The
// builder keeps an entry of its own type here (compared against the request's estate filter
// and snapshot) and replaces it after each new build, under `mutex`.
struct GraphCacheSlot {
  std::mutex mutex;
  std::shared_ptr<void> entry;
};

// The prefs file beside the store: "<stem>-prefs.json" in the store's directory ("." when the
// path has none); the stem "tolv-mgr" when the file name has no usable stem.
std::filesystem::path prefs_path(std::string_view store_path);

class Manager {
 public:
  explicit Manager(StatsConfig config);

  // Creates the store's directory, opens and seeds the store, then loads the override from the
  // prefs file (silently none when the file is missing or malformed).
  ResidentResult<void> open_store();
  void close_store();

  // Deletes the samples older than now minus the effective window from both tables; the total.
  ResidentResult<std::uint64_t> retention_pass(double now);

  // Holds for the life of the process even when the prefs file cannot be written (a warning
  // goes to standard error then).
  ResidentResult<void> set_retention_override(std::int64_t seconds);

  // The figures of the status report; `recent_limit` newest events are kept.
  ResidentResult<StatusSurface> status_surface(double now, std::size_t recent_limit);

  const StatsConfig& config() const noexcept { return config_; }
  // A copy of the shared store handle; none while the store is not open.
  std::optional<StatsStore> store() const { return store_; }
  bool store_open() const noexcept { return store_.has_value(); }
  std::optional<std::int64_t> retention_override() const noexcept { return retention_override_; }
  std::int64_t effective_retention_window() const noexcept {
    return retention_override_.value_or(config_.retention_window_secs);
  }
  double last_cutoff() const noexcept { return last_cutoff_; }
  GraphCacheSlot& graph_cache() noexcept { return *graph_cache_; }

 private:
  StatsConfig config_;
  std::optional<StatsStore> store_;
  std::optional<std::int64_t> retention_override_;
  double last_cutoff_ = 0.0;
  // Held by pointer so that a Manager stays movable into the host's mutex.
  std::unique_ptr<GraphCacheSlot> graph_cache_;
};

}  // namespace tolv_mgr
