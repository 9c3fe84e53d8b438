#include "manager/manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <CanonJson/json.hpp>
#include <DovizidirizOdi/error.hpp>
#include <TimeText/time_text.hpp>
#include <fmt/format.h>
#include <platform/clock.hpp>
#include <platform/files.hpp>
#include <platform/utf8.hpp>

namespace tolv_mgr {

namespace fs = std::filesystem;

namespace {

// The directory part and the file name of a store path. Trailing separators do not make a
// directory of the last component: "dir/" names "dir" inside the current directory.
std::pair<fs::path, fs::path> split_store_path(std::string_view store_path) {
  std::string s(store_path);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fs::path p(s);
  return {p.parent_path(), p.filename()};
}

// The prefs file holds one small object; anything larger (or a FIFO, a device) is unreadable.
constexpr std::uint64_t kPrefsFileMaxBytes = 64 * 1024;

std::optional<std::int64_t> load_override(const fs::path& prefs) {
  auto text = platform::read_small_file(prefs, kPrefsFileMaxBytes);
  if (!text) return std::nullopt;
  auto doc = canon_json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const canon_json::Value* window = doc->find("retentionWindow");
  if (!window) return std::nullopt;
  // Only whole numbers written without a fraction or exponent qualify; the reader gives those
  // as UInt (non-negative) or Int (negative), everything else as Double.
  if (window->is_uint()) {
    std::uint64_t v = window->as_uint();
    if (v >= 1 && v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  } else if (window->is_int() && window->as_int() >= 1) {
    return window->as_int();
  }
  return std::nullopt;
}

}  // namespace

fs::path prefs_path(std::string_view store_path) {
  auto [dir, name] = split_store_path(store_path);
  std::string stem;
  if (!name.empty() && name != "." && name != "..") stem = name.stem().string();
  if (stem.empty() || !platform::utf8::valid(stem)) stem = "tolv-mgr";
  if (dir.empty()) dir = ".";
  return dir / (stem + "-prefs.json");
}

Manager::Manager(StatsConfig config)
    : config_(std::move(config)), graph_cache_(std::make_unique<GraphCacheSlot>()) {}

ResidentResult<void> Manager::open_store() {
  const fs::path dir = split_store_path(config_.store_path).first;
  if (!dir.empty()) {
    // The store's directory is the owner's alone: names, sizes and activity of its files too.
    // The system's error alone ("Permission denied") does not say which directory it was.
    if (auto made = platform::create_private_directories(dir); !made) {
      return std::unexpected(ResidentError::storage(
          fmt::format("create store parent dir failed: {}: {}", dovizidiriz_odi::quote_text(dir.string()), made.error())));
    }
  }
  // SQLite's own text ("unable to open database file") names no file either.
  const auto store_failed = [&](const dovizidiriz_odi::StorageError& e) {
    return std::unexpected(ResidentError::storage(fmt::format(
        "open stats store {} failed: {}", dovizidiriz_odi::quote_text(config_.store_path), e.structural())));
  };
  auto opened = StatsStore::open(config_.store_path);
  if (!opened) return store_failed(opened.error());
  if (auto s = opened->migrate_and_seed(); !s) return store_failed(s.error());
  store_ = std::move(*opened);
  retention_override_ = load_override(prefs_path(config_.store_path));
  return {};
}

void Manager::close_store() { store_.reset(); }

ResidentResult<std::uint64_t> Manager::retention_pass(double now) {
  if (!store_) return std::unexpected(ResidentError::not_started());
  const double window = static_cast<double>(effective_retention_window());
  const double cutoff = now - window;
  auto metrics = store_->purge_metrics_before(cutoff);
  if (!metrics) return std::unexpected(ResidentError::from_storage(metrics.error()));
  auto events = store_->purge_events_before(cutoff);
  if (!events) return std::unexpected(ResidentError::from_storage(events.error()));
  last_cutoff_ = cutoff;
  return *metrics + *events;
}

ResidentResult<RetentionPass> RetentionPass::begin(const Manager& manager, double now) {
  if (!manager.store_) return std::unexpected(ResidentError::not_started());
  const double window = static_cast<double>(manager.effective_retention_window());
  const double cutoff = now - window;
  return RetentionPass(cutoff, time_text::format_iso_millis(cutoff));
}

ResidentResult<bool> RetentionPass::step(Manager& manager) {
  if (finished_) return true;
  if (!manager.store_) return std::unexpected(ResidentError::not_started());
  StatsStore& store = *manager.store_;
  const std::string_view table = metrics_done_ ? kEventSamples : kMetricSamples;
  const std::uint64_t limit = limit_;
  const auto started = std::chrono::steady_clock::now();
  auto removed = store.purge_batch_before(table, cutoff_text_, limit);
  if (!removed) return std::unexpected(ResidentError::from_storage(removed.error()));
  (metrics_done_ ? events_ : metrics_) += *removed;
  // The next step is sized by this one's pace: the budget over the time per row, held to the
  // bounds and to at most twice this step, so that one fast step does not size a slow one.
  const auto took = std::chrono::steady_clock::now() - started;
  if (*removed > 0) {
    const double per_row = std::chrono::duration<double>(took).count() / static_cast<double>(*removed);
    const double fit = std::chrono::duration<double>(kRetentionStepBudget).count() / std::max(per_row, 1e-9);
    limit_ = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::min(fit, 2.0 * static_cast<double>(limit))),
                                       kMinRetentionStepRows, kMaxRetentionStepRows);
  }
  if (*removed == limit) return false;
  // This table is done: its purge records the cutoff, as the one-shot purges do.
  if (auto s = store.record_retention_cutoff(cutoff_text_); !s) {
    return std::unexpected(ResidentError::from_storage(s.error()));
  }
  if (!metrics_done_) {
    metrics_done_ = true;
    return false;
  }
  finished_ = true;
  manager.last_cutoff_ = cutoff_;
  return true;
}

ResidentResult<std::uint64_t> run_retention_pass(platform::PoisonableMutex<Manager>& manager, double now) {
  // Copying the write-ahead log back into the database (a checkpoint) is left to a connection of
  // its own between the steps, not to a step's commit: on a busy disk a checkpoint takes far
  // longer than a step, and the step holds the manager meanwhile. A store only in memory has
  // no log to copy.
  std::optional<RetentionPass> pass;
  std::optional<StatsStore> checkpointer;
  std::optional<StatsStore> store;
  // The pass changes the manager only by assigning its last cutoff, and the store's statements
  // are put back by the storage kit's own lock: memory running out under the manager's lock
  // leaves it sound and releases it unpoisoned.
  {
    auto m = manager.lock();
    auto begun = m.restoring_on_bad_alloc(
        [&]() -> ResidentResult<void> {
          auto first = RetentionPass::begin(*m, now);
          if (!first) return std::unexpected(std::move(first.error()));
          pass.emplace(std::move(*first));
          const std::string& path = m->config().store_path;
          if (!path.empty() && path != ":memory:") {
            if (auto opened = StatsStore::open(path)) {
              store = m->store();
              if (store->set_wal_autocheckpoint(0)) {
                checkpointer.emplace(std::move(*opened));
              } else {
                store.reset();
              }
            }
          }
          return {};
        },
        platform::left_unchanged);
    if (!begun) return std::unexpected(std::move(begun.error()));
  }
  // The store's own checkpoints come back whatever ends the pass.
  struct Restore {
    std::optional<StatsStore>& store;
    ~Restore() {
      if (store) (void)store->set_wal_autocheckpoint(kDefaultWalAutocheckpoint);
    }
  } restore{store};
  for (;;) {
    {
      auto m = manager.lock();
      auto done = m.restoring_on_bad_alloc([&] { return pass->step(*m); }, platform::left_unchanged);
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) break;
    }
    if (checkpointer) (void)checkpointer->checkpoint_passive();
    // A mutex does not queue its waiters: without a pause this thread would take the lock
    // straight back and the requests waiting for it would wait for the whole pass after all.
    platform::sleep_for(std::chrono::milliseconds(1));
  }
  if (checkpointer) (void)checkpointer->checkpoint_passive();
  return pass->removed();
}

ResidentResult<void> Manager::set_retention_override(std::int64_t seconds) {
  if (seconds < 1) return std::unexpected(ResidentError::invalid_retention());
  retention_override_ = seconds;
  const fs::path prefs = prefs_path(config_.store_path);
  const std::string doc =
      canon_json::to_canonical_json(canon_json::ObjectBuilder().add("retentionWindow", seconds).build());
  // Written beside and renamed over, so a crash or a full disk never leaves a truncated file
  // that would silently drop the override at the next start. A failed write leaves the new
  // window in force until the process ends; the warning carries the error of the step that
  // failed (a full disk says so).
  if (auto w = platform::replace_file(prefs, doc, 0600); !w) {
    std::fputs(fmt::format("tolv-mgr: warning: failed to persist retention override to {}: {}\n", prefs.string(),
                           w.error())
                   .c_str(),
               stderr);
  }
  return {};
}

}  // namespace tolv_mgr
