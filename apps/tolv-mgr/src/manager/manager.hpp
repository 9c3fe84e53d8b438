#pragma once
// The manager: the one object through which the command line and the resident host reach the
// stats store. It owns the store's settings, the open store, the retention override kept in the
// prefs file, the cutoff of the last retention pass and the graph builder's cache slot.
//
// It has no lock of its own around these fields: in the resident host every caller holds the
// host's mutex around the shared Manager for a whole operation, except the retention pass,
// which holds it for one bounded step at a time (RetentionPass) so that a pass over a large
// store does not stop the read routes and the pipe for its whole length. The graph cache slot has a
// second mutex of its own, taken only by the graph builder while it holds the host's mutex.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <platform/sync.hpp>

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

class RetentionPass;

class Manager {
 public:
  explicit Manager(StatsConfig config);

  // Creates the store's directory, opens and seeds the store, then loads the override from the
  // prefs file (silently none when the file is missing or malformed).
  ResidentResult<void> open_store();
  void close_store();

  // Deletes the samples older than now minus the effective window from both tables, one delete
  // per table; the total. For a caller that holds the manager alone (the command line); a
  // shared manager runs the pass in steps (run_retention_pass).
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
  friend class RetentionPass;

  StatsConfig config_;
  std::optional<StatsStore> store_;
  std::optional<std::int64_t> retention_override_;
  double last_cutoff_ = 0.0;
  // Held by pointer so that a Manager stays movable into the host's mutex.
  std::unique_ptr<GraphCacheSlot> graph_cache_;
};

// A retention pass in bounded steps, so that a caller sharing the manager can release it between
// steps: the first step deletes at most kPurgeBatchRows rows, and each later one as many as fit
// the step budget by the time the steps before took (kRetentionStepBudget; between
// kMinRetentionStepRows and kMaxRetentionStepRows). The pass removes the same rows as one
// delete per table would: first every metric sample older than the cutoff, then every event
// sample, the cutoff recorded in the store after each table and kept as the manager's last
// cutoff once both are done. A failure ends the pass where it stands, as in the one-shot form:
// a failing metric step leaves the events untouched, and the last cutoff is set only by a
// complete pass.
inline constexpr std::chrono::milliseconds kRetentionStepBudget{25};
inline constexpr std::uint64_t kMinRetentionStepRows = 100;
inline constexpr std::uint64_t kMaxRetentionStepRows = 20000;

class RetentionPass {
 public:
  // cutoff = now minus the effective window. NotStarted when no store is open.
  static ResidentResult<RetentionPass> begin(const Manager& manager, double now);
  // One step; true when the pass is complete. NotStarted when the store was closed meanwhile.
  ResidentResult<bool> step(Manager& manager);
  // Rows removed so far, both tables together.
  std::uint64_t removed() const noexcept { return metrics_ + events_; }
  double cutoff() const noexcept { return cutoff_; }

 private:
  RetentionPass(double cutoff, std::string cutoff_text) : cutoff_(cutoff), cutoff_text_(std::move(cutoff_text)) {}

  double cutoff_;
  std::string cutoff_text_;
  std::uint64_t limit_ = kPurgeBatchRows;
  bool metrics_done_ = false;
  bool finished_ = false;
  std::uint64_t metrics_ = 0;
  std::uint64_t events_ = 0;
};

// A whole pass on a shared manager, its lock held for one step at a time, so that every read
// route and the control pipe get the manager between steps instead of waiting for the pass.
ResidentResult<std::uint64_t> run_retention_pass(platform::PoisonableMutex<Manager>& manager, double now);

}  // namespace tolv_mgr
