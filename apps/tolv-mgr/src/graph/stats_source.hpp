#pragma once
// The graph builder's reads served by the real stats store.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/source.hpp"
#include "manager/stats_store.hpp"

namespace tolv_mgr {

// Holds its own copy of the store handle; the caller keeps the manager's lock around every read,
// as for every other use of the store. A failing read answers with the storage error's
// structural form ("BackendError { underlying: ... }").
class StatsGraphSource final : public GraphSource {
 public:
  explicit StatsGraphSource(StatsStore store) : store_(std::move(store)) {}

  std::expected<std::vector<GraphEvent>, std::string> recent_events() override;
  std::expected<std::vector<GraphMetricSample>, std::string> metric_samples(
      std::span<const std::string> names, const std::string& dropbox_id, std::size_t limit) override;
  std::expected<std::optional<std::string>, std::string> latest_topology_payload(
      const std::optional<std::string>& estate) override;
  // Reads the newest row's identity first (its rowid, time and payload length, not its text)
  // and the text only when that identity is not `known`.
  std::expected<SnapshotRead, std::string> latest_topology_snapshot(const std::optional<std::string>& estate,
                                                                    const std::optional<std::string>& known) override;

 private:
  StatsStore store_;
};

}  // namespace tolv_mgr
