/*
 * Converts between UTC timestamp text and counts of seconds or milliseconds since the Unix epoch.
 * Each writer reduces its input to whole seconds plus a millisecond part of 0..999 and ends in
 * text_of, which gets its date from civil_from_days. The readers check digits and separators at
 * fixed positions before they compute, then rebuild the count through days_from_civil. Both RFC
 * 3339 readers rest on parse_rfc3339 and differ in the unit they return and in how they report a
 * refusal. No state is kept between calls.
 */
#include <TimeText/time_text.hpp>

#include <cmath>
#include <limits>

namespace time_text {
namespace {

constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Float to signed 64-bit with saturation; not-a-number gives 0.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly, while 2^63 - 1 is not representable; hence >=
  // here and a strict < below, where -2^63 is itself a valid result. Casting a double outside the
  // range would be undefined behaviour.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Division rounding down for a positive b, with rem in 0..b-1. The language truncates toward zero,
// so -1 / 1000 gives 0 remainder -1; the correction makes that -1 remainder 999, which prints as
// 23:59:59.999 of the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b, std::int64_t& rem) {
  std::int64_t q = a / b;
  std::int64_t r = a % b;
  if (r < 0) {
    q -= 1;
    r += b;
  }
  rem = r;
  return q;
}

// Digits are collected lowest first and written in reverse. The width is only a minimum: 7 at
// width 2 gives "07", while 10000 at width 4 keeps its five digits.
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

// Text of whole seconds since the epoch plus a millisecond part 0..999.
std::string text_of(std::int64_t seconds, int millis) {
  std::int64_t sod = 0;
  std::int64_t days = floor_div(seconds, 86400, sod);
  CivilDate d = civil_from_days(days);
  std::string out;
  out.reserve(24);
  if (d.year < 0) {
    // The sign takes one of the four places: year -1 is "-001".
    out += '-';
    put_digits(out, static_cast<std::uint64_t>(-d.year), 3);
  } else {
    put_digits(out, static_cast<std::uint64_t>(d.year), 4);
  }
  out += '-';
  put_digits(out, d.month, 2);
  out += '-';
  put_digits(out, d.day, 2);
  out += 'T';
  put_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out += ':';
  put_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out += ':';
  put_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
  out += '.';
  put_digits(out, static_cast<std::uint64_t>(millis), 3);
  out += 'Z';
  return out;
}

bool digit_at(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

// Does no checking of its own: both positions must have passed digit_at first.
int two(std::string_view t, std::size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); }

// Parsed RFC 3339 instant: seconds since the epoch (a leap second counted as :59) and the
// millisecond part, 1000 or more for a leap second.
struct Instant {
  std::int64_t seconds;
  std::int64_t millis;
};

std::optional<Instant> parse_rfc3339(std::string_view t) {
  // Fixed part: YYYY-MM-DD?HH:MM:SS
  if (t.size() < 19) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (!digit_at(t, i)) return std::nullopt;
  }
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  const int year = two(t, 0) * 100 + two(t, 2);
  const int month = two(t, 5);
  const int day = two(t, 8);
  const int hour = two(t, 11);
  const int minute = two(t, 14);
  const int second = two(t, 17);
  // The month must be known to be 1..12 before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days) return std::nullopt;

  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit_at(t, i)) return std::nullopt;
    int n = 0;
    while (digit_at(t, i)) {
      // Digits past the ninth are consumed but not added, so a fraction of any length cannot
      // overflow nanos. The padding below scales short ones: ".5" becomes 500000000.
      if (n < 9) {
        nanos = nanos * 10 + (t[i] - '0');
        ++n;
      }
      ++i;
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else {
    int sign;
    if (i < t.size() && t[i] == '+') {
      sign = 1;
      ++i;
    } else if (i < t.size() && t[i] == '-') {
      sign = -1;
      ++i;
    } else if (t.substr(i).starts_with("\xe2\x88\x92")) {  // U+2212 MINUS SIGN
      sign = -1;
      i += 3;
    } else {
      return std::nullopt;
    }
    if (!digit_at(t, i) || !digit_at(t, i + 1) || i + 2 >= t.size() || t[i + 2] != ':' || !digit_at(t, i + 3) ||
        !digit_at(t, i + 4)) {
      return std::nullopt;
    }
    const int oh = two(t, i);
    const int om = two(t, i + 3);
    if (om > 59) return std::nullopt;
    // The offset says how far the written time is ahead of UTC, so it is subtracted at the end:
    // 01:00:00+01:00 is 00:00:00Z. The hour has no check of its own; the limit below accepts
    // +23:59 (86340) and refuses +24:00 (86400).
    offset = sign * (oh * 3600 + om * 60);
    if (offset <= -86400 || offset >= 86400) return std::nullopt;
    i += 5;
  }
  if (i != t.size()) return std::nullopt;

  std::int64_t millis = nanos / 1000000;
  int sec = second;
  // 23:59:60.250 becomes second 59 with 1250 milliseconds, and callers that add the two parts land
  // on 00:00:00.250 of the next day.
  if (sec == 60) {
    sec = 59;
    millis += 1000;
  }
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + sec - offset;
  return Instant{seconds, millis};
}

}  // namespace

// Counts years from March, so that a leap day is the last day of its year and needs no special
// case. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe in 0..399:
  // year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  // The first term is the number of days before month mp, with March as 0: 31 for April, 61 for
  // May.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, using the same March-based years and 400-year eras of 146097 days.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 would otherwise give year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string utc_text_from_millis(std::int64_t millis) {
  std::int64_t ms = 0;
  std::int64_t seconds = floor_div(millis, 1000, ms);
  return text_of(seconds, static_cast<int>(ms));
}

std::string iso_utc_from_unix_seconds(double seconds) {
  // Rounding happens on the whole millisecond count before it is split, which is what carries:
  // 5.9996 becomes 6000 ms and prints as second 6. Infinities saturate to the ends of the 64-bit
  // range.
  return utc_text_from_millis(saturating_i64(std::round(seconds * 1000.0)));
}

std::optional<std::int64_t> parse_iso_utc_timestamp(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // The length test comes first because it keeps back() and the fixed positions below inside the
  // text.
  if (t.size() < 20 || t.back() != 'Z') return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (!digit_at(t, i)) return std::nullopt;
  }
  const int year = two(t, 0) * 100 + two(t, 2);
  const int month = two(t, 5);
  const int day = two(t, 8);
  const int hour = two(t, 11);
  const int minute = two(t, 14);
  const int second = two(t, 17);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::string format_iso_millis(double seconds) {
  const double whole = std::floor(seconds);
  std::int64_t w = saturating_i64(whole);
  if (w < kMinSeconds) w = kMinSeconds;
  if (w > kMaxSeconds) w = kMaxSeconds;
  double frac = seconds - whole;
  // Not-a-number and both infinities make the subtraction not-a-number, so their fraction becomes
  // 0.
  if (std::isnan(frac) || frac < 0) frac = 0;
  // A tiny negative input such as -1e-20 has floor -1 and a difference that rounds to 1.0; the cap
  // keeps the millisecond part at 999 or below.
  if (frac > 0.999999999) frac = 0.999999999;
  const auto nanos = static_cast<std::uint32_t>(frac * 1e9);
  return text_of(w, static_cast<int>(nanos / 1000000));
}

std::string format_iso_millis_from_millis(std::int64_t millis) {
  std::int64_t ms = 0;
  std::int64_t seconds = floor_div(millis, 1000, ms);
  // Only the seconds are held to the range; ms was split off before and is printed unchanged.
  if (seconds < kMinSeconds) seconds = kMinSeconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return text_of(seconds, static_cast<int>(ms));
}

double parse_ts_seconds(std::string_view text) {
  auto at = parse_rfc3339(text);
  // The epoch itself also gives 0; parse_rfc3339_millis keeps the two cases apart.
  if (!at) return 0;
  // Whole seconds plus the millisecond part, as the date-time library reports them.
  return static_cast<double>(at->seconds) + static_cast<double>(at->millis) / 1000.0;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  auto at = parse_rfc3339(text);
  if (!at) return std::nullopt;
  // The millisecond part counts forward even before the epoch: 23:59:59.999 on 1969-12-31 is -1 *
  // 1000 + 999 = -1.
  return at->seconds * 1000 + at->millis;
}

}  // namespace time_text
