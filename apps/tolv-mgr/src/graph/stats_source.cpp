/*
 * Answers the graph builder's reads from the stats store, moving the stored rows into the smaller
 * graph structs and turning each storage error into its structural text. Topology snapshots are
 * read in two steps: the newest row's identity is made into a key, and the text is fetched only if
 * that key differs from the caller's. The caller hands the returned key back on its next read, so
 * an unchanged snapshot costs only the identity lookup.
 */
#include "graph/stats_source.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace tolv_mgr {

std::expected<std::vector<GraphEvent>, std::string> StatsGraphSource::recent_events() {
  auto events = store_.recent_events(std::nullopt);
  if (!events) return std::unexpected(events.error().structural());
  std::vector<GraphEvent> out;
  out.reserve(events->size());
  for (EventSample& e : *events) out.push_back(GraphEvent{std::move(e.dropbox_id), std::move(e.estate_row_id)});
  return out;
}

std::expected<std::vector<GraphMetricSample>, std::string> StatsGraphSource::metric_samples(
    std::span<const std::string> names, const std::string& dropbox_id, std::size_t limit) {
  // A limit makes the store answer newest first, which is the order the overlay relies on.
  auto samples = store_.metric_samples(std::vector<std::string>(names.begin(), names.end()), dropbox_id,
                                       static_cast<std::uint64_t>(limit));
  if (!samples) return std::unexpected(samples.error().structural());
  std::vector<GraphMetricSample> out;
  out.reserve(samples->size());
  for (MetricSample& s : *samples)
    out.push_back(GraphMetricSample{std::move(s.name), s.value, std::move(s.tags), s.ts});
  return out;
}

std::expected<std::optional<std::string>, std::string> StatsGraphSource::latest_topology_payload(
    const std::optional<std::string>& estate) {
  auto text = store_.latest_topology_payload(estate);
  if (!text) return std::unexpected(text.error().structural());
  return std::move(*text);
}

namespace {

// Joins rowid, payload length and time into one comparable string: row 7 with 120 bytes at 5000 ms
// gives "7|120|ms:5000". The prefix keeps a text time of "5000" from equalling a timestamp of
// 5000.
std::string key_of(const SnapshotIdentity& id) {
  std::string time;
  if (auto ms = id.generated_at.as_timestamp()) {
    time = fmt::format("ms:{}", *ms);
  } else if (const std::string* text = id.generated_at.as_text()) {
    time = "text:" + *text;
  } else {
    time = fmt::format("kind:{}", static_cast<int>(id.generated_at.kind()));
  }
  return fmt::format("{}|{}|{}", id.rowid, id.payload_bytes, time);
}

}  // namespace

std::expected<SnapshotRead, std::string> StatsGraphSource::latest_topology_snapshot(
    const std::optional<std::string>& estate, const std::optional<std::string>& known) {
  // Each round reads the identity afresh, since the newest row may have changed. The loop ends
  // with an error, no row, a matching key or a text.
  for (;;) {
    auto id = store_.latest_topology_identity(estate);
    if (!id) return std::unexpected(id.error().structural());
    if (!*id) return SnapshotRead{};
    std::string key = key_of(**id);
    if (known && *known == key) return SnapshotRead{std::nullopt, std::move(key), true};
    auto snap = store_.topology_snapshot_at((*id)->rowid);
    if (!snap) return std::unexpected(snap.error().structural());
    // The row was deleted after its identity was read: choose again.
    if (!*snap) continue;
    // The identity read with the text, so that the key always names exactly this text.
    return SnapshotRead{std::move((*snap)->payload), key_of((*snap)->identity), false};
  }
}

}  // namespace tolv_mgr
