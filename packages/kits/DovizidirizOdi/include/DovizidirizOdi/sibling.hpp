#pragma once
// A connection of a kit's own on the file a storage backend keeps its rows in, for work that
// must not queue behind the backend's shared connection: the corpus's inverted index and its
// import shards, the queue's column defaults, destroy's scrub. It is keyed, timed and cached
// like the backend's own connection and never follows a symbolic link.
//
//   if (backend.database_file()) {
//     auto conn = SiblingConnection::open(backend, {});
//     (*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
//   }
//
// A backend without a file (in memory, ":memory:", a "file:" URI) has no file to share: its
// sibling is a private in-memory database that nothing else sees.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"
#include "DovizidirizOdi/storage.hpp"

struct sqlite3;

namespace dovizidiriz_odi {

// The database file of a SQLite backend opened on one; none for the in-memory backend, an
// empty path, ":memory:", a "file:" URI and a path that names no file ("dir/", ".", "..").
std::optional<std::filesystem::path> database_file(StorageBackend& backend);

// True for SQLite backends, whose rollback takes back every write of the row store's
// begin .. rollback; the in-memory backend's row store keeps the rows written before it.
bool rollback_discards_rows(StorageBackend& backend);

// A step of destroy that failed: its text, and whether another try may pass.
struct DestroyStepFailure {
  std::string text;
  bool worth_another_try = false;
};

// SQLite's result code of a failure that may pass when the step is tried again a moment later:
// memory running out (SQLITE_NOMEM, or an I/O error it caused), which passes once other work
// gives memory back, and any I/O error, since under an address-space limit SQLite, the cipher
// and the file layer report memory running out as an I/O error as often as SQLITE_NOMEM.
bool worth_another_try(int sqlite_code) noexcept;

// Runs `attempt` (one whole try of a destroy step; trying it again must be safe), and again
// after pauses of 0.25, 0.5, 1, 2 and 4 s, about 8 s in all, while it fails in a way worth
// another try; the free heap goes back to the system before each pause. The first failure tried
// again is told in one stderr line, "destroy: the <what> of <where> failed (<failure>); trying
// it again<how>". Nothing once a try passed, else the last failure.
std::optional<DestroyStepFailure> try_destroy_step(std::string_view what, std::string_view where, std::string_view how,
                                                   const std::function<std::optional<DestroyStepFailure>()>& attempt);

// A truncating checkpoint on the backend's own connection: every page of the write-ahead log
// it writes moves into the database and the log is emptied, whatever file now has the log's
// name (a connection keeps the log it opened). An error naming the file when the checkpoint
// fails or a reader kept it from completing; nothing to do for a backend without a file.
std::expected<void, std::string> truncate_wal(StorageBackend& backend);

// Destroy's scrub of a database file whose kits have deleted their rows: runs `blank` (the caller's fixed SQL clearing a column of `table`) when the table exists,
// rebuilds the file so that freed pages and the free space of live pages forget what they
// held, and truncates the WAL. A reader that still holds WAL pages after 8 s fails the scrub,
// naming the file, rather than let it claim a clean wipe. Keyed with the key beside the file.
// A scrub that fails for memory or an I/O error is tried again from its start on a fresh
// connection, five times over about 8 s, with one stderr line, before its failure is returned.
std::expected<void, std::string> scrub_database_file(const std::filesystem::path& file, const std::string& table,
                                                     const std::string& blank);

// Takes and gives back the write lock of a database file on a connection of its own (keyed,
// never through a link, waiting up to 5 s for a writer to finish): an error naming the file when
// another connection keeps it locked, before a caller starts a change that must write it. Tried
// again for memory or an I/O error like the scrub.
std::expected<void, std::string> check_write_lock(const std::filesystem::path& file);

// Keeps the shared-memory index of a WAL database file mapped in this process while it lives,
// through an idle keyed connection of its own (never through a link, holding no lock). SQLite
// maps that index once per file for all of a process's connections, and unmaps it when the last
// of them closes: a destroy holds it from before the estate's own connections close, so that
// its scrub's fresh connections need no new mapping, which an address space that the process's
// mappings fill would refuse. `held()` is false when the file could not be opened or read.
class WalIndexHold {
 public:
  WalIndexHold() = default;
  explicit WalIndexHold(const std::filesystem::path& file);
  ~WalIndexHold();
  WalIndexHold(WalIndexHold&& other) noexcept;
  WalIndexHold& operator=(WalIndexHold&& other) noexcept;
  WalIndexHold(const WalIndexHold&) = delete;
  WalIndexHold& operator=(const WalIndexHold&) = delete;

  bool held() const noexcept { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

struct SiblingOptions {
  // A scratch file beside the database (an import shard), keyed like it. The caller creates it
  // first (exclusively); the connection never creates a file.
  std::optional<std::filesystem::path> file;
  // Scratch: nothing synced (a crash loses the file, which the next run deletes) and SQLite's
  // own page cache. Otherwise synchronous=NORMAL and the backend's keyed page-cache budget.
  bool scratch = false;
  // The page-cache budget in KiB instead of the default above (never below SQLite's 2000 KiB).
  std::optional<std::int64_t> page_cache_kib;
};

class SiblingConnection {
 public:
  static std::expected<std::unique_ptr<SiblingConnection>, SqliteError> open(StorageBackend& backend, const SiblingOptions& options);
  ~SiblingConnection();
  SiblingConnection(const SiblingConnection&) = delete;
  SiblingConnection& operator=(const SiblingConnection&) = delete;

  sqlite3* handle() const noexcept { return db_; }
  // The file it is open on; ":memory:" for a private database.
  const std::string& path() const noexcept { return path_; }
  // The page-cache budget it set in KiB; 0 where SQLite's own cache was left.
  std::int64_t page_cache_kib() const noexcept { return cache_kib_; }
  // One or more statements without results.
  SqliteStatus exec(const std::string& sql);

 private:
  SiblingConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_ = nullptr;
  std::string path_;
  std::int64_t cache_kib_ = 0;
};

}  // namespace dovizidiriz_odi
