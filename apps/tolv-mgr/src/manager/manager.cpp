#include "manager/manager.hpp"

#include <cstdio>
#include <system_error>

#include <CanonJson/json.hpp>
#include <fmt/format.h>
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
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ResidentError::storage("create store parent dir failed: " +
                                                          platform::os_error_text(ec.value())));
  }
  auto opened = StatsStore::open(config_.store_path);
  if (!opened) return std::unexpected(ResidentError::from_storage(opened.error()));
  if (auto s = opened->migrate_and_seed(); !s) return std::unexpected(ResidentError::from_storage(s.error()));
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
  if (auto w = platform::replace_file(prefs, doc); !w) {
    std::fputs(fmt::format("tolv-mgr: warning: failed to persist retention override to {}: {}\n", prefs.string(),
                           w.error())
                   .c_str(),
               stderr);
  }
  return {};
}

}  // namespace tolv_mgr
