/*
 * Assigns each token an index in order of first appearance, counts terms per document and in how
 * many documents each occurs, then cuts the vocabulary to a limit. The reduction reads the
 * frequencies gathered while documents were added and returns new dense indices with a map from
 * the old ones.
 */
#include "CorpusProviders/reduced_vocab.hpp"

#include <algorithm>

#include "CorpusKit/text.hpp"

namespace corpus_providers {

TermCounts TermCounts::from_vocabulary(std::map<std::string, std::uint64_t> vocabulary, std::uint64_t n) {
  TermCounts c;
  c.tokens_.resize(vocabulary.size());
  for (auto& [token, index] : vocabulary) {
    // Decoders only hand over vocabularies whose indices are exactly 0 to n-1.
    c.tokens_[static_cast<std::size_t>(index)] = token;
    c.vocabulary_.emplace(token, static_cast<std::size_t>(index));
  }
  c.leading_empty_ = n;
  return c;
}

std::size_t TermCounts::index_of(const std::string& token) {
  // The size is the next free index, so a token's index equals its position in tokens_; a known
  // token keeps its old one.
  auto [it, inserted] = vocabulary_.try_emplace(token, tokens_.size());
  if (inserted) tokens_.push_back(token);
  return it->second;
}

void TermCounts::add_document(std::string_view text) {
  const auto tokens = corpus_kit::tokenize(text);
  if (tokens.empty()) return;
  std::map<std::size_t, std::uint64_t> doc;
  for (const auto& t : tokens) ++doc[index_of(t)];
  TermDocument d(doc.begin(), doc.end());
  // Each distinct term adds one however often it occurs: \"a b a\" stores counts 2 and 1 but
  // raises both frequencies by 1.
  for (const auto& [index, count] : d) ++document_frequency_[index];
  documents_.push_back(std::move(d));
}

void TermCounts::observe_document(std::string_view text) {
  const auto tokens = corpus_kit::tokenize(text);
  if (tokens.empty()) return;
  for (const auto& t : tokens) index_of(t);
  // Holds the document's place with an empty entry; the vocabulary grows, while term counts and
  // document frequencies stay as they were.
  documents_.emplace_back();
}

std::vector<std::uint32_t> TermCounts::indices_in_token_order() const {
  std::vector<std::uint32_t> out(tokens_.size());
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  // Sorts indices, not tokens, so tokens_ keeps its order: {\"pear\", \"apple\"} gives {1, 0}.
  std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return tokens_[a] < tokens_[b]; });
  return out;
}

ReducedVocab build_reduced_vocab(const TermCounts& counts, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  ReducedVocab r;
  const auto& tokens = counts.tokens();
  // A vocabulary that fits is kept whole with its indices unchanged, including terms seen in one
  // document; the frequency filter below applies only past the limit.
  if (tokens.size() <= limit) {
    r.terms = tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      r.term_index.emplace(tokens[i], i);
      r.remap.emplace(i, i);
    }
    return r;
  }
  struct Candidate {
    std::uint64_t df;
    std::size_t index;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto df = counts.document_frequency(i);
    if (df >= 2) candidates.push_back({df, i});
  }
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.df != b.df) return a.df > b.df;
    return tokens[a.index] < tokens[b.index];  // std::string compares bytes
  });
  // With limit 2 and frequencies 1, 4, 2, 3 for indices 0 to 3, indices 1 and 3 survive and become
  // 0 and 1. The result can be shorter than the limit, even empty, when few terms reach two
  // documents; dropped indices have no entry in remap.
  if (candidates.size() > limit) candidates.resize(limit);
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    const auto& t = tokens[candidates[j].index];
    r.terms.push_back(t);
    r.term_index.emplace(t, j);
    r.remap.emplace(candidates[j].index, j);
  }
  return r;
}

}  // namespace corpus_providers
