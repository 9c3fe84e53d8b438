#pragma once
// The corpus's two small readers of UTC date-time text. They check positions, not ranges:
// the arithmetic runs on whatever numbers the fields hold, so stored data written by other
// processes reads back the same everywhere.
#include <cstdint>
#include <optional>
#include <string_view>

#include "DovizidirizOdi/value.hpp"

namespace corpus_kit {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (exactly 24 bytes) to Unix milliseconds; 0 for anything else.
std::int64_t check_captured_at(std::string_view text);

// A field of 1 to 4 bytes: digits, or a sign followed by digits.
std::optional<std::int64_t> parse_fixed_field(std::string_view field);

// Days from 1970-01-01 of a proleptic Gregorian date; every argument may be out of range or
// negative (years counted from March, eras of 400 years).
// Kept apart from TimeText's `days_from_civil`, which takes a month and day already checked: the
// lenient fixed-field reader hands over whatever signed digits the text holds, and its stored
// values follow this arithmetic for those too (month -1 of 2024 is November 2023).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// text[start, end) as an optionally signed decimal; none on overflow or any other byte.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text, std::size_t start, std::size_t end);

// At least "YYYY-MM-DDTHH:MM:SS" to Unix seconds; month 1..12, day 1..31; the rest ignored.
std::optional<std::int64_t> parse_iso8601_seconds(std::string_view text);

// A stored time: a Timestamp value's number unchanged, a Text value parsed, else none.
std::optional<std::int64_t> stored_timestamp_seconds(const std::optional<dovizidiriz_odi::Value>& value);

}  // namespace corpus_kit
