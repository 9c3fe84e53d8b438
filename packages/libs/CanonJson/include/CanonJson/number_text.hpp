#pragma once
// Shortest round-trip texts of 64-bit floats, in the forms the program's texts use.

#include <string>

namespace canon_json {

// The JSON writer's form: the fewest significant digits that read back to the same double;
// positional with at least one fractional digit (0.0, 3.0, 0.25, -12.5, 100000000000000000000.0)
// while 1e-7 < |v| < 1e21, else exponent form with an explicit sign (1e+21, 1.5e-7, -2e+300).
// Zero is 0.0 (and -0.0). A value that is not finite gives "null".
std::string float_json_text(double v);

// The compact scientific form: positional with ".0" for whole numbers while 1e-5 <= |v| < 1e16
// (30.0, 0.001234), else mantissa, "e" and the exponent, with a sign only when negative
// (1e16, 1.5e-7). Non-finite values give "NaN", "inf", "-inf".
std::string float_short_text(double v);

// Plain positional form, never an exponent, whole numbers without a point ("1" for 1.0, "0.5",
// "-0" for -0.0, "1e21" as "1000000000000000000000"). Non-finite: "NaN", "inf", "-inf".
std::string float_plain_text(double v);

}  // namespace canon_json
