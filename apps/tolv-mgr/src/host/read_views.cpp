#include "host/read_views.hpp"

#include <TimeText/time_text.hpp>

namespace tolv_mgr {
namespace {

// Serves the configuration view from the manager's own state; the other views are not built
// into this program yet and answer with the internal error.
class BasicReadViews final : public ReadViews {
 public:
  ResidentResult<ServerPayload> server(Manager&, double, std::int64_t) override { return missing(); }
  ResidentResult<ConfigPayload> config(Manager& m) override {
    auto store = m.store();
    if (!store) return std::unexpected(ResidentError::not_started());
    auto monitoring = store->monitoring_enabled();
    if (!monitoring) return std::unexpected(ResidentError::from_storage(monitoring.error()));
    return ConfigPayload{*monitoring, m.effective_retention_window(),
                         time_text::iso_utc_from_unix_seconds(m.last_cutoff())};
  }
  ResidentResult<EventsPayload> events(Manager&, std::size_t) override { return missing(); }
  ResidentResult<EstatesPayload> estates(Manager&) override { return missing(); }
  ResidentResult<LexiconPayload> lexicon(Manager&) override { return missing(); }
  ResidentResult<LatticeSnapshotPayload> lattice(Manager&) override { return missing(); }
  ResidentResult<GraphPayload> graph(Manager&, const GraphRequest&) override { return missing(); }

 private:
  static std::unexpected<ResidentError> missing() {
    return std::unexpected(ResidentError::storage("view not available in this build"));
  }
};

}  // namespace

std::shared_ptr<ReadViews> default_read_views() { return std::make_shared<BasicReadViews>(); }

}  // namespace tolv_mgr
