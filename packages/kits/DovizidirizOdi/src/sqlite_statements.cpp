// Fixed statements of a caller on the backend's own connection: SqliteStorage::read_each and
// SqliteStorage::execute.
#include "DovizidirizOdi/sqlite.hpp"
#include "sqlite_codec.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_stores.hpp"

namespace dovizidiriz_odi {

using sqlite_detail::ConnectionLock;

namespace {

// Binds params by position on a statement from the connection's cache. The lock comes in by
// reference, so a caller must already hold the connection and keep holding it while it uses the
// statement.
Result<sqlite_detail::Stmt> prepared(ConnectionLock& lock, std::string_view table, const std::string& sql,
                                     const std::vector<Value>& params) {
  auto stmt = lock.conn().prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] is bound at index 1 and params[2] at index 3.
    const int rc = bind_value(stmt->get(), static_cast<int>(i) + 1, params[i]);
    if (rc != SQLITE_OK) {
      return std::unexpected(map_sqlite_error(sqlite_detail::last_error(lock.conn().handle(), rc), table));
    }
  }
  return std::move(*stmt);
}

}  // namespace

Status SqliteStorage::read_each(std::string_view table, const std::string& sql, const std::vector<Value>& params,
                                const RowVisitor& visit) {
  // The lock is declared before the statement and so destroyed after it: the statement is let go
  // while the connection is still held.
  ConnectionLock lock(*shared_);
  auto stmt = prepared(lock, table, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::uint64_t skipped = 0;
  return sqlite_detail::stream_rows(*lock, stmt->get(), table, configuration_.encryption, *aead_,
                                    sqlite_detail::SkipMode::None, skipped, visit);
}

Result<std::uint64_t> SqliteStorage::execute(std::string_view table, const std::string& sql,
                                             const std::vector<Value>& params) {
  ConnectionLock lock(*shared_);
  auto stmt = prepared(lock, table, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  sqlite3* db = lock.conn().handle();
  int rc;
  // Rows the statement hands back, as with a RETURNING clause, are stepped over and dropped; only
  // SQLITE_DONE counts as success.
  do {
    rc = sqlite3_step(stmt->get());
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) return std::unexpected(map_sqlite_error(sqlite_detail::last_error(db, rc), table));
  // Read under the lock, before another user of the shared connection can change the count.
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

}  // namespace dovizidiriz_odi
