/*
 * Checks the fingerprint's byte form, its ordering and its debug text. The byte test goes both
 * ways, through to_bytes and back through from_slice, which yields no value for a wrong length.
 */
#include <DezaradudIrodo/fingerprint.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace dezaradud_irodo {
namespace {

TEST(Fingerprint256, BytesAreBlocksInOrderLittleEndian) {
    // Byte i of the output must be i + 1: the lowest byte of block0 is 0x01 and comes first, the
    // highest of block3 is 0x20 and comes last.
    const Fingerprint256 fp{0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL, 0x1817161514131211ULL,
                            0x201F1E1D1C1B1A19ULL};
    const auto bytes = fp.to_bytes();
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(bytes[i], i + 1) << "byte " << i;
    }
    const auto back = Fingerprint256::from_slice(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, fp);
}

TEST(Fingerprint256, FromSliceRefusesOtherLengths) {
    // Empty, one byte short and one byte long.
    const std::vector<std::uint8_t> lengths_to_try[] = {{}, std::vector<std::uint8_t>(31, 1),
                                                        std::vector<std::uint8_t>(33, 1)};
    for (const auto& bytes : lengths_to_try) {
        EXPECT_FALSE(Fingerprint256::from_slice(bytes).has_value()) << "length " << bytes.size();
    }
    EXPECT_TRUE(Fingerprint256::from_slice(std::vector<std::uint8_t>(32, 0xFF)).has_value());
}

TEST(Fingerprint256, OrdersByBlocksUnsigned) {
    const Fingerprint256 small{1, 0xFFFFFFFFFFFFFFFFULL, 0, 0};
    // Read as a signed number, this block0 would be -1 and sort below 1.
    const Fingerprint256 big{0xFFFFFFFFFFFFFFFFULL, 0, 0, 0};
    EXPECT_LT(small, big);  // block0 decides, compared unsigned
    EXPECT_LT((Fingerprint256{1, 2, 3, 4}), (Fingerprint256{1, 2, 3, 5}));
    EXPECT_EQ((Fingerprint256{1, 2, 3, 4}), (Fingerprint256{1, 2, 3, 4}));
    EXPECT_NE((Fingerprint256{1, 2, 3, 4}), (Fingerprint256{1, 2, 4, 4}));
}

TEST(Fingerprint256, DebugText) {
    EXPECT_EQ((Fingerprint256{1, 2, 3, 18446744073709551615ULL}).debug_text(),
              "Fingerprint256 { block0: 1, block1: 2, block2: 3, block3: 18446744073709551615 }");
}

}  // namespace
}  // namespace dezaradud_irodo
