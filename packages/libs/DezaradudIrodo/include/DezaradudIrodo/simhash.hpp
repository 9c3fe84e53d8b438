#pragma once
// FNV-1a 64, sign-plane projection and the per-bit histogram over 256-bit values.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace dezaradud_irodo {

struct HyperplaneBlock;

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a 64 over the bytes; the empty string gives the offset basis.
[[nodiscard]] constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t h = kFnvOffsetBasis;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= kFnvPrime;
    }
    return h;
}

[[nodiscard]] constexpr std::uint64_t fnv1a64(std::string_view text) noexcept {
    std::uint64_t h = kFnvOffsetBasis;
    for (char c : text) {
        h ^= static_cast<std::uint8_t>(c);
        h *= kFnvPrime;
    }
    return h;
}

// (fnv1a64(a), fnv1a64(b) or 0 when b is empty): an absent second text hashes to 0,
// not to the offset basis, so "no QID" stays distinguishable from any real hash.
[[nodiscard]] constexpr std::pair<std::uint64_t, std::uint64_t> fnv1a64_pair(
    std::string_view a, std::string_view b) noexcept {
    return {fnv1a64(a), b.empty() ? 0 : fnv1a64(b)};
}

[[nodiscard]] constexpr std::pair<std::uint64_t, std::uint64_t> fnv1a64_pair(
    std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return {fnv1a64(a), b.empty() ? 0 : fnv1a64(b)};
}

// A 256-bit value as four words; bit j of word k is bit 64k + j.
using Bits256 = std::array<std::uint64_t, 4>;

// 256 counters (counter 64k + j counts bit j of word k) and the number of values seen.
struct BitHistogram {
    std::array<std::uint32_t, 256> counters{};
    std::uint32_t count = 0;

    friend bool operator==(const BitHistogram&, const BitHistogram&) = default;
};

// Counts each set bit over the values. More than 2^32 - 1 values would overflow the
// 32-bit counters; that is refused (std::length_error) rather than wrapped.
[[nodiscard]] BitHistogram bit_histogram256(std::span<const Bits256> values);

// 64 sign bits of `input` through the block's planes: bit i is set when the input has
// more bits in common with plane i's plus mask than with its minus mask (ties give 0).
// Panics (std::logic_error) with "input must match hyperplane mask length" when the
// input's word count differs from the masks', and when the block does not hold 64 planes.
[[nodiscard]] std::uint64_t simhash_project(std::span<const std::uint64_t> input,
                                            const HyperplaneBlock& block);

}  // namespace dezaradud_irodo
