#include <DadirivorER/float_simhash.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

namespace dadirivor_er {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& a) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : a) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Reference codes from a separate implementation of the draw order and f32 sums.
TEST(SimhashF32, FixedSeedVectors) {
    const std::vector<float> v{0.5f, -1.25f, 2.0f, 0.125f, -0.75f};
    EXPECT_EQ(hex(simhash_f32(v, 42)),
              "fc2224c6f65c0fbe8b6428bae0b23982fbf3630e020053a2c596db2e4dd5c2e4");
    const std::vector<float> one{1.0f};
    EXPECT_EQ(hex(simhash_f32(one, 7)),
              "2907f73aec43c0029f8aa55ab808de2a0e69474aa3ef85b05d56492075b258ef");
}

// Codes made one after another with more (seed, length) pairs than a thread keeps planes for,
// in an order that revisits each, equal the codes made from freshly drawn planes.
TEST(SimhashF32, KeptPlanesGiveTheCodesOfFreshOnes) {
    auto fresh = [](const std::vector<float>& v, std::uint64_t seed) {
        const auto planes = build_float_simhash_planes(seed, v.size());
        const auto sig = rurerivez_ovidov::process_kernel().float_simhash_sign_bits(v, planes);
        std::array<std::uint8_t, 32> code{};
        for (std::size_t w = 0; w < 4; ++w) {
            for (std::size_t b = 0; b < 8; ++b) {
                code[8 * w + b] = static_cast<std::uint8_t>(sig[w] >> (8 * b));
            }
        }
        return code;
    };
    for (int round = 0; round < 3; ++round) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            for (std::size_t dim : {3U, 17U}) {
                std::vector<float> v(dim);
                for (std::size_t i = 0; i < dim; ++i) {
                    v[i] = static_cast<float>((i * 7 + seed * 3 + static_cast<std::size_t>(round)) % 11) - 5.0f;
                }
                EXPECT_EQ(hex(simhash_f32(v, seed)), hex(fresh(v, seed))) << seed << " " << dim;
            }
        }
    }
}

TEST(SimhashF32, PlanesFollowTheDrawOrder) {
    const auto planes = build_float_simhash_planes(7, 1);
    ASSERT_EQ(planes.bits.size(), 4U);
    EXPECT_EQ(planes.dim, 1U);
    EXPECT_EQ(planes.bits[0], 0x02c043ec3af70729ULL);
    // Planes for another length are not a prefix of these.
    const auto two = build_float_simhash_planes(7, 2);
    EXPECT_EQ(two.bits.size(), 8U);
}

TEST(SimhashF32, EdgeCases) {
    const std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(simhash_f32({}, 1), zero);
    const std::vector<float> zeros(16, 0.0f);
    EXPECT_EQ(simhash_f32(zeros, 1), zero);
    std::vector<float> with_nan{1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(simhash_f32(with_nan, 3), zero);

    // Single component: the code is plane bit i of component 0, or its complement.
    const auto planes = build_float_simhash_planes(99, 1);
    const std::vector<float> pos{0.3f};
    const std::vector<float> neg{-0.3f};
    const auto cp = simhash_f32(pos, 99);
    const auto cn = simhash_f32(neg, 99);
    for (std::size_t w = 0; w < 4; ++w) {
        std::uint64_t p = 0, n = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            p |= std::uint64_t{cp[8 * w + b]} << (8 * b);
            n |= std::uint64_t{cn[8 * w + b]} << (8 * b);
        }
        EXPECT_EQ(p, planes.bits[w]);
        EXPECT_EQ(n, ~planes.bits[w]);
    }
}

TEST(SimhashF32, ScaleNegateAndSeed) {
    std::vector<float> v;
    for (int i = 0; i < 96; ++i) {
        v.push_back(static_cast<float>((i * 37) % 23) - 11.0f + 0.25f);
    }
    const auto base = simhash_f32(v, 5);
    EXPECT_EQ(simhash_f32(v, 5), base);
    EXPECT_NE(simhash_f32(v, 6), base);
    std::vector<float> scaled = v;
    for (float& x : scaled) {
        x *= 8.0f;
    }
    EXPECT_EQ(simhash_f32(scaled, 5), base);
    // Negation complements every bit whose sum was not zero; each plane's sum is recomputed
    // here to know which ones were.
    std::vector<float> negated = v;
    for (float& x : negated) {
        x = -x;
    }
    const auto neg = simhash_f32(negated, 5);
    const auto planes = build_float_simhash_planes(5, v.size());
    for (std::size_t i = 0; i < 256; ++i) {
        float total = 0.0f;
        for (std::size_t j = 0; j < v.size(); ++j) {
            const std::size_t k = i * v.size() + j;
            total = ((planes.bits[k / 64] >> (k % 64)) & 1) ? total + v[j] : total - v[j];
        }
        const bool b = (base[i / 8] >> (i % 8)) & 1;
        const bool nb = (neg[i / 8] >> (i % 8)) & 1;
        EXPECT_EQ(b, total > 0.0f) << i;
        if (total != 0.0f) {
            EXPECT_NE(b, nb) << i;
        }
    }
}

}  // namespace
}  // namespace dadirivor_er
