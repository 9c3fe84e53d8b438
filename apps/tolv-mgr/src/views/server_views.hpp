#pragma once
// The server and configuration views (GET /api/server, GET /api/config). The caller holds the
// manager's mutex for the whole call.
#include <array>
#include <limits>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manager/manager.hpp"
#include "payloads/api_payloads.hpp"

namespace tolv_mgr {

// The metric names the server view reads, in the order they are asked for.
inline constexpr std::array<std::string_view, 6> kServerMetricCatalogue = {
    "server.rss_mb",        "server.cpu_user_ms",   "server.rpc_count",
    "server.connections",   "server.proto_version", "substrate.kernel.backend_selected",
};

// The nine capability names, in index order.
std::vector<std::string> capability_names();

// One row per dropbox id known to either list, ascending by id: metric and event counts and the
// later of the newest metric time text and the newest event time.
std::vector<DropboxSummaryPayload> collect_dropbox_summaries(const std::vector<DropboxSummary>& summaries,
                                                             const std::vector<EventSample>& events);

// The event side of a dropbox's row: how many events carry its id, and the newest one's time.
struct DropboxEventFigures {
  std::int64_t count = 0;
  double last = std::numeric_limits<double>::lowest();  // seconds

  void add(double ts);
};

// The same rows from event figures gathered while the events streamed past (keyed by id).
std::vector<DropboxSummaryPayload> collect_dropbox_summaries(const std::vector<DropboxSummary>& summaries,
                                                             const std::map<std::string, DropboxEventFigures>& events);

// A snapshot of the store and of the server metrics the other processes write. `now` is seconds
// since the Unix epoch; `uptime_secs` is what the caller computed from the host's start time.
ResidentResult<ServerPayload> server_payload(Manager& manager, double now, std::int64_t uptime_secs);

// The monitoring flag, the retention window in force and the cutoff of the last pass.
ResidentResult<ConfigPayload> config_payload(Manager& manager);

}  // namespace tolv_mgr
