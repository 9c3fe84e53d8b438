#pragma once
// Feature extraction: a text becomes the bag of canonical tokens the lexical matcher scores.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "RazozuzAre/word_class.hpp"

namespace lattice {

using FeatureCounts = std::unordered_map<std::string, std::uint64_t>;
using LexiconEntries = std::unordered_map<std::string, std::string>;

// The lexicon id to use as a word's token, or none when the stem itself is the token. A QID is
// kept only for stems of 3+ characters that are not all digits and not blocked, of words that
// hold no ASCII digit; a WordNet id is always kept.
std::optional<std::string> choose_canonical_token(std::string_view word, std::string_view stem,
                                                  const std::string* id);

// Words by Unicode word boundaries (those holding a letter or digit); each is normalised,
// lower-cased and stemmed; the stem's lexicon id (or the stem) is counted when the word's
// class is allowed or the word resolves to a QID. Unlisted words are reported through `ctx`.
FeatureCounts extract_features(std::string_view text, const LexiconEntries& lexicon, const WordClassTable& table,
                               std::span<const WordClass> allowed, const WordClassContext& ctx);

// Calls `word` with each word of the text (Unicode word boundaries, segments that hold a letter
// or digit), in text order. Shared with tools that must split text the way the classifier does.
void for_each_word(std::string_view text, const std::function<void(std::string_view)>& word);

}  // namespace lattice
