#pragma once
// Kit schemas: the declaration records a kit hands to its backend, the expressions of
// computed columns, and the identifier rule for every name placed into SQL text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {

// Succeeds when `name` matches [A-Za-z_][A-Za-z0-9_]* (ASCII only); else InvalidIdentifier
// carrying the whole text.
Status validate_identifier(std::string_view name);
bool is_valid_identifier(std::string_view name) noexcept;

// Marks the column holding a row's creation or tombstone stamp. The storage kit only copies it.
enum class HlcRole : std::uint8_t { Unset = 0, Created = 1, Tombstoned = 2 };

struct ColumnDef {
  std::string name;
  // Never applied by either backend; a kit that wants the value written writes it.
  std::optional<Value> default_value;
  bool nullable = false;
  HlcRole hlc_role = HlcRole::Unset;
  ColumnType column_type = ColumnType::Text;

  static ColumnDef of(std::string name, ColumnType type, bool nullable = false) {
    ColumnDef c;
    c.name = std::move(name);
    c.column_type = type;
    c.nullable = nullable;
    return c;
  }
  ColumnDef with_default(Value v) && {
    default_value = std::move(v);
    return std::move(*this);
  }
  ColumnDef with_default(Value v) const& {
    ColumnDef c = *this;
    c.default_value = std::move(v);
    return c;
  }
  ColumnDef with_hlc_role(HlcRole role) && {
    hlc_role = role;
    return std::move(*this);
  }
};

// An integer expression over the columns of one row; every node renders in its own
// parentheses so the SQL needs no precedence rules.
class ComputedExpr {
 public:
  using Ptr = std::shared_ptr<const ComputedExpr>;
  struct Column { std::string name; };
  struct Literal { std::int64_t value; };
  struct And { Ptr left, right; };
  struct Or { Ptr left, right; };
  struct Xor { Ptr left, right; };
  struct ShiftRight { Ptr operand; std::uint8_t amount; };
  struct ShiftLeft { Ptr operand; std::uint8_t amount; };
  struct Eq { Ptr left, right; };
  struct Ne { Ptr left, right; };
  using Node = std::variant<Column, Literal, And, Or, Xor, ShiftRight, ShiftLeft, Eq, Ne>;

  static ComputedExpr column(std::string name) { return ComputedExpr(Column{std::move(name)}); }
  static ComputedExpr literal(std::int64_t v) { return ComputedExpr(Literal{v}); }
  static ComputedExpr and_(ComputedExpr l, ComputedExpr r) { return ComputedExpr(And{box(std::move(l)), box(std::move(r))}); }
  static ComputedExpr or_(ComputedExpr l, ComputedExpr r) { return ComputedExpr(Or{box(std::move(l)), box(std::move(r))}); }
  static ComputedExpr xor_(ComputedExpr l, ComputedExpr r) { return ComputedExpr(Xor{box(std::move(l)), box(std::move(r))}); }
  static ComputedExpr shift_right(ComputedExpr e, std::uint8_t n) { return ComputedExpr(ShiftRight{box(std::move(e)), n}); }
  static ComputedExpr shift_left(ComputedExpr e, std::uint8_t n) { return ComputedExpr(ShiftLeft{box(std::move(e)), n}); }
  static ComputedExpr eq(ComputedExpr l, ComputedExpr r) { return ComputedExpr(Eq{box(std::move(l)), box(std::move(r))}); }
  static ComputedExpr ne(ComputedExpr l, ComputedExpr r) { return ComputedExpr(Ne{box(std::move(l)), box(std::move(r))}); }

  const Node& node() const noexcept { return node_; }

  // The SQL text that stands inside GENERATED ALWAYS AS (...) STORED.
  std::string to_sql() const;
  // The in-memory evaluation: Int/Bitmap give their integer, Bool 1/0, Hlc its packed
  // integer; absent columns and other kinds give 0. Shifts are logical, amount mod 64.
  std::int64_t evaluate(const Row& row) const;

 private:
  explicit ComputedExpr(Node n) : node_(std::move(n)) {}
  static Ptr box(ComputedExpr e) { return std::make_shared<const ComputedExpr>(std::move(e)); }
  Node node_;
};

struct ComputedColumn {
  std::string name;
  ComputedExpr expression;
  // Decides the kind of the stored result: Bitmap, Bool (non-zero), else Int.
  ColumnType column_type = ColumnType::Int;

  // The value `evaluate` stores for this column over `row`.
  Value evaluate(const Row& row) const;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  // A single column holding a Uuid gives a written row its identity.
  std::vector<std::string> primary_key;
  std::vector<std::vector<std::string>> unique;
  std::vector<ComputedColumn> computed;
  bool append_only = false;
  bool reserved_flag = false;

  TableDef with_unique(std::vector<std::vector<std::string>> groups) && {
    unique = std::move(groups);
    return std::move(*this);
  }
  // The declared column (plain or computed) of that name, if any.
  const ColumnDef* find_column(std::string_view column) const noexcept;
  const ComputedColumn* find_computed(std::string_view column) const noexcept;
  // Declared type of a plain or computed column.
  std::optional<ColumnType> column_type_of(std::string_view column) const noexcept;
  // Evaluates every computed column over `row` in declaration order, storing each result
  // under its name (later columns see earlier results).
  void apply_computed(Row& row) const;
};

struct IndexDef {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;

  // Always non-unique; a kit sets `unique` on the result when it wants one.
  static IndexDef make(std::string_view name, std::string_view table, std::vector<std::string> columns) {
    return IndexDef{std::string(name), std::string(table), std::move(columns), false};
  }
};

struct MigrationStep {
  struct CreateTable { TableDef table; };
  struct DropTable { std::string table; };
  struct AddColumn { std::string table; ColumnDef column; };
  struct DropColumn { std::string table; std::string column; };
  struct CreateIndex { IndexDef index; };
  struct DropIndex { std::string index; };
  // First text for SQLite, second for a PostgreSQL backend.
  struct RawSql { std::optional<std::string> sqlite; std::optional<std::string> postgres; };
  using Node = std::variant<CreateTable, DropTable, AddColumn, DropColumn, CreateIndex, DropIndex, RawSql>;

  Node step;
};

struct Migration {
  std::vector<MigrationStep> steps;
  std::int32_t from_version = 0;
  std::int32_t to_version = 0;
};

struct KitSchema {
  std::string kit_id;
  std::vector<TableDef> tables;
  std::vector<IndexDef> indexes;
  std::vector<Migration> migrations;
  std::int32_t version = 0;

  KitSchema with_indexes(std::vector<IndexDef> list) && {
    indexes = std::move(list);
    return std::move(*this);
  }
  KitSchema with_migrations(std::vector<Migration> list) && {
    migrations = std::move(list);
    return std::move(*this);
  }
  const TableDef* find_table(std::string_view table) const noexcept;
};

// The SQL type a column type is declared with: TEXT, INTEGER, REAL or BLOB.
std::string_view sql_type_name(ColumnType t) noexcept;

}  // namespace dovizidiriz_odi
