/*
 * Builds the answers of the server and configuration views from the manager's store.
 * server_payload does its store reads first and fills the payload only once they have succeeded,
 * so a failed read returns an error and not a half-filled answer. Events and metric samples are
 * folded as they stream past: events into a count and newest time per dropbox id, samples into the
 * newest two per metric name. The rates come from those pairs, and the per-dropbox rows from
 * merging the event figures with the store's metric summaries.
 */
#include "views/server_views.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <TimeText/time_text.hpp>

#include "views/metric_reads.hpp"
#include "views/view_support.hpp"

namespace tolv_mgr {

namespace {

// The order here is the order of the payload's list. The array size must match the number of
// names: a larger one would add empty names at the end.
constexpr std::array<std::string_view, 9> kCapabilities = {
    "hybridRecall", "synthesize",           "deriveBranch",          "promoteBranch",      "benchmark",
    "runTournament", "associationRuleMining", "formalConceptAnalysis", "exploratoryRecall",
};

// The newest sample of a metric name and, when there is one, the sample before it.
struct NewestTwo {
  // Set in every pair the map holds, which lets keep_newest_two dereference it unchecked; empty
  // only in the pair that stands for a name without samples.
  std::optional<MetricSample> newest;
  std::optional<MetricSample> second;
};

// Folds one more sample (they come oldest first) into its name's pair.
void keep_newest_two(std::map<std::string, NewestTwo, std::less<>>& pairs, MetricSample&& s) {
  auto it = pairs.find(s.name);
  if (it == pairs.end()) {
    // The key is copied out first because the sample itself is moved into the pair in the same
    // call.
    std::string name = s.name;
    pairs.emplace(std::move(name), NewestTwo{std::move(s), std::nullopt});
    return;
  }
  NewestTwo& pair = it->second;
  // With times 10, 20, 20 the first 20 stays the newest and the other 20 displaces 10 as the
  // second. The interval between them is then zero, so the rate functions give no value.
  if (s.ts > pair.newest->ts) {
    pair.second = std::move(pair.newest);
    pair.newest = std::move(s);
  } else if (!pair.second || pair.second->ts < s.ts) {
    // A sample stamped like the newest one may still become the second.
    pair.second = std::move(s);
  }
}

std::optional<std::string> tag_of(const std::optional<MetricSample>& s, const std::string& tag) {
  if (!s) return std::nullopt;
  auto it = s->tags.find(tag);
  if (it == s->tags.end()) return std::nullopt;
  return it->second;
}

// 3000000000 becomes 2147483647, where a bare cast would give a negative number.
std::optional<std::int32_t> held_to_i32(std::optional<std::uint32_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint32_t>(*v, std::numeric_limits<std::int32_t>::max()));
}

// Counts per second between the two newest samples of a counter; a counter that went back
// (a restart) counts as no progress.
std::optional<double> rate_per_second(const NewestTwo& p) {
  if (!p.newest || !p.second) return std::nullopt;
  const double dt = p.newest->ts - p.second->ts;
  // The negated test refuses a not-a-number interval as well as a zero one.
  if (!(dt > 0.0)) return std::nullopt;
  // A counter at 100 at second 60 and at 150 at second 70 gives 50 / 10 = 5 per second.
  return std::fmax(p.newest->value - p.second->value, 0.0) / dt;
}

// The samples carry the process's user CPU time in milliseconds, so the share of wall-clock
// time between the two samples is the percentage of one processor.
std::optional<double> cpu_percent(const NewestTwo& p) {
  if (!p.newest || !p.second) return std::nullopt;
  const double elapsed_ms = (p.newest->ts - p.second->ts) * 1000.0;
  if (!(elapsed_ms > 0.0)) return std::nullopt;
  // 1500 ms of CPU time over 60 s is 1500 / 60000 * 100 = 2.5 percent.
  const double pct = std::fmax(p.newest->value - p.second->value, 0.0) / elapsed_ms * 100.0;
  // Threads on several processors can use more CPU time than wall-clock time passes, so the share
  // is capped at 100.
  return std::clamp(pct, 0.0, 100.0);
}

}  // namespace

std::vector<std::string> capability_names() { return {kCapabilities.begin(), kCapabilities.end()}; }

void DropboxEventFigures::add(double ts) {
  // Taking the maximum makes the result independent of the order in which events arrive.
  last = std::max(last, ts);
  count += 1;
}

std::vector<DropboxSummaryPayload> collect_dropbox_summaries(const std::vector<DropboxSummary>& summaries,
                                                             const std::vector<EventSample>& events) {
  std::map<std::string, DropboxEventFigures> figures;
  for (const EventSample& e : events) figures[e.dropbox_id].add(e.ts);
  return collect_dropbox_summaries(summaries, figures);
}

std::vector<DropboxSummaryPayload> collect_dropbox_summaries(const std::vector<DropboxSummary>& summaries,
                                                             const std::map<std::string, DropboxEventFigures>& events) {
  struct Figures {
    std::optional<std::int64_t> metric_count;
    std::optional<std::string> metric_last;
    std::int64_t event_count = 0;
    std::optional<double> event_last;
  };
  std::map<std::string, Figures> by_id;  // ascending byte order of the id
  for (const DropboxSummary& s : summaries) {
    Figures& f = by_id[s.dropbox_id];
    f.metric_count = s.metric_count;
    // A summary without a time leaves the field as it was, so the row can still take its time from
    // the events.
    if (s.last_ts) f.metric_last = s.last_ts;
  }
  for (const auto& [id, e] : events) {
    // With no event counted, the newest time is still the lowest double and must not reach the
    // time formatter.
    if (e.count == 0) continue;
    Figures& f = by_id[id];
    f.event_count = e.count;
    f.event_last = e.last;
  }
  std::vector<DropboxSummaryPayload> rows;
  rows.reserve(by_id.size());
  for (auto& [id, f] : by_id) {
    DropboxSummaryPayload row;
    row.name = id;
    row.metric_count = f.metric_count.value_or(0);
    row.event_count = f.event_count;
    std::optional<std::string> event_text;
    if (f.event_last) event_text = time_text::iso_utc_from_unix_seconds(*f.event_last);
    if (f.metric_last && event_text) {
      // The texts are compared byte by byte, which follows time only while both use the same
      // year-first UTC format. On a tie the metric text is kept.
      row.last_seen_iso = *event_text > *f.metric_last ? *event_text : *f.metric_last;
    } else if (f.metric_last) {
      row.last_seen_iso = f.metric_last;
    } else {
      row.last_seen_iso = event_text;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ResidentResult<ServerPayload> server_payload(Manager& manager, double now, std::int64_t uptime_secs) {
  auto store = manager.store();
  if (!store) return std::unexpected(ResidentError::not_started());

  auto monitoring = store->monitoring_enabled();
  if (!monitoring) return storage_failure(monitoring.error());
  auto total_metrics = store->metric_count();
  if (!total_metrics) return storage_failure(total_metrics.error());
  // One pass over the events, none of them kept: the estates, and per dropbox id the count and
  // newest time.
  std::set<std::string> estates;
  std::map<std::string, DropboxEventFigures> event_figures;
  std::int64_t total_events = 0;
  auto read = store->each_event(std::nullopt, [&](EventSample&& e) {
    // The estate text is moved out only when it is new; nothing below reads it again, while the
    // dropbox id and time are still needed.
    if (!estates.contains(e.estate)) estates.insert(std::move(e.estate));
    event_figures[e.dropbox_id].add(e.ts);
    ++total_events;
  });
  if (!read) return storage_failure(read.error());

  auto health = store->health(saturating_i64(now));
  if (!health) return storage_failure(health.error());

  const std::vector<std::string> names(kServerMetricCatalogue.begin(), kServerMetricCatalogue.end());
  std::map<std::string, NewestTwo, std::less<>> pairs;
  auto scanned = each_metric_sample_by_scan(*store, names, [&pairs](MetricSample&& s) { keep_newest_two(pairs, std::move(s)); });
  if (!scanned) return storage_failure(scanned.error());
  // Returns a copy, and an empty pair for a name without samples. A name looked up here must also
  // be in kServerMetricCatalogue, or the scan never collects it.
  auto pair_of = [&](std::string_view name) {
    auto it = pairs.find(name);
    return it == pairs.end() ? NewestTwo{} : it->second;
  };

  std::vector<std::string> dropbox_ids;
  dropbox_ids.reserve(event_figures.size());
  // Summaries are asked for by the ids seen in the events, so the event pass has to come first.
  for (const auto& [id, f] : event_figures) dropbox_ids.push_back(id);
  auto summaries = store->dropbox_summaries(dropbox_ids);
  if (!summaries) return storage_failure(summaries.error());

  ServerPayload p;
  p.monitoring_enabled = *monitoring;
  p.uptime_seconds = uptime_secs;
  p.estate_count = static_cast<std::int64_t>(estates.size());
  p.total_metrics = *total_metrics;
  p.total_events = total_events;
  p.store_size_bytes = health->size_bytes;
  p.store_page_count = health->page_count;
  p.store_freelist_page_count = health->freelist_page_count;
  p.store_wal_frame_count = held_to_i32(health->wal_frame_count);
  p.store_cache_hit_ratio = health->cache_hit_ratio;
  p.store_transaction_commit_count = health->transaction_commit_count;
  p.store_row_count = health->row_count;

  const NewestTwo rss = pair_of("server.rss_mb");
  const NewestTwo cpu = pair_of("server.cpu_user_ms");
  const NewestTwo rpc = pair_of("server.rpc_count");
  const NewestTwo connections = pair_of("server.connections");
  // A metric without a sample leaves its payload field untouched, which keeps it distinct from a
  // measured zero.
  if (rss.newest) p.rss_mb = rss.newest->value;
  if (cpu.newest) p.cpu_user_ms = cpu.newest->value;
  if (rpc.newest) p.rpc_count = saturating_i64(rpc.newest->value);
  if (connections.newest) p.connections = saturating_i64(connections.newest->value);
  p.proto_version = tag_of(pair_of("server.proto_version").newest, "version");
  p.kernel_backend = tag_of(pair_of("substrate.kernel.backend_selected").newest, "backend");
  p.rpc_rate = rate_per_second(rpc);
  p.cpu_pct = cpu_percent(cpu);

  p.by_dropbox = collect_dropbox_summaries(*summaries, event_figures);
  p.capabilities = capability_names();
  return p;
}

ResidentResult<ConfigPayload> config_payload(Manager& manager) {
  auto store = manager.store();
  if (!store) return std::unexpected(ResidentError::not_started());
  auto monitoring = store->monitoring_enabled();
  if (!monitoring) return storage_failure(monitoring.error());
  ConfigPayload p;
  p.monitoring_enabled = *monitoring;
  p.retention_seconds = manager.effective_retention_window();
  p.retention_cutoff = time_text::iso_utc_from_unix_seconds(manager.last_cutoff());
  return p;
}

}  // namespace tolv_mgr
