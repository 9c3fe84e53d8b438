#pragma once
// A failure reported by the SQLite library itself, before it becomes a StorageError.
#include <expected>
#include <string>

struct sqlite3;

namespace dovizidiriz_odi {

struct SqliteError {
  int code = 1;      // SQLite's (extended) result code
  std::string text;  // the display text

  // The connection's current error message for `rc` (or SQLite's text for the code). An I/O error
  // that the file layer met for want of memory (ENOMEM) gets the code SQLITE_IOERR_NOMEM.
  static SqliteError from(sqlite3* db, int rc);
  // A lock held by another connection (SQLITE_BUSY or SQLITE_LOCKED, extended codes included):
  // the same statement may succeed once that lock is gone.
  bool busy() const noexcept { return is_busy_code(code); }
  static bool is_busy_code(int code) noexcept;
  // A failure that says nothing of the statement's input: busy, or SQLite out of memory
  // (SQLITE_NOMEM), which another holder of the memory may have caused. Worth trying again later.
  bool transient() const noexcept { return is_transient_code(code); }
  static bool is_transient_code(int code) noexcept;
  // SQLite ran out of memory (SQLITE_NOMEM, or an I/O error that memory caused).
  bool out_of_memory() const noexcept { return is_memory_code(code); }
  static bool is_memory_code(int code) noexcept;
};

using SqliteStatus = std::expected<void, SqliteError>;

// Runs one or more statements without results (sqlite3_exec).
SqliteStatus sqlite_exec(sqlite3* db, const std::string& sql);

}  // namespace dovizidiriz_odi
