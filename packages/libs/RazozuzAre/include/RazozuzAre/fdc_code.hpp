#pragma once
// The FDC code hierarchy, derived from the characters of a code alone: a dotted code hangs
// under the part before its last full stop, XYZ under XY0, XY0 under X00, X00 under "000".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lattice::fdc_code {

std::optional<std::string> parents(std::string_view code);

// Every ancestor, root first; the code itself is not in the list.
std::vector<std::string> ancestors(std::string_view code);

// The identifier's ASCII digits read as one decimal number; 0 without digits or beyond 64 bits.
std::uint64_t sort_key(std::string_view identifier);

// Three bytes: a digit, then "00".
bool is_main_class_shaped(std::string_view code);

// The main class a code lies under ("621.3" -> "600"); "000" for anything else.
std::string main_class(std::string_view code);

// The element right after `main` on the path ancestors(code) + code, if any.
std::optional<std::string> division_under(std::string_view code, std::string_view main);

}  // namespace lattice::fdc_code
