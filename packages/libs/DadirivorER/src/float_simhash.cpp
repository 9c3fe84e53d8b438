#include "DadirivorER/float_simhash.hpp"

#include <DezaradudIrodo/splitmix.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace dadirivor_er {

FloatSimHashPlanes build_float_simhash_planes(std::uint64_t seed, std::size_t dim) {
    std::size_t total_bits = 0;
    if (__builtin_mul_overflow(dim, std::size_t{256}, &total_bits)) {
        throw std::length_error("float SimHash: dimension too large for 256 planes");
    }
    FloatSimHashPlanes planes;
    planes.dim = dim;
    const std::size_t words = total_bits / 64;  // exactly 4 * dim
    planes.bits.assign(words, 0);
    dezaradud_irodo::SplitMix64 stream(seed);
    // Draw k decides bit k, plane after plane, so each length gets its own planes. The bits
    // are random, so they are gathered without a branch.
    std::uint64_t* words_out = planes.bits.data();
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (unsigned b = 0; b < 64; ++b) {
            word |= (stream.next() & 1U) << b;
        }
        words_out[w] = word;
    }
    return planes;
}

namespace {

// The planes of the last few (seed, dim) pairs the process used. An embedder codes vector after
// vector of one model; drawing 256 x dim bits again for each was most of its cost. Kept for the
// process, not per thread: the embedding pools start new threads for every call, which would
// draw the planes again, and a per-thread cache is a thread_local with a destructor, which glibc
// registers at a thread's first use and ends the process over when that cannot allocate.
std::shared_ptr<const FloatSimHashPlanes> planes_for(std::uint64_t seed, std::size_t dim) {
    struct Entry {
        std::uint64_t seed = 0;
        std::size_t dim = 0;
        std::shared_ptr<const FloatSimHashPlanes> planes;
    };
    constexpr std::size_t kEntries = 8;
    static std::mutex mu;
    static std::array<Entry, kEntries> cache;
    static std::size_t next = 0;
    {
        std::lock_guard lock(mu);
        for (const Entry& e : cache) {
            if (e.planes && e.seed == seed && e.dim == dim) {
                return e.planes;
            }
        }
    }
    // Drawn outside the lock; two threads that miss at once both draw, and both sets are equal.
    auto planes = std::make_shared<const FloatSimHashPlanes>(build_float_simhash_planes(seed, dim));
    std::lock_guard lock(mu);
    cache[next] = Entry{seed, dim, planes};
    next = (next + 1) % kEntries;
    return planes;
}

}  // namespace

std::array<std::uint8_t, 32> simhash_f32(std::span<const float> vector, std::uint64_t seed) {
    std::array<std::uint8_t, 32> code{};
    if (vector.empty()) {
        return code;
    }
    const auto planes = planes_for(seed, vector.size());
    const auto sig = rurerivez_ovidov::process_kernel().float_simhash_sign_bits(vector, *planes);
    for (std::size_t w = 0; w < 4; ++w) {
        for (std::size_t b = 0; b < 8; ++b) {
            code[8 * w + b] = static_cast<std::uint8_t>(sig[w] >> (8 * b));
        }
    }
    return code;
}

}  // namespace dadirivor_er
