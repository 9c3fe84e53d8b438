#include <gtest/gtest.h>

#include "RazozuzAre/lattice.hpp"

namespace {

// Without reference tables the classifier reports itself unavailable and labels nothing,
// whatever it is asked, and keeps answering the same way on later calls.
TEST(LatticeWithoutTables, ReportsUnavailable) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(lattice::fdc_available());
    EXPECT_EQ(lattice::fdc_data_version(), "0.0.0-unavailable");
  }
}

TEST(LatticeWithoutTables, KnowsNoLabels) {
  const char* codes[] = {"", "0", "004.6", "510", "not a code"};
  for (const char* code : codes) EXPECT_EQ(lattice::fdc_label(code), std::nullopt) << '"' << code << '"';
}

}  // namespace
