/*
 * Checks the timestamp writers and readers with tables of named cases and with seeded random runs.
 * The two writers that take float seconds share one table with a column for each, so a row whose
 * columns differ shows where rounding, truncation or the year limits part them. The readers have a
 * table each, because they accept different texts. The date arithmetic and the millisecond
 * functions are tested at their boundaries and by converting there and back.
 */
#include <TimeText/time_text.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace time_text {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Seconds of 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr double kYear0 = -62167219200.0;
// One second past the last second that format_iso_millis will print, so the first whole second it
// has to hold back.
constexpr double kYear10000 = 253402300800.0;

// One input with the text expected from iso_utc_from_unix_seconds (manager) and from
// format_iso_millis (stats_store).
struct WriteCase {
  const char* name;
  double seconds;
  const char* manager;
  const char* stats_store;
};

// The sixteenths are exact in binary, so 0.0625 s is a true tie at 62.5 ms: rounding gives 063 and
// truncation 062. For -0.0625 both columns agree, since -62.5 rounds to -63, which is 937 ms into
// the previous second, and the floor leaves .9375. The infinities show the 64-bit limits in the
// manager's column. In the last row the nearest double lies slightly below .999, hence .998 when
// truncated.
TEST(TimeTextWriters, Table) {
  const WriteCase cases[] = {
      {"epoch", 0.0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z"},
      {"not a number", kNaN, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z"},
      {"one second before", -1.0, "1969-12-31T23:59:59.000Z", "1969-12-31T23:59:59.000Z"},
      {"negative sixteenth", -0.0625, "1969-12-31T23:59:59.937Z", "1969-12-31T23:59:59.937Z"},
      {"half millisecond rounds away", 0.0625, "1970-01-01T00:00:00.063Z", "1970-01-01T00:00:00.062Z"},
      {"carry into next second", 5.9996, "1970-01-01T00:00:06.000Z", "1970-01-01T00:00:05.999Z"},
      {"ordinary", 1709622489.5, "2024-03-05T07:08:09.500Z", "2024-03-05T07:08:09.500Z"},
      // .01 is a little under one hundredth as a double: truncation shows it, rounding does not.
      {"binary fraction", 1709622489.01, "2024-03-05T07:08:09.010Z", "2024-03-05T07:08:09.009Z"},
      {"leap day", 951782400.0, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00.000Z"},
      {"year 10000", kYear10000, "10000-01-01T00:00:00.000Z", "9999-12-31T23:59:59.000Z"},
      {"year 0", kYear0, "0000-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000Z"},
      {"year -1", kYear0 - 365 * 86400.0, "-001-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000Z"},
      {"positive infinity", kInf, "292278994-08-17T07:12:55.807Z", "9999-12-31T23:59:59.000Z"},
      {"negative infinity", -kInf, "-292275055-05-16T16:47:04.192Z", "0001-01-01T00:00:00.000Z"},
      {"last millisecond of 9999", 253402300799.999, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.998Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_utc_from_unix_seconds(c.seconds), c.manager) << c.name;
    EXPECT_EQ(format_iso_millis(c.seconds), c.stats_store) << c.name;
  }
}

// The range stays a day inside years 0000..9999, where each text has 24 characters and plain
// string order matches time order; "10000-" would sort before "9999-". The comparison allows
// equality because two draws may fall in the same millisecond.
TEST(TimeTextWriters, TextsOrderAsTheirTimes) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(kYear0 + 86400, kYear10000 - 86400);
  for (int i = 0; i < 20000; ++i) {
    double a = dist(rng), b = dist(rng);
    if (a > b) std::swap(a, b);
    EXPECT_LE(iso_utc_from_unix_seconds(a), iso_utc_from_unix_seconds(b));
    EXPECT_EQ(iso_utc_from_unix_seconds(a).size(), 24u);
  }
}

// An empty seconds value marks a text that must be refused.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::int64_t> seconds;
};

// Three rows reach mar3 by different routes: the date itself, 31 February running on by three
// days, and second 60 at the end of 2 March. The 19-byte row does end in "Z", so it is the length
// test that refuses it.
TEST(ManagerReader, Table) {
  const std::int64_t mar3 = 1677801600;  // 2023-03-03T00:00:00Z
  const ParseCase cases[] = {
      {"shortest text", "1970-01-01T00:00:00Z", 0},
      {"without Z", "1970-01-01T00:00:00", std::nullopt},
      {"19 bytes", "1970-01-01T00:00:0Z", std::nullopt},
      {"fraction dropped", "1970-01-01T00:00:00.999Z", 0},
      {"fraction before the epoch floors", "1969-12-31T23:59:59.999Z", -1},
      {"day past the month runs on", "2023-02-31T00:00:00.000Z", mar3},
      {"third of March", "2023-03-03T00:00:00.000Z", mar3},
      {"second 60", "2023-03-02T23:59:60.000Z", mar3},
      {"second 61", "2023-03-02T23:59:61.000Z", std::nullopt},
      {"month 13", "2023-13-01T00:00:00.000Z", std::nullopt},
      {"month 0", "2023-00-01T00:00:00.000Z", std::nullopt},
      {"day 0", "2023-01-00T00:00:00.000Z", std::nullopt},
      {"day 32", "2023-01-32T00:00:00.000Z", std::nullopt},
      {"hour 24", "2023-01-01T24:00:00.000Z", std::nullopt},
      {"minute 60", "2023-01-01T00:60:00.000Z", std::nullopt},
      {"letters before Z ignored", "1970-01-01T00:00:10abcdefZ", 10},
      {"offset refused", "1970-01-01T00:00:00+00:00", std::nullopt},
      {"lower-case t refused", "1970-01-01t00:00:00.000Z", std::nullopt},
      {"lower-case z refused", "1970-01-01T00:00:00.000z", std::nullopt},
      {"sign in digits refused", "+970-01-01T00:00:00.000Z", std::nullopt},
      {"year 0", "0000-01-01T00:00:00.000Z", -62167219200},
      {"year 9999", "9999-12-31T23:59:59.999Z", 253402300799},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_utc_timestamp(std::optional<std::string_view>(c.text)), c.seconds) << c.name;
  // These two go through the std::string overload, which returns none by itself for an absent text
  // and otherwise passes a view on.
  EXPECT_EQ(parse_iso_utc_timestamp(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(parse_iso_utc_timestamp(std::optional<std::string>("2024-03-05T07:08:09.010Z")), 1709622489);
}

struct StoreParseCase {
  const char* name;
  const char* text;
  double seconds;
};

// Refused texts are expected to give 0.0, the same as the epoch. The refused rows therefore use
// dates in 2023 and 2024: if one were accepted, it would show as a value near 1.7 billion.
TEST(StatsStoreReader, Table) {
  // The Unicode minus is a separate literal from the "01:00" after it because a hex escape takes
  // in all hex digits that follow, and would swallow the "01".
  const StoreParseCase cases[] = {
      {"epoch", "1970-01-01T00:00:00.000Z", 0.0},
      {"milliseconds kept", "2024-03-05T07:08:09.010Z", 1709622489.01},
      {"fraction truncated", "1970-01-01T00:00:00.0009Z", 0.0},
      {"long fraction truncated", "1970-01-01T00:00:01.123999999999Z", 1.123},
      {"no fraction", "1970-01-01T00:00:01Z", 1.0},
      {"positive offset", "2024-01-01T01:00:00+01:00", 1704067200.0},
      {"negative offset", "2023-12-31T23:00:00-01:00", 1704067200.0},
      {"unicode minus offset", "2023-12-31T23:00:00\xe2\x88\x92" "01:00", 1704067200.0},
      {"lower-case separators", "2024-01-01t00:00:00z", 1704067200.0},
      {"blank separator", "2024-01-01 00:00:00Z", 1704067200.0},
      {"before the epoch", "1969-12-31T23:59:59.500Z", -0.5},
      {"leap second counts as next minute", "2016-12-31T23:59:60.250Z", 1483228800.25},
      {"missing zone", "2024-01-01T00:00:00", 0.0},
      {"bare date", "2024-01-01", 0.0},
      {"impossible date", "2023-02-29T00:00:00Z", 0.0},
      {"empty fraction", "2024-01-01T00:00:00.Z", 0.0},
      {"offset without colon", "2024-01-01T00:00:00+0100", 0.0},
      {"offset minute 60", "2024-01-01T00:00:00+01:60", 0.0},
      {"offset of a day", "2024-01-01T00:00:00+24:00", 0.0},
      {"trailing text", "2024-01-01T00:00:00Z ", 0.0},
      {"second 61", "2024-01-01T00:00:61Z", 0.0},
      {"leap day of 2024", "2024-02-29T00:00:00Z", 1709164800.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ts_seconds(c.text), c.seconds) << c.name;
}

// The count -1 is checked in both directions, since truncating division would go wrong just before
// the epoch. A refused text gives none here, not 0 as in parse_ts_seconds.
TEST(SharedPieces, MillisTextAndRfc3339) {
  EXPECT_EQ(utc_text_from_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_text_from_millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(utc_text_from_millis(1709622489010), "2024-03-05T07:08:09.010Z");
  EXPECT_EQ(utc_text_from_millis(-62135596800000), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_text_from_millis(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(parse_rfc3339_millis("2024-01-01T01:00:00+01:00"), 1704067200000);
  EXPECT_EQ(parse_rfc3339_millis("2024-01-01T00:00:00.0009Z"), 1704067200000);
  EXPECT_EQ(parse_rfc3339_millis("1969-12-31T23:59:59.999Z"), -1);
  EXPECT_EQ(parse_rfc3339_millis("2024-01-01"), std::nullopt);
}

// The rows outside years 1..9999 show that seconds are held while milliseconds survive: 1800125 ms
// past the limit still prints .125. The smallest 64-bit count leaves remainder -808, which becomes
// 192 once the division rounds down.
TEST(StatsStoreWriterFromMillis, Table) {
  struct Case {
    const char* name;
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00.000Z"},
      {"before the epoch", -1, "1969-12-31T23:59:59.999Z"},
      {"exact where float seconds truncate", 1714557600123, "2024-05-01T10:00:00.123Z"},
      {"first of year 1", -62135596800000, "0001-01-01T00:00:00.000Z"},
      {"year 0 held to year 1, fraction kept", -62135596800000 - 86400000 * 200LL + 250, "0001-01-01T00:00:00.250Z"},
      {"last of 9999", 253402300799999, "9999-12-31T23:59:59.999Z"},
      {"year 10000 held to 9999, fraction kept", 253402300800000 + 1800125, "9999-12-31T23:59:59.125Z"},
      {"largest count", std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59.807Z"},
      {"smallest count", std::numeric_limits<std::int64_t>::min(), "0001-01-01T00:00:00.192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_millis_from_millis(c.millis), c.text) << c.name;
  // Wherever millis / 1000 is exact as a float, it is the stats store's writer.
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{-1500}, std::int64_t{86400500}, -62135596800000 - 1000,
                          253402300800000 + 500}) {
    // The fractions used are zero or one half, so the float side loses nothing. -1500 splits into
    // second -2 and 500 ms on both sides, and the last two counts lie outside the range, so the
    // limits are compared too.
    EXPECT_EQ(format_iso_millis_from_millis(ms), format_iso_millis(static_cast<double>(ms) / 1000.0)) << ms;
  }
}

// Runs from before year 0 to past year 10000, so negative eras are covered as well. An equal shift
// in both functions would cancel out in the round trip; the check of 1970-01-01 at the end fixes
// the zero point.
TEST(SharedPieces, CivilRoundTrip) {
  for (std::int64_t days = -800000; days <= 3000000; days += 37) {
    CivilDate d = civil_from_days(days);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
  EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
}

// The counts span exactly years 1 to 9999, and one text is given to both readers.
TEST(SharedPieces, WritersReadBack) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> dist(-62135596800000, 253402300799999);
  for (int i = 0; i < 20000; ++i) {
    std::int64_t ms = dist(rng);
    std::string t = utc_text_from_millis(ms);
    ASSERT_EQ(parse_rfc3339_millis(t), ms) << t;
    // Rounds down using positive operands only: -1 gives -(1000 / 1000) = -1, and -1001 gives
    // -(2000 / 1000) = -2. The manager's reader drops the fraction of a text whose seconds were
    // already rounded down, so it must return this value.
    std::int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    ASSERT_EQ(parse_iso_utc_timestamp(std::optional<std::string_view>(t)), whole) << t;
  }
}

}  // namespace
}  // namespace time_text
