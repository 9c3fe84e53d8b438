#pragma once
// The count model shared by the LSA and NMF providers, and the rule that picks the terms a
// fit works on.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corpus_providers {

// One document: (vocabulary index, occurrences), indices ascending.
using TermDocument = std::vector<std::pair<std::size_t, std::uint64_t>>;

class TermCounts {
 public:
  TermCounts() = default;
  // A vocabulary as stored in a blob (token to index) and a document count: `n` empty
  // documents, no frequencies. The empty documents are kept as a number: a blob's count is
  // not backed by any bytes of the blob, so nothing is allocated for it.
  static TermCounts from_vocabulary(std::map<std::string, std::uint64_t> vocabulary, std::uint64_t n);

  // Counts the tokens of one document. A text without tokens adds nothing.
  void add_document(std::string_view text);
  // Grows the vocabulary by the new tokens and appends an empty document: nothing is counted.
  void observe_document(std::string_view text);

  // Documents 0 .. leading_empty_documents()-1 are empty (a decoded blob's count); the
  // documents after them, in order, are documents().
  std::uint64_t leading_empty_documents() const { return leading_empty_; }
  const std::vector<TermDocument>& documents() const { return documents_; }
  std::uint64_t document_count() const { return leading_empty_ + documents_.size(); }
  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  // Token by vocabulary index (indices are dense: 0 to n-1).
  const std::vector<std::string>& tokens() const { return tokens_; }
  std::uint64_t document_frequency(std::size_t index) const {
    auto it = document_frequency_.find(index);
    return it == document_frequency_.end() ? 0 : it->second;
  }
  // Vocabulary indices in byte order of their tokens, as blobs write the vocabulary: four
  // bytes a token, where a sorted copy of the tokens would outgrow the blob itself.
  std::vector<std::uint32_t> indices_in_token_order() const;

 private:
  std::size_t index_of(const std::string& token);
  std::uint64_t leading_empty_ = 0;
  std::vector<TermDocument> documents_;
  std::unordered_map<std::string, std::size_t> vocabulary_;
  std::vector<std::string> tokens_;
  std::unordered_map<std::size_t, std::uint64_t> document_frequency_;
};

struct ReducedVocab {
  std::vector<std::string> terms;                            // reduced index -> token
  std::unordered_map<std::string, std::size_t> term_index;   // token -> reduced index
  std::unordered_map<std::size_t, std::size_t> remap;        // vocabulary index -> reduced index
};

// At most `limit` terms: every token while the vocabulary fits, else the tokens seen in two
// documents or more, most frequent first, ties in byte order of the token.
ReducedVocab build_reduced_vocab(const TermCounts& counts, std::size_t limit);

}  // namespace corpus_providers
