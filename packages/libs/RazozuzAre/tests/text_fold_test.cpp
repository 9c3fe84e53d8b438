/*
 * Pins the exact results of the text folding and the stemmer with tables of input and expected
 * output, then feeds the stemmer and the normalizer random bytes. The tables also list inputs that
 * must come back unchanged, so a rule that reaches too far fails as surely as one that is lost.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "RazozuzAre/text_fold.hpp"

namespace {

using lattice::Stemmer;
using lattice::TextNormalizer;

struct Pair {
  const char* in;
  const char* want;
};

TEST(Normalizer, FoldsTheListedCharactersOnly) {
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, "\x96" and "5" would be read as one escape. In the last row the stray byte and the
  // cut-off sequence each become one U+FFFD.
  const Pair cases[] = {
      {"\xEF\xAC\x81nal", "final"},                          // fi ligature
      {"x\xC2\xB2", "x2"},                                   // superscript two
      {"\xC2\xBD", "1/2"},                                   // one half
      {"\xE2\x85\xAB", "XII"},                               // Roman twelve
      {"\xE2\x85\xBB", "xii"},                               // small Roman twelve
      {"\xE2\x92\x9C", "(a)"},                               // parenthesised a
      {"\xE2\x92\xB6", "A"},                                 // circled A
      {"\xE2\x93\x90", "a"},                                 // circled a
      {"\xEF\xBC\xA8\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F", "Hello"},  // fullwidth
      {"\xE2\x84\x96" "5", "No5"},                           // numero sign
      {"\xE2\x91\xA9", "\xE2\x91\xA9"},                      // circled ten: unchanged
      {"\xC3\xA9", "\xC3\xA9"},                              // e acute: unchanged
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "a b c"},            // no-break and ideographic spaces
      {"H\xE2\x82\x82O\xE2\x81\xBA", "H2O+"},                // subscript two, superscript plus
      {"\xE2\x85\x93\xE2\x81\x84", "1/3/"},                  // one third, fraction slash
      {"\xE2\x93\xAA\xE2\x91\xA0", "01"},                    // circled zero, circled one
      {"\xE2\x85\x90", "\xE2\x85\x90"},                      // one seventh: not folded
      {"\xEF\xBD\x9F", "\xEF\xBD\x9F"},                      // first halfwidth form: not folded
      {"plain word", "plain word"},
      {"\xFF" "a\xC3", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},      // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(TextNormalizer::normalize(c.in), c.want) << c.in;
}

TEST(Stemmer, GivesThisStemmersResults) {
  // Words of one or two letters come back untouched, so "Is" keeps its capital while "Running" is
  // lowered. Removing "ing" may restore an e or undo a doubling: hoping gives hope, hopping gives
  // hop.
  const Pair cases[] = {
      {"Is", "Is"}, {"ab", "ab"}, {"Running", "run"},
      {"accommodatingly", "accommodating"}, {"markedly", "marked"}, {"exceedingly", "exceeding"},
      {"happily", "happili"},
      {"cries", "cri"}, {"ties", "tie"}, {"skies", "sky"}, {"dying", "die"}, {"ugly", "ugli"}, {"news", "news"},
      {"dog's", "dog"}, {"'tis", "tis"},
      {"hoping", "hope"}, {"hopping", "hop"}, {"fizzed", "fizz"}, {"agreed", "agre"}, {"feed", "feed"},
      {"bleed", "bleed"},
      {"proceeding", "proceed"}, {"innings", "inning"}, {"canning", "canning"},
      {"employment", "employment"}, {"joyful", "joyful"}, {"physical", "physic"}, {"pedagogy", "pedagog"},
      {"analogy", "analog"},
      {"generalization", "general"}, {"generate", "generat"}, {"communism", "communism"}, {"arsenal", "arsenal"},
      {"rational", "ration"}, {"conditional", "condit"}, {"relational", "relat"}, {"formative", "format"},
      {"hopeful", "hope"}, {"goodness", "good"}, {"adoption", "adopt"}, {"rebellion", "rebellion"},
      {"agreement", "agreement"},
      {"controll", "control"}, {"roll", "roll"}, {"yes", "ye"}, {"city", "citi"}, {"cities", "citi"},
      {"say", "say"}, {"boy", "boy"}, {"system", "system"},
      {"libraries", "librari"}, {"library", "librari"}, {"Italy", "itali"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Stemmer::stem(c.in), c.want) << c.in;
}

TEST(Stemmer, AnyBytesGiveValidText) {
  // The fixed seed repeats the same words on each run, so a reported round can be reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 11, so the empty word is covered too.
    std::string word(rng() % 12, '\0');
    for (auto& ch : word) ch = static_cast<char>(rng() & 0xFF);
    std::string stem = Stemmer::stem(word);
    std::string folded = TextNormalizer::normalize(word);
    // Lowering the stem once must already be final.
    EXPECT_TRUE(lattice::unicode_lower(stem) == lattice::unicode_lower(lattice::unicode_lower(stem))) << round;
    // An invalid byte can grow into the three bytes of U+FFFD, so 11 bytes may become 33; the
    // extra 3 leave a little room.
    EXPECT_LE(stem.size(), word.size() * 3 + 3) << round;
    // Folding may replace bytes but must not make a non-empty word vanish.
    EXPECT_FALSE(folded.empty() && !word.empty()) << round;
  }
}

}  // namespace
