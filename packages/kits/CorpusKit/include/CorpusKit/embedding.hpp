#pragma once
// How models enter the corpus: the trainable provider interface (an Embedder that can also
// be counted, trained and persisted) and the model list a caller hands to Corpus::open_many.
// The providers package implements EmbeddingProvider.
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

// Takes the pieces of a blob in order; false stops the writer (the write failed downstream).
using BlobPieceSink = std::function<bool(std::span<const std::uint8_t>)>;

// A blob written piece by piece: its final size, known before any byte is written, and the
// writer that hands every byte to a sink in order. A provider's counts reach hundreds of
// megabytes; written this way, no whole copy of them is built beside the provider's state.
struct BlobPieces {
  // The most a writer buffers before handing a piece on (a piece may be smaller).
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  std::uint64_t size = 0;
  std::function<void(const BlobPieceSink&)> write;

  // A blob already whole, handed on in pieces of kPieceBytes; the pieces share its bytes.
  static BlobPieces of(Blob whole);
};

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
  // The same bytes as serialize_counts, in pieces. Valid until the provider next changes.
  // This default serialises the counts whole.
  virtual BlobPieces counts_pieces() const { return BlobPieces::of(serialize_counts()); }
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
  static EmbeddingModel trainable(Kind kind, std::unique_ptr<EmbeddingProvider> p);
  static EmbeddingModel custom(std::unique_ptr<Embedder> e);
  static EmbeddingModel hashed(Kind kind, InferenceFn fn);
  // The four provider kinds.
  bool is_provider() const noexcept;
};

}  // namespace corpus_kit
