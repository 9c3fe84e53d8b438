#pragma once
// Float values in messages: the shortest digits that read back to the same f32, written
// without an exponent ("-0.0000001", "-250000"), "NaN", "inf" and "-inf".

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace dadirivor_er {

inline std::string plain_float(float x) {
    if (std::isnan(x)) {
        return "NaN";
    }
    if (std::isinf(x)) {
        return x < 0 ? "-inf" : "inf";
    }
    std::string s = fmt::format("{}", x);
    const auto e = s.find('e');
    if (e == std::string::npos) {
        return s;
    }
    const int exponent = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    const bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) {
        mantissa.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point in the mantissa
    const auto dot = mantissa.find('.');
    if (dot == std::string::npos) {
        digits = mantissa;
        point = static_cast<int>(mantissa.size());
    } else {
        digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
        point = static_cast<int>(dot);
    }
    point += exponent;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

}  // namespace dadirivor_er
