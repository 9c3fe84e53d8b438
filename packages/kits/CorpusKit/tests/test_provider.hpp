/*
 * Embeds text as a signed bag of known words, with two separate pieces of state behind it.
 * Training fills the vocabulary, which is what the embedding calls look tokens up in; observing
 * text fills the occurrence counts, which no embedding call reads. Each piece has its own blob
 * form, and both go through one shared encoder and decoder. With an empty vocabulary no token is
 * known, so train or load a basis before expecting floats.
 */
#pragma once
// A small trainable provider for the tests: its basis is the sorted vocabulary of the texts
// it was trained on, a text's floats count its known tokens hashed into 64 dimensions, and
// its counts are token occurrences. Blobs: "TBAS" or "TCNT", then lines.
#include <map>
#include <set>
#include <sstream>

#include "CorpusKit/embedding.hpp"
#include "CorpusKit/text.hpp"
#include "DadirivorER/float_simhash.hpp"
#include "builtin_embedders.hpp"

namespace corpus_kit::testing {

class TestProvider : public EmbeddingProvider {
 public:
  // The list is stored as given, so pass it sorted: lookups use a binary search.
  explicit TestProvider(std::vector<std::string> vocab = {}, std::string version = "1.0.0")
      : vocab_(std::move(vocab)), version_(std::move(version)) {}

  std::string model_id() const override { return "test-bow"; }
  std::string model_version() const override { return version_; }
  vector_kit::Result<Code256> embed_binary(std::string_view text) const override {
    // Same constant as in embed_both, so both calls give one text the same code.
    return dadirivor_er::simhash_f32(floats(text), 0x5445535450524f56ull);
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view text) const override {
    auto f = floats(text);
    if (f.empty()) return std::unexpected(vector_kit::VectorError::vocab_miss("no known token"));
    return f;
  }
  // A text without known tokens embeds as the zero code and no floats.
  vector_kit::Result<vector_kit::BothEmbeddings> embed_both(std::string_view text) const override {
    vector_kit::BothEmbeddings b;
    b.floats = floats(text);
    b.code = dadirivor_er::simhash_f32(b.floats, 0x5445535450524f56ull);
    return b;
  }

  void train(std::span<const std::string> texts) override {
    // Starting from the current vocabulary makes training cumulative, and the set yields the
    // sorted, duplicate-free order that floats() needs.
    std::set<std::string> words(vocab_.begin(), vocab_.end());
    for (const auto& t : texts) {
      for (auto& w : tokenize(t)) words.insert(std::move(w));
    }
    vocab_.assign(words.begin(), words.end());
  }
  Blob serialize_basis() const override { return encode("TBAS", vocab_); }
  Result<std::unique_ptr<Embedder>> embedder_from_basis(std::span<const std::uint8_t> basis) const override {
    auto v = decode("TBAS", basis);
    if (!v) return std::unexpected(v.error());
    return std::unique_ptr<Embedder>(std::make_unique<TestProvider>(std::move(*v), version_));
  }
  Result<std::unique_ptr<EmbeddingProvider>> provider_from_basis(std::span<const std::uint8_t> basis) const override {
    auto v = decode("TBAS", basis);
    if (!v) return std::unexpected(v.error());
    // The new provider takes this one's version but starts with no counts; this object is
    // unchanged.
    return std::unique_ptr<EmbeddingProvider>(std::make_unique<TestProvider>(std::move(*v), version_));
  }
  // The counts stay; only the vocabulary is dropped.
  void reset() override { vocab_.clear(); }
  void observe(std::string_view text) override {
    for (auto& w : tokenize(text)) ++counts_[w];
  }
  Blob serialize_counts() const override {
    std::vector<std::string> lines;
    // The map iterates in key order, so equal counts give equal bytes; "beta" seen twice becomes
    // "beta", a tab, then "2".
    for (const auto& [w, n] : counts_) lines.push_back(w + "\t" + std::to_string(n));
    return encode("TCNT", lines);
  }
  Status restore_counts(std::span<const std::uint8_t> blob) override {
    auto lines = decode("TCNT", blob);
    if (!lines) return std::unexpected(lines.error());
    // Restoring replaces the counts rather than adding to them. A blob with the wrong magic has
    // already returned, leaving them untouched.
    counts_.clear();
    for (const auto& l : *lines) {
      const auto tab = l.find('\t');
      counts_[l.substr(0, tab)] = std::stoull(l.substr(tab + 1));
    }
    return {};
  }
  // Counts distinct observed tokens, not the trained vocabulary.
  std::uint64_t vocab_size() const override { return counts_.size(); }

  const std::map<std::string, std::uint64_t>& counts() const { return counts_; }
  const std::vector<std::string>& vocab() const { return vocab_; }

 private:
  std::vector<float> floats(std::string_view text) const {
    std::vector<float> out(64, 0.0f);
    bool any = false;
    for (const auto& w : tokenize(text)) {
      if (std::binary_search(vocab_.begin(), vocab_.end(), w)) {
        // The low six bits of the hash pick the slot and the top bit the sign: a hash ending in
        // 000101 with its top bit set adds 1 to slot 5.
        out[fnv1a64(w) % 64] += (fnv1a64(w) >> 63) ? 1.0f : -1.0f;
        any = true;
      }
    }
    // A flag is needed because opposite signs can cancel to all zeros even when tokens were known.
    if (!any) out.clear();
    return out;
  }
  static Blob encode(const char* magic, const std::vector<std::string>& lines) {
    std::string s(magic);
    for (const auto& l : lines) s += l + "\n";
    return Blob(s.begin(), s.end());
  }
  static Result<std::vector<std::string>> decode(const char* magic, std::span<const std::uint8_t> blob) {
    std::string s(blob.begin(), blob.end());
    if (s.rfind(magic, 0) != 0) return std::unexpected(CorpusError::decoding("bad magic"));
    std::vector<std::string> out;
    // Skipping 4 relies on both magics being four characters long. A blob of just the magic
    // decodes to an empty list.
    std::istringstream in(s.substr(4));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::vector<std::string> vocab_;
  std::string version_;
  std::map<std::string, std::uint64_t> counts_;
};

inline EmbeddingModel test_provider_model() {
  return EmbeddingModel::trainable(EmbeddingModel::Kind::RandomIndexing, std::make_unique<TestProvider>());
}

}  // namespace corpus_kit::testing
