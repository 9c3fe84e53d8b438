// The in-memory backend's upsert as its table grows.
//
// One run fills a table shaped like the vector store's (a UUID primary key, rows unique by
// item, index and model) to 10,000 rows, times a round of upserts there (the anchor), fills
// it on to 100,000 rows and times the same round again. Each round writes 2,000 rows, half of
// them new and half rewriting stored ones, all through their conflict columns. Counters: the
// thread CPU time per upserted row at each size and their ratio (goal: flat within 1.5x).

#include <benchmark/benchmark.h>
#include <time.h>

#include <DovizidirizOdi/inmemory.hpp>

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

void BM_InMemoryUpsertGrowth(benchmark::State& state) {
  const std::vector<std::string> conflict = {"item_id", "vector_index", "model_id"};
  constexpr std::uint64_t kRound = 2000;
  for (auto _ : state) {
    auto backend = InMemoryStorage::open(uuid::Uuid::new_v4());
    if (!backend->apply_schema(schema())) {
      state.SkipWithError("schema refused");
      return;
    }
    auto rows = backend->row_store();
    std::mt19937_64 rng(11);
    std::uint64_t held = 0;
    auto fill_to = [&](std::uint64_t n) {
      for (; held < n; ++held) (void)rows->upsert("vectors", row_of(held, rng), conflict);
    };
    // Half new items, half stored ones rewritten; the table grows by half a round.
    auto round_ns = [&] {
      std::vector<Row> batch;
      for (std::uint64_t i = 0; i < kRound; ++i) batch.push_back(row_of(i % 2 == 0 ? held + i / 2 : rng() % held, rng));
      const double t0 = thread_cpu_seconds();
      for (auto& r : batch) (void)rows->upsert("vectors", std::move(r), conflict);
      const double spent = thread_cpu_seconds() - t0;
      held += kRound / 2;
      return spent * 1e9 / static_cast<double>(kRound);
    };
    fill_to(10'000);
    const double at_10k = round_ns();
    fill_to(100'000);
    const double at_100k = round_ns();
    state.counters["upsert_ns_10k"] = at_10k;
    state.counters["upsert_ns_100k"] = at_100k;
    state.counters["upsert_100k_vs_10k"] = at_100k / at_10k;  // goal <= 1.5
  }
}
BENCHMARK(BM_InMemoryUpsertGrowth)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
