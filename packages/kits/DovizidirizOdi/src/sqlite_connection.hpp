#pragma once
// The one SQLite connection of a SqliteStorage, its prepared-statement cache, and the two
// locks every store of the backend goes through.
//
// Lock order: transaction gate, then the connection-state mutex, then the observer hub's
// mutex (the row store publishes while it holds the connection).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"
#include "platform/sync.hpp"
#include "transaction_gate.hpp"

namespace dovizidiriz_odi::sqlite_detail {

class StatementCache;

// A prepared statement on loan. Cached statements go back to the cache (reset, bindings
// cleared) when the lease ends; uncached ones are finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  sqlite3_stmt* get() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

 private:
  friend class SqliteConnection;
  Stmt(sqlite3_stmt* stmt, StatementCache* home, void* entry) : stmt_(stmt), home_(home), entry_(entry) {}
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // null: finalize on release
  void* entry_ = nullptr;           // the cache entry it came from
};

// Least-recently-used cache of prepared statements keyed by their exact text. An entry on
// loan stays in the cache but is marked in use: it is neither handed out twice nor evicted,
// so eviction never finalizes a statement somebody is stepping, and a lease costs no
// allocation once the statement is cached.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  struct Lease {
    sqlite3_stmt* stmt = nullptr;
    void* entry = nullptr;
  };
  // The cached statement for `sql`, marked in use; empty when none is free.
  Lease take(const std::string& sql);
  // Adds a freshly prepared statement, in use; false when the cache keeps none (capacity 0
  // or an entry of that text already exists), and the caller then owns it.
  bool adopt(const std::string& sql, sqlite3_stmt* stmt, Lease& lease);
  // Ends a lease: the entry becomes the most recently used one.
  void give_back(void* entry) noexcept;
  void set_capacity(std::size_t capacity) noexcept;
  std::size_t size() const noexcept { return order_.size(); }
  void clear() noexcept;

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  void trim() noexcept;

  std::size_t capacity_;
  std::list<Entry> order_;  // front: most recently used
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into Entry::sql
};

// Owns the sqlite3 handle. Not thread-safe: the connection-state mutex guards it.
class SqliteConnection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 128;

  SqliteConnection() = default;
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  SqliteConnection(SqliteConnection&& o) noexcept;
  SqliteConnection& operator=(SqliteConnection&& o) noexcept;
  ~SqliteConnection() { close(); }

  sqlite3* handle() const noexcept { return db_; }
  // Through the statement cache.
  std::expected<Stmt, SqliteError> prepare_cached(const std::string& sql);
  // Fresh statement, finalized after use.
  std::expected<Stmt, SqliteError> prepare(const std::string& sql);
  // One or more statements without results.
  SqliteStatus exec(const std::string& sql);
  void set_cache_capacity(std::size_t n) noexcept { cache_.set_capacity(n); }
  std::size_t cached_statements() const noexcept { return cache_.size(); }
  // True while no transaction is open on the connection.
  bool autocommit() const noexcept { return db_ && sqlite3_get_autocommit(db_) != 0; }
  void close() noexcept;

 private:
  sqlite3* db_ = nullptr;
  StatementCache cache_{kStatementCacheCapacity};
};

// What the connection-state mutex guards.
struct SqliteConnectionState {
  // The merge of every schema applied through this backend; absent until the first one. A merge
  // cut short by an exception holds a subset of the declared tables, each whole, and the next
  // apply of the same schema completes it.
  std::optional<KitSchema> schema;
  SqliteConnection connection;
  // A holder left by an exception inside a transaction it had begun, and its rollback failed
  // too (SQLite out of memory as well): the next holder ends that transaction first.
  bool orphaned_transaction = false;

  // The declared table of that name in the registry, if any.
  const TableDef* table(std::string_view name) const noexcept {
    return schema ? schema->find_table(name) : nullptr;
  }
};

// The gate keeps statements of other threads out of an open transaction. The thread that
// opens a transaction (with_transaction, or the row store's begin) holds it until the
// transaction ends; every statement of every store takes it too, for that one statement.
// Without it, a statement of another thread on the one shared connection would join the
// transaction and be undone by its rollback.
using detail::TransactionGate;
using detail::GateHold;

// Everything the backend and its store handles share.
// What the busy handler of a connection whose waits can be ended early reads (see
// SqliteStorage::end_busy_waits_when). Outlives the connection: declared before it.
struct BusyWait {
  std::shared_ptr<const std::atomic<bool>> flag;
  int timeout_ms = 0;
  int grace_ms = 0;  // how long a wait may still go on once the flag is set
  std::chrono::steady_clock::time_point started{};
};

struct SqliteShared {
  std::unique_ptr<BusyWait> busy_wait;
  TransactionGate gate;
  platform::PoisonableMutex<SqliteConnectionState> state;
};

// Holds the gate and the connection-state mutex for one statement or one batch, in that
// order. A poisoned mutex throws platform::PoisonError.
//
// A holder left by an exception (memory running out while a row is read or bound) does not
// poison the mutex: the connection is first put back as a statement's failure leaves it, every
// statement reset and a transaction begun under this hold rolled back, and then released. A
// poisoned connection lock would fail every later statement of the estate, its destroy
// included, for the rest of the process, although nothing the lock guards was left half-done.
// A transaction open before this hold is its opener's to end (with_transaction and the row
// store's callers roll back on the way out).
class ConnectionLock {
 public:
  explicit ConnectionLock(SqliteShared& shared);
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;
  ~ConnectionLock();

  SqliteConnectionState& operator*() { return *guard_; }
  SqliteConnectionState* operator->() { return &*guard_; }
  SqliteConnection& conn() { return guard_->connection; }

 private:
  void restore_after_throw() noexcept;

  GateHold hold_;  // declared first: released last
  platform::PoisonableMutex<SqliteConnectionState>::Guard guard_;
  int exceptions_;             // in flight when the hold began
  bool began_outside_ = true;  // no transaction was open when the hold began
};

// SQLite's error for the failed call on `db`.
inline SqliteError last_error(sqlite3* db, int rc) { return SqliteError::from(db, rc); }

// SQLite takes a busy timeout as whole milliseconds in an int: requests out of range are held
// to what it can take (NaN and negatives to no waiting).
int busy_timeout_ms(double secs);

}  // namespace dovizidiriz_odi::sqlite_detail
