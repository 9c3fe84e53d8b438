// The locus store's reads, container refresh and summaries on the generated 100,000-drawer
// estate (keyed SQLite) against the raw statements they stand for, and the drawer
// fingerprint against the bare substrate projection. Each benchmark runs both paths in the
// same iterations, interleaved, so the load of a shared machine weighs on both alike; the
// ratio is reported as the counter ratio_vs_raw.
#include <benchmark/benchmark.h>

#include <chrono>
#include <unordered_map>

#include <TimeText/time_text.hpp>

#include "locus_estate_gen.hpp"

namespace {

using namespace locus_bench;
using Clock = std::chrono::steady_clock;

template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void report(benchmark::State& state, double raw_ns, double store_ns);

// Runs the raw path and the store path once per iteration, interleaved, over one raw
// connection to the estate's file.
template <class Raw, class Store>
void compare(benchmark::State& state, Raw&& raw, Store&& store) {
  Estate& e = estate();
  sqlite3* db = raw_connection(e.db);
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] { raw(db); });
    store_ns += timed([&] { store(e); });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

void report(benchmark::State& state, double raw_ns, double store_ns) {
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = raw_ns / n / 1e6;
  state.counters["store_ms"] = store_ns / n / 1e6;
  state.counters["ratio_vs_raw"] = store_ns / raw_ns;
}

struct RawDrawer {
  std::string id, content, parent, source;
  std::int64_t chunk = 0;
  std::string added_by;
  std::int64_t filed_at = 0, event_time = 0;
  std::string model;
  std::optional<std::int64_t> tombstoned_at;
  std::string batch;
  std::int64_t provenance = 0, adjective = 0, operational = 0;
  uuid::Uuid lineage;
  std::string udc, facets, qid, secondary;
};

std::string text_at(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

std::vector<RawDrawer> raw_all_drawers(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT \"id\", \"content\", \"parent_node_id\", \"sourceFile\", \"chunkIndex\", \"addedBy\", "
                     "\"filedAt\", \"eventTime\", \"embeddingModelID\", \"tombstonedAt\", \"removedByBatch\", "
                     "\"provenance\", \"adjectiveBitmap\", \"operationalBitmap\", \"lineageID\", \"udcCode\", "
                     "\"udcFacets\", \"wikidataQID\", \"wikidataQidsSecondary\" FROM \"drawers\" "
                     "ORDER BY \"filedAt\" ASC, \"id\" ASC",
                     -1, &s, nullptr);
  std::vector<RawDrawer> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    RawDrawer d;
    d.id = text_at(s, 0);
    d.content = text_at(s, 1);
    d.parent = text_at(s, 2);
    d.source = text_at(s, 3);
    d.chunk = sqlite3_column_int64(s, 4);
    d.added_by = text_at(s, 5);
    // The record holds times as milliseconds and the lineage as a UUID, as a Drawer does.
    d.filed_at = time_text::parse_rfc3339_millis(text_at(s, 6)).value_or(0);
    d.event_time = time_text::parse_rfc3339_millis(text_at(s, 7)).value_or(d.filed_at);
    d.model = text_at(s, 8);
    if (sqlite3_column_type(s, 9) != SQLITE_NULL) d.tombstoned_at = time_text::parse_rfc3339_millis(text_at(s, 9));
    d.batch = text_at(s, 10);
    d.provenance = sqlite3_column_int64(s, 11);
    d.adjective = sqlite3_column_int64(s, 12);
    d.operational = sqlite3_column_int64(s, 13);
    d.lineage = uuid::Uuid::parse(text_at(s, 14)).value_or(uuid::Uuid());
    d.udc = text_at(s, 15);
    d.facets = text_at(s, 16);
    d.qid = text_at(s, 17);
    d.secondary = text_at(s, 18);
    out.push_back(std::move(d));
  }
  sqlite3_finalize(s);
  return out;
}

void BM_AllDrawers(benchmark::State& state) {
  compare(
      state, [](sqlite3* db) { benchmark::DoNotOptimize(raw_all_drawers(db)); },
      [&](Estate& e) {
        auto all = e.store->all_drawers();
        if (!all || all->size() != kDrawers) state.SkipWithError("all_drawers");
        benchmark::DoNotOptimize(all);
      });
}

// The raw refresh: one projected scan of the live drawers, the ORs per parent in memory and
// the upserts of the room rows and the wing rows in one transaction.
void raw_refresh(sqlite3* db, const std::unordered_map<std::string, std::pair<std::string, std::string>>& places) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT \"parent_node_id\", \"adjectiveBitmap\", \"operationalBitmap\", \"provenance\" FROM "
                     "\"drawers\" WHERE \"tombstonedAt\" IS NULL",
                     -1, &s, nullptr);
  std::unordered_map<std::string, std::array<std::int64_t, 3>> bits;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto& b = bits[text_at(s, 0)];
    b[0] |= sqlite3_column_int64(s, 1);
    b[1] |= sqlite3_column_int64(s, 2);
    b[2] |= sqlite3_column_int64(s, 3);
  }
  sqlite3_finalize(s);
  sqlite3_stmt* up = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"container_fingerprints\" (\"wing\", \"room\", \"adjectiveOR\", \"operationalOR\", "
                     "\"provenanceOR\", \"updatedAt\") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (\"wing\", \"room\") DO "
                     "UPDATE SET \"adjectiveOR\" = excluded.\"adjectiveOR\", \"operationalOR\" = "
                     "excluded.\"operationalOR\", \"provenanceOR\" = excluded.\"provenanceOR\", \"updatedAt\" = "
                     "excluded.\"updatedAt\"",
                     -1, &up, nullptr);
  std::unordered_map<std::string, std::array<std::int64_t, 3>> wings;
  auto put = [&](const std::string& wing, const std::string& room, const std::array<std::int64_t, 3>& b) {
    sqlite3_bind_text(up, 1, wing.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 2, room.c_str(), -1, SQLITE_TRANSIENT);
    for (int i = 0; i < 3; ++i) sqlite3_bind_int64(up, 3 + i, b[static_cast<std::size_t>(i)]);
    sqlite3_bind_text(up, 6, "2024-03-05T07:08:09.010Z", -1, SQLITE_STATIC);
    sqlite3_step(up);
    sqlite3_reset(up);
  };
  for (const auto& [parent, b] : bits) {
    const auto& [wing, room] = places.at(parent);
    put(wing, room, b);
    auto& w = wings[wing];
    for (int i = 0; i < 3; ++i) w[static_cast<std::size_t>(i)] |= b[static_cast<std::size_t>(i)];
  }
  for (const auto& [wing, b] : wings) put(wing, "", b);
  sqlite3_finalize(up);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_RefreshContainerFingerprints(benchmark::State& state) {
  Estate& e = estate();
  sqlite3* db = raw_connection(e.db);
  std::unordered_map<std::string, std::pair<std::string, std::string>> places;
  const auto paths = e.store->node_paths(e.room_ids).value();
  for (const auto& [id, path] : paths) places[id] = {path.wing, path.room};
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] { raw_refresh(db, places); });
    store_ns += timed([&] {
      if (!e.store->refresh_container_fingerprints(kNow)) state.SkipWithError("refresh");
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

std::vector<std::pair<std::string, std::int64_t>> raw_group_counts(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT \"parent_node_id\", COUNT(*) FROM \"drawers\" WHERE \"tombstonedAt\" IS NULL GROUP BY "
                     "\"parent_node_id\"",
                     -1, &s, nullptr);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(text_at(s, 0), sqlite3_column_int64(s, 1));
  sqlite3_finalize(s);
  return out;
}

void BM_WingSummaries(benchmark::State& state) {
  compare(
      state, [](sqlite3* db) { benchmark::DoNotOptimize(raw_group_counts(db)); },
      [&](Estate& e) {
        auto s = e.store->wing_summaries();
        if (!s || s->size() != kWings) state.SkipWithError("wing_summaries");
        benchmark::DoNotOptimize(s);
      });
}

void BM_RoomSummaries(benchmark::State& state) {
  compare(
      state, [](sqlite3* db) { benchmark::DoNotOptimize(raw_group_counts(db)); },
      [&](Estate& e) {
        auto s = e.store->room_summaries(std::nullopt);
        if (!s || s->size() != kWings * kRoomsPerWing) state.SkipWithError("room_summaries");
        benchmark::DoNotOptimize(s);
      });
}

void BM_DrawerFingerprint(benchmark::State& state) {
  Estate& e = estate();
  std::vector<Drawer> drawers;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    Drawer d = Drawer::make("id", "text", "room", "me", kNow + i * 1000, "m");
    d.adjectiveBitmap = rng();
    d.operationalBitmap = rng();
    d.provenance = rng();
    d.udcCode = "006.6";
    d.wikidataQID = "Q42";
    drawers.push_back(std::move(d));
  }
  std::vector<std::array<dezaradud_irodo::BlockInput, 4>> inputs;
  for (const Drawer& d : drawers) inputs.push_back(drawer_block_inputs(d, e.store->family().namespace_text));
  const auto& family = e.store->family();
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] {
      for (const auto& in : inputs) benchmark::DoNotOptimize(family.family.fingerprint(in));
    });
    store_ns += timed([&] {
      for (const Drawer& d : drawers) benchmark::DoNotOptimize(drawer_fingerprint(d, family));
    });
  }
  report(state, raw_ns, store_ns);
  state.counters["store_ns_per_fingerprint"] = store_ns / static_cast<double>(state.iterations()) / 1000.0;
}

BENCHMARK(BM_AllDrawers)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshContainerFingerprints)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WingSummaries)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomSummaries)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawerFingerprint)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
