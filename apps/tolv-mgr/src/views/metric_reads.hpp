#pragma once
// Two metric-sample reads of the views in a single statement each, on a read-only connection of
// their own to the stats-store file (keyed like the store's own connection).
//
// The row store offers neither grouping nor a say in which index a query walks, and the shapes
// it can express are costly on a store of a million samples: the newest sample per (dropbox,
// name) takes one statement per pair (1,600 for the estates view), and every sample of a few
// names in time order walks the whole time index, fetching each of the million rows in index
// order (seconds, with the manager's mutex held). These reads give exactly the rows, order and
// failures of the StatsStore operations they stand for. An in-memory store, which a second
// connection cannot see, is read through the StatsStore operations themselves.
#include <string>
#include <vector>

#include "manager/stats_store.hpp"

namespace tolv_mgr {

// As StatsStore::latest_metric_values: the newest sample per (dropbox id, name), dropbox ids
// outermost, both in the order given; a newest row that does not decode gives nothing for its
// pair and no older row is tried.
dov::Result<std::vector<MetricSample>> latest_metric_values_grouped(StatsStore& store,
                                                                    const std::vector<std::string>& names,
                                                                    const std::vector<std::string>& dropbox_ids);

// As StatsStore::metric_samples without a dropbox and without a limit: every decodable sample of
// the names, oldest first, samples of the same time in the order they were stored.
dov::Result<std::vector<MetricSample>> metric_samples_by_scan(StatsStore& store,
                                                              const std::vector<std::string>& names);

}  // namespace tolv_mgr
