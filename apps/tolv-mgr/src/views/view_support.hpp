#pragma once
// Small pieces shared by the views' sources.
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>

#include <DovizidirizOdi/error.hpp>

#include "manager/settings.hpp"

namespace tolv_mgr {

// The start value of a running maximum over times: any finite time replaces it.
inline constexpr double kLowestFinite = std::numeric_limits<double>::lowest();

// A float truncated towards zero into the signed 64-bit range; not-a-number gives 0.
inline std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

inline std::unexpected<ResidentError> storage_failure(const dovizidiriz_odi::StorageError& e) {
  return std::unexpected(ResidentError::from_storage(e));
}

}  // namespace tolv_mgr
