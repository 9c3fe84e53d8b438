/*
 * Defines the naming rule for schema identifiers, the SQL storage type of each column type, and
 * computed columns. A computed expression is a tree of variant nodes that can be walked in two
 * ways: rendered as SQL text, or evaluated to a 64-bit integer against a row in memory. Table
 * definitions use the second way to fill a row's computed columns, and lookups by name scan their
 * lists in order.
 */
#include "DovizidirizOdi/schema.hpp"

#include <fmt/format.h>

namespace dovizidiriz_odi {

// Compares plain ASCII ranges, so the locale has no influence. `_a1` passes; `1a`, `a-b` and the
// empty name fail.
bool is_valid_identifier(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

Status validate_identifier(std::string_view name) {
  if (is_valid_identifier(name)) return {};
  return std::unexpected(StorageError{StorageError::InvalidIdentifier{std::string(name)}});
}

// The return after the switch covers a value that matches no enumerator.
std::string_view sql_type_name(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Uuid:
    case ColumnType::Text:
    case ColumnType::Timestamp:
      return "TEXT";
    case ColumnType::Bitmap:
    case ColumnType::Int:
    case ColumnType::Bool:
    case ColumnType::Hlc:
      return "INTEGER";
    case ColumnType::Float:
      return "REAL";
    case ColumnType::Blob:
    case ColumnType::Json:
    case ColumnType::Fingerprint:
      return "BLOB";
  }
  return "BLOB";
}

// Each operator node wraps itself in parentheses, so the tree's grouping holds whatever SQL's
// precedence is: And of column `a` and literal 7 gives `("a" & 7)`. Column names are quoted but
// not checked here.
std::string ComputedExpr::to_sql() const {
  struct Render {
    std::string operator()(const Column& c) const { return fmt::format("\"{}\"", c.name); }
    std::string operator()(const Literal& l) const { return fmt::format("{}", l.value); }
    std::string operator()(const And& e) const { return fmt::format("({} & {})", e.left->to_sql(), e.right->to_sql()); }
    std::string operator()(const Or& e) const { return fmt::format("({} | {})", e.left->to_sql(), e.right->to_sql()); }
    // SQLite has no XOR operator, so it is built as OR minus AND: for 6 and 3 that is 7 - 2 = 5.
    // Each operand appears twice in the text, so nested Xor nodes double its length at every
    // level.
    std::string operator()(const Xor& e) const {
      const std::string l = e.left->to_sql();
      const std::string r = e.right->to_sql();
      return fmt::format("(({} | {}) - ({} & {}))", l, r, l, r);
    }
    std::string operator()(const ShiftRight& e) const {
      return fmt::format("({} >> {})", e.operand->to_sql(), static_cast<unsigned>(e.amount));
    }
    std::string operator()(const ShiftLeft& e) const {
      return fmt::format("({} << {})", e.operand->to_sql(), static_cast<unsigned>(e.amount));
    }
    // The CASE makes the result 1 or 0 even when an operand is NULL, where a bare comparison would
    // yield NULL.
    std::string operator()(const Eq& e) const {
      return fmt::format("(CASE WHEN {} = {} THEN 1 ELSE 0 END)", e.left->to_sql(), e.right->to_sql());
    }
    std::string operator()(const Ne& e) const {
      return fmt::format("(CASE WHEN {} <> {} THEN 1 ELSE 0 END)", e.left->to_sql(), e.right->to_sql());
    }
  };
  return std::visit(Render{}, node_);
}

namespace {

// Bool counts as 1 or 0 and an HLC as its packed integer. An absent column and a value of any
// other kind, such as the Text `5`, count as 0.
std::int64_t column_integer(const Row& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) return 0;
  const Value& v = it->second;
  if (auto i = v.as_int_or_bitmap()) return *i;
  if (auto b = v.as_bool()) return *b ? 1 : 0;
  if (auto h = v.as_hlc()) return pack_hlc(*h);
  return 0;
}

}  // namespace

std::int64_t ComputedExpr::evaluate(const Row& row) const {
  struct Eval {
    const Row& row;
    std::int64_t operator()(const Column& c) const { return column_integer(row, c.name); }
    std::int64_t operator()(const Literal& l) const { return l.value; }
    std::int64_t operator()(const And& e) const { return e.left->evaluate(row) & e.right->evaluate(row); }
    std::int64_t operator()(const Or& e) const { return e.left->evaluate(row) | e.right->evaluate(row); }
    std::int64_t operator()(const Xor& e) const { return e.left->evaluate(row) ^ e.right->evaluate(row); }
    // Shifting as unsigned fills with zeros from the top, so -1 shifted by 60 gives 15. The
    // remainder keeps the amount below 64, as C++ leaves larger shifts undefined; 64 therefore
    // shifts by 0.
    std::int64_t operator()(const ShiftRight& e) const {
      const auto u = static_cast<std::uint64_t>(e.operand->evaluate(row));
      return static_cast<std::int64_t>(u >> (e.amount % 64));
    }
    // Bits pushed past the top are dropped, which unsigned arithmetic defines.
    std::int64_t operator()(const ShiftLeft& e) const {
      const auto u = static_cast<std::uint64_t>(e.operand->evaluate(row));
      return static_cast<std::int64_t>(u << (e.amount % 64));
    }
    std::int64_t operator()(const Eq& e) const { return e.left->evaluate(row) == e.right->evaluate(row) ? 1 : 0; }
    std::int64_t operator()(const Ne& e) const { return e.left->evaluate(row) != e.right->evaluate(row) ? 1 : 0; }
  };
  return std::visit(Eval{row}, node_);
}

// For Bool any nonzero result is true, so 4 becomes true. Types other than Bitmap and Bool come
// out as Int.
Value ComputedColumn::evaluate(const Row& row) const {
  const std::int64_t r = expression.evaluate(row);
  switch (column_type) {
    case ColumnType::Bitmap: return Value::Bitmap(r);
    case ColumnType::Bool: return Value::Bool(r != 0);
    default: return Value::Int(r);
  }
}

// The pointer leads into `columns` and goes stale when that list changes. With duplicate names the
// first one wins.
const ColumnDef* TableDef::find_column(std::string_view column) const noexcept {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

const ComputedColumn* TableDef::find_computed(std::string_view column) const noexcept {
  for (const auto& c : computed)
    if (c.name == column) return &c;
  return nullptr;
}

// A stored column takes precedence over a computed one of the same name.
std::optional<ColumnType> TableDef::column_type_of(std::string_view column) const noexcept {
  if (auto c = find_column(column)) return c->column_type;
  if (auto c = find_computed(column)) return c->column_type;
  return std::nullopt;
}

// Runs in list order and writes into the row it reads, so a computed column sees the fresh values
// of those before it, but not of those after it. A value already in the row under a computed name
// is overwritten.
void TableDef::apply_computed(Row& row) const {
  for (const auto& c : computed) {
    Value v = c.evaluate(row);
    row.insert_or_assign(c.name, std::move(v));
  }
}

// The match is exact, including case; null means no such table.
const TableDef* KitSchema::find_table(std::string_view table) const noexcept {
  for (const auto& t : tables)
    if (t.name == table) return &t;
  return nullptr;
}

}  // namespace dovizidiriz_odi
