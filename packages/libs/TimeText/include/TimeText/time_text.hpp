#pragma once
// UTC timestamp texts: "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic Gregorian, no leap seconds).
//
// Two pairs exist on purpose and must not be mixed up:
// - the manager's pair rounds to the millisecond when writing, writes any year, and reads only
//   fixed positions with a trailing "Z", dropping the fraction;
// - the stats store's pair truncates and holds the year to 0001..9999 when writing, and reads any
//   RFC 3339 date-time (offsets included), keeping milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace time_text {

// ---- the manager's pair -------------------------------------------------------------------------

// Seconds since the Unix epoch to text; milliseconds rounded half away from zero (with carry into
// the next second), the year unlimited (10000, -001). Not-a-number gives the epoch.
std::string iso_utc_from_unix_seconds(double seconds);

// Whole seconds since the epoch from a text checked only at fixed positions; none when the text
// is absent or refused. Bytes between the seconds and the final "Z" are ignored, the day may run
// past the end of its month, second 60 counts as the next minute's first.
std::optional<std::int64_t> parse_iso_utc_timestamp(std::optional<std::string_view> text);
inline std::optional<std::int64_t> parse_iso_utc_timestamp(const std::optional<std::string>& text) {
  return text ? parse_iso_utc_timestamp(std::optional<std::string_view>(*text)) : std::nullopt;
}

// ---- the stats store's pair ---------------------------------------------------------------------

// Seconds since the epoch to text; milliseconds truncated (no carry), the time held to
// 0001-01-01T00:00:00 .. 9999-12-31T23:59:59.
std::string format_iso_millis(double seconds);

// The same text for a time held as a millisecond count (a stored timestamp): whole seconds held
// to the same range, the millisecond part taken exactly. Going through float seconds would print
// some stored times one millisecond early (.123 as .122).
std::string format_iso_millis_from_millis(std::int64_t millis);

// RFC 3339 date-time to seconds since the epoch, the fraction cut to milliseconds; 0 when refused.
double parse_ts_seconds(std::string_view text);

// ---- shared pieces ------------------------------------------------------------------------------

// A millisecond count to text, exactly as given (no clamping; years beyond four digits get more,
// negative years carry their sign inside the four places).
std::string utc_text_from_millis(std::int64_t millis);

// RFC 3339 date-time: four-digit year, "-", month, "-", day, "T"/"t"/" ", hour ":" minute ":"
// second (60 allowed as a leap second, counted as the next minute's first second), an optional
// "." with one or more digits, then "Z"/"z" or an offset "+HH:MM"/"-HH:MM" (also with U+2212 as
// minus). The date must exist. Returns the UTC instant in milliseconds, the fraction cut (not
// rounded); none when refused.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date; the day is taken as a count, so a day past
// the end of its month runs on into the next.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace time_text
