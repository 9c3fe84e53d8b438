/*
 * Checks how a word gets its class: by its ending through the tagger weights, or by a listed entry
 * in a word class table with the tagger as fallback. The fallback path also writes each guessed
 * word to a novel token cache, which hands over its entries in batches. RecordingContext joins the
 * two sides: it lends the table the built-in weights and a real cache, and keeps what the cache
 * submits. The cache tests therefore have to fill one whole batch before they can look at any
 * recorded word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RazozuzAre/novel_pool.hpp"
#include "RazozuzAre/text_fold.hpp"
#include "RazozuzAre/word_class.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;

// Records every unknown word through a real cache whose batch size is reached quickly.
struct RecordingContext final : WordClassContext {
  // Declared before the cache, so it is built first and destroyed last; the cache's callback
  // appends to it. The callback holds this object's address, so a context must stay where it was
  // created: a copy's callback would still fill the first one.
  std::vector<NovelEntry> seen;
  mutable NovelTokenCache cache{"1.1.0", "other", "hmm-viterbi-3", [this](NovelSubmission s) {
                                   seen.insert(seen.end(), s.entries.begin(), s.entries.end());
                                 }};
  const TaggerWeights& tagger_weights() const override { return TaggerWeights::built_in(); }
  NovelTokenCache* novel_cache() const override { return &cache; }
};

WordClassTable fixture_table() {
  auto doc = read_document<WordClassDocument>(lattice_test::word_classes_json());
  EXPECT_TRUE(doc);
  return WordClassTable(*doc);
}

// Edge cases sit among the plain ones: "ing" and "ty" consist of nothing but the ending and still
// match it, one digit or hyphen makes a word NonAlpha, and the two-byte letter in the UTF-8 word
// must not.
TEST(Tagger, TwelveShapes) {
  struct Case {
    const char* word;
    ShapeClass shape;
    WordClass tag;
  } cases[] = {
      {"e-mail", ShapeClass::NonAlpha, WordClass::Other}, {"x1", ShapeClass::NonAlpha, WordClass::Other},
      {"walking", ShapeClass::Ing, WordClass::Verb},      {"ing", ShapeClass::Ing, WordClass::Verb},
      {"jumped", ShapeClass::Ed, WordClass::Verb},        {"organize", ShapeClass::IzeIse, WordClass::Verb},
      {"advise", ShapeClass::IzeIse, WordClass::Verb},    {"migrate", ShapeClass::Ate, WordClass::Verb},
      {"nation", ShapeClass::TionSion, WordClass::Noun},  {"vision", ShapeClass::TionSion, WordClass::Noun},
      {"kindness", ShapeClass::Ness, WordClass::Noun},    {"payment", ShapeClass::Ment, WordClass::Noun},
      {"ty", ShapeClass::IttyTy, WordClass::Noun},        {"parity", ShapeClass::IttyTy, WordClass::Noun},
      {"actor", ShapeClass::ErOrAr, WordClass::Noun},     {"singer", ShapeClass::ErOrAr, WordClass::Noun},
      {"cellar", ShapeClass::ErOrAr, WordClass::Noun},    {"quickly", ShapeClass::Ly, WordClass::Other},
      {"beautiful", ShapeClass::Plain, WordClass::Noun},  {"na\xC3\xAFve", ShapeClass::Plain, WordClass::Noun},
      {"q", ShapeClass::Plain, WordClass::Noun},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_of(c.word), c.shape) << c.word;
    EXPECT_EQ(word_class::shape_emissions(c.word, TaggerWeights::built_in()), c.tag) << c.word;
  }
}

TEST(Tagger, WeightsOfAnotherShapeAreNotUsed) {
  auto doc = read_document<ModelArtifact>(lattice_test::tagger_json());
  ASSERT_TRUE(doc);
  auto w = TaggerWeights::from(*doc);
  ASSERT_TRUE(w);
  // Exact equality holds because the fixture document carries the same numbers as the built-in
  // weights.
  EXPECT_EQ(w->emission, TaggerWeights::built_in().emission);
  EXPECT_EQ(w->initial, TaggerWeights::built_in().initial);
  for (const char* text : {R"({"initial_weights":[1,2],"emission_weights":[[1],[2],[3]]})",
                           R"({"initial_weights":[1,2,3],"emission_weights":[[1,2,3,4,5,6,7,8,9,10,11,12],[1]]})",
                           R"({"initial_weights":[1,2,3],"emission_weights":[[],[],[]]})"}) {
    // Reading must succeed and only the conversion may refuse, so the shape check belongs to
    // TaggerWeights::from. The three texts have, in turn, two initial weights with one-element
    // rows, two emission rows instead of three, and three empty rows.
    auto bad = read_document<ModelArtifact>(text);
    ASSERT_TRUE(bad) << text;
    EXPECT_FALSE(TaggerWeights::from(*bad)) << text;
  }
}

TEST(WordClassTable, ListedWordsAndUnknownWords) {
  auto table = fixture_table();
  RecordingContext ctx;
  struct Case {
    const char* word;
    WordClass want;
    bool recorded;
  } cases[] = {
      {"run", WordClass::Verb, false},  {"Run", WordClass::Verb, false},  {"DINNER", WordClass::Noun, false},
      {"", WordClass::Other, false},    {"walking", WordClass::Verb, true}, {"Quickly", WordClass::Other, true},
      {"\xCE\xA3\xCE\x91\xCE\xA3", WordClass::Noun, true},  // capital sigma at the end becomes final sigma
  };
  std::vector<std::string> want_recorded;
  for (const auto& c : cases) {
    // All cases share one context, so the order of this list is the order in which the cache
    // receives the unknown words.
    EXPECT_EQ(table.class_of(c.word, ctx), c.want) << c.word;
    if (c.recorded) want_recorded.push_back(unicode_lower(c.word));
  }
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");
  // Fill the batch so the recorded words come out, in order, lower-cased, with their tags.
  for (std::size_t k = want_recorded.size(); k < kNovelBatchSize; ++k) table.class_of("zzz", ctx);
  // Three recorded words plus kNovelBatchSize - 3 calls with "zzz" make exactly one batch. This
  // holds only if each repeat counts as an entry and the four unrecorded cases add none. The
  // assertion also guards the indexing below.
  ASSERT_EQ(ctx.seen.size(), kNovelBatchSize);
  for (std::size_t k = 0; k < want_recorded.size(); ++k) EXPECT_EQ(ctx.seen[k].token, want_recorded[k]);
  EXPECT_EQ(ctx.seen[0].tag, "VERB");
  EXPECT_EQ(ctx.seen[1].tag, "OTHER");
  EXPECT_EQ(ctx.seen.back().tag, "NOUN");
}

// With nothing listed, "run" falls to the plain shape and becomes a noun, though the fixture table
// calls it a verb; "running" is a verb by its ending alone.
TEST(WordClassTable, EmptyTableTagsEverything) {
  WordClassTable empty;
  PlainWordClassContext ctx;
  EXPECT_EQ(empty.class_of("run", ctx), WordClass::Noun);
  EXPECT_EQ(empty.class_of("running", ctx), WordClass::Verb);
}

}  // namespace
