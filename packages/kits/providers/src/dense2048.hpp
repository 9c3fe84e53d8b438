#pragma once
// Vectors of 2048 floats that are mostly zero. A token's context vector (random indexing) or
// basis row (PPMI) is a sum of sparse index vectors of at most ten entries each, so a rare
// token touches a few dozen positions: those stay sparse in memory and turn dense only when
// that is smaller. The blob format always carries all 2048 floats.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorpusKit/embedding.hpp"

namespace corpus_providers::detail {

inline constexpr std::size_t kWidth = 2048;

// The sparse random index vector of a token: up to ten distinct positions with +1 or -1.
struct IndexVector {
  std::array<std::uint16_t, 10> pos{};
  std::array<float, 10> sign{};
  std::uint8_t n = 0;
};

// The index vector of `token` after Unicode lower-casing.
IndexVector random_index_vector(std::string_view token);
// The same for a token that is already lower-case (what the tokenizer returns).
IndexVector random_index_vector_lowered(std::string_view lowered);

// Unicode full lower-case mapping (with the Final_Sigma rule); ASCII takes a fast path.
std::string lower(std::string_view text);
// True when lower() would return the text unchanged without asking ICU: ASCII without capitals.
bool is_lower_ascii(std::string_view text);

class SparseVec {
 public:
  bool dense() const { return !dense_.empty(); }
  std::size_t nonzeros() const { return dense() ? kWidth : pos_.size(); }

  // Adds `scale` times the index vector element by element.
  void add(const IndexVector& iv, float scale);
  // Adds several index vectors (weight 1.0 each). A dense vector adds them at once; a sparse
  // one queues them, and `flush` folds the queue in, in the order the entries came, so the
  // sums are those of element-by-element addition. Returns the number of entries queued.
  std::size_t add_later(std::span<const IndexVector* const> ivs);
  bool has_pending() const { return !pending_.empty(); }
  // Work space of `flush`, reused from vector to vector.
  struct Scratch {
    std::vector<float> acc = std::vector<float>(kWidth, 0.0f);
    std::array<std::uint64_t, kWidth / 64> seen{};
  };
  void flush(Scratch& scratch);
  // Adds this vector into a dense accumulator of 2048 floats, element by element.
  void add_into(float* acc) const;
  // Writes all 2048 floats.
  void to_dense(float* out) const;
  // Takes a dense row: stays dense when that is smaller.
  static SparseVec from_dense(std::span<const float> values);
  std::size_t memory_bytes() const {
    return dense_.capacity() * sizeof(float) + pos_.capacity() * sizeof(std::uint16_t) +
           val_.capacity() * sizeof(float) + pending_.capacity() * sizeof(std::uint16_t);
  }

 private:
  void densify();
  // Sparse form: positions ascending, parallel values. Past this many entries the dense
  // form (8 KiB) is smaller than the sparse one (6 bytes an entry).
  static constexpr std::size_t kDenseAt = kWidth * sizeof(float) / (sizeof(std::uint16_t) + sizeof(float));
  std::vector<std::uint16_t> pos_;
  std::vector<float> val_;
  std::vector<float> dense_;
  // Queued unit entries of a sparse vector: position, and bit 15 set for -1.
  std::vector<std::uint16_t> pending_;
};

// The normalisation of every provider: the sum of squares in f32, in index order; when it is
// greater than zero (or not a number) every element is scaled by 1 / sqrt(sum).
void normalize_in_place(std::span<float> v);
// The same, scaling only when the sum is greater than zero (the fdc-v1 vectors).
void normalize_reciprocal_positive(std::span<float> v);
// The latent vectors of LSA and NMF: divided by the square root of the sum of squares when
// it is greater than zero, so a one-component vector becomes exactly [1.0] or [-1.0].
void l2_normalize_divide(std::span<float> v);

using SparseRows = std::unordered_map<std::string, SparseVec>;

struct Encoded;
// The dense vector of a text over per-token rows (random-indexing context vectors, PPMI basis
// rows): the normalised sum of the rows of its tokens, each occurrence counted.
Encoded encode_sum(const SparseRows& rows, std::string_view text);
// The prefix, the seed and the rows as a vector map of 2048 floats each, keys in byte order.
std::vector<std::uint8_t> encode_rows(std::string_view magic4, std::string_view id, std::string_view version,
                                      std::uint64_t seed, const SparseRows& rows);
// The same bytes in pieces of about corpus_kit::BlobPieces::kPieceBytes (one row of 8 KB may
// run past it), straight from the rows: the blob is never whole. Valid while `rows` is unchanged.
corpus_kit::BlobPieces rows_pieces(std::string_view magic4, std::string id, std::string version, std::uint64_t seed,
                                   const SparseRows& rows);
// What `encode_rows` wrote. `what` names a row in the error of a row that is not 2048 floats.
struct DecodedRows {
  std::string id;
  std::string version;
  std::uint64_t seed = 0;
  SparseRows rows;
};
std::expected<DecodedRows, std::string> decode_rows(std::span<const std::uint8_t> blob, std::string_view magic4,
                                                    std::string_view what);

}  // namespace corpus_providers::detail
