/*
 * Counts set bits per position over many 256-bit values, and turns an input into 64 sign bits by
 * comparing its overlap with each plane's two masks. Neither function keeps state between calls.
 */
#include "DezaradudIrodo/simhash.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

#include "DezaradudIrodo/hyperplane.hpp"

namespace dezaradud_irodo {

BitHistogram bit_histogram256(std::span<const Bits256> values) {
    if (values.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("bit_histogram256: more values than a 32-bit counter can hold");
    }
    BitHistogram hist;
    for (const Bits256& value : values) {
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint64_t word = value[k];
            while (word != 0) {
                const int j = std::countr_zero(word);
                ++hist.counters[64 * k + static_cast<std::size_t>(j)];
                // Clears the lowest set bit, so the loop runs once per set bit: 12 becomes 8, then
                // 0.
                word &= word - 1;
            }
        }
    }
    hist.count = static_cast<std::uint32_t>(values.size());
    return hist;
}

std::uint64_t simhash_project(std::span<const std::uint64_t> input, const HyperplaneBlock& block) {
    if (block.planes.size() != kPlanesPerBlock) {
        throw std::logic_error("hyperplane family requires exactly 64 planes");
    }
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < kPlanesPerBlock; ++i) {
        const Plane& plane = block.planes[i];
        // Checked for each plane before its masks are indexed, since the loop below reads as many
        // mask words as the input has.
        if (input.size() != plane.plus.size() || input.size() != plane.minus.size()) {
            throw std::logic_error("input must match hyperplane mask length");
        }
        int plus = 0;
        int minus = 0;
        for (std::size_t w = 0; w < input.size(); ++w) {
            plus += std::popcount(input[w] & plane.plus[w]);
            minus += std::popcount(input[w] & plane.minus[w]);
        }
        // Strictly greater: 5 against 3 sets bit i, 4 against 4 leaves it 0.
        if (plus > minus) {
            out |= std::uint64_t{1} << i;
        }
    }
    return out;
}

}  // namespace dezaradud_irodo
