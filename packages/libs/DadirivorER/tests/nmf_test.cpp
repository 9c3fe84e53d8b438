/*
 * Checks nmf::factorize, which splits V into non-negative factors W and H, by exact float bits, by
 * numeric properties and by the input it refuses. plain_factorize recomputes the result with each
 * product formed in full, so equal bits show that passing over zeros changes nothing. The order of
 * random draws and of float operations is therefore part of what is tested. Other tests cover
 * early stopping, rank limits, error texts and the telemetry sample, which needs a sink installed
 * and put back.
 */
#include <DadirivorER/nmf.hpp>
#include <RaravuvudirLib/global.hpp>
#include <RaravuvudirLibTesting/capturing_sink.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "test_util.hpp"

namespace dadirivor_er {
namespace {

using test::bits;
using test::flat_bits;

const Matrix kSmall{{1.0f, 2.0f, 0.5f, 3.0f}, {0.0f, 1.5f, 2.5f, 1.0f}, {4.0f, 0.25f, 1.0f, 2.0f}};

// Reference bits from a separate f32 implementation of the same update order.
TEST(Nmf, FixedSeedVectors) {
    // Zero iterations pins the random starting factors alone, so a failure there points to the
    // draws and not to the updates. Factors are flattened row by row: rank 2 gives 3 x 2 = 6 words
    // for W and 2 x 4 = 8 for H.
    struct Case {
        std::size_t iters;
        std::vector<std::uint32_t> w, h;
        std::uint32_t error;
    };
    const Case cases[] = {
        {0,
         {0x3d8d008d, 0x3f78edf9, 0x3ee43ae4, 0x3e859486, 0x3ef1d6f2, 0x3f762ef6},
         {0x3f0e428e, 0x3e5c70dc, 0x3f3917b9, 0x3f7ecfff, 0x3dec28ec, 0x3f181698, 0x3f7864f8,
          0x3f1a559a},
         0x3fc46a77},
        {3,
         {0x3d5d3372, 0x3fb71351, 0x3e138602, 0x3f072251, 0x3f28818c, 0x3f1f3d27},
         {0x4090dea5, 0x3e53d234, 0x3fd3b4e6, 0x3fc31983, 0x3f4f9add, 0x3fa25dbd, 0x3f14784c,
          0x3fefacd7},
         0x3f4447ce},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iters);
        const auto r = nmf::factorize(kSmall, 2, c.iters, 0.0f, 12345, "", 0.0);
        EXPECT_EQ(r.iterations, c.iters);
        EXPECT_EQ(r.rank, 2U);
        EXPECT_EQ(flat_bits(r.w), c.w);
        EXPECT_EQ(flat_bits(r.h), c.h);
        EXPECT_EQ(bits(r.error), c.error);
    }
}

// The update order written out plainly, every product formed: what a factorisation that
// passes over V's zeros must still give bit for bit.
nmf::NmfResult plain_factorize(const Matrix& v, std::size_t k, std::size_t iters, std::uint64_t seed) {
    const std::size_t m = v.size();
    const std::size_t n = v[0].size();
    Matrix w(m, std::vector<float>(k)), h(k, std::vector<float>(n));
    dezaradud_irodo::SplitMix64 stream(seed);
    // W is filled before H, row by row, from a single stream, so swapping the two would change
    // both factors. The low 16 bits divided by 65535 give values from 0 to 1 with both ends
    // possible: 0xFFFF becomes exactly 1.0.
    for (auto* f : {&w, &h}) {
        for (auto& row : *f) {
            for (float& x : row) {
                x = static_cast<float>(stream.next() & 0xFFFFU) / 65535.0f;
            }
        }
    }
    const auto product = [](const Matrix& a, const Matrix& b, bool transpose_a, bool transpose_b) {
        const std::size_t rows = transpose_a ? a[0].size() : a.size();
        const std::size_t inner = transpose_a ? a.size() : a[0].size();
        const std::size_t cols = transpose_b ? b.size() : b[0].size();
        Matrix out(rows, std::vector<float>(cols, 0.0f));
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                float s = 0.0f;
                for (std::size_t l = 0; l < inner; ++l) {
                    const float x = transpose_a ? a[l][r] : a[r][l];
                    const float y = transpose_b ? b[c][l] : b[l][c];
                    // The sum runs with l ascending because float addition is not associative and
                    // another order could change the last bits. The entries are finite and not
                    // negative here, so a zero factor adds +0 and leaves s unchanged, which is why
                    // skipping it can still match bit for bit.
                    s = s + x * y;
                }
                out[r][c] = s;
            }
        }
        return out;
    };
    const auto update = [](Matrix& target, const Matrix& numer, const Matrix& denom) {
        for (std::size_t i = 0; i < target.size(); ++i) {
            for (std::size_t j = 0; j < target[i].size(); ++j) {
                // Multiplies before dividing, which fixes the rounding. The 1e-9 keeps the divisor
                // above zero, and an entry that is zero stays zero because it is a factor of its
                // own update.
                const float x = numer[i][j] * target[i][j] / (denom[i][j] + 1e-9f);
                target[i][j] = x < 0.0f ? 0.0f : x;
            }
        }
    };
    for (std::size_t it = 0; it < iters; ++it) {
        // H is updated first from the old W, and W then uses the new H. numer and denom are
        // complete matrices before update writes to target, so no entry sees a half-updated
        // factor. Forming W^T W first keeps the inner matrix at k x k, and this grouping also
        // fixes the bits.
        update(h, product(w, v, true, false), product(product(w, w, true, false), h, false, false));
        update(w, product(v, h, false, true), product(w, product(h, h, false, true), false, false));
    }
    // Taken after the last update, so the error belongs to the returned factors, and zero
    // iterations still yields one.
    const Matrix wh = product(w, h, false, false);
    float s = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const float d = v[i][j] - wh[i][j];
            s = s + d * d;
        }
    }
    nmf::NmfResult r;
    r.w = w;
    r.h = h;
    r.rank = k;
    r.iterations = iters;
    r.error = std::sqrt(s / static_cast<float>(m * n));
    return r;
}

TEST(Nmf, MostlyZeroMatrixMatchesThePlainOrderBitForBit) {
    // Shaped like a term-by-document matrix: each column holds a few terms, whole rows and
    // columns are empty.
    struct Case {
        std::size_t rows, cols, rank, iters;
        std::uint64_t seed;
    };
    for (const Case c : {Case{17, 40, 3, 12, 21}, Case{30, 9, 5, 30, 22}, Case{8, 8, 8, 5, 23}}) {
        SCOPED_TRACE(c.seed);
        Matrix v = test::random_matrix(c.rows, c.cols, c.seed, 0.0f, 3.0f);
        dezaradud_irodo::SplitMix64 keep(c.seed * 7);
        for (std::size_t i = 0; i < c.rows; ++i) {
            for (std::size_t j = 0; j < c.cols; ++j) {
                // Rows 4, 9, 14 and so on and columns 3, 10, 17 and so on become empty, and about
                // one in six of the other cells survives. The || short-circuits, so keep is drawn
                // from only for cells outside those rows and columns; reordering the conditions
                // would change the matrix.
                if (i % 5 == 4 || j % 7 == 3 || keep.next() % 6 != 0) {
                    v[i][j] = 0.0f;
                }
            }
        }
        const auto want = plain_factorize(v, c.rank, c.iters, c.seed);
        const auto got = nmf::factorize(v, c.rank, c.iters, 0.0f, c.seed, "", 0.0);
        EXPECT_EQ(flat_bits(got.w), flat_bits(want.w));
        EXPECT_EQ(flat_bits(got.h), flat_bits(want.h));
        EXPECT_EQ(bits(got.error), bits(want.error));
    }
}

TEST(Nmf, RecoversAnExactLowRankProduct) {
    // Both factors are strictly positive, so V has an exact non-negative factorisation of rank 3
    // and the error can approach zero.
    const Matrix w0 = test::random_matrix(12, 3, 1, 0.1f, 1.0f);
    const Matrix h0 = test::random_matrix(3, 15, 2, 0.1f, 1.0f);
    Matrix v(12, std::vector<float>(15, 0.0f));
    for (std::size_t i = 0; i < 12; ++i) {
        for (std::size_t j = 0; j < 15; ++j) {
            for (std::size_t l = 0; l < 3; ++l) {
                v[i][j] += w0[i][l] * h0[l][j];
            }
        }
    }
    const auto r = nmf::factorize(v, 3, 2000, 0.0f, 77, "", 0.0);
    EXPECT_LT(r.error, 0.01f);
    for (const auto* m : {&r.w, &r.h}) {
        for (const auto& row : *m) {
            for (float x : row) {
                EXPECT_GE(x, 0.0f);
            }
        }
    }
    // The reported error is the RMS of the returned factors.
    double s = 0;
    // Recomputed in double so that rounding in the check stays far below the 1e-4 allowance; 180
    // is 12 x 15 cells.
    for (std::size_t i = 0; i < 12; ++i) {
        for (std::size_t j = 0; j < 15; ++j) {
            double wh = 0;
            for (std::size_t l = 0; l < 3; ++l) {
                wh += double(r.w[i][l]) * r.h[l][j];
            }
            s += (v[i][j] - wh) * (v[i][j] - wh);
        }
    }
    EXPECT_NEAR(std::sqrt(s / 180.0), r.error, 1e-4);
}

TEST(Nmf, DeterministicBits) {
    const Matrix v = test::random_matrix(20, 30, 3, 0.0f, 2.0f);
    const auto a = nmf::factorize(v, 4, 25, 0.0f, 9, "", 0.0);
    const auto b = nmf::factorize(v, 4, 25, 0.0f, 9, "", 0.0);
    EXPECT_EQ(flat_bits(a.w), flat_bits(b.w));
    EXPECT_EQ(flat_bits(a.h), flat_bits(b.h));
    EXPECT_EQ(bits(a.error), bits(b.error));
    const auto c = nmf::factorize(v, 4, 25, 0.0f, 10, "", 0.0);
    EXPECT_NE(flat_bits(a.w), flat_bits(c.w));
}

TEST(Nmf, ToleranceStopsEarlyButNeverOnTheFirstIteration) {
    const Matrix v = test::random_matrix(10, 10, 4, 0.0f, 1.0f);
    EXPECT_EQ(nmf::factorize(v, 2, 40, 0.0f, 1, "", 0.0).iterations, 40U);
    // A huge tolerance stops at the second iteration: the first compares against +inf.
    EXPECT_EQ(nmf::factorize(v, 2, 40, 1e30f, 1, "", 0.0).iterations, 2U);
    EXPECT_EQ(nmf::factorize(v, 2, 1, 1e30f, 1, "", 0.0).iterations, 1U);
    const auto stopped = nmf::factorize(v, 2, 500, 1e-4f, 1, "", 0.0);
    EXPECT_LT(stopped.iterations, 500U);
    EXPECT_GE(stopped.iterations, 2U);
    // The early-stopped result equals a run capped at that many iterations.
    const auto capped = nmf::factorize(v, 2, stopped.iterations, 0.0f, 1, "", 0.0);
    EXPECT_EQ(flat_bits(stopped.w), flat_bits(capped.w));
    EXPECT_EQ(bits(stopped.error), bits(capped.error));
}

TEST(Nmf, AllZeroMatrixGoesToZero) {
    const Matrix v(4, std::vector<float>(5, 0.0f));
    // One iteration is enough: W^T V is zero, so H becomes zero, and V H^T then makes W zero as
    // well.
    const auto r = nmf::factorize(v, 2, 1, 0.0f, 3, "", 0.0);
    for (const auto* m : {&r.w, &r.h}) {
        for (const auto& row : *m) {
            for (float x : row) {
                EXPECT_EQ(x, 0.0f);
            }
        }
    }
    EXPECT_EQ(r.error, 0.0f);
}

TEST(Nmf, ZeroStartingEntryStaysZero) {
    // Find a seed whose first draw (W[0][0]) has its low 16 bits all zero.
    std::uint64_t seed = 0;
    // A seed hits with a chance of about 1 in 65536, so the search can take tens of thousands of
    // steps. W[0][0] takes the first draw, so a fresh stream and one call per seed suffice.
    for (;; ++seed) {
        dezaradud_irodo::SplitMix64 s(seed);
        if ((s.next() & 0xFFFF) == 0) {
            break;
        }
    }
    const Matrix v = test::random_matrix(3, 3, 5, 0.5f, 1.5f);
    const auto start = nmf::factorize(v, 2, 0, 0.0f, seed, "", 0.0);
    // ASSERT, because the check after the 30 iterations means nothing unless the entry starts at
    // zero.
    ASSERT_EQ(start.w[0][0], 0.0f);
    const auto r = nmf::factorize(v, 2, 30, 0.0f, seed, "", 0.0);
    EXPECT_EQ(r.w[0][0], 0.0f);
}

TEST(Nmf, RankBounds) {
    const Matrix v = test::random_matrix(3, 5, 6, 0.0f, 1.0f);
    // With 3 rows and 5 columns, rank 3 passes and rank 4 fails although it is below the column
    // count, so the row count is the limit here.
    EXPECT_NO_THROW((void)nmf::factorize(v, 3, 2, 0.0f, 1, "", 0.0));
    EXPECT_THROW((void)nmf::factorize(v, 4, 2, 0.0f, 1, "", 0.0), std::invalid_argument);
}

TEST(Nmf, RefusedInput) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Matrix v;
        std::size_t rank;
        const char* message;
    };
    // The last case combines a negative value in row 0 with a short row 1. Its message names the
    // value, so rows are checked one at a time, width and values together, rather than all widths
    // first.
    const Case cases[] = {
        {"no rows", {}, 1, "V must have at least one row"},
        {"no columns", {{}}, 1, "V must have at least one column"},
        {"rank zero", {{1.0f}}, 0, "rank out of range"},
        {"rank too big", {{1.0f, 2.0f}}, 2, "rank out of range"},
        {"ragged", {{1.0f, 2.0f}, {1.0f, 2.0f}, {3.0f}}, 1,
         "V is not rectangular: row 0 has 2 columns but row 2 has 1"},
        {"infinite", {{1.0f, 2.0f}, {inf, 1.0f}}, 1, "V[1][0] is not finite (inf)"},
        {"nan", {{1.0f, nan}}, 1, "V[0][1] is not finite (NaN)"},
        {"negative", {{1.0f, 2.0f}, {1.0f, -0.5f}}, 1,
         "V[1][1] is negative (-0.5): NMF requires V >= 0"},
        {"tiny negative", {{-1e-7f}}, 1, "V[0][0] is negative (-0.0000001): NMF requires V >= 0"},
        {"row order before value", {{-1.0f, 2.0f}, {1.0f}}, 1,
         "V[0][0] is negative (-1): NMF requires V >= 0"},
    };
    for (const auto& c : cases) {
        try {
            (void)nmf::factorize(c.v, c.rank, 1, 0.0f, 1, "", 0.0);
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

using raravuvudir_lib::test_support::CapturingSink;

TEST(Nmf, TelemetrySampleWhenEnabled) {
    auto sink = std::make_shared<CapturingSink>();
    auto previous = raravuvudir_lib::install_sink(sink, false);
    (void)nmf::factorize(kSmall, 2, 3, 0.0f, 12345, "estate-x", 42.5);
    EXPECT_TRUE(sink->samples.empty());
    raravuvudir_lib::install_sink(sink, true);
    const auto r = nmf::factorize(kSmall, 2, 3, 0.0f, 12345, "estate-x", 42.5);
    // Put back before the assertions, since a failing ASSERT returns at once and would leave this
    // test's sink installed. The return value of the second install is dropped so that previous
    // still holds the sink from before the test.
    raravuvudir_lib::install_sink(previous, false);
    ASSERT_EQ(sink->samples.size(), 1U);
    const auto& s = sink->samples[0];
    EXPECT_EQ(s.name, "nmf.factor");
    EXPECT_EQ(s.value, static_cast<double>(r.error));
    EXPECT_EQ(s.timestamp, 42.5);
    EXPECT_EQ(s.tags, (std::unordered_map<std::string, std::string>{
                          {"estate", "estate-x"}, {"rows", "3"}, {"cols", "4"}, {"rank", "2"}}));
}

}  // namespace
}  // namespace dadirivor_er
