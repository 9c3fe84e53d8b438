#include "DadirivorER/nmf.hpp"

#include <fmt/format.h>

#include <DezaradudIrodo/splitmix.hpp>
#include <RaravuvudirLib/global.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "plain_float.hpp"

namespace dadirivor_er::nmf {

namespace {

constexpr float kEps = 1e-9f;

// Row-major dense matrix; the public form (vector of rows) is converted at the edges.
struct Dense {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;

    Dense(std::size_t r, std::size_t c) : rows(r), cols(c), data(checked_size(r, c), 0.0f) {}
    float* row(std::size_t i) { return data.data() + i * cols; }
    const float* row(std::size_t i) const { return data.data() + i * cols; }
    float& at(std::size_t i, std::size_t j) { return data[i * cols + j]; }
    float at(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    void zero() { std::fill(data.begin(), data.end(), 0.0f); }

    static std::size_t checked_size(std::size_t r, std::size_t c) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(r, c, &n)) {
            throw std::length_error("nmf: matrix size overflows");
        }
        return n;
    }
};

void fail(std::string message) { throw std::invalid_argument(std::move(message)); }

void validate(const Matrix& v, std::size_t k) {
    if (v.empty()) {
        fail("V must have at least one row");
    }
    const std::size_t m = v.size();
    const std::size_t n = v[0].size();
    if (n == 0) {
        fail("V must have at least one column");
    }
    if (k == 0 || k > std::min(m, n)) {
        fail("rank out of range");
    }
    for (std::size_t i = 0; i < m; ++i) {
        if (v[i].size() != n) {
            fail(fmt::format("V is not rectangular: row 0 has {} columns but row {} has {}", n, i,
                             v[i].size()));
        }
        for (std::size_t j = 0; j < n; ++j) {
            const float x = v[i][j];
            if (!std::isfinite(x)) {
                fail(fmt::format("V[{}][{}] is not finite ({})", i, j, plain_float(x)));
            }
            if (x < 0.0f) {
                fail(fmt::format("V[{}][{}] is negative ({}): NMF requires V >= 0", i, j,
                                 plain_float(x)));
            }
        }
    }
}

// out[r][c] = sum over l ascending of left[r][l] * right[l][c], from 0. The loop runs l in
// the middle so the inner loop is a straight pass over rows; each entry still sums in
// ascending l.
void multiply(const Dense& left, const Dense& right, Dense& out) {
    out.zero();
    const std::size_t inner = left.cols;
    const std::size_t cols = right.cols;
    for (std::size_t r = 0; r < left.rows; ++r) {
        float* __restrict o = out.row(r);
        const float* lrow = left.row(r);
        for (std::size_t l = 0; l < inner; ++l) {
            const float a = lrow[l];
            const float* __restrict rrow = right.row(l);
            for (std::size_t c = 0; c < cols; ++c) {
                o[c] = o[c] + a * rrow[c];
            }
        }
    }
}

// out[j][c] = sum over rows i ascending of w[i][j] * x[i][c] (W transposed times X).
void multiply_transposed_left(const Dense& w, const Dense& x, Dense& out) {
    out.zero();
    for (std::size_t i = 0; i < w.rows; ++i) {
        const float* wrow = w.row(i);
        const float* __restrict xrow = x.row(i);
        for (std::size_t j = 0; j < w.cols; ++j) {
            const float a = wrow[j];
            float* __restrict o = out.row(j);
            for (std::size_t c = 0; c < x.cols; ++c) {
                o[c] = o[c] + a * xrow[c];
            }
        }
    }
}

// The non-zero entries of V by row: (column, value), columns ascending. A document holds few
// of the terms, so most of V is zero.
struct SparseRows {
    std::vector<std::size_t> start;  // row i's entries are [start[i], start[i + 1])
    std::vector<std::uint32_t> col;
    std::vector<float> value;

    explicit SparseRows(const Dense& v) : start(v.rows + 1, 0) {
        for (std::size_t i = 0; i < v.rows; ++i) {
            const float* row = v.row(i);
            for (std::size_t j = 0; j < v.cols; ++j) {
                if (row[j] != 0.0f) {
                    col.push_back(static_cast<std::uint32_t>(j));
                    value.push_back(row[j]);
                }
            }
            start[i + 1] = col.size();
        }
    }
};

bool all_finite(const Dense& d) {
    return std::all_of(d.data.begin(), d.data.end(), [](float x) { return std::isfinite(x); });
}

// The products below skip V's zero entries. A skipped term is 0 times a finite factor, a
// zero, and adding a zero leaves every partial sum as it is: the sums start at +0 and never
// become -0 (a sum is -0 only when both addends are). So the bits are those of the dense
// loops, which still run when a factor holds a value that is not finite (0 times it is NaN).

// out = V times right (multiply() with V on the left).
void multiply_sparse_left(const Dense& v, const SparseRows& sv, const Dense& right, Dense& out) {
    if (!all_finite(right)) {
        multiply(v, right, out);
        return;
    }
    out.zero();
    const std::size_t cols = right.cols;
    for (std::size_t r = 0; r < v.rows; ++r) {
        float* __restrict o = out.row(r);
        for (std::size_t e = sv.start[r]; e < sv.start[r + 1]; ++e) {
            const float a = sv.value[e];
            const float* __restrict rrow = right.row(sv.col[e]);
            for (std::size_t c = 0; c < cols; ++c) {
                o[c] = o[c] + a * rrow[c];
            }
        }
    }
}

// out = W transposed times V (multiply_transposed_left() with V as x).
void multiply_transposed_sparse(const Dense& w, const Dense& v, const SparseRows& sv, Dense& out) {
    if (!all_finite(w)) {
        multiply_transposed_left(w, v, out);
        return;
    }
    out.zero();
    for (std::size_t i = 0; i < w.rows; ++i) {
        const float* wrow = w.row(i);
        const std::size_t begin = sv.start[i];
        const std::size_t end = sv.start[i + 1];
        for (std::size_t j = 0; j < w.cols; ++j) {
            const float a = wrow[j];
            float* __restrict o = out.row(j);
            for (std::size_t e = begin; e < end; ++e) {
                o[sv.col[e]] = o[sv.col[e]] + a * sv.value[e];
            }
        }
    }
}

void transpose(const Dense& a, Dense& out) {
    for (std::size_t i = 0; i < a.rows; ++i) {
        for (std::size_t j = 0; j < a.cols; ++j) {
            out.at(j, i) = a.at(i, j);
        }
    }
}

void multiplicative_update(Dense& target, const Dense& numer, const Dense& denom) {
    for (std::size_t idx = 0; idx < target.data.size(); ++idx) {
        const float x = numer.data[idx] * target.data[idx] / (denom.data[idx] + kEps);
        target.data[idx] = x < 0.0f ? 0.0f : x;
    }
}

float rms_error(const Dense& v, const Dense& w, const Dense& h, Dense& scratch_row) {
    const std::size_t n = v.cols;
    const std::size_t k = w.cols;
    float s = 0.0f;
    float* __restrict wh = scratch_row.data.data();
    for (std::size_t i = 0; i < v.rows; ++i) {
        std::fill(wh, wh + n, 0.0f);
        const float* wrow = w.row(i);
        for (std::size_t l = 0; l < k; ++l) {
            const float a = wrow[l];
            const float* __restrict hrow = h.row(l);
            for (std::size_t j = 0; j < n; ++j) {
                wh[j] = wh[j] + a * hrow[j];
            }
        }
        const float* vrow = v.row(i);
        for (std::size_t j = 0; j < n; ++j) {
            const float d = vrow[j] - wh[j];
            s = s + d * d;
        }
    }
    const float cells = static_cast<float>(v.rows * v.cols);
    return std::sqrt(s / cells);
}

Matrix to_rows(const Dense& d) {
    Matrix out(d.rows);
    for (std::size_t i = 0; i < d.rows; ++i) {
        out[i].assign(d.row(i), d.row(i) + d.cols);
    }
    return out;
}

}  // namespace

NmfResult factorize(const Matrix& v_rows, std::size_t rank, std::size_t max_iter, float tol,
                    std::uint64_t seed, std::string_view estate, double timestamp) {
    validate(v_rows, rank);
    const std::size_t m = v_rows.size();
    const std::size_t n = v_rows[0].size();
    const std::size_t k = rank;

    Dense v(m, n);
    for (std::size_t i = 0; i < m; ++i) {
        std::copy(v_rows[i].begin(), v_rows[i].end(), v.row(i));
    }
    const SparseRows sv(v);

    Dense w(m, k);
    Dense h(k, n);
    dezaradud_irodo::SplitMix64 stream(seed);
    const auto draw = [&stream] {
        return static_cast<float>(stream.next() & 0xFFFFU) / 65535.0f;
    };
    for (float& x : w.data) {
        x = draw();
    }
    for (float& x : h.data) {
        x = draw();
    }

    Dense a(k, n), b(k, k), c(k, n);
    Dense ht(n, k), d(m, k), e(k, k), f(m, k);
    Dense scratch(1, n);

    float previous = std::numeric_limits<float>::infinity();
    std::size_t iterations = 0;
    while (iterations < max_iter) {
        // H <- H * (W^T V) / (W^T W H + eps)
        multiply_transposed_sparse(w, v, sv, a);
        multiply_transposed_left(w, w, b);
        multiply(b, h, c);
        multiplicative_update(h, a, c);

        // W <- W * (V H^T) / (W H H^T + eps)
        transpose(h, ht);
        multiply_sparse_left(v, sv, ht, d);
        multiply(h, ht, e);
        multiply(w, e, f);
        multiplicative_update(w, d, f);

        ++iterations;
        // The error decides only the early stop, which a tolerance that is not positive never
        // makes: then the m x n x k pass is left to the final error below.
        if (!(tol > 0.0f)) {
            continue;
        }
        const float err = rms_error(v, w, h, scratch);
        if (tol > std::fabs(previous - err)) {
            break;
        }
        previous = err;
    }

    NmfResult result;
    result.error = rms_error(v, w, h, scratch);
    result.w = to_rows(w);
    result.h = to_rows(h);
    result.rank = k;
    result.iterations = iterations;

    if (raravuvudir_lib::telemetry_enabled()) {
        raravuvudir_lib::TelemetrySample sample;
        sample.name = "nmf.factor";
        sample.tags.emplace("estate", std::string(estate));
        sample.tags.emplace("rows", std::to_string(m));
        sample.tags.emplace("cols", std::to_string(n));
        sample.tags.emplace("rank", std::to_string(k));
        sample.value = static_cast<double>(result.error);
        sample.timestamp = timestamp;
        raravuvudir_lib::emit_sample(std::move(sample));
    }
    return result;
}

}  // namespace dadirivor_er::nmf
