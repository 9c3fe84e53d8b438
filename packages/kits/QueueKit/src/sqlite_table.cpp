// The queue table on a SQLite file, declared with its column defaults. The storage kit's
// table declarations carry no DEFAULT clause (its rows are always written whole), but the
// queue's producers are other processes that insert with plain SQL and may leave `priority`
// out; without the clause such an insert would break the NOT NULL rule instead of storing 50.
// The table is declared here first, through a short-lived sibling connection of the backend; the backend's own schema application then finds it and adds the indexes.
#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "queue_internal.hpp"

namespace queue_kit::detail {

namespace {

using dovizidiriz_odi::ColumnDef;
using dovizidiriz_odi::TableDef;

// Only integer and text defaults are declared by the queue; other kinds are left out.
std::string default_clause(const ColumnDef& c) {
  if (!c.default_value) return {};
  if (auto i = c.default_value->as_int()) return fmt::format(" DEFAULT {}", *i);
  if (const std::string* t = c.default_value->as_text()) {
    std::string lit;
    for (char ch : *t) {
      if (ch == '\'') lit.push_back('\'');
      lit.push_back(ch);
    }
    return fmt::format(" DEFAULT '{}'", lit);
  }
  return {};
}

std::string create_table_with_defaults(const TableDef& t) {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (\n  ", t.name);
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) sql.append(",\n  ");
    first = false;
    sql.append(fmt::format("\"{}\" {}{}{}", c.name, dovizidiriz_odi::sql_type_name(c.column_type),
                           c.nullable ? "" : " NOT NULL", default_clause(c)));
  }
  if (!t.primary_key.empty()) {
    sql.append(",\n  PRIMARY KEY (");
    for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
      if (i) sql.append(", ");
      sql.append(fmt::format("\"{}\"", t.primary_key[i]));
    }
    sql.push_back(')');
  }
  sql.append("\n)");
  return sql;
}

QueueError failed(std::string_view what, std::string_view text) {
  return QueueError::BackendUnavailable{fmt::format("queue table: {}: {}", what, text)};
}

}  // namespace

dovizidiriz_odi::SqliteStorage* sqlite_backend(dovizidiriz_odi::StorageBackend& backend) {
  return dovizidiriz_odi::sqlite_storage(backend);
}

QueueStatus declare_sqlite_table_with_defaults(dovizidiriz_odi::StorageBackend& backend,
                                               const dovizidiriz_odi::KitSchema& schema) {
  // A private in-memory database has no other writer, and no second connection could see it.
  if (!dovizidiriz_odi::database_file(backend)) return {};
  auto db = dovizidiriz_odi::SiblingConnection::open(backend, {});
  if (!db) return std::unexpected(failed("open", db.error().text));
  for (const auto& t : schema.tables) {
    if (auto r = (*db)->exec(create_table_with_defaults(t)); !r) return std::unexpected(failed("create", r.error().text));
  }
  return {};
}

}  // namespace queue_kit::detail
