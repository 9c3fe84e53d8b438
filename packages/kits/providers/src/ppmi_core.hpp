#pragma once
// PPMI: exact co-occurrence counts within four positions; a fit turns each token's row of
// positive PMI weights into a basis row by projecting it on the random index vectors.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorpusProviders/basis_codec.hpp"
#include "dense2048.hpp"
#include "encoded.hpp"

namespace corpus_providers::detail {

inline constexpr std::uint64_t kPpmiSeed = 0x50504d495f56314dull;

// One centre token's co-occurrence counts by context id: an open-addressing table of
// (id + 1, count) pairs, 8 bytes each, growing by doubling past three quarters full. A node
// map of the same pairs took about 48 bytes a pair, three times the counts blob. A count that
// reaches 2^32 - 1 moves to a side map, so every count stays exact.
class ContextCounts {
 public:
  void add(std::uint32_t context);
  // Replaces the context's count (a decoded row).
  void set(std::uint32_t context, std::uint64_t count);
  std::uint64_t count(std::uint32_t context) const;
  std::size_t size() const { return size_; }
  void clear();
  // (context, count) of every entry, in table order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key != 0) f(s.key - 1, s.n == kWide ? wide_->at(s.key - 1) : std::uint64_t{s.n});
    }
  }
  // The context ids, in table order.
  std::vector<std::uint32_t> contexts() const;

 private:
  struct Slot {
    std::uint32_t key = 0;  // context id + 1; 0 is an empty slot
    std::uint32_t n = 0;    // kWide: the count is in wide_
  };
  static constexpr std::uint32_t kWide = 0xFFFFFFFFu;
  Slot& slot_for(std::uint32_t context);  // inserts an entry of count 0 when absent
  const Slot* find(std::uint32_t context) const;
  void grow();

  std::vector<Slot> slots_;  // empty, or a power of two
  std::uint32_t size_ = 0;
  std::unique_ptr<std::unordered_map<std::uint32_t, std::uint64_t>> wide_;
};

struct PpmiCounts {
  // Tokens are interned: counts are kept per id, and the blob writes them by token text.
  std::vector<std::string> tokens;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<std::uint64_t> unigram;                                        // by id
  std::vector<bool> has_unigram;  // a token seen only as a stored row's context has none
  std::unordered_map<std::uint32_t, ContextCounts> rows;  // centre -> context
  std::uint64_t total_pairs = 0;
  std::uint64_t total_tokens = 0;

  std::uint32_t intern(const std::string& token);
  // Ids in byte order of their tokens.
  std::vector<std::uint32_t> sorted_ids(std::vector<std::uint32_t> ids) const;
};

struct PpmiState {
  std::string id = "ppmi-v1";
  std::string version = "1.0.0";
  std::uint64_t seed = kPpmiSeed;
  PpmiCounts counts;
  std::unordered_map<std::string, SparseVec> basis;

  void count_text(std::string_view text);
  void fit();
  Encoded encode_text(std::string_view text) const;
  std::size_t vocab_size() const { return counts.rows.size(); }

  Blob encode_basis() const;
  Blob encode_counts() const;
  // The counts blob's exact size, and its bytes in pieces of about a megabyte (a row of one
  // centre token's contexts may run past that): the blob reaches hundreds of megabytes.
  std::uint64_t counts_size() const;
  corpus_kit::BlobPieces counts_pieces() const;
  // Writes the blob into `w`, calling `row_done` after each entry; false from it stops the write.
  bool write_counts(BasisWriter& w, const std::function<bool()>& row_done) const;
  // A new state with the blob's id, version, seed and basis and no counts.
  static std::expected<PpmiState, std::string> decode_basis(std::span<const std::uint8_t> blob);
  // Counts and totals of a "PPMC" blob; id, version and seed are read and dropped.
  static std::expected<PpmiCounts, std::string> decode_counts(std::span<const std::uint8_t> blob);
};

}  // namespace corpus_providers::detail
