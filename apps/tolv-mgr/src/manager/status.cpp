/*
 * Gathers the stats store's figures into one StatusSurface and turns such a record into plain
 * text. Manager::status_surface makes its store reads in turn and gives up at the first failure,
 * so a caller gets a whole surface or an error. Events are streamed once into two count maps and a
 * NewestEvents, and the dropbox ids found there then drive the metric summary query. The renderer
 * works from the finished record alone and never touches the store.
 */
#include "manager/status.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include <CanonJson/json.hpp>
#include <CanonJson/number_text.hpp>
#include <TimeText/time_text.hpp>
#include <fmt/format.h>

#include "manager/manager.hpp"

namespace tolv_mgr {

namespace {

// now in whole seconds: truncated towards zero, held to the signed 64-bit range, 0 for NaN.
std::int64_t whole_seconds(double now) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so all such input has to
  // be caught before the cast.
  if (std::isnan(now)) return 0;
  // 2^63 is exact as a double but INT64_MAX is not, hence >= against 2^63 here; -2^63 itself fits,
  // hence the strict < below.
  if (now >= 9223372036854775808.0) return INT64_MAX;
  if (now < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(now);
}

}  // namespace

// Drops the oldest from the front, then reverses: times 1 2 3 4 5 with n = 2 become 4 5, then 5 4.
// The size test keeps end() - n from pointing before begin() when n is larger than the list.
std::vector<EventSample> keep_newest_first(std::vector<EventSample> ascending, std::size_t n) {
  if (n < ascending.size()) ascending.erase(ascending.begin(), ascending.end() - static_cast<std::ptrdiff_t>(n));
  std::reverse(ascending.begin(), ascending.end());
  return ascending;
}

// Keeps a sliding window: once full, the oldest event leaves before the new one enters. Events
// must arrive in ascending order, as the front is dropped without looking at its time. A limit of
// 0 has to return first, because the size test would then match an empty deque and pop from it.
void NewestEvents::add(EventSample&& e) {
  if (limit_ == 0) return;
  if (kept_.size() == limit_) kept_.pop_front();
  kept_.push_back(std::move(e));
}

// Moves the events out in reverse, so it is callable only on an expiring object, whose kept events
// are spent afterwards.
std::vector<EventSample> NewestEvents::newest_first() && {
  return std::vector<EventSample>(std::make_move_iterator(kept_.rbegin()), std::make_move_iterator(kept_.rend()));
}

// Requires an open store. No transaction spans the reads here, so figures may differ slightly when
// other processes write in between.
ResidentResult<StatusSurface> Manager::status_surface(double now, std::size_t recent_limit) {
  if (!store_) return std::unexpected(ResidentError::not_started());
  StatsStore& store = *store_;
  StatusSurface out;

  auto monitoring = store.monitoring_enabled();
  if (!monitoring) return std::unexpected(ResidentError::from_storage(monitoring.error()));
  out.monitoring = *monitoring;

  auto total = store.metric_count();
  if (!total) return std::unexpected(ResidentError::from_storage(total.error()));
  out.total_metrics = *total;

  // The events stream past once, oldest first: every per-dropbox and per-estate event count
  // comes from that one pass, and only the newest `recent_limit` of them are kept; std::map
  // keeps the names in ascending byte order.
  std::map<std::string, std::int64_t> per_dropbox;
  std::map<std::string, std::int64_t> per_estate;
  NewestEvents newest(recent_limit);
  auto read = store.each_event(std::nullopt, [&](EventSample&& e) {
    // Both counts read the event's strings, so they must come before the move into `newest`.
    ++per_dropbox[e.dropbox_id];
    ++per_estate[e.estate];
    newest.add(std::move(e));
  });
  if (!read) return std::unexpected(ResidentError::from_storage(read.error()));
  std::vector<std::string> ids;
  ids.reserve(per_dropbox.size());
  for (const auto& [id, count] : per_dropbox) ids.push_back(id);
  // This waits until the stream has ended, since the visitor may not use the store.
  auto summaries = store.dropbox_summaries(ids);
  if (!summaries) return std::unexpected(ResidentError::from_storage(summaries.error()));
  std::map<std::string, std::int64_t> metrics_of;
  for (const DropboxSummary& s : *summaries) metrics_of[s.dropbox_id] = s.metric_count;

  out.by_dropbox.reserve(per_dropbox.size());
  for (const auto& [id, count] : per_dropbox) {
    auto it = metrics_of.find(id);
    // A dropbox without a summary shows 0 metrics. One that has metrics but no decodable event
    // gets no row at all.
    out.by_dropbox.push_back(StatusCountRow{id, it == metrics_of.end() ? 0 : it->second, count});
  }
  out.by_estate.reserve(per_estate.size());
  for (const auto& [estate, count] : per_estate) {
    out.by_estate.push_back(StatusCountRow{estate, 0, count});
    // Each streamed event was counted under exactly one estate, so this sum is the number of
    // decodable events.
    out.total_events += count;
  }

  out.recent = std::move(newest).newest_first();

  auto health = store.health(whole_seconds(now));
  if (!health) return std::unexpected(ResidentError::from_storage(health.error()));
  out.health = std::move(*health);
  return out;
}

std::string render_status_report(const StatusSurface& s) {
  std::string out;
  // The line feed goes before every line but the first, which leaves none at the end.
  auto line = [&out](std::string_view text) {
    if (!out.empty()) out += '\n';
    out += text;
  };
  // Names and kinds come from the producers' records: shown escaped, none can forge a line or
  // send a control sequence to the terminal.
  auto shown = [](std::string_view text) { return canon_json::json_escaped(text); };
  line("tolv-mgr status");
  line(fmt::format("  monitoring: {}", s.monitoring ? "ON" : "OFF"));
  line(fmt::format("  totals: {} metrics, {} events", s.total_metrics, s.total_events));
  line("  by dropbox:");
  if (s.by_dropbox.empty()) line("    (none)");
  for (const auto& r : s.by_dropbox) {
    line(fmt::format("    {}: {} metrics, {} events", shown(r.name), r.metrics, r.events));
  }
  line("  by estate:");
  if (s.by_estate.empty()) line("    (none)");
  for (const auto& r : s.by_estate) line(fmt::format("    {}: {} events", shown(r.name), r.events));
  line("  recent events:");
  if (s.recent.empty()) line("    (none)");
  for (const auto& e : s.recent) {
    line(fmt::format("    [{}] {} noun={} estate={} dropbox={}", time_text::iso_utc_from_unix_seconds(e.ts),
                     shown(e.kind), e.noun_type, shown(e.estate), shown(e.dropbox_id)));
  }
  line("  store health:");
  line(fmt::format("    size: {} bytes", s.health.size_bytes));
  // Each optional figure drops its whole line when the store did not supply it.
  if (s.health.page_count) line(fmt::format("    pages: {}", static_cast<std::int32_t>(*s.health.page_count)));
  if (s.health.freelist_page_count) {
    line(fmt::format("    freelist pages: {}", static_cast<std::int32_t>(*s.health.freelist_page_count)));
  }
  if (s.health.wal_frame_count) {
    line(fmt::format("    WAL frames: {}", static_cast<std::int32_t>(*s.health.wal_frame_count)));
  }
  if (s.health.cache_hit_ratio) line(fmt::format("    cache hit ratio: {}", canon_json::float_plain_text(*s.health.cache_hit_ratio)));
  return out;
}

}  // namespace tolv_mgr
