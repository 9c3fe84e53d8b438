/*
 * Checks JacobiSvd, which finds singular values by rotating pairs of columns towards
 * orthogonality, down to exact float bits. reference_svd runs the pairs of jacobi_pair_schedule
 * one at a time, and the library must match it for each thread count tried. That can hold because
 * the pairs in one stage share no column, which the schedule test checks. Other tests use small
 * matrices with results known by hand, check reconstruction and orthonormality in double, and
 * cover rank clamping, zero and NaN columns and refused shapes.
 */
#include <DadirivorER/svd.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "test_util.hpp"

namespace dadirivor_er {
namespace {

using test::bits;
using test::flat_bits;

// Comparing as integers tells 0.0 from -0.0 and lets equal NaN patterns match, unlike == on
// floats.
std::vector<std::uint32_t> vec_bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) {
        out.push_back(bits(x));
    }
    return out;
}

struct Shape {
    std::size_t m, n;
};

void expect_same_bits(const SvdResult& a, const SvdResult& b, const char* what) {
    EXPECT_EQ(vec_bits(a.s), vec_bits(b.s)) << what;
    EXPECT_EQ(flat_bits(a.u), flat_bits(b.u)) << what;
    EXPECT_EQ(flat_bits(a.vt), flat_bits(b.vt)) << what;
    EXPECT_EQ(a.rank, b.rank) << what;
}

TEST(JacobiSchedule, EveryPairOnceNoColumnTwicePerStage) {
    for (std::size_t n = 0; n <= 11; ++n) {
        SCOPED_TRACE(n);
        const auto stages = jacobi_pair_schedule(n);
        if (n <= 1) {
            EXPECT_TRUE(stages.empty());
            continue;
        }
        // With an odd n one column sits out of each stage, so n stages are needed: n = 5 gives 5
        // stages of 2 pairs, the 10 pairs that 5 x 4 / 2 asks for.
        EXPECT_EQ(stages.size(), n % 2 == 0 ? n - 1 : n);
        std::set<std::pair<std::size_t, std::size_t>> seen;
        for (const auto& stage : stages) {
            std::set<std::size_t> cols;
            EXPECT_TRUE(std::is_sorted(stage.begin(), stage.end()));
            for (const auto& [p, q] : stage) {
                EXPECT_LT(p, q);
                EXPECT_LT(q, n);
                // A column used twice in a stage would make the result depend on which pair ran
                // first, and two threads could write the same column.
                EXPECT_TRUE(cols.insert(p).second);
                EXPECT_TRUE(cols.insert(q).second);
                EXPECT_TRUE(seen.insert({p, q}).second);
            }
        }
        // No pair repeats, and p < q < n holds for each, so reaching this count proves that none
        // is missing.
        EXPECT_EQ(seen.size(), n * (n - 1) / 2);
    }
    // n = 4: the circle method's first stage pairs 3 with 0 and 1 with 2.
    const auto four = jacobi_pair_schedule(4);
    EXPECT_EQ(four[0], (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 2}}));
}

// The algorithm written out plainly: one pair at a time, scalar sums, rows ascending.
// The library batches pairs and splits stages across threads; the bits must not move.
SvdResult reference_svd(const Matrix& a, std::size_t rank, std::size_t sweeps) {
    const std::size_t m = a.size(), n = a[0].size();
    // Stored by column so that a rotation touches just two vectors. v starts as the identity and
    // takes the same rotations, so col stays equal to A times V up to rounding, and v[j] ends as a
    // right singular vector.
    std::vector<std::vector<float>> col(n, std::vector<float>(m)), v(n, std::vector<float>(n, 0));
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < m; ++i) {
            col[j][i] = a[i][j];
        }
        v[j][j] = 1;
    }
    const float eps = 1e-9f;
    const auto rotate = [](std::vector<float>& x, std::vector<float>& y, float c, float s) {
        // Both old values are read first because the new y needs the old x.
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float xi = x[i], yi = y[i];
            x[i] = c * xi - s * yi;
            y[i] = s * xi + c * yi;
        }
    };
    const auto schedule = jacobi_pair_schedule(n);
    for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
        for (const auto& stage : schedule) {
            for (const auto& [p, q] : stage) {
                float al = 0, be = 0, ga = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    al = al + col[p][i] * col[p][i];
                    be = be + col[q][i] * col[q][i];
                    ga = ga + col[p][i] * col[q][i];
                }
                // Skips a pair that is already orthogonal to within eps times both lengths. The >=
                // also catches ga = 0, including the case of a zero column, which would otherwise
                // divide by zero in z. Columns (3, 0) and (0, 4) give ga = 0 and are left
                // untouched.
                if (std::sqrt(std::fabs(be)) * (std::sqrt(std::fabs(al)) * eps) >= std::fabs(ga)) {
                    continue;
                }
                const float z = (be - al) / (ga + ga);
                // t is the smaller root of t^2 + 2zt - 1 = 0, the tangent of the rotation angle
                // that makes the dot product zero; taking the smaller one keeps the angle within
                // 45 degrees. With al = be = 2 and ga = 1, z is 0, t is 1, and c and sn are both
                // about 0.7071.
                const float t = (z < 0 ? -1.0f : 1.0f) / (std::fabs(z) + std::sqrt(z * z + 1.0f));
                const float c = 1.0f / std::sqrt(t * t + 1.0f);
                const float sn = t * c;
                rotate(col[p], col[q], c, sn);
                rotate(v[p], v[q], c, sn);
            }
        }
    }
    std::vector<float> sigma(n);
    for (std::size_t j = 0; j < n; ++j) {
        float sum = 0;
        for (float x : col[j]) {
            sum = sum + x * x;
        }
        sigma[j] = std::sqrt(sum);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) {
        order[j] = j;
    }
    // Sorts indices and not the columns, so sigma, col and v stay aligned. Stability keeps equal
    // values in column order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return sigma[x] > sigma[y]; });
    // A rank of 0 becomes 1, and one above n becomes n.
    const std::size_t k = std::min(n, std::max<std::size_t>(rank, 1));
    SvdResult r;
    r.rank = k;
    r.u.assign(m, std::vector<float>(k));
    for (std::size_t l = 0; l < k; ++l) {
        const std::size_t e = order[l];
        r.s.push_back(sigma[e]);
        std::vector<float> x = col[e];
        // A column shorter than eps is left undivided, so a zero column stays zero instead of
        // becoming NaN.
        if (sigma[e] >= eps) {
            for (float& xi : x) {
                xi = xi / sigma[e];
            }
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < m; ++i) {
            // The strict > keeps the first of equal magnitudes, which makes the sign choice
            // unique.
            if (std::fabs(x[i]) > std::fabs(x[best])) {
                best = i;
            }
        }
        // A pair of singular vectors is only determined up to a shared sign. Multiplying both by f
        // leaves the product of u, s and vt unchanged and makes the largest entry of u
        // non-negative.
        const float f = x[best] < 0 ? -1.0f : 1.0f;
        for (std::size_t i = 0; i < m; ++i) {
            r.u[i][l] = x[i] * f;
        }
        std::vector<float> row(n);
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = v[e][j] * f;
        }
        r.vt.push_back(row);
    }
    return r;
}

TEST(JacobiSvd, MatchesPlainReferenceBitForBit) {
    // Column counts give stages of 10, 6, 16, 12 and 64 pairs; row counts leave tails of 1-3.
    for (Shape sh : {Shape{37, 20}, Shape{14, 13}, Shape{41, 33}, Shape{26, 25}, Shape{131, 129}}) {
        SCOPED_TRACE(std::to_string(sh.m) + "x" + std::to_string(sh.n));
        const Matrix a = test::random_matrix(sh.m, sh.n, 31 + sh.n, -3.0f, 3.0f);
        const auto expected = reference_svd(a, 7, 4);
        for (std::size_t threads : {1, 2, 3, 8}) {
            const auto got = JacobiSvd::compute_with_threads(a, 7, 4, threads);
            expect_same_bits(expected, got, ("threads " + std::to_string(threads)).c_str());
        }
    }
}

// Reference bits from a separate f32 implementation of the same rotation order.
TEST(JacobiSvd, FixedVector) {
    const Matrix a{{2, 0, 1}, {1, 3, 0}, {0, 1, 4}, {1, 1, 1}};
    const auto r = JacobiSvd::compute_with_threads(a, 3, 2, 1);
    EXPECT_EQ(vec_bits(r.s), (std::vector<std::uint32_t>{0x4095c87d, 0x40434b9f, 0x3ff8d5e0}));
    EXPECT_EQ(flat_bits(r.u),
              (std::vector<std::uint32_t>{0x3e97a91a, 0x3d8f36e0, 0x3f654dbc, 0x3ebcc5ab, 0x3f5994e9,
                                          0xbe8f1bd8, 0x3f5018b1, 0xbefa0b0c, 0xbe90cd7c, 0x3eae0b7c,
                                          0x3e3d74cd, 0x3e4bb833}));
    EXPECT_EQ(flat_bits(r.vt),
              (std::vector<std::uint32_t>{0x3e8e5104, 0x3ef7175b, 0x3f549fc4, 0x3ec51e53, 0x3f3c768b,
                                          0xbf0e7dc5, 0x3f614bf3, 0xbef2eefb, 0xbc9a4465}));
}

TEST(JacobiSvd, KnownSingularValues) {
    // The columns are already orthogonal, so no rotation is needed and the values are exact.
    // Sorting puts 4 first, which swaps the columns of u and the rows of vt.
    const Matrix a{{3, 0}, {0, 4}, {0, 0}};
    const auto r = JacobiSvd::compute(a, 2, 5);
    ASSERT_EQ(r.s.size(), 2U);
    EXPECT_EQ(r.s[0], 4.0f);
    EXPECT_EQ(r.s[1], 3.0f);
    EXPECT_EQ(r.u, (Matrix{{0, 1}, {1, 0}, {0, 0}}));
    EXPECT_EQ(r.vt, (Matrix{{0, 1}, {1, 0}}));
}

TEST(JacobiSvd, ReconstructsAndIsOrthonormal) {
    for (Shape sh : {Shape{40, 12}, Shape{25, 25}, Shape{30, 7}}) {
        SCOPED_TRACE(std::to_string(sh.m) + "x" + std::to_string(sh.n));
        const Matrix a = test::random_matrix(sh.m, sh.n, 11, -1.0f, 1.0f);
        const auto r = JacobiSvd::compute(a, sh.n, 12);
        ASSERT_EQ(r.rank, sh.n);
        for (std::size_t l = 1; l < sh.n; ++l) {
            EXPECT_GE(r.s[l - 1], r.s[l]);
        }
        double max_err = 0;
        for (std::size_t i = 0; i < sh.m; ++i) {
            for (std::size_t j = 0; j < sh.n; ++j) {
                double x = 0;
                for (std::size_t l = 0; l < sh.n; ++l) {
                    x += double(r.u[i][l]) * r.s[l] * r.vt[l][j];
                }
                max_err = std::max(max_err, std::fabs(x - a[i][j]));
            }
        }
        EXPECT_LT(max_err, 1e-4);
        for (std::size_t p = 0; p < sh.n; ++p) {
            for (std::size_t q = 0; q < sh.n; ++q) {
                double uu = 0, vv = 0;
                for (std::size_t i = 0; i < sh.m; ++i) {
                    uu += double(r.u[i][p]) * r.u[i][q];
                }
                for (std::size_t j = 0; j < sh.n; ++j) {
                    vv += double(r.vt[p][j]) * r.vt[q][j];
                }
                EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 1e-4) << p << "," << q;
                EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, 1e-4) << p << "," << q;
            }
            // The first largest-magnitude entry of each u column is not negative.
            std::size_t best = 0;
            for (std::size_t i = 1; i < sh.m; ++i) {
                if (std::fabs(r.u[i][p]) > std::fabs(r.u[best][p])) {
                    best = i;
                }
            }
            EXPECT_GE(r.u[best][p], 0.0f);
        }
    }
}

TEST(JacobiSvd, BitIdenticalAcrossThreadCounts) {
    // 130 columns give stages of 65 pairs: nine blocks, enough for eight workers.
    for (Shape sh : {Shape{150, 130}, Shape{60, 33}, Shape{50, 16}, Shape{9, 9}}) {
        SCOPED_TRACE(std::to_string(sh.m) + "x" + std::to_string(sh.n));
        const Matrix a = test::random_matrix(sh.m, sh.n, 21, -2.0f, 2.0f);
        const auto one = JacobiSvd::compute_with_threads(a, 8, 6, 1);
        expect_same_bits(one, JacobiSvd::compute_with_threads(a, 8, 6, 2), "2 threads");
        expect_same_bits(one, JacobiSvd::compute_with_threads(a, 8, 6, 8), "8 threads");
        expect_same_bits(one, JacobiSvd::compute(a, 8, 6), "machine threads");
    }
    // More threads than pairs in a stage.
    const Matrix small = test::random_matrix(9, 9, 22, -2.0f, 2.0f);
    // Nine columns give stages of 4 pairs, far fewer than 64 threads.
    expect_same_bits(JacobiSvd::compute_with_threads(small, 9, 4, 1),
                     JacobiSvd::compute_with_threads(small, 9, 4, 64), "64 threads");
}

TEST(JacobiSvd, SingleColumn) {
    const Matrix a{{3}, {-4}};
    // There is no pair to rotate, so s is the column length sqrt(9 + 16) = 5 and u is (0.6, -0.8)
    // before the flip. The same flip turns vt from 1 to -1.
    const auto r = JacobiSvd::compute(a, 1, 3);
    EXPECT_EQ(r.s, (std::vector<float>{5.0f}));
    // Largest |x| is -0.8, so the sign flips.
    EXPECT_EQ(r.u, (Matrix{{-0.6f}, {0.8f}}));
    EXPECT_EQ(r.vt, (Matrix{{-1.0f}}));
}

TEST(JacobiSvd, RankClamping) {
    const Matrix a = test::random_matrix(6, 4, 2, -1.0f, 1.0f);
    EXPECT_EQ(JacobiSvd::compute(a, 0, 2).rank, 1U);
    EXPECT_EQ(JacobiSvd::compute(a, 0, 2).s.size(), 1U);
    const auto big = JacobiSvd::compute(a, 99, 2);
    EXPECT_EQ(big.rank, 4U);
    EXPECT_EQ(big.u[0].size(), 4U);
    EXPECT_EQ(big.vt.size(), 4U);
}

TEST(JacobiSvd, NoSweepsGivesNormalisedColumns) {
    const Matrix a{{1, 0, 2}, {0, 3, 0}, {0, 4, 0}};  // column norms 1, 5, 2
    // Without sweeps V is still the identity, so vt shows only the sort: lengths 1, 5 and 2 put
    // column 1 first, then 2, then 0.
    const auto r = JacobiSvd::compute(a, 3, 0);
    EXPECT_EQ(r.s, (std::vector<float>{5.0f, 2.0f, 1.0f}));
    EXPECT_EQ(r.u, (Matrix{{0, 1, 1}, {0.6f, 0, 0}, {0.8f, 0, 0}}));
    EXPECT_EQ(r.vt, (Matrix{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}));
}

TEST(JacobiSvd, ZeroColumnAndTies) {
    // Columns 0 and 2 are orthogonal with equal norms; column 1 is zero.
    const Matrix a{{2, 0, 0}, {0, 0, 2}, {0, 0, 0}};
    const auto r = JacobiSvd::compute(a, 3, 3);
    EXPECT_EQ(r.s, (std::vector<float>{2.0f, 2.0f, 0.0f}));
    EXPECT_EQ(r.vt, (Matrix{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}));  // tie keeps column order
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.u[i][2], 0.0f);
    }
}

TEST(JacobiSvd, NanColumnDoesNotBreakTheOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Matrix a{{1, nan, 3}, {0, 0, 0}, {0, 0, 0}};
    // Zero sweeps keep the NaN in its own column, since a rotation would mix it into another.
    // Under a plain > NaN would tie with both 1 and 3, which is no valid sort order; the expected
    // result puts it last.
    const auto r = JacobiSvd::compute(a, 3, 0);
    EXPECT_EQ(r.s[0], 3.0f);
    EXPECT_EQ(r.s[1], 1.0f);
    EXPECT_TRUE(std::isnan(r.s[2]));
}

TEST(JacobiSvd, RefusedInput) {
    struct Case {
        const char* name;
        Matrix a;
        const char* message;
    };
    const Case cases[] = {
        {"no rows", {}, "JacobiSvd: A must have at least one row"},
        {"no columns", {{}}, "JacobiSvd: A must have at least one column"},
        {"wide", {{1, 2, 3}, {4, 5, 6}}, "JacobiSvd: requires m >= n; got m=2 n=3"},
        {"ragged", {{1, 2}, {3, 4}, {5}}, "JacobiSvd: A is not rectangular: row 0 has 2 cols but row 2 has 1"},
    };
    for (const auto& c : cases) {
        try {
            (void)JacobiSvd::compute(c.a, 1, 1);
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
    // A square matrix is the boundary of the m >= n rule and must be accepted.
    EXPECT_NO_THROW((void)JacobiSvd::compute(Matrix{{1, 2}, {3, 4}}, 2, 1));
}

}  // namespace
}  // namespace dadirivor_er
