/*
 * Gives a word a class of noun, verb or other. The word is lower-cased and looked up in the verb
 * and noun sets; if neither has it, its ending is reduced to a shape and the class with the best
 * weight for that shape wins. Such guesses are also handed to a cache when the context supplies
 * one. Weights and word lists can come from documents, and loading gives an empty result when
 * these do not fit.
 */
#include "RazozuzAre/word_class.hpp"

#include <platform/files.hpp>

#include "RazozuzAre/novel_pool.hpp"
#include "RazozuzAre/text_fold.hpp"
#include "unicode.hpp"

namespace lattice {

std::string_view to_string(WordClass c) {
  switch (c) {
    case WordClass::Noun: return "NOUN";
    case WordClass::Verb: return "VERB";
    case WordClass::Other: return "OTHER";
  }
  // Reached only for a value outside the enumerators.
  return "OTHER";
}

// The letter check comes before the endings, so "x-ing" is NonAlpha. Endings are matched in lower
// case only, and an empty word comes out as Plain.
ShapeClass shape_of(std::string_view w) {
  if (uni::is_ascii(w)) {
    for (char c : w) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return ShapeClass::NonAlpha;
    }
  } else {
    for (char32_t c : uni::decode(w)) {
      if (!uni::is_alphabetic(c)) return ShapeClass::NonAlpha;
    }
  }
  auto ends = [&](std::string_view s) { return w.ends_with(s); };
  if (ends("ing")) return ShapeClass::Ing;
  if (ends("tion") || ends("sion")) return ShapeClass::TionSion;
  if (ends("ness")) return ShapeClass::Ness;
  if (ends("ment")) return ShapeClass::Ment;
  if (ends("ize") || ends("ise")) return ShapeClass::IzeIse;
  if (ends("ate")) return ShapeClass::Ate;
  if (ends("ity") || ends("ty")) return ShapeClass::IttyTy;
  if (ends("ed")) return ShapeClass::Ed;
  if (ends("ly")) return ShapeClass::Ly;
  if (ends("er") || ends("or") || ends("ar")) return ShapeClass::ErOrAr;
  return ShapeClass::Plain;
}

// Rows are noun, verb and other, as shape_emissions reads them. Columns are indexed by the numeric
// value of ShapeClass, so reordering that enum would change what each weight applies to.
const TaggerWeights& TaggerWeights::built_in() {
  static const TaggerWeights w{
      {-643, -1562, -1329},
      {{{-2954, -3606, -5526, -6132, -5978, -3103, -4746, -4260, -3898, -2867, -5621, -270},
        {-4525, -1473, -1011, -4445, -3609, -6317, -7010, -6317, -7010, -4708, -6317, -1075},
        {-1125, -3874, -2898, -7241, -4843, -6548, -7241, -7241, -5162, -3528, -2160, -826}}}};
  return w;
}

// Sizes are checked before indexing. Extra rows or columns are ignored, while a short row rejects
// the whole document.
std::optional<TaggerWeights> TaggerWeights::from(const ModelArtifact& doc) {
  if (doc.initial_weights.size() < 3 || doc.emission_weights.size() < 3) return std::nullopt;
  TaggerWeights w;
  for (std::size_t k = 0; k < 3; ++k) {
    w.initial[k] = doc.initial_weights[k];
    if (doc.emission_weights[k].size() < 12) return std::nullopt;
    for (std::size_t s = 0; s < 12; ++s) w.emission[k][s] = doc.emission_weights[k][s];
  }
  return w;
}

namespace word_class {

WordClass shape_emissions(std::string_view lower_word, const TaggerWeights& w) {
  const auto s = static_cast<std::size_t>(shape_of(lower_word));
  // 32-bit sums, as the tagger was trained; the weights are small enough not to overflow.
  const std::int64_t noun = std::int64_t{w.initial[0]} + w.emission[0][s];
  const std::int64_t verb = std::int64_t{w.initial[1]} + w.emission[1][s];
  const std::int64_t other = std::int64_t{w.initial[2]} + w.emission[2][s];
  // Ties favour noun, then verb, because other must beat both and verb must beat noun.
  if (other > noun && other > verb) return WordClass::Other;
  return verb > noun ? WordClass::Verb : WordClass::Noun;
}

}  // namespace word_class

WordClassTable::WordClassTable(const WordClassDocument& doc)
    : nouns_(doc.nouns.begin(), doc.nouns.end()), verbs_(doc.verbs.begin(), doc.verbs.end()) {}

// An unreadable file and a rejected document both give nullopt; the reader's error text is
// dropped.
std::optional<WordClassDocument> WordClassTable::read_override(const std::filesystem::path& path) {
  // A FIFO or a huge file here must not hang or exhaust the one-time build every caller waits on.
  auto text = platform::read_small_file(path, kMaxOverrideBytes);
  if (!text) return std::nullopt;
  auto doc = read_document<WordClassDocument>(*text);  // the reader refuses invalid UTF-8
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

WordClass WordClassTable::class_of(std::string_view word, const WordClassContext& ctx) const {
  std::string lower = unicode_lower(word);
  if (lower.empty()) return WordClass::Other;
  // Verbs are asked first, so a word in both sets is a verb.
  if (verbs_.contains(lower)) return WordClass::Verb;
  if (nouns_.contains(lower)) return WordClass::Noun;
  WordClass tag = word_class::shape_emissions(lower, ctx.tagger_weights());
  // Only guessed words get here, recorded in lower case; a null cache means nothing is recorded.
  if (NovelTokenCache* cache = ctx.novel_cache()) cache->record(lower, tag);
  return tag;
}

}  // namespace lattice
