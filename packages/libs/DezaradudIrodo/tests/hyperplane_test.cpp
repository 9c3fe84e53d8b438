/*
 * Pins the plane generator and the projection to fixed reference values, then checks the
 * properties that must hold for other seeds and densities: disjoint masks, full coverage at
 * density 1, repeatability and refusal of bad input. Most tests build a family from counting_seed,
 * and several project sample_inputs through it. The last tests cover the field packers, the FNV-1a
 * hash and the bit histogram. A change to the draw order or the seeding fails the fixed vectors
 * first of all.
 */
#include <DezaradudIrodo/hyperplane.hpp>
#include <DezaradudIrodo/simhash.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace dezaradud_irodo {
namespace {

// The 32 bytes 0 to 31 are all different, so mixing up their order changes what is hashed.
Seed32 counting_seed() {
    Seed32 s{};
    for (std::size_t i = 0; i < 32; ++i) {
        s[i] = static_cast<std::uint8_t>(i);
    }
    return s;
}

// Word counts must match the masks: three words for the 192-bit block 0, one for each 64-bit
// block.
std::array<BlockInput, 4> sample_inputs() {
    return {BlockInput::from_words3(0x0123456789abcdefULL, 0xfedcba9876543210ULL,
                                    0x00ff00ff00ff00ffULL),
            BlockInput{{0xdeadbeefcafebabeULL}}, BlockInput{{0x1111222233334444ULL}},
            BlockInput{{0x8000000000000001ULL}}};
}

// Reference values come from a separate implementation of the generator written from
// the same step list, so a drift in any step (draw order, threshold, sign bit) shows.
TEST(HyperplaneFamily, SubSeedOfBlockZero) {
    // The hashed bytes are 0 to 31 followed by the block number 0.
    const auto s = block_sub_seed(counting_seed(), 0);
    EXPECT_EQ(s[0], 0x96dfc7e60941e58bULL);
    EXPECT_EQ(s[1], 0x1a44de0872ab4d65ULL);
    EXPECT_EQ(s[2], 0xd8b9e8201fadd2a6ULL);
    EXPECT_EQ(s[3], 0xfc592766dfd0b539ULL);
}

// One density with the fingerprint it must give. The masks of block 1's first plane are pinned as
// well, so a failure shows whether the planes or only the projection moved.
struct FamilyCase {
    const char* name;
    double density;
    Fingerprint256 expected;
    std::uint64_t block1_plane0_plus;
    std::uint64_t block1_plane0_minus;
};

TEST(HyperplaneFamily, FixedSeedVectors) {
    // The two cases take different paths in build_block: density 1 skips the selection output, 0.5
    // compares it with 2^63. In the dense case the two masks are complements, such as 0x66...
    // against 0x99...; in the half case some bits are in neither.
    const FamilyCase cases[] = {
        {"dense", 1.0,
         {0x4142e156f266e1a3ULL, 0xff707b8d88e70a73ULL, 0x0ac7370bc6902623ULL,
          0x1068c55860208440ULL},
         0x662161ae86b8ee26ULL, 0x99de9e51794711d9ULL},
        {"half", 0.5,
         {0x86ca6a6e94a6df45ULL, 0x60d1c2c018eb2a0aULL, 0x1683c9c860880481ULL,
          0x682678ed9a8050baULL},
         0x04a02014021c6810ULL, 0xd0098ca200a201c0ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto family = HyperplaneFamily::from_seed(counting_seed(), c.density);
        EXPECT_EQ(family.fingerprint(sample_inputs()), c.expected);
        EXPECT_EQ(family.blocks[1].planes[0].plus[0], c.block1_plane0_plus);
        EXPECT_EQ(family.blocks[1].planes[0].minus[0], c.block1_plane0_minus);
    }
}

TEST(HyperplaneFamily, ShapeAndDenseCoverage) {
    const auto family = HyperplaneFamily::from_seed(counting_seed(), 1.0);
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& block = family.blocks[k];
        EXPECT_EQ(block.index, k);
        EXPECT_EQ(block.bit_length, k == 0 ? 192U : 64U);
        ASSERT_EQ(block.planes.size(), 64U);
        for (const auto& plane : block.planes) {
            ASSERT_EQ(plane.plus.size(), block.bit_length / 64);
            for (std::size_t w = 0; w < plane.plus.size(); ++w) {
                // Every input bit is in exactly one mask at density 1.
                EXPECT_EQ(plane.plus[w] & plane.minus[w], 0U);
                // Together with the disjointness check this means no bit was left out, which
                // depends on the dense path not comparing draws with the threshold.
                EXPECT_EQ(plane.plus[w] | plane.minus[w], ~std::uint64_t{0});
            }
        }
    }
}

TEST(HyperplaneFamily, SparseMasksAreDisjoint) {
    const auto family = HyperplaneFamily::from_seed(counting_seed(), 0.25);
    std::size_t selected = 0;
    for (const auto& block : family.blocks) {
        for (const auto& plane : block.planes) {
            for (std::size_t w = 0; w < plane.plus.size(); ++w) {
                // A selected bit goes to one mask only, whatever the density, so counting the
                // union below counts each selected bit once.
                EXPECT_EQ(plane.plus[w] & plane.minus[w], 0U);
                selected += std::popcount(plane.plus[w] | plane.minus[w]);
            }
        }
    }
    // All planes together hold 64 * 384 = 24576 bits, so about 6144 should be selected; the
    // tolerance of 0.03 allows roughly 737 either way. The seed is fixed, so the result does not
    // vary between runs.
    const double fraction = static_cast<double>(selected) / (64.0 * (192 + 3 * 64));
    EXPECT_NEAR(fraction, 0.25, 0.03);
}

TEST(HyperplaneFamily, DeterministicAndSeedSensitive) {
    const auto a = HyperplaneFamily::from_seed(counting_seed(), 1.0);
    EXPECT_EQ(a, HyperplaneFamily::from_seed(counting_seed(), 1.0));
    Seed32 other = counting_seed();
    // Changes the last seed byte from 31 to 30, a single bit, which must still reach the sub-seed
    // and the planes of all four blocks.
    other[31] ^= 1;
    const auto b = HyperplaneFamily::from_seed(other, 1.0);
    for (std::uint8_t k = 0; k < 4; ++k) {
        EXPECT_NE(block_sub_seed(counting_seed(), k), block_sub_seed(other, k)) << int(k);
        EXPECT_NE(a.blocks[k], b.blocks[k]) << int(k);
    }
}

TEST(HyperplaneFamily, ZeroInputProjectsToZero) {
    const auto family = HyperplaneFamily::from_seed(counting_seed(), 1.0);
    const std::array<BlockInput, 4> zeros = {BlockInput::from_words3(0, 0, 0), BlockInput{{0}},
                                             BlockInput{{0}}, BlockInput{{0}}};
    // With no input bits set, both overlaps are 0 for each plane, and a tie gives 0.
    EXPECT_EQ(family.fingerprint(zeros), Fingerprint256{});
}

TEST(HyperplaneFamily, DensityOutsideRangePanics) {
    // Both ends of the range are tried, 0 itself and a value just above 1. NaN is here because it
    // compares false with everything and would slip through a plain test for values outside the
    // range.
    const double bad[] = {0.0, -0.5, 1.0000001, 2.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    for (double d : bad) {
        try {
            (void)HyperplaneFamily::from_seed(counting_seed(), d);
            // Reached only if nothing was thrown; it records the failure and lets the remaining
            // densities run.
            ADD_FAILURE() << "density " << d << " accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "density must be in (0, 1]") << d;
        }
    }
    EXPECT_NO_THROW((void)HyperplaneFamily::from_seed(counting_seed(), 1.0));
    // Tiny but positive, so it is accepted; its threshold truncates to 0 and no bit is ever
    // selected.
    EXPECT_NO_THROW((void)HyperplaneFamily::from_seed(counting_seed(), 1e-300));
}

TEST(HyperplaneFamily, InputOfWrongLengthPanics) {
    const auto family = HyperplaneFamily::from_seed(counting_seed(), 1.0);
    auto inputs = sample_inputs();
    // Two words where block 0 has masks of three.
    inputs[0] = BlockInput{{1, 2}};
    try {
        (void)family.fingerprint(inputs);
        ADD_FAILURE() << "short input accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "input must match hyperplane mask length");
    }
}

TEST(HyperplaneBlock, ValidateReportsBrokenInvariants) {
    // Block 1 has 64-bit planes, so one mask word per plane is enough and clearing it leaves too
    // few.
    const auto good = HyperplaneFamily::from_seed(counting_seed(), 1.0).blocks[1];
    // Pairs one way of breaking a block with the message validate must give. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* message;
        void (*spoil)(HyperplaneBlock&);
    };
    const Case cases[] = {
        {"block index must be 0..3", [](HyperplaneBlock& b) { b.index = 4; }},
        {"hyperplane family requires exactly 64 planes", [](HyperplaneBlock& b) { b.planes.pop_back(); }},
        {"all planes must share input bit length", [](HyperplaneBlock& b) { b.planes[3].bit_length = 128; }},
        {"mask length must cover bit_length", [](HyperplaneBlock& b) { b.planes[5].minus.clear(); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one broken rule from hiding the next, since validate
        // stops at the first it finds.
        HyperplaneBlock b = good;
        c.spoil(b);
        try {
            b.validate();
            ADD_FAILURE() << c.message;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(BlockInput, Packers) {
    // The first argument takes the lowest bits, so the fields read right to left in the
    // hexadecimal value.
    EXPECT_EQ(BlockInput::pack_16_16_32(0x1234, 0xABCD, 0xDEADBEEF).words,
              (std::vector<std::uint64_t>{0xDEADBEEFABCD1234ULL}));
    // Only the low six bits of a..d are kept: 65 stores 1.
    EXPECT_EQ(BlockInput::pack_6_6_6_6_8_32(65, 0, 0, 0, 0, 0).words[0], 1U);
    EXPECT_EQ(BlockInput::pack_6_6_6_6_8_32(1, 2, 3, 63, 0xAB, 0x01020304).words[0],
              1ULL | (2ULL << 6) | (3ULL << 12) | (63ULL << 18) | (0xABULL << 24) |
                  (0x01020304ULL << 32));
    // The top byte 0xFF of the last argument does not fit in its 24 bits and disappears.
    EXPECT_EQ(BlockInput::pack_16_8_8_8_24(0xBEEF, 0x11, 0x22, 0x33, 0xFF445566).words[0],
              0x445566332211BEEFULL);
    EXPECT_EQ(BlockInput::from_words3(1, 2, 3).words, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(Fnv1a64, KnownValues) {
    EXPECT_EQ(fnv1a64(std::string_view{}), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64(std::string_view{"a"}), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64(std::string_view{"abc"}), 0xe71fa2190541574bULL);
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The byte overload must agree with the text overload on the same three bytes.
    EXPECT_EQ(fnv1a64(std::span<const std::uint8_t>(abc)), 0xe71fa2190541574bULL);
    // An empty second text gives 0 here, although hashing it alone gives the offset basis.
    EXPECT_EQ(fnv1a64_pair("abc", ""), (std::pair<std::uint64_t, std::uint64_t>{0xe71fa2190541574bULL, 0}));
    EXPECT_EQ(fnv1a64_pair("abc", "a"),
              (std::pair<std::uint64_t, std::uint64_t>{0xe71fa2190541574bULL, 0xaf63dc4c8601ec8cULL}));
}

TEST(BitHistogram256, CountsEachBit) {
    EXPECT_EQ(bit_histogram256({}), BitHistogram{});
    // Bit 0 is set in both values and bit 1 only in the second, as 3 is binary 11. The top bit of
    // word 3 is counter 64 * 3 + 63 = 255, set in both.
    const Bits256 values[] = {{1, 0, 0, 0x8000000000000000ULL}, {3, 0, 0, 0x8000000000000000ULL}};
    const auto h = bit_histogram256(values);
    EXPECT_EQ(h.count, 2U);
    EXPECT_EQ(h.counters[0], 2U);
    EXPECT_EQ(h.counters[1], 1U);
    EXPECT_EQ(h.counters[255], 2U);
    std::uint32_t total = 0;
    for (auto c : h.counters) {
        total += c;
    }
    // 2 + 1 + 2, so no other counter was touched.
    EXPECT_EQ(total, 5U);
}

}  // namespace
}  // namespace dezaradud_irodo
