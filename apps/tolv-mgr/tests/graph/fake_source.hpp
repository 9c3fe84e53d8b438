/*
 * Answers the three kinds of read the graph build makes from plain containers that a test fills
 * beforehand. Each override first checks its own failure field and returns that text as the error.
 * Past that check, the sample and snapshot reads log their arguments and then look the answer up,
 * so a test can compare the logs with the reads it expected.
 */
#pragma once
// An in-memory stand-in for the stats store, with failure injection and call counts.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph/source.hpp"

namespace tolv_mgr::test {

class FakeSource : public GraphSource {
 public:
  std::vector<GraphEvent> events;
  std::map<std::string, std::vector<GraphMetricSample>> samples;  // by dropbox, newest first
  // Newest snapshot text per estate filter; "" stands for every estate.
  std::map<std::string, std::string> snapshots;

  // While one of these is set, the matching call returns its text as the error and logs nothing.
  // The vectors below therefore hold only the reads that got past the failure check.
  std::optional<std::string> fail_events, fail_samples, fail_snapshot;
  std::vector<std::string> queried_dropboxes;
  std::vector<std::size_t> queried_limits;
  std::vector<std::optional<std::string>> snapshot_filters;

  std::expected<std::vector<GraphEvent>, std::string> recent_events() override {
    if (fail_events) return std::unexpected(*fail_events);
    return events;
  }

  std::expected<std::vector<GraphMetricSample>, std::string> metric_samples(
      std::span<const std::string> names, const std::string& dropbox_id, std::size_t limit) override {
    if (fail_samples) return std::unexpected(*fail_samples);
    queried_dropboxes.push_back(dropbox_id);
    queried_limits.push_back(limit);
    std::vector<GraphMetricSample> out;
    auto it = samples.find(dropbox_id);
    if (it == samples.end()) return out;
    for (const auto& s : it->second) {
      // The limit counts matching rows, not scanned ones. As the rows are stored newest first, the
      // cut keeps the newest.
      if (out.size() == limit) break;
      for (const auto& n : names) {
        if (n == s.name) {
          out.push_back(s);
          // Stops at the first match, so a name listed twice in `names` does not return the row
          // twice.
          break;
        }
      }
    }
    return out;
  }

  std::expected<std::optional<std::string>, std::string> latest_topology_payload(
      const std::optional<std::string>& estate) override {
    if (fail_snapshot) return std::unexpected(*fail_snapshot);
    snapshot_filters.push_back(estate);
    // No filter and an empty filter both read the "" entry. An estate without an entry gets an
    // empty optional, which is a success and not an error.
    auto it = snapshots.find(estate.value_or(""));
    if (it == snapshots.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

inline GraphMetricSample sample(std::string name, double value, double ts,
                                std::optional<std::string> estate = std::nullopt) {
  GraphMetricSample s;
  s.name = std::move(name);
  s.value = value;
  s.ts = ts;
  // Without an estate the tag is absent, not empty.
  if (estate) s.tags["estate"] = *estate;
  s.tags["other"] = "x";
  return s;
}

}  // namespace tolv_mgr::test
