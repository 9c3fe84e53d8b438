// Fills a fresh stats store with a small, plausible picture of a running system, so the browser
// test of the dashboard has something to show in every view: events of several estates and
// dropboxes, the server, queue and analytics metrics the views read, and one topology snapshot
// of a few hundred memories grouped into communities and folds.
//
//   tolvmgr_e2e_seed_store <store-path> [--now <unix-seconds>]
//
// The store is opened the way the program opens it (schema applied, control rows seeded), so
// the server finds exactly the tables it expects. Everything generated is deterministic except
// the row ids and the times, which follow `now`. On success one JSON summary line goes to
// standard output for the test to compare against what the page shows.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CanonJson/json.hpp>
#include <TimeText/time_text.hpp>
#include <Uuid/uuid.hpp>
#include <fmt/format.h>
#include <platform/clock.hpp>

#include "graph/records.hpp"
#include "manager/stats_store.hpp"

namespace {

using canon_json::ObjectBuilder;
using JsonValue = canon_json::Value;
using tolv_mgr::StatsStore;
namespace dov = tolv_mgr::dov;

// A small fixed-seed generator: the same store every run, apart from the times.
class SplitMix64 {
 public:
  // The same seed gives the same sequence, so adding, removing or reordering a draw changes each
  // value drawn after it from that generator.
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The odd increment takes the state through all 2^64 values before it repeats; unsigned
    // overflow wraps by definition.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
  // largest result is therefore (2^53 - 1) / 2^53, just under 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }  // [0, 1)
  double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // The result is 0 to n - 1. n must not be zero, because the remainder would then be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// Estates as the other processes name them: two hosted-style uuids and one short name.
constexpr std::string_view kEstateAlpha = "7c1e0a52-3b8f-4d6e-9a41-2f5c8d9e0b13";
constexpr std::string_view kEstateBeta = "b4f2c9d1-6a0e-4f37-8c25-91d3e7a4f560";
constexpr std::string_view kEstateScratch = "scratch";

// The daemon reports events for both uuid estates and the server metrics. Each drain dropbox
// belongs to one estate, and the governor reports the scratch events and the analytic signals.
constexpr std::string_view kDropboxDaemon = "ovra-daemon";
constexpr std::string_view kDropboxDrainAlpha = "drain-alpha";
constexpr std::string_view kDropboxDrainBeta = "drain-beta";
constexpr std::string_view kDropboxGovernor = "governor";

// Sizes for one community. folds must be at least 1, since members are dealt out with a remainder
// by it, and members must be at least 1, since random members are drawn from the list.
struct CommunitySpec {
  std::string_view code;
  std::size_t members;
  std::size_t folds;
};

// The snapshot's communities; the sizes add up to a few hundred memories.
constexpr CommunitySpec kCommunities[] = {
    {"004.6", 64, 4}, {"510", 52, 3}, {"641", 44, 3}, {"780", 38, 3},
    {"330", 34, 2},   {"150", 30, 2}, {"910", 26, 2}, {"000", 20, 1},
};

// The draws below use the literal 4 as the bound, so a change in the number of entries here must
// be made there as well.
constexpr std::string_view kEdgeTypes[] = {"tunnel", "kgFact", "association", "nmf_bond"};

std::string iso(double secs) { return time_text::iso_utc_from_unix_seconds(secs); }
// Rounds to the nearest millisecond instead of cutting off the fraction.
std::int64_t millis(double secs) { return static_cast<std::int64_t>(std::llround(secs * 1000.0)); }

// Writes sample rows through the shared row store and counts them. A counter rises only after its
// insert succeeded, so the totals in the summary match the rows inserted. main calls begin before
// the first insert and commit after the last.
struct Seeder {
  std::shared_ptr<dov::RowStore> rows;
  std::size_t events = 0;
  std::size_t metrics = 0;

  // Inserts one event row with a fresh row id. estate_row_id may be empty, and is then stored as
  // empty text, not left out.
  dov::Status event(std::string_view kind, std::int64_t noun, std::string_view estate_row_id,
                    std::string_view estate, double ts, std::string_view dropbox) {
    dov::Row row{
        {"row_id", dov::Value::Uuid(uuid::Uuid::new_v4())},
        {"kind", dov::Value::Text(std::string(kind))},
        {"noun_type", dov::Value::Int(noun)},
        {"estate_row_id", dov::Value::Text(std::string(estate_row_id))},
        {"estate", dov::Value::Text(std::string(estate))},
        {"ts", dov::Value::Timestamp(millis(ts))},
        {"dropbox_id", dov::Value::Text(std::string(dropbox))},
    };
    auto r = rows->insert(tolv_mgr::kEventSamples, std::move(row));
    if (!r) return std::unexpected(std::move(r.error()));
    ++events;
    return {};
  }

  // Inserts one metric row. The tags travel as canonical JSON text in a single column, not as
  // columns of their own.
  dov::Status metric(std::string_view name, double value, const std::map<std::string, std::string>& tags, double ts,
                     std::string_view dropbox) {
    dov::Row row{
        {"row_id", dov::Value::Uuid(uuid::Uuid::new_v4())},
        {"name", dov::Value::Text(std::string(name))},
        {"value", dov::Value::Float(value)},
        {"tags", dov::Value::Text(canon_json::to_canonical_json(canon_json::to_value(tags)))},
        {"ts", dov::Value::Timestamp(millis(ts))},
        {"dropbox_id", dov::Value::Text(std::string(dropbox))},
    };
    auto r = rows->insert(tolv_mgr::kMetricSamples, std::move(row));
    if (!r) return std::unexpected(std::move(r.error()));
    ++metrics;
    return {};
  }
};

// The finished document together with what the other steps need from it: the node ids, from which
// events pick their rows, and the element counts for the summary.
struct Snapshot {
  std::string text;
  std::vector<std::string> node_ids;
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::size_t communities = 0;
  std::size_t folds = 0;
  std::size_t bridges = 0;
};

// The snapshot document, written in the governor's object form through the canonical writer.
Snapshot build_snapshot(double now) {
  // This generator is separate from those of the events and metrics, so extra draws here leave
  // their sequences alone.
  SplitMix64 rng(0x746f6c76u);
  Snapshot out;
  canon_json::Array nodes, edges, communities, folds, bridges;
  // Both lists are indexed by community and live outside the loop, because the edges between
  // communities are drawn after every community has its members.
  std::vector<std::vector<std::string>> members_of(std::size(kCommunities));
  std::vector<std::vector<std::string>> fold_keys_of(std::size(kCommunities));
  const double pi = std::acos(-1.0);

  for (std::size_t c = 0; c < std::size(kCommunities); ++c) {
    const CommunitySpec& spec = kCommunities[c];
    // The community bridges further down build this key again with the same format, so the two
    // must stay alike.
    const std::string ckey = fmt::format("alpha:c{}", c);
    // The largest community sits in the middle of the field (the test expands it from the
    // keyboard, which picks the aggregate nearest the centre); the others ring it.
    const double ring = static_cast<double>(std::size(kCommunities) - 1);
    // With eight communities ring is 7. Communities 1 to 7 then stand at 1/7 to 7/7 of a full
    // turn; the last shares its direction with community 0, but that one has radius 0, so they
    // don't collide.
    const double angle = 2.0 * pi * static_cast<double>(c) / ring;
    const double radius = c == 0 ? 0.0 : 0.6;
    // For the outer communities cy comes to 0.55 * sin(angle) while cx is 0.6 * cos(angle), so
    // they lie on a slightly flattened ellipse. No depth is drawn for community 0.
    const double cx = radius * std::cos(angle), cy = 0.55 * radius * std::sin(angle) / 0.6,
                 cz = c == 0 ? 0.0 : rng.range(-0.3, 0.3);
    std::vector<std::string> reps;

    // The keys must exist before the member loop, since each node names its fold. Fold 2 of
    // community 0 is "alpha:c0:f2".
    for (std::size_t f = 0; f < spec.folds; ++f) fold_keys_of[c].push_back(fmt::format("{}:f{}", ckey, f));
    std::vector<std::vector<std::string>> fold_members(spec.folds);
    std::vector<std::array<double, 3>> fold_centre(spec.folds);
    for (std::size_t f = 0; f < spec.folds; ++f) {
      // Folds are spaced evenly on a circle of radius 0.12 around the community centre, turned by
      // the community's own angle. The four folds of community 0 stand at 0, 90, 180 and 270
      // degrees.
      const double a = angle + 2.0 * pi * static_cast<double>(f) / static_cast<double>(spec.folds);
      fold_centre[f] = {cx + 0.12 * std::cos(a), cy + 0.12 * std::sin(a), cz + rng.range(-0.08, 0.08)};
    }

    for (std::size_t i = 0; i < spec.members; ++i) {
      // Community and member number make the id unique: member 7 of community 3 is "mem-03-007".
      const std::string id = fmt::format("mem-{:02}-{:03}", c, i);
      // Members are dealt to the folds in turn, so fold sizes differ by one at most: 52 members in
      // 3 folds give 18, 17 and 17.
      const std::size_t f = i % spec.folds;
      const bool representative = i < 3;
      // Created at least 3600 s ago, while a tombstone is at most 3000 s old, so no memory is
      // tombstoned before it was created.
      const double created = now - rng.range(3600.0, 30.0 * 86400.0);
      std::optional<std::string> tombstoned;
      // Hits members 17 and 46. The smallest community has 20 members, so each has at least one
      // tombstone; only the two largest reach member 46.
      if (i % 29 == 17) tombstoned = iso(now - rng.range(60.0, 3000.0));
      const auto& fc = fold_centre[f];
      ObjectBuilder node;
      // The centrality ranges don't overlap, so a representative ranks above every ordinary
      // member. Members 5 and 46 are marked anomalous, which makes 46 both anomalous and
      // tombstoned where it exists. Each coordinate stays within 0.07 of the fold centre.
      node.add("id", id)
          .add("communityId", static_cast<std::int64_t>(c))
          .add("centrality", representative ? rng.range(0.6, 0.95) : rng.range(0.02, 0.5))
          .add("anomaly", i % 41 == 5)
          .add("createdTs", iso(created))
          .add_if_present("tombstonedTs", tombstoned)
          .add("udcCode", std::string(spec.code))
          .add("communityKey", ckey)
          .add("foldKey", fold_keys_of[c][f])
          .add("x", fc[0] + rng.range(-0.07, 0.07))
          .add("y", fc[1] + rng.range(-0.07, 0.07))
          .add("z", fc[2] + rng.range(-0.07, 0.07))
          .add("representative", representative);
      nodes.push_back(std::move(node).build());
      members_of[c].push_back(id);
      fold_members[f].push_back(id);
      out.node_ids.push_back(id);
      if (representative) reps.push_back(id);
    }

    // Edges inside the community: a chain through each fold plus random chords.
    const auto& m = members_of[c];
    // Each member from the second on is linked to a random earlier one, whatever its fold. That
    // makes a tree reaching the whole community, with 63 edges for 64 members. Starting at 1 keeps
    // below() from being called with 0, and j < i rules out self-links.
    for (std::size_t i = 1; i < m.size(); ++i) {
      const std::size_t j = rng.below(i);
      ObjectBuilder e;
      e.add("source", m[i]).add("target", m[j]).add("edgeType", std::string(kEdgeTypes[rng.below(4)]))
          .add("weight", rng.range(0.2, 1.0)).add("createdTs", iso(now - rng.range(60.0, 86400.0 * 7)));
      edges.push_back(std::move(e).build());
    }
    // These extra edges carry no createdTs and may repeat a pair that is already linked.
    for (std::size_t k = 0; k < m.size() / 2; ++k) {
      const std::size_t a = rng.below(m.size()), b = rng.below(m.size());
      // A member drawn against itself is dropped and not redrawn, so 64 members give at most 32
      // extra edges.
      if (a == b) continue;
      ObjectBuilder e;
      e.add("source", m[a]).add("target", m[b]).add("edgeType", std::string(kEdgeTypes[rng.below(4)]))
          .add("weight", rng.range(0.1, 0.8));
      edges.push_back(std::move(e).build());
    }

    for (std::size_t f = 0; f < spec.folds; ++f) {
      // Takes the fold's first three members, or fewer if it is smaller. For fold 1 of community 0
      // these are members 1, 5 and 9, of which only member 1 also carries the node's
      // representative flag.
      std::vector<std::string> frep(fold_members[f].begin(),
                                    fold_members[f].begin() + std::min<std::size_t>(3, fold_members[f].size()));
      ObjectBuilder fold;
      fold.add("stableKey", fold_keys_of[c][f])
          .add("communityKey", ckey)
          .add("size", static_cast<std::int64_t>(fold_members[f].size()))
          .add("dominantUdcCode", std::string(spec.code))
          .add("x", fold_centre[f][0])
          .add("y", fold_centre[f][1])
          .add("z", fold_centre[f][2])
          .add("representativeIds", frep);
      folds.push_back(std::move(fold).build());
      // Each fold is bridged to the one before it, so a community has one bridge fewer than folds,
      // and one with a single fold has none. The 20 folds in 8 communities give 12 bridges.
      if (f > 0) {
        ObjectBuilder b;
        // edgeCount is a drawn number from 2 to 10; it isn't counted from the edges made above.
        b.add("level", std::string("fold")).add("sourceKey", fold_keys_of[c][f - 1]).add("targetKey", fold_keys_of[c][f])
            .add("edgeType", std::string("tunnel")).add("weight", rng.range(1.0, 6.0))
            .add("edgeCount", static_cast<std::int64_t>(2 + rng.below(9)));
        bridges.push_back(std::move(b).build());
      }
    }

    ObjectBuilder community;
    // The representatives are members 0 to 2, the same ones whose nodes carry the flag.
    community.add("id", static_cast<std::int64_t>(c))
        .add("size", static_cast<std::int64_t>(spec.members))
        .add("dominantUdcCode", std::string(spec.code))
        .add("stableKey", ckey)
        .add("x", cx)
        .add("y", cy)
        .add("z", cz)
        .add("foldCount", static_cast<std::int64_t>(spec.folds))
        .add("representativeIds", reps)
        .add("classificationPurity", rng.range(0.55, 0.97));
    communities.push_back(std::move(community).build());
  }

  // A ring of bridges between neighbouring communities, and a few across, with matching edges
  // between their memories.
  const std::size_t n = std::size(kCommunities);
  for (std::size_t c = 0; c < n; ++c) {
    // The steps 1 and 3 give each community two bridges, 16 in all, and with eight communities no
    // pair comes up twice in either direction. Community 6, for instance, is joined to 7 and 1.
    for (std::size_t d : {(c + 1) % n, (c + 3) % n}) {
      // From 1 to 6. The loop below creates exactly this many edges, so edgeCount agrees with the
      // edges written for this bridge.
      const std::int64_t count = static_cast<std::int64_t>(1 + rng.below(6));
      ObjectBuilder b;
      b.add("level", std::string("community")).add("sourceKey", fmt::format("alpha:c{}", c))
          .add("targetKey", fmt::format("alpha:c{}", d)).add("edgeType", std::string(kEdgeTypes[rng.below(4)]))
          .add("weight", rng.range(0.5, 12.0)).add("edgeCount", count);
      bridges.push_back(std::move(b).build());
      for (std::int64_t k = 0; k < count; ++k) {
        ObjectBuilder e;
        // The ends come from two different communities, so no edge can join a memory to itself.
        e.add("source", members_of[c][rng.below(members_of[c].size())])
            .add("target", members_of[d][rng.below(members_of[d].size())])
            .add("edgeType", std::string("tunnel")).add("weight", rng.range(0.1, 0.6));
        edges.push_back(std::move(e).build());
      }
    }
  }

  // The counts must be taken before the arrays are moved into the document below.
  out.nodes = nodes.size();
  out.edges = edges.size();
  out.communities = communities.size();
  out.folds = folds.size();
  out.bridges = bridges.size();
  ObjectBuilder doc;
  doc.add("nodes", JsonValue(std::move(nodes)))
      .add("edges", JsonValue(std::move(edges)))
      .add("structurePending", false)
      .add("generatedTs", iso(now - 120.0))
      .add("communities", JsonValue(std::move(communities)))
      .add("topologyVersion", std::int64_t{3})
      .add("coordinateFrameVersion", std::int64_t{1})
      .add("folds", JsonValue(std::move(folds)))
      .add("bridges", JsonValue(std::move(bridges)));
  out.text = canon_json::to_canonical_json(std::move(doc).build());
  return out;
}

// Inserts 282 events across five pairs of estate and dropbox, and stops at the first failed
// insert.
dov::Status seed_events(Seeder& s, const Snapshot& snap, double now) {
  SplitMix64 rng(0x65766e74u);
  struct Source {
    std::string_view estate;
    std::string_view dropbox;
    std::size_t count;
  };
  const Source sources[] = {
      {kEstateAlpha, kDropboxDrainAlpha, 140}, {kEstateAlpha, kDropboxDaemon, 40},
      {kEstateBeta, kDropboxDrainBeta, 70},    {kEstateBeta, kDropboxDaemon, 20},
      {kEstateScratch, kDropboxGovernor, 12},
  };
  for (const Source& src : sources) {
    for (std::size_t i = 0; i < src.count; ++i) {
      // Spread over the last three hours; every tenth event falls inside the last minute so
      // the pipeline's rate chip and the live panels have something current.
      const double ts = (i % 10 == 0) ? now - rng.range(1.0, 50.0) : now - rng.range(60.0, 3.0 * 3600.0);
      const std::string_view kind = (i % 3 == 0) ? "think" : "capture";
      // The drawn values run from 0 to 7, so 9 appears exactly once per source, at its eighth
      // event.
      const std::int64_t noun = (i == 7) ? 9 : static_cast<std::int64_t>(rng.below(8));
      // Every fourth event keeps an empty row id. The others name a memory of the snapshot if they
      // belong to the alpha estate, so they can be matched to its nodes; for the other estates
      // they get a random uuid.
      std::string row_id;
      if (src.estate == kEstateAlpha && i % 4 != 3) row_id = snap.node_ids[rng.below(snap.node_ids.size())];
      else if (i % 4 != 3) row_id = uuid::Uuid::new_v4().to_string();
      if (auto r = s.event(kind, noun, row_id, src.estate, ts, src.dropbox); !r) return r;
    }
  }
  return {};
}

// Inserts 222 samples, each series from oldest to newest, and stops at the first failed insert.
dov::Status seed_metrics(Seeder& s, double now) {
  SplitMix64 rng(0x6d657472u);
  const std::map<std::string, std::string> none;
  // The daemon's own figures, sampled every 30 s over the last ten minutes.
  for (int k = 20; k >= 0; --k) {
    // k counts down from 20 to 0, which places the samples from 602 to 2 seconds before now.
    const double ts = now - 30.0 * k - 2.0;
    const double step = static_cast<double>(20 - k);
    if (auto r = s.metric("server.rss_mb", 182.0 + rng.range(-4.0, 6.0), none, ts, kDropboxDaemon); !r) return r;
    // CPU time and call count are running totals, so they must not fall from one sample to the
    // next. A step of 3600 ms per 30 s is 12 percent of one core, and 135 calls per step are 4.5
    // per second.
    if (auto r = s.metric("server.cpu_user_ms", 5.0e5 + step * 3600.0, none, ts, kDropboxDaemon); !r) return r;
    if (auto r = s.metric("server.rpc_count", 12000.0 + step * 135.0, none, ts, kDropboxDaemon); !r) return r;
    if (auto r = s.metric("server.connections", 3.0, none, ts, kDropboxDaemon); !r) return r;
  }
  // For this metric and the next the information is in the tag; the value is just 1.
  if (auto r = s.metric("server.proto_version", 1.0, {{"version", "2.4"}}, now - 500.0, kDropboxDaemon); !r) return r;
  if (auto r = s.metric("substrate.kernel.backend_selected", 1.0, {{"backend", "avx2"}}, now - 500.0, kDropboxDaemon);
      !r)
    return r;

  // Queue pressure of the two drained estates, one dropbox each.
  struct Queue {
    std::string_view estate;
    std::string_view dropbox;
    double depth;
  };
  for (const Queue& q : {Queue{kEstateAlpha, kDropboxDrainAlpha, 14.0}, Queue{kEstateBeta, kDropboxDrainBeta, 3.0}}) {
    const std::map<std::string, std::string> tags{{"estate", std::string(q.estate)}};
    for (int k = 5; k >= 0; --k) {
      const double ts = now - 60.0 * k - 5.0;
      // The depth falls by one each minute towards the listed figure: from 19 to 14 for the first
      // estate, from 8 to 3 for the second.
      if (auto r = s.metric("queue.depth", q.depth + k, tags, ts, q.dropbox); !r) return r;
      // Another running total, rising from 775 to 900. The admit count below likewise climbs from
      // 350 to 400.
      if (auto r = s.metric("queue.drain_count", 900.0 - 25.0 * k, tags, ts, q.dropbox); !r) return r;
      // Only the newest sample is set, so the latest reading shows an idle queue that still holds
      // entries.
      if (auto r = s.metric("queue.idle_nonempty", k == 0 ? 1.0 : 0.0, tags, ts, q.dropbox); !r) return r;
      if (auto r = s.metric("queue.latency_p50_ms", rng.range(4.0, 9.0), tags, ts, q.dropbox); !r) return r;
      if (auto r = s.metric("queue.latency_p95_ms", rng.range(20.0, 60.0), tags, ts, q.dropbox); !r) return r;
      if (auto r = s.metric("queue.head_of_line_age_s", rng.range(0.2, 3.5), tags, ts, q.dropbox); !r) return r;
      if (auto r = s.metric("zovivede.gate.admit_count", 400.0 - 10.0 * k, tags, ts, q.dropbox); !r) return r;
      if (auto r = s.metric("zovivede.gate.reject_count", 2.0, tags, ts, q.dropbox); !r) return r;
    }
  }

  // The governor's analytic signals, which the topology overlay lists per estate.
  for (std::string_view estate : {kEstateAlpha, kEstateBeta}) {
    const std::map<std::string, std::string> tags{{"estate", std::string(estate)}};
    for (int k = 3; k >= 0; --k) {
      const double ts = now - 90.0 * k - 10.0;
      // Raised only in the newest of the four samples, 10 seconds before now.
      if (auto r = s.metric("anomaly.flag", k == 0 ? 1.0 : 0.0, tags, ts, kDropboxGovernor); !r) return r;
      if (auto r = s.metric("centrality.score", rng.range(0.2, 0.8), tags, ts, kDropboxGovernor); !r) return r;
      // The 8 equals the number of communities in the alpha snapshot. It is a literal, so it has
      // to follow a change to kCommunities.
      if (auto r = s.metric("community.assignment", estate == kEstateAlpha ? 8.0 : 3.0, tags, ts, kDropboxGovernor); !r)
        return r;
      if (auto r = s.metric("edge.decayed_weight", rng.range(0.1, 0.9), tags, ts, kDropboxGovernor); !r) return r;
      if (auto r = s.metric("nmf.factor", rng.range(0.0, 1.0), tags, ts, kDropboxGovernor); !r) return r;
    }
  }
  return {};
}

// Reports a failed step on standard error and returns the exit code for main. The precision is
// passed along because a string_view need not end in a null character.
int fail(std::string_view what, const dov::StorageError& e) {
  std::fprintf(stderr, "seed_store: %.*s: %s\n", static_cast<int>(what.size()), what.data(), e.message().c_str());
  return 1;
}

}  // namespace

// Exits with 0 on success, 1 when a storage step or the snapshot check fails, and 2 on wrong
// usage.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <store-path> [--now <unix-seconds>]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  double now = platform::unix_now_seconds();
  if (argc == 4) {
    if (std::string_view(argv[2]) != "--now") {
      std::fprintf(stderr, "seed_store: unknown option %s\n", argv[2]);
      return 2;
    }
    // Fractions of a second are accepted. All generated times count back from this value.
    now = std::strtod(argv[3], nullptr);
  }

  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so there is nothing to create. The error_code overload reports
  // failure without throwing.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);

  auto store = StatsStore::open(path);
  if (!store) return fail("open", store.error());
  // Must come before the first insert, which needs the tables to exist.
  if (auto r = store->migrate_and_seed(); !r) return fail("schema", r.error());

  // Built and checked before the transaction begins, so a rejected snapshot leaves no sample rows
  // behind.
  const Snapshot snap = build_snapshot(now);
  // The page can only show what the server can read back; refuse to write a snapshot the
  // program's own reader would reject.
  if (auto parsed = tolv_mgr::StoredGraphPayload::from_json(snap.text); !parsed) {
    std::fprintf(stderr, "seed_store: generated snapshot does not read back: %s\n", parsed.error().text().c_str());
    return 1;
  }

  // Only the row store is given; both counters start at zero from their initializers.
  Seeder s{store->backend()->row_store()};
  // All inserts share one transaction, and each error return below leaves before commit is
  // reached.
  if (auto r = s.rows->begin(); !r) return fail("begin", r.error());
  if (auto r = seed_events(s, snap, now); !r) return fail("events", r.error());
  if (auto r = seed_metrics(s, now); !r) return fail("metrics", r.error());
  // generated_at uses the same now - 120 as generatedTs inside the payload, so the two must change
  // together. This row goes in directly and isn't part of the event or metric counts.
  dov::Row snapshot_row{
      {"estate", dov::Value::Text(std::string(kEstateAlpha))},
      {"generated_at", dov::Value::Timestamp(millis(now - 120.0))},
      {"payload", dov::Value::Text(snap.text)},
      {"topology_fingerprint", dov::Value::Text("e2e-seed-v1")},
  };
  if (auto r = s.rows->insert(tolv_mgr::kTopologySnapshots, std::move(snapshot_row)); !r)
    return fail("snapshot", r.error());
  if (auto r = s.rows->commit(); !r) return fail("commit", r.error());

  // Reached only after the commit, so a summary line on standard output means the rows are in the
  // store.
  ObjectBuilder summary;
  summary.add("estates", std::vector<std::string>{std::string(kEstateAlpha), std::string(kEstateBeta),
                                                    std::string(kEstateScratch)})
      .add("dropboxes", std::vector<std::string>{std::string(kDropboxDaemon), std::string(kDropboxDrainAlpha),
                                                   std::string(kDropboxDrainBeta), std::string(kDropboxGovernor)})
      .add("snapshotEstate", std::string(kEstateAlpha))
      .add("events", static_cast<std::uint64_t>(s.events))
      .add("metricSamples", static_cast<std::uint64_t>(s.metrics))
      .add("nodes", static_cast<std::uint64_t>(snap.nodes))
      .add("edges", static_cast<std::uint64_t>(snap.edges))
      .add("communities", static_cast<std::uint64_t>(snap.communities))
      .add("folds", static_cast<std::uint64_t>(snap.folds))
      .add("bridges", static_cast<std::uint64_t>(snap.bridges));
  std::printf("%s\n", canon_json::to_canonical_json(std::move(summary).build()).c_str());
  return 0;
}
