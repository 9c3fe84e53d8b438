/*
 * Tests the way from text to classification in layers: the signature index and its scores, the
 * choice of a code with its evidence, the reconciliation of that lexical answer with the semantic
 * ranker, and the whole classifier. Small indexes built by index_of and with_filler make each
 * score easy to work out by hand. one_slot_ranker does the same for the semantic side by fixing
 * the scores of two codes. A randomised test at the end checks that the two ways of scoring agree
 * exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "RazozuzAre/fdc_matcher.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;
using lattice_test::Sig;

// Builds the index from in-memory rows, without JSON. The second argument adds ancestor terms by
// code, a field that Sig lacks; a pair whose code is not in sigs has no effect.
SignatureIndex index_of(const std::vector<Sig>& sigs, std::vector<std::pair<std::string, std::vector<std::string>>> ancestor = {}) {
  SignaturesFile doc;
  doc.version = "2.0.0";
  for (const auto& s : sigs) {
    SignatureEntry e;
    e.code = s.code;
    e.label_terms = s.label;
    e.alias_terms = s.alias;
    e.title_terms = s.title;
    e.article_terms = s.article;
    for (const auto& [code, terms] : ancestor) {
      if (code == s.code) e.ancestor_terms = terms;
    }
    doc.codes.push_back(std::move(e));
  }
  return SignatureIndex::from(doc);
}

// Filler codes that hold none of the tested terms, so that idf = ln(N / df) is large.
std::vector<Sig> with_filler(std::vector<Sig> sigs, int n = 6) {
  // Codes run from "910" upwards, each with a term of its own, so every filler raises N without
  // changing the df of a tested term. Keep n at 90 or less so that the codes stay three digits
  // long.
  for (int k = 0; k < n; ++k) sigs.push_back({"9" + std::to_string(10 + k), {"filler" + std::to_string(k)}, {}, {}, {}});
  return sigs;
}

FeatureCounts counts(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
  FeatureCounts c;
  for (auto [t, n] : list) c[t] = n;
  return c;
}

TEST(Matcher, IndexAndScore) {
  // With three fillers N is 4. "a" is listed twice as a label and counted five times in the text,
  // yet adds 6 ln 4 once; the article term "c" adds 0.25 ln 4, about 8.66 in all. "zz" is in no
  // signature and drops out. Only the label match is strong, and label and article make two kinds.
  FdcMatcher m(index_of(with_filler({{"621", {"a", "b", "a"}, {}, {}, {"c"}}}, 3)));
  const double N = 4;
  EXPECT_DOUBLE_EQ(m.idf("a"), std::log(N / 1));
  auto terms = m.text_terms(counts({{"a", 5}, {"c", 1}, {"zz", 2}}));
  auto s = m.score_code("621", terms);
  EXPECT_DOUBLE_EQ(s.score, 6 * std::log(N) + 0.25 * std::log(N));
  EXPECT_EQ(s.distinct, 2u);
  EXPECT_EQ(s.strong, 1u);
  EXPECT_EQ(s.kinds, 2u);
  // A code missing from the index scores zero rather than failing.
  auto none = m.score_code("999", terms);
  EXPECT_EQ(none.score, 0.0);
  EXPECT_EQ(none.distinct, 0u);
}

TEST(Matcher, WorkedCases) {
  const FdcClassification none{"000", std::nullopt};
  // Deeper codes need more support: a single article match is enough for the main class 500 but
  // not for 620. In the case below 2.5 the score is about 1.73 + 0.35 = 2.07, so 621 gives way to
  // 600. Near ties fall back to the deepest shared ancestor, 620 for 621 and 629, but only 000 for
  // 006.6 and 005. Evidence with equal counts goes by bytes, so "Q42" comes before "Q5", and the
  // WordNet id is passed over despite its count of 9.
  struct Case {
    const char* name;
    std::vector<Sig> sigs;
    FeatureCounts text;
    FdcClassification want;
  } cases[] = {
      {"no feature counts", with_filler({{"621", {"a"}, {}, {}, {}}}), {}, none},
      {"no token in the vocabulary", with_filler({{"621", {"a"}, {}, {}, {}}}), counts({{"x", 1}}), none},
      {"term held by every code", {{"100", {"t"}, {}, {}, {}}, {"200", {"t"}, {}, {}, {}}}, counts({{"t", 1}}), none},
      {"depth 3 accepted", with_filler({{"621", {"a"}, {}, {"b"}, {}}}), counts({{"a", 1}, {"b", 1}}), {"621", std::nullopt}},
      // a is shared with two other codes, so 6 ln(4/3) + 0.25 ln 4 < 2.5
      {"depth 3 below 2.5: its main class", {{"621", {"a"}, {}, {}, {"c"}}, {"100", {"a"}, {}, {}, {}}, {"200", {"a"}, {}, {}, {}}, {"300", {"d"}, {}, {}, {}}},
       counts({{"a", 1}, {"c", 1}}), {"600", std::nullopt}},
      {"depth 3 through article terms only", with_filler({{"621", {"x"}, {}, {}, {"a", "b"}}}), counts({{"a", 1}, {"b", 1}}), none},
      {"depth 2, one article match", with_filler({{"620", {"x"}, {}, {}, {"a"}}}), counts({{"a", 1}}), none},
      {"main class, one article match", with_filler({{"500", {"x"}, {}, {}, {"a"}}}), counts({{"a", 1}}), {"500", std::nullopt}},
      {"near tie: common ancestor", with_filler({{"621", {"a"}, {}, {"b"}, {}}, {"629", {"c"}, {}, {"d"}, {}}}),
       counts({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}), {"620", std::nullopt}},
      {"no near tie beyond 1.15", with_filler({{"621", {"a"}, {}, {"b"}, {}}, {"629", {}, {}, {"c", "d"}, {}}}),
       counts({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}), {"621", std::nullopt}},
      {"near tie of 006.6 and 005", with_filler({{"006.6", {"a"}, {}, {}, {}}, {"005", {"b"}, {}, {}, {}}}),
       counts({{"a", 1}, {"b", 1}}), none},
      {"more strong matches beat a higher score", with_filler({{"510", {"a"}, {}, {}, {}}, {"520", {}, {}, {"b", "c"}, {}}}),
       counts({{"a", 1}, {"b", 1}, {"c", 1}}), {"520", std::nullopt}},
      {"evidence: highest count, then bytes", with_filler({{"621", {"Q5", "Q42"}, {}, {}, {}}}),
       counts({{"Q5", 3}, {"Q42", 3}, {"wn:00000001-n", 9}}), {"621", "Q42"}},
  };
  for (const auto& c : cases) {
    // idf depends on every code in the index, so each case needs a matcher of its own.
    FdcMatcher m(index_of(c.sigs));
    EXPECT_EQ(m.match_features(c.text), c.want) << c.name;
  }
}

TEST(Matcher, EvidenceAndAliasSupport) {
  FdcMatcher m(index_of(with_filler({{"621", {"a"}, {"Q9"}, {"b"}, {}}, {"620", {"x"}, {}, {}, {}}}),
                        {{"621", {"Q77"}}}));
  // Ancestor terms count for evidence; word stems and WordNet ids never are evidence.
  EXPECT_EQ(m.evidence("621", counts({{"Q77", 1}, {"a", 7}})), "Q77");
  EXPECT_EQ(m.evidence("621", counts({{"a", 7}})), std::nullopt);
  EXPECT_EQ(m.evidence("404", counts({{"Q77", 1}})), std::nullopt);
  // Only a text term from the code's alias list gives support: the label match "a" does not, and
  // 620 has no aliases at all.
  EXPECT_TRUE(m.alias_supported("621", counts({{"Q9", 1}})));
  EXPECT_FALSE(m.alias_supported("621", counts({{"a", 1}})));
  EXPECT_FALSE(m.alias_supported("620", counts({{"x", 1}})));
  // A candidate through its ancestor terms alone scores nothing.
  EXPECT_EQ(m.match_features(counts({{"Q77", 1}})), (FdcClassification{"000", std::nullopt}));
}

// A ranker over one slot, so every text with an ASCII word votes the same row: `top` scores 450
// with 8 hits, `lexical` scores `lexical_score` (absent when 0).
std::shared_ptr<const FdcSemanticRanker> one_slot_ranker(std::int64_t lexical_score, std::string top = "510",
                                                         std::string lexical = "621") {
  lattice_test::ModelSpec m;
  // With a single slot, every feature of any text falls into the same row, so the wording cannot
  // change which codes are voted for.
  m.feature_count = 1;
  m.codes = {top, lexical};
  m.norms = {1'000'000, 1'000'000};
  m.rows.resize(1);
  // Seven votes of 56 and one of 58 make 392 + 58 = 450. The repeated entries for one code count
  // as separate hits.
  for (int k = 0; k < 7; ++k) m.rows[0].push_back({0, 56});
  m.rows[0].push_back({0, 58});
  if (lexical_score > 0) {
    // A weight is a single byte, so the score is split over two entries: 299 becomes 149 and 150.
    // This holds for scores up to 510.
    const auto first = static_cast<std::uint8_t>(lexical_score / 2);
    m.rows[0].push_back({1, first});
    m.rows[0].push_back({1, static_cast<std::uint8_t>(lexical_score - first)});
  }
  std::string model = lattice_test::model_bytes(m);
  auto r = FdcSemanticRanker::load(lattice_test::metadata_json(m, model), model);
  EXPECT_TRUE(r);
  return std::make_shared<const FdcSemanticRanker>(std::move(*r));
}

// Two thirds of the top score 450 is 300, so 300 keeps the lexical code and 299 loses it. The
// ranker's top code is 510, but the semantic choice expected here is its main class 500, and it
// comes without evidence. The alias case wins although its code has no semantic score at all.
TEST(Reconcile, WorkedCases) {
  const auto sigs = with_filler({{"621", {"Q11016"}, {"Q7"}, {}, {}}, {"006.6", {"Q9"}, {}, {}, {}}});
  struct Case {
    const char* name;
    std::int64_t lexical_score;  // the lexical code's semantic score, against a top of 450
    FdcClassification lexical;
    FeatureCounts text;
    FdcClassification want;
  } cases[] = {
      {"alias-supported lexical answer is final", 0, {"621", "Q11016"}, counts({{"Q7", 1}}), {"621", "Q11016"}},
      {"lexical 000 takes the semantic code", 0, {"000", std::nullopt}, {}, {"500", std::nullopt}},
      {"lexical 006.6 under another main class", 0, {"006.6", "Q9"}, {}, {"500", std::nullopt}},
      {"exactly two thirds keeps the lexical code", 300, {"621", "Q11016"}, {}, {"621", "Q11016"}},
      {"below two thirds takes the semantic code", 299, {"621", "Q11016"}, {}, {"500", std::nullopt}},
      {"lexical code absent from the candidates", 0, {"621", "Q11016"}, {}, {"500", std::nullopt}},
  };
  for (const auto& c : cases) {
    CanonicalizationLexicon lex;
    // The lexicon can stay empty because reconcile is given the feature counts directly instead of
    // extracting them from the text.
    FdcClassifier classifier(lex, index_of(sigs), one_slot_ranker(c.lexical_score));
    EXPECT_EQ(classifier.reconcile(c.lexical, "some words here", c.text), c.want) << c.name;
  }
  // Agreeing main classes keep the lexical code; no semantic choice keeps the lexical answer.
  CanonicalizationLexicon lex;
  FdcClassifier classifier(lex, index_of(sigs), one_slot_ranker(0));
  EXPECT_EQ(classifier.reconcile({"516", "Q1"}, "words", {}), (FdcClassification{"516", "Q1"}));
  // "..." holds no word, so the ranker has nothing to vote with and makes no choice; even a
  // lexical "000" then stands.
  EXPECT_EQ(classifier.reconcile({"000", std::nullopt}, "...", {}), (FdcClassification{"000", std::nullopt}));
  EXPECT_EQ(classifier.reconcile({"621", "Q1"}, "...", {}), (FdcClassification{"621", "Q1"}));
  // A semantic choice under "000" keeps a lexical "006.6", whose main class is "000" too.
  FdcClassifier general(lex, index_of(sigs), one_slot_ranker(0, "005", "006"));
  EXPECT_EQ(general.reconcile({"006.6", "Q9"}, "words", {}), (FdcClassification{"006.6", "Q9"}));
}

TEST(Classify, Stations) {
  lattice_test::FixtureDocuments d;
  auto lex = read_document<CanonicalizationLexicon>(d.lexicon);
  auto sig = SignatureIndex::build(d.signatures);
  auto ranker = FdcSemanticRanker::load(d.metadata, d.model);
  ASSERT_TRUE(lex && sig && ranker);
  FdcClassifier c(std::move(*lex), *sig, std::make_shared<const FdcSemanticRanker>(std::move(*ranker)));
  // The word-class table and context are passed with each call rather than held by the classifier.
  WordClassTable table(*read_document<WordClassDocument>(d.word_classes));
  PlainWordClassContext ctx;
  // Blank text gives no answer at all, while text without usable features gives "000". Source code
  // is settled before its words are considered, so the fenced "geometry" and "triangle" do not
  // lead to 516. Outside a fence, the label match for "geometry" plus the article match for
  // "triangle" support 516; both ids count once, and "Q19821" comes before "Q8087" by bytes.
  struct Case {
    const char* name;
    const char* text;
    std::optional<FdcClassification> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"blank with no-break spaces", " \t\n\xC2\xA0\xE3\x80\x80", std::nullopt},
      {"source code", "```python\nthe geometry of a triangle\n```", FdcClassification{"005", std::nullopt}},
      {"shell", "$ git status", FdcClassification{"000", std::nullopt}},
      {"punctuation only", ". , ? .", FdcClassification{"000", std::nullopt}},
      {"one strong term at depth 3: its main class; too few features for the ranker", "geometry",
       FdcClassification{"500", std::nullopt}},
      {"lexical section agreeing with the ranker's main class", "geometry triangle", FdcClassification{"516", "Q19821"}},
      {"lexical 000, the ranker decides", "plain ordinary words with no lexicon entry at all here",
       FdcClassification{"500", std::nullopt}},
  };
  for (const auto& k : cases) EXPECT_EQ(c.classify(k.text, table, ctx), k.want) << k.name;
}

}  // namespace

namespace {

// Compares scores() with score_code() on random signatures. Terms come from a pool of only 60, so
// codes share many of them and a term can recur within one list or across several lists of a code.
TEST(Matcher, ScoresFromPostingsEqualScoresCodeByCode) {
  std::mt19937 rng(3);
  std::vector<Sig> sigs;
  auto term = [&] { return "t" + std::to_string(rng() % 60); };
  for (int c = 0; c < 40; ++c) {
    // Codes run from 100 to 373 in steps of 7, so they are distinct and three digits long.
    Sig s{fmt::format("{:03}", 100 + c * 7), {}, {}, {}, {}};
    for (auto* list : {&s.label, &s.alias, &s.title, &s.article}) {
      for (std::size_t k = rng() % 6; k > 0; --k) list->push_back(term());
    }
    sigs.push_back(std::move(s));
  }
  FdcMatcher m(index_of(sigs));
  for (int round = 0; round < 200; ++round) {
    FeatureCounts text;
    for (std::size_t k = 1 + rng() % 12; k > 0; --k) text[term()] += 1;
    auto terms = m.text_terms(text);
    for (const auto& s : m.scores(terms)) {
      auto one = m.score_code(s.code, terms);
      // Floating-point sums depend on the order of addition, so equal bits require both ways to
      // add the same contributions in the same order. A change to either loop can break this
      // without a visible change in the scores.
      ASSERT_EQ(std::memcmp(&one.score, &s.score, sizeof(double)), 0) << s.code;  // bit for bit
      ASSERT_EQ(one.distinct, s.distinct) << s.code;
      ASSERT_EQ(one.strong, s.strong) << s.code;
      ASSERT_EQ(one.kinds, s.kinds) << s.code;
    }
  }
}

}  // namespace
