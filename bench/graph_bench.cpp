// The /api/graph builder on synthetic snapshots read through the stats store, against the time to
// merely parse the same snapshot text. Counter "x_parse": time per build divided by the time of
// one parse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <CanonJson/json.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <Uuid/uuid.hpp>
#include <platform/temp_dir.hpp>
#include <sqlite3.h>

#include "graph/builder.hpp"
#include "graph/reduce_edges.hpp"
#include "graph/stats_source.hpp"

namespace {

using namespace tolv_mgr;

// Node i belongs to community i % 200 and to fold (i / 200) % 4 of it: node 207 is in community 7,
// fold 1. Node counts that are multiples of 200 share out evenly.
constexpr int kCommunities = 200;
constexpr int kEdgesPerNode = 5;

// A snapshot of `nodes` nodes spread over 200 communities of four folds each, five edges per
// node, bridges between neighbouring communities; written through the canonical writer.
std::string make_snapshot(int nodes) {
  using canon_json::ObjectBuilder;
  using canon_json::Value;
  // One generator with a fixed seed feeds nodes, edges and communities in turn, so the text for a
  // node count is the same from run to run, and an extra draw early on shifts the values after it.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const char* types[] = {"tunnel", "kgFact", "association", "nmf_bond", "lattice"};
  canon_json::Array node_list, edge_list, communities, folds, bridges;
  node_list.reserve(nodes);
  for (int i = 0; i < nodes; ++i) {
    const int c = i % kCommunities;
    node_list.push_back(ObjectBuilder()
                            .add("id", fmt::format("node-{:08}", i))
                            .add("communityId", c)
                            .add("centrality", std::abs(unit(rng)))
                            .add("anomaly", i % 97 == 0)
                            .add("createdTs", fmt::format("2024-03-{:02}T10:00:00.000Z", 1 + i % 28))
                            .add("udcCode", fmt::format("{}{}0", c % 10, (c / 10) % 10))
                            .add("communityKey", fmt::format("community-{:03}", c))
                            .add("foldKey", fmt::format("community-{:03}/fold-{}", c, (i / kCommunities) % 4))
                            .add("x", unit(rng))
                            .add("y", unit(rng))
                            .add("z", unit(rng))
                            .add("representative", i % 50 == 0)
                            .build());
  }
  edge_list.reserve(static_cast<std::size_t>(nodes) * kEdgesPerNode);
  std::uniform_int_distribution<int> pick(0, nodes - 1);
  for (int i = 0; i < nodes; ++i) {
    // The first three edges step by whole multiples of 200 and so keep the remainder: node 7 links
    // to 207, 407 and 607, all in community 7. The wrap at the end keeps this true because the
    // sizes used, 10,000 and 100,000, divide by 200. The other two edges go to random nodes.
    for (int k = 0; k < kEdgesPerNode; ++k) {
      // Mostly within the community, so local views have edges to keep.
      int j = k < 3 ? (i + kCommunities * (1 + k)) % nodes : pick(rng);
      edge_list.push_back(ObjectBuilder()
                              .add("source", fmt::format("node-{:08}", i))
                              .add("target", fmt::format("node-{:08}", j))
                              .add("edgeType", types[(i + k) % 5])
                              .add("weight", std::abs(unit(rng)))
                              .add("createdTs", fmt::format("2024-03-{:02}T11:00:00.000Z", 1 + (i + k) % 28))
                              .build());
    }
  }
  for (int c = 0; c < kCommunities; ++c) {
    const std::string key = fmt::format("community-{:03}", c);
    canon_json::Array reps;
    for (int r = 0; r < 3; ++r) reps.emplace_back(fmt::format("node-{:08}", c + r * kCommunities));
    communities.push_back(ObjectBuilder()
                              .add("id", c)
                              .add("size", nodes / kCommunities + (c * 7) % 13)
                              .add("dominantUdcCode", fmt::format("{}{}0", c % 10, (c / 10) % 10))
                              .add("stableKey", key)
                              .add("x", unit(rng))
                              .add("y", unit(rng))
                              .add("z", unit(rng))
                              .add("foldCount", 4)
                              .add("representativeIds", Value(std::move(reps)))
                              .build());
    for (int f = 0; f < 4; ++f) {
      folds.push_back(ObjectBuilder()
                          .add("stableKey", fmt::format("{}/fold-{}", key, f))
                          .add("communityKey", key)
                          .add("size", nodes / kCommunities / 4)
                          .add("x", unit(rng))
                          .add("y", unit(rng))
                          .add("z", unit(rng))
                          .add("representativeIds", Value(canon_json::Array{}))
                          .build());
      // The fold bridges close a ring inside the community: 0 to 1, 1 to 2, 2 to 3, and through
      // the remainder 3 back to 0.
      bridges.push_back(ObjectBuilder()
                            .add("level", "fold")
                            .add("sourceKey", fmt::format("{}/fold-{}", key, f))
                            .add("targetKey", fmt::format("{}/fold-{}", key, (f + 1) % 4))
                            .add("edgeType", "tunnel")
                            .add("weight", 1.0)
                            .add("edgeCount", 3)
                            .build());
    }
    // Links to the next five communities, wrapping at the end: community 198 reaches 199, 0, 1, 2
    // and 3. With the rings above that makes 1,000 community and 800 fold bridges, whatever the
    // node count.
    for (int d = 1; d <= 5; ++d) {
      bridges.push_back(ObjectBuilder()
                            .add("level", "community")
                            .add("sourceKey", key)
                            .add("targetKey", fmt::format("community-{:03}", (c + d) % kCommunities))
                            .add("edgeType", types[d % 3])
                            .add("weight", 0.5 * d)
                            .add("edgeCount", d)
                            .build());
    }
  }
  Value doc = ObjectBuilder()
                  .add("nodes", Value(std::move(node_list)))
                  .add("edges", Value(std::move(edge_list)))
                  .add("structurePending", false)
                  .add("generatedTs", "2024-03-30T00:00:00.000Z")
                  .add("communities", Value(std::move(communities)))
                  .add("topologyVersion", 3)
                  .add("coordinateFrameVersion", 1)
                  .add("folds", Value(std::move(folds)))
                  .add("bridges", Value(std::move(bridges)))
                  .build();
  return canon_json::to_canonical_json(doc);
}

// Builds the text for a size on first use and keeps it for the whole process. A std::map does not
// move its entries when others are added, so references handed out earlier stay valid. The map has
// no lock, so callers must be on one thread.
const std::string& snapshot_of(int nodes) {
  static std::map<int, std::string> texts;
  auto it = texts.find(nodes);
  if (it == texts.end()) it = texts.emplace(nodes, make_snapshot(nodes)).first;
  return it->second;
}

// The builder's source is the real one, over a stats store on disk that holds the snapshot as
// its topology_snapshots row and 500 events, the way the other processes write them. While a
// source is open, a writer on a connection of its own (as another process would) adds a metric
// sample every millisecond, so reads meet a live write-ahead log.
class StoreBench {
 public:
  // The order matters: the store creates the schema, a raw connection then fills the tables, and
  // the source and the writer thread start once the rows are committed. A failed open or migration
  // throws before the thread exists.
  explicit StoreBench(const std::string& text) {
    path_ = (dir_.path() / "stats.sqlite").string();
    auto store = StatsStore::open(path_);
    if (!store || !store->migrate_and_seed()) throw std::runtime_error("stats store");
    store_.emplace(std::move(*store));
    sqlite3* db = raw_open();
    exec(db, "BEGIN");
    sqlite3_stmt* ev = prepare(db,
                               "INSERT INTO event_samples (row_id, kind, noun_type, estate_row_id, estate, ts, "
                               "dropbox_id) VALUES (?, 'drawer.captured', 1, ?, 'estate-1', ?, 'dropbox-1')");
    // Event i names node 13 * i, at most 6,487, so the events hit real nodes even in the
    // 10,000-node snapshot. The time splits i into minutes and seconds: event 125 falls at
    // 00:02:05.
    for (int i = 0; i < 500; ++i) {
      bind(ev, 1, uuid::Uuid::new_v4().to_upper_string());
      bind(ev, 2, fmt::format("node-{:08}", i * 13));
      bind(ev, 3, fmt::format("2024-03-30T00:{:02}:{:02}.000Z", i / 60, i % 60));
      step(ev);
    }
    sqlite3_finalize(ev);
    sqlite3_stmt* snap = prepare(db,
                                 "INSERT INTO topology_snapshots (estate, generated_at, payload) VALUES ('estate-1', "
                                 "'2024-03-30T00:00:00.000Z', ?)");
    bind(snap, 1, text);
    step(snap);
    sqlite3_finalize(snap);
    exec(db, "COMMIT");
    sqlite3_close(db);
    source_.emplace(*store_);
    writer_ = std::thread([this] { write_samples(); });
  }
  // The thread uses path_ and stop_, so it has to be joined before the members go. Destroying a
  // thread that is still joinable would end the process.
  ~StoreBench() {
    stop_ = true;
    writer_.join();
  }
  GraphSource& source() { return *source_; }

 private:
  // Opens a connection apart from the store's own; the caller closes it. The timeout makes a
  // statement that meets another connection's lock retry for up to five seconds before it reports
  // busy.
  sqlite3* raw_open() const {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    return db;
  }
  static void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return st;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, which the callers rely
  // on: most pass a temporary string that dies at the end of the statement.
  static void bind(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  static void step(sqlite3_stmt* st) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  // Runs on writer_ with its own connection until the destructor sets stop_. No transaction is
  // opened, so each sample commits by itself; a fresh UUID keeps the row ids apart.
  void write_samples() {
    sqlite3* db = raw_open();
    sqlite3_stmt* ins = prepare(db,
                                "INSERT INTO metric_samples (row_id, name, value, tags, ts, dropbox_id) VALUES (?, "
                                "'queue.depth', 1.0, '{}', '2024-03-30T00:00:00.000Z', 'dropbox-2')");
    while (!stop_) {
      bind(ins, 1, uuid::Uuid::new_v4().to_upper_string());
      step(ins);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }

  platform::TempDir dir_;
  std::string path_;
  std::optional<StatsStore> store_;
  std::optional<StatsGraphSource> source_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The anchor: the best of three reads of the snapshot text, in seconds.
double parse_seconds(int nodes) {
  // Keeps one result per node count, so benchmarks of the same size divide by the same number.
  // Callers ask for it after their loops, which leaves the three extra parses out of their own
  // times.
  static std::map<int, double> cached;
  auto it = cached.find(nodes);
  if (it != cached.end()) return it->second;
  const auto& text = snapshot_of(nodes);
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = StoredGraphPayload::from_json(text);
    benchmark::DoNotOptimize(parsed);
    best = std::min(best, seconds_since(start));
  }
  cached[nodes] = best;
  return best;
}

void BM_Parse(benchmark::State& state) {
  const auto& text = snapshot_of(static_cast<int>(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = StoredGraphPayload::from_json(text);
    benchmark::DoNotOptimize(parsed);
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    total += took;
  }
  state.counters["x_parse"] = total / static_cast<double>(state.iterations()) / parse_seconds(state.range(0));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

// range(1) indexes this list, and request_for sets a focus from index 2 on, so the order matters:
// the first two levels run without a focus, the last two on community-007.
const char* kLevels[] = {"full", "estate", "local", "community"};

GraphRequest request_for(int level) {
  GraphRequest r;
  r.now = 1711843200.0;
  r.level = kLevels[level];
  if (level >= 2) r.focus = "community-007";
  return r;
}

// range(0): nodes; range(1): level index; range(2): 1 for a warm cache.
void BM_Build(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const auto req = request_for(static_cast<int>(state.range(1)));
  const bool warm = state.range(2) == 1;
  StoreBench bench(snapshot_of(nodes));
  GraphSource& source = bench.source();
  GraphCache warm_cache;
  // One untimed build beforehand, so the loop starts on a filled cache.
  if (warm) (void)build_graph_payload(&source, warm_cache, req);
  double total = 0;
  std::size_t json_bytes = 0;
  for (auto _ : state) {
    // A new, empty cache in each iteration makes a miss each time; a warm run leaves it unused. It
    // is built before the clock starts and destroyed after it has been read. The store behind it
    // stays open, so a miss does not include opening the database.
    GraphCache cold_cache;
    GraphCache& cache = warm ? warm_cache : cold_cache;
    auto start = std::chrono::steady_clock::now();
    auto payload = build_graph_payload(&source, cache, req);
    benchmark::DoNotOptimize(payload);
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    total += took;
    if (json_bytes == 0 && payload) json_bytes = payload->to_json()->size();
  }
  state.SetLabel(fmt::format("{} {}", kLevels[state.range(1)], warm ? "hit" : "miss"));
  state.counters["x_parse"] = total / static_cast<double>(state.iterations()) / parse_seconds(nodes);
  state.counters["json_KB"] = static_cast<double>(json_bytes) / 1e3;
}

// Building and writing the JSON body, as the route serves it, on a warm cache.
void BM_BuildAndWrite(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const auto req = request_for(static_cast<int>(state.range(1)));
  StoreBench bench(snapshot_of(nodes));
  GraphSource& source = bench.source();
  GraphCache cache;
  (void)build_graph_payload(&source, cache, req);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The payload is a temporary that dies at the end of this statement, so releasing it counts in
    // the time, unlike in BM_Build, where the payload outlives the clock reading.
    auto json = build_graph_payload(&source, cache, req)->to_json();
    benchmark::DoNotOptimize(json);
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    total += took;
  }
  state.SetLabel(kLevels[state.range(1)]);
  state.counters["x_parse"] = total / static_cast<double>(state.iterations()) / parse_seconds(nodes);
}

// The floor of every request: copying the snapshot text, as reading the row costs at least.
void BM_CopySnapshotText(benchmark::State& state) {
  const auto& text = snapshot_of(static_cast<int>(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    total += took;
  }
  state.counters["x_parse"] = total / static_cast<double>(state.iterations()) / parse_seconds(state.range(0));
}

std::vector<GraphEdgePayload> million_edges() {
  std::mt19937_64 rng(7);
  // Two thousand possible ends, the same ids that BM_ReduceEdges gives its nodes. With a million
  // edges over at most four million ordered pairs, repeated pairs and self-loops occur.
  std::uniform_int_distribution<int> pick(0, 1999);
  std::uniform_real_distribution<double> w(0.0, 1.0);
  const char* types[] = {"tunnel", "kgFact", "association", "nmf_bond", "lattice"};
  std::vector<GraphEdgePayload> edges(1000000);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i].source = fmt::format("node-{:08}", pick(rng));
    edges[i].target = fmt::format("node-{:08}", pick(rng));
    edges[i].edge_type = types[i % 5];
    // Rounding leaves 101 possible weights, 0.00 to 1.00: 0.4567 becomes 0.46. A value is thus
    // shared by about 10,000 edges.
    edges[i].weight = std::round(w(rng) * 100) / 100;  // many ties, so the texts are compared
  }
  return edges;
}

// The anchor of the reduction: sorting the million weights alone.
double sort_seconds(const std::vector<GraphEdgePayload>& edges) {
  std::vector<double> weights(edges.size());
  // The weights are copied out before the clock starts, so the sort of plain doubles is what gets
  // timed, once.
  for (std::size_t i = 0; i < edges.size(); ++i) weights[i] = edges[i].weight;
  auto start = std::chrono::steady_clock::now();
  std::sort(weights.begin(), weights.end(), std::greater<>());
  benchmark::DoNotOptimize(weights);
  return seconds_since(start);
}

void BM_ReduceEdges(benchmark::State& state) {
  // Made on the first call and kept, as the library may call this function several times while it
  // settles the iteration count. The edges must come first, since the anchor is computed from
  // them.
  static const auto edges = million_edges();
  static const double anchor = sort_seconds(edges);
  std::vector<GraphNodePayload> nodes(2000);
  for (int i = 0; i < 2000; ++i) {
    nodes[i].id = fmt::format("node-{:08}", i);
    nodes[i].representative = i % 40 == 0;
  }
  double total = 0;
  for (auto _ : state) {
    // reduce_edges is given the vector by move, so each iteration needs a new copy. It is taken
    // before the clock starts; copying a million edges would otherwise count in the result.
    auto copy = edges;
    auto start = std::chrono::steady_clock::now();
    auto reduced = reduce_edges(std::move(copy), nodes);
    benchmark::DoNotOptimize(reduced);
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    total += took;
  }
  state.counters["x_sort_weights"] = total / static_cast<double>(state.iterations()) / anchor;
}

}  // namespace

// UseManualTime makes the library report the values given to SetIterationTime and settle its
// iteration count on them, so work in the loop outside the clock readings does not count.
BENCHMARK(BM_Parse)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySnapshotText)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
// Sixteen runs: two sizes, four levels, cold and warm. Each call of BM_Build makes its own
// StoreBench, so no run sees another's database.
BENCHMARK(BM_Build)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2, 3}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndWrite)->ArgsProduct({{100000}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceEdges)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
