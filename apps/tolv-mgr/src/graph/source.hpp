#pragma once
// What the graph builder reads from the stats store. The manager implements this over its
// StatsStore; tests and benchmarks implement it over plain lists.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolv_mgr {

// The two fields of an `event_samples` row that the graph uses.
struct GraphEvent {
  std::string dropbox_id;
  std::string estate_row_id;
};

// The fields of a `metric_samples` row that the graph uses.
struct GraphMetricSample {
  std::string name;
  double value = 0.0;
  std::map<std::string, std::string> tags;
  double ts = 0.0;  // seconds since the Unix epoch
};

// The newest snapshot as a source read it.
struct SnapshotRead {
  // The payload text; none when there is no row, its payload is not text, or `unchanged`.
  std::optional<std::string> text;
  // What identifies the row read (its identity, not its text), to hand back as `known` next
  // time; none when the source cannot tell, and then every read is a full one.
  std::optional<std::string> key;
  // The newest snapshot is still the one `known` named; its text was not read again.
  bool unchanged = false;
};

// Each read returns the storage error's debug rendering as its failure; the builder hands it
// on unchanged as the reason of its storage failure.
class GraphSource {
 public:
  virtual ~GraphSource() = default;

  // Every event sample, ordered by time ascending; rows that do not decode are skipped.
  virtual std::expected<std::vector<GraphEvent>, std::string> recent_events() = 0;

  // Samples of `dropbox_id` whose name is one of `names`, newest first, at most `limit` rows;
  // rows that do not decode are skipped.
  virtual std::expected<std::vector<GraphMetricSample>, std::string> metric_samples(
      std::span<const std::string> names, const std::string& dropbox_id, std::size_t limit) = 0;

  // The payload text of the topology_snapshots row with the greatest generated_at (of that
  // estate when one is given); none when there is no row or its payload is not text.
  virtual std::expected<std::optional<std::string>, std::string> latest_topology_payload(
      const std::optional<std::string>& estate) = 0;

  // The same snapshot, unless it is still the one whose key is `known`. Sources that cannot
  // identify a snapshot without reading it read it every time.
  virtual std::expected<SnapshotRead, std::string> latest_topology_snapshot(const std::optional<std::string>& estate,
                                                                            const std::optional<std::string>& known) {
    (void)known;
    auto text = latest_topology_payload(estate);
    if (!text) return std::unexpected(std::move(text.error()));
    return SnapshotRead{std::move(*text), std::nullopt, false};
  }
};

}  // namespace tolv_mgr
