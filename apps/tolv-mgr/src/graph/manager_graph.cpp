#include "graph/manager_graph.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "graph/cache.hpp"
#include "graph/stats_source.hpp"

namespace tolv_mgr {
namespace {

// The manager keeps the slot opaque; only this function ever fills it, always with a
// GraphCache, so the cast back is sound. The slot's mutex guards only the creation: the cache
// serialises its own entry.
std::shared_ptr<GraphCache> graph_cache_of(Manager& manager) {
  GraphCacheSlot& slot = manager.graph_cache();
  std::lock_guard lock(slot.mutex);
  if (!slot.entry) slot.entry = std::make_shared<GraphCache>();
  return std::static_pointer_cast<GraphCache>(slot.entry);
}

}  // namespace

ResidentResult<GraphPayload> graph_payload(Manager& manager, const GraphRequest& request,
                                           const GraphBuildOptions& options) {
  std::optional<StatsGraphSource> source;
  if (auto store = manager.store()) source.emplace(std::move(*store));
  const std::shared_ptr<GraphCache> cache = graph_cache_of(manager);
  auto built = build_graph_payload(source ? &*source : nullptr, *cache, request, options);
  if (built) return std::move(*built);
  if (built.error().kind == GraphBuildError::Kind::NotStarted) return std::unexpected(ResidentError::not_started());
  return std::unexpected(ResidentError::storage(std::move(built.error().reason)));
}

}  // namespace tolv_mgr
