/*
 * Answers one graph request by combining recent metric samples with the newest topology snapshot.
 * Samples become analytics rows and placeholder communities; the snapshot supplies nodes, edges,
 * folds, bridges and, if it has them, the real communities. GraphCache saves reading and parsing
 * an unchanged snapshot and projecting its communities again. The chosen level and focus then
 * decide whether a projection is needed, build_view selects what is shown, and pack_payload forms
 * the answer. A storage error ends the build, while an unusable snapshot still gives an answer,
 * marked as pending.
 */
#include "graph/builder.hpp"

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "graph/communities.hpp"
#include "graph/ordering.hpp"
#include "graph/pack.hpp"

namespace tolv_mgr {

namespace {

constexpr std::size_t kMaxDropboxes = 200;
constexpr std::size_t kSamplesPerDropbox = 2000;
// Fits kKeptCommunities: 95 kept communities and the catch-all one make 96, so a projection holds
// no more communities than this threshold.
constexpr std::size_t kProjectionThreshold = 96;  // more communities than this are projected
// A double because it limits the sample before the cast to an integer, which is undefined for
// values out of range.
constexpr double kMaxPlaceholdersPerEstate = 10000.0;

// Queried in ascending byte order.
const std::array<std::string, 5> kOverlayMetrics = {
    "anomaly.flag", "centrality.score", "community.assignment", "edge.decayed_weight", "nmf.factor"};

GraphBuildError storage_error(std::string reason) {
  return GraphBuildError{GraphBuildError::Kind::Storage, std::move(reason)};
}

// Both maps hold the same keys, since add_samples enters every accepted sample in each.
struct Overlay {
  std::map<AnalyticKey, std::int64_t> counts;
  std::map<AnalyticKey, LatestSample> latest;
};

void add_samples(Overlay& overlay, const std::vector<GraphMetricSample>& samples,
                 const std::optional<std::string>& filter) {
  for (const auto& s : samples) {
    auto tag = s.tags.find("estate");
    // A sample without an estate tag is filed under "unknown" before the filter is applied, so a
    // request for the estate "unknown" finds it.
    AnalyticKey key{tag == s.tags.end() ? std::string("unknown") : tag->second, s.name};
    if (filter && key.estate != *filter) continue;
    ++overlay.counts[key];
    // The key may be moved only now that the count has used it. On equal timestamps the sample met
    // first stays: values stamped 10, 12, 12 leave the second one.
    auto [it, fresh] = overlay.latest.try_emplace(std::move(key), LatestSample{s.value, s.ts});
    if (!fresh && it->second.ts < s.ts) it->second = LatestSample{s.value, s.ts};
  }
}

// Reads the latest community.assignment value of an estate as a number of communities and makes
// that many empty ones. Ids run on across estates: counts of 2 and 3 give ids 0 to 4. The cap
// applies to all estates together.
std::vector<GraphCommunityPayload> placeholder_communities(const Overlay& overlay, std::size_t cap) {
  std::vector<GraphCommunityPayload> out;
  for (const auto& [key, sample] : overlay.latest) {
    if (key.signal != "community.assignment") continue;
    double n = std::round(sample.value);
    // 2.6 has become 3 by now; -4 and NaN become 0, and infinity is cut to 10000 below. Without
    // the NaN test the cast would be undefined.
    if (std::isnan(n) || n < 0.0) n = 0.0;
    if (n > kMaxPlaceholdersPerEstate) n = kMaxPlaceholdersPerEstate;
    for (auto i = static_cast<std::size_t>(n); i > 0 && out.size() < cap; --i) {
      GraphCommunityPayload c;
      c.id = static_cast<std::int64_t>(out.size());
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::shared_ptr<const AdoptedSnapshot> adopt(StoredGraphPayload stored) {
  auto adopted = std::make_shared<AdoptedSnapshot>();
  // Communities and folds are converted while `stored` is still whole; it is moved away last.
  // Absent communities stay absent, which makes the builder fall back on placeholders.
  if (stored.communities) adopted->communities = community_rows(*stored.communities);
  adopted->folds = fold_rows(stored.folds);
  adopted->stored = std::move(stored);
  return adopted;
}

}  // namespace

std::string normalise_level(bool usable_snapshot, std::int64_t topology_version,
                            const std::optional<std::string>& level,
                            const std::optional<std::string>& focus) {
  // Snapshots before version 3 are served in full whatever level was asked for. From version 3 on,
  // "local" without a focus drops to the estate level, and so does an unknown level.
  if (!usable_snapshot || !level || topology_version < 3) return std::string(kLevelFull);
  if (*level == kLevelFull || *level == kLevelEstate) return *level;
  if (*level == kLevelLocal || *level == kLevelCommunity) {
    return focus && !focus->empty() ? *level : std::string(kLevelEstate);
  }
  return std::string(kLevelEstate);
}

// Expects the level that normalise_level returned. With 96 communities the answer is no; with 97
// it is yes at the estate level, and at other levels only if the focus is the catch-all community
// or one of its slices.
bool wants_projection(std::size_t community_count, std::string_view level,
                      const std::optional<std::string>& focus) {
  if (community_count <= kProjectionThreshold) return false;
  if (level == kLevelEstate) return true;
  if (!focus) return false;
  return *focus == kOtherKey || focus->starts_with(kSlicePrefix);
}

std::expected<GraphPayload, GraphBuildError> build_graph_payload(GraphSource* source, GraphCache& cache,
                                                                 const GraphRequest& request,
                                                                 const GraphBuildOptions& options) {
  if (source == nullptr) return std::unexpected(GraphBuildError{GraphBuildError::Kind::NotStarted, {}});

  std::optional<std::string> filter;
  if (request.estate && !request.estate->empty() && *request.estate != "all") filter = request.estate;
  std::optional<std::string> focus;
  if (request.focus && !request.focus->empty()) focus = request.focus;

  auto events = source->recent_events();
  if (!events) return std::unexpected(storage_error(std::move(events.error())));

  // The lowest dropbox ids first, each once.
  std::set<std::string_view> dropboxes;
  // The set holds views of the ids, not copies, so the events must stay in place until the loop
  // below is done.
  for (const auto& e : *events) dropboxes.insert(e.dropbox_id);

  Overlay overlay;
  std::size_t queried = 0;
  for (std::string_view dropbox : dropboxes) {
    // The count is compared before it is raised, so 200 dropboxes are queried and the 201st ends
    // the loop.
    if (queried++ == kMaxDropboxes) break;
    auto samples = source->metric_samples(kOverlayMetrics, std::string(dropbox), kSamplesPerDropbox);
    if (!samples) return std::unexpected(storage_error(std::move(samples.error())));
    add_samples(overlay, *samples, filter);
  }

  std::vector<AnalyticKey> keys;
  keys.reserve(overlay.latest.size());
  for (const auto& [key, sample] : overlay.latest) keys.push_back(key);
  auto analytics = analytics_rows(keys, overlay.latest, overlay.counts);
  const auto placeholders = placeholder_communities(overlay, options.max_placeholders);

  // The source is asked for the snapshot unless it is still the one read last time, which then
  // needs neither reading nor parsing again.
  std::optional<std::string> known = cache.last_read_key();
  auto read = source->latest_topology_snapshot(filter, known);
  if (!read) return std::unexpected(storage_error(std::move(read.error())));

  std::shared_ptr<const AdoptedSnapshot> snapshot;
  std::shared_ptr<const CommunityProjection> cached_projection;
  std::shared_ptr<const std::string> retained_text;
  std::optional<ReadSnapshot> before;
  if (read->unchanged) {
    // Relies on the source giving a key whenever it reports the snapshot as unchanged.
    before = cache.read_with_key(*read->key);
    if (!before) {
      // The remembered read is gone (a poisoned cache): read the text after all.
      read = source->latest_topology_snapshot(filter, std::nullopt);
      if (!read) return std::unexpected(storage_error(std::move(read.error())));
    }
  }
  std::optional<std::string>& text = read->text;
  // Even under a new key, or with none, equal text spares the parsing.
  if (!before && text) before = cache.read_before(*text);
  if (before) {
    snapshot = std::move(before->snapshot);  // the same text reads to the same records
    retained_text = std::move(before->text);
    // Stores the new key with the old records, so that the next request can be answered by key
    // alone.
    if (read->key && before->key != read->key) {
      cache.remember_read(ReadSnapshot{retained_text, snapshot, read->key});
    }
  } else if (text && text->size() <= options.snapshot_limits.max_bytes) {
    auto parsed = StoredGraphPayload::from_json(*text, options.snapshot_limits);
    // A text that fails here is not remembered, so the next request that receives it tries to
    // parse it again.
    if (parsed && !parsed->structure_pending) {
      snapshot = adopt(std::move(*parsed));
      // From here on one string is shared by this request, the remembered read and any projection
      // entry, which lets lookup recognise it by address. `text` is moved from and must not be
      // read again.
      retained_text = std::make_shared<const std::string>(std::move(*text));
      cache.remember_read(ReadSnapshot{retained_text, snapshot, read->key});
    }
  }
  // Entries are only ever made from usable snapshots, so an unusable text cannot match one.
  if (retained_text) cached_projection = cache.lookup(filter, *retained_text);

  // Named empty vectors let the conditionals below bind references; a temporary in their place
  // would make them copy the snapshot's vectors.
  static const std::vector<GraphNodePayload> no_nodes;
  static const std::vector<GraphEdgePayload> no_edges;
  static const std::vector<GraphFoldPayload> no_folds;
  static const std::vector<GraphBridgePayload> no_bridges;

  const bool usable = snapshot != nullptr;
  const auto& nodes = usable ? snapshot->stored.nodes : no_nodes;
  const auto& edges = usable ? snapshot->stored.edges : no_edges;
  const auto& folds = usable ? snapshot->folds : no_folds;
  const auto& bridges = usable ? snapshot->stored.bridges : no_bridges;
  const auto& communities = usable && snapshot->communities ? *snapshot->communities : placeholders;
  // A snapshot that states no version counts as version 2 and is therefore served in full.
  const std::int64_t topology_version = usable ? snapshot->stored.topology_version.value_or(2) : 2;

  std::string level = normalise_level(usable, topology_version, request.level, focus);

  std::shared_ptr<const CommunityProjection> projection;
  if (wants_projection(communities.size(), level, focus)) {
    if (cached_projection) {
      projection = std::move(cached_projection);
    } else {
      projection = std::make_shared<const CommunityProjection>(project_communities(communities, bridges));
      // Without a usable snapshot there is no text to serve as key, so a projection of
      // placeholders is then made anew for each request.
      if (retained_text) cache.replace(GraphCacheEntry{retained_text, filter, projection});
    }
  }

  WorkingGraph graph;
  graph.nodes = nodes;
  graph.edges = edges;
  graph.communities = communities;
  graph.folds = folds;
  graph.bridges = bridges;
  graph.events = *events;
  graph.level = level;
  if (focus) graph.focus = *focus;
  // A plain pointer: the local shared_ptr keeps the projection alive until this function returns.
  graph.projection = projection.get();
  GraphView view = build_view(graph, options.view_limits);

  PackContext ctx;
  ctx.analytics = std::move(analytics);
  if (!usable) ctx.pending.emplace_back(kPendingText);
  ctx.structure_pending = !usable;
  ctx.topology_version = topology_version;
  ctx.coordinate_frame_version = usable ? snapshot->stored.coordinate_frame_version.value_or(0) : 0;
  if (usable) ctx.generated_ts = snapshot->stored.generated_ts;
  // The totals count the whole snapshot, not the part that the view selected.
  ctx.total_node_count = nodes.size();
  ctx.total_edge_count = edges.size();
  ctx.view_level = std::move(level);
  ctx.now = request.now;
  // Estate and focus go out as they were requested, so "all" or an empty text is passed on
  // although the filter and focus used above treat it as absent.
  ctx.estate = request.estate;
  ctx.focus = request.focus;
  return pack_payload(std::move(view), std::move(ctx));
}

}  // namespace tolv_mgr
