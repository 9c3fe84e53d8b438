#pragma once
// Sums of values read from a snapshot. Sizes and edge counts come from another process and may
// be anything a signed 64-bit number holds, so their sums saturate instead of overflowing.
#include <cstdint>
#include <limits>

namespace tolv_mgr {

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

inline std::int64_t clamp_to_i64(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace tolv_mgr
