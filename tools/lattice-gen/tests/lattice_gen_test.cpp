/*
 * Checks the parsing and ranking rules of the generator on small inputs written in the tests,
 * without the real WordNet or corpus files. Most tests are tables of cases run through one
 * function, with the case name or token printed on failure. The hand-written tables are the
 * exception: they are written to a temporary directory, loaded once as a valid set, then broken
 * one file at a time.
 */
#include <gtest/gtest.h>
#include <platform/files.hpp>
#include <platform/temp_dir.hpp>

#include "generator.hpp"
#include "sources.hpp"
#include "wordnet.hpp"

namespace lattice_gen {
namespace {

// Covers the parts of a data line that need conversion: the satellite type "s" is read as an
// adjective, the "(a)" marker is dropped from the lemma, and trailing spaces are trimmed from the
// gloss.
TEST(WordNetDataLine, ReadsLemmasPointersAndGloss) {
  // An adjective satellite with a syntactic marker and a verb line with frames.
  auto adj = parse_data_line(
      "02220142 00 s 02 thousandth 0 1000th(a) 0 001 & 02207704 a 0000 | the ordinal number of one thousand  ", Pos::Adj);
  ASSERT_TRUE(adj) << adj.error();
  // The leading zero is padding, not an octal mark. synset_id has to put it back, since the id
  // carries eight digits.
  EXPECT_EQ(adj->offset, 2220142u);
  EXPECT_EQ(adj->pos, Pos::Adj);
  EXPECT_EQ(adj->lemmas, (std::vector<std::string>{"thousandth", "1000th"}));
  ASSERT_EQ(adj->pointers.size(), 1u);
  EXPECT_EQ(adj->pointers[0].symbol, "&");
  EXPECT_EQ(adj->pointers[0].target, 2207704u);
  EXPECT_EQ(adj->gloss, "the ordinal number of one thousand");
  EXPECT_EQ(synset_id(adj->pos, adj->offset), "wn:02220142-a");

  auto verb = parse_data_line(
      "00290602 30 v 01 yellow 0 002 @ 00283703 v 0000 + 04974968 n 0101 01 + 01 00 | turn yellow", Pos::Verb);
  ASSERT_TRUE(verb) << verb.error();
  // The verb frames after the second pointer must not be taken for more pointers.
  EXPECT_EQ(verb->pointers.size(), 2u);
  // A pointer carries its own part of speech: this verb line points to a noun, so the target's
  // type cannot be inferred from the file being read.
  EXPECT_EQ(verb->pointers[1].pos, Pos::Noun);
  EXPECT_EQ(synset_id(verb->pos, verb->offset), "wn:00290602-v");
}

// Each line has one defect, so a case passes only if that particular check works. In the first
// case the line itself is well formed and only the expected part of speech disagrees with it.
TEST(WordNetDataLine, RefusesBrokenLines) {
  struct Case {
    const char* name;
    const char* line;
    Pos pos;
  } cases[] = {
      {"noun line in the verb file", "00001740 03 n 01 entity 0 000 | that which exists", Pos::Verb},
      {"word count beyond the line", "00001740 03 n 05 entity 0 000 | x", Pos::Noun},
      // Doubled in 32 bits these counts would wrap to a few words and pass the length check.
      {"word count that wraps when doubled", "00001740 03 n 80000000 entity 0 000 | x", Pos::Noun},
      {"word count that wraps to one pair", "00001740 03 n 80000001 entity 0 000 | x", Pos::Noun},
      {"pointer count beyond the line", "00001740 03 n 01 entity 0 003 ~ 00001930 n 0000 | x", Pos::Noun},
      {"unknown part of speech", "00001740 03 q 01 entity 0 000 | x", Pos::Noun},
      {"offset not a number", "0000x740 03 n 01 entity 0 000 | x", Pos::Noun},
  };
  for (auto& c : cases) EXPECT_FALSE(parse_data_line(c.line, c.pos)) << c.name;
}

// An empty expected word means the token is not counted as a plain word, as with "Atlanta's" or
// "term-end". "the" and "fulton" differ: they keep their word and have both flags false, so they
// still add to the total. The decorated tags check that "-tl", "-hl", "fw-" and "+to" do not hide
// the part of speech.
TEST(BrownTokens, NounsAndVerbsByTag) {
  struct Case {
    const char* token;
    const char* word;
    bool noun, verb;
  } cases[] = {
      {"jury/nn", "jury", true, false},         {"Jury/nn-tl", "jury", true, false},
      {"irregularities/nns", "irregularities", true, false},
      {"said/vbd", "said", false, true},        {"taking/vbg", "taking", false, true},
      {"family/nn-hl", "family", true, false},  {"Atlanta's/np$", "", false, false},
      {"term-end/nn", "", false, false},        {"the/at", "the", false, false},
      {"let's/vb+ppo", "", false, false},       {"gonna/vbg+to", "gonna", false, true},
      {"Fulton/np-tl", "fulton", false, false}, {"and/or/cc", "", false, false},
      {"nightclub/fw-nn", "nightclub", true, false},
  };
  for (auto& c : cases) {
    auto t = classify_token(c.token);
    EXPECT_EQ(t.word, c.word) << c.token;
    EXPECT_EQ(t.noun, c.noun) << c.token;
    EXPECT_EQ(t.verb, c.verb) << c.token;
  }
}

// The share of a code's texts holding a slot counts 50 texts more, holding it at the average
// rate, so a code of few texts does not give its every word the weight of a code's commonest.
TEST(ModelWeights, ClampedLogRatioOfSmoothedTextShares) {
  // The second case worked through: P(f) is 1/1000, so the 50 added texts hold the slot 0.05
  // times. The code's share is 1.05/150 = 0.007, seven times the average, and 24 * log2(7) is
  // about 67.4, giving 67. In the third case the share is (2 + 1)/150 = 0.02, equal to the
  // average; the logarithm is zero and the clamp lifts it to 1. For the code of three texts,
  // 1.0018/53 is about 520 times the average, giving 217.
  struct Case {
    const char* name;
    std::uint64_t in_code, code_texts, in_all, all_texts;
    int weight;
  } cases[] = {
      {"a slot no text of the code holds", 0, 10, 1, 1000, 0},
      {"one text of a large code, ten times the average", 1, 100, 1, 1000, 67},
      {"no share above the average still votes", 2, 100, 20, 1000, 1},
      {"eight times the average, in a small code", 2, 10, 25, 1000, 27},
      {"everywhere in a small code, rare elsewhere", 4, 4, 4, 400, 73},
      {"huge ratio stops at 255", 50, 50, 50, 100000000, 255},
      // One text of three and one of 1,500, the slot in two of 55,000 texts: 255 and 101 before.
      {"one of a code's three texts", 1, 3, 2, 55000, 217},
      {"one of a code's 1,500 texts", 1, 1500, 2, 55000, 100},
  };
  for (auto& c : cases) EXPECT_EQ(slot_weight(c.in_code, c.code_texts, c.in_all, c.all_texts), c.weight) << c.name;
}

// Together the cases fix the order of comparison: word uses, then the name flag, then tags, part
// of speech, sense and offset. Each case makes the earlier keys equal, or has a later key favour
// the loser, so swapping two keys shows up as a failure.
TEST(LexiconValue, CommonerWordThenMostTaggedSenseThenNounsFirst) {
  struct Case {
    // The braces follow the field order of LexiconCandidate: tags, part of speech, sense, offset,
    // word uses, name. Where the last two are left out they default to zero and false on both
    // sides, so the comparison falls through to the tags.
    const char* name;
    LexiconCandidate a, b;
    bool a_better;
  } cases[] = {
      // "computer" (6 tags, common in text) against "compute" (35 tags, rare): one key, the machine.
      {"the commoner word wins over tags", {6, Pos::Noun, 1, 9, 80}, {35, Pos::Verb, 1, 1, 12}, true},
      {"tags decide between senses of one word", {5, Pos::Verb, 1, 9, 80}, {4, Pos::Noun, 1, 1, 80}, true},
      {"more tags win over part of speech", {5, Pos::Verb, 1, 9}, {4, Pos::Noun, 1, 1}, true},
      {"noun before verb on equal tags", {3, Pos::Noun, 2, 9}, {3, Pos::Verb, 1, 1}, true},
      {"adjective before adverb", {0, Pos::Adj, 1, 9}, {0, Pos::Adv, 1, 1}, true},
      {"lower sense number next", {0, Pos::Noun, 1, 9}, {0, Pos::Noun, 2, 1}, true},
      {"lower offset last", {0, Pos::Noun, 1, 1}, {0, Pos::Noun, 1, 9}, true},
      {"equal is not better", {0, Pos::Noun, 1, 1}, {0, Pos::Noun, 1, 1}, false},
      // "Twain", met only as a name: the writer, not the number two with its one tag.
      {"a word met only as a name is what it names", {0, Pos::Noun, 2, 9, 1, true}, {1, Pos::Noun, 1, 1, 1}, true},
      {"the commoner word still first", {0, Pos::Noun, 1, 9, 1, true}, {0, Pos::Noun, 1, 1, 80}, false},
  };
  // The case with equal candidates must give false both ways round, as a strict ordering requires;
  // a comparison that returned true on ties would make the choice depend on which came first.
  for (auto& c : cases) EXPECT_EQ(better_candidate(c.a, c.b), c.a_better) << c.name;
}

// "Potter's/np$" is false because the apostrophe stops the token before its tag is looked at; its
// proper use is counted by classify_possessive instead.
TEST(BrownTokens, ProperNounsByTag) {
  struct Case {
    const char* token;
    bool proper;
  } cases[] = {{"Twain/np", true}, {"Paris/np-tl", true}, {"Americans/nps", true}, {"Potter's/np$", false},
               {"potter/nn", false}, {"Said/vbd", false}};
  for (auto& c : cases) EXPECT_EQ(classify_token(c.token).proper, c.proper) << c.token;
}

// Possessives are counted apart from the words: a noun's possessive is a noun of a text, a
// pronoun's ("one's") is not.
TEST(BrownTokens, PossessivesByTag) {
  // "one's" shows that a word can be returned with neither flag set: the form is counted, but not
  // as a noun. The empty results come from a hyphen in the stem, a missing "'s" and a stem with no
  // letters.
  struct Case {
    const char* token;
    const char* word;
    bool noun, proper;
  } cases[] = {
      {"Pope's/np$", "pope's", false, true},     {"mother's/nn$", "mother's", true, false},
      {"World's/nn$-tl", "world's", true, false}, {"one's/pn$", "one's", false, false},
      {"term-end's/nn$", "", false, false},       {"pope/nn", "", false, false},
      {"'s/nn$", "", false, false},
  };
  for (auto& c : cases) {
    auto t = classify_possessive(c.token);
    EXPECT_EQ(t.word, c.word) << c.token;
    EXPECT_EQ(t.noun, c.noun) << c.token;
    EXPECT_EQ(t.proper, c.proper) << c.token;
  }
}

TEST(HandWrittenTables, ReadAndCrossChecked) {
  platform::TempDir dir("lattice-gen");
  // ASSERT_TRUE inside a lambda returns from the lambda only, so a failed write is recorded as a
  // failure but the test carries on.
  auto write = [&](const char* name, const char* text) { ASSERT_TRUE(platform::replace_file(dir.path() / name, text)); };
  write("frame.tsv", "# code and label\n000\tGeneral\n500\tScience\n");
  write("anchors.tsv", "500\tscience\tn\t1\n");
  write("aliases.tsv", "500\tscience\n");
  write("descriptions.tsv", "000\tEverything.\n500\tNature.\n");
  write("stop.txt", "# words\nthe\nof\n");
  write("medium.txt", "# words of the medium\nsoftware\n");
  auto hw = load_hand_written(dir.path());
  ASSERT_TRUE(hw) << hw.error();
  // Two rows from three lines, which shows that the leading '#' line is skipped and not counted as
  // a label row.
  EXPECT_EQ(hw->frame.size(), 2u);
  EXPECT_EQ(hw->anchors.at(0).sense, 1u);
  EXPECT_EQ(hw->aliases.at("500"), std::vector<std::string>{"science"});
  EXPECT_TRUE(hw->stop.contains("of"));
  EXPECT_TRUE(hw->medium.contains("software"));

  // Each case replaces one file of the valid set and must make the whole load fail. The duplicate
  // frame code also drops 500, which other tables use, but the load stops at the duplicate before
  // those tables are read.
  struct Case {
    const char* name;
    const char* file;
    const char* text;
  } broken[] = {
      {"anchor of an unknown code", "anchors.tsv", "510\tscience\tn\t1\n"},
      {"sense zero", "anchors.tsv", "500\tscience\tn\t0\n"},
      {"unknown part of speech", "anchors.tsv", "500\tscience\tq\t1\n"},
      {"missing column", "aliases.tsv", "500\n"},
      {"description twice", "descriptions.tsv", "500\ta\n500\tb\n"},
      {"code twice in the frame", "frame.tsv", "000\tA\n000\tB\n"},
      {"medium word with a second column", "medium.txt", "software\tx\n"},
  };
  for (auto& c : broken) {
    // The valid text is kept and written back after the check, so every case starts from a good
    // set and fails for its own defect alone.
    auto good = platform::read_file(dir.path() / c.file);
    ASSERT_TRUE(good);
    write(c.file, c.text);
    EXPECT_FALSE(load_hand_written(dir.path())) << c.name;
    write(c.file, good->c_str());
  }
}

}  // namespace
}  // namespace lattice_gen
