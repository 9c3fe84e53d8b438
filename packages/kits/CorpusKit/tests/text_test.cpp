/*
 * Pins down how ingested text becomes stored chunks: splitting into tokens, cutting into
 * overlapping windows, stamping and naming the chunks, reading capture times and decoding job
 * payloads. Most tests are tables whose case name or input is printed on failure. ExampleJob joins
 * the steps, taking one payload through decode_ingest_job, entry_of and chunk_job. Literal ids,
 * offsets and times are expected, so a change in any derivation shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorpusKit/text.hpp"
#include "timestamps.hpp"
#include "CorpusKit/ingest_job.hpp"
#include "chunker.hpp"
#include "ingest_payload.hpp"

namespace corpus_kit {
namespace {

using Tokens = std::vector<std::string>;

// Lower-casing comes before splitting: U+0130 becomes "i" plus a combining dot, and the dot then
// separates, giving "i" and "stanbul". Combining marks, superscripts and the non-ASCII digits
// tried here are separators. Lower-casing also looks at context, since a capital sigma ending a
// word becomes the final form.
TEST(Tokenize, Cases) {
  struct Case {
    const char* name;
    std::string text;
    Tokens want;
  } cases[] = {
      {"punctuation", "Hello, World! 123abc", {"hello", "world", "123abc"}},
      {"apostrophe", "don't", {"don", "t"}},
      {"underscore_hyphen", "foo_bar-baz", {"foo", "bar", "baz"}},
      {"latin_accents", "na\u00efve caf\u00e9", {"na\u00efve", "caf\u00e9"}},
      {"superscript", "x\u00b2", {"x"}},
      {"arabic_indic_digits", "\u0660\u0661\u0662", {}},
      {"fullwidth_digits", "\uff10\uff11", {}},
      {"combining_acute", "cafe\u0301", {"cafe"}},
      {"dotted_capital_i", "\u0130stanbul", {"i", "stanbul"}},
      {"final_sigma", "\u03a3\u0391\u03a3", {"\u03c3\u03b1\u03c2"}},
      {"empty", "", {}},
      {"only_separators", " ,.;!? \n", {}},
      {"emoji_separates", "a\U0001F600b", {"a", "b"}},
      {"upper_ascii", "ABC Def", {"abc", "def"}},
      {"cjk", "\u6f22\u5b57 ok", {"\u6f22\u5b57", "ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.name;
}

// A sentence of exactly n characters, terminator included. n must be at least 1, because n - 1
// would wrap round at zero.
std::string sentence(std::size_t n, char letter = 'a') { return std::string(n - 1, letter) + "."; }

struct Span {
  std::uint64_t start, length;
  friend bool operator==(const Span&, const Span&) = default;
};
// The test library finds this by argument-dependent lookup, so it must stay in the namespace of
// Span.
void PrintTo(const Span& s, std::ostream* os) { *os << "(" << s.start << ", " << s.length << ")"; }

// A window closes before a sentence that would take it past 800 characters, or as soon as it
// reaches 800; the next starts 100 characters before that end, or at 0. In 50_790, 50 + 790
// exceeds 800, so (0, 50) closes; the next start is clamped to 0 and the sentence is kept whole,
// giving (0, 840), then the tail (740, 100). In two_500 the last window has only 600 characters,
// so no tail follows.
TEST(ChunkText, WindowTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> want;
  } cases[] = {
      {"799_no_terminator", std::string(799, 'x'), {{0, 799}}},
      {"two_500", sentence(500) + sentence(500, 'b'), {{0, 500}, {400, 600}}},
      {"exactly_800", sentence(800), {{0, 800}, {700, 100}}},
      {"one_2000", sentence(2000), {{0, 2000}, {1900, 100}}},
      {"700_100", sentence(700) + sentence(100, 'b'), {{0, 800}, {700, 100}}},
      {"700_101", sentence(700) + sentence(101, 'b'), {{0, 700}, {600, 201}}},
      {"50_790", sentence(50) + sentence(790, 'b'), {{0, 50}, {0, 840}, {740, 100}}},
      {"800_750", sentence(800) + sentence(750, 'b'), {{0, 800}, {700, 100}, {700, 850}, {1450, 100}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    HLC clock{0, 0, 1};
    auto rows = chunk_text(c.text, "s", ChunkerConfig{}, clock, 0);
    std::vector<Span> got;
    for (const auto& r : rows) {
      got.push_back({r.start_offset, r.length});
      // substr counts bytes, which equal characters here because the table is plain ASCII.
      EXPECT_EQ(r.text, c.text.substr(r.start_offset, r.length)) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (c.text.empty()) {
      EXPECT_EQ(clock, (HLC{0, 0, 1})) << "empty text leaves the clock alone";
    }
  }
}

// Offsets count characters: with two-byte letters every window is still the input's
// characters from start for length.
TEST(ChunkText, MultiByteTextKeepsCharacterOffsets) {
  std::vector<std::string> chars;
  for (int s = 0; s < 3; ++s) {
    // Each sentence has 600 characters but 1199 bytes. The first window ends at character 600, so
    // the second starts at 500; an offset counted in bytes would differ.
    for (int k = 0; k < 599; ++k) chars.push_back("\u00e9");
    chars.push_back(".");
  }
  std::string text;
  for (const auto& c : chars) text += c;
  HLC clock{0, 0, 1};
  auto rows = chunk_text(text, "s", ChunkerConfig{}, clock, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].start_offset, 500u);
  for (const auto& r : rows) {
    std::string want;
    for (std::uint64_t i = r.start_offset; i < r.start_offset + r.length; ++i) want += chars[i];
    EXPECT_EQ(r.text, want) << r.start_offset;
  }
}

TEST(ChunkText, ClockStampsAndIds) {
  const std::string text = sentence(500) + sentence(500, 'b');
  HLC clock{0, 0, 1};
  auto rows = chunk_text(text, "s", ChunkerConfig{}, clock, 1000);
  ASSERT_EQ(rows.size(), 2u);
  // The time 1000 is ahead of the clock, so the first stamp takes it with counter 0 and the second
  // chunk, at the same time, gets counter 1.
  EXPECT_EQ(rows[0].hlc, (HLC{1000, 0, 1}));
  EXPECT_EQ(rows[1].hlc, (HLC{1000, 1, 1}));
  HLC zero{0, 0, 1};
  auto at_zero = chunk_text(text, "s", ChunkerConfig{}, zero, 0);
  // Time 0 does not move a clock already at 0, so the counter rises before the first stamp is
  // issued.
  EXPECT_EQ(at_zero[0].hlc, (HLC{0, 1, 1}));
  EXPECT_EQ(at_zero[1].hlc, (HLC{0, 2, 1}));
  EXPECT_EQ(rows[0].id, at_zero[0].id) << "ids do not depend on the clock";
  EXPECT_NE(chunk_id("s", 0, "abc"), chunk_id("s", 1, "abc"));
  EXPECT_EQ(chunk_id("s", 0, "abc"), chunk_id("s", 0, "abc"));
  // Version 5 ids are computed from their input, so chunking the same text again yields the same
  // ids.
  EXPECT_EQ(chunk_id("s", 0, "abc").version(), 5);
}

TEST(ChunkText, ExampleJob) {
  auto job = decode_ingest_job(std::string_view(
      R"({"sourceID":"doc-1","text":"Alpha beta gamma. Delta epsilon!","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})"));
  ASSERT_TRUE(job);
  auto e = entry_of(*job);
  EXPECT_EQ(e.captured_ms, 1704164645000);
  auto rows = chunk_job(e.text, e.source_id, e.captured_ms);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start_offset, 0u);
  // 17 characters, a space and 14 more: both sentences fit in one window.
  EXPECT_EQ(rows[0].length, 32u);
  EXPECT_EQ(rows[0].id.to_string(), "62e2c964-878c-5378-8577-e85477bbb03c");
  EXPECT_EQ(rows[0].hlc, (HLC{1704164645000, 0, 1}));
  // The value is 2^56 + 604653017224, and the second term is 1704164645000 modulo 2^40, so the
  // packed form does not hold the full millisecond count.
  EXPECT_EQ(dovizidiriz_odi::pack_hlc(rows[0].hlc), 72058198690945160);
  // Without milliseconds the time reads as 0. The stamp {0, 1, 1} also shows that chunk_job starts
  // a new clock on each call, untouched by the earlier job.
  auto late = chunk_job(e.text, e.source_id, check_captured_at("2024-01-02T03:04:07Z"));
  EXPECT_EQ(late[0].hlc, (HLC{0, 1, 1}));
}

// Exactly three fraction digits and a capital Z are required. Other forms give 0, which is also
// the result for the epoch itself. Days past the end of a month carry over: 30 February 2024
// equals 1 March.
TEST(Timestamps, CheckCapturedAt) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"1969-12-31T23:59:59.000Z", -1000},
      {"2024-02-30T00:00:00.000Z", 1709251200000},
      {"2024-03-01T00:00:00.000Z", 1709251200000},
      {"2024-01-02T03:04:05.000Z", 1704164645000},
      {"2024-01-02T03:04:05Z", 0},
      {"2024-01-02T03:04:05.000000Z", 0},
      {"2024-01-02T03:04:05.000z", 0},
      {"2024-01-02T03:04:05.000+00:00", 0},
      {"2024--1-01T00:00:00.000Z", (days_from_civil(2024, -1, 1) * 86400) * 1000},
      {"2024-0\xc3-01T00:00:00.00Z", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(check_captured_at(c.text), c.want) << c.text;
  // Months below 1 count back into the previous year: 0 is December, -1 is November.
  EXPECT_EQ(days_from_civil(2024, -1, 1), days_from_civil(2023, 11, 1));
}

// Unlike check_captured_at, this refuses bad input with nullopt and checks the month and day. What
// follows the seconds is ignored, so "+02:00" does not shift the result.
TEST(Timestamps, ParseSecondsAndStoredValues) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2024-01-02T03:04:05", 1704164645},
      {"2024-01-02T03:04:05.123", 1704164645},
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02T03:04:05+02:00", 1704164645},
      {"2024-13-02T03:04:05Z", std::nullopt},
      {"2024-01-00T03:04:05Z", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"2024-01-02T03:04", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601_seconds(c.text), c.want) << c.text;
  using dovizidiriz_odi::Value;
  EXPECT_EQ(stored_timestamp_seconds(Value::Timestamp(42)), 42);
  EXPECT_EQ(stored_timestamp_seconds(Value::Text("2024-01-02T03:04:05Z")), 1704164645);
  EXPECT_EQ(stored_timestamp_seconds(Value::Int(42)), std::nullopt);
  EXPECT_EQ(stored_timestamp_seconds(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_decimal_i64("-", 0, 1), std::nullopt);
  // One more than the largest 64-bit value is refused, while the same digits after a minus sign
  // are exactly the smallest value and must parse.
  EXPECT_EQ(parse_decimal_i64("9223372036854775808", 0, 19), std::nullopt);
  EXPECT_EQ(parse_decimal_i64("-9223372036854775808", 0, 20), INT64_MIN);
  EXPECT_EQ(parse_decimal_i64("\u00e9", 1, 2), std::nullopt) << "not a character boundary";
}

// Object members may come in any order and unknown ones are skipped, but a repeated member is
// refused. The array form is positional and needs exactly three strings.
TEST(IngestJobPayload, Decoding) {
  const IngestJob want{"doc-1", "hi", "2024-01-02T03:04:05.000Z"};
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
  } cases[] = {
      {"object", R"({"sourceID":"doc-1","text":"hi","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})", true},
      {"any_order_ws", " { \"text\" : \"hi\", \"capturedAtISO8601\":\"2024-01-02T03:04:05.000Z\",\"sourceID\":\"doc-1\"} \n", true},
      {"extra_member", R"({"sourceID":"doc-1","x":{"a":[1,null]},"text":"hi","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})", true},
      {"escapes", R"({"sourceID":"doc\u002d1","text":"h\u0069","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})", true},
      {"array", R"(["doc-1","hi","2024-01-02T03:04:05.000Z"])", true},
      {"array_short", R"(["doc-1","hi"])", false},
      {"array_long", R"(["doc-1","hi","2024-01-02T03:04:05.000Z","x"])", false},
      {"missing_member", R"({"sourceID":"doc-1","text":"hi"})", false},
      {"null_member", R"({"sourceID":"doc-1","text":null,"capturedAtISO8601":"x"})", false},
      {"number_member", R"({"sourceID":1,"text":"hi","capturedAtISO8601":"x"})", false},
      {"duplicate", R"({"sourceID":"a","sourceID":"doc-1","text":"hi","capturedAtISO8601":"x"})", false},
      {"trailing", R"({"sourceID":"doc-1","text":"hi","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}x)", false},
      {"not_json", "hello", false},
      {"string", R"("hi")", false},
  };
  for (const auto& c : cases) {
    auto got = decode_ingest_job(std::string_view(c.payload));
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error());
    // EXPECT does not stop the test, so the value is read only when decoding gave one.
    if (got && c.ok) {
      EXPECT_EQ(*got, want) << c.name;
    }
  }
  auto surrogate = decode_ingest_job(std::string_view(R"(["s","\ud83d\ude00","x"])"));
  ASSERT_TRUE(surrogate);
  EXPECT_EQ(surrogate->text, "\U0001F600");
  // Decoding accepts "x" as a capture time; it turns into 0 only in entry_of. The refused cases
  // above that use "x" therefore fail for the reason they are named after.
  EXPECT_EQ(entry_of(*surrogate).captured_ms, 0);
}

}  // namespace
}  // namespace corpus_kit
