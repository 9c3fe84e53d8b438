#include "DadirivorER/float_simhash.hpp"

#include <DezaradudIrodo/splitmix.hpp>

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

// The planes of the last few (seed, dim) pairs this thread used. An embedder codes vector
// after vector of one model; drawing 256 x dim bits again for each was most of its cost.
const FloatSimHashPlanes& planes_for(std::uint64_t seed, std::size_t dim) {
    struct Entry {
        bool set = false;
        std::uint64_t seed = 0;
        std::size_t dim = 0;
        FloatSimHashPlanes planes;
    };
    constexpr std::size_t kEntries = 8;
    thread_local std::array<Entry, kEntries> cache;
    thread_local std::size_t next = 0;
    for (const Entry& e : cache) {
        if (e.set && e.seed == seed && e.dim == dim) {
            return e.planes;
        }
    }
    Entry& e = cache[next];
    next = (next + 1) % kEntries;
    e.set = false;
    e.planes = build_float_simhash_planes(seed, dim);
    e.seed = seed;
    e.dim = dim;
    e.set = true;
    return e.planes;
}

}  // namespace

std::array<std::uint8_t, 32> simhash_f32(std::span<const float> vector, std::uint64_t seed) {
    std::array<std::uint8_t, 32> code{};
    if (vector.empty()) {
        return code;
    }
    const FloatSimHashPlanes& planes = planes_for(seed, vector.size());
    const auto sig = rurerivez_ovidov::process_kernel().float_simhash_sign_bits(vector, planes);
    for (std::size_t w = 0; w < 4; ++w) {
        for (std::size_t b = 0; b < 8; ++b) {
            code[8 * w + b] = static_cast<std::uint8_t>(sig[w] >> (8 * b));
        }
    }
    return code;
}

}  // namespace dadirivor_er
