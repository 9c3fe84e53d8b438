/*
 * Turns a StorageError into text in two forms and classifies it by its SQLite code. message()
 * builds a sentence for people and structural() a `Kind { field: value }` form; both choose the
 * wording with a visitor over d_. They share the helpers above them: quote_text escapes text that
 * would not print plainly, and the two format_f64 functions have shortest() split a double into
 * digits and exponent, then lay these out again.
 */
#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <ostream>

#include "platform/utf8.hpp"

namespace dovizidiriz_odi {
namespace {

// Characters the structural form writes as \u{...}: controls, format characters,
// surrogates, private use, unassigned code points and separators other than the blank.
bool needs_unicode_escape(char32_t cp, bool first) {
  // The blank is itself a U_SPACE_SEPARATOR, so it has to leave before the switch; a no-break
  // space (U+00A0) stays in and is escaped.
  if (cp == U' ') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  // A combining mark at the very start would attach to the opening quote when printed.
  return first && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

// Mantissa digits and decimal exponent of the shortest round-trip form of a finite double.
struct Shortest {
  // Also set for -0.0, which therefore prints as "-0" or "-0.0".
  bool negative;
  std::string digits;  // no leading zeros except for zero itself ("0")
  int exponent;        // value = 0.d1d2... * 10^(exponent+1), i.e. d1 is at 10^exponent
};

// Needs a finite value, since "inf" and "nan" have no exponent to split at; both callers send
// those to non_finite first. to_chars without a precision gives the fewest digits that read back
// as the same double: 1234.5 becomes "1.2345e+03", hence digits "12345" and exponent 3.
Shortest shortest(double v) {
  // The longest such text has 24 characters (sign, 17 digits, point, "e-308"), so to_chars cannot
  // run out of room and its error code is not read.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out{false, {}, 0};
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  std::string_view exp = s.substr(e + 1);
  bool neg_exp = false;
  // from_chars takes no leading plus, yet to_chars writes one ("e+03"), so the sign is removed by
  // hand and applied afterwards.
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    neg_exp = exp.front() == '-';
    exp.remove_prefix(1);
  }
  int x = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), x);
  out.exponent = neg_exp ? -x : x;
  return out;
}

// Places the decimal point by the exponent and never writes an exponent, so 1e300 gives 301
// digits. A whole number gets no point, which format_f64_structural relies on when it looks for
// one.
std::string plain_digits(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  const int n = static_cast<int>(s.digits.size());
  if (s.exponent >= 0) {
    // Every digit lies left of the point: "15" with exponent 3 is padded with 3 + 1 - 2 = 2 zeros
    // to "1500". Otherwise the point falls inside, as in "12345" with exponent 3, which gives
    // "1234.5".
    if (s.exponent + 1 >= n) {
      out += s.digits;
      out.append(static_cast<std::size_t>(s.exponent + 1 - n), '0');
    } else {
      out += s.digits.substr(0, static_cast<std::size_t>(s.exponent + 1));
      out += '.';
      out += s.digits.substr(static_cast<std::size_t>(s.exponent + 1));
    }
  } else {
    out += "0.";
    // Zeros between the point and the first digit: "25" with exponent -3 gets two, giving
    // "0.0025".
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out += s.digits;
  }
  return out;
}

std::string non_finite(double v) {
  // Tested first because a NaN compares false with 0 and would come out as "inf". Its sign is not
  // shown.
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_f64_plain(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return plain_digits(shortest(v));
}

// Keeps the text recognisable as a floating-point number: 30 gives "30.0", 1e16 gives "1e16" and
// 0.000025 gives "2.5e-5".
std::string format_f64_structural(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const double a = std::fabs(v);
  // Zero needs its own test, as it lies below the lower bound. The range is half open: 1e-4 still
  // prints as "0.0001", while 1e16 already takes the exponent form.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    std::string out = plain_digits(shortest(v));
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  Shortest s = shortest(v);
  std::string out = s.negative ? "-" : "";
  out += s.digits.substr(0, 1);
  if (s.digits.size() > 1) {
    out += '.';
    out += s.digits.substr(1);
  }
  out += fmt::format("e{}", s.exponent);
  return out;
}

// Walks the text by code point, so well-formed UTF-8 is copied whole and only bytes that do not
// decode are written as \x{..}. The bytes 61 ff 0a come out as "a\x{ff}\n", quotes included.
std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    auto dec = platform::utf8::decode_one(text, i);
    if (!dec.valid) {
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      // Skips a single byte, so that decoding resumes at the very next one and a valid character
      // after a stray byte is kept.
      i += 1;
      first = false;
      continue;
    }
    const char32_t cp = dec.cp;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp, first)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, dec.len));
        }
    }
    i += dec.len;
    first = false;
  }
  out.push_back('"');
  return out;
}

// Escapes only quotes and backslashes and passes all other bytes through, control characters
// included. Working byte by byte cannot split a UTF-8 character, whose continuation bytes are all
// 0x80 or above.
std::string quote_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('"');
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// This and the next two tests go by the stored SQLite code, not by the alternative in d_, so two
// errors of the same kind can answer differently.
bool StorageError::busy() const noexcept { return SqliteError::is_busy_code(sqlite_code_); }
bool StorageError::transient() const noexcept { return SqliteError::is_transient_code(sqlite_code_); }

bool StorageError::out_of_memory() const noexcept { return SqliteError::is_memory_code(sqlite_code_); }

// Looks the name up by variant index, so the list must follow the order of the alternatives in d_:
// a new one needs its name at the same position. The view points at static text and outlives the
// error.
std::string_view StorageError::kind_name() const noexcept {
  static constexpr std::string_view names[] = {
      "BackendUnavailable", "SchemaMismatch",      "MigrationFailed", "ConstraintViolation",
      "PoolExhausted",      "TransactionConflict", "TypeMismatch",    "RowNotFound",
      "DuplicateKey",       "InvalidQuery",        "AppendOnlyViolation", "BackendError",
      "CorruptStoredValue", "InvalidConfiguration", "FeatureGated",   "InvalidIdentifier"};
  return names[d_.index()];
}

// Render has no catch-all overload, so an alternative without wording fails to compile. Most
// fields go in as they are; the stored text of a corrupt value and a rejected identifier are
// quoted, which keeps odd characters in them visible.
std::string StorageError::message() const {
  struct Render {
    std::string operator()(const BackendUnavailable& e) const { return "backend unavailable: " + e.reason; }
    std::string operator()(const SchemaMismatch& e) const {
      return fmt::format("schema mismatch: expected v{}, got v{}", e.expected, e.actual);
    }
    std::string operator()(const MigrationFailed& e) const {
      return fmt::format("migration to v{} failed: {}", e.version, e.reason);
    }
    std::string operator()(const ConstraintViolation& e) const { return "constraint violation: " + e.detail; }
    std::string operator()(const PoolExhausted& e) const {
      // The plain form drops the ".0", so a timeout of 30.0 reads "30s".
      return fmt::format("connection pool exhausted after {}s", format_f64_plain(e.timeout_secs));
    }
    std::string operator()(const TransactionConflict& e) const { return "transaction conflict: " + e.detail; }
    std::string operator()(const TypeMismatch& e) const {
      return fmt::format("type mismatch on column {}: expected {}, got {}", e.column, column_type_name(e.expected),
                         e.actual);
    }
    std::string operator()(const RowNotFound& e) const { return fmt::format("row not found: {}.{}", e.table, e.key); }
    std::string operator()(const DuplicateKey& e) const {
      return fmt::format("duplicate key in {}: {}", e.table, e.key);
    }
    std::string operator()(const InvalidQuery& e) const { return "invalid query: " + e.detail; }
    std::string operator()(const AppendOnlyViolation& e) const {
      return fmt::format("table {} is append-only", e.table);
    }
    std::string operator()(const BackendError& e) const { return "backend error: " + e.underlying; }
    std::string operator()(const CorruptStoredValue& e) const {
      return fmt::format("corrupt stored value in {}.{}: cannot parse {}", e.table, e.column,
                         quote_text(e.stored_text));
    }
    std::string operator()(const InvalidConfiguration& e) const {
      return "invalid estate configuration: " + e.reason;
    }
    std::string operator()(const FeatureGated& e) const {
      return fmt::format("feature gated: {} is not yet enabled", e.feature);
    }
    std::string operator()(const InvalidIdentifier& e) const {
      return fmt::format("invalid SQL identifier: {} \u2014 only [A-Za-z_][A-Za-z0-9_]* is allowed",
                         quote_text(e.name));
    }
  };
  return std::visit(Render{}, d_);
}

// Quotes every text field, so a comma or brace inside a value cannot be taken for the layout
// around it. A missing row reads `RowNotFound { table: "t", key: "k" }`.
std::string StorageError::structural() const {
  struct Fields {
    std::string operator()(const BackendUnavailable& e) const { return "reason: " + quote_text(e.reason); }
    std::string operator()(const SchemaMismatch& e) const {
      return fmt::format("expected: {}, actual: {}", e.expected, e.actual);
    }
    std::string operator()(const MigrationFailed& e) const {
      return fmt::format("version: {}, reason: {}", e.version, quote_text(e.reason));
    }
    std::string operator()(const ConstraintViolation& e) const { return "detail: " + quote_text(e.detail); }
    std::string operator()(const PoolExhausted& e) const {
      return "timeout_secs: " + format_f64_structural(e.timeout_secs);
    }
    std::string operator()(const TransactionConflict& e) const { return "detail: " + quote_text(e.detail); }
    std::string operator()(const TypeMismatch& e) const {
      return fmt::format("column: {}, expected: {}, actual: {}", quote_text(e.column), column_type_name(e.expected),
                         quote_text(e.actual));
    }
    std::string operator()(const RowNotFound& e) const {
      return fmt::format("table: {}, key: {}", quote_text(e.table), quote_text(e.key));
    }
    std::string operator()(const DuplicateKey& e) const {
      return fmt::format("table: {}, key: {}", quote_text(e.table), quote_text(e.key));
    }
    std::string operator()(const InvalidQuery& e) const { return "detail: " + quote_text(e.detail); }
    std::string operator()(const AppendOnlyViolation& e) const { return "table: " + quote_text(e.table); }
    std::string operator()(const BackendError& e) const { return "underlying: " + quote_text(e.underlying); }
    std::string operator()(const CorruptStoredValue& e) const {
      return fmt::format("table: {}, column: {}, stored_text: {}", quote_text(e.table), quote_text(e.column),
                         quote_text(e.stored_text));
    }
    std::string operator()(const InvalidConfiguration& e) const { return "reason: " + quote_text(e.reason); }
    std::string operator()(const FeatureGated& e) const { return "feature: " + quote_text(e.feature); }
    std::string operator()(const InvalidIdentifier& e) const { return "name: " + quote_text(e.name); }
  };
  return fmt::format("{} {{ {} }}", kind_name(), std::visit(Fields{}, d_));
}

// GoogleTest finds this by argument-dependent lookup and uses it to show the error in a failed
// assertion.
void PrintTo(const StorageError& e, std::ostream* os) { *os << e.structural(); }

}  // namespace dovizidiriz_odi
