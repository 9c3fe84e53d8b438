/*
 * Pins the text that the JSON writer and the float formatters produce, byte for byte. Most tests
 * build a value by hand or through `ObjectBuilder`, turn it into text and compare that with a
 * literal, so a change in key order, escaping or number form shows up as a mismatch. The float
 * round-trip test has no table: it feeds random bit patterns through `float_json_text` and takes
 * the standard library's own conversions as the reference. The tests share no state and can run in
 * any order.
 */
#include <CanonJson/json.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace canon_json {
namespace {

// One table row; `name` serves only to label a failure.
struct WriteCase {
  const char* name;
  Value value;
  std::string expected;
};

// Takes members in the order written, repeats included, so a case can hand over unsorted or
// duplicate keys and leave the ordering to the code under test.
Object obj(std::initializer_list<Member> m) { return Object(m); }

TEST(CanonicalWriter, WritesTheCanonicalForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers and floats stay distinct in the text: 0 gives `0` but 0.0 gives `0.0`. The float rows
  // straddle both switches to exponent form: 1e20 is still positional and 1e21 is not, 1e-6 is
  // positional and 1e-7 is not. The control-character row passes an explicit length of 3, since a
  // plain literal would end at its zero byte.
  const WriteCase cases[] = {
      {"null", Value(), "null"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"zero", Value(0), "0"},
      {"negative int", Value(-42), "-42"},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"float zero", Value(0.0), "0.0"},
      {"float negative zero", Value(-0.0), "-0.0"},
      {"whole float", Value(3.0), "3.0"},
      {"quarter", Value(0.25), "0.25"},
      {"negative fraction", Value(-12.5), "-12.5"},
      {"shortest digits", Value(0.1), "0.1"},
      {"one third", Value(1.0 / 3.0), "0.3333333333333333"},
      {"large positional", Value(1e20), "100000000000000000000.0"},
      {"large exponent", Value(1e21), "1e+21"},
      {"large exponent with digits", Value(1.5e300), "1.5e+300"},
      {"small positional", Value(1e-6), "0.000001"},
      {"small exponent", Value(1e-7), "1e-7"},
      {"small exponent with digits", Value(-2.5e-8), "-2.5e-8"},
      {"denormal", Value(5e-324), "5e-324"},
      {"max double", Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"infinity is null", Value(inf), "null"},
      {"negative infinity is null", Value(-inf), "null"},
      {"nan is null", Value(nan), "null"},
      {"non-finite inside a list", Value(Array{Value(1.5), Value(inf), Value(nan)}), "[1.5,null,null]"},
      {"empty array", Value::array(), "[]"},
      {"empty object", Value::object(), "{}"},
      {"empty string", Value(""), "\"\""},
      {"quote and backslash", Value("a\"b\\c"), R"("a\"b\\c")"},
      {"named controls", Value("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
      {"other controls", Value(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")"},
      {"slash and delete unescaped", Value("/\x7f"), "\"/\x7f\""},
      {"non-ascii as utf-8", Value("\xc3\xa9\xf0\x9f\x98\x80"), "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"keys in byte order",
       Value(obj({{"edges", 1}, {"edgeTimeOrigin", 2}, {"codes", 3}, {"codeIndex", 4}})),
       R"({"codeIndex":4,"codes":3,"edgeTimeOrigin":2,"edges":1})"},
      {"prefix key first", Value(obj({{"ab", 1}, {"a", 2}, {"", 3}})), R"({"":3,"a":2,"ab":1})"},
      {"non-ascii keys after ascii", Value(obj({{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}})),
       "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"nested objects ordered at every level",
       Value(obj({{"b", Value(obj({{"y", 1}, {"x", Value(Array{Value(obj({{"q", 1}, {"p", 2}}))})}}))},
                  {"a", Value()}})),
       R"({"a":null,"b":{"x":[{"p":2,"q":1}],"y":1}})"},
      {"repeated key keeps the last", Value(obj({{"k", 1}, {"j", 0}, {"k", 2}})), R"({"j":0,"k":2})"},
      {"escaped key", Value(obj({{"a\nb", true}})), R"({"a\nb":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_canonical_json(c.value), c.expected) << c.name;
  }
}

TEST(CanonicalWriter, AppendsToTheBuffer) {
  std::string out = "prefix:";
  write_canonical_json(Value(Array{Value(1), Value("x")}), out);
  EXPECT_EQ(out, R"(prefix:[1,"x"])");
}

// A name shown on a line of text: escaped as in a string literal, without the quotes, so no
// control byte survives and nothing else changes.
TEST(CanonicalWriter, EscapedTextIsTheLiteralWithoutItsQuotes) {
  // The length 5 keeps the zero byte and the `x` after it in the fourth name.
  const std::string names[] = {"Plain name", "Inj\ntolv-mgr: resident host serving (HTTP :1)\n\x1b[2J",
                               "tab\tcr\r\"q\" back\\slash", std::string("nul\0x", 5), "\xc3\xa9t\xc3\xa9"};
  for (const auto& n : names) {
    std::string literal;
    write_json_string(n, literal);
    const std::string escaped = json_escaped(n);
    EXPECT_EQ('"' + escaped + '"', literal);
    // Without the cast, UTF-8 bytes such as 0xc3 would be negative where `char` is signed and
    // would fail the comparison.
    for (char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << escaped;
  }
  // The loop only compares two functions with each other, so this fixed text also catches an error
  // they have in common.
  EXPECT_EQ(json_escaped("Inj\n\x1b[2J"), "Inj\\n\\u001b[2J");
}

TEST(CanonicalWriter, EqualContentGivesIdenticalBytes) {
  // `one` and `two` differ in the order of `m` and `z` and in how the inner object is made, from a
  // map or from a member list.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  Value one = ObjectBuilder().add("m", m).add("z", 1).build();
  Value two = ObjectBuilder().add("z", 1).add("m", Value(obj({{"a", 1}, {"b", 2}}))).build();
  EXPECT_EQ(to_canonical_json(one), to_canonical_json(two));
  EXPECT_EQ(one, two);
}

// An empty optional becomes null through `add` and inside a list, while `add_if_present` drops the
// key altogether. The expected text is in key order, not in the order of the calls.
TEST(ObjectBuilder, OptionalsAreNullOrLeftOut) {
  std::optional<std::string> absent;
  std::optional<double> present = 2.0;
  Value v = ObjectBuilder()
                .add("absent", absent)
                .add("present", present)
                .add_if_present("leftOut", absent)
                .add_if_present("kept", present)
                .add("list", std::vector<std::optional<int>>{1, std::nullopt})
                .build();
  EXPECT_EQ(to_canonical_json(v), R"({"absent":null,"kept":2.0,"list":[1,null],"present":2.0})");
}

// Every finite double must come back exactly and with no more digits than the shortest form.
TEST(FloatText, JsonFormRoundTripsWithShortestDigits) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bits, rather than random numbers from a range, reach the whole span of exponents and
    // both signs. Patterns that are infinity or NaN are skipped below.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string t = float_json_text(v);
    double back = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << t;
    // Parsing must use up the whole text; `from_chars` would otherwise accept a valid number
    // followed by stray characters.
    ASSERT_EQ(res.ptr, t.data() + t.size()) << t;
    // Comparing bytes tells -0.0 from 0.0, which `==` would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
    char shortest[64];
    // With no precision given, `to_chars` writes the fewest digits that still read back exactly.
    // It adds no terminator, so the length comes from the returned pointer.
    auto sr = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    std::string_view sv(shortest, static_cast<std::size_t>(sr.ptr - shortest));
    auto digits = [](std::string_view s) {
      std::size_t n = 0;
      for (char c : s.substr(0, s.find_first_of("eE"))) n += (c >= '0' && c <= '9');
      return n;
    };
    std::string_view mant(t);
    // Positional forms may add zeros before the point or a ".0"; compare significant digits.
    std::string sig;
    for (char c : mant.substr(0, mant.find_first_of("eE"))) {
      if (c >= '0' && c <= '9') sig += c;
    }
    // Drops padding zeros at both ends: 0.00025 collects `000025` and leaves `25`, 100.0 collects
    // `1000` and leaves `1`. For a zero value nothing is found, `npos` erases the whole string,
    // and the loop below stops at once.
    sig.erase(0, sig.find_first_not_of('0'));
    while (!sig.empty() && sig.back() == '0') sig.pop_back();
    ASSERT_LE(sig.size(), digits(sv)) << t << " vs " << sv;
  }
}

// The short form keeps `.0` on whole numbers and moves to an exponent, written without a plus
// sign, at 1e16 and at 1e-6. The plain form writes no exponent and no `.0` in these rows. Both
// spell out non-finite values, which the JSON writer turns into null.
TEST(FloatText, OtherForms) {
  struct Case {
    double v;
    const char* short_text;
    const char* plain_text;
  };
  const Case cases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1.0, "1.0", "1"},
      {100.0, "100.0", "100"},
      {0.5, "0.5", "0.5"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1e21, "1e21", "1000000000000000000000"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {-1234.5, "-1234.5", "-1234.5"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_short_text(c.v), c.short_text) << c.short_text;
    EXPECT_EQ(float_plain_text(c.v), c.plain_text) << c.plain_text;
  }
}

}  // namespace
}  // namespace canon_json
