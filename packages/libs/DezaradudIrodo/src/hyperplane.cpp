/*
 * Grows four blocks of 64 random sign planes from a 32-byte seed and projects inputs through them.
 * from_seed calls build_block for each block; that derives a sub-seed with block_sub_seed, starts
 * one SplitMix64 stream from it, draws the plus and minus masks bit by bit and validates the
 * result. fingerprint then passes input i through block i with simhash_project. The stream is
 * consumed in order, so changing the number or order of draws changes the later planes and with
 * them the fingerprints.
 */
#include "DezaradudIrodo/hyperplane.hpp"

#include <cmath>
#include <stdexcept>

#include "DezaradudIrodo/simhash.hpp"
#include "DezaradudIrodo/splitmix.hpp"

namespace dezaradud_irodo {

namespace {

constexpr std::uint32_t kBlock0Bits = 192;
constexpr std::uint32_t kOtherBlockBits = 64;

// d x 2^64 truncated, saturating at 2^64 - 1 (d is already known to lie in (0, 1]).
std::uint64_t density_threshold(double density) {
    const double scaled = density * 18446744073709551616.0;  // 2^64, exact in a double
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so density 1 saturates
    // here; 0.5 gives 2^63.
    if (!(scaled < 18446744073709551616.0)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(scaled);
}

}  // namespace

std::array<std::uint64_t, 4> block_sub_seed(const Seed32& seed, std::uint8_t k) {
    // The whole seed feeds every block, so one changed seed byte moves all four blocks.
    std::array<std::uint8_t, 33> bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        bytes[i] = seed[i];
    }
    // The block number is the 33rd hashed byte, which gives each block its own stream from the
    // same seed.
    bytes[32] = k;
    SplitMix64 stream(fnv1a64(std::span<const std::uint8_t>(bytes)));
    std::array<std::uint64_t, 4> out{};
    for (auto& word : out) {
        // Writing the output little-endian and reading it back little-endian is the identity.
        word = stream.next();
    }
    return out;
}

HyperplaneBlock build_block(const Seed32& seed, std::uint8_t k, double density) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(density > 0.0 && density <= 1.0)) {
        throw std::logic_error("density must be in (0, 1]");
    }
    const auto s = block_sub_seed(seed, k);
    SplitMix64 gen(s[0] ^ (s[1] + kSplitMixGamma) ^ (s[2] + kSplitMixGamma) ^
                   (s[3] + kSplitMixGamma));
    const std::uint32_t bit_length = k == 0 ? kBlock0Bits : kOtherBlockBits;
    const std::size_t words = bit_length / 64;
    const bool dense = density == 1.0;
    const std::uint64_t threshold = density_threshold(density);

    HyperplaneBlock block;
    block.index = k;
    block.bit_length = bit_length;
    block.planes.resize(kPlanesPerBlock);
    for (Plane& plane : block.planes) {
        plane.bit_length = bit_length;
        plane.plus.assign(words, 0);
        plane.minus.assign(words, 0);
        for (std::uint32_t bit = 0; bit < bit_length; ++bit) {
            // Each bit costs a selection draw, and a selected bit a second draw for its sign.
            // Density 1 discards the first output but still advances the stream; comparing instead
            // would drop a bit whose draw equals the saturated threshold, 2^64 - 1.
            if (dense) {
                gen.skip();
            } else if (gen.next() >= threshold) {
                continue;
            }
            // Signs are random bits; set one mask or the other without a branch.
            const std::uint64_t sign = gen.next() & 1U;
            // Bit 70 lands in word 1, bit 6; sign 1 sets it in plus, sign 0 in minus, so the two
            // masks never overlap.
            plane.plus[bit / 64] |= sign << (bit % 64);
            plane.minus[bit / 64] |= (sign ^ 1U) << (bit % 64);
        }
    }
    block.validate();
    return block;
}

void HyperplaneBlock::validate() const {
    if (index > 3) {
        throw std::logic_error("block index must be 0..3");
    }
    if (planes.size() != kPlanesPerBlock) {
        throw std::logic_error("hyperplane family requires exactly 64 planes");
    }
    // Rounds up to whole words: 64 bits need 1 word, 65 need 2. Longer masks pass here, but
    // simhash_project wants the exact word count.
    const std::size_t needed = (static_cast<std::size_t>(bit_length) + 63) / 64;
    for (const Plane& plane : planes) {
        if (plane.bit_length != bit_length) {
            throw std::logic_error("all planes must share input bit length");
        }
        if (plane.plus.size() < needed || plane.minus.size() < needed) {
            throw std::logic_error("mask length must cover bit_length");
        }
    }
}

HyperplaneFamily HyperplaneFamily::from_seed(const Seed32& seed, double density) {
    if (!(density > 0.0 && density <= 1.0)) {
        throw std::logic_error("density must be in (0, 1]");
    }
    HyperplaneFamily family;
    for (std::uint8_t k = 0; k < 4; ++k) {
        family.blocks[k] = build_block(seed, k, density);
    }
    return family;
}

Fingerprint256 HyperplaneFamily::fingerprint(const std::array<BlockInput, 4>& inputs) const {
    return Fingerprint256{
        simhash_project(inputs[0].words, blocks[0]),
        simhash_project(inputs[1].words, blocks[1]),
        simhash_project(inputs[2].words, blocks[2]),
        simhash_project(inputs[3].words, blocks[3]),
    };
}

BlockInput BlockInput::from_words3(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2) {
    return BlockInput{{w0, w1, w2}};
}

BlockInput BlockInput::pack_16_16_32(std::uint16_t a, std::uint16_t b, std::uint32_t c) {
    return BlockInput{{std::uint64_t{a} | (std::uint64_t{b} << 16) | (std::uint64_t{c} << 32)}};
}

BlockInput BlockInput::pack_6_6_6_6_8_32(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                         std::uint8_t d, std::uint8_t e, std::uint32_t f) {
    // The mask keeps an oversized value from spilling into its neighbour; the four fields fill
    // bits 0 to 23.
    const auto six = [](std::uint8_t v) { return std::uint64_t{v} & 0x3FU; };
    return BlockInput{{six(a) | (six(b) << 6) | (six(c) << 12) | (six(d) << 18) |
                       (std::uint64_t{e} << 24) | (std::uint64_t{f} << 32)}};
}

BlockInput BlockInput::pack_16_8_8_8_24(std::uint16_t a, std::uint8_t b, std::uint8_t c,
                                        std::uint8_t d, std::uint32_t e) {
    // The first four fields take 40 bits, leaving 24 for e, whose top byte is dropped.
    return BlockInput{{std::uint64_t{a} | (std::uint64_t{b} << 16) | (std::uint64_t{c} << 24) |
                       (std::uint64_t{d} << 32) | ((std::uint64_t{e} & 0xFFFFFFU) << 40)}};
}

}  // namespace dezaradud_irodo
