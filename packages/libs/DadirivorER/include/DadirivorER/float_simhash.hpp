#pragma once
// Float SimHash: a 256-bit code of a float vector whose bits are the signs of its
// projections onto 256 seeded +1/-1 planes, so vectors pointing alike get close codes.

#include <array>
#include <cstdint>
#include <span>

#include <RurerivezOvidov/kernel.hpp>

namespace dadirivor_er {

using FloatSimHashPlanes = rurerivez_ovidov::FloatSimHashPlanes;

// The 256 planes for vectors of `dim` components from a SplitMix64 stream started at
// `seed`, one draw per plane bit, plane after plane (its lowest bit decides the sign).
[[nodiscard]] FloatSimHashPlanes build_float_simhash_planes(std::uint64_t seed, std::size_t dim);

// The code of `vector`: bit i (byte i / 8, bit i % 8) is set when the projection onto
// plane i is greater than zero. An empty vector gives 32 zero bytes.
[[nodiscard]] std::array<std::uint8_t, 32> simhash_f32(std::span<const float> vector,
                                                       std::uint64_t seed);

}  // namespace dadirivor_er
