#pragma once
// The /api/graph builder: metric overlay, newest snapshot, community projection, view, payload.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "graph/cache.hpp"
#include "graph/records.hpp"
#include "graph/source.hpp"
#include "graph/view.hpp"

namespace tolv_mgr {

inline constexpr std::string_view kPendingText =
    "topology snapshot not yet available \u2014 the autonomic governor has not completed its first "
    "duty cycle";

struct GraphRequest {
  double now = 0.0;                   // seconds since the Unix epoch
  std::optional<std::string> estate;  // none, "" or "all": every estate
  std::optional<std::string> level;
  std::optional<std::string> focus;   // "" counts as none
};

// The manager turns this into its ResidentError of the same kind.
struct GraphBuildError {
  enum class Kind { NotStarted, Storage };
  Kind kind = Kind::NotStarted;
  std::string reason;  // for Storage: the storage error's debug rendering

  friend bool operator==(const GraphBuildError&, const GraphBuildError&) = default;
};

struct GraphBuildOptions {
  // A snapshot beyond these is answered like one that cannot be read: structure pending.
  SnapshotLimits snapshot_limits{
      .max_bytes = std::size_t{256} << 20,
      .max_nodes = 2'000'000,
      .max_edges = 10'000'000,
      .max_records = 1'000'000,
  };
  ViewLimits view_limits{};
  // Placeholder communities over all estates together; each estate alone is held to 10000.
  std::size_t max_placeholders = 100'000;
};

// `source` is null while the manager has no stats store open. The caller serialises calls (it
// holds the manager's lock); `cache` is the manager's graph cache.
std::expected<GraphPayload, GraphBuildError> build_graph_payload(
    GraphSource* source, GraphCache& cache, const GraphRequest& request,
    const GraphBuildOptions& options = {});

// The level actually served.
std::string normalise_level(bool usable_snapshot, std::int64_t topology_version,
                            const std::optional<std::string>& level,
                            const std::optional<std::string>& focus);

// Whether a projection of the communities is needed for this level and focus.
bool wants_projection(std::size_t community_count, std::string_view level,
                      const std::optional<std::string>& focus);

}  // namespace tolv_mgr
