/*
 * Builds the store settings from an environment snapshot and turns storage failures into the error
 * value that callers print. from_process_env takes the snapshot and hands it to from_env, which
 * settles the path and the two durations, each with its own default. An error's text comes from
 * structural(), which PrintTo and the equality operator use too.
 */
#include "manager/settings.hpp"

#include <charconv>
#include <filesystem>
#include <ostream>

#include <DovizidirizOdi/error.hpp>

namespace tolv_mgr {

namespace {

std::optional<std::string_view> lookup(const platform::EnvSnapshot& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  // The view points into the snapshot's own string, so `env` must outlive the result; from_env
  // copies the path for that reason.
  return std::string_view(it->second);
}

}  // namespace

// With fallback 3600, "+90" gives 90, while "0", "-5", "1.5", " 90" and "+-5" all give 3600.
std::int64_t parse_env_u64(const std::optional<std::string_view>& value, std::int64_t fallback) {
  if (!value || value->empty()) return fallback;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fallback;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
  }
  // Parsed as a magnitude first so that the range test covers both signs with one rule.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Text made of digits alone can still overflow 64 bits; from_chars then reports an error and the
  // fallback is used.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) return fallback;  // any value below 1 falls back, in range or not
  if (magnitude > kMaxPositive || magnitude < 1) return fallback;
  return static_cast<std::int64_t>(magnitude);
}

std::string default_store_path(const platform::EnvSnapshot& env) {
  std::filesystem::path base = platform::local_app_data_dir(&env);
  return (base / std::string(kAppIdentifier) / "tolv-mgr" / "stats.sqlite").string();
}

StatsConfig StatsConfig::from_env(const platform::EnvSnapshot& env) {
  StatsConfig c;
  auto store = lookup(env, "TOLV_MGR_STORE");
  c.store_path = (store && !store->empty()) ? std::string(*store) : default_store_path(env);
  c.retention_window_secs = parse_env_u64(lookup(env, "TOLV_MGR_RETENTION_SECONDS"), kDefaultRetentionWindowSecs);
  c.retention_cadence_secs =
      parse_env_u64(lookup(env, "TOLV_MGR_RETENTION_CADENCE_SECONDS"), kDefaultRetentionCadenceSecs);
  return c;
}

StatsConfig StatsConfig::from_process_env() {
  const platform::EnvSnapshot env = platform::env_snapshot();
  return from_env(env);
}

ResidentError ResidentError::from_storage(const dovizidiriz_odi::StorageError& e) {
  return Storage{e.structural()};
}

std::string_view ResidentError::reason() const noexcept {
  if (const auto* s = std::get_if<Storage>(&d_)) return s->reason;
  return {};
}

std::string ResidentError::structural() const {
  if (is<NotStarted>()) return "NotStarted";
  if (is<InvalidRetention>()) return "InvalidRetention";
  // Storage is the one alternative left after the two tests above, which std::get relies on.
  return "Storage { reason: " + dovizidiriz_odi::quote_text(std::get<Storage>(d_).reason) + " }";
}

void PrintTo(const ResidentError& e, std::ostream* os) { *os << e.structural(); }

}  // namespace tolv_mgr
