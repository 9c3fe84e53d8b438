// The start-up report of destroys cut short, over an estates directory holding 5,000 records
// (each beside its four files) and as many estates without one: the anchor is one read of the
// same directory with its names sorted, which the report itself needs; the goal is a report that
// costs a small multiple of it, not one scan of the directory per record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "CanonJson/json.hpp"
#include "host/estate_registry.hpp"
#include "platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A directory of `records` destroy records, their files and as many estates without a record,
// made once per size.
const fs::path& estates_with_records(int records) {
  static platform::TempDir dir;
  static int made = 0;
  if (made != records) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    for (int i = 0; i < 2 * records; ++i) {
      const std::string id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
      for (const std::string& f : {id + ".sqlite", id + ".queue.sqlite", "." + id + ".encode.lease",
                                   "import-shard-" + id + ".sqlite-1"}) {
        std::ofstream(dir.path() / f) << "x";
      }
      if (i >= records) continue;
      canon_json::Value record = canon_json::Value::object();
      record.as_object().emplace_back("estateName", fmt::format("Estate {}", i));
      record.as_object().emplace_back("estateUUID", fmt::format("uuid-{}", i));
      std::ofstream(dir.path() / (id + ".destroy")) << canon_json::to_canonical_json(record) << "\n";
    }
    made = records;
  }
  return dir.path();
}

double g_anchor_ms = 0;

void BM_ReadEstatesDirectoryAnchor(benchmark::State& state) {
  const fs::path& dir = estates_with_records(static_cast<int>(state.range(0)));
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    benchmark::DoNotOptimize(names);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  g_anchor_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["ms"] = g_anchor_ms;
}
BENCHMARK(BM_ReadEstatesDirectoryAnchor)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CutShortDestroyReports(benchmark::State& state) {
  const fs::path& dir = estates_with_records(static_cast<int>(state.range(0)));
  double total_ms = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    lines = tolv_mgr::cut_short_destroy_reports(dir).size();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double ms = total_ms / static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["ratio_to_directory_read"] = g_anchor_ms > 0 ? ms / g_anchor_ms : 0;
}
BENCHMARK(BM_CutShortDestroyReports)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
