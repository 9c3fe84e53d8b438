#pragma once
// How models enter the corpus: the trainable provider interface (an Embedder that can also
// be counted, trained and persisted), the model list a caller hands to Corpus::open_many,
// and the two built-in embedders. The providers package implements EmbeddingProvider.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorpusKit/error.hpp"
#include "VectorKit/embedder.hpp"

namespace corpus_kit {

using vector_kit::Code256;
using vector_kit::Embedder;
using Blob = std::vector<std::uint8_t>;

// An Embedder that learns from the live chunks. The corpus serialises every use through the
// slot's locks; implementations need no locking of their own.
class EmbeddingProvider : public Embedder {
 public:
  // Folds the texts in and refits the basis.
  virtual void train(std::span<const std::string> texts) = 0;
  virtual Blob serialize_basis() const = 0;
  // Both depend only on the blob; an undecodable blob is DecodingFailure.
  virtual Result<std::unique_ptr<Embedder>> embedder_from_basis(std::span<const std::uint8_t> basis) const = 0;
  virtual Result<std::unique_ptr<EmbeddingProvider>> provider_from_basis(std::span<const std::uint8_t> basis) const = 0;
  // Drops the trained state.
  virtual void reset() = 0;
  // Folds one text into the counts without refitting.
  virtual void observe(std::string_view text) = 0;
  virtual Blob serialize_counts() const = 0;
  virtual Status restore_counts(std::span<const std::uint8_t> counts) = 0;
  // Entries of the provider's main token map.
  virtual std::uint64_t vocab_size() const = 0;
};

// A caller's model function from token ids to floats (or a failure text); callable from
// any thread.
using InferenceFn = std::function<vector_kit::EmbedOutcome(std::span<const std::uint32_t> ids)>;

// One model of a corpus, consumed by Corpus::open_many.
struct EmbeddingModel {
  enum class Kind : std::uint8_t {
    Deterministic,
    RandomIndexing,
    Ppmi,
    Lsa,
    Nmf,
    Custom,
    MiniLmV6,
    MpnetBaseV2,
    EmbeddingGemma300m,
  };
  Kind kind = Kind::Deterministic;
  std::unique_ptr<EmbeddingProvider> provider;  // the four provider kinds
  std::unique_ptr<Embedder> embedder;            // Custom
  InferenceFn inference;                         // the three hashed-token kinds

  static EmbeddingModel deterministic() { return {}; }
  static EmbeddingModel trainable(Kind kind, std::unique_ptr<EmbeddingProvider> p) {
    EmbeddingModel m;
    m.kind = kind;
    m.provider = std::move(p);
    return m;
  }
  static EmbeddingModel custom(std::unique_ptr<Embedder> e) {
    EmbeddingModel m;
    m.kind = Kind::Custom;
    m.embedder = std::move(e);
    return m;
  }
  static EmbeddingModel hashed(Kind kind, InferenceFn fn) {
    EmbeddingModel m;
    m.kind = kind;
    m.inference = std::move(fn);
    return m;
  }
  bool is_provider() const noexcept {
    return kind == Kind::RandomIndexing || kind == Kind::Ppmi || kind == Kind::Lsa || kind == Kind::Nmf;
  }
};

// ---- built-in embedders ------------------------------------------------------------------------

inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a 64 of the bytes.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

inline constexpr std::uint64_t kDeterministicSeed = 0xc05bd15ca15d1b00ull;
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
