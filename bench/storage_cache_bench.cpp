// The caching row store and the in-memory backend's transactions.
//
// - Point lookups on a 100,000-row keyed SQLite table with a skewed (Zipf, s = 1.1) key mix:
//   through the cache (8 MiB budget) against the uncached SQLite row store (the anchor).
//   Counters: the speed-up over the anchor and the cache's hit ratio; the interleaved
//   variant times both paths in alternating batches of the same lookups.
// - In-memory with_transaction touching a small table A while an unrelated table B holds
//   1k, 10k or 100k rows: against the same write without a transaction (the anchor), and
//   against the cost at 1k rows (it must not grow with B).
// - Filling a full cache (one eviction per fill) at 1k, 10k and 100k entries, against a hit
//   (the anchor): the least recently used entry is found without scanning the map.
// Benchmarks run in registration order: each anchor runs first and leaves its time for the
// ratio counters of the benchmarks after it.

#include <benchmark/benchmark.h>

#include <DovizidirizOdi/caching_row_store.hpp>
#include <DovizidirizOdi/inmemory.hpp>
#include <DovizidirizOdi/install_key.hpp>
#include <DovizidirizOdi/sqlite.hpp>
#include <DovizidirizOdiTesting/forwarding.hpp>

#include "row_cache_sizes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace dovizidiriz_odi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ns_per_iteration(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A version-4 UUID per number, spread over the key space.
uuid::Uuid key_of(std::uint32_t i) {
  uuid::Uuid::Bytes b{};
  const std::uint64_t hi = splitmix64(i), lo = splitmix64(hi ^ i);
  for (std::size_t j = 0; j < 8; ++j) {
    b[j] = static_cast<std::uint8_t>(hi >> (8 * j));
    b[8 + j] = static_cast<std::uint8_t>(lo >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid::Uuid(b);
}

Row drawer_row(std::uint32_t i) {
  return Row{{"id", Value::Uuid(key_of(i))},
             {"parent_node_id", Value::Uuid(key_of(i / 16 + 1'000'000))},
             {"content", Value::Text("drawer content of a modest length, number " + std::to_string(i))},
             {"n", Value::Int(i)},
             {"provenance", Value::Bitmap(0x15)}};
}

TableDef drawers_table(const char* name) {
  TableDef t;
  t.name = name;
  t.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("parent_node_id", ColumnType::Uuid),
               ColumnDef::of("content", ColumnType::Text), ColumnDef::of("n", ColumnType::Int),
               ColumnDef::of("provenance", ColumnType::Bitmap)};
  t.primary_key = {"id"};
  return t;
}

// Counts the reads that reach the store it wraps.
class CountingStore final : public test_support::ForwardingRowStore {
 public:
  using ForwardingRowStore::ForwardingRowStore;
  Result<std::vector<Row>> query(std::string_view t, const QueryOptions& o) override {
    ++reads;
    return inner_->query(t, o);
  }
  Result<std::vector<Row>> query_projected(std::string_view t, const std::vector<std::string>& c,
                                           const QueryOptions& o) override {
    ++reads;
    return inner_->query_projected(t, c, o);
  }
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view t, const std::vector<std::string>& c,
                                                   const QueryOptions& o) override {
    ++reads;
    return inner_->query_projected_skip_corrupt(t, c, o);
  }
  Result<SkippedRows> query_skip_corrupt(std::string_view t, const QueryOptions& o) override {
    ++reads;
    return inner_->query_skip_corrupt(t, o);
  }

  std::uint64_t reads = 0;
};

// ---- point lookups over SQLite -----------------------------------------------------------

constexpr std::uint32_t kRows = 100'000;
constexpr std::size_t kLookups = 1 << 20;

struct SqliteFixture {
  fs::path dir;
  std::shared_ptr<SqliteStorage> backend;
  std::vector<std::uint32_t> mix;  // the key of each lookup, Zipf-distributed over the rows

  SqliteFixture() {
    dir = fs::temp_directory_path() / ("storage_cache_bench_" + uuid::Uuid::new_v4().to_string());
    fs::create_directories(dir);
    (void)load_or_create_install_key(dir);  // the estate databases are keyed
    BackendConfiguration cfg;
    cfg.backend = SqliteBackendKind{(dir / "estate.sqlite").string(), 5.0};
    cfg.instance_id = uuid::Uuid::new_v4();
    backend = *SqliteStorage::make(cfg);
    (void)backend->apply_schema(KitSchema{"Bench", {drawers_table("drawers")}, {}, {}, 1});
    (void)backend->with_transaction([](StorageView& v) -> Status {
      auto rows = v.row_store();
      for (std::uint32_t i = 0; i < kRows; ++i) {
        if (auto r = rows->insert("drawers", drawer_row(i)); !r) return std::unexpected(r.error());
      }
      return {};
    });

    // Zipf with s = 1.1: rank r is drawn with weight 1 / r^s; ranks map to keys through a
    // fixed permutation so hot keys are spread over the table.
    std::vector<double> cdf(kRows);
    double sum = 0;
    for (std::uint32_t r = 0; r < kRows; ++r) cdf[r] = (sum += 1.0 / std::pow(r + 1.0, 1.1));
    std::vector<std::uint32_t> perm(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) perm[i] = i;
    std::mt19937_64 rng(42);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> u(0, sum);
    mix.resize(kLookups);
    for (auto& k : mix) {
      const auto rank = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
      k = perm[static_cast<std::size_t>(std::min<std::ptrdiff_t>(rank, kRows - 1))];
    }
  }
  ~SqliteFixture() {
    backend.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

SqliteFixture& sqlite_fixture() {
  static SqliteFixture f;
  return f;
}

QueryOptions by_id(std::uint32_t i) { return QueryOptions::where(Predicate::eq(ColumnRef("drawers", "id"), Value::Uuid(key_of(i)))); }

double g_uncached_lookup_ns = 0;

void BM_PointLookupSqliteAnchor(benchmark::State& state) {
  auto& f = sqlite_fixture();
  auto rows = f.backend->row_store();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = rows->query("drawers", by_id(f.mix[i++ & (kLookups - 1)]));
    benchmark::DoNotOptimize(r);
  }
  g_uncached_lookup_ns = ns_per_iteration(start, state);
}
BENCHMARK(BM_PointLookupSqliteAnchor);

void BM_PointLookupCached(benchmark::State& state) {
  auto& f = sqlite_fixture();
  auto counting = std::make_shared<CountingStore>(f.backend->row_store());
  CachingRowStore cache(counting, RowCacheConfig::make(true, 8 << 20, 2));
  // Warm up on the same mix, then measure the steady state.
  for (std::size_t i = 0; i < kLookups / 4; ++i) (void)cache.query("drawers", by_id(f.mix[i]));
  const auto reads_before = counting->reads;
  std::size_t i = kLookups / 4;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = cache.query("drawers", by_id(f.mix[i++ & (kLookups - 1)]));
    benchmark::DoNotOptimize(r);
  }
  const double ns = ns_per_iteration(start, state);
  const double misses = static_cast<double>(counting->reads - reads_before);
  state.counters["hit_ratio"] = 1.0 - misses / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(cache.entry_count());
  if (g_uncached_lookup_ns > 0) state.counters["speedup_over_sqlite"] = g_uncached_lookup_ns / ns;
}
BENCHMARK(BM_PointLookupCached);

// The same comparison with both paths timed in alternating batches inside one benchmark, so
// a change in machine load while it runs weighs on both alike.
void BM_PointLookupInterleaved(benchmark::State& state) {
  auto& f = sqlite_fixture();
  auto plain = f.backend->row_store();
  auto counting = std::make_shared<CountingStore>(f.backend->row_store());
  CachingRowStore cache(counting, RowCacheConfig::make(true, 8 << 20, 2));
  for (std::size_t i = 0; i < kLookups / 4; ++i) (void)cache.query("drawers", by_id(f.mix[i]));
  constexpr std::size_t kBatch = 512;
  const auto reads_before = counting->reads;
  std::size_t next = kLookups / 4, lookups = 0;
  std::chrono::duration<double, std::nano> uncached{0}, cached{0};
  for (auto _ : state) {
    const std::size_t from = next;
    auto t0 = Clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(plain->query("drawers", by_id(f.mix[(from + k) & (kLookups - 1)])));
    auto t1 = Clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(cache.query("drawers", by_id(f.mix[(from + k) & (kLookups - 1)])));
    auto t2 = Clock::now();
    uncached += t1 - t0;
    cached += t2 - t1;
    next += kBatch;
    lookups += kBatch;
  }
  state.counters["hit_ratio"] = 1.0 - static_cast<double>(counting->reads - reads_before) / static_cast<double>(lookups);
  state.counters["speedup_over_sqlite"] = uncached.count() / cached.count();
  state.counters["cached_ns"] = cached.count() / static_cast<double>(lookups);
  state.counters["sqlite_ns"] = uncached.count() / static_cast<double>(lookups);
}
BENCHMARK(BM_PointLookupInterleaved);

// ---- in-memory transactions --------------------------------------------------------------

struct InMemoryFixture {
  std::shared_ptr<InMemoryStorage> backend = InMemoryStorage::open(uuid::Uuid::new_v4());
  std::shared_ptr<RowStore> rows = backend->row_store();

  explicit InMemoryFixture(std::uint32_t unrelated_rows) {
    (void)backend->apply_schema(KitSchema{"Bench", {drawers_table("a"), drawers_table("b")}, {}, {}, 1});
    for (std::uint32_t i = 0; i < 16; ++i) (void)rows->insert("a", drawer_row(i));
    for (std::uint32_t i = 0; i < unrelated_rows; ++i) (void)rows->insert("b", drawer_row(i + 100));
  }
  Status touch_a(RowStore& store, std::int64_t n) {
    auto r = store.update("a", Row{{"n", Value::Int(n)}},
                          Predicate::eq(ColumnRef("a", "id"), Value::Uuid(key_of(static_cast<std::uint32_t>(n & 15)))));
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

double g_plain_write_ns = 0;
std::map<std::int64_t, double> g_commit_ns;
std::map<std::int64_t, double> g_rollback_ns;

void BM_InMemoryWriteAnchor(benchmark::State& state) {
  InMemoryFixture f(1000);
  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(f.touch_a(*f.rows, n++));
  g_plain_write_ns = ns_per_iteration(start, state);
}
BENCHMARK(BM_InMemoryWriteAnchor);

void report_scaling(benchmark::State& state, std::map<std::int64_t, double>& by_size, double ns) {
  by_size[state.range(0)] = ns;
  if (g_plain_write_ns > 0) state.counters["ratio_to_plain_write"] = ns / g_plain_write_ns;
  if (auto base = by_size.find(1000); base != by_size.end() && base->second > 0) {
    state.counters["ratio_to_1k_rows"] = ns / base->second;
  }
}

void BM_InMemoryTransactionCommit(benchmark::State& state) {
  InMemoryFixture f(static_cast<std::uint32_t>(state.range(0)));
  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = f.backend->with_transaction([&](StorageView& v) { return f.touch_a(*v.row_store(), n++); });
    benchmark::DoNotOptimize(r);
  }
  report_scaling(state, g_commit_ns, ns_per_iteration(start, state));
}
BENCHMARK(BM_InMemoryTransactionCommit)->Arg(1000)->Arg(10'000)->Arg(100'000);

void BM_InMemoryTransactionRollback(benchmark::State& state) {
  InMemoryFixture f(static_cast<std::uint32_t>(state.range(0)));
  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = f.backend->with_transaction([&](StorageView& v) -> Status {
      if (auto w = f.touch_a(*v.row_store(), n++); !w) return w;
      return std::unexpected(StorageError::invalid_query("roll back"));
    });
    benchmark::DoNotOptimize(r);
  }
  report_scaling(state, g_rollback_ns, ns_per_iteration(start, state));
}
BENCHMARK(BM_InMemoryTransactionRollback)->Arg(1000)->Arg(10'000)->Arg(100'000);

// ---- cache fill and eviction -------------------------------------------------------------

// Answers every point lookup with one made-up row, so only the cache's own work is timed.
class OneRowStore final : public RowStore {
 public:
  Result<WrittenRow> insert(std::string_view, Row) override { return unsupported(); }
  Result<WrittenRow> upsert(std::string_view, Row, const std::vector<std::string>&) override { return unsupported(); }
  Result<std::uint64_t> update(std::string_view, Row, const Predicate&) override { return 0u; }
  Result<std::uint64_t> remove(std::string_view, const Predicate&) override { return 0u; }
  Result<std::vector<Row>> query(std::string_view, const QueryOptions& o) override {
    Row r = drawer_row(0);
    r["id"] = o.predicate->get_if<Predicate::Eq>()->value;
    return std::vector<Row>{std::move(r)};
  }
  Result<std::vector<Row>> query_projected(std::string_view t, const std::vector<std::string>&,
                                           const QueryOptions& o) override {
    return query(t, o);
  }
  Result<std::uint64_t> count(std::string_view, const std::optional<Predicate>&) override { return 1u; }
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view t, const std::vector<std::string>&,
                                                   const QueryOptions& o) override {
    return SkippedRows{*query(t, o), 0};
  }
  Result<SkippedRows> query_skip_corrupt(std::string_view t, const QueryOptions& o) override {
    return SkippedRows{*query(t, o), 0};
  }
  Status begin() override { return {}; }
  Status commit() override { return {}; }
  Status rollback() override { return {}; }

 private:
  static Result<WrittenRow> unsupported() { return std::unexpected(StorageError::invalid_query("read only")); }
};

std::int64_t budget_for(std::uint32_t entries) {
  return static_cast<std::int64_t>(entries * cached_row_size(drawer_row(0)));
}

double g_hit_ns = 0;
std::map<std::int64_t, double> g_fill_ns;

void BM_CacheHitAnchor(benchmark::State& state) {
  CachingRowStore cache(std::make_shared<OneRowStore>(), RowCacheConfig::make(true, budget_for(100'000), 2));
  for (std::uint32_t i = 0; i < 100'000; ++i) (void)cache.query("drawers", by_id(i));
  std::uint32_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(cache.query("drawers", by_id(i++ % 100'000)));
  g_hit_ns = ns_per_iteration(start, state);
}
BENCHMARK(BM_CacheHitAnchor);

void BM_CacheFillEvicting(benchmark::State& state) {
  const auto entries = static_cast<std::uint32_t>(state.range(0));
  CachingRowStore cache(std::make_shared<OneRowStore>(), RowCacheConfig::make(true, budget_for(entries), 2));
  for (std::uint32_t i = 0; i < entries; ++i) (void)cache.query("drawers", by_id(i));
  std::uint32_t next = entries;  // every lookup is new: a miss, a fill and one eviction
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(cache.query("drawers", by_id(next++)));
  const double ns = ns_per_iteration(start, state);
  g_fill_ns[state.range(0)] = ns;
  state.counters["entries"] = static_cast<double>(cache.entry_count());
  if (g_hit_ns > 0) state.counters["ratio_to_hit"] = ns / g_hit_ns;
  if (auto base = g_fill_ns.find(1000); base != g_fill_ns.end()) state.counters["ratio_to_1k_entries"] = ns / base->second;
}
BENCHMARK(BM_CacheFillEvicting)->Arg(1000)->Arg(10'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
