/*
 * Turns UTC date-time text and stored time values into Unix milliseconds or seconds by plain
 * integer arithmetic, keeping no state between calls. Two readers cut fields at fixed positions:
 * one reports failure as 0, the other as none, and both end in the same day-count function. Stored
 * values pass through as numbers or go to the second reader.
 */
#include "timestamps.hpp"

#include <limits>

namespace corpus_kit {

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Floor division for a positive divisor.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division truncates toward zero, so -1 / 400 is 0; stepping down to -1 keeps the year within
  // its era at 0..399 for negative years.
  std::int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day
  // last.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month <= 2 ? month + 9 : month - 3;
  // Days before month m, counted from March: 0 gives 0, 1 gives 31, 2 gives 61.
  const std::int64_t doy = (153 * m + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so that date yields 0.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_fixed_field(std::string_view field) {
  if (field.empty()) return std::nullopt;
  bool negative = false;
  std::string_view digits = field;
  // A lone sign is left in the digits and refused below.
  if (field.size() > 1 && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    digits = field.substr(1);
  }
  // No overflow check: this relies on short fields.
  std::int64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::int64_t check_captured_at(std::string_view t) {
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != '.' || t[23] != 'Z') {
    return 0;
  }
  const auto year = parse_fixed_field(t.substr(0, 4));
  const auto month = parse_fixed_field(t.substr(5, 2));
  const auto day = parse_fixed_field(t.substr(8, 2));
  const auto hour = parse_fixed_field(t.substr(11, 2));
  const auto minute = parse_fixed_field(t.substr(14, 2));
  const auto second = parse_fixed_field(t.substr(17, 2));
  const auto millis = parse_fixed_field(t.substr(20, 3));
  if (!year || !month || !day || !hour || !minute || !second || !millis) return 0;
  // Out-of-range fields carry over: hour 24 gives the next midnight. The epoch itself also gives
  // 0, the failure value.
  return ((*hour * 3600 + *minute * 60 + *second) + days_from_civil(*year, *month, *day) * 86400) * 1000 + *millis;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end || end > text.size()) return std::nullopt;
  // Refuses an offset that would split a multi-byte UTF-8 character.
  auto boundary = [&](std::size_t i) {
    return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  if (!boundary(start) || !boundary(end)) return std::nullopt;
  std::string_view s = text.substr(start, end - start);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const int d = c - '0';
    if (negative) {
      // Negative numbers accumulate downward, since the minimum has no positive counterpart.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

std::optional<std::int64_t> parse_iso8601_seconds(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto year = parse_decimal_i64(t, 0, 4);
  const auto month = parse_decimal_i64(t, 5, 7);
  const auto day = parse_decimal_i64(t, 8, 10);
  const auto hour = parse_decimal_i64(t, 11, 13);
  const auto minute = parse_decimal_i64(t, 14, 16);
  const auto second = parse_decimal_i64(t, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The day is not checked against its month: 2024-02-30 becomes March 1.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return *hour * 3600 + *minute * 60 + *second + days_from_civil(*year, *month, *day) * 86400;
}

std::optional<std::int64_t> stored_timestamp_seconds(const std::optional<dovizidiriz_odi::Value>& value) {
  if (!value) return std::nullopt;
  if (auto ts = value->as_timestamp()) return *ts;
  if (const auto* text = value->as_text()) return parse_iso8601_seconds(*text);
  return std::nullopt;
}

}  // namespace corpus_kit
