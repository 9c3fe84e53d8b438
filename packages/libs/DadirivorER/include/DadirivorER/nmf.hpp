#pragma once
// Non-negative matrix factorisation V ~ W.H by Lee-Seung multiplicative updates, in f32,
// on the calling thread, with a fixed summation order so equal input gives equal bits.

#include <cstdint>
#include <string_view>
#include <vector>

namespace dadirivor_er {

using Matrix = std::vector<std::vector<float>>;

namespace nmf {

struct NmfResult {
    Matrix w;  // m rows of k
    Matrix h;  // k rows of n
    std::size_t rank = 0;
    std::size_t iterations = 0;
    float error = 0.0f;  // root-mean-square reconstruction error
};

// Input that breaks the preconditions (empty, ragged, rank outside 1..min(m, n), a
// negative or non-finite entry) is a caller bug: std::invalid_argument with the message.
// Emits "nmf.factor" when telemetry is enabled.
[[nodiscard]] NmfResult factorize(const Matrix& v, std::size_t rank, std::size_t max_iter,
                                  float tol, std::uint64_t seed, std::string_view estate,
                                  double timestamp);

}  // namespace nmf

}  // namespace dadirivor_er
