/*
 * Checks UUID parsing, writing, random generation and ordering through the public class alone.
 */
#include "Uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using uuid::Uuid;

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
};

// Each accepted row must give the same canonical text, whatever its form or letter case. Refused
// rows aim at separate checks: the misplaced dash keeps the length at 36, so only the position
// test can refuse it, and the non-hex rows put the bad character in the first or last digit.
TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  const std::string canonical = "01234567-89ab-cdef-0123-456789abcdef";
  const ParseCase cases[] = {
      {"simple upper", "0123456789ABCDEF0123456789ABCDEF", true},
      {"simple lower", "0123456789abcdef0123456789abcdef", true},
      {"hyphenated lower", "01234567-89ab-cdef-0123-456789abcdef", true},
      {"hyphenated upper", "01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"braced", "{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"urn", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"urn upper prefix", "URN:UUID:01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"empty", "", false},
      {"31 digits", "0123456789ABCDEF0123456789ABCDE", false},
      {"non hex", "0123456789ABCDEF0123456789ABCDEG", false},
      {"dash misplaced", "0123456-789ab-cdef-0123-456789abcdef", false},
      {"hyphenated non hex", "01234567-89ab-cdef-0123-456789abcdeg", false},
      {"hyphenated non hex first", "g1234567-89ab-cdef-0123-456789abcdef", false},
      {"braced simple", "{0123456789ABCDEF0123456789ABCDEF}", false},
      {"unbalanced brace", "{01234567-89ab-cdef-0123-456789abcdef", false},
      {"urn of simple", "urn:uuid:0123456789ABCDEF0123456789ABCDEF", false},
      {"whitespace", " 01234567-89ab-cdef-0123-456789abcdef", false},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.name;
    // Testing c.ok too keeps a wrongly accepted text from being reported twice.
    if (u && c.ok) {
      EXPECT_EQ(u->to_string(), canonical) << c.name;
    }
  }
}

TEST(Uuid, WritesBothCases) {
  auto u = *Uuid::parse("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(u.to_upper_string(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(u.to_string(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(Uuid::parse(u.to_upper_string()), u);
}

TEST(Uuid, NewV4IsRandomVersion4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    // The mask keeps the top two bits, which hold the variant; the six below are random.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    seen.insert(u);
  }
  // With 122 random bits in each value, a repeat among 64 draws is practically impossible.
  EXPECT_EQ(seen.size(), 64u);
}

// 0x7f and 0x80 lie on either side of the sign bit: compared as signed bytes, 0x80 would be -128
// and sort first.
TEST(Uuid, OrdersByUnsignedBytes) {
  Uuid::Bytes a{}, b{};
  a[0] = 0x7f;
  b[0] = 0x80;
  EXPECT_LT(Uuid(a), Uuid(b));
  EXPECT_TRUE(Uuid().is_nil());
}

}  // namespace
