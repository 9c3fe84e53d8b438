#pragma once
// The two built-in embedders: "corpus-deterministic-v1" and the hashed-token presets.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorpusKit/embedding.hpp"
#include "DezaradudIrodo/simhash.hpp"

namespace corpus_kit {

// FNV-1a 64's offset basis: the hash of no bytes.
inline constexpr std::uint64_t kFnvOffset = dezaradud_irodo::kFnvOffsetBasis;
// The seed "corpus-deterministic-v1" hands its callback embedder.
inline constexpr std::uint64_t kDeterministicSeed = 0xc05bd15ca15d1b00ull;

// FNV-1a 64 of the bytes.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// 32 floats in [-1, 1) drawn from the text's FNV-1a hash by a 64-bit LCG.
std::vector<float> deterministic_vector(std::string_view text);
// "corpus-deterministic-v1", needs no training and no model.
std::unique_ptr<Embedder> make_deterministic_embedder();

// Ids of the first `max_tokens` tokens: a 32-bit FNV-style hash (multiplier 1677619) modulo
// `id_range`, plus 2.
std::vector<std::uint32_t> hash_token_ids(std::span<const std::string> tokens, std::size_t max_tokens,
                                          std::uint32_t id_range);

// Hands hashed token ids of the corpus tokenizer's tokens to the caller's inference; the
// code is the float SimHash of its vector under the tag.
class HashedTokenEmbedder final : public Embedder {
 public:
  HashedTokenEmbedder(std::string model_id, std::uint64_t tag, std::uint32_t vocab_size, std::size_t max_tokens,
                      InferenceFn inference);
  // The preset of a hashed-token kind (MiniLmV6, MpnetBaseV2, EmbeddingGemma300m).
  static std::unique_ptr<HashedTokenEmbedder> preset(EmbeddingModel::Kind kind, InferenceFn inference);

  std::string model_id() const override { return model_id_; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view text) const override;
  vector_kit::Result<std::vector<float>> embed_float(std::string_view text) const override;
  vector_kit::Result<vector_kit::BothEmbeddings> embed_both(std::string_view text) const override;

  std::uint64_t tag() const noexcept { return tag_; }
  std::size_t max_tokens() const noexcept { return max_tokens_; }
  std::uint32_t id_range() const noexcept { return id_range_; }

 private:
  vector_kit::Result<std::vector<float>> infer(std::string_view text) const;
  std::string model_id_;
  std::uint64_t tag_;
  std::size_t max_tokens_;
  std::uint32_t id_range_;
  InferenceFn inference_;
};

}  // namespace corpus_kit
