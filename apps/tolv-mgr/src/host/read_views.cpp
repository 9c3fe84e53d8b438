#include "host/read_views.hpp"

#include <utility>

#include "graph/manager_graph.hpp"
#include "host/resident_host.hpp"
#include "views/daemon_client.hpp"
#include "views/event_views.hpp"
#include "views/server_views.hpp"

namespace tolv_mgr {
namespace {

// The manager's views and the graph builder, with the one Ovra daemon client of the host. The
// client finds daemon.port in the host's data directory, asked afresh on every request.
class ManagerReadViews final : public ReadViews {
 public:
  explicit ManagerReadViews(OvraDaemonClient daemon) : daemon_(std::move(daemon)) {}

  ResidentResult<ServerPayload> server(Manager& m, double now, std::int64_t uptime_secs) override {
    return server_payload(m, now, uptime_secs);
  }
  ResidentResult<ConfigPayload> config(Manager& m) override { return config_payload(m); }
  ResidentResult<EventsPayload> events(Manager& m, std::size_t limit) override { return events_payload(m, limit); }
  // The route puts the registry's hosted estates in `admin`: the daemon is not asked.
  ResidentResult<EstatesPayload> estates(Manager& m) override { return estates_payload_without_admin(m); }
  ResidentResult<LexiconPayload> lexicon(Manager&) override { return lexicon_payload(); }
  ResidentResult<LatticeSnapshotPayload> lattice(Manager&) override { return daemon_.lattice_snapshot(); }
  ResidentResult<GraphPayload> graph(Manager& m, const GraphRequest& request) override {
    return graph_payload(m, request);
  }

 private:
  const OvraDaemonClient daemon_;
};

}  // namespace

std::shared_ptr<ReadViews> default_read_views() {
  DaemonClientOptions options;
  options.data_dir = [] { return data_dir(); };
  return std::make_shared<ManagerReadViews>(OvraDaemonClient(std::move(options)));
}

}  // namespace tolv_mgr
