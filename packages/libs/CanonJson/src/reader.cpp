/*
 * Reads JSON text in one forward pass over a single byte position, either into a Value tree or
 * straight into typed variables and records. A reading step skips white space, looks at the next
 * byte without taking it, and then consumes the value it recognised. Containers are walked by
 * asking for the next element or key, which takes the commas but leaves the closing bracket to a
 * separate end step. Failures come back as an Error; one made without a place gets it from the
 * number or container reader that passes it on. Nesting is counted for read and skipped values
 * alike.
 */
#include <CanonJson/json.hpp>

#include <fmt/format.h>
#include <platform/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace canon_json {

// A line of 0 stands for an error that has no place yet. placed() counts lines from 1, so a placed
// error is never mistaken for one.
std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The values index the text table in code_text(), so an entry added, removed or moved here needs
// the same change there.
enum Reader::Code : int {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

struct Reader::Number {
  enum Kind { U, I, F } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

namespace {

// c is used as an index as it stands, so it must be one of the Reader::Code values.
const char* code_text(int c) {
  static constexpr const char* kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return kTexts[c];
}

// Takes an int so that the -1 which skip_ws() returns at the end of the text can be passed in and
// is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; hex4() notes it and reports the error once it is past
// the whole group.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// How a found string is shown inside an invalid-type text: quoted, with the usual escapes.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// For a value of the wrong kind, such as a float where an integer is wanted; invalid_value_text()
// is for an integer that lies outside the range.
std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

}  // namespace

// ---- places -------------------------------------------------------------------------------------

Error Reader::placed(std::string message, std::size_t index) const {
  // peek_err() asks for one byte beyond the current one, which at the end of the text lies outside
  // it; the limit keeps the place at the end.
  index = std::min(index, s_.size());
  std::string_view before = s_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::uint64_t line = 1 + static_cast<std::uint64_t>(
                               std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return Error{std::move(message), line, index - line_start};
}

// err() points at the last byte consumed, peek_err() at the byte that was looked at but not
// consumed. Using the wrong one shifts the reported column by one.
Error Reader::err(Code c) const { return placed(code_text(c), i_); }
Error Reader::peek_err(Code c) const { return placed(code_text(c), i_ + 1); }
// Gives a place to an error that has none and leaves others alone. Nested readers can therefore
// all call it on the way out, and the innermost place is the one that stays.
Error Reader::fix(Error e) const {
  if (e.line != 0) return e;
  return placed(std::move(e.message), i_);
}

// Returns the next significant byte without consuming it, or -1 at the end of the text. The cast
// to unsigned char keeps bytes from 0x80 up positive, so they can't be taken for the end.
int Reader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed too, so the error points at it. What follows the literal is not looked at: in "nullx"
// the x is left for the next step, such as finish(), to refuse.
Status Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(err(kEofValue));
    if (s_[i_++] != expected) return std::unexpected(err(kExpectedSomeIdent));
  }
  return {};
}

Status Reader::enter() {
  // The level that brings the counter to 0 is the one refused: with depth_left_ at 3, two nested
  // containers open and the third fails. A successful call must be matched by leave() once the
  // container's body is done.
  if (--depth_left_ == 0) return std::unexpected(peek_err(kRecursionLimitExceeded));
  return {};
}

// ---- numbers ------------------------------------------------------------------------------------

Result<Reader::Number> Reader::parse_integer(bool positive) {
  // The '-' of a negative number has been consumed already.
  const std::size_t start = positive ? i_ : i_ - 1;
  // A text that ends right after the minus counts as unfinished input, not as an invalid number.
  if (i_ >= s_.size()) return std::unexpected(err(kEofValue));
  char c = s_[i_++];
  if (c == '0') {
    // A leading zero may stand alone or before a fraction or exponent: 0 and 0.5 pass, 01 does
    // not.
    if (is_digit(peek())) return std::unexpected(peek_err(kInvalidNumber));
    return parse_number_tail(positive, 0, start);
  }
  if (c < '1' || c > '9') return std::unexpected(err(kInvalidNumber));
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (is_digit(peek())) {
    auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
    // Tests significand * 10 + digit > kMax without computing the product, which could wrap. After
    // 1844674407370955161 a digit 5 still fits, giving the largest 64-bit value, while a 6 makes
    // the limit 1844674407370955160 and sends the number to finish_float(). The digit is not
    // consumed yet, so finish_float() goes on from it.
    if (significand > (kMax - digit) / 10) {
      // Too large for 64 bits: the number is read as a float.
      auto f = finish_float(positive, start);
      if (!f) return std::unexpected(std::move(f.error()));
      return Number{Number::F, 0, 0, *f};
    }
    ++i_;
    significand = significand * 10 + digit;
  }
  return parse_number_tail(positive, significand, start);
}

// Settles the kind once the integer digits are read. A fraction or exponent makes the number a
// float even if its value is whole, so 1e2 is F and not U.
Result<Reader::Number> Reader::parse_number_tail(bool positive, std::uint64_t significand, std::size_t start) {
  int p = peek();
  if (p == '.' || p == 'e' || p == 'E') {
    auto f = finish_float(positive, start);
    if (!f) return std::unexpected(std::move(f.error()));
    return Number{Number::F, 0, 0, *f};
  }
  if (positive) return Number{Number::U, significand, 0, 0};
  // -0 and magnitudes beyond the signed range are floats.
  if (significand == 0) return Number{Number::F, 0, 0, -0.0};
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (significand > kMinMagnitude) return Number{Number::F, 0, 0, -static_cast<double>(significand)};
  // The subtraction is unsigned and may wrap, so a magnitude of 2^63 turns into the smallest
  // signed value without signed overflow. -9223372036854775808 is therefore still I, while
  // -9223372036854775809 has become F above.
  return Number{Number::I, 0, static_cast<std::int64_t>(0 - significand), 0};
}

// Reads the rest of a number that is a float (remaining integer digits, fraction, exponent) and
// converts the whole text from `start` with correct rounding.
Result<double> Reader::finish_float(bool positive, std::size_t start) {
  // Tells a real zero from a result that is out of range: 0e999 is 0, 1e999 is an error. Digits
  // the caller has already consumed are scanned here, the later ones as they are read; exponent
  // digits don't count.
  bool nonzero = false;
  for (std::size_t k = start; k < i_; ++k) {
    if (s_[k] >= '1' && s_[k] <= '9') nonzero = true;
  }
  while (is_digit(peek())) {
    if (s_[i_] != '0') nonzero = true;
    ++i_;
  }
  if (peek() == '.') {
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      if (s_[i_] != '0') nonzero = true;
      ++i_;
      any = true;
    }
    // The point needs at least one digit behind it. A text that ends there is reported as
    // unfinished input, another byte as an invalid number.
    if (!any) {
      if (i_ < s_.size()) return std::unexpected(peek_err(kInvalidNumber));
      return std::unexpected(peek_err(kEofValue));
    }
  }
  bool exp_overflow = false;
  bool exp_negative = false;
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+') {
      ++i_;
    } else if (peek() == '-') {
      ++i_;
      exp_negative = true;
    }
    if (i_ >= s_.size()) return std::unexpected(err(kEofValue));
    char c = s_[i_++];
    if (!is_digit(c)) return std::unexpected(err(kInvalidNumber));
    std::int64_t exp = c - '0';
    while (is_digit(peek())) {
      int digit = s_[i_++] - '0';
      // Stops before exp * 10 + digit would exceed 2147483647. The remaining exponent digits are
      // then only stepped over, so that i_ still ends up behind the whole number.
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent past 32 bits: infinite unless the value is zero or the exponent negative.
        if (nonzero && !exp_negative) return std::unexpected(err(kNumberOutOfRange));
        exp_overflow = true;
        while (is_digit(peek())) ++i_;
        break;
      }
      exp = exp * 10 + digit;
    }
  }
  // An oversized exponent gets this far only with a zero value or a negative exponent. Both give
  // zero, with the sign the text had.
  if (exp_overflow) return positive ? 0.0 : -0.0;
  double v = 0;
  // The loops above have already held the text to the JSON grammar, which is narrower than what
  // from_chars accepts. For a negative number start lies on the minus, so the sign is converted
  // along with the digits.
  auto res = std::from_chars(s_.data() + start, s_.data() + i_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; tell them apart by the decimal exponent
    // of the first significant digit.
    if (!nonzero) return positive ? 0.0 : -0.0;
    std::string_view t = s_.substr(start, i_ - start);
    std::size_t epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long e10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view et = t.substr(epos + 1);
      // from_chars does not take a leading plus; without this step e10 would stay 0 for an
      // exponent such as +400.
      if (!et.empty() && et[0] == '+') et.remove_prefix(1);
      std::from_chars(et.data(), et.data() + et.size(), e10);
    }
    std::size_t point = mant.find('.');
    if (point == std::string_view::npos) point = mant.size();
    std::size_t first = mant.find_first_of("123456789");
    // The distance of the first non-zero digit from the point gives its decimal exponent: 2 for
    // 123, -3 for 0.001. With the written exponent added, 0.001e-400 comes to -403 and underflows
    // to zero, while 1e400 comes to 400 and is an error. first is always found here because
    // nonzero is set.
    long long lead = first < point ? static_cast<long long>(point - first - 1)
                                   : -static_cast<long long>(first - point);
    if (e10 + lead < 0) return positive ? 0.0 : -0.0;
    return std::unexpected(err(kNumberOutOfRange));
  }
  if (std::isinf(v)) return std::unexpected(err(kNumberOutOfRange));
  return v;
}

// Checks the grammar of a number without computing it, so size is no issue and a skipped 1e999
// passes. skip_value() has consumed the minus of a negative number before the call.
Status Reader::ignore_integer() {
  // At the end of the text a NUL byte stands in; it matches no digit and so leads to the
  // invalid-number error. The exponent below uses the same device.
  char c = i_ < s_.size() ? s_[i_++] : '\0';
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_err(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return std::unexpected(err(kInvalidNumber));
  }
  if (peek() == '.') {
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      ++i_;
      any = true;
    }
    if (!any) return std::unexpected(peek_err(kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    char d = i_ < s_.size() ? s_[i_++] : '\0';
    if (!is_digit(d)) return std::unexpected(err(kInvalidNumber));
    while (is_digit(peek())) ++i_;
  }
  return {};
}

// ---- strings ------------------------------------------------------------------------------------

Result<std::uint16_t> Reader::hex4() {
  // With fewer than four bytes left the group can't be complete. The position moves to the end, so
  // the error is reported there and not at the start of the group.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(err(kEofString));
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    // A bad digit counts as 0 so the loop can run on; the result is then thrown away. For 00e9 the
    // value grows as 0, 0, 0xE, 0xE9.
    v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
  }
  // The group is consumed before a bad digit is reported, so the error points at its fourth byte
  // whichever digit was wrong.
  i_ += 4;
  if (!ok) return std::unexpected(err(kInvalidEscape));
  return v;
}

// Decodes one escape, whose backslash the caller has consumed, and appends the result to out.
// Simple escapes return from the switch; only a u escape goes on below it.
Status Reader::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return std::unexpected(err(kEofString));
  char c = s_[i_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(err(kInvalidEscape));
  }
  auto n = hex4();
  if (!n) return std::unexpected(std::move(n.error()));
  // 0xDC00 to 0xDFFF is the second half of a pair and can't come first. The next test lets every
  // value outside the surrogate range through as a character of its own.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(err(kLoneLeadingSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    platform::utf8::append(out, static_cast<char32_t>(*n));
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) return std::unexpected(err(kEofString));
    if (s_[i_++] != want) return std::unexpected(err(kUnexpectedEndOfHexEscape));
  }
  auto n2 = hex4();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(err(kLoneLeadingSurrogate));
  // Each half carries ten bits, and pairs start counting at 0x10000. For D83D DE00 the parts are
  // 0x3D << 10 = 0xF400 and 0x200; joined they are 0xF600, and the offset makes it 0x1F600.
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
  platform::utf8::append(out, static_cast<char32_t>(cp));
  return {};
}

// Reads the rest of a string whose opening quote has been consumed.
Status Reader::parse_str(std::string& out) {
  // Clearing lets a caller pass the same string again and again, as read_record() does with its
  // key.
  out.clear();
  // Marks the start of the plain bytes not yet copied. Such a run is appended in one go at an
  // escape or at the closing quote, and start then moves behind the escape.
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(err(kEofString));
    char c = s_[i_];
    if (c == '"') {
      out.append(s_.data() + start, i_ - start);
      ++i_;
      // UTF-8 is checked once, on the finished string. The scan above can work byte by byte
      // because quotes, backslashes and control bytes never occur inside a multi-byte character.
      if (!platform::utf8::valid(out)) return std::unexpected(err(kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(s_.data() + start, i_ - start);
      ++i_;
      if (auto s = parse_escape(out); !s) return s;
      start = i_;
      continue;
    }
    // Consumed first so that err() points at the control character itself.
    ++i_;
    return std::unexpected(err(kControlCharacter));
  }
}

// Steps over a string, including its closing quote, without storing it. Control bytes, escape
// letters and hex digits are checked as in parse_str(), but nothing is decoded, so surrogate
// halves are not matched up and UTF-8 is not examined.
Status Reader::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(err(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c != '\\') return std::unexpected(err(kControlCharacter));
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(err(kEofString));
    char e = s_[i_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto h = hex4(); !h) return std::unexpected(std::move(h.error()));
        break;
      default:
        return std::unexpected(err(kInvalidEscape));
    }
  }
}

// ---- what was found where something else was expected ----------------------------------------

Error Reader::peek_invalid_type(std::string_view expected) {
  // Literals, strings and numbers are consumed while they are described, so the mismatch is placed
  // at their end, and a malformed one returns its own syntax error instead. Arrays and objects are
  // only named, which leaves their bracket unread.
  std::string found;
  int p = peek();
  switch (p) {
    case 'n':
      ++i_;
      if (auto s = ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      ++i_;
      if (auto s = ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto s = ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string str;
      if (auto s = parse_str(str); !s) return s.error();
      found = "string " + quoted_for_message(str);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      // A byte that can't start any JSON value is a syntax error, not a type mismatch.
      if (p != '-' && !is_digit(p)) return peek_err(kExpectedSomeValue);
      bool positive = p != '-';
      if (!positive) ++i_;
      auto n = parse_integer(positive);
      if (!n) return n.error();
      switch (n->kind) {
        case Number::U:
          found = fmt::format("integer `{}`", n->u);
          break;
        case Number::I:
          found = fmt::format("integer `{}`", n->i);
          break;
        case Number::F:
          // This style keeps ".0" on whole numbers, so a refused 1.0 reads as `1.0` in the message
          // and not like an integer.
          found = fmt::format("floating point `{}`", float_short_text(n->f));
          break;
      }
    }
  }
  return fix(error(invalid_type_text(found, expected)));
}

// ---- scalars ------------------------------------------------------------------------------------

Result<std::string> Reader::read_string() {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  // The byte must still be unread at this point, since peek_invalid_type() looks at it again to
  // name what was found.
  if (p != '"') return std::unexpected(peek_invalid_type("a string"));
  ++i_;
  std::string out;
  if (auto s = parse_str(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Common frame of the numeric readers: it parses any JSON number and leaves it to accept whether
// kind and range fit. accept returns its error without a place, and fix() then puts it at the end
// of the number.
template <class F>
Status Reader::read_int(std::string_view expected, F&& accept) {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  if (p != '-' && !is_digit(p)) return std::unexpected(peek_invalid_type(expected));
  bool positive = p != '-';
  if (!positive) ++i_;
  auto n = parse_integer(positive);
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto s = accept(*n); !s) return std::unexpected(fix(std::move(s.error())));
  return {};
}

Result<std::int64_t> Reader::read_i64() {
  std::int64_t out = 0;
  auto s = read_int("i64", [&out](const Number& n) -> Status {
    switch (n.kind) {
      case Number::U:
        // U goes beyond the signed range, so 9223372036854775807 is taken and 9223372036854775808
        // is refused as a bad value, not as a bad type.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(error(invalid_value_text(fmt::format("integer `{}`", n.u), "i64")));
        }
        out = static_cast<std::int64_t>(n.u);
        return {};
      case Number::I:
        out = n.i;
        return {};
      case Number::F:
        break;
    }
    // Floats are refused even when they are whole: 1.0 gives "invalid type: floating point `1.0`,
    // expected i64".
    return std::unexpected(
        error(invalid_type_text(fmt::format("floating point `{}`", float_short_text(n.f)), "i64")));
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

Result<std::uint64_t> Reader::read_u64() {
  std::uint64_t out = 0;
  auto s = read_int("u64", [&out](const Number& n) -> Status {
    switch (n.kind) {
      case Number::U:
        out = n.u;
        return {};
      case Number::I:
        return std::unexpected(error(invalid_value_text(fmt::format("integer `{}`", n.i), "u64")));
      case Number::F:
        break;
    }
    return std::unexpected(
        error(invalid_type_text(fmt::format("floating point `{}`", float_short_text(n.f)), "u64")));
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Takes every kind of number, so 3 and 3.0 give the same result. Integers that need more than 53
// bits may lose their lowest digits in the conversion.
Result<double> Reader::read_f64() {
  double out = 0;
  auto s = read_int("f64", [&out](const Number& n) -> Status {
    switch (n.kind) {
      case Number::U:
        out = static_cast<double>(n.u);
        break;
      case Number::I:
        out = static_cast<double>(n.i);
        break;
      case Number::F:
        out = n.f;
        break;
    }
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

Result<bool> Reader::read_bool() {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  if (p == 't' || p == 'f') {
    ++i_;
    if (auto s = ident(p == 't' ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
    return p == 't';
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

// False means a null was found and consumed; true means the caller still has to read the value.
// The end of the text also gives true, and the read that follows reports it.
Result<bool> Reader::begin_optional() {
  if (skip_ws() == 'n') {
    ++i_;
    if (auto s = ident("ull"); !s) return std::unexpected(std::move(s.error()));
    return false;
  }
  return true;
}

// ---- arrays and objects -------------------------------------------------------------------------

Result<bool> Reader::has_next_element(bool& first) {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofList));
  // The bracket is left for end_seq(), so asking again gives false again. read_record() depends on
  // this when several fields at the end of an array are absent.
  if (p == ']') return false;
  // No comma is due before the first element. The flag belongs to the caller, which must start it
  // as true for each array.
  if (first) {
    first = false;
    return true;
  }
  if (p != ',') return std::unexpected(peek_err(kExpectedListCommaOrEnd));
  ++i_;
  int q = skip_ws();
  // Looking past the comma catches [1,] here as a trailing comma; the element reader would only
  // see a bracket where a value should be.
  if (q == ']') return std::unexpected(peek_err(kTrailingComma));
  if (q < 0) return std::unexpected(peek_err(kEofValue));
  return true;
}

// True leaves the reader on the key's opening quote, still unread, so a caller must step over it
// before parse_str(). As with arrays, the closing brace stays for end_map() and first must start
// as true.
Result<bool> Reader::has_next_key(bool& first) {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofObject));
  if (p == '}') return false;
  if (first) {
    first = false;
    if (p == '"') return true;
    return std::unexpected(peek_err(kKeyMustBeAString));
  }
  if (p != ',') return std::unexpected(peek_err(kExpectedObjectCommaOrEnd));
  ++i_;
  int q = skip_ws();
  if (q == '"') return true;
  if (q == '}') return std::unexpected(peek_err(kTrailingComma));
  if (q < 0) return std::unexpected(peek_err(kEofValue));
  return std::unexpected(peek_err(kKeyMustBeAString));
}

Status Reader::colon() {
  int p = skip_ws();
  if (p == ':') {
    ++i_;
    return {};
  }
  if (p < 0) return std::unexpected(peek_err(kEofObject));
  return std::unexpected(peek_err(kExpectedColon));
}

// Closes an array and judges what remains if the body stopped early. A record of two fields given
// [1,2,3] stops before the second comma, and the 3 behind it is reported here as trailing
// characters.
Status Reader::end_seq() {
  int p = skip_ws();
  if (p == ']') {
    ++i_;
    return {};
  }
  if (p == ',') {
    ++i_;
    if (skip_ws() == ']') return std::unexpected(peek_err(kTrailingComma));
    return std::unexpected(peek_err(kTrailingCharacters));
  }
  if (p < 0) return std::unexpected(peek_err(kEofList));
  return std::unexpected(peek_err(kTrailingCharacters));
}

// Closes an object. A comma here is reported as a trailing comma without looking behind it; after
// a body that ran to its end the next byte is the brace itself.
Status Reader::end_map() {
  int p = skip_ws();
  if (p == '}') {
    ++i_;
    return {};
  }
  if (p == ',') return std::unexpected(peek_err(kTrailingComma));
  if (p < 0) return std::unexpected(peek_err(kEofObject));
  return std::unexpected(peek_err(kTrailingCharacters));
}

namespace {

// The body's error wins over the closing bracket's; the closing bracket is read either way, so
// that an error without a place gets the place after it.
Status combine(Status body, Status end) {
  if (!body) return body;
  return end;
}

}  // namespace

Status Reader::read_seq(std::string_view expecting, const std::function<Status(Reader&)>& element) {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  if (p != '[') return std::unexpected(peek_invalid_type(expecting));
  // Called while the bracket is still unread, so that a recursion error points at the bracket.
  if (auto s = enter(); !s) return s;
  ++i_;
  // The body is a lambda so that its early returns still pass through leave() and end_seq() below.
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      // element must consume exactly one value; the next round expects a comma or the closing
      // bracket straight after it.
      if (auto s = element(*this); !s) return s;
    }
  }();
  leave();
  // end_seq() moves past white space and the bracket before fix() runs, so an error that element
  // returns without a place is located there. One that already has a place keeps it.
  Status r = combine(std::move(body), end_seq());
  if (!r) return std::unexpected(fix(std::move(r.error())));
  return {};
}

// Calls member for the keys in text order, with the colon already consumed. member must read or
// skip exactly one value, and it gets a repeated key each time the key occurs, so a rule about
// duplicates is its own matter.
Status Reader::read_map(const std::function<Status(Reader&, std::string key)>& member) {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  if (p != '{') return std::unexpected(peek_invalid_type("a map"));
  if (auto s = enter(); !s) return s;
  ++i_;
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto more = has_next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      ++i_;
      std::string key;
      if (auto s = parse_str(key); !s) return s;
      if (auto s = colon(); !s) return s;
      if (auto s = member(*this, std::move(key)); !s) return s;
    }
  }();
  leave();
  Status r = combine(std::move(body), end_map());
  if (!r) return std::unexpected(fix(std::move(r.error())));
  return {};
}

// Reads a record from an object, matching fields by key, or from an array, matching them by
// position. The order of fields is therefore part of the accepted format. A field that is not
// required and is absent gets no call to its read function, so its target keeps the value it had.
Status Reader::read_record(const RecordShape& shape, std::span<const Field> fields) {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  if (p != '[' && p != '{') return std::unexpected(peek_invalid_type(shape.expecting));
  if (auto s = enter(); !s) return s;
  ++i_;
  Status r;
  if (p == '[') {
    Status body = [&]() -> Status {
      bool first = true;
      for (std::size_t idx = 0; idx < fields.size(); ++idx) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          if (auto s = fields[idx].read(*this); !s) return s;
        } else if (fields[idx].presence == Presence::Required) {
          // idx is the position of the required field that found no element: with two required
          // fields, [7] gives "invalid length 1". Fields further on that are not required would
          // have been passed over silently.
          return std::unexpected(error(fmt::format("invalid length {}, expected {}", idx, shape.array_form)));
        }
      }
      return {};
    }();
    leave();
    r = combine(std::move(body), end_seq());
  } else {
    Status body = [&]() -> Status {
      // Tracks the fields by index, both to refuse a second occurrence and to find the required
      // ones that never came.
      std::vector<bool> seen(fields.size(), false);
      bool first = true;
      std::string key;
      for (;;) {
        auto more = has_next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        ++i_;
        if (auto s = parse_str(key); !s) return s;
        std::size_t idx = 0;
        while (idx < fields.size() && fields[idx].key != key) ++idx;
        // The test comes before the colon and value are read, so a field's read function runs at
        // most once per record. The error has no place yet and gets it after end_map() below.
        if (idx < fields.size() && seen[idx]) {
          return std::unexpected(error(fmt::format("duplicate field `{}`", fields[idx].key)));
        }
        if (auto s = colon(); !s) return s;
        // An unknown key is passed over, even when repeated, but its value must still be
        // well-formed JSON within the nesting limit.
        if (idx == fields.size()) {
          if (auto s = skip_value(); !s) return s;
          continue;
        }
        if (auto s = fields[idx].read(*this); !s) return s;
        seen[idx] = true;
      }
      // Reached only when the object was read to its brace. Missing fields are reported in the
      // order of fields, so the first one in that order is named.
      for (std::size_t idx = 0; idx < fields.size(); ++idx) {
        if (!seen[idx] && fields[idx].presence == Presence::Required) {
          return std::unexpected(error(fmt::format("missing field `{}`", fields[idx].key)));
        }
      }
      return {};
    }();
    leave();
    r = combine(std::move(body), end_map());
  }
  if (!r) return std::unexpected(fix(std::move(r.error())));
  return {};
}

// ---- skipping -----------------------------------------------------------------------------------

Status Reader::skip_value() {
  // Iterative, with an explicit stack, so a deep value never exhausts the thread's stack; its
  // nesting counts towards the reader's limit like that of any value read.
  std::vector<char> open;
  // Each round takes one scalar or one opening bracket, then settles what surrounds it. open holds
  // the containers around the value being read and stands in for call depth: with depth_left_ at
  // 3, two nested brackets are taken and the third is refused, as with enter().
  for (;;) {
    int p = skip_ws();
    if (p < 0) return std::unexpected(peek_err(kEofValue));
    bool opened = false;
    switch (p) {
      case 'n':
        ++i_;
        if (auto s = ident("ull"); !s) return s;
        break;
      case 't':
        ++i_;
        if (auto s = ident("rue"); !s) return s;
        break;
      case 'f':
        ++i_;
        if (auto s = ident("alse"); !s) return s;
        break;
      case '-':
        ++i_;
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '"':
        ++i_;
        if (auto s = ignore_str(); !s) return s;
        break;
      case '[':
      case '{':
        // A skipped value nests inside the record that holds it and counts towards the same
        // limit: otherwise any unknown key could carry unbounded nesting past every check.
        if (depth_left_ - static_cast<int>(open.size()) <= 1) return std::unexpected(peek_err(kRecursionLimitExceeded));
        ++i_;
        opened = true;
        break;
      default:
        if (!is_digit(p)) return std::unexpected(peek_err(kExpectedSomeValue));
        if (auto s = ignore_integer(); !s) return s;
    }
    char frame;
    bool accept_comma;
    // frame is the container whose next item is looked for. A bracket just opened may be closed or
    // filled but takes no comma yet; after a finished value the enclosing container is taken off
    // the stack, and without one the skip is complete.
    if (opened) {
      frame = static_cast<char>(p);
      accept_comma = false;
    } else {
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }
    // Closes as many containers as end here. In [1,[]] the first ] ends the inner array, the outer
    // one becomes frame and may take a comma, and the second ] finds the stack empty and returns.
    for (;;) {
      int q = skip_ws();
      if (q == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        ++i_;
        if (open.empty()) return {};
        frame = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      // Neither a closing bracket that fits frame nor an allowed comma was found. After a value
      // that is an error; right after an opening bracket the byte starts the first item, and the
      // next steps judge it.
      if (q < 0) return std::unexpected(peek_err(frame == '[' ? kEofList : kEofObject));
      if (accept_comma) {
        return std::unexpected(peek_err(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      }
      break;
    }
    // Inside an object a key and its colon come before the value, so they are consumed here and
    // the next round starts at the value in both kinds of container.
    if (frame == '{') {
      int q = skip_ws();
      if (q < 0) return std::unexpected(peek_err(kEofObject));
      if (q != '"') return std::unexpected(peek_err(kKeyMustBeAString));
      ++i_;
      if (auto s = ignore_str(); !s) return s;
      q = skip_ws();
      if (q < 0) return std::unexpected(peek_err(kEofObject));
      if (q != ':') return std::unexpected(peek_err(kExpectedColon));
      ++i_;
    }
    // Puts the container back for the time its next value is read; the round that finishes that
    // value takes it off again.
    open.push_back(frame);
  }
}

// ---- trees --------------------------------------------------------------------------------------

namespace {

// Keeps the last of repeated keys, in the place of the first.
void drop_repeated_keys(Object& o) {
  if (o.size() < 2) return;
  std::vector<std::size_t> idx(o.size());
  for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
  // Sorting indices instead of members keeps the original order available. The sort must be
  // stable, so that equal keys stay in text order and the later value wins.
  std::stable_sort(idx.begin(), idx.end(), [&o](std::size_t a, std::size_t b) { return o[a].first < o[b].first; });
  std::vector<bool> drop(o.size(), false);
  bool any = false;
  for (std::size_t k = 0; k + 1 < idx.size(); ++k) {
    if (o[idx[k]].first == o[idx[k + 1]].first) {
      // idx[k] is the earlier occurrence; move the later value into the first place.
      o[idx[k]].second = std::move(o[idx[k + 1]].second);
      // The swap carries the first place on to the next comparison, so a third occurrence also
      // ends up there. For a:1, b:2, a:3 the indices 0, 2, 1 become 2, 0, 1; member 2 is dropped
      // and a:3, b:2 remain.
      std::swap(idx[k], idx[k + 1]);
      drop[idx[k]] = true;
      any = true;
    }
  }
  if (!any) return;
  Object kept;
  kept.reserve(o.size());
  // Walks the members in their original order, so those that stay keep their relative places.
  for (std::size_t k = 0; k < o.size(); ++k) {
    if (!drop[k]) kept.push_back(std::move(o[k]));
  }
  o = std::move(kept);
}

}  // namespace

// Builds the tree by calling itself for nested values, with enter() bounding the recursion. The
// number's spelling decides its kind: 5 becomes UInt, -5 Int, 5.0 and -0 Double. Strings and keys
// are decoded and checked as in the typed readers.
Result<Value> Reader::read_value() {
  int p = skip_ws();
  if (p < 0) return std::unexpected(peek_err(kEofValue));
  switch (p) {
    case 'n':
      ++i_;
      if (auto s = ident("ull"); !s) return std::unexpected(std::move(s.error()));
      return Value();
    case 't':
    case 'f':
      ++i_;
      if (auto s = ident(p == 't' ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
      return Value(p == 't');
    case '"': {
      ++i_;
      std::string str;
      if (auto s = parse_str(str); !s) return std::unexpected(std::move(s.error()));
      return Value(std::move(str));
    }
    case '[': {
      if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
      ++i_;
      Array arr;
      Status body = [&]() -> Status {
        bool first = true;
        for (;;) {
          auto more = has_next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto v = read_value();
          if (!v) return std::unexpected(std::move(v.error()));
          arr.push_back(std::move(*v));
        }
      }();
      leave();
      Status r = combine(std::move(body), end_seq());
      if (!r) return std::unexpected(fix(std::move(r.error())));
      return Value(std::move(arr));
    }
    case '{': {
      if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
      ++i_;
      Object obj;
      Status body = [&]() -> Status {
        bool first = true;
        for (;;) {
          auto more = has_next_key(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          ++i_;
          std::string key;
          if (auto s = parse_str(key); !s) return s;
          if (auto s = colon(); !s) return s;
          auto v = read_value();
          if (!v) return std::unexpected(std::move(v.error()));
          obj.emplace_back(std::move(key), std::move(*v));
        }
      }();
      leave();
      Status r = combine(std::move(body), end_map());
      if (!r) return std::unexpected(fix(std::move(r.error())));
      // Members were appended as they came; repeats are settled here once, when the object is
      // complete, instead of by a search at every key.
      drop_repeated_keys(obj);
      return Value(std::move(obj));
    }
    default: {
      if (p != '-' && !is_digit(p)) return std::unexpected(peek_err(kExpectedSomeValue));
      bool positive = p != '-';
      if (!positive) ++i_;
      auto n = parse_integer(positive);
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case Number::U:
          return Value(n->u);
        case Number::I:
          return Value(n->i);
        case Number::F:
          return Value(n->f);
      }
      return Value();
    }
  }
}

// Only white space may follow the value. Without this call, further text after a complete value
// goes unnoticed.
Status Reader::finish() {
  if (skip_ws() >= 0) return std::unexpected(peek_err(kTrailingCharacters));
  return {};
}

// ---- read_into ----------------------------------------------------------------------------------

namespace {
// Writes to out only on success; after an error the target still has its old value.
template <class T>
Status assign(Result<T> r, T& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}
}  // namespace

// One overload per type gives code that reads fields a single name to call, with the target's type
// choosing the reader.
Status read_into(Reader& r, std::string& out) { return assign(r.read_string(), out); }
Status read_into(Reader& r, std::int64_t& out) { return assign(r.read_i64(), out); }
Status read_into(Reader& r, std::uint64_t& out) { return assign(r.read_u64(), out); }
Status read_into(Reader& r, double& out) { return assign(r.read_f64(), out); }
Status read_into(Reader& r, bool& out) { return assign(r.read_bool(), out); }
Status read_into(Reader& r, Value& out) { return assign(r.read_value(), out); }

// Reads exactly one value from the whole text: "1 2" fails in finish() though the 1 was read
// without error.
Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

}  // namespace canon_json
