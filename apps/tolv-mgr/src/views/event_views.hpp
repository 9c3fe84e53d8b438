#pragma once
// The events, estates and lexicon views (GET /api/events, /api/estates, /api/lexicon). The
// caller holds the manager's mutex for the whole call, the estates view's daemon request
// included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "manager/manager.hpp"
#include "payloads/api_payloads.hpp"
#include "views/daemon_client.hpp"

namespace tolv_mgr {

// The number of events the host asks the events view for.
inline constexpr std::size_t kEventsViewLimit = 100;
// The estates view reads queue metrics of at most this many dropboxes (the first by id).
inline constexpr std::size_t kEstatesViewDropboxLimit = 200;
inline constexpr std::string_view kLatticeTableVersion = "1.0.0";

// The queue metrics of the estates view, ascending by name (the order they are asked for).
inline constexpr std::array<std::string_view, 8> kQueueMetricCatalogue = {
    "queue.depth",
    "queue.drain_count",
    "queue.head_of_line_age_s",
    "queue.idle_nonempty",
    "queue.latency_p50_ms",
    "queue.latency_p95_ms",
    "zovivede.gate.admit_count",
    "zovivede.gate.reject_count",
};

EventPayload event_payload_from_sample(const EventSample& sample);

// The newest `limit` events, newest first.
ResidentResult<EventsPayload> events_payload(Manager& manager, std::size_t limit);

// One row per estate named by an event, with its queue metrics, and the daemon's own listing
// of the estates it hosts (absent when it gives none).
ResidentResult<EstatesPayload> estates_payload(Manager& manager, const OvraDaemonClient& daemon);
// The same without asking the daemon: `admin` stays empty, for callers that list the estates
// they host themselves (a blocking call whose answer is discarded has no place under the
// manager's lock).
ResidentResult<EstatesPayload> estates_payload_without_admin(Manager& manager);

// The fixed vocabulary and the lattice classifier's state; touches no store and never fails.
LexiconPayload lexicon_payload();

// The verb indices allowed for a noun kind; kinds outside 1..7 get the drawer's list.
std::vector<std::uint8_t> verbs_for_noun_kind(std::uint8_t noun_kind);

}  // namespace tolv_mgr
