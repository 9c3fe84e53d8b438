#pragma once
// The program's JSON: one canonical writer and one strict reader.
//
// Writing: every document is compact (no white space at all), with the members of every object
// in ascending byte order of their keys at every level, so equal content always gives identical
// bytes. Floats that are not finite are written as null.

#include <CanonJson/number_text.hpp>
#include <CanonJson/reader.hpp>
#include <CanonJson/value.hpp>

#include <string>
#include <string_view>

namespace canon_json {

// Appends the canonical text of `v` to `out`. Cannot fail.
void write_canonical_json(const Value& v, std::string& out);

// The canonical text of `v`.
std::string to_canonical_json(const Value& v);

// Appends `s` as a JSON string literal: `"` and `\` escaped, \b \t \n \f \r for those controls,
// other bytes below 0x20 as \u00xx (lower-case hex), everything else (UTF-8 included) as is.
void write_json_string(std::string_view s, std::string& out);

// `s` escaped as between the quotes of its JSON string literal. For a line of text that shows
// a name someone else chose: no such name can end the line, forge the next one or send a
// control sequence to the terminal.
std::string json_escaped(std::string_view s);

}  // namespace canon_json
