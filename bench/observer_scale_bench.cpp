// The observer at real sizes, each path against its anchor in the same run.
//
// BM_StatusMemory/<events>: the peak heap of one `status` report over a generated store of that
// many events (and one million metric samples), against the anchor BM_EventListMemory: the
// peak heap of merely listing the same events (what the report held before it streamed them).
// Heap is every C++ allocation (counted by this binary's operator new) plus SQLite's own high
// water mark; peak_rss_MB is the process's peak resident size during the call, which also counts
// the store's pages the 2 GiB memory map brought in (file pages of the page cache, not heap).
// BM_ViewsMemory does the same for the events, estates and server views.
//
// BM_ConfigDuringRetention/<stepped>: the latency of the configuration view, asked every 5 ms
// from another thread, while a retention pass removes half of 1.1 million rows; stepped=0 holds
// the manager's lock for the whole pass (the anchor, as before), stepped=1 for one bounded step
// at a time. Counters: p50/p99/max in ms and the pass's own time.
//
// Set TOLV_BENCH_SAMPLES to change the metric samples of the memory fixtures (10000000 for the
// largest store; generating it takes minutes).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager.hpp"
#include "stats_store_gen.hpp"
#include "views/event_views.hpp"
#include "views/server_views.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<bool> g_counting{false};

void note_alloc(std::size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation carries its size in a 16-byte header, so that frees can be counted too. GCC
// sees free() of memory that operator new returned and cannot tell that the header makes it
// malloc's own pointer again.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  if (g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(static_cast<std::int64_t>(*base));
  std::free(base);
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int samples_per_store() {
  const char* v = std::getenv("TOLV_BENCH_SAMPLES");
  return v ? std::atoi(v) : 1000000;
}

struct Workspace {
  fs::path dir;
  std::map<int, std::string> stores;
  Workspace() {
    dir = fs::temp_directory_path() / ("tolv-mgr-scale-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const std::string& store_with(int events) {
    auto it = stores.find(events);
    if (it != stores.end()) return it->second;
    stats_bench::StatsStoreShape shape;
    shape.events = events;
    shape.metric_samples = samples_per_store();
    const std::string path = (dir / ("events-" + std::to_string(events) + ".sqlite")).string();
    stats_bench::generate_stats_store(path, shape);
    return stores.emplace(events, path).first->second;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

double vm_hwm_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Peak heap (MB) and peak resident size (MB) of `fn`.
template <class Fn>
std::pair<double, double> peaks_of(Fn&& fn) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
  sqlite3_memory_highwater(1);
  const std::int64_t sqlite_before = sqlite3_memory_used();
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  fn();
  g_counting = false;
  const double heap = static_cast<double>(g_peak.load()) +
                      static_cast<double>(std::max<std::int64_t>(0, sqlite3_memory_highwater(0) - sqlite_before));
  return {heap / 1e6, vm_hwm_mb()};
}

tolv_mgr::StatsConfig config_for(const std::string& path, std::int64_t window = 7 * 86400) {
  tolv_mgr::StatsConfig c;
  c.store_path = path;
  c.retention_window_secs = window;
  return c;
}

void report(benchmark::State& state, std::pair<double, double> peaks) {
  state.counters["peak_heap_MB"] = peaks.first;
  state.counters["peak_rss_MB"] = peaks.second;
}

double g_list_heap_mb[2] = {0, 0};

// Runs `fn` on a manager over the store of `events` once per iteration and reports its peaks.
template <class Fn>
void measure(benchmark::State& state, Fn&& fn) {
  const int events = static_cast<int>(state.range(0));
  tolv_mgr::Manager m(config_for(workspace().store_with(events)));
  if (!m.open_store()) return state.SkipWithError("open failed");
  std::pair<double, double> peaks;
  for (auto _ : state) peaks = peaks_of([&] { fn(m, events); });
  report(state, peaks);
}

void BM_EventListMemory(benchmark::State& state) {
  measure(state, [&](tolv_mgr::Manager& m, int) {
    auto listed = m.store()->recent_events(std::nullopt);
    benchmark::DoNotOptimize(listed);
  });
  g_list_heap_mb[state.range(0) > 100000] = state.counters["peak_heap_MB"];
}

void BM_StatusMemory(benchmark::State& state) {
  measure(state, [&](tolv_mgr::Manager& m, int events) {
    auto surface = m.status_surface(stats_bench::StatsStoreShape{}.now, 20);
    if (!surface || surface->total_events != events) return state.SkipWithError("status failed");
    auto text = tolv_mgr::render_status_report(*surface);
    benchmark::DoNotOptimize(text);
  });
  const double anchor = g_list_heap_mb[state.range(0) > 100000];
  if (anchor > 0) state.counters["x_event_list"] = state.counters["peak_heap_MB"] / anchor;
}

void BM_ViewsMemory(benchmark::State& state) {
  tolv_mgr::DaemonClientOptions o;
  o.env = [](std::string_view) -> std::optional<std::string> { return std::string("http://127.0.0.1:9/"); };
  o.connect_timeout = std::chrono::milliseconds(50);
  tolv_mgr::OvraDaemonClient daemon(o);
  measure(state, [&](tolv_mgr::Manager& m, int) {
    auto ev = tolv_mgr::events_payload(m, 100);
    auto es = tolv_mgr::estates_payload(m, daemon);
    auto sv = tolv_mgr::server_payload(m, stats_bench::StatsStoreShape{}.now, 1);
    if (!ev || !es || !sv) return state.SkipWithError("a view failed");
    benchmark::DoNotOptimize(ev);
    benchmark::DoNotOptimize(es);
    benchmark::DoNotOptimize(sv);
  });
}

// range(0): 1 to release the manager between retention steps, 0 to hold it for the whole pass.
void BM_ConfigDuringRetention(benchmark::State& state) {
  const bool stepped = state.range(0) == 1;
  const std::string& source = workspace().store_with(100000);
  const stats_bench::StatsStoreShape shape;
  std::vector<double> latencies;
  double pass_ms = 0;
  std::uint64_t removed = 0;
  for (auto _ : state) {
    removed = 0;
    state.PauseTiming();
    const std::string path = (workspace().dir / "retention.sqlite").string();
    stats_bench::copy_store(source, path);
    platform::PoisonableMutex<tolv_mgr::Manager> shared(tolv_mgr::Manager(config_for(path, static_cast<std::int64_t>(shape.span_secs / 2))));
    if (!shared.lock()->open_store()) return state.SkipWithError("open failed");
    state.ResumeTiming();
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread pass([&] {
      if (stepped) {
        removed = tolv_mgr::run_retention_pass(shared, shape.now).value_or(0);
      } else {
        // As the pass was before: one delete per table, the manager held throughout.
        auto m = shared.lock();
        const std::string cutoff = time_text::format_iso_millis(shape.now - shape.span_secs / 2);
        for (std::string_view table : {tolv_mgr::kMetricSamples, tolv_mgr::kEventSamples}) {
          const std::string sql = "DELETE FROM \"" + std::string(table) + "\" WHERE \"ts\" < ?1";
          removed += m->store()->backend()->execute(table, sql, {dovizidiriz_odi::Value::Text(cutoff)}).value_or(0);
        }
      }
      pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      done = true;
    });
    while (!done) {
      const auto asked = Clock::now();
      {
        auto m = shared.lock();
        auto config = tolv_mgr::config_payload(*m);
        benchmark::DoNotOptimize(config);
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pass.join();
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
  state.counters["asks"] = static_cast<double>(latencies.size());
  state.counters["pass_ms"] = pass_ms;
  state.counters["rows_removed"] = static_cast<double>(removed);
}

}  // namespace

BENCHMARK(BM_EventListMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewsMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigDuringRetention)->ArgName("stepped")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
