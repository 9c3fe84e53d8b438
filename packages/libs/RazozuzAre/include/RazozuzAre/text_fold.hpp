#pragma once
// Word folding and stemming, applied to every word before it is looked up in the lexicon:
// normalise, lower-case, stem. The lexicon's keys are stems of exactly this stemmer, so it
// must not drift towards the textbook English stemmer it started from.
#include <string>
#include <string_view>

namespace lattice {

struct TextNormalizer {
  // Folds typographic spaces, super- and subscripts, vulgar fractions, Roman numerals,
  // circled and parenthesised letters and digits, fullwidth ASCII and Latin ligatures into
  // plain characters; everything else passes unchanged. Invalid UTF-8 becomes U+FFFD.
  static std::string normalize(std::string_view word);
};

struct Stemmer {
  // The stem of one English word. Words of at most two characters come back as they are
  // (not even lower-cased). Invalid UTF-8 becomes U+FFFD. Pure and thread-safe.
  static std::string stem(std::string_view word);
};

// Unicode default lower-case mapping (full mapping, final sigma); invalid UTF-8 -> U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace lattice
