// The queue table on a SQLite file, declared with its column defaults. The storage kit's
// table declarations carry no DEFAULT clause (its rows are always written whole), but the
// queue's producers are other processes that insert with plain SQL and may leave `priority`
// out; without the clause such an insert would break the NOT NULL rule instead of storing 50.
// The table is declared here first, through a short-lived connection of our own keyed like
// the backend's; the backend's own schema application then finds it and adds the indexes.
#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "DovizidirizOdi/install_key.hpp"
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

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

QueueError failed(std::string_view what, sqlite3* db) {
  return QueueError::BackendUnavailable{fmt::format("queue table: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory")};
}

}  // namespace

dovizidiriz_odi::SqliteStorage* sqlite_backend(dovizidiriz_odi::StorageBackend& backend) {
  return dynamic_cast<dovizidiriz_odi::SqliteStorage*>(&backend);
}

QueueStatus declare_sqlite_table_with_defaults(dovizidiriz_odi::StorageBackend& backend,
                                               const dovizidiriz_odi::KitSchema& schema) {
  auto* sqlite = sqlite_backend(backend);
  if (!sqlite) return {};
  const auto& config = sqlite->configuration();
  const auto* kind = std::get_if<dovizidiriz_odi::SqliteBackendKind>(&config.backend);
  // A private in-memory database has no other writer, and no second connection could see it.
  if (!kind || kind->path.empty() || kind->path == ":memory:" || kind->path.starts_with("file:")) return {};

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(kind->path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) return std::unexpected(failed("open", raw));
  const auto& enc = config.encryption;
  if (enc.mode == dovizidiriz_odi::EncryptionMode::WholeFile && enc.key) {
    const std::string pragma = dovizidiriz_odi::raw_key_pragma(*enc.key);
    if (sqlite3_exec(db.get(), pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failed("key", db.get()));
    }
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(kind->busy_timeout_secs * 1000.0));
  for (const auto& t : schema.tables) {
    const std::string sql = create_table_with_defaults(t);
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failed("create", db.get()));
    }
  }
  return {};
}

}  // namespace queue_kit::detail
