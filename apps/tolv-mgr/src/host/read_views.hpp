#pragma once
// The views behind the read routes. The host serves them; what each view computes belongs to
// the manager's views and the graph builder, which default_read_views() puts behind this
// interface (tests hand the host others). Each view is called with the manager's mutex held and
// returns its payload; the host encodes and writes it after the mutex is released. A view's
// error becomes the fixed internal-error reply.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "graph/builder.hpp"
#include "graph/records.hpp"
#include "manager/manager.hpp"
#include "payloads/api_payloads.hpp"

namespace tolv_mgr {

class ReadViews {
 public:
  virtual ~ReadViews() = default;

  virtual ResidentResult<ServerPayload> server(Manager& manager, double now, std::int64_t uptime_secs) = 0;
  virtual ResidentResult<ConfigPayload> config(Manager& manager) = 0;
  virtual ResidentResult<EventsPayload> events(Manager& manager, std::size_t limit) = 0;
  // The host replaces the `admin` part by the estates it hosts itself, so a view need not (and
  // the default one does not) ask the daemon for it.
  virtual ResidentResult<EstatesPayload> estates(Manager& manager) = 0;
  virtual ResidentResult<LexiconPayload> lexicon(Manager& manager) = 0;
  virtual ResidentResult<LatticeSnapshotPayload> lattice(Manager& manager) = 0;
  virtual ResidentResult<GraphPayload> graph(Manager& manager, const GraphRequest& request) = 0;
};

// The views the host uses unless it is given others: the manager's views, the graph builder over
// the manager's store and cache, and one Ovra daemon client that finds daemon.port in data_dir().
std::shared_ptr<ReadViews> default_read_views();

}  // namespace tolv_mgr
