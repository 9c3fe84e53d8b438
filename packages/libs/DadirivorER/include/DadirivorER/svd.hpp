#pragma once
// Truncated SVD by one-sided (Hestenes) Jacobi rotations in f32. The pairs of one stage
// touch disjoint columns and run on several threads; the result does not depend on the
// number of threads.

#include <cstdint>
#include <utility>
#include <vector>

namespace dadirivor_er {

using Matrix = std::vector<std::vector<float>>;

struct SvdResult {
    Matrix u;               // m rows of k; column l belongs to s[l]
    std::vector<float> s;   // k values, largest first
    Matrix vt;              // k rows of n
    std::size_t rank = 0;
};

// The circle-method pair schedule for n columns: n - 1 (or n for odd n) stages, each
// pair (p, q) with p < q, sorted; every pair of distinct columns occurs exactly once.
[[nodiscard]] std::vector<std::vector<std::pair<std::size_t, std::size_t>>> jacobi_pair_schedule(
    std::size_t n);

class JacobiSvd {
public:
    // k = min(n, max(rank, 1)); exactly `sweeps` sweeps. Needs m >= n >= 1 and a
    // rectangular A; otherwise std::invalid_argument with the message. Uses the machine's
    // available parallelism.
    [[nodiscard]] static SvdResult compute(const Matrix& a, std::size_t rank, std::size_t sweeps);

    // The same with an explicit thread count (values below 2 run on the calling thread).
    // The result is bit-identical for every thread count.
    [[nodiscard]] static SvdResult compute_with_threads(const Matrix& a, std::size_t rank,
                                                        std::size_t sweeps, std::size_t threads);
};

}  // namespace dadirivor_er
