#pragma once
// The SQLite (SQLCipher) storage backend: one database file, one connection shared by every
// store handle, keyed with the installation key found beside the file.
//
//   BackendConfiguration cfg;
//   cfg.backend = SqliteBackendKind{"/path/stats.sqlite", 5.0};
//   cfg.instance_id = uuid::Uuid::new_v4();
//   auto backend = SqliteStorage::make(cfg);          // Result<std::shared_ptr<SqliteStorage>>
//   (*backend)->apply_schema(schema);
//   auto rows = (*backend)->row_store();
//
// Threads: every handle may be used from any thread. While a thread is inside a transaction
// (with_transaction, or the row store's begin .. commit/rollback) statements of other
// threads on the same backend wait until it ends; the transaction's own thread keeps
// working through every store of the backend. A transaction's work must therefore stay on
// the thread that opened it: handing it to another thread that uses this backend and
// waiting for that thread never ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <memory>
#include <optional>
#include <string_view>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {

namespace sqlite_detail {
struct SqliteShared;
}
class ObserverHub;
class AeadProvider;

// Page statistics of a SQLite database.
struct StoreHealth {
  // Measures this backend does not take; always absent here.
  std::optional<double> cache_hit_ratio;
  std::optional<std::int64_t> transaction_commit_count;
  std::optional<std::int64_t> row_count;

  std::optional<std::int32_t> page_size;  // present when 1 or more
  std::optional<std::int32_t> page_count;  // present when 1 or more
  std::optional<std::int32_t> freelist_page_count;
  std::optional<std::uint32_t> wal_frame_count;  // present when page_size is
  std::int64_t size_bytes = 0;                   // page_size * page_count as answered
  std::int64_t checked_at = 0;                   // the value the caller passed
  bool schema_version_failed = false;
};

// A SQLite failure as a storage error: text holding "append-only" gives
// AppendOnlyViolation(table); else "UNIQUE" gives DuplicateKey(table, "(unique constraint)");
// anything else BackendError(text).
StorageError map_sqlite_error(const SqliteError& error, std::string_view table);

class SqliteStorage final : public StorageBackend {
 public:
  // Opens (creating when missing) the database of a SQLite configuration. Refuses any other
  // kind of configuration and a path that is a symbolic link; with mode Unset keys the file
  // with the db.key beside it when there is one.
  static Result<std::shared_ptr<SqliteStorage>> make(const BackendConfiguration& configuration);

  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // The configuration as opened: with an installation key found, key id
  // "install-whole-file", the key and mode WholeFile.
  const BackendConfiguration& configuration() const noexcept { return configuration_; }

  std::shared_ptr<RowStore> row_store() override;
  std::shared_ptr<BlobStore> blob_store() override;
  std::shared_ptr<AuditLog> audit_log() override;
  std::shared_ptr<Observer> observer() override;
  // Both do the whole application every time: internal tables, the kit's tables with their
  // append-only triggers, its indexes, and the kit's version row.
  Status apply_schema(const KitSchema& schema) override;
  Status ensure_schema(const KitSchema& schema) override;
  Result<std::int32_t> schema_version() override;
  std::int32_t kit_version(std::string_view kit_id) override;
  // BEGIN IMMEDIATE, the body, then COMMIT (ROLLBACK when the commit fails) or ROLLBACK.
  Status with_transaction(const TransactionBody& body) override;
  bool transaction_open_here() const override;

  Result<StoreHealth> database_stats(std::int64_t checked_at);

  // Statements the row store cannot express (grouping, `rowid`, `length()`, a bounded delete),
  // run on this backend's own connection with its pragmas, statement cache and locks. The text
  // is the caller's own fixed SQL; every value is bound as ?1, ?2, ... from `params` through the
  // value codec. `table` names the table whose declared column types decode the results and
  // whose name failures carry.
  //
  // read_each: one SELECT; each result row decoded like a row-store query's (a column of a
  // declared name by that type, any other by its storage class, a refused value fails the read
  // with the same error) and handed to `visit` in statement order, one at a time, so a large
  // result is never held whole. A failing `visit` ends the read with its error. The connection
  // is held for the whole read: `visit` must not use this backend.
  using RowVisitor = std::function<Status(Row&& row)>;
  Status read_each(std::string_view table, const std::string& sql, const std::vector<Value>& params,
                   const RowVisitor& visit);
  // execute: one statement without results; the number of rows it changed.
  Result<std::uint64_t> execute(std::string_view table, const std::string& sql, const std::vector<Value>& params);

  // From now on a statement that waits for a lock another connection holds gives up, answering
  // busy, once `flag` is set and it has waited `grace`, instead of waiting out the busy timeout:
  // for a connection whose owner must stop within a bounded time whatever another process holds
  // (a drain asked to stop for a destroy). The grace lets another writer's short transaction (an
  // enqueue, the other drain's claim) end, so a plain stop still writes what it owes; a wait
  // under way for longer when the flag is set ends at once. Unset, the wait is the busy timeout.
  void end_busy_waits_when(std::shared_ptr<const std::atomic<bool>> flag,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(20));

  // For white-box tests and diagnostics inside the kit.
  sqlite_detail::SqliteShared& shared() noexcept { return *shared_; }

 private:
  struct Private {};

 public:
  SqliteStorage(Private, BackendConfiguration configuration, std::shared_ptr<sqlite_detail::SqliteShared> shared);

 private:
  BackendConfiguration configuration_;
  std::shared_ptr<sqlite_detail::SqliteShared> shared_;
  std::shared_ptr<ObserverHub> observers_;
  std::shared_ptr<AeadProvider> aead_;
};

// The SQLite backend behind a handle, for kits that run statements the row store cannot
// express (`read_each`, `execute`); null for every other backend.
SqliteStorage* sqlite_storage(StorageBackend& backend) noexcept;

}  // namespace dovizidiriz_odi
