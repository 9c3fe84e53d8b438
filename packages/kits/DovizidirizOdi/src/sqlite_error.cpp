#include "DovizidirizOdi/sqlite_error.hpp"

#include <sqlite3.h>

#include <cerrno>

namespace dovizidiriz_odi {

namespace {
// An I/O error whose cause was memory (a buffer or a mapping the file layer could not get, as
// under an address-space limit) is memory running out, not the disk: it keeps its text.
int with_memory_cause(sqlite3* db, int rc) {
  if (db && (rc & 0xff) == SQLITE_IOERR &&
      (sqlite3_extended_errcode(db) == SQLITE_IOERR_NOMEM || sqlite3_system_errno(db) == ENOMEM)) {
    return SQLITE_IOERR_NOMEM;
  }
  return rc;
}
}  // namespace

SqliteError SqliteError::from(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return SqliteError{with_memory_cause(db, rc), msg ? msg : sqlite3_errstr(rc)};
}

bool SqliteError::is_busy_code(int code) noexcept {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool SqliteError::is_transient_code(int code) noexcept { return is_busy_code(code) || is_memory_code(code); }

bool SqliteError::is_memory_code(int code) noexcept {
  return (code & 0xff) == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM;
}

SqliteStatus sqlite_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  SqliteError e{with_memory_cause(db, rc), err ? err : sqlite3_errstr(rc)};
  sqlite3_free(err);
  return std::unexpected(std::move(e));
}

}  // namespace dovizidiriz_odi
