/*
 * Builds the events, estates and lexicon answers as plain payload structs. The events and estates
 * builders take the store from the manager, report "not started" when there is none, and fold the
 * event table as it streams past instead of loading it whole. The estates view runs in stages:
 * events give the estates and dropbox ids, those ids select the queue samples, and the samples are
 * joined back to the estates by label. The lexicon comes from the constant tables below, which are
 * linked by position, and from the lattice classifier.
 */
#include "views/event_views.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <RazozuzAre/lattice.hpp>
#include <TimeText/time_text.hpp>

#include "views/metric_reads.hpp"
#include "views/view_support.hpp"

namespace tolv_mgr {

namespace {

// The position is the noun kind number that verbs_for_noun_kind switches on, so reordering entries
// would give nouns the wrong verbs.
constexpr std::array<std::string_view, 8> kNouns = {
    "drawer", "tunnel", "kgFact", "vector", "diaryEntry", "proposal", "association", "learnedReference",
};
// Addressed by the indices verbs_for_noun_kind returns; a new verb belongs at the end, or those
// lists must change too.
constexpr std::array<std::string_view, 9> kVerbs = {
    "capture", "reanchor", "mutate", "withdraw", "expunge", "recall", "propose", "associate", "learn",
};
constexpr std::array<std::string_view, 4> kAdjectives = {"state", "trust", "sensitivity", "exportability"};

std::vector<std::string> names_of(std::span<const std::string_view> table) {
  return {table.begin(), table.end()};
}

// Sets the QueueStats field a queue metric feeds.
void fill_queue_field(QueueStats& q, std::string_view metric, double value) {
  if (metric == "queue.depth") {
    q.depth = value;
  } else if (metric == "queue.drain_count") {
    q.drain_count = value;
  } else if (metric == "queue.idle_nonempty") {
    // The metric is a number but the field a flag: 1.0 gives true, while 0.0 and negative values
    // give false.
    q.idle_nonempty = value > 0.0;
  } else if (metric == "queue.latency_p50_ms") {
    q.latency_p50_ms = value;
  } else if (metric == "queue.latency_p95_ms") {
    q.latency_p95_ms = value;
  } else if (metric == "queue.head_of_line_age_s") {
    q.head_of_line_age_s = value;
  } else if (metric == "zovivede.gate.admit_count") {
    q.gate_admit_count = value;
  } else if (metric == "zovivede.gate.reject_count") {
    q.gate_reject_count = value;
  }
}

}  // namespace

EventPayload event_payload_from_sample(const EventSample& sample) {
  EventPayload p;
  p.ts = time_text::iso_utc_from_unix_seconds(sample.ts);
  p.kind = sample.kind;
  p.noun_type = sample.noun_type;
  p.estate = sample.estate;
  p.dropbox = sample.dropbox_id;
  // An empty row id becomes an absent drawer_id rather than an empty string.
  if (!sample.estate_row_id.empty()) p.drawer_id = sample.estate_row_id;
  return p;
}

ResidentResult<EventsPayload> events_payload(Manager& manager, std::size_t limit) {
  auto store = manager.store();
  if (!store) return std::unexpected(ResidentError::not_started());
  // Only the newest `limit` events are kept while the table streams past, oldest first.
  NewestEvents newest(limit);
  auto read = store->each_event(std::nullopt, [&newest](EventSample&& e) { newest.add(std::move(e)); });
  if (!read) return storage_failure(read.error());
  EventsPayload p;
  for (const EventSample& e : std::move(newest).newest_first()) p.events.push_back(event_payload_from_sample(e));
  return p;
}

ResidentResult<EstatesPayload> estates_payload_without_admin(Manager& manager) {
  auto store = manager.store();
  if (!store) return std::unexpected(ResidentError::not_started());

  struct EstateFigures {
    std::int64_t count = 0;
    // Starts at the bottom of the range so that the first event's time replaces it, even a
    // negative one.
    double latest = kLowestFinite;
  };
  std::map<std::string, EstateFigures> estates;  // ascending byte order
  std::set<std::string> dropbox_set;
  auto read = store->each_event(std::nullopt, [&](EventSample&& e) {
    EstateFigures& f = estates[e.estate];
    f.count += 1;
    f.latest = std::max(f.latest, e.ts);
    dropbox_set.insert(e.dropbox_id);
  });
  if (!read) return storage_failure(read.error());
  std::vector<std::string> dropbox_ids;
  for (const std::string& id : dropbox_set) {
    // The set iterates in ascending byte order, so the cut is repeatable. With 250 dropboxes the
    // last 50 supply no queue metrics, yet their events are still counted above.
    if (dropbox_ids.size() == kEstatesViewDropboxLimit) break;
    dropbox_ids.push_back(id);
  }

  const std::vector<std::string> names(kQueueMetricCatalogue.begin(), kQueueMetricCatalogue.end());
  auto samples = latest_metric_values_grouped(*store, names, dropbox_ids);
  if (!samples) return storage_failure(samples.error());

  // Per (estate label, metric name): the value of the latest sample; on equal times the first
  // one read stays.
  struct Kept {
    double ts;
    double value;
  };
  std::map<std::pair<std::string, std::string>, Kept> kept;
  for (const MetricSample& s : *samples) {
    auto tag = s.tags.find("estate");
    std::string label = tag == s.tags.end() ? std::string("unknown") : tag->second;
    auto [it, fresh] = kept.try_emplace({std::move(label), s.name}, Kept{s.ts, s.value});
    // Strictly later wins: for times 10, 12, 12 under one key, the second sample replaces the
    // first and the third is ignored.
    if (!fresh && s.ts > it->second.ts) it->second = Kept{s.ts, s.value};
  }

  EstatesPayload p;
  p.estates.reserve(estates.size());
  // Rows come from events alone, so samples whose label matches no event's estate are dropped
  // here, "unknown" included unless an estate bears that name.
  for (const auto& [id, f] : estates) {
    EstatePayload row;
    row.id = id;
    row.event_count = f.count;
    row.last_event_ts = time_text::iso_utc_from_unix_seconds(f.latest);
    QueueStats q;
    bool any = false;
    for (std::string_view metric : kQueueMetricCatalogue) {
      auto it = kept.find({id, std::string(metric)});
      if (it == kept.end()) continue;
      fill_queue_field(q, metric, it->second.value);
      any = true;
    }
    // Without a single matching sample the queue stays absent, which differs from a present queue
    // with some empty fields.
    if (any) row.queue = q;
    p.estates.push_back(std::move(row));
  }
  return p;
}

ResidentResult<EstatesPayload> estates_payload(Manager& manager, const OvraDaemonClient& daemon) {
  auto p = estates_payload_without_admin(manager);
  // The daemon is asked only after the store reads succeed; no answer from it leaves admin empty
  // and the view still succeeds.
  if (p) p->admin = daemon.admin_estates();
  return p;
}

LexiconPayload lexicon_payload() {
  LexiconPayload p;
  p.nouns = names_of(kNouns);
  p.verbs = names_of(kVerbs);
  p.adjectives = names_of(kAdjectives);
  for (std::uint8_t kind = 0; kind < kNouns.size(); ++kind) {
    std::vector<std::string> verbs;
    for (std::uint8_t v : verbs_for_noun_kind(kind)) verbs.emplace_back(kVerbs[v]);
    // Sorted by name, not index: kind 6 yields 7, 2, 4, 5, which is written as associate, expunge,
    // mutate, recall.
    std::sort(verbs.begin(), verbs.end());
    p.acceptance.emplace(std::string(kNouns[kind]), std::move(verbs));
  }
  p.fdc_available = lattice::fdc_available();
  p.fdc_data_version = lattice::fdc_data_version();
  p.lattice_version = std::string(kLatticeTableVersion);
  return p;
}

// Each index must stay below the size of kVerbs, because lexicon_payload looks it up unchecked.
// Kind 3 accepts no verbs, so its acceptance entry is present but empty.
std::vector<std::uint8_t> verbs_for_noun_kind(std::uint8_t noun_kind) {
  switch (noun_kind) {
    case 1: return {0, 2, 3, 4, 5};
    case 2: return {2, 3, 4, 5};
    case 3: return {};
    case 4: return {5};
    case 5: return {6, 2, 3, 4, 5};
    case 6: return {7, 2, 4, 5};
    case 7: return {8, 2, 3, 4, 5};
    default: return {0, 1, 2, 3, 4, 5};
  }
}

}  // namespace tolv_mgr
