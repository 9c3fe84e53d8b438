#pragma once
// SplitMix64: the one seeded stream behind every deterministic draw of the substrate
// (plane generation, float SimHash planes, NMF starting factors).

#include <cstdint>

namespace dezaradud_irodo {

inline constexpr std::uint64_t kSplitMixGamma = 0x9e3779b97f4a7c15ULL;

// The output mix applied to an already advanced state; all arithmetic wraps.
[[nodiscard]] constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct SplitMix64 {
    std::uint64_t state = 0;

    constexpr explicit SplitMix64(std::uint64_t seed) noexcept : state(seed) {}

    constexpr std::uint64_t next() noexcept {
        state += kSplitMixGamma;
        return splitmix64_mix(state);
    }
    // Advances exactly as next() would, without computing the output.
    constexpr void skip() noexcept { state += kSplitMixGamma; }
};

}  // namespace dezaradud_irodo
