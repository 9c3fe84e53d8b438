// The locus store's drawer listings, fingerprint bit series and recall-trace count on the
// generated 100,000-drawer estate (keyed SQLite) against the raw statements they stand for,
// run through the same SQLCipher build on a second connection with the store's key and
// settings. The raw statements are the ones the store's queries render to. Both paths are
// checked to give the same answer: the bit series compared whole once before the timing, the
// others by their counts (and the newest listing by its first drawer) in every iteration.
#include <benchmark/benchmark.h>

#include <DezaradudIrodo/fingerprint.hpp>

#include "locus_raw.hpp"

namespace {

using namespace locus_bench;

// compare, with a third path timed next to the store's: the storage kit's bare query of the same
// rows (row maps, no drawer decoding), which tells the storage kit's share of a ratio from the
// store's own.
template <class Raw, class Rows, class Store>
void compare_with_rows(benchmark::State& state, GeneratedEstate& e, Raw&& raw, Rows&& rows, Store&& store) {
  sqlite3* db = raw_connection(e.db);
  raw(db);
  rows(*e.backend->row_store());
  store(e);
  double raw_ns = 0, rows_ns = 0, store_ns = 0;
  bool raw_first = true;
  for (auto _ : state) {
    if (raw_first) raw_ns += timed([&] { raw(db); });
    rows_ns += timed([&] { rows(*e.backend->row_store()); });
    store_ns += timed([&] { store(e); });
    if (!raw_first) raw_ns += timed([&] { raw(db); });
    raw_first = !raw_first;
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
  state.counters["rows_ms"] = rows_ns / static_cast<double>(state.iterations()) / 1e6;
  state.counters["rows_ratio_vs_raw"] = rows_ns / raw_ns;
}

using dovizidiriz_odi::ColumnRef;
using dovizidiriz_odi::Predicate;
using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::RowStore;
using dovizidiriz_odi::Value;

Predicate live() { return Predicate::is_null(ColumnRef("drawers", "tombstonedAt")); }

// ---- fingerprint bit series -----------------------------------------------------------------

constexpr std::uint64_t kBit = 7;
constexpr std::uint64_t kBuckets = 10'000;
constexpr std::int64_t kBucketSeconds = 1;
// The drawers are filed at kNow .. kNow + 99,999 ms: a window of 10,000 one-second buckets
// ending just after the last one holds every drawer.
constexpr std::int64_t kSeriesEnd = kNow + kDrawers;

// The same window filter, the times and fingerprints only, each drawer straight to its bucket.
std::vector<bool> raw_bit_series(sqlite3* db) {
  constexpr std::int64_t width = kBucketSeconds * 1000;
  constexpr std::int64_t start = kSeriesEnd - static_cast<std::int64_t>(kBuckets) * width;
  Stmt q(db,
              "SELECT \"eventTime\", \"filedAt\", \"content_fingerprint\" FROM \"drawers\" WHERE (((\"eventTime\" IS NOT "
              "NULL AND \"eventTime\" >= ? AND \"eventTime\" <= ?) OR (\"eventTime\" IS NULL AND \"filedAt\" >= ? AND "
              "\"filedAt\" <= ?)) AND \"tombstonedAt\" IS NULL)");
  const std::string from = time_text::format_iso_millis_from_millis(start);
  const std::string to = time_text::format_iso_millis_from_millis(kSeriesEnd);
  q.text(1, from).text(2, to).text(3, from).text(4, to);
  std::vector<bool> buckets(kBuckets, false);
  while (sqlite3_step(q.s) == SQLITE_ROW) {
    const int time_column = sqlite3_column_type(q.s, 0) == SQLITE_NULL ? 1 : 0;
    const std::int64_t t = time_text::parse_rfc3339_millis(text_at(q.s, time_column)).value_or(0);
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.s, 2));
    const auto fp = dezaradud_irodo::Fingerprint256::from_slice(
        std::span(bytes, static_cast<std::size_t>(sqlite3_column_bytes(q.s, 2))));
    if (!fp || t < start || t > kSeriesEnd || ((fp->words()[kBit / 64] >> (kBit % 64)) & 1u) == 0) continue;
    buckets[std::min<std::uint64_t>(static_cast<std::uint64_t>((t - start) / width), kBuckets - 1)] = true;
  }
  return buckets;
}

void BM_FingerprintBitSeries(benchmark::State& state) {
  GeneratedEstate& e = estate();
  {
    sqlite3* db = raw_connection(e.db);
    const bool same = raw_bit_series(db) == e.store->fingerprint_bit_series(kBit, kBucketSeconds, kBuckets, kSeriesEnd);
    sqlite3_close(db);
    if (!same) {
      state.SkipWithError("the raw series differs from the store's");
      return;
    }
  }
  constexpr std::int64_t start = kSeriesEnd - static_cast<std::int64_t>(kBuckets) * kBucketSeconds * 1000;
  const ColumnRef event("drawers", "eventTime"), filed("drawers", "filedAt");
  const QueryOptions window = QueryOptions::where(Predicate::all(
      {Predicate::any({Predicate::and_({Predicate::is_not_null(event), Predicate::ge(event, Value::Timestamp(start)),
                                        Predicate::le(event, Value::Timestamp(kSeriesEnd))}),
                       Predicate::and_({Predicate::is_null(event), Predicate::ge(filed, Value::Timestamp(start)),
                                        Predicate::le(filed, Value::Timestamp(kSeriesEnd))})}),
       live()}));
  const std::vector<std::string> columns = {"id", "filedAt", "eventTime", "lineageID", "content_fingerprint"};
  compare_with_rows(
      state, e, [](sqlite3* db) { benchmark::DoNotOptimize(raw_bit_series(db)); },
      [&](RowStore& rows) { benchmark::DoNotOptimize(rows.query_projected("drawers", columns, window)); },
      [&](GeneratedEstate& g) {
        auto series = g.store->fingerprint_bit_series(kBit, kBucketSeconds, kBuckets, kSeriesEnd);
        if (!series) state.SkipWithError("fingerprint_bit_series");
        benchmark::DoNotOptimize(series);
      });
}

// ---- live drawer walk -----------------------------------------------------------------------

constexpr std::uint64_t kPage = 1'000;

// Every live drawer in pages keyed on the id, each page cut after the last id of the one before.
std::size_t raw_page_walk(sqlite3* db) {
  const std::string head = std::string("SELECT ") + kRecordColumns + " FROM \"drawers\" WHERE ";
  const std::string tail = " ORDER BY \"id\" ASC LIMIT " + std::to_string(kPage);
  Stmt first(db, head + "\"tombstonedAt\" IS NULL" + tail);
  Stmt next(db, head + "(\"tombstonedAt\" IS NULL AND \"id\" > ?)" + tail);
  std::size_t seen = 0;
  std::optional<std::string> cursor;
  for (;;) {
    sqlite3_stmt* s = first.s;
    if (cursor) {
      sqlite3_reset(next.s);
      next.text(1, *cursor);
      s = next.s;
    }
    std::vector<RawDrawer> page;
    while (sqlite3_step(s) == SQLITE_ROW) page.push_back(read_raw_drawer(s, true));
    seen += page.size();
    if (page.size() < kPage) return seen;
    cursor = page.back().id;
  }
}

std::size_t store_page_walk(LocusStore& store) {
  std::size_t seen = 0;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = store.live_drawers_page(cursor, kPage);
    if (!page) return 0;
    seen += page->size();
    if (page->size() < kPage) return seen;
    cursor = page->back().id;
  }
}

void BM_LiveDrawersPageWalk(benchmark::State& state) {
  compare(
      state, estate(),
      [&](sqlite3* db) {
        if (raw_page_walk(db) != kLiveDrawers) state.SkipWithError("raw walk");
      },
      [&](GeneratedEstate& g) {
        if (store_page_walk(*g.store) != kLiveDrawers) state.SkipWithError("live_drawers_page walk");
      });
  state.counters["pages"] = (kLiveDrawers + kPage - 1) / kPage;
}

// ---- newest structure listing -----------------------------------------------------------------

constexpr std::uint64_t kNewest = 100;

std::vector<RawDrawer> raw_newest_structure(sqlite3* db) {
  Stmt q(db, std::string("SELECT ") + kStructureColumns +
                      " FROM \"drawers\" ORDER BY \"filedAt\" DESC, \"id\" DESC LIMIT " + std::to_string(kNewest));
  std::vector<RawDrawer> out;
  while (sqlite3_step(q.s) == SQLITE_ROW) out.push_back(read_raw_drawer(q.s, false));
  return out;
}

void BM_AllDrawersBoundedProjectedDesc(benchmark::State& state) {
  compare(
      state, estate(),
      [&](sqlite3* db) {
        auto newest = raw_newest_structure(db);
        if (newest.size() != kNewest || newest.front().filed_at != kNow + kDrawers - 1) state.SkipWithError("raw");
        benchmark::DoNotOptimize(newest);
      },
      [&](GeneratedEstate& g) {
        auto newest = g.store->all_drawers_bounded_projected_desc(kNewest);
        if (!newest || newest->size() != kNewest || newest->front().filedAt != kNow + kDrawers - 1) {
          state.SkipWithError("all_drawers_bounded_projected_desc");
        }
        benchmark::DoNotOptimize(newest);
      });
}

// ---- a wing of 2,000 rooms ----------------------------------------------------------------------

// The wing and its live rooms by the node tree's lookup columns, then the live drawers of those
// rooms in one IN list, in filing order.
std::vector<RawDrawer> raw_wing(sqlite3* db) {
  Stmt wing(db,
                 "SELECT \"id\" FROM \"nodes\" WHERE (\"lookup_name\" = ? AND \"depth\" = 1 AND \"tombstoned_hlc\" IS "
                 "NULL) LIMIT 1");
  wing.text(1, normalize_lookup_name("Wing 0"));
  if (sqlite3_step(wing.s) != SQLITE_ROW) return {};
  Stmt rooms(db,
                  "SELECT \"id\" FROM \"nodes\" WHERE (\"parent_id\" = ? AND \"depth\" = 2 AND \"tombstoned_hlc\" IS NULL)");
  rooms.text(1, text_at(wing.s, 0));
  std::vector<std::string> ids;
  while (sqlite3_step(rooms.s) == SQLITE_ROW) ids.push_back(text_at(rooms.s, 0));
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM \"drawers\" WHERE (\"parent_node_id\" IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") AND \"tombstonedAt\" IS NULL) ORDER BY \"filedAt\" ASC";
  Stmt q(db, sql);
  for (std::size_t i = 0; i < ids.size(); ++i) q.text(static_cast<int>(i + 1), ids[i]);
  std::vector<RawDrawer> out;
  while (sqlite3_step(q.s) == SQLITE_ROW) out.push_back(read_raw_drawer(q.s, true));
  return out;
}

void BM_DrawersInWing(benchmark::State& state) {
  GeneratedEstate& e = one_wing_estate();
  std::vector<Value> rooms;
  for (const std::string& id : e.room_ids) rooms.push_back(Value::Text(id));
  QueryOptions in_rooms =
      QueryOptions::where(Predicate::all({Predicate::in(ColumnRef("drawers", "parent_node_id"), rooms), live()}));
  in_rooms.order = {dovizidiriz_odi::OrderTerm::asc(ColumnRef("drawers", "filedAt"))};
  compare_with_rows(
      state, e,
      [&](sqlite3* db) {
        auto drawers = raw_wing(db);
        if (drawers.size() != kLiveDrawers) state.SkipWithError("raw");
        benchmark::DoNotOptimize(drawers);
      },
      [&](RowStore& rows) {
        benchmark::DoNotOptimize(rows.query_projected_skip_corrupt("drawers", drawer_record_columns(), in_rooms));
      },
      [&](GeneratedEstate& g) {
        auto drawers = g.store->drawers_in_wing("Wing 0");
        if (!drawers || drawers->size() != kLiveDrawers) state.SkipWithError("drawers_in_wing");
        benchmark::DoNotOptimize(drawers);
      });
  state.counters["rooms"] = static_cast<double>(e.room_ids.size());
}

// ---- recall trace count -----------------------------------------------------------------------

constexpr int kTraceItems = 1'000'000;

// A million recalls of 1,000 targets, a second apart, inserted raw in one transaction: the
// count reads no row, so how they got there does not matter.
void fill_recall_trace(const std::string& file) {
  sqlite3* db = raw_connection(file);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  {
    Stmt put(db,
                  "INSERT INTO \"recall_trace\" (\"id\", \"target\", \"recalledAt\", \"score\", \"operationalBitmap\") "
                  "VALUES (?, ?, ?, ?, 0)");
    for (int i = 0; i < kTraceItems; ++i) {
      put.text(1, "trace-" + std::to_string(i));
      put.text(2, "target-" + std::to_string(i % 1000));
      put.text(3, time_text::format_iso_millis_from_millis(kNow + std::int64_t{i} * 1000));
      sqlite3_bind_double(put.s, 4, 0.5);
      if (sqlite3_step(put.s) != SQLITE_DONE) {
        std::fprintf(stderr, "recall_trace insert: %s\n", sqlite3_errmsg(db));
        std::abort();
      }
      sqlite3_reset(put.s);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_RecallTraceCount(benchmark::State& state) {
  GeneratedEstate& e = estate();
  static const bool filled = (fill_recall_trace(e.db), true);
  (void)filled;
  compare_with_rows(
      state, e,
      [&](sqlite3* db) {
        Stmt q(db, "SELECT COUNT(*) FROM \"recall_trace\"");
        if (sqlite3_step(q.s) != SQLITE_ROW || sqlite3_column_int64(q.s, 0) != kTraceItems) state.SkipWithError("raw");
      },
      [&](RowStore& rows) { benchmark::DoNotOptimize(rows.count("recall_trace", std::nullopt)); },
      [&](GeneratedEstate& g) {
        auto n = g.store->recall_trace_count();
        if (!n || *n != kTraceItems) state.SkipWithError("recall_trace_count");
      });
}

BENCHMARK(BM_FingerprintBitSeries)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveDrawersPageWalk)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllDrawersBoundedProjectedDesc)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawersInWing)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallTraceCount)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
