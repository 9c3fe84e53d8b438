#include "RurerivezOvidov/kernel.hpp"

#include <fmt/format.h>

#include <RaravuvudirLib/global.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rurerivez_ovidov {

namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "x86";
#else
constexpr const char* kArch = "unknown";
#endif

void require_output(std::size_t inputs, std::size_t outputs, const char* op) {
    if (outputs < inputs) {
        throw std::logic_error(
            fmt::format("{}: output holds {} elements for {} inputs", op, outputs, inputs));
    }
}

double unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) {
        return 0.0;
    }
    const auto secs = ns / 1'000'000'000;
    const auto frac = ns % 1'000'000'000;
    return static_cast<double>(secs) + static_cast<double>(frac) / 1e9;
}

}  // namespace

std::uint32_t ScalarKernel::popcount(std::uint64_t word) const {
    return static_cast<std::uint32_t>(std::popcount(word));
}

std::uint32_t ScalarKernel::hamming(const Signature& a, const Signature& b) const {
    std::uint32_t d = 0;
    for (std::size_t w = 0; w < 4; ++w) {
        d += static_cast<std::uint32_t>(std::popcount(a[w] ^ b[w]));
    }
    return d;
}

Signature ScalarKernel::or_fold(std::span<const Signature> sigs) const {
    Signature acc{};
    for (const Signature& s : sigs) {
        for (std::size_t w = 0; w < 4; ++w) {
            acc[w] |= s[w];
        }
    }
    return acc;
}

namespace {

// The top-k scan is memory-bound only with the processor's popcount instruction; the portable
// build has none, so on x86-64 the scan is compiled twice and the loader picks the popcnt
// version where the processor has one. Both give the same answer.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
#define RUREREVEZ_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define RUREREVEZ_POPCNT_CLONES
#endif

RUREREVEZ_POPCNT_CLONES
void scan_top_k(const Signature& query, const Signature* candidates, std::size_t n, std::size_t k,
                std::vector<TopKEntry>& heap) {
    // One max-heap ordered by (distance, index) whose top is the worst pair kept so far.
    const auto worse = [](const TopKEntry& a, const TopKEntry& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Signature& c = candidates[i];
        const auto d = static_cast<std::uint32_t>(
            std::popcount(query[0] ^ c[0]) + std::popcount(query[1] ^ c[1]) +
            std::popcount(query[2] ^ c[2]) + std::popcount(query[3] ^ c[3]));
        const TopKEntry entry{static_cast<std::uint64_t>(i), d};
        if (heap.size() < k) {
            heap.push_back(entry);
            std::push_heap(heap.begin(), heap.end(), worse);
        } else if (worse(entry, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), worse);
            heap.back() = entry;
            std::push_heap(heap.begin(), heap.end(), worse);
        }
    }
    std::sort_heap(heap.begin(), heap.end(), worse);
}

}  // namespace

std::vector<TopKEntry> ScalarKernel::top_k_hamming(const Signature& query,
                                                   std::span<const Signature> candidates,
                                                   std::size_t k) const {
    // Sorted at the end, the heap becomes the result.
    std::vector<TopKEntry> heap;
    if (k == 0) {
        return heap;
    }
    heap.reserve(std::min(k, candidates.size()));
    scan_top_k(query, candidates.data(), candidates.size(), k, heap);
    return heap;
}

std::uint64_t ScalarKernel::simhash_project(std::span<const std::uint64_t> input,
                                            const HyperplaneBlock& block) const {
    return dezaradud_irodo::simhash_project(input, block);
}

void ScalarKernel::batch_hamming(const Signature& query, std::span<const Signature> candidates,
                                 std::span<std::uint32_t> out) const {
    require_output(candidates.size(), out.size(), "batch_hamming");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        out[i] = hamming(query, candidates[i]);
    }
}

void ScalarKernel::batch_simhash_project(std::span<const std::vector<std::uint64_t>> inputs,
                                         const HyperplaneBlock& block,
                                         std::span<std::uint64_t> out) const {
    require_output(inputs.size(), out.size(), "batch_simhash_project");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        out[i] = simhash_project(inputs[i], block);
    }
}

void ScalarKernel::batch_or_fold(std::span<const std::vector<Signature>> lists,
                                 std::span<Signature> out) const {
    require_output(lists.size(), out.size(), "batch_or_fold");
    for (std::size_t i = 0; i < lists.size(); ++i) {
        out[i] = or_fold(lists[i]);
    }
}

BitHistogram ScalarKernel::bit_histogram(std::span<const Signature> sigs) const {
    return dezaradud_irodo::bit_histogram256(sigs);
}

void ScalarKernel::batch_bit_histogram(std::span<const std::vector<Signature>> lists,
                                       std::span<BitHistogram> out) const {
    require_output(lists.size(), out.size(), "batch_bit_histogram");
    for (std::size_t i = 0; i < lists.size(); ++i) {
        out[i] = bit_histogram(lists[i]);
    }
}

#if defined(__x86_64__)
namespace {

// Read before main() may have run the CPU probe, hence the explicit init.
bool have_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// Eight planes at once, one per lane, for a length that is a multiple of 32: each plane's
// bits then start at a 32-bit boundary, so one 32-bit word per lane serves 32 elements and
// every lane takes its bit from the same place in it. Each lane adds its plane's terms in
// ascending element order, as the one-plane loop does, so every sum keeps its bits; eight
// independent sums also no longer wait on one another.
__attribute__((target("avx2"))) Signature float_sign_bits_eight_planes(std::span<const float> v,
                                                                      const std::uint64_t* bits) {
    Signature out{};
    const std::size_t n = v.size();
    const std::size_t words_per_plane = n / 32;
    const auto word = [bits](std::size_t w) {
        const std::uint64_t both = bits[w >> 1];
        return static_cast<int>(static_cast<std::uint32_t>((w & 1) ? both >> 32 : both));
    };
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000U));
    for (std::size_t i0 = 0; i0 < 256; i0 += 8) {
        __m256 total = _mm256_setzero_ps();
        for (std::size_t w = 0; w < words_per_plane; ++w) {
            const std::size_t first = i0 * words_per_plane + w;
            const __m256i lanes = _mm256_setr_epi32(
                word(first), word(first + words_per_plane), word(first + 2 * words_per_plane),
                word(first + 3 * words_per_plane), word(first + 4 * words_per_plane),
                word(first + 5 * words_per_plane), word(first + 6 * words_per_plane),
                word(first + 7 * words_per_plane));
            const float* chunk = v.data() + 32 * w;
            for (int b = 0; b < 32; ++b) {
                // Bit b moved to the sign position; a clear bit flips v's sign (total - v is
                // total + (-v) exactly).
                const __m256i at_sign = _mm256_sll_epi32(lanes, _mm_cvtsi32_si128(31 - b));
                const __m256i flip = _mm256_andnot_si256(at_sign, sign);
                const __m256 term = _mm256_xor_ps(_mm256_set1_ps(chunk[b]), _mm256_castsi256_ps(flip));
                total = _mm256_add_ps(total, term);
            }
        }
        alignas(32) float sums[8];
        _mm256_store_ps(sums, total);
        for (std::size_t p = 0; p < 8; ++p) {
            const std::size_t i = i0 + p;
            if (sums[p] > 0.0f) {
                out[i >> 6] |= std::uint64_t{1} << (i & 63);
            }
        }
    }
    return out;
}

}  // namespace
#endif

Signature ScalarKernel::float_simhash_sign_bits(std::span<const float> v,
                                                const FloatSimHashPlanes& planes) const {
    Signature out{};
    const std::size_t n = v.size();
    if (n == 0) {
        return out;
    }
    if (planes.dim != n) {
        throw std::logic_error(fmt::format(
            "FloatSimHashPlanes::dim ({}) must equal vector.len() ({})", planes.dim, n));
    }
    std::size_t need = 0;
    if (__builtin_mul_overflow(n, std::size_t{4}, &need)) {
        throw std::length_error("FloatSimHashPlanes: vector too long for 256 planes");
    }
    if (planes.bits.size() < need) {
        throw std::logic_error(fmt::format(
            "FloatSimHashPlanes::sign_bits too short: need {} words, got {}", need,
            planes.bits.size()));
    }
    const std::uint64_t* bits = planes.bits.data();
#if defined(__x86_64__)
    if (n % 32 == 0 && have_avx2()) {
        return float_sign_bits_eight_planes(v, bits);
    }
#endif
    // 256 * n <= 64 * bits.size() holds from here on, so k below cannot overflow.
    std::size_t k = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        float total = 0.0f;
        for (std::size_t j = 0; j < n; ++j, ++k) {
            // total - v is total + (-v) exactly, so a clear bit flips v's sign and adds: the
            // same sums as the two-way form, without a branch on random bits.
            const auto clear = static_cast<std::uint32_t>(~(bits[k >> 6] >> (k & 63)) & 1U);
            const float term = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v[j]) ^ (clear << 31));
            total = total + term;
        }
        if (total > 0.0f) {
            out[i >> 6] |= std::uint64_t{1} << (i & 63);
        }
    }
    return out;
}

const Kernel& select_kernel_backend() {
    static const ScalarKernel scalar;
    if (raravuvudir_lib::telemetry_enabled()) {
        raravuvudir_lib::TelemetrySample sample;
        sample.name = "substrate.kernel.backend_selected";
        sample.value = 1.0;
        sample.tags.emplace("backend", "scalar");
        sample.tags.emplace("arch", kArch);
        sample.timestamp = unix_seconds_now();
        raravuvudir_lib::emit_sample(std::move(sample));
    }
    return scalar;
}

const Kernel& process_kernel() {
    // The selection (and its sample) runs once; concurrent first callers wait for it.
    static const Kernel& kernel = select_kernel_backend();
    return kernel;
}

}  // namespace rurerivez_ovidov
