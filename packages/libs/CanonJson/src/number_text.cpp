/*
 * Turns a double into decimal text in three styles that share one path. Non-finite values and zero
 * are settled first; the rest is reduced to its shortest digits and laid out positionally or with
 * an exponent. The digit step sees only the magnitude, so the public functions put the sign in
 * front.
 */
#include <CanonJson/number_text.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace canon_json {
namespace {

// The shortest digits that read back to |v| (no leading or trailing zeros) and the decimal
// exponent x of the first digit: |v| = d.ddd × 10^x. v must be finite and not zero.
struct Digits {
  std::string digits;
  int exp = 0;
};

// to_chars picks the digits and the text is split at the 'e': 1500 arrives as 1.5e+03 and becomes
// digits 15 with exp 3.
Digits shortest_digits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  std::size_t e = t.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (t[i] != '.') d.digits.push_back(t[i]);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string_view ex = t.substr(e + 1);
  // from_chars accepts a minus but no plus; left in, the plus would keep d.exp at 0.
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), d.exp);
  return d;
}

// Positional text of digits with first-digit exponent x; `point_zero` adds ".0" to whole numbers.
std::string positional(const Digits& d, bool point_zero) {
  std::string out;
  const int k = static_cast<int>(d.digits.size());
  // Digits 15 with exp 2 give 150, 1234 with exp 1 give 12.34, 15 with exp -3 give 0.0015.
  if (d.exp >= 0) {
    if (k <= d.exp + 1) {
      out = d.digits;
      out.append(static_cast<std::size_t>(d.exp + 1 - k), '0');
      if (point_zero) out += ".0";
    } else {
      out = d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
    }
  } else {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const Digits& d, bool plus_sign) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  if (d.exp < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(std::abs(d.exp));
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string float_json_text(double v) {
  if (!std::isfinite(v)) return "null";
  // signbit also sees the minus of -0.0, which a comparison with 0 misses.
  const char* sign = std::signbit(v) ? "-" : "";
  if (v == 0) return std::string(sign) + "0.0";
  Digits d = shortest_digits(v);
  // 1e20 is still written in full, 1e21 becomes 1e+21.
  if (d.exp >= -6 && d.exp <= 20) return sign + positional(d, true);
  return sign + exponential(d, true);
}

std::string float_short_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const char* sign = std::signbit(v) ? "-" : "";
  if (v == 0) return std::string(sign) + "0.0";
  Digits d = shortest_digits(v);
  // 1e16 already takes an exponent here, without a plus.
  if (d.exp >= -5 && d.exp <= 15) return sign + positional(d, true);
  return sign + exponential(d, false);
}

std::string float_plain_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const char* sign = std::signbit(v) ? "-" : "";
  if (v == 0) return std::string(sign) + "0";
  return sign + positional(shortest_digits(v), false);
}

}  // namespace canon_json
