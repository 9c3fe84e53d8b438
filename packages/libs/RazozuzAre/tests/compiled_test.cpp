#include <gtest/gtest.h>

#include <thread>

#include "RazozuzAre/embedded_documents.hpp"
#include "RazozuzAre/lattice.hpp"
#include "fixtures.hpp"

namespace {

// This binary carries the fixture documents compiled in, the way the program carries the real
// ones. The first test runs first in a fresh process: two threads race for the one build.
TEST(CompiledDocuments, TwoThreadsOnAFreshProcess) {
  bool a = false, b = false;
  std::thread t1([&] { a = lattice::fdc_available(); });
  std::thread t2([&] { b = lattice::fdc_available(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(lattice::compiled_facility().table_builds(), 1u);
}

TEST(CompiledDocuments, BytesAreTheFilesBytes) {
  lattice_test::FixtureDocuments d;
  const auto& docs = lattice::compiled_documents();
  EXPECT_EQ(docs.lexicon, d.lexicon);
  EXPECT_EQ(docs.semantic_model, d.model);
  EXPECT_EQ(docs.tagger_model, d.tagger);
}

TEST(CompiledDocuments, Accessors) {
  EXPECT_TRUE(lattice::fdc_available());
  EXPECT_EQ(lattice::fdc_data_version(), "2.0.0");
  EXPECT_EQ(lattice::fdc_label("006.6"), "Computer graphics");
  EXPECT_EQ(lattice::classify("geometry triangle"), "516");
  EXPECT_EQ(lattice::classify(""), std::nullopt);
  EXPECT_EQ(lattice::fdc_ancestors("512.4"), (std::vector<std::string>{"000", "500", "510", "512"}));
  EXPECT_EQ(lattice::qid_closure("Q100"), (std::vector<std::string>{"Q5", "Q9", "Q10"}));
}

}  // namespace
