/*
 * Pins down segment() from two sides: a table of short texts fixes where the cuts fall, and random
 * bytes check that the pieces join back to the input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "VavadevLib/segmenter.hpp"

namespace {

using Pieces = std::vector<std::string>;

TEST(Segmenter, SplitsRightAfterTheFourTerminatorsOnly) {
  struct Case {
    const char* name;
    std::string text;
    // For "Hi! Bye." the cuts fall at p = 2 and p = 7; start is then 8, the text's size, so no
    // empty tail is expected.
    Pieces want;
  } cases[] = {
      {"empty", "", {}},
      {"no terminator", "abc", {"abc"}},
      {"nothing after the last stop", "Hi! Bye.", {"Hi!", " Bye."}},
      {"carriage return stays before the line feed", "a\r\nb", {"a\r\n", "b"}},
      {"three stops", "...", {".", ".", "."}},
      {"two line feeds", "\n\n", {"\n", "\n"}},
      {"decimal point", "Pi is 3.14 or so", {"Pi is 3.", "14 or so"}},
      {"abbreviation", "Mr. Smith", {"Mr.", " Smith"}},
      {"ideographic full stops", "\xE4\xB8\x80\xE3\x80\x82\xE4\xBA\x8C\xE3\x80\x82", {"\xE4\xB8\x80\xE3\x80\x82\xE4\xBA\x8C\xE3\x80\x82"}},
      {"semicolon and question", "a; b? c", {"a; b?", " c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(segmenter::segment(c.text), c.want) << c.name;
}

TEST(Segmenter, AnyBytesJoinBackToTheInput) {
  // The fixed seed gives the same bytes on every run, so a failing round can be replayed.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text(rng() % 300, '\0');
    for (auto& ch : text) ch = static_cast<char>(rng() & 0xFF);
    std::string joined;
    for (const auto& s : segmenter::segment(text)) {
      // An empty piece would leave joined unchanged, so the comparison after the loop could not
      // catch it.
      EXPECT_FALSE(s.empty());
      joined += s;
    }
    EXPECT_EQ(joined, text) << "round " << round;
  }
}

}  // namespace
