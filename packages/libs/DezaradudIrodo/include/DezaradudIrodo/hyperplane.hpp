#pragma once
// Deterministic sparse sign-plane families and the 256-bit fingerprint they project to.
// Every step of generation is fixed so that two builds given the same seed and density
// produce the same planes bit for bit.

#include <array>
#include <cstdint>
#include <vector>

#include "DezaradudIrodo/fingerprint.hpp"

namespace dezaradud_irodo {

using Seed32 = std::array<std::uint8_t, 32>;

// One sign plane: input bit j (bit j % 64 of word j / 64) counts +1 when it is in `plus`,
// -1 when in `minus`, and not at all when in neither (density below 1).
struct Plane {
    std::vector<std::uint64_t> plus;
    std::vector<std::uint64_t> minus;
    std::uint32_t bit_length = 0;

    friend bool operator==(const Plane&, const Plane&) = default;
};

inline constexpr std::size_t kPlanesPerBlock = 64;

struct HyperplaneBlock {
    std::uint8_t index = 0;
    std::uint32_t bit_length = 0;
    std::vector<Plane> planes;

    // Panics (std::logic_error) with the first broken invariant: "block index must be 0..3",
    // "hyperplane family requires exactly 64 planes", "all planes must share input bit
    // length", "mask length must cover bit_length".
    void validate() const;

    friend bool operator==(const HyperplaneBlock&, const HyperplaneBlock&) = default;
};

// The words one block projects.
struct BlockInput {
    std::vector<std::uint64_t> words;

    // A 192-bit input (block 0).
    [[nodiscard]] static BlockInput from_words3(std::uint64_t w0, std::uint64_t w1,
                                                std::uint64_t w2);
    // a in bits 0-15, b in 16-31, c in 32-63.
    [[nodiscard]] static BlockInput pack_16_16_32(std::uint16_t a, std::uint16_t b,
                                                  std::uint32_t c);
    // a, b, c, d (low six bits each) in bits 0-5, 6-11, 12-17, 18-23; e in 24-31; f in 32-63.
    [[nodiscard]] static BlockInput pack_6_6_6_6_8_32(std::uint8_t a, std::uint8_t b,
                                                      std::uint8_t c, std::uint8_t d,
                                                      std::uint8_t e, std::uint32_t f);
    // a in 0-15, b in 16-23, c in 24-31, d in 32-39, the low 24 bits of e in 40-63.
    [[nodiscard]] static BlockInput pack_16_8_8_8_24(std::uint16_t a, std::uint8_t b,
                                                     std::uint8_t c, std::uint8_t d,
                                                     std::uint32_t e);

    friend bool operator==(const BlockInput&, const BlockInput&) = default;
};

// Four blocks: block 0 over 192 input bits, blocks 1 to 3 over 64 bits each.
struct HyperplaneFamily {
    std::array<HyperplaneBlock, 4> blocks;

    // Panics (std::logic_error) with "density must be in (0, 1]" unless 0 < density <= 1.
    [[nodiscard]] static HyperplaneFamily from_seed(const Seed32& seed, double density);

    // Block k of the result is input k projected through block k.
    [[nodiscard]] Fingerprint256 fingerprint(const std::array<BlockInput, 4>& inputs) const;

    friend bool operator==(const HyperplaneFamily&, const HyperplaneFamily&) = default;
};

// The four words a block's generator is seeded from (exposed for test vectors).
[[nodiscard]] std::array<std::uint64_t, 4> block_sub_seed(const Seed32& seed, std::uint8_t k);

// Builds one block from its own sub-seed with bit length 192 (k = 0) or 64.
[[nodiscard]] HyperplaneBlock build_block(const Seed32& seed, std::uint8_t k, double density);

}  // namespace dezaradud_irodo
