/*
 * Checks how text becomes feature counts: words are folded and stemmed, the stem is looked up in
 * the lexicon, and the count goes to the id found or to the word's own stem. Fixture holds the
 * lexicon, the word-class table and the context that extract_features needs, and the second test
 * feeds choose_canonical_token directly with a word, a stem and an id.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "RazozuzAre/features.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;

struct Fixture {
  CanonicalizationLexicon lexicon = *read_document<CanonicalizationLexicon>(lattice_test::lexicon_json());
  WordClassTable table{*read_document<WordClassDocument>(lattice_test::word_classes_json())};
  PlainWordClassContext ctx;
  static constexpr std::array<WordClass, 2> kAllowed = {WordClass::Noun, WordClass::Verb};
  FeatureCounts run(std::string_view text) const {
    return extract_features(text, lexicon.entries, table, kAllowed, ctx);
  }
};

// The refusals are tested against ids that do exist: the fixture lexicon has entries for "valu",
// "run", "4g", "2nd" and "1999". In "value run" the stems are therefore counted as they stand,
// while the words with digits leave no count at all.
TEST(Features, Cases) {
  Fixture f;
  struct Case {
    const char* name;
    const char* text;
    FeatureCounts want;
  } cases[] = {
      {"empty", "", {}},
      {"white space and punctuation", " \t.,;!? -- \xC2\xA0", {}},
      {"two words, one QID", "Libraries and library", {{"Q7075", 2}, {"and", 1}}},
      {"QID although the class is OTHER", "Italy", {{"Q38", 1}}},
      {"WordNet id only for NOUN or VERB", "quickly Quick", {{"wn:00000001-r", 1}}},
      {"WordNet id of a verb", "render", {{"wn:00000066-v", 1}}},
      {"blocked stems keep their own token", "value run", {{"valu", 1}, {"run", 1}}},
      {"digits never take a QID", "4G 2nd 1999", {}},
      {"short stems never take a QID", "ab", {{"ab", 1}}},
      {"repetition counts", "computer Computer COMPUTERS", {{"Q80006", 3}}},
      {"folding before the look-up", "\xEF\xBD\x83omputer", {{"Q80006", 1}}},
      {"lexicon keys with digits and points", "0.01 100fm", {}},
      {"invalid UTF-8 splits words and never crashes", "comput\xFF" "er \xC3", {{"Q80006", 1}, {"er", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.text), c.want) << c.name;
}

TEST(Features, ChooseCanonicalToken) {
  const std::string qid = "Q7", wn = "wn:00000001-n";
  // The length rule applies to QIDs and not to WordNet ids: "x" accepts its id while "ab" is
  // refused one. The word and the stem are both examined, since "x3y" is refused although its stem
  // "xay" has no digit.
  struct Case {
    const char* word;
    const char* stem;
    const std::string* id;
    std::optional<std::string> want;
  } cases[] = {
      {"cats", "cat", nullptr, std::nullopt},   {"x", "x", &wn, wn},       {"cats", "cat", &qid, qid},
      {"ab", "ab", &qid, std::nullopt},         {"123", "123", &qid, std::nullopt},
      {"value", "valu", &qid, std::nullopt},    {"b2b", "b2b", &qid, std::nullopt},
      {"x3y", "xay", &qid, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_canonical_token(c.word, c.stem, c.id), c.want) << c.word;
}

}  // namespace
