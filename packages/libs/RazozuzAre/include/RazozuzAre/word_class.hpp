#pragma once
// Word classes: a word listed in the word-class table is a noun or a verb; any other word is
// tagged from its spelling shape by a small fixed-weight tagger and reported as unknown.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "RazozuzAre/documents.hpp"

namespace lattice {

enum class WordClass : std::uint8_t { Noun = 0, Verb = 1, Other = 2 };
std::string_view to_string(WordClass c);  // "NOUN", "VERB", "OTHER"

// Spelling shapes, numbered as the tagger's emission columns.
enum class ShapeClass : std::uint8_t {
  NonAlpha = 0, Ing = 1, Ed = 2, IzeIse = 3, Ate = 4, TionSion = 5,
  Ness = 6, Ment = 7, IttyTy = 8, ErOrAr = 9, Ly = 10, Plain = 11,
};
ShapeClass shape_of(std::string_view lower_word);

struct TaggerWeights {
  std::array<std::int32_t, 3> initial{};
  std::array<std::array<std::int32_t, 12>, 3> emission{};
  // The weights the compiled tagger document carries; also used when it does not read.
  static const TaggerWeights& built_in();
  // The document's weights when they have the tagger's shape (3 initial, 3 rows of at least
  // 12), else none: weights of another shape must never be indexed.
  static std::optional<TaggerWeights> from(const ModelArtifact& doc);
};

namespace word_class {
// The tag of a word the table does not list (lower-case input).
WordClass shape_emissions(std::string_view lower_word, const TaggerWeights& weights);
}  // namespace word_class

class NovelTokenCache;

// What class_of needs besides the table: the tagger weights (parsed on first need) and the
// unknown-word batch, which is there only once the facility has set it up.
class WordClassContext {
 public:
  virtual ~WordClassContext() = default;
  virtual const TaggerWeights& tagger_weights() const = 0;
  virtual NovelTokenCache* novel_cache() const = 0;  // null: unknown words are not recorded
};

// Built-in weights, nothing recorded: for tools and tests.
class PlainWordClassContext final : public WordClassContext {
 public:
  const TaggerWeights& tagger_weights() const override { return TaggerWeights::built_in(); }
  NovelTokenCache* novel_cache() const override { return nullptr; }
};

class WordClassTable {
 public:
  WordClassTable() = default;  // empty: no nouns, no verbs
  explicit WordClassTable(const WordClassDocument& doc);

  // The override file's document: none when nothing readable is there (missing, not a regular
  // file, larger than kMaxOverrideBytes, not UTF-8, not a valid document). Never reports.
  static std::optional<WordClassDocument> read_override(const std::filesystem::path& path);
  static constexpr std::uint64_t kMaxOverrideBytes = 4u << 20;

  // Lower-cases the word (full mapping); verbs are looked up first, then nouns; any other
  // non-empty word is tagged by shape and handed to the context's unknown-word batch.
  WordClass class_of(std::string_view word, const WordClassContext& ctx) const;

  bool empty() const { return nouns_.empty() && verbs_.empty(); }

 private:
  std::unordered_set<std::string> nouns_, verbs_;
};

}  // namespace lattice
