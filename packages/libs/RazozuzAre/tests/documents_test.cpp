/*
 * Pins what the JSON document reader accepts and refuses. Fixture documents of each kind are read
 * first and spot-checked, then a table runs small texts through the reader and compares only
 * success or failure. The last two tests cover repeated map keys and the nesting limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "RazozuzAre/documents.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;

// Reduces a typed read to yes or no. Instances for different document types share one signature,
// so the table below can hold them as plain function pointers.
template <class T>
bool reads(const std::string& text) {
  return read_document<T>(text).has_value();
}

TEST(Documents, FixtureDocumentsOfEveryKindRead) {
  lattice_test::FixtureDocuments d;
  auto lex = read_document<CanonicalizationLexicon>(d.lexicon);
  // Stops the test before the result is dereferenced and prints the reader's own message.
  ASSERT_TRUE(lex) << lex.error();
  // A key with a dot is plain text, not a path into nested objects.
  EXPECT_EQ(lex->entries.at("0.01"), "Q278568");
  auto frame = read_document<FdcFrame>(d.frame);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->codes.front().code, "000");
  auto sig = read_document<SignaturesFile>(d.signatures);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->version, "2.0.0");
  auto meta = read_document<FdcSemanticMetadata>(d.metadata);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->feature_count, 16u);
  auto wc = read_document<WordClassDocument>(d.word_classes);
  ASSERT_TRUE(wc) << wc.error();
  EXPECT_EQ(wc->verbs.front(), "run");
  auto graph = read_document<GraphFile>(d.graph);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->edges.at("Q1"), (std::vector<std::string>{"Q2", "Q3"}));
  auto tagger = read_document<ModelArtifact>(d.tagger);
  ASSERT_TRUE(tagger) << tagger.error();
  // Counts the rows only; their lengths are not checked here.
  EXPECT_EQ(tagger->emission_weights.size(), 3u);
}

// Rows often come in pairs around a limit. 18446744073709551615 is the largest unsigned 64-bit
// value and reads, one more does not; 2147483648 is one above the signed 32-bit maximum and is
// refused. Tagger weights of an unexpected shape still read, so the reader checks types and ranges
// there, not dimensions.
TEST(Documents, ReadingRules) {
  // Holds the three text fields without the outer braces, so a row can add its own lists, repeat
  // one or put bytes in front. What follows it must start with a comma.
  const std::string wc_head = R"("table_version":"1","min_os_version":"17.0","snapshot_date":"d")";
  struct Case {
    const char* name;
    // Points at one instance of reads, which fixes the document type for the row.
    bool (*reader)(const std::string&);
    std::string text;
    bool valid;
  } cases[] = {
      {"array form of a record", reads<WordClassDocument>, R"(["1.1.0","17.0","2026-07-04",["a"],["b"]])", true},
      {"array form too short", reads<WordClassDocument>, R"(["1.1.0","17.0","2026-07-04",["a"]])", false},
      {"unknown key skipped", reads<WordClassDocument>, "{" + wc_head + R"(,"x":{"y":[1,{"z":null}]},"nouns":[],"verbs":[]})", true},
      {"unknown key inside a nested record", reads<FdcFrame>, R"({"codes":[{"code":"000","label":"G","note":[1]}],"frame_version":"1"})", true},
      {"repeated field", reads<WordClassDocument>, "{" + wc_head + R"(,"nouns":[],"nouns":[],"verbs":[]})", false},
      {"missing snapshot_date", reads<WordClassDocument>, R"({"table_version":"1","min_os_version":"17.0","nouns":[],"verbs":[]})", false},
      {"byte-order mark", reads<WordClassDocument>, "\xEF\xBB\xBF{" + wc_head + R"(,"nouns":[],"verbs":[]})", false},
      {"text after the value", reads<WordClassDocument>, "{" + wc_head + R"(,"nouns":[],"verbs":[]} x)", false},
      {"white space around the value", reads<WordClassDocument>, " \n{" + wc_head + R"(,"nouns":[],"verbs":[]})" + "\t", true},
      {"keys are case-sensitive", reads<WordClassDocument>, R"({"Table_version":"1","min_os_version":"17.0","snapshot_date":"d","nouns":[],"verbs":[]})", false},
      {"signature entry with only code", reads<SignaturesFile>, R"({"version":"2","codes":[{"code":"000"}]})", true},
      {"signature entry without code", reads<SignaturesFile>, R"({"version":"2","codes":[{"label_terms":["a"]}]})", false},
      {"signature lists of wrong type", reads<SignaturesFile>, R"({"version":"2","codes":[{"code":"0","terms":"a"}]})", false},
      {"feature_count with a fraction", reads<FdcSemanticMetadata>, R"({"version":"1","feature_schema":"s","feature_count":16384.0,"code_count":1,"entry_count":1,"codes":["000"],"norms":[1],"model_sha256":"x"})", false},
      {"negative count", reads<FdcSemanticMetadata>, R"({"version":"1","feature_schema":"s","feature_count":-1,"code_count":1,"entry_count":1,"codes":["000"],"norms":[1],"model_sha256":"x"})", false},
      {"count beyond 64 bits", reads<FdcSemanticMetadata>, R"({"version":"1","feature_schema":"s","feature_count":18446744073709551616,"code_count":1,"entry_count":1,"codes":["000"],"norms":[1],"model_sha256":"x"})", false},
      {"largest 64-bit count", reads<FdcSemanticMetadata>, R"({"version":"1","feature_schema":"s","feature_count":18446744073709551615,"code_count":1,"entry_count":1,"codes":["000"],"norms":[-5],"model_sha256":"x"})", true},
      {"norm with a fraction", reads<FdcSemanticMetadata>, R"({"version":"1","feature_schema":"s","feature_count":16,"code_count":1,"entry_count":1,"codes":["000"],"norms":[1.5],"model_sha256":"x"})", false},
      {"norm with an exponent", reads<FdcSemanticMetadata>, R"({"version":"1","feature_schema":"s","feature_count":16,"code_count":1,"entry_count":1,"codes":["000"],"norms":[1e2],"model_sha256":"x"})", false},
      {"tagger weight beyond 32 bits", reads<ModelArtifact>, R"({"initial_weights":[2147483648,0,0],"emission_weights":[]})", false},
      {"tagger weights of another shape read", reads<ModelArtifact>, R"({"initial_weights":[1],"emission_weights":[[1,2]]})", true},
      {"lexicon value not a text", reads<CanonicalizationLexicon>, R"({"version":"1","entries":{"a":1},"language":"en"})", false},
      {"graph parents not a list", reads<GraphFile>, R"({"version":"1","edges":{"Q1":"Q2"}})", false},
      {"invalid UTF-8 in a text", reads<FdcFrame>, "{\"codes\":[{\"code\":\"\xFF\",\"label\":\"x\"}],\"frame_version\":\"1\"}", false},
      {"empty text", reads<GraphFile>, "", false},
  };
  // The name is printed on a mismatch, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.text), c.valid) << c.name;
}

// Map keys are treated unlike record fields: a repeated field such as "nouns" is refused in the
// table above, while a repeated key inside a map replaces the earlier entry.
TEST(Documents, RepeatedMapKeysKeepTheLaterValue) {
  auto lex = read_document<CanonicalizationLexicon>(R"({"version":"1","entries":{"a":"Q1","a":"Q2"},"language":"en"})");
  ASSERT_TRUE(lex) << lex.error();
  EXPECT_EQ(lex->entries.at("a"), "Q2");
  auto graph = read_document<GraphFile>(R"({"version":"1","edges":{"Q1":["Q2"],"Q1":["Q3","Q4"]}})");
  ASSERT_TRUE(graph) << graph.error();
  // The later list replaces the first whole; a merge would also hold Q2.
  EXPECT_EQ(graph->edges.at("Q1"), (std::vector<std::string>{"Q3", "Q4"}));
}

// The depth is placed under "x", a key the record does not know, to show that skipping a value
// still counts its levels.
TEST(Documents, NestingIsBoundedInsideSkippedKeysToo) {
  // Opens and closes the given number of arrays, so 2 gives "x":[[]]. The enclosing object adds
  // one more level.
  auto frame_with = [](int levels) {
    return R"({"codes":[],"frame_version":"1","x":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  EXPECT_TRUE(reads<FdcFrame>(frame_with(100)));
  // Together with the line above this puts the limit somewhere from 100 to 128 arrays, without
  // fixing the exact number.
  EXPECT_FALSE(reads<FdcFrame>(frame_with(129)));
  // At this depth a reader that recursed without a bound could run out of stack, so a plain
  // refusal is the point.
  EXPECT_FALSE(reads<FdcFrame>(frame_with(100000)));
}

}  // namespace
