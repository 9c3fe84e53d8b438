#pragma once
// The lexical matcher (first opinion) and the classification that joins it with the code
// detector and the semantic ranker.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "RazozuzAre/documents.hpp"
#include "RazozuzAre/features.hpp"
#include "RazozuzAre/fdc_semantic_ranker.hpp"

namespace lattice {

// Term sets are sorted and free of repeats.
struct SourceTermSets {
  std::vector<std::string> label, alias, title, article;
};

struct SignatureIndex {
  std::string version;
  std::unordered_map<std::string, std::vector<std::string>> term_sets;  // code -> all six lists
  std::unordered_map<std::string, SourceTermSets> source_sets;
  // A later entry of the same code replaces the earlier one.
  static SignatureIndex from(const SignaturesFile& doc);
  static std::optional<SignatureIndex> build(std::string_view signatures_document);
};

struct LexicalScore {
  std::string code;
  double score = 0;
  std::uint64_t distinct = 0, strong = 0, kinds = 0;
};

struct FdcClassification {
  std::string code;
  std::optional<std::string> evidence;  // a QID of the text supporting the code
  friend bool operator==(const FdcClassification&, const FdcClassification&) = default;
};

class FdcMatcher {
 public:
  explicit FdcMatcher(const SignatureIndex& index);

  // Always answers; {"000", none} when nothing qualifies.
  FdcClassification match_features(const FeatureCounts& counts) const;
  // Text terms: term number -> summed count, ascending by term number.
  using TextTerms = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  LexicalScore score_code(std::string_view code, const TextTerms& terms) const;
  // The scores of every code with a score above 0, in no particular order; each equal, bit for
  // bit, to score_code of that code.
  std::vector<LexicalScore> scores(const TextTerms& terms) const;
  std::optional<std::string> evidence(std::string_view code, const FeatureCounts& counts) const;
  bool alias_supported(std::string_view code, const FeatureCounts& counts) const;

  TextTerms text_terms(const FeatureCounts& counts) const;
  std::size_t term_count() const { return terms_.size(); }
  double idf(std::string_view term) const;

 private:
  struct Sources {
    std::vector<std::uint32_t> lists[4];  // label, alias, title, article
  };
  std::optional<std::uint32_t> term_number(std::string_view term) const;
  std::optional<std::uint32_t> code_number(std::string_view code) const;
  LexicalScore score(std::uint32_t code, const TextTerms& terms) const;

  std::vector<std::string> terms_;                                 // by term number (ascending bytes)
  std::unordered_map<std::string_view, std::uint32_t> term_index_;  // views into terms_
  std::vector<std::string> codes_;                                 // by code number (ascending bytes)
  std::unordered_map<std::string_view, std::uint32_t> code_index_;
  std::vector<std::optional<std::vector<std::uint32_t>>> code_terms_;  // by code number
  std::vector<std::vector<std::uint32_t>> postings_;                  // term -> code numbers, ascending
  std::vector<std::optional<Sources>> source_terms_;                  // by code number
  // Per list, term -> codes whose list holds it (ascending): match_features adds scores from
  // these in the same order as walking each code's lists, so the sums are bit-identical.
  std::vector<std::vector<std::uint32_t>> source_postings_[4];
  std::vector<double> idf_;
};

// What each station of a classification said; for tools that explain an answer.
struct ClassificationTrace {
  std::optional<std::string> code_language;  // "005" / "000" from the detector
  std::optional<FdcClassification> lexical;
  bool alias_supported = false;
  std::optional<SemanticChoice> semantic;
  std::optional<FdcClassification> answer;
};

class FdcClassifier {
 public:
  FdcClassifier(CanonicalizationLexicon lexicon, const SignatureIndex& index,
                std::shared_ptr<const FdcSemanticRanker> ranker);

  // None only for a blank text. `table` is the word-class table current for this call.
  std::optional<FdcClassification> classify(std::string_view text, const WordClassTable& table,
                                            const WordClassContext& ctx) const;
  ClassificationTrace trace(std::string_view text, const WordClassTable& table, const WordClassContext& ctx) const;
  FdcClassification reconcile(const FdcClassification& lexical, std::string_view text, const FeatureCounts& counts,
                              ClassificationTrace* trace = nullptr) const;

  const FdcMatcher& matcher() const { return matcher_; }
  const FdcSemanticRanker& ranker() const { return *ranker_; }
  const LexiconEntries& lexicon() const { return lexicon_.entries; }

 private:
  CanonicalizationLexicon lexicon_;
  FdcMatcher matcher_;
  std::shared_ptr<const FdcSemanticRanker> ranker_;
};

}  // namespace lattice
