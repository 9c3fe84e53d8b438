#pragma once
#include <cstddef>
#include <optional>
#include <vector>

namespace corpus_providers::detail {

// What encoding one text found: its dense vector (none when it has none), how many tokens the
// text has and how many of them the model knows. The no-match error needs all three.
struct Encoded {
  std::optional<std::vector<float>> vector;
  std::size_t tokens = 0;
  std::size_t matched = 0;
};

}  // namespace corpus_providers::detail
