#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dezaradud_irodo {

// A 256-bit locality-sensitive fingerprint: four 64-bit blocks, block0 first.
struct Fingerprint256 {
    std::uint64_t block0 = 0;
    std::uint64_t block1 = 0;
    std::uint64_t block2 = 0;
    std::uint64_t block3 = 0;

    // Equality block by block; ordering by block0, then block1, block2, block3 (unsigned).
    friend constexpr bool operator==(const Fingerprint256&, const Fingerprint256&) = default;
    friend constexpr std::strong_ordering operator<=>(const Fingerprint256&,
                                                      const Fingerprint256&) = default;

    // The 32-byte form: the four blocks in order, each little-endian.
    [[nodiscard]] constexpr std::array<std::uint8_t, 32> to_bytes() const noexcept {
        std::array<std::uint8_t, 32> out{};
        const std::uint64_t blocks[4] = {block0, block1, block2, block3};
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t b = 0; b < 8; ++b) {
                out[8 * k + b] = static_cast<std::uint8_t>(blocks[k] >> (8 * b));
            }
        }
        return out;
    }

    // Inverse of to_bytes; none unless the input is exactly 32 bytes long.
    [[nodiscard]] static constexpr std::optional<Fingerprint256> from_slice(
        std::span<const std::uint8_t> bytes) noexcept {
        if (bytes.size() != 32) {
            return std::nullopt;
        }
        std::uint64_t blocks[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t b = 0; b < 8; ++b) {
                blocks[k] |= static_cast<std::uint64_t>(bytes[8 * k + b]) << (8 * b);
            }
        }
        return Fingerprint256{blocks[0], blocks[1], blocks[2], blocks[3]};
    }

    // The four blocks as words, block0 first.
    [[nodiscard]] constexpr std::array<std::uint64_t, 4> words() const noexcept {
        return {block0, block1, block2, block3};
    }

    // "Fingerprint256 { block0: 1, block1: 2, block2: 3, block3: 4 }"
    [[nodiscard]] std::string debug_text() const;
};

}  // namespace dezaradud_irodo
