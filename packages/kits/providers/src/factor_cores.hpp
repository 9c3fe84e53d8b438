#pragma once
// The two factorising providers' state: LSA (log tf-idf, Jacobi SVD) and NMF (log tf,
// multiplicative updates), both over the reduced vocabulary of their term counts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorpusKit/embedding.hpp"
#include "CorpusProviders/basis_codec.hpp"
#include "CorpusProviders/reduced_vocab.hpp"
#include "encoded.hpp"

namespace corpus_providers::detail {

using Rows = std::vector<std::vector<float>>;
using TermIndex = std::unordered_map<std::string, std::size_t>;

// The reduced indices of a text's tokens that the index knows, with their counts, ascending.
// `tokens` and `matched` receive the number of tokens and of known ones (repetitions counted).
std::vector<std::pair<std::size_t, std::uint32_t>> known_terms(const TermIndex& index, std::string_view text,
                                                               Encoded& e);

struct LsaState {
  std::string id = "lsa-v1";
  std::string version = "1.0.0";
  TermCounts counts;
  std::vector<float> idf;
  Rows doc_factors;
  Rows term_factors;
  std::vector<float> singular_values;
  TermIndex term_index;
  std::size_t rank = 64;
  std::size_t sweeps = 30;
  std::uint64_t simhash_seed = 0;
  std::size_t latent_rank = 0;
  std::size_t max_reduced_vocab = 512;

  void fit();
  Encoded encode_text(std::string_view text) const;
  Blob encode_basis() const;
  Blob encode_counts() const;
  // The same bytes in pieces, straight from the counts.
  corpus_kit::BlobPieces counts_pieces() const;
  static std::expected<LsaState, std::string> decode_basis(std::span<const std::uint8_t> blob);
  static std::expected<TermCounts, std::string> decode_counts(std::span<const std::uint8_t> blob);
};

struct NmfState {
  std::string id = "nmf-v1";
  std::string version = "1.0.0";
  TermCounts counts;
  Rows term_factors;  // W: h rows of latent_rank
  Rows doc_factors;   // H: latent_rank rows of N
  TermIndex term_index;
  std::size_t rank = 32;
  std::size_t iterations = 100;
  std::uint64_t init_seed = 0;
  std::uint64_t simhash_seed = 0;
  std::size_t latent_rank = 0;
  std::size_t max_reduced_vocab = 512;
  // Per latent component: the sum over all terms of W[j][i]^2 + 1e-9, in term order. It
  // depends only on W, so it is kept instead of being summed again for every text.
  std::vector<float> column_norms;

  void fit();
  void refresh_norms();
  Encoded encode_text(std::string_view text) const;
  Blob encode_basis() const;
  Blob encode_counts() const;
  corpus_kit::BlobPieces counts_pieces() const;
  static std::expected<NmfState, std::string> decode_basis(std::span<const std::uint8_t> blob);
  static std::expected<TermCounts, std::string> decode_counts(std::span<const std::uint8_t> blob);
};

}  // namespace corpus_providers::detail
