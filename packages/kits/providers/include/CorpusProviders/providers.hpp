#pragma once
// The corpus's embedding providers and the default set every new estate opens its corpus
// with: random indexing, PPMI, LSA, NMF (trainable, persisted as blobs) and "fdc-v1".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CorpusKit/embedding.hpp"
#include "VectorKit/embedder.hpp"

namespace corpus_providers {

namespace detail {
struct RandomIndexingState;
struct PpmiState;
struct LsaState;
struct NmfState;
class FdcUnitCache;
}  // namespace detail

using corpus_kit::EmbeddingModel;
using corpus_kit::EmbeddingProvider;
using vector_kit::BothEmbeddings;
using vector_kit::Code256;

// One class for the four trainable providers; `State` is the provider's own model (private),
// so each provider differs only in how it counts, fits, encodes and writes its blobs.
template <class State>
class TrainableProvider final : public EmbeddingProvider {
 public:
  explicit TrainableProvider(std::unique_ptr<State> state);
  ~TrainableProvider() override;

  std::string model_id() const override;
  std::string model_version() const override;
  vector_kit::Result<Code256> embed_binary(std::string_view text) const override;
  vector_kit::Result<std::vector<float>> embed_float(std::string_view text) const override;
  vector_kit::Result<BothEmbeddings> embed_both(std::string_view text) const override;
  vector_kit::Result<std::vector<Code256>> embed_binary_batch(std::span<const std::string> texts) const override;
  void train(std::span<const std::string> texts) override;
  std::vector<std::uint8_t> serialize_basis() const override;
  corpus_kit::Result<std::unique_ptr<vector_kit::Embedder>> embedder_from_basis(
      std::span<const std::uint8_t> blob) const override;
  void reset() override;
  corpus_kit::Result<std::unique_ptr<EmbeddingProvider>> provider_from_basis(
      std::span<const std::uint8_t> blob) const override;
  void observe(std::string_view text) override;
  std::vector<std::uint8_t> serialize_counts() const override;
  corpus_kit::BlobPieces counts_pieces() const override;
  corpus_kit::Status restore_counts(std::span<const std::uint8_t> blob) override;
  std::uint64_t vocab_size() const override;

  // The width of the dense vectors: 2048, or the latent rank of LSA and NMF.
  std::size_t width() const;
  const State& state() const { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Every token's context vector is the sum of the sparse random index vectors of its
// neighbours within four positions; a text is the normalised sum of its tokens' vectors.
using RandomIndexingProvider = TrainableProvider<detail::RandomIndexingState>;
// Positive pointwise mutual information of tokens within four positions, projected on the
// random index vectors at each fit.
using PpmiProvider = TrainableProvider<detail::PpmiState>;
// Latent semantic analysis: log tf-idf over the reduced vocabulary, truncated Jacobi SVD.
using LsaProvider = TrainableProvider<detail::LsaState>;
// Non-negative matrix factorisation of log term frequencies over the reduced vocabulary.
using NmfProvider = TrainableProvider<detail::NmfState>;

std::unique_ptr<RandomIndexingProvider> new_random_indexing_provider();
std::unique_ptr<PpmiProvider> new_ppmi_provider();
std::unique_ptr<LsaProvider> new_lsa_provider(std::size_t rank, std::size_t sweeps, std::uint64_t simhash_seed);
std::unique_ptr<NmfProvider> new_nmf_provider(std::size_t rank, std::size_t iterations, std::uint64_t init_seed,
                                              std::uint64_t simhash_seed);

// "fdc-v1": the weighted sum of fixed unit vectors of a text's FDC code and its ancestors.
// Untrained; while the lattice is unavailable every text embeds as the zero code.
class FdcProvider final : public vector_kit::Embedder {
 public:
  FdcProvider();
  ~FdcProvider() override;

  std::string model_id() const override { return "fdc-v1"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view text) const override;
  vector_kit::Result<std::vector<float>> embed_float(std::string_view text) const override;
  vector_kit::Result<BothEmbeddings> embed_both(std::string_view text) const override;
  vector_kit::Result<std::vector<Code256>> embed_binary_batch(std::span<const std::string> texts) const override;
  // The dense vector of a text, or empty when it has none.
  std::vector<float> encode_text(std::string_view text) const;

 private:
  std::unique_ptr<detail::FdcUnitCache> cache_;
};

inline constexpr std::uint64_t kFdcSeed = 0x4644435f56315f50ull;
inline constexpr std::uint64_t kLsaSeed = 0x4c53415f56315f4dull;
inline constexpr std::uint64_t kNmfSeed = 0x4e4d465f56315f4dull;
inline constexpr std::uint64_t kNmfInitSeed = 0xdeadbeefcafebabeull;

// The five default models in order: random indexing, PPMI, LSA (rank 64, 30 sweeps), NMF
// (rank 32, 100 iterations), "fdc-v1".
std::vector<EmbeddingModel> build_embedding_providers();

}  // namespace corpus_providers
