/*
 * Builds filter trees and applies them in two ways: directly to a row in memory, or as SQL text
 * with bound parameters. Both ways visit the tree's node and recurse through its children, so a
 * new node type needs a case in each visitor. Rendering shares one parameter list across the whole
 * recursion, and values are appended in the order their placeholders appear in the text. Sorting
 * has the same two forms, a row comparison and a list of ORDER BY terms.
 */
#include "DovizidirizOdi/predicate.hpp"

#include "DovizidirizOdi/schema.hpp"
#include "predicate_sql.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <ostream>

namespace dovizidiriz_odi {

// Simplifies while joining: True members drop out, one False decides the result, and a lone
// survivor is returned without a wrapper. So {True, a} gives a, {a, False} gives False, and an
// empty list gives True. Only the top kind of each member is looked at; a nested And is not
// flattened.
Predicate Predicate::all(std::vector<Predicate> members) {
  std::vector<Predicate> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (m.kind() != Kind::True) kept.push_back(std::move(m));
  }
  if (kept.empty()) return True{};
  for (const auto& m : kept)
    if (m.kind() == Kind::False) return False{};
  if (kept.size() == 1) return std::move(kept.front());
  return And{std::move(kept)};
}

// The mirror image of all(): False members drop out and one True decides. An empty list gives
// False, so a filter built from no alternatives matches nothing.
Predicate Predicate::any(std::vector<Predicate> members) {
  std::vector<Predicate> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (m.kind() != Kind::False) kept.push_back(std::move(m));
  }
  if (kept.empty()) return False{};
  for (const auto& m : kept)
    if (m.kind() == Kind::True) return True{};
  if (kept.size() == 1) return std::move(kept.front());
  return Or{std::move(kept)};
}

namespace {

// Returns null when the row lacks the column, which callers can tell apart from a column holding a
// null value. The pointer refers into the row and lasts only as long as that entry.
const Value* lookup(const Row& row, const ColumnRef& c) {
  auto it = row.find(c.column);
  return it == row.end() ? nullptr : &it->second;
}

// The test receives a partial ordering. An unordered result fails all four of <, <=, > and >=, so
// values that cannot be compared match none of them, and neither does an absent column.
template <class Test>
bool compare_leaf(const Row& row, const ColumnRef& c, const Value& v, Test test) {
  const Value* have = lookup(row, c);
  if (!have) return false;
  return test(compare_values(*have, v));
}

template <class Test>
bool mask_leaf(const Row& row, const ColumnRef& c, Test test) {
  const Value* have = lookup(row, c);
  if (!have) return false;
  auto v = have->as_int_or_bitmap();
  // A value that yields no integer fails whatever the test is, so BitsNone rejects it too instead
  // of treating it as having no bits set.
  return v && test(*v);
}

// Uses the root locale so that matching does not change with the host's language settings, as it
// would under Turkish rules for the letter i. Lowering can change the byte length, so offsets into
// the result do not apply to the input.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

// And and Or stop at the first child that decides the answer. With no children, And is true and Or
// is false, as in the rendered SQL.
bool Predicate::matches(const Row& row) const {
  struct Eval {
    const Row& row;
    bool operator()(const And& p) const {
      for (const auto& c : p.children)
        if (!c.matches(row)) return false;
      return true;
    }
    bool operator()(const Or& p) const {
      for (const auto& c : p.children)
        if (c.matches(row)) return true;
      return false;
    }
    bool operator()(const Not& p) const { return !p.child->matches(row); }
    bool operator()(const True&) const { return true; }
    bool operator()(const False&) const { return false; }
    bool operator()(const Eq& p) const {
      const Value* v = lookup(row, p.column);
      return v && values_equal(*v, p.value);
    }
    // An absent column is not "different": it fails Ne just as it fails Eq.
    bool operator()(const Ne& p) const {
      const Value* v = lookup(row, p.column);
      return v && !values_equal(*v, p.value);
    }
    bool operator()(const Lt& p) const { return compare_leaf(row, p.column, p.value, [](auto o) { return o < 0; }); }
    bool operator()(const Le& p) const { return compare_leaf(row, p.column, p.value, [](auto o) { return o <= 0; }); }
    bool operator()(const Gt& p) const { return compare_leaf(row, p.column, p.value, [](auto o) { return o > 0; }); }
    bool operator()(const Ge& p) const { return compare_leaf(row, p.column, p.value, [](auto o) { return o >= 0; }); }
    // Here an absent column counts as null, unlike in the comparisons, where it simply fails.
    bool operator()(const IsNull& p) const {
      const Value* v = lookup(row, p.column);
      return !v || v->is_null();
    }
    bool operator()(const IsNotNull& p) const {
      const Value* v = lookup(row, p.column);
      return v && !v->is_null();
    }
    bool operator()(const In& p) const {
      const Value* v = lookup(row, p.column);
      if (!v) return false;
      for (const auto& candidate : p.values)
        if (values_equal(*v, candidate)) return true;
      return false;
    }
    bool operator()(const Like& p) const {
      const Value* v = lookup(row, p.column);
      if (!v) return false;
      const std::string* t = v->as_text();
      return t && like_matches(*t, p.pattern);
    }
    // With mask 6, the value 7 passes (7 & 6 = 6) and 5 fails (5 & 6 = 4). A mask of 0 passes for
    // any integer, while BitsAny with mask 0 never matches.
    bool operator()(const BitsAll& p) const {
      return mask_leaf(row, p.column, [&](std::int64_t x) { return (x & p.mask) == p.mask; });
    }
    bool operator()(const BitsAny& p) const {
      return mask_leaf(row, p.column, [&](std::int64_t x) { return (x & p.mask) != 0; });
    }
    bool operator()(const BitsNone& p) const {
      return mask_leaf(row, p.column, [&](std::int64_t x) { return (x & p.mask) == 0; });
    }
    // Bits of expected that lie outside the mask can never match: mask 6 with expected 1 is always
    // false.
    bool operator()(const MaskedEq& p) const {
      return mask_leaf(row, p.column, [&](std::int64_t x) { return (x & p.mask) == p.expected; });
    }
  };
  return std::visit(Eval{row}, node_);
}

// Case-insensitive match of the whole text, where % stands for any run of characters, including
// none, and every other character is literal. The pattern is cut at each % and the pieces must
// occur in order without overlapping.
bool like_matches(std::string_view text_in, std::string_view pattern_in) {
  const std::string text = lower(text_in);
  const std::string pattern = lower(pattern_in);
  if (pattern == "%") return true;
  // An empty pattern ends here and matches only empty text. Past this line the pattern holds a %,
  // so front() and back() are valid and there are at least two pieces.
  if (pattern.find('%') == std::string::npos) return text == pattern;

  std::vector<std::string_view> pieces;
  std::string_view rest = pattern;
  for (;;) {
    auto p = rest.find('%');
    // Without another %, p is npos and substr takes all that is left. "a%b" gives "a" and "b";
    // "%a" gives an empty piece and "a". The pieces are views into pattern, which must stay alive
    // and unchanged.
    pieces.push_back(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  const bool anchored_start = pattern.front() != '%';
  const bool anchored_end = pattern.back() != '%';
  std::string_view t = text;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // Empty pieces come from a leading, trailing or doubled % and constrain nothing.
    if (piece.empty()) continue;
    if (i == 0 && anchored_start) {
      if (!t.starts_with(piece)) return false;
      pos = piece.size();
    } else if (i + 1 == pieces.size() && anchored_end) {
      // The length check keeps the last piece from reusing characters already matched. For "ab%ba"
      // against "aba", pos is 2 and one character remains, fewer than the two needed, so it fails
      // although the text does end in "ba".
      return t.size() - pos >= piece.size() && t.ends_with(piece);
    } else {
      // Taking the earliest occurrence leaves the most text for later pieces, so no backtracking
      // is needed.
      auto found = t.find(piece, pos);
      if (found == std::string_view::npos) return false;
      pos = found + piece.size();
    }
  }
  return true;
}

// Says whether a sorts strictly before b, as a sort comparator must; full ties return false in
// both directions. Equal or unordered values pass the decision to the next term. With x ascending
// then y descending, (1, 5) comes before (1, 3): x ties, y is greater, and descending turns that
// into true.
bool compare_rows(const std::vector<OrderTerm>& terms, const Row& a, const Row& b) {
  static const Value null_value;
  for (const auto& term : terms) {
    auto ia = a.find(term.column.column);
    auto ib = b.find(term.column.column);
    const Value& va = ia == a.end() ? null_value : ia->second;
    const Value& vb = ib == b.end() ? null_value : ib->second;
    const auto o = compare_values(va, vb);
    if (o == std::partial_ordering::less) return !term.descending;
    if (o == std::partial_ordering::greater) return term.descending;
  }
  return false;
}

namespace {

struct SqlRender {
  std::vector<SqlValue>& params;

  Result<std::string> name(const ColumnRef& c) const {
    // A column name cannot be a bound parameter, so it is validated before it enters the SQL text.
    if (auto ok = validate_identifier(c.column); !ok) return std::unexpected(ok.error());
    std::string out;
    out.reserve(c.column.size() + 8);
    out.push_back('"');
    out.append(c.column);
    out.push_back('"');
    return out;
  }

  // The outer parentheses preserve the tree's grouping: Or of a and And of b, c becomes (a OR (b
  // AND c)). The first child that fails ends the rendering with its error.
  Result<std::string> joined(const std::vector<Predicate>& children, std::string_view sep,
                             std::string_view empty) const {
    if (children.empty()) return std::string(empty);
    std::string out = "(";
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto part = predicate_to_sql(children[i], params);
      if (!part) return part;
      if (i) out += sep;
      out += *part;
    }
    out += ")";
    return out;
  }

  Result<std::string> compare(const ColumnRef& c, const Value& v, std::string_view op) const {
    auto n = name(c);
    if (!n) return n;
    // Pushed only after the name is accepted, so a rejected column leaves no stray parameter from
    // this leaf.
    params.push_back(value_to_sql(v));
    n->append(op);
    return n;
  }

  Result<std::string> operator()(const Predicate::And& p) const { return joined(p.children, " AND ", "1=1"); }
  Result<std::string> operator()(const Predicate::Or& p) const { return joined(p.children, " OR ", "1=0"); }
  Result<std::string> operator()(const Predicate::Not& p) const {
    auto inner = predicate_to_sql(*p.child, params);
    if (!inner) return inner;
    return "NOT (" + *inner + ")";
  }
  Result<std::string> operator()(const Predicate::True&) const { return std::string("1=1"); }
  Result<std::string> operator()(const Predicate::False&) const { return std::string("1=0"); }
  Result<std::string> operator()(const Predicate::Eq& p) const { return compare(p.column, p.value, " = ?"); }
  Result<std::string> operator()(const Predicate::Ne& p) const { return compare(p.column, p.value, " != ?"); }
  Result<std::string> operator()(const Predicate::Lt& p) const { return compare(p.column, p.value, " < ?"); }
  Result<std::string> operator()(const Predicate::Le& p) const { return compare(p.column, p.value, " <= ?"); }
  Result<std::string> operator()(const Predicate::Gt& p) const { return compare(p.column, p.value, " > ?"); }
  Result<std::string> operator()(const Predicate::Ge& p) const { return compare(p.column, p.value, " >= ?"); }
  Result<std::string> operator()(const Predicate::IsNull& p) const {
    auto n = name(p.column);
    if (!n) return n;
    return *n + " IS NULL";
  }
  Result<std::string> operator()(const Predicate::IsNotNull& p) const {
    auto n = name(p.column);
    if (!n) return n;
    return *n + " IS NOT NULL";
  }
  Result<std::string> operator()(const Predicate::In& p) const {
    auto n = name(p.column);
    if (!n) return n;
    // Comes after the name check, so a bad column is still an error when the list is empty.
    if (p.values.empty()) return std::string("1=0");
    std::string out = *n + " IN (";
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i) out += ", ";
      out += "?";
      params.push_back(value_to_sql(p.values[i]));
    }
    return out + ")";
  }
  Result<std::string> operator()(const Predicate::Like& p) const {
    auto n = name(p.column);
    if (!n) return n;
    params.emplace_back(p.pattern);
    return *n + " LIKE ?";
  }
  Result<std::string> operator()(const Predicate::BitsAll& p) const {
    auto n = name(p.column);
    if (!n) return n;
    // The mask is bound twice because the text has two placeholders, one for the & and one for the
    // comparison.
    params.emplace_back(p.mask);
    params.emplace_back(p.mask);
    return "(" + *n + " & ?) = ?";
  }
  Result<std::string> operator()(const Predicate::BitsAny& p) const {
    auto n = name(p.column);
    if (!n) return n;
    params.emplace_back(p.mask);
    return "(" + *n + " & ?) != 0";
  }
  Result<std::string> operator()(const Predicate::BitsNone& p) const {
    auto n = name(p.column);
    if (!n) return n;
    params.emplace_back(p.mask);
    return "(" + *n + " & ?) = 0";
  }
  Result<std::string> operator()(const Predicate::MaskedEq& p) const {
    auto n = name(p.column);
    if (!n) return n;
    params.emplace_back(p.mask);
    params.emplace_back(p.expected);
    return "(" + *n + " & ?) = ?";
  }
};

}  // namespace

// Appends to params without clearing it, so a caller may already hold earlier values there. On an
// error, values from parts rendered before the failure remain, and the list no longer fits any
// text.
Result<std::string> predicate_to_sql(const Predicate& p, std::vector<SqlValue>& params) {
  return std::visit(SqlRender{params}, p.node());
}

// Gives one entry per term, such as "x" DESC with the name in quotes, and leaves the joining to
// the caller. One invalid name fails the whole list.
Result<std::vector<std::string>> order_terms_to_sql(const std::vector<OrderTerm>& terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const auto& t : terms) {
    if (auto ok = validate_identifier(t.column.column); !ok) return std::unexpected(ok.error());
    out.push_back(fmt::format("\"{}\" {}", t.column.column, t.descending ? "DESC" : "ASC"));
  }
  return out;
}

// Prints the SQL with its placeholders and drops the bound values, so two filters that differ only
// in a compared value print alike. A filter that cannot be rendered prints its error instead.
void PrintTo(const Predicate& p, std::ostream* os) {
  std::vector<SqlValue> params;
  auto sql = predicate_to_sql(p, params);
  *os << (sql ? *sql : sql.error().structural());
}

}  // namespace dovizidiriz_odi
