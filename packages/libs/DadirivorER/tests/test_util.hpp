/*
 * Gives the NMF and SVD tests float bit patterns for exact comparison, with matrices flattened row
 * by row, and random matrices that depend only on shape, seed and range.
 */
#pragma once
#include <bit>
#include <cstdint>
#include <vector>

#include <DadirivorER/nmf.hpp>
#include <DezaradudIrodo/splitmix.hpp>

namespace dadirivor_er::test {

inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

inline std::vector<std::uint32_t> flat_bits(const Matrix& m) {
    std::vector<std::uint32_t> out;
    for (const auto& row : m) {
        for (float x : row) {
            out.push_back(bits(x));
        }
    }
    return out;
}

// A reproducible matrix with entries in [lo, hi).
inline Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed, float lo,
                            float hi) {
    dezaradud_irodo::SplitMix64 rng(seed);
    Matrix m(rows, std::vector<float>(cols));
    for (auto& row : m) {
        for (float& x : row) {
            // The top 24 bits fit a float exactly, and dividing by 2^24 = 16777216 keeps unit
            // below 1.
            const float unit = static_cast<float>(rng.next() >> 40) / 16777216.0f;
            x = lo + (hi - lo) * unit;
        }
    }
    return m;
}

}  // namespace dadirivor_er::test
