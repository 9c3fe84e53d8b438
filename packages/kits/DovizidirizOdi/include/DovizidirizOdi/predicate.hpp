#pragma once
// Predicates and order terms: one condition tree for both backends. In memory it is
// evaluated over each row; on SQLite it is rendered (privately) as WHERE text with bound
// parameters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {

class Predicate {
 public:
  enum class Kind : std::uint8_t {
    And = 0, Or, Not, True, False, Eq, Ne, Lt, Le, Gt, Ge, IsNull, IsNotNull, In, Like,
    BitsAll, BitsAny, BitsNone, MaskedEq,
  };

  struct And { std::vector<Predicate> children; };
  struct Or { std::vector<Predicate> children; };
  struct Not { std::shared_ptr<const Predicate> child; };
  struct True {};
  struct False {};
  struct Eq { ColumnRef column; Value value; };
  struct Ne { ColumnRef column; Value value; };
  struct Lt { ColumnRef column; Value value; };
  struct Le { ColumnRef column; Value value; };
  struct Gt { ColumnRef column; Value value; };
  struct Ge { ColumnRef column; Value value; };
  struct IsNull { ColumnRef column; };
  struct IsNotNull { ColumnRef column; };
  struct In { ColumnRef column; std::vector<Value> values; };
  struct Like { ColumnRef column; std::string pattern; };
  // Masks and expected values are bit patterns.
  struct BitsAll { ColumnRef column; std::int64_t mask; };
  struct BitsAny { ColumnRef column; std::int64_t mask; };
  struct BitsNone { ColumnRef column; std::int64_t mask; };
  struct MaskedEq { ColumnRef column; std::int64_t mask; std::int64_t expected; };

  // Alternatives in kind order, so index() == Kind.
  using Node = std::variant<And, Or, Not, True, False, Eq, Ne, Lt, Le, Gt, Ge, IsNull, IsNotNull, In, Like,
                            BitsAll, BitsAny, BitsNone, MaskedEq>;

  Predicate() : node_(True{}) {}
  template <class N>
    requires std::is_constructible_v<Node, N&&>
  Predicate(N&& n) : node_(std::forward<N>(n)) {}

  // Builders. `col` names the column; only its column text is used.
  static Predicate and_(std::vector<Predicate> children) { return And{std::move(children)}; }
  static Predicate or_(std::vector<Predicate> children) { return Or{std::move(children)}; }
  static Predicate not_(Predicate p) { return Not{std::make_shared<const Predicate>(std::move(p))}; }
  static Predicate true_() { return True{}; }
  static Predicate false_() { return False{}; }
  static Predicate eq(ColumnRef col, Value v) { return Eq{std::move(col), std::move(v)}; }
  static Predicate ne(ColumnRef col, Value v) { return Ne{std::move(col), std::move(v)}; }
  static Predicate lt(ColumnRef col, Value v) { return Lt{std::move(col), std::move(v)}; }
  static Predicate le(ColumnRef col, Value v) { return Le{std::move(col), std::move(v)}; }
  static Predicate gt(ColumnRef col, Value v) { return Gt{std::move(col), std::move(v)}; }
  static Predicate ge(ColumnRef col, Value v) { return Ge{std::move(col), std::move(v)}; }
  static Predicate is_null(ColumnRef col) { return IsNull{std::move(col)}; }
  static Predicate is_not_null(ColumnRef col) { return IsNotNull{std::move(col)}; }
  static Predicate in(ColumnRef col, std::vector<Value> values) { return In{std::move(col), std::move(values)}; }
  static Predicate like(ColumnRef col, std::string pattern) { return Like{std::move(col), std::move(pattern)}; }
  static Predicate bits_all(ColumnRef col, std::int64_t mask) { return BitsAll{std::move(col), mask}; }
  static Predicate bits_any(ColumnRef col, std::int64_t mask) { return BitsAny{std::move(col), mask}; }
  static Predicate bits_none(ColumnRef col, std::int64_t mask) { return BitsNone{std::move(col), mask}; }
  static Predicate masked_eq(ColumnRef col, std::int64_t mask, std::int64_t expected) {
    return MaskedEq{std::move(col), mask, expected};
  }

  // Conjunction with the top level simplified: True members dropped, none left gives True,
  // any False gives False, a single member stands alone, else And of the rest.
  static Predicate all(std::vector<Predicate> members);
  // The mirror image for disjunction.
  static Predicate any(std::vector<Predicate> members);

  Kind kind() const noexcept { return static_cast<Kind>(node_.index()); }
  const Node& node() const noexcept { return node_; }
  template <class N>
  const N* get_if() const noexcept { return std::get_if<N>(&node_); }

  // The in-memory evaluation. A leaf over an absent column is false (IsNull: true).
  bool matches(const Row& row) const;

 private:
  Node node_;
};

struct OrderTerm {
  ColumnRef column;
  bool descending = false;

  static OrderTerm asc(ColumnRef c) { return OrderTerm{std::move(c), false}; }
  static OrderTerm desc(ColumnRef c) { return OrderTerm{std::move(c), true}; }
};

// The in-memory LIKE: Unicode lower-cased on both sides, "%" the only wildcard, no escape.
bool like_matches(std::string_view text, std::string_view pattern);

// Whether row `a` sorts before row `b` (for a stable sort). Absent columns read as Null;
// equal or unordered values pass to the next term.
bool compare_rows(const std::vector<OrderTerm>& terms, const Row& a, const Row& b);

void PrintTo(const Predicate& p, std::ostream* os);

}  // namespace dovizidiriz_odi
