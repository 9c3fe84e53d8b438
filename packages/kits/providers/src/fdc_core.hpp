#pragma once
// "fdc-v1": a text's vector is the weighted sum of fixed pseudo-random unit vectors of its FDC
// code and the code's ancestors (root weight 1, the i-th weight 1/i).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corpus_providers::detail {

inline constexpr std::size_t kFdcWidth = 256;
using FdcUnit = std::array<float, kFdcWidth>;

// The 256 values of a code string before normalisation.
FdcUnit fdc_raw_values(std::string_view code);

// Unit vectors by code string, computed once each: there are a few thousand codes at most.
class FdcUnitCache {
 public:
  const FdcUnit& unit(const std::string& code);

 private:
  std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<FdcUnit>, std::less<>> units_;
};

// The dense vector of a code's chain (ancestors from the root, then the code), or none.
std::optional<std::vector<float>> fdc_vector_of_chain(const std::vector<std::string>& chain, FdcUnitCache& cache);

}  // namespace corpus_providers::detail
