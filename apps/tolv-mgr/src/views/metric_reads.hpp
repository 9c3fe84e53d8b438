#pragma once
// Two metric-sample reads of the views in a single statement each, run through the storage kit
// on the stats store's own connection (its pragmas, key and statement cache).
//
// The row store offers neither grouping nor a say in which index a query walks, and the shapes
// it can express are costly on a store of a million samples: the newest sample per (dropbox,
// name) takes one statement per pair (1,600 for the estates view), and every sample of a few
// names in time order walks the whole time index, fetching each of the million rows in index
// order (seconds, with the manager's mutex held). These reads give exactly the rows, order and
// failures of the StatsStore operations they stand for.
#include <functional>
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
// the names, oldest first, samples of the same time in the order they were stored; handed to
// `visit` one at a time. On failure the samples already visited are to be discarded; `visit`
// must not use the store.
dov::Status each_metric_sample_by_scan(StatsStore& store, const std::vector<std::string>& names,
                                       const std::function<void(MetricSample&&)>& visit);

// The same samples as one list.
dov::Result<std::vector<MetricSample>> metric_samples_by_scan(StatsStore& store,
                                                              const std::vector<std::string>& names);

}  // namespace tolv_mgr
