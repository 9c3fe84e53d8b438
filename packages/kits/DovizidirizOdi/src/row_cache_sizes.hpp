#pragma once
// What the row cache charges a row against its byte budget, and which rows it may hold.
#include <cstdint>

#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {

// The size estimate a cached row is charged against the byte budget: 64, plus per column
// its name's length, 8 and the value's size.
std::uint64_t cached_value_size(const Value& value) noexcept;
std::uint64_t cached_row_size(const Row& row) noexcept;

// Whether a row may be cached under the sensitivity ceiling: a row without a "provenance"
// column passes; otherwise provenance must be Int or Bitmap and its sensitivity field
// (bits 30..35: 0, 16 or 32 for levels 0, 1 and 2) must name a level within the ceiling.
bool cache_admits(const Row& row, std::int32_t max_sensitivity) noexcept;

}  // namespace dovizidiriz_odi
