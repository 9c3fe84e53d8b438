#pragma once
// GET /api/graph for the manager: the builder over the manager's stats store and graph cache.
#include "graph/builder.hpp"
#include "graph/records.hpp"
#include "manager/manager.hpp"

namespace tolv_mgr {

// The caller holds the manager's lock for the whole call. `NotStarted` while no store is open;
// a failing store read is `Storage` with the storage error's structural form as its reason.
ResidentResult<GraphPayload> graph_payload(Manager& manager, const GraphRequest& request,
                                           const GraphBuildOptions& options = {});

}  // namespace tolv_mgr
