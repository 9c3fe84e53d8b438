#include "sqlite_connection.hpp"

#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include "DovizidirizOdi/sqlite.hpp"

namespace dovizidiriz_odi {

namespace {
StorageError by_text(const SqliteError& error, std::string_view table) {
  const std::string& text = error.text;
  // The append-only triggers abort with a text naming the rule; test it before UNIQUE so a
  // message holding both words still reports the rule that was broken.
  if (text.find("append-only") != std::string::npos) {
    return StorageError::AppendOnlyViolation{std::string(table)};
  }
  if (text.find("UNIQUE") != std::string::npos) {
    return StorageError::DuplicateKey{std::string(table), "(unique constraint)"};
  }
  return StorageError::backend(text);
}
}  // namespace

StorageError map_sqlite_error(const SqliteError& error, std::string_view table) {
  return by_text(error, table).with_sqlite_code(error.code);
}

namespace sqlite_detail {

// ---- Stmt ------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      home_(std::exchange(o.home_, nullptr)),
      entry_(std::exchange(o.entry_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    home_ = std::exchange(o.home_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() noexcept {
  if (!stmt_) return;
  if (home_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->give_back(entry_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
  entry_ = nullptr;
}

// ---- StatementCache ----------------------------------------------------------------------

StatementCache::Lease StatementCache::take(const std::string& sql) {
  auto it = index_.find(std::string_view(sql));
  if (it == index_.end() || it->second->in_use) return {};
  it->second->in_use = true;
  return Lease{it->second->stmt, &*it->second};
}

bool StatementCache::adopt(const std::string& sql, sqlite3_stmt* stmt, Lease& lease) {
  if (capacity_ == 0 || index_.contains(std::string_view(sql))) return false;
  order_.push_front(Entry{sql, stmt, true});
  try {
    index_.emplace(std::string_view(order_.front().sql), order_.begin());
  } catch (...) {
    order_.pop_front();  // no entry the index does not know: the caller still owns `stmt`
    throw;
  }
  lease = Lease{stmt, &order_.front()};
  trim();
  return true;
}

void StatementCache::give_back(void* entry) noexcept {
  auto* e = static_cast<Entry*>(entry);
  e->in_use = false;
  auto it = index_.find(std::string_view(e->sql));
  if (it != index_.end() && it->second != order_.begin()) order_.splice(order_.begin(), order_, it->second);
  trim();
}

void StatementCache::set_capacity(std::size_t capacity) noexcept {
  capacity_ = capacity;
  trim();
}

void StatementCache::trim() noexcept {
  // Evicts the least recently used entries that are not on loan.
  auto it = order_.end();
  while (order_.size() > capacity_ && it != order_.begin()) {
    --it;
    if (it->in_use) continue;
    index_.erase(std::string_view(it->sql));
    sqlite3_finalize(it->stmt);
    it = order_.erase(it);
  }
}

void StatementCache::clear() noexcept {
  for (auto& e : order_) sqlite3_finalize(e.stmt);
  order_.clear();
  index_.clear();
}

// ---- SqliteConnection ---------------------------------------------------------------------

SqliteConnection::SqliteConnection(SqliteConnection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {
  // Statements belong to their connection; a moved-from connection keeps none.
  o.cache_.clear();
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
  if (this != &o) {
    close();
    o.cache_.clear();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

void SqliteConnection::close() noexcept {
  cache_.clear();
  if (db_) {
    // sqlite3_close_v2 defers the close until stray statements are gone instead of failing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::expected<Stmt, SqliteError> SqliteConnection::prepare_cached(const std::string& sql) {
  if (auto lease = cache_.take(sql); lease.stmt) return Stmt(lease.stmt, &cache_, lease.entry);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db_, rc));
  }
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  StatementCache::Lease lease;
  bool adopted = false;
  try {
    adopted = cache_.adopt(sql, stmt, lease);
  } catch (...) {
    sqlite3_finalize(stmt);  // the cache stayed as it was (see adopt)
    throw;
  }
  if (adopted) return Stmt(lease.stmt, &cache_, lease.entry);
  // The same text is already on loan (or nothing is cached): this copy lives for one use.
  return Stmt(stmt, nullptr, nullptr);
}

std::expected<Stmt, SqliteError> SqliteConnection::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db_, rc));
  }
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return Stmt(stmt, nullptr, nullptr);
}

SqliteStatus SqliteConnection::exec(const std::string& sql) { return sqlite_exec(db_, sql); }

namespace {
// Resets every statement of `db` that is part-way through its rows, and rolls back an open
// transaction. True when the connection is outside any transaction afterwards.
bool end_unfinished(sqlite3* db) noexcept {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
  if (sqlite3_get_autocommit(db) == 0) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db) != 0;
}
}  // namespace

ConnectionLock::ConnectionLock(SqliteShared& shared)
    : hold_(shared.gate), guard_(shared.state.lock()), exceptions_(std::uncaught_exceptions()) {
  sqlite3* db = guard_->connection.handle();
  if (guard_->orphaned_transaction && db) {
    guard_->orphaned_transaction = !end_unfinished(db);
    if (guard_->orphaned_transaction) {
      // Still out of memory: a statement now would join the orphaned transaction and be undone
      // with it, so it fails as its holder did, leaving the lock usable.
      guard_.release_restored();
      throw std::bad_alloc();
    }
  }
  began_outside_ = guard_->connection.autocommit();
}

ConnectionLock::~ConnectionLock() {
  if (std::uncaught_exceptions() <= exceptions_) return;
  restore_after_throw();
  guard_.release_restored();
}

void ConnectionLock::restore_after_throw() noexcept {
  sqlite3* db = guard_->connection.handle();
  if (!db) return;
  if (began_outside_) {
    // Begun under this hold: nobody else would end it, and the next statement of any thread
    // would join it.
    if (!end_unfinished(db)) guard_->orphaned_transaction = true;
    return;
  }
  // Inside a caller's transaction, which its opener rolls back: only the statements stop.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
}

int busy_timeout_ms(double secs) {
  if (!(secs > 0)) return 0;
  const double ms = std::floor(secs * 1000.0);
  if (ms >= 2147483647.0) return 2147483647;
  return static_cast<int>(ms);
}

}  // namespace sqlite_detail
}  // namespace dovizidiriz_odi
