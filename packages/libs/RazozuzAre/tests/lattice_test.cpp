#include <gtest/gtest.h>

#include <string_view>

#include "RazozuzAre/embedded_documents.hpp"
#include "RazozuzAre/facility.hpp"
#include "RazozuzAre/lattice.hpp"

namespace {

// This binary links the lattice exactly as the program does, with whatever documents the build
// compiles in (by default the generated ones; none when RAZOZUZARE_DOCUMENT_DIR is emptied).
// Either way the process-wide accessors answer from one build of the tables, made on first use.
TEST(CompiledLattice, AccessorsAnswerFromOneBuild) {
  const auto& docs = lattice::compiled_documents();
  const bool compiled = !docs.lexicon.empty();
  if (compiled) {
    // All eight documents travel together.
    for (std::string_view d : {docs.lexicon, docs.frame, docs.signatures, docs.semantic_metadata, docs.semantic_model,
                               docs.word_classes, docs.graph, docs.tagger_model})
      EXPECT_FALSE(d.empty());
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(lattice::fdc_available(), compiled);
    EXPECT_EQ(lattice::classify("   "), std::nullopt);
    EXPECT_EQ(lattice::qid_closure("Q5"), std::vector<std::string>{});  // no class graph is packaged
    if (compiled) {
      EXPECT_EQ(lattice::fdc_data_version(), "2.0.0");
      EXPECT_EQ(lattice::fdc_label("510"), "Mathematics");
      EXPECT_EQ(lattice::fdc_label("not a code"), std::nullopt);
      EXPECT_EQ(lattice::fdc_ancestors("516"), (std::vector<std::string>{"000", "500", "510"}));
      EXPECT_TRUE(lattice::classify("Computers store data."));
    } else {
      EXPECT_EQ(lattice::fdc_data_version(), "0.0.0-unavailable");
      EXPECT_EQ(lattice::fdc_label("510"), std::nullopt);
      EXPECT_EQ(lattice::fdc_ancestors("516"), std::vector<std::string>{});
      EXPECT_EQ(lattice::classify("Computers store data."), std::nullopt);
    }
  }
  EXPECT_EQ(lattice::compiled_facility().table_builds(), 1u);
}

// A facility over no documents, as in a build that compiles none in: unavailable on every
// call, knows no label, and tries the build only once.
TEST(LatticeWithoutTables, ReportsUnavailable) {
  lattice::Facility none{lattice::Documents{}};
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(none.fdc_available());
    EXPECT_EQ(none.fdc_data_version(), "0.0.0-unavailable");
    EXPECT_EQ(none.classify("Computers store data."), std::nullopt);
    EXPECT_EQ(none.fdc_ancestors("516"), std::vector<std::string>{});
    EXPECT_EQ(none.qid_closure("Q5"), std::vector<std::string>{});
  }
  EXPECT_EQ(none.table_builds(), 1u);
  const char* codes[] = {"", "0", "004.6", "510", "not a code"};
  for (const char* code : codes) EXPECT_EQ(none.fdc_label(code), std::nullopt) << '"' << code << '"';
}

}  // namespace
