#include <gtest/gtest.h>

#include "RazozuzAre/embedded_documents.hpp"
#include "RazozuzAre/lattice.hpp"

namespace {

// This binary is built the way the program is by default: without compiled reference
// documents. The lattice reports itself unavailable, whatever it is asked, on every call.
TEST(LatticeWithoutTables, ReportsUnavailable) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(lattice::fdc_available());
    EXPECT_EQ(lattice::fdc_data_version(), "0.0.0-unavailable");
    EXPECT_EQ(lattice::classify("Computers store data."), std::nullopt);
    EXPECT_EQ(lattice::fdc_ancestors("516"), std::vector<std::string>{});
    EXPECT_EQ(lattice::qid_closure("Q5"), std::vector<std::string>{});
  }
  EXPECT_EQ(lattice::compiled_facility().table_builds(), 1u);
  EXPECT_TRUE(lattice::compiled_documents().lexicon.empty());
}

TEST(LatticeWithoutTables, KnowsNoLabels) {
  const char* codes[] = {"", "0", "004.6", "510", "not a code"};
  for (const char* code : codes) EXPECT_EQ(lattice::fdc_label(code), std::nullopt) << '"' << code << '"';
}

}  // namespace
