#pragma once
// The classifier's second opinion: a linear model over hashed features of the raw text. Every
// feature slot votes with small integer weights for a few FDC codes; summed votes divided by a
// per-code norm order the codes. The model is the metadata document plus the binary table
// "FDCSMR1" (compressed sparse rows: offsets, code indexes, weights; little-endian).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RazozuzAre/documents.hpp"

namespace lattice {

inline constexpr std::string_view kFeatureSchema = "ascii-word-bigram-affix-fnv1a-v1";

// The slots of a text's features for a model of `feature_count` slots (a power of two):
// ASCII words (stop words dropped, at most 256), per word "w:", three prefix and three suffix
// strings and the bigram with the previous word, FNV-1a 64 masked to the slot range; the 1,024
// smallest distinct slots, ascending. The data generator trains on exactly these.
std::vector<std::uint32_t> semantic_features(std::string_view text, std::uint64_t feature_count);

struct SemanticCandidate {
  std::string code;
  std::int64_t score = 0;  // summed weight * 1,000,000 / norm
  std::uint64_t hits = 0;  // features voting for the code
  friend bool operator==(const SemanticCandidate&, const SemanticCandidate&) = default;
};

struct SemanticChoice {
  std::string code;        // a main class, or a division below it
  std::string main_class;  // the main class `code` lies under
  friend bool operator==(const SemanticChoice&, const SemanticChoice&) = default;
};

// Which check refused a model, in the order they are made.
enum class ModelRefusal {
  MetadataUnreadable = 1,
  WrongFeatureSchema,
  BadFeatureCount,
  CodeCountMismatch,
  NormCountMismatch,  // also C of 65,536 or more
  BadEntryCount,
  NonPositiveNorm,
  WrongModelLength,
  DigestMismatch,
  BadHeader,
  BadOffsets,
  CodeIndexOutOfRange,
  ZeroWeight,
};
std::string_view to_string(ModelRefusal r);

class FdcSemanticRanker {
 public:
  // Checks the metadata and the model in a fixed order and refuses at the first failed check.
  static std::expected<FdcSemanticRanker, ModelRefusal> load(std::string_view metadata_document,
                                                             std::string_view model_bytes);

  // Candidates best first (score, hits descending; code ascending), at most `limit`.
  std::vector<SemanticCandidate> candidates(std::string_view text, std::size_t limit) const;
  static std::optional<SemanticChoice> select(const std::vector<SemanticCandidate>& candidates);

  std::uint64_t feature_count() const { return feature_count_; }
  std::uint64_t code_count() const { return code_count_; }
  std::uint64_t entry_count() const { return entry_count_; }
  const std::vector<std::string>& codes() const { return codes_; }

 private:
  FdcSemanticRanker() = default;
  std::uint64_t feature_count_ = 0, code_count_ = 0, entry_count_ = 0;
  std::vector<std::string> codes_;
  std::vector<std::int64_t> norms_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint16_t> code_index_;
  std::vector<std::uint8_t> weights_;
};

}  // namespace lattice
