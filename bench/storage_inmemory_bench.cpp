// The in-memory backend's upsert as its table grows.
//
// Two tables shaped like the vector store's (a UUID primary key, rows unique by item, index
// and model), one filled to 10,000 rows (the anchor) and one to 100,000, take turns at rounds
// of 1,000 upserts, half of them new rows and half rewriting stored ones, all through their
// conflict columns. Counters: the median thread CPU time per upserted row at each size and
// their ratio (goal: flat within 1.5x).

#include <benchmark/benchmark.h>
#include <time.h>

#include <DovizidirizOdi/inmemory.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace dovizidiriz_odi;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

KitSchema schema() {
  TableDef t;
  t.name = "vectors";
  t.columns = {ColumnDef::of("id", ColumnType::Uuid, false),        ColumnDef::of("item_id", ColumnType::Text, false),
               ColumnDef::of("vector_index", ColumnType::Int, false), ColumnDef::of("model_id", ColumnType::Text, false),
               ColumnDef::of("payload", ColumnType::Blob, false)};
  t.primary_key = {"id"};
  return KitSchema{"Bench", {t}, {}, {}, 1};
}

Row row_of(std::uint64_t item, std::mt19937_64& rng) {
  Row r;
  r["id"] = Value::Uuid(uuid::Uuid::new_v4());
  r["item_id"] = Value::Text("item-" + std::to_string(item));
  r["vector_index"] = Value::Int(0);
  r["model_id"] = Value::Text("random-indexing-v1");
  Bytes code(32);
  for (auto& b : code) b = static_cast<std::uint8_t>(rng());
  r["payload"] = Value::Blob(std::move(code));
  return r;
}

// One backend with its table filled to `rows`.
struct Filled {
  std::shared_ptr<InMemoryStorage> backend;
  std::shared_ptr<RowStore> rows;
  std::uint64_t held = 0;
};

void BM_InMemoryUpsertGrowth(benchmark::State& state) {
  const std::vector<std::string> conflict = {"item_id", "vector_index", "model_id"};
  constexpr std::uint64_t kRound = 1000;
  constexpr int kRounds = 9;
  for (auto _ : state) {
    std::mt19937_64 rng(11);
    auto fill = [&](std::uint64_t n) {
      Filled f{InMemoryStorage::open(uuid::Uuid::new_v4()), nullptr, 0};
      if (!f.backend->apply_schema(schema())) return f;
      f.rows = f.backend->row_store();
      for (; f.held < n; ++f.held) (void)f.rows->upsert("vectors", row_of(f.held, rng), conflict);
      return f;
    };
    Filled small = fill(10'000), large = fill(100'000);
    if (!small.rows || !large.rows) {
      state.SkipWithError("schema refused");
      return;
    }
    // Half new items, half stored ones rewritten.
    auto round_ns = [&](Filled& f) {
      std::vector<Row> batch;
      for (std::uint64_t i = 0; i < kRound; ++i) batch.push_back(row_of(i % 2 == 0 ? f.held + i / 2 : rng() % f.held, rng));
      const double t0 = thread_cpu_seconds();
      for (auto& r : batch) (void)f.rows->upsert("vectors", std::move(r), conflict);
      const double spent = thread_cpu_seconds() - t0;
      f.held += kRound / 2;
      return spent * 1e9 / static_cast<double>(kRound);
    };
    // The two sizes take turns, so both meet the same machine; the median round of each counts.
    std::vector<double> at_10k, at_100k;
    for (int k = 0; k < kRounds; ++k) {
      at_10k.push_back(round_ns(small));
      at_100k.push_back(round_ns(large));
    }
    auto median = [](std::vector<double> v) {
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    state.counters["upsert_ns_10k"] = median(at_10k);
    state.counters["upsert_ns_100k"] = median(at_100k);
    state.counters["upsert_100k_vs_10k"] = median(at_100k) / median(at_10k);  // goal <= 1.5
  }
}
BENCHMARK(BM_InMemoryUpsertGrowth)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
