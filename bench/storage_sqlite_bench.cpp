// The SQLite row store against the same statements through the raw SQLite C API, on the
// same kind of database (a WAL file, plain or keyed with an installation key beside it).
// Each benchmark runs both paths in the same iterations, interleaved, so that the load of
// the machine weighs on both alike; the plain database runs before the keyed ones.
//
// Insert: 100,000 rows inside one transaction, on a fresh database, per path and iteration.
// Point: queries by primary key over a table of 100,000 rows, raw and store on one file.
// Keyed against plain: both files in the same iterations, interleaved (the ratio of the
// separate runs follows the machine's load between them).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <DovizidirizOdi/install_key.hpp>
#include <DovizidirizOdi/sqlite.hpp>
#include "sqlite_codec.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dovizidiriz_odi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100'000;
constexpr std::int64_t kBaseTs = 1'709'622'489'010;

// Keyed databases run twice: with the page cache keyed connections get by default, and with
// SQLite's own 2000 KiB cache (the floor of the setting, and what keyed connections had before).
enum Kind : int { kPlain = 0, kKeyed = 1, kKeyedSmallCache = 2 };

std::int64_t cache_kib(int kind) {
  return kind == kKeyedSmallCache ? SqliteBackendKind::kMinPageCacheKib : SqliteBackendKind::kDefaultKeyedPageCacheKib;
}

struct Dir {
  fs::path path;
  int kind;
  explicit Dir(int k) : kind(k) {
    path = fs::temp_directory_path() / ("storage_sqlite_bench_" + uuid::Uuid::new_v4().to_string());
    fs::create_directories(path);
    if (kind != kPlain) (void)load_or_create_install_key(path);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string db() const { return (path / "bench.sqlite").string(); }
};

const std::vector<uuid::Uuid>& ids() {
  static const std::vector<uuid::Uuid> v = [] {
    std::vector<uuid::Uuid> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) out.push_back(uuid::Uuid::new_v4());
    return out;
  }();
  return v;
}

KitSchema schema() {
  KitSchema s;
  s.kit_id = "Bench";
  s.version = 1;
  TableDef t;
  t.name = "items";
  t.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("name", ColumnType::Text),
               ColumnDef::of("n", ColumnType::Int), ColumnDef::of("ts", ColumnType::Timestamp)};
  t.primary_key = {"id"};
  s.tables.push_back(t);
  return s;
}

std::shared_ptr<SqliteStorage> open_store(const Dir& dir) {
  BackendConfiguration c;
  SqliteBackendKind file{dir.db(), 5.0};
  file.keyed_page_cache_kib = cache_kib(dir.kind);
  c.backend = file;
  c.instance_id = uuid::Uuid::new_v4();
  auto b = SqliteStorage::make(c);
  if (!b) return nullptr;
  (void)(*b)->apply_schema(schema());
  return *b;
}

// A raw connection set up as the backend sets up its own: same flags, key and pragmas.
// The table comes from the backend's schema application, opened once before.
sqlite3* open_raw(const Dir& dir) {
  { auto b = open_store(dir); }
  sqlite3* db = nullptr;
  sqlite3_open_v2(dir.db().c_str(), &db, 0x8046, nullptr);
  if (auto key = find_install_key(dir.db()); key && *key) {
    sqlite3_exec(db, raw_key_pragma(*(*key)->key).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA "
               "mmap_size=2147483648;",
               nullptr, nullptr, nullptr);
  if (dir.kind != kPlain) {
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(cache_kib(dir.kind));
    sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);
  }
  return db;
}

Row item_row(int i) {
  return Row{{"id", Value::Uuid(ids()[static_cast<std::size_t>(i)])},
             {"name", Value::Text("item")},
             {"n", Value::Int(i)},
             {"ts", Value::Timestamp(kBaseTs + i)}};
}

constexpr const char* kInsertSql = R"(INSERT INTO "items" ("id", "n", "name", "ts") VALUES (?, ?, ?, ?))";
constexpr const char* kPointSql = R"(SELECT * FROM "items" WHERE "id" = ?)";

void raw_insert_all(sqlite3* db) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kInsertSql, -1, &s, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string id = ids()[static_cast<std::size_t>(i)].to_upper_string();
    const std::string ts = format_timestamp_ms(kBaseTs + i);
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, i);
    sqlite3_bind_text(s, 3, "item", 4, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void store_insert_all(RowStore& rows) {
  if (!rows.begin()) std::abort();
  for (int i = 0; i < kRows; ++i) {
    if (!rows.insert("items", item_row(i))) std::abort();
  }
  if (!rows.commit()) std::abort();
}

// Ratios against the figures of the plain database, kept from the plain run that comes first.
double g_plain_raw[2] = {0, 0};    // [insert, point]
double g_plain_store[2] = {0, 0};

void report(benchmark::State& state, int what, int kind, double raw_ns, double store_ns) {
  state.counters["raw_ns"] = raw_ns;
  state.counters["store_ns"] = store_ns;
  state.counters["ratio_vs_raw"] = store_ns / raw_ns;
  if (kind == kPlain) {
    g_plain_raw[what] = raw_ns;
    g_plain_store[what] = store_ns;
  } else if (g_plain_raw[what] > 0) {
    state.counters["keyed_vs_plain_raw"] = raw_ns / g_plain_raw[what];
    state.counters["keyed_vs_plain_store"] = store_ns / g_plain_store[what];
  }
}

double elapsed_ns(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Nanoseconds to insert the rows into a fresh database through the raw connection or the store;
// called and returning with the timer paused, only the inserts themselves are timed.
double timed_inserts(benchmark::State& state, const Dir& dir, bool raw_path) {
  if (raw_path) {
    sqlite3* raw = open_raw(dir);
    state.ResumeTiming();
    const auto start = Clock::now();
    raw_insert_all(raw);
    const double ns = elapsed_ns(start);
    state.PauseTiming();
    sqlite3_close_v2(raw);
    return ns;
  }
  auto store = open_store(dir);
  auto rows = store->row_store();
  state.ResumeTiming();
  const auto start = Clock::now();
  store_insert_all(*rows);
  const double ns = elapsed_ns(start);
  state.PauseTiming();
  return ns;
}

// One iteration inserts 100,000 rows through each path, each into a fresh database, the
// order alternating so that neither path always runs on a warmer machine.
void BM_Insert(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  (void)ids();
  double raw_total = 0;
  double store_total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool raw_now = (side == 0) == (n % 2 == 0);
      state.PauseTiming();
      Dir dir(kind);
      (raw_now ? raw_total : store_total) += timed_inserts(state, dir, raw_now);
      state.ResumeTiming();
    }
    ++n;
  }
  state.SetItemsProcessed(state.iterations() * kRows * 2);
  const double per = static_cast<double>(state.iterations()) * kRows;
  report(state, 0, kind, raw_total / per, store_total / per);
}

// One iteration runs a batch of point queries through each path over the same file.
void BM_Point(benchmark::State& state) {
  constexpr int kBatch = 64;
  const int kind = static_cast<int>(state.range(0));
  Dir dir(kind);
  {
    auto filler = open_store(dir);
    store_insert_all(*filler->row_store());
  }
  // Both paths start with a cold page cache of their own.
  auto store = open_store(dir);
  auto rows = store->row_store();
  sqlite3* raw = open_raw(dir);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, kPointSql, -1, &stmt, nullptr);

  auto raw_query = [&](const uuid::Uuid& id) {
    const std::string text = id.to_upper_string();
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) std::abort();
    // Every column, as a caller would read it.
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 2));
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 3));
    sqlite3_reset(stmt);
  };
  auto store_query = [&](const uuid::Uuid& id) {
    auto r = rows->query("items", QueryOptions::where(Predicate::eq(ColumnRef("items", "id"), Value::Uuid(id))));
    if (!r || r->size() != 1) std::abort();
    benchmark::DoNotOptimize(r->front());
  };

  std::size_t next = 0;
  double raw_total = 0;
  double store_total = 0;
  for (auto _ : state) {
    const std::size_t first = next;
    next += kBatch;
    // The same ids through both paths, the order alternating between iterations.
    for (int side = 0; side < 2; ++side) {
      const bool raw_now = (side == 0) == (first / kBatch % 2 == 0);
      const auto start = Clock::now();
      for (int k = 0; k < kBatch; ++k) {
        const uuid::Uuid& id = ids()[((first + k) * 7919) % kRows];
        if (raw_now) {
          raw_query(id);
        } else {
          store_query(id);
        }
      }
      (raw_now ? raw_total : store_total) += elapsed_ns(start);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  const double per = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
  report(state, 1, kind, raw_total / per, store_total / per);
}

// The interleaved benchmarks' counters: nanoseconds per row of each file and path, and keyed
// against plain on each path. `total` is [plain, keyed][raw, store].
void report_interleaved(benchmark::State& state, const double (&total)[2][2], double per) {
  state.counters["plain_raw_ns"] = total[0][0] / per;
  state.counters["keyed_raw_ns"] = total[1][0] / per;
  state.counters["plain_store_ns"] = total[0][1] / per;
  state.counters["keyed_store_ns"] = total[1][1] / per;
  state.counters["keyed_vs_plain_raw"] = total[1][0] / total[0][0];
  state.counters["keyed_vs_plain_store"] = total[1][1] / total[0][1];
}

// Keyed against plain, interleaved: one iteration inserts 100,000 rows into a fresh plain and a
// fresh keyed database (default keyed cache) through each path, the four runs in an order that
// rotates between iterations, so the machine's load weighs on both files alike.
void BM_InsertKeyedVsPlainInterleaved(benchmark::State& state) {
  (void)ids();
  double total[2][2] = {{0, 0}, {0, 0}};  // [plain, keyed][raw, store]
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const int run = (turn + static_cast<int>(n)) % 4;
      const int keyed = run / 2;
      const int store_path = run % 2;
      state.PauseTiming();
      Dir dir(keyed ? kKeyed : kPlain);
      total[keyed][store_path] += timed_inserts(state, dir, store_path == 0);
      state.ResumeTiming();
    }
    ++n;
  }
  report_interleaved(state, total, static_cast<double>(state.iterations()) * kRows);
}

// Point queries on a plain and a keyed file of 100,000 rows, raw and through the store, each
// batch of 64 ids through all four in an order that rotates between iterations.
void BM_PointKeyedVsPlainInterleaved(benchmark::State& state) {
  constexpr int kBatch = 64;
  struct Side {
    std::unique_ptr<Dir> dir;
    std::shared_ptr<SqliteStorage> store;
    std::shared_ptr<RowStore> rows;
    sqlite3* raw = nullptr;
    sqlite3_stmt* stmt = nullptr;
  };
  Side sides[2];
  for (int keyed = 0; keyed < 2; ++keyed) {
    Side& s = sides[keyed];
    s.dir = std::make_unique<Dir>(keyed ? kKeyed : kPlain);
    {
      auto filler = open_store(*s.dir);
      store_insert_all(*filler->row_store());
    }
    s.store = open_store(*s.dir);
    s.rows = s.store->row_store();
    s.raw = open_raw(*s.dir);
    sqlite3_prepare_v2(s.raw, kPointSql, -1, &s.stmt, nullptr);
  }
  double total[2][2] = {{0, 0}, {0, 0}};
  std::size_t next = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::size_t first = next;
    next += kBatch;
    for (int turn = 0; turn < 4; ++turn) {
      const int run = (turn + static_cast<int>(n)) % 4;
      Side& s = sides[run / 2];
      const int store_path = run % 2;
      const auto start = Clock::now();
      for (int k = 0; k < kBatch; ++k) {
        const uuid::Uuid& id = ids()[((first + k) * 7919) % kRows];
        if (store_path == 0) {
          const std::string text = id.to_upper_string();
          sqlite3_bind_text(s.stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
          if (sqlite3_step(s.stmt) != SQLITE_ROW) std::abort();
          benchmark::DoNotOptimize(sqlite3_column_text(s.stmt, 0));
          benchmark::DoNotOptimize(sqlite3_column_text(s.stmt, 1));
          benchmark::DoNotOptimize(sqlite3_column_int64(s.stmt, 2));
          benchmark::DoNotOptimize(sqlite3_column_text(s.stmt, 3));
          sqlite3_reset(s.stmt);
        } else {
          auto r = s.rows->query("items", QueryOptions::where(Predicate::eq(ColumnRef("items", "id"), Value::Uuid(id))));
          if (!r || r->size() != 1) std::abort();
          benchmark::DoNotOptimize(r->front());
        }
      }
      total[run / 2][store_path] += elapsed_ns(start);
    }
    ++n;
  }
  for (auto& s : sides) {
    sqlite3_finalize(s.stmt);
    sqlite3_close_v2(s.raw);
  }
  report_interleaved(state, total, static_cast<double>(state.iterations()) * kBatch);
}

}  // namespace

BENCHMARK(BM_InsertKeyedVsPlainInterleaved)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointKeyedVsPlainInterleaved)->Unit(benchmark::kMicrosecond);

// keyed: 0 plain, 1 keyed with the default keyed page cache, 2 keyed with SQLite's 2000 KiB.
BENCHMARK(BM_Insert)->ArgName("keyed")->Arg(kPlain)->Arg(kKeyed)->Arg(kKeyedSmallCache)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Point)->ArgName("keyed")->Arg(kPlain)->Arg(kKeyed)->Arg(kKeyedSmallCache)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
