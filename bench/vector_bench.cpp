// Vector store benchmarks. Each benchmark times its anchor in the same run and reports the
// ratio as a counter:
//   BM_TopKScan        kernel top-10 over the brute-force index's slot block (no copy) against a
//                      plain popcount loop over a packed uint64_t array and a plain read (GB/s)
//   BM_MihProbe/r      multi-index-hashing probes within radius r against that scan
//   BM_MihBuildEqual/n n equal codes in descending key order: per-code build time
//   BM_IngestAndOpen   insert_batch of 2,048 codes (deferred, with sidecar) as the store grows to
//                      1M codes, against raw upserts; sidecar bytes written; then opening the
//                      1M-code store from its sidecar against from the table, and memory after load
// Run pinned, e.g. `taskset -c 2 build/bench/bench_vector`. Ratios use thread CPU time.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "RurerivezOvidov/kernel.hpp"
#include "VectorKit/vector_kit.hpp"
#include "engine/mih.hpp"
#include "platform/temp_dir.hpp"
#include "vector_store_impl.hpp"

namespace {

namespace odi = dovizidiriz_odi;
using namespace vector_kit;
using namespace vector_kit::engine;
// Times are this thread's CPU time: the machine these figures come from is shared, and a
// wall clock would count the time other processes held the core.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

double seconds_since(Clock::time_point t) { return Clock::now() - t; }

constexpr std::size_t kMillion = 1'000'000;

Signature random_signature(std::mt19937_64& rng) { return {rng(), rng(), rng(), rng()}; }

// 1M random codes with short keys, as resident arrays (the store's own shape).
std::shared_ptr<ResidentArrays> random_arrays(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto a = std::make_shared<ResidentArrays>();
  a->slots.reserve(n * 32);
  a->keys.reserve(n, n * 8);
  for (std::size_t i = 0; i < n; ++i) {
    const Signature s = random_signature(rng);
    a->slots.append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), 32));
    a->keys.push_back(std::to_string(i), 0, "m", "v");
  }
  a->slot_count = n;
  a->tombstones.assign((n + 63) / 64, 0);
  return a;
}

inline std::uint32_t hamming(const Signature& a, const Signature& b) {
  return static_cast<std::uint32_t>(std::popcount(a[0] ^ b[0]) + std::popcount(a[1] ^ b[1]) +
                                    std::popcount(a[2] ^ b[2]) + std::popcount(a[3] ^ b[3]));
}

// The anchor: distances by popcount over a packed uint64_t array, best 10 kept in a sorted array.
// Compiled like the kernel's scan, with the popcount instruction where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint64_t plain_top10(const std::vector<std::uint64_t>& words, const Signature& q) {
  std::array<std::pair<std::uint32_t, std::uint32_t>, 10> best;
  best.fill({~0u, 0});
  const std::size_t n = words.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t* w = &words[i * 4];
    const auto d = static_cast<std::uint32_t>(std::popcount(w[0] ^ q[0]) + std::popcount(w[1] ^ q[1]) +
                                              std::popcount(w[2] ^ q[2]) + std::popcount(w[3] ^ q[3]));
    if (d < best[9].first) {
      std::size_t k = 9;
      while (k > 0 && best[k - 1].first > d) {
        best[k] = best[k - 1];
        --k;
      }
      best[k] = {d, static_cast<std::uint32_t>(i)};
    }
  }
  return best[0].second;
}

std::uint64_t plain_read(const std::vector<std::uint64_t>& words) {
  std::uint64_t x = 0;
  for (auto w : words) x ^= w;
  return x;
}

struct ScanFixture {
  std::shared_ptr<ResidentArrays> arrays = random_arrays(kMillion, 1);
  BruteForceIndex index;
  std::vector<std::uint64_t> packed;
  ScanFixture() {
    index.index_all(arrays);
    packed.assign(reinterpret_cast<const std::uint64_t*>(arrays->slots.data()),
                  reinterpret_cast<const std::uint64_t*>(arrays->slots.data()) + kMillion * 4);
  }
};
ScanFixture& scan_fixture() {
  static ScanFixture f;
  return f;
}

double time_kernel_scan(const ScanFixture& f, const Signature& q, std::uint64_t& sink) {
  const auto t = Clock::now();
  auto top = rurerivez_ovidov::process_kernel().top_k_hamming(q, f.index.signatures(), 10);
  sink += top.front().first;
  return seconds_since(t);
}

void BM_TopKScan(benchmark::State& state) {
  auto& f = scan_fixture();
  std::mt19937_64 rng(2);
  double kernel = 0, popcount = 0, read = 0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    const Signature q = random_signature(rng);
    kernel += time_kernel_scan(f, q, sink);
    auto t = Clock::now();
    sink += plain_top10(f.packed, q);
    popcount += seconds_since(t);
    t = Clock::now();
    sink += plain_read(f.packed);
    read += seconds_since(t);
  }
  benchmark::DoNotOptimize(sink);
  const double bytes = 32.0 * kMillion * static_cast<double>(state.iterations());
  state.counters["kernel_GBps"] = bytes / kernel / 1e9;
  state.counters["popcount_GBps"] = bytes / popcount / 1e9;
  state.counters["read_GBps"] = bytes / read / 1e9;
  state.counters["kernel_vs_popcount"] = kernel / popcount;  // goal <= 1.3
  state.counters["kernel_speed_vs_read"] = read / kernel;    // goal >= 0.5
}
BENCHMARK(BM_TopKScan)->Unit(benchmark::kMillisecond)->Iterations(20);

// Codes within `radius` of q: every table's buckets within floor(radius / m) bits of q's
// substring (pigeonhole). Candidates are gathered first and checked against the whole code with
// their loads issued ahead, since each is a cache miss; only the few matches are deduplicated.
struct ProbeBuffers {
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> matches;
};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::size_t mih_probe(const MIHIndex& mih, const Signature& q, std::uint32_t radius, ProbeBuffers& buf) {
  const std::uint32_t m = mih.substring_count();
  const std::uint32_t w = mih.substring_bits();
  const std::uint32_t s = radius / m;
  const auto* qbytes = reinterpret_cast<const std::uint8_t*>(q.data());
  auto& cands = buf.candidates;
  cands.clear();
  auto gather = [&](std::uint32_t t, std::uint64_t value) {
    const auto b = mih.bucket(t, value);
    cands.insert(cands.end(), b.begin(), b.end());
  };
  for (std::uint32_t t = 0; t < m; ++t) {
    const std::uint64_t base = mih.substring(qbytes, t);
    gather(t, base);
    for (std::uint32_t i = 0; i < w && s >= 1; ++i) {
      gather(t, base ^ (std::uint64_t{1} << i));
      for (std::uint32_t j = i + 1; j < w && s >= 2; ++j) {
        gather(t, base ^ (std::uint64_t{1} << i) ^ (std::uint64_t{1} << j));
        for (std::uint32_t k = j + 1; k < w && s >= 3; ++k)
          gather(t, base ^ (std::uint64_t{1} << i) ^ (std::uint64_t{1} << j) ^ (std::uint64_t{1} << k));
      }
    }
  }
  const auto* codes = reinterpret_cast<const Signature*>(mih.source()->slots.data());
  auto& matches = buf.matches;
  matches.clear();
  const std::size_t n = cands.size();
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&codes[cands[i + kAhead]]);
    if (hamming(codes[cands[i]], q) <= radius) matches.push_back(cands[i]);
  }
  std::sort(matches.begin(), matches.end());
  return static_cast<std::size_t>(std::unique(matches.begin(), matches.end()) - matches.begin());
}

struct MihFixture {
  std::shared_ptr<ResidentArrays> arrays;
  MIHIndex mih{16};
  std::vector<Signature> queries;
  MihFixture() {
    // 1M random codes, then for each of 8 queries 10 planted neighbours at distances 0, 15, 31 and 47.
    arrays = random_arrays(kMillion, 3);
    std::mt19937_64 rng(4);
    auto* codes = reinterpret_cast<Signature*>(arrays->slots.data());
    std::size_t next = 0;
    for (int qi = 0; qi < 8; ++qi) {
      const Signature q = random_signature(rng);
      queries.push_back(q);
      for (std::uint32_t r : {0u, 15u, 31u, 47u})
        for (int k = 0; k < 10; ++k) {
          Signature c = q;
          std::vector<int> bits(256);
          std::iota(bits.begin(), bits.end(), 0);
          std::shuffle(bits.begin(), bits.end(), rng);
          for (std::uint32_t b = 0; b < r; ++b) c[bits[b] / 64] ^= std::uint64_t{1} << (bits[b] % 64);
          codes[next++ * 997 % kMillion] = c;
        }
    }
    mih.index_all(arrays);
  }
};
MihFixture& mih_fixture() {
  static MihFixture f;
  return f;
}

void BM_MihProbe(benchmark::State& state) {
  auto& f = mih_fixture();
  const auto radius = static_cast<std::uint32_t>(state.range(0));
  BruteForceIndex scan;
  scan.index_all(f.arrays);
  ProbeBuffers buffers;
  double probe = 0, brute = 0, warm = 0;
  std::size_t found = 0, expected = 0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    for (const auto& q : f.queries) {
      auto t = Clock::now();
      found += mih_probe(f.mih, q, radius, buffers);
      probe += seconds_since(t);
      t = Clock::now();
      benchmark::DoNotOptimize(mih_probe(f.mih, q, radius, buffers));
      warm += seconds_since(t);
      t = Clock::now();
      auto top = rurerivez_ovidov::process_kernel().top_k_hamming(q, scan.signatures(), 10);
      sink += top.front().first;
      brute += seconds_since(t);
    }
    expected += f.queries.size() * 10 * (radius / 16 + 1);  // at least the planted ones within radius
  }
  benchmark::DoNotOptimize(sink);
  state.counters["probe_us"] = probe / static_cast<double>(state.iterations() * f.queries.size()) * 1e6;
  state.counters["scan_ms"] = brute / static_cast<double>(state.iterations() * f.queries.size()) * 1e3;
  state.counters["warm_probe_us"] = warm / static_cast<double>(state.iterations() * f.queries.size()) * 1e6;
  state.counters["speedup_vs_scan"] = brute / probe;  // goals 100, 100, 20, 4 for r = 0, 15, 31, 47
  state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations() * f.queries.size());
  (void)expected;
}
BENCHMARK(BM_MihProbe)->Arg(0)->Arg(15)->Arg(31)->Arg(47)->Unit(benchmark::kMillisecond)->Iterations(5);

double g_equal_build_per_code_20k = 0;

void BM_MihBuildEqual(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<VectorPayload> payloads(n, VectorPayload::binary(Code256{}));
  std::vector<VectorKey> keys;
  for (std::size_t i = 0; i < n; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "%09zu", n - i);  // descending key order
    keys.push_back(VectorKey{id, 0, "m", "v"});
  }
  double total = 0;
  for (auto _ : state) {
    MIHIndex mih(16);
    const auto t = Clock::now();
    benchmark::DoNotOptimize(mih.build(payloads, keys));
    total += seconds_since(t);
  }
  const double per_code = total / static_cast<double>(state.iterations() * n);
  state.counters["ns_per_code"] = per_code * 1e9;
  if (n == 20000) g_equal_build_per_code_20k = per_code;
  if (n == 200000 && g_equal_build_per_code_20k > 0)
    state.counters["per_code_vs_20k"] = per_code / g_equal_build_per_code_20k;  // goal <= 2
}
BENCHMARK(BM_MihBuildEqual)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the store over a keyed SQLite estate ------------------------------------------------------

odi::StorageBackendPtr open_estate(const std::filesystem::path& dir) {
  (void)odi::load_or_create_install_key(dir);
  odi::BackendConfiguration c;
  c.backend = odi::SqliteBackendKind{(dir / "estate.sqlite").string(), 5.0};
  c.instance_id = uuid::Uuid::new_v4();
  odi::StorageBackendPtr b = *odi::SqliteStorage::make(c);
  (void)b->apply_schema(VectorStore::table_def());
  return b;
}

std::vector<VectorWrite> batch_of(std::size_t first, std::size_t n, std::mt19937_64& rng, const char* prefix) {
  std::vector<VectorWrite> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Signature s = random_signature(rng);
    Code256 c{};
    std::memcpy(c.data(), s.data(), 32);
    out[i].item_id = std::string(prefix) + uuid::Uuid::new_v4().to_string().substr(0, 8) + std::to_string(first + i);
    out[i].model_id = "random-indexing-v1";
    out[i].model_version = "1.0.0";
    out[i].payload = VectorPayload::binary(c);
    out[i].filed_at = 1700000000;
  }
  return out;
}

std::uint64_t resident_kb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4;
}

struct Opened {
  double from_file_s = 0;
  double from_table_s = 0;
  bool trusted = false;
  std::size_t accounted_bytes = 0;
  std::uint64_t rss_growth_kb = 0;
};

// Opening a store over an estate: from its matching sidecar, then from the table (a store
// without resident arrays reads every Binary row).
Opened measure_open(const std::filesystem::path& dir, std::uint64_t file_size) {
  (void)file_size;
  Opened o;
  auto b1 = open_estate(dir);
  {
    // A first opening rebuilds and rewrites the sidecar if it does not match the table.
    auto warm = VectorStore::open(b1, VectorStore::sidecar_path(b1));
    (void)warm->ensure_loaded();
  }
  const auto rss0 = resident_kb();
  auto from_file = VectorStore::open(b1, VectorStore::sidecar_path(b1));
  auto t = Clock::now();
  (void)from_file->ensure_loaded();
  o.from_file_s = seconds_since(t);
  o.rss_growth_kb = resident_kb() - rss0;
  o.accounted_bytes = VectorStoreAccess::with_state(*from_file, [](VectorStoreState& s) {
    return s.arrays.memory_bytes() + s.mih_index.memory_bytes() + s.brute_force_index.tombstones().capacity() * 8;
  });
  o.trusted = VectorStoreAccess::with_state(*from_file, [](VectorStoreState& s) { return s.arrays.files_written() == 0; });
  from_file.reset();
  auto from_table = VectorStore::open(b1, std::nullopt);
  t = Clock::now();
  (void)from_table->ensure_loaded();
  o.from_table_s = seconds_since(t);
  return o;
}

void report_open(benchmark::State& state, const Opened& o, std::uint64_t file_size) {
  state.counters["file_MB"] = static_cast<double>(file_size) / 1e6;
  state.counters["open_file_s"] = o.from_file_s;
  state.counters["open_table_s"] = o.from_table_s;
  state.counters["open_table_vs_file"] = o.from_table_s / o.from_file_s;  // goal >= 2
  state.counters["file_trusted"] = o.trusted ? 1 : 0;
  state.counters["memory_vs_file"] = static_cast<double>(o.accounted_bytes) / static_cast<double>(file_size);  // goal <= 4
  state.counters["rss_growth_vs_file"] = static_cast<double>(o.rss_growth_kb) * 1024.0 / static_cast<double>(file_size);
}

void BM_IngestAndOpen(benchmark::State& state) {
  constexpr std::size_t kBatch = 2048;
  for (auto _ : state) {
    platform::TempDir dir("tolv-vector-bench");
    auto backend = open_estate(dir.path());
    auto store = VectorStore::open(backend, VectorStore::sidecar_path(backend));
    (void)store->ensure_loaded();
    std::mt19937_64 rng(5);
    auto raw_rows = backend->row_store();
    const std::vector<std::string> conflict = {"item_id", "vector_index", "model_id"};
    // Mean insert_batch and raw-upsert times over 6 batches once the store holds 10k, 100k, 1M
    // codes (argument 1: 10k only, and no opening, for a quick look).
    const bool quick = state.range(0) == 1;
    const std::size_t marks[] = {10'000, 100'000, kMillion};
    double store_ms[3] = {0, 0, 0}, raw_ms[3] = {0, 0, 0};
    std::size_t held = 0;
    for (int m = 0; m < (quick ? 1 : 3); ++m) {
      while (held < marks[m]) {
        auto w = batch_of(held, std::min(kBatch, marks[m] - held), rng, "i");
        (void)backend->with_transaction([&](odi::StorageView&) -> odi::Status {
          (void)store->insert_batch(w);
          return {};
        });
        held += w.size();
      }
      // Store and raw batches alternate which goes first, so neither always meets the
      // page cache the other left.
      for (int k = 0; k < 6; ++k) {
        auto w = batch_of(held, kBatch, rng, "i");
        auto raw = batch_of(0, kBatch, rng, "raw");
        auto store_batch = [&] {
          const auto t = Clock::now();
          (void)backend->with_transaction([&](odi::StorageView&) -> odi::Status {
            (void)store->insert_batch(w);
            return {};
          });
          store_ms[m] += seconds_since(t) * 1e3 / 6;
        };
        auto raw_batch = [&] {
          const auto t = Clock::now();
          (void)backend->with_transaction([&](odi::StorageView& v) -> odi::Status {
            auto rows = v.row_store();
            for (const auto& r : raw) {
              odi::Row row;
              row["id"] = odi::Value::Uuid(uuid::Uuid::new_v4());
              row["item_id"] = odi::Value::Text(r.item_id);
              row["vector_index"] = odi::Value::Int(0);
              row["model_id"] = odi::Value::Text(r.model_id);
              row["model_version"] = odi::Value::Text(r.model_version);
              // Same columns and bytes as the store's rows, but not Binary: the store's count
              // of Binary rows (and so its trust in its sidecar) stays its own.
              row["kind"] = odi::Value::Int(1);
              row["dim"] = odi::Value::Int(8);
              row["payload"] = odi::Value::Blob(r.payload.bytes);
              row["scale"] = odi::Value::Null();
              row["filed_at"] = odi::Value::Timestamp(r.filed_at);
              (void)rows->upsert("vectors", std::move(row), conflict);
            }
            return {};
          });
          raw_ms[m] += seconds_since(t) * 1e3 / 6;
        };
        if (k % 2 == 0) {
          store_batch();
          raw_batch();
        } else {
          raw_batch();
          store_batch();
        }
        held += w.size();
      }
    }
    (void)store->rebuild_index();  // the end of the busy period writes the final file
    const auto [bytes_written, files] = VectorStoreAccess::with_state(
        *store, [](VectorStoreState& s) { return std::pair{s.arrays.bytes_written(), s.arrays.files_written()}; });
    const auto file_size = std::filesystem::file_size(*VectorStore::sidecar_path(backend));
    store.reset();
    backend.reset();

    state.counters["batch_ms_10k"] = store_ms[0];
    state.counters["vs_raw_10k"] = store_ms[0] / raw_ms[0];  // goal <= 1.5
    state.counters["raw_ms_10k"] = raw_ms[0];
    if (quick) continue;
    const auto opened = measure_open(dir.path(), file_size);
    state.counters["batch_ms_100k"] = store_ms[1];
    state.counters["batch_ms_1M"] = store_ms[2];
    state.counters["flat_1M_vs_10k"] = store_ms[2] / store_ms[0];  // goal <= 2
    state.counters["vs_raw_100k"] = store_ms[1] / raw_ms[1];
    state.counters["vs_raw_1M"] = store_ms[2] / raw_ms[2];
    state.counters["sidecar_written_vs_file"] = static_cast<double>(bytes_written) / static_cast<double>(file_size);  // goal <= 3
    state.counters["sidecar_files"] = static_cast<double>(files);
    report_open(state, opened, file_size);
  }
}
BENCHMARK(BM_IngestAndOpen)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// Only the opening, over an estate directory kept from an earlier ingest
// (VECTOR_BENCH_ESTATE=<dir holding estate.sqlite, db.key and estate.vectors.vec>).
void BM_OpenExisting(benchmark::State& state) {
  const char* dir = std::getenv("VECTOR_BENCH_ESTATE");
  if (!dir) {
    state.SkipWithError("VECTOR_BENCH_ESTATE not set");
    for (auto _ : state) {}
    return;
  }
  const auto file_size = std::filesystem::file_size(std::filesystem::path(dir) / "estate.vectors.vec");
  for (auto _ : state) report_open(state, measure_open(dir, file_size), file_size);
}
BENCHMARK(BM_OpenExisting)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
