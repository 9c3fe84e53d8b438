#pragma once
// Random indexing: each token's context vector is the sum of the index vectors of the tokens
// within four positions of it; a text is the normalised sum of its tokens' context vectors.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorpusProviders/basis_codec.hpp"
#include "dense2048.hpp"
#include "encoded.hpp"

namespace corpus_providers::detail {

inline constexpr std::uint64_t kRandomIndexingSeed = 0x52495f56315f4d58ull;

struct RandomIndexingState {
  std::string id = "random-indexing-v1";
  std::string version = "1.0.0";
  std::uint64_t seed = kRandomIndexingSeed;
  std::unordered_map<std::string, SparseVec> context;

  void observe(std::string_view text);
  // No vector for an empty text, a text without tokens, or one none of whose tokens is known.
  Encoded encode_text(std::string_view text) const;

  Blob encode(std::string_view magic4) const;
  // Reads magic, prefix, seed and the vector map into a new state. A context vector of another
  // width than 2048 is refused: the encoder adds element by element over 2048 positions.
  // Failures are the codec error's display text, or the shape that was refused.
  static std::expected<RandomIndexingState, std::string> decode(std::span<const std::uint8_t> blob,
                                                                std::string_view magic4);
};

}  // namespace corpus_providers::detail
