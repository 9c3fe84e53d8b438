// Substrate primitives against their anchors. Benchmarks run in registration order, so
// each anchor runs first and leaves its time per item for the ratio counters after it.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <DadirivorER/float_simhash.hpp>
#include <DadirivorER/nmf.hpp>
#include <DadirivorER/svd.hpp>
#include <DezaradudIrodo/hyperplane.hpp>
#include <DezaradudIrodo/splitmix.hpp>
#include <RurerivezOvidov/sha256.hpp>
#include <platform/thread.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The anchors start at zero, and zero means "not measured": if a filter leaves an anchor benchmark
// out, the benchmark after it finds zero and omits its ratio counter. The library may call a
// benchmark function several times while it settles on an iteration count. Each call overwrites
// the global, so the value from the last call stays.
double g_fingerprint_reused_ns = 0;
// Slot 0 holds dimension 256 and slot 1 holds 768.
double g_simhash_anchor_ns[2] = {0, 0};
// Indexed by sha_slot: 64 bytes, 4096 bytes and 1 MiB go to slots 0, 1 and 2.
double g_sha_anchor_ns[3] = {0, 0, 0};
double g_matmul_anchor_ns = 0;
double g_svd_one_thread_s = 0;

// Elapsed wall time, so work done on other threads during the interval counts, which the SVD
// speedup depends on.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the low byte of one generator draw per seed byte, so a given salt gives the same seed in
// every run.
dezaradud_irodo::Seed32 bench_seed(std::uint64_t salt) {
    dezaradud_irodo::Seed32 s{};
    dezaradud_irodo::SplitMix64 rng(salt);
    for (auto& b : s) {
        b = static_cast<std::uint8_t>(rng.next());
    }
    return s;
}

// Three of the four blocks change with i, so successive calls do not hash identical input; the
// second block is constant.
std::array<dezaradud_irodo::BlockInput, 4> bench_inputs(std::uint64_t i) {
    using dezaradud_irodo::BlockInput;
    return {BlockInput::from_words3(i * 0x9E37, ~i, i << 7), BlockInput::pack_16_16_32(1, 2, 3),
            BlockInput::pack_6_6_6_6_8_32(0, 16, 32, 3, 0x5A, static_cast<std::uint32_t>(i)),
            BlockInput::pack_16_8_8_8_24(7, 8, 9, 10, static_cast<std::uint32_t>(i))};
}

std::vector<float> bench_vector(std::size_t dim, std::uint64_t seed) {
    dezaradud_irodo::SplitMix64 rng(seed);
    std::vector<float> v(dim);
    for (float& x : v) {
        // The shift keeps 24 bits, 0 to 16777215. Subtracting 2^23 and dividing by 2^23 maps them
        // to [-1, 1), and each value fits a float exactly. A draw of 12582912 becomes 4194304 /
        // 8388608 = 0.5.
        x = static_cast<float>(static_cast<std::int64_t>(rng.next() >> 40) - (1 << 23)) / 8388608.0f;
    }
    return v;
}

dadirivor_er::Matrix bench_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed,
                                  float lo, float hi) {
    dezaradud_irodo::SplitMix64 rng(seed);
    dadirivor_er::Matrix m(rows, std::vector<float>(cols));
    for (auto& row : m) {
        for (float& x : row) {
            // The top 24 bits divided by 2^24 give a fraction in [0, 1), which is then scaled to
            // start at lo. With lo 0 and hi 3, a draw of 8388608 gives 0.5 and so 1.5.
            x = lo + (hi - lo) * (static_cast<float>(rng.next() >> 40) / 16777216.0f);
        }
    }
    return m;
}

// --- fingerprints: the family reused is the anchor for a fresh family per fingerprint.
void BM_FingerprintReusedFamily(benchmark::State& state) {
    // Built before the clock starts, so the anchor holds only the cost of fingerprinting and
    // making the inputs.
    const auto family = dezaradud_irodo::HyperplaneFamily::from_seed(bench_seed(1), 1.0);
    std::uint64_t i = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(family.fingerprint(bench_inputs(++i)));
    }
    g_fingerprint_reused_ns = seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FingerprintReusedFamily);

void BM_FingerprintFreshFamily(benchmark::State& state) {
    std::uint64_t i = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // Seed generation and family construction both sit inside the timed loop. The increment
        // happens here, and the next line reuses the same i.
        const auto family = dezaradud_irodo::HyperplaneFamily::from_seed(bench_seed(++i), 1.0);
        benchmark::DoNotOptimize(family.fingerprint(bench_inputs(i)));
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    if (g_fingerprint_reused_ns > 0) {
        state.counters["x_vs_reused"] = ns / g_fingerprint_reused_ns;
    }
}
BENCHMARK(BM_FingerprintFreshFamily);

// --- float SimHash: anchor is a plain f32 projection onto 256 prebuilt float planes.
void BM_SimhashAnchorDense(benchmark::State& state) {
    const auto dim = static_cast<std::size_t>(state.range(0));
    const auto v = bench_vector(dim, 3);
    // One flat row-major array: plane i occupies the dim floats starting at i * dim.
    const auto planes = bench_vector(256 * dim, 4);
    const auto start = Clock::now();
    for (auto _ : state) {
        std::array<std::uint64_t, 4> code{};
        for (std::size_t i = 0; i < 256; ++i) {
            float t = 0;
            for (std::size_t j = 0; j < dim; ++j) {
                t += planes[i * dim + j] * v[j];
            }
            // Packs one sign bit per plane, and a projection of exactly zero gives 0. Plane 130
            // sets bit 2 of word 2. The value is widened to 64 bits before the shift because the
            // shift can reach 63.
            code[i / 64] |= std::uint64_t{t > 0} << (i % 64);
        }
        benchmark::DoNotOptimize(code);
    }
    // Any dimension other than 256 lands in slot 1, so a third size would need its own slot here
    // and in BM_SimhashF32.
    g_simhash_anchor_ns[dim == 256 ? 0 : 1] =
        seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimhashAnchorDense)->Arg(256)->Arg(768);

void BM_SimhashF32(benchmark::State& state) {
    const auto dim = static_cast<std::size_t>(state.range(0));
    const auto v = bench_vector(dim, 3);
    std::uint64_t seed = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // The seed changes on every call, whereas the anchor keeps one prebuilt set of planes
        // throughout.
        benchmark::DoNotOptimize(dadirivor_er::simhash_f32(v, ++seed));
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    const double anchor = g_simhash_anchor_ns[dim == 256 ? 0 : 1];
    if (anchor > 0) {
        state.counters["x_vs_dense_projection"] = ns / anchor;
    }
}
BENCHMARK(BM_SimhashF32)->Arg(256)->Arg(768);

// --- SHA-256 against a raw one-shot EVP_Digest on the same bytes.
int sha_slot(std::int64_t n) { return n <= 64 ? 0 : (n <= 4096 ? 1 : 2); }

void BM_Sha256RawEvp(benchmark::State& state) {
    const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5A);
    unsigned char out[32];
    unsigned int len = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        EVP_Digest(msg.data(), msg.size(), out, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    // The message sizes registered here and for BM_Sha256 must match, because the slot is the only
    // link between a ratio and its anchor.
    g_sha_anchor_ns[sha_slot(state.range(0))] =
        seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256RawEvp)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha256(benchmark::State& state) {
    const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5A);
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rurerivez_ovidov::sha256::digest(msg));
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    const double anchor = g_sha_anchor_ns[sha_slot(state.range(0))];
    if (anchor > 0) {
        state.counters["x_vs_raw_evp"] = ns / anchor;
    }
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

// --- NMF 512x2000, rank 32, 100 iterations; anchor is one naive f32 product W^T V.
void BM_MatmulAnchor(benchmark::State& state) {
    const auto v = bench_matrix(512, 2000, 5, 0.0f, 3.0f);
    const auto w = bench_matrix(512, 32, 6, 0.0f, 1.0f);
    const auto start = Clock::now();
    for (auto _ : state) {
        // Allocated and zeroed on each pass because the loops accumulate into it; that cost is
        // part of the anchor.
        std::vector<float> a(32 * 2000, 0.0f);
        for (std::size_t i = 0; i < 512; ++i) {
            for (std::size_t j = 0; j < 32; ++j) {
                // Keeping the column loop innermost walks one row of v and one row of a
                // contiguously. A full pass does 512 * 32 * 2000 = 32,768,000 multiply-adds.
                for (std::size_t c = 0; c < 2000; ++c) {
                    a[j * 2000 + c] += w[i][j] * v[i][c];
                }
            }
        }
        benchmark::DoNotOptimize(a.data());
    }
    g_matmul_anchor_ns = seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MatmulAnchor)->Unit(benchmark::kMillisecond);

void BM_Nmf512x2000(benchmark::State& state) {
    // Same shape, seed and range as the anchor's v, so both work on identical data.
    const auto v = bench_matrix(512, 2000, 5, 0.0f, 3.0f);
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dadirivor_er::nmf::factorize(v, 32, 100, 0.0f, 7, "", 0.0));
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(state.iterations());
    // The 100 below must match the iteration count passed to factorize. If the anchor takes 10 ms
    // and the factorization 4 s, one iteration costs 40 ms and the counter reads 4.
    if (g_matmul_anchor_ns > 0) {
        // Each iteration does three products of the anchor's size plus small ones.
        state.counters["iteration_in_matmuls"] = ns / 100.0 / g_matmul_anchor_ns;
    }
}
// Fixed at one pass, so the library does not repeat a long factorization to fill its minimum time.
BENCHMARK(BM_Nmf512x2000)->Unit(benchmark::kSecond)->Iterations(1);

// --- Jacobi SVD 2000x512, rank 64, 30 sweeps: one thread is the anchor for all cores.
void BM_Svd2000x512(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto a = bench_matrix(2000, 512, 8, -1.0f, 1.0f);
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dadirivor_er::JacobiSvd::compute_with_threads(a, 64, 30, threads));
    }
    const double s = seconds_since(start) / static_cast<double>(state.iterations());
    state.counters["threads"] = static_cast<double>(threads);
    // The one-thread run only stores its time; later runs divide it by their own. 60 s on one
    // thread against 10 s on eight gives a speedup of 6.
    if (threads == 1) {
        g_svd_one_thread_s = s;
    } else if (g_svd_one_thread_s > 0) {
        state.counters["speedup"] = g_svd_one_thread_s / s;
    }
}
// Must stay above the registration, which reads it during static initialization in definition
// order. On a machine reporting one or two cores, the last argument repeats an earlier one.
const unsigned kCores = platform::available_parallelism();
BENCHMARK(BM_Svd2000x512)
    ->Arg(1)
    ->Arg(2)
    ->Arg(kCores)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
