// The UTF-8 rules that several kits and the host share: the description of the first bad
// sequence, and the Unicode White_Space trim.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace {

// Indexes are byte offsets from zero. "Incomplete" is told only when the input ends inside a
// sequence that was well formed so far. Otherwise the count covers the bytes that could still have
// begun a character: E2 82 before "a" gives 2, while ED A0 gives 1, because A0 may not follow ED.
TEST(Utf8, FirstProblemTellsCutShortFromBroken) {
  struct Case {
    const char* name;
    // A hex escape takes in every hex digit after it, so a literal whose next letter is "a" must
    // be split in two, or "\x82a" would be read as one escape.
    std::string_view in;
    // nullopt stands for text with no problem, the empty string included.
    std::optional<std::string> out;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"ascii and multi-byte", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"lone continuation", "a\x80z", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"lead cut by the end", "ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"lead cut by another lead", "\xE2\x82" "a", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"no lead can end here", "\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"only the first is told", "\x80\xE2", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8::first_problem(c.in), c.out) << c.name;
}

// Trimming works on whole characters at both ends and leaves inner space alone. A byte that is not
// valid UTF-8 stops it, so FF survives between two trimmed spaces.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"ascii both ends", " \t\r\n\v\fa b\n", "a b"},
      {"next line, no-break, ideographic", "\xC2\x85\xC2\xA0" "a\xE3\x80\x80", "a"},
      {"line and paragraph separators", "\xE2\x80\xA8" "a\xE2\x80\xA9", "a"},
      {"zero-width space is not white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"only white space", " \xE3\x80\x80\t", ""},
      {"an invalid sequence is text", " \xFF ", "\xFF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8::trim_white_space(c.in), c.out) << c.name;
}

}  // namespace
