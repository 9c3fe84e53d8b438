/*
 * Checks the scalar kernel's bit operations, searches, batch calls and projections, then how a
 * backend is selected and reported. Small hand-made signatures give results that can be worked out
 * on paper, while the projection tests compare against library functions or a plain reference
 * loop. Batch calls write into caller-owned buffers, so the tests cover both spare and missing
 * room. The last test swaps the process-wide metrics sink and must put the earlier one back.
 */
#include <RaravuvudirLib/global.hpp>
#include <RaravuvudirLibTesting/capturing_sink.hpp>
#include <DezaradudIrodo/splitmix.hpp>
#include <RurerivezOvidov/kernel.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace rurerivez_ovidov {
namespace {

// Shared by the tests below; being const, it can only be used through const methods.
const ScalarKernel kScalar;

// Word a holds bits 0 to 63 and d holds bits 192 to 255; words left out are zero.
Signature sig(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0) {
    return {a, b, c, d};
}

TEST(ScalarKernel, PopcountHammingOrFold) {
    EXPECT_EQ(kScalar.backend_id(), 0U);
    EXPECT_EQ(kScalar.popcount(0), 0U);
    EXPECT_EQ(kScalar.popcount(~0ULL), 64U);
    const Signature s = sig(0x123456789ABCDEF0ULL, 1, 0xFFFF, 0x8000000000000000ULL);
    const Signature complement = {~s[0], ~s[1], ~s[2], ~s[3]};
    EXPECT_EQ(kScalar.hamming(s, s), 0U);
    EXPECT_EQ(kScalar.hamming(s, complement), 256U);
    // Word 0 contributes two bits (1 ^ 2 = 3) and word 3 one more.
    EXPECT_EQ(kScalar.hamming(sig(1), sig(2, 0, 0, 1)), 3U);
    EXPECT_EQ(kScalar.or_fold({}), Signature{});
    const Signature list[] = {sig(1, 0, 4), sig(2, 8), sig(1, 0, 0, 16)};
    EXPECT_EQ(kScalar.or_fold(list), sig(3, 8, 4, 16));
}

TEST(ScalarKernel, TopKHamming) {
    const Signature q = sig(0);
    // Distances from the zero query are simply the set bits: 8, 1, 2, 1, 4 for indexes 0 to 4.
    const Signature cands[] = {sig(0xFF), sig(1), sig(3), sig(2), sig(0xF)};
    struct Case {
        const char* name;
        std::size_t k;
        std::vector<TopKEntry> expected;
    };
    // Expected entries are {index, distance}, nearest first and lower index first on a tie.
    // Indexes 1 and 3 tie at distance 1, so k = 1 must keep index 1. A k above the candidate count
    // returns all five, without padding.
    const Case cases[] = {
        {"k zero", 0, {}},
        {"k one keeps lower index of a tie", 1, {{1, 1}}},
        {"k two", 2, {{1, 1}, {3, 1}}},
        {"k three", 3, {{1, 1}, {3, 1}, {2, 2}}},
        {"k above count", 9, {{1, 1}, {3, 1}, {2, 2}, {4, 4}, {0, 8}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kScalar.top_k_hamming(q, cands, c.k), c.expected) << c.name;
    }
    EXPECT_TRUE(kScalar.top_k_hamming(q, {}, 3).empty());
}

TEST(ScalarKernel, BatchOperationsLeaveExtraOutputsAlone) {
    const Signature q = sig(0);
    const Signature cands[] = {sig(1), sig(3)};
    // Two slots more than there are candidates; the 99 filler shows whether they were written.
    std::vector<std::uint32_t> out(4, 99);
    kScalar.batch_hamming(q, cands, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 99, 99}));
    std::vector<std::uint32_t> too_short(1);
    // An output shorter than the input is refused with an exception rather than filled partway.
    EXPECT_THROW(kScalar.batch_hamming(q, cands, too_short), std::logic_error);

    // The empty list in the middle must still produce its own zero result, so that later results
    // stay lined up with their lists.
    const std::vector<Signature> lists[] = {{sig(1), sig(2)}, {}, {sig(0, 0, 0, 5)}};
    std::vector<Signature> folded(4, sig(7, 7, 7, 7));
    kScalar.batch_or_fold(lists, folded);
    EXPECT_EQ(folded[0], sig(3));
    EXPECT_EQ(folded[1], Signature{});
    EXPECT_EQ(folded[2], sig(0, 0, 0, 5));
    EXPECT_EQ(folded[3], sig(7, 7, 7, 7));
    std::vector<Signature> folded_short(2);
    EXPECT_THROW(kScalar.batch_or_fold(lists, folded_short), std::logic_error);

    std::vector<BitHistogram> hists(4);
    // A marker in the spare histogram, which the batch call must not reset.
    hists[3].count = 42;
    kScalar.batch_bit_histogram(lists, hists);
    EXPECT_EQ(hists[0].count, 2U);
    EXPECT_EQ(hists[0].counters[0], 1U);
    EXPECT_EQ(hists[0].counters[1], 1U);
    EXPECT_EQ(hists[1], BitHistogram{});
    // The value 5 in word 3 sets bits 0 and 2 of that word, which are counters 3 * 64 = 192 and
    // 194.
    EXPECT_EQ(hists[2].counters[192], 1U);
    EXPECT_EQ(hists[2].counters[194], 1U);
    EXPECT_EQ(hists[3].count, 42U);
    EXPECT_EQ(kScalar.bit_histogram(lists[0]), dezaradud_irodo::bit_histogram256(lists[0]));
}

TEST(ScalarKernel, SimhashProjectMatchesFamily) {
    dezaradud_irodo::Seed32 seed{};
    seed[0] = 9;
    const auto family = dezaradud_irodo::HyperplaneFamily::from_seed(seed, 1.0);
    const std::vector<std::uint64_t> inputs[] = {{0x1234}, {0}, {~0ULL}};
    std::vector<std::uint64_t> out(4, 5);
    kScalar.batch_simhash_project(inputs, family.blocks[2], out);
    for (std::size_t i = 0; i < 3; ++i) {
        // The batch result must match both the free function and the single-input method, so the
        // three paths cannot drift apart.
        EXPECT_EQ(out[i], dezaradud_irodo::simhash_project(inputs[i], family.blocks[2]));
        EXPECT_EQ(out[i], kScalar.simhash_project(inputs[i], family.blocks[2]));
    }
    EXPECT_EQ(out[1], 0U);
    EXPECT_EQ(out[3], 5U);
    const std::uint64_t three[] = {1, 2, 3};
    // Three input words do not fit this block, and the mismatch must throw.
    EXPECT_THROW((void)kScalar.simhash_project(three, family.blocks[1]), std::logic_error);
}

// Builds 256 planes of dim bits each, packed without gaps: 256 * dim / 64 = 4 * dim words, all
// holding the same pattern.
FloatSimHashPlanes planes_with(std::size_t dim, std::uint64_t pattern) {
    FloatSimHashPlanes p;
    p.dim = dim;
    p.bits.assign(4 * dim, pattern);
    return p;
}

TEST(ScalarKernel, FloatSignBits) {
    // All bits set: every plane sums +v, so the signature is all ones for a positive sum.
    const float pos[] = {1.0f, 2.0f};
    EXPECT_EQ(kScalar.float_simhash_sign_bits(pos, planes_with(2, ~0ULL)),
              (Signature{~0ULL, ~0ULL, ~0ULL, ~0ULL}));
    // A clear bit subtracts the element, so every plane sums to -3 and no output bit is set.
    EXPECT_EQ(kScalar.float_simhash_sign_bits(pos, planes_with(2, 0)), Signature{});
    const float zeros[] = {0.0f, 0.0f};
    // The test is strictly greater than zero, so a zero sum gives a 0 bit. The NaN case below
    // lands there too, since comparing NaN is false.
    EXPECT_EQ(kScalar.float_simhash_sign_bits(zeros, planes_with(2, ~0ULL)), Signature{});
    const float nan[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(kScalar.float_simhash_sign_bits(nan, planes_with(2, ~0ULL)), Signature{});
    // Empty vector: all zero, no checks at all.
    EXPECT_EQ(kScalar.float_simhash_sign_bits({}, FloatSimHashPlanes{}), Signature{});
    EXPECT_EQ(kScalar.float_simhash_sign_bits({}, planes_with(7, 1)), Signature{});

    // Alternating bits with dim 1: plane i's only bit is bit i of the pattern.
    const float one[] = {0.5f};
    const auto alt = kScalar.float_simhash_sign_bits(one, planes_with(1, 0xAAAAAAAAAAAAAAAAULL));
    EXPECT_EQ(alt, (Signature{0xAAAAAAAAAAAAAAAAULL, 0xAAAAAAAAAAAAAAAAULL, 0xAAAAAAAAAAAAAAAAULL,
                              0xAAAAAAAAAAAAAAAAULL}));
}

TEST(ScalarKernel, FloatSignBitsSumEachPlaneInElementOrder) {
    // Values of very different magnitudes, so that a sum taken in another order rounds
    // differently and can change a sign: each plane must add its terms first to last.
    const auto plane_by_plane = [](std::span<const float> v, const FloatSimHashPlanes& planes) {
        Signature out{};
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < 256; ++i) {
            float total = 0.0f;
            for (std::size_t j = 0; j < n; ++j) {
                // Planes are not aligned to words. With n = 3, plane 21 starts at bit 63 and
                // continues in the next word.
                const std::size_t k = i * n + j;
                const bool set = (planes.bits[k >> 6] >> (k & 63)) & 1U;
                total = total + (set ? v[j] : -v[j]);
            }
            if (total > 0.0f) {
                out[i >> 6] |= std::uint64_t{1} << (i & 63);
            }
        }
        return out;
    };
    // The fixed seed makes every run see the same planes and vectors.
    dezaradud_irodo::SplitMix64 rng(77);
    // Widths 3, 7 and 100 make planes straddle word boundaries; 64 and 2048 fill whole words.
    for (const std::size_t dim : {1U, 3U, 7U, 64U, 100U, 2048U}) {
        SCOPED_TRACE(dim);
        FloatSimHashPlanes planes;
        planes.dim = dim;
        planes.bits.resize(4 * dim);
        for (auto& w : planes.bits) {
            w = rng.next();
        }
        std::vector<float> v(dim);
        for (std::size_t j = 0; j < dim; ++j) {
            // The top 24 bits divided by 2^24 convert to float exactly, giving a value from 0 up
            // to but not including 1.
            const float unit = static_cast<float>(rng.next() >> 40) / 16777216.0f;
            // Shifting by 0.5 gives both signs. Near 4e7 neighbouring floats are 4 apart, so the
            // small terms vanish or survive depending on when they are added.
            v[j] = (j % 3 == 0 ? 1e8f : j % 3 == 1 ? 1.0f : 1e-8f) * (unit - 0.5f);
        }
        EXPECT_EQ(kScalar.float_simhash_sign_bits(v, planes), plane_by_plane(v, planes));
    }
}

TEST(ScalarKernel, FloatSignBitsRefusesMismatchedPlanes) {
    const float v[] = {1.0f, 2.0f, 3.0f};
    try {
        (void)kScalar.float_simhash_sign_bits(v, planes_with(2, 0));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "FloatSimHashPlanes::dim (2) must equal vector.len() (3)");
    }
    FloatSimHashPlanes shortp = planes_with(3, 0);
    // Three elements need 4 * 3 = 12 words; dropping one leaves dim correct and only the length
    // wrong.
    shortp.bits.resize(11);
    try {
        (void)kScalar.float_simhash_sign_bits(v, shortp);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "FloatSimHashPlanes::sign_bits too short: need 12 words, got 11");
    }
}

using raravuvudir_lib::test_support::CapturingSink;

TEST(SelectKernelBackend, EmitsOnlyWhenEnabled) {
    auto sink = std::make_shared<CapturingSink>();
    // The returned sink is kept so it can be reinstalled once the calls under test are done.
    auto previous = raravuvudir_lib::install_sink(sink, false);
    EXPECT_EQ(select_kernel_backend().backend_id(), 0U);
    EXPECT_TRUE(sink->samples.empty());

    raravuvudir_lib::install_sink(sink, true);
    const Kernel& k = select_kernel_backend();
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // otherwise leave the capturing sink installed.
    raravuvudir_lib::install_sink(previous, false);
    EXPECT_EQ(k.backend_id(), 0U);
    ASSERT_EQ(sink->samples.size(), 1U);
    const auto& s = sink->samples[0];
    EXPECT_EQ(s.name, "substrate.kernel.backend_selected");
    EXPECT_EQ(s.value, 1.0);
    EXPECT_EQ(s.tags.at("backend"), "scalar");
#if defined(__x86_64__)
    EXPECT_EQ(s.tags.at("arch"), "x86_64");
#endif
    // Together with the lookups above, this rules out extra tags: backend and arch are the whole
    // set.
    EXPECT_EQ(s.tags.size(), 2U);
    EXPECT_GT(s.timestamp, 1.6e9);
    // Comparing addresses shows that repeated calls return the same kernel object.
    EXPECT_EQ(&process_kernel(), &process_kernel());
}

}  // namespace
}  // namespace rurerivez_ovidov
