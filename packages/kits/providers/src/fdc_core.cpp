/*
 * Turns a chain of code strings into one vector of 256 floats. Each string is hashed to a start
 * value, expanded by a linear congruential generator and normalised once, in a cache that threads
 * can share. The chain's units are then summed with falling weights, and the sum is normalised
 * again.
 */
#include "fdc_core.hpp"

#include <cmath>
#include <mutex>

#include <DezaradudIrodo/simhash.hpp>
#include <DezaradudIrodo/splitmix.hpp>

#include "dense2048.hpp"

namespace corpus_providers::detail {

FdcUnit fdc_raw_values(std::string_view code) {
  std::uint64_t x = dezaradud_irodo::splitmix64_mix(dezaradud_irodo::fnv1a64(code) + dezaradud_irodo::kSplitMixGamma);
  FdcUnit out{};
  for (auto& v : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits fit a float exactly: x >> 40 of 8388608 gives 0.5 here and 0 in v, whose
    // range is [-1, 1).
    float f = static_cast<float>(x >> 40) * (1.0f / 16777216.0f);
    f = f * 2.0f;
    v = f - 1.0f;
  }
  return out;
}

const FdcUnit& FdcUnitCache::unit(const std::string& code) {
  {
    std::shared_lock lock(mutex_);
    auto it = units_.find(code);
    if (it != units_.end()) return *it->second;
  }
  // Computed outside the lock. Two threads may both do it, but the values depend only on the code
  // and try_emplace keeps the first.
  auto values = std::make_unique<FdcUnit>(fdc_raw_values(code));
  normalize_reciprocal_positive(*values);
  std::unique_lock lock(mutex_);
  auto [it, inserted] = units_.try_emplace(code, std::move(values));
  return *it->second;  // entries are never removed, so the reference stays valid
}

std::optional<std::vector<float>> fdc_vector_of_chain(const std::vector<std::string>& chain, FdcUnitCache& cache) {
  std::vector<float> acc(kFdcWidth, 0.0f);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const float weight = 1.0f / static_cast<float>(i + 1);
    const auto& unit = cache.unit(chain[i]);
    for (std::size_t k = 0; k < kFdcWidth; ++k) acc[k] += unit[k] * weight;
  }
  normalize_reciprocal_positive(acc);
  float s = 0.0f;
  for (float x : acc) s += x * x;
  // The negated test rejects NaN as well as zero, so an empty chain ends here.
  if (!(s > 0.0f)) return std::nullopt;
  return acc;
}

}  // namespace corpus_providers::detail
