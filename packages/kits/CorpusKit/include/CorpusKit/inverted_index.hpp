#pragma once
// The term-frequency index: postings (term, item, frequency) and item lengths in two plain
// tables of the estate database, written over a SQLite connection of the index's own so the
// ingest can write many postings in explicit transactions; and the import shards, private
// database files that workers fill in parallel and that are merged in afterwards.
//
// Transactions belong to the thread that began them: while one is open, every operation of
// another thread on this index waits until it is committed or rolled back, so the two drain
// threads of a corpus never write into each other's transaction.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "DovizidirizOdi/sqlite_error.hpp"
#include "DovizidirizOdi/storage.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corpus_kit {

using dovizidiriz_odi::SqliteError;
template <class T>
using SqlResult = std::expected<T, SqliteError>;
using SqlStatus = std::expected<void, SqliteError>;

// `SqliteFailure { code: 14, message: "…" }`, the form failures take inside corpus messages.
std::string sqlite_debug(const SqliteError& e);

// A SQLite connection with its cache of prepared statements; closed on destruction.
class IndexConnection {
 public:
  // Read-write, created when missing, URI names, no SQLite mutex (the owner serialises),
  // keyed with the db.key beside `path` (none for ":memory:").
  static SqlResult<std::unique_ptr<IndexConnection>> open(const std::string& path);
  ~IndexConnection();
  IndexConnection(const IndexConnection&) = delete;
  IndexConnection& operator=(const IndexConnection&) = delete;

  sqlite3* db() const noexcept { return db_; }
  SqlStatus exec(const std::string& sql);
  SqlResult<sqlite3_stmt*> prepare_cached(const std::string& sql);

 private:
  explicit IndexConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

struct IndexStats {
  std::uint64_t items = 0;         // rows of iix_doclens
  std::uint64_t total_length = 0;  // sum of their lengths
  std::uint64_t postings = 0;      // rows of iix_termfreqs
};

class ShardWriter {
 public:
  void add_item(const std::string& item_id, const std::map<std::string, std::int64_t>& counts, std::int64_t length);
  // Writes every posting and length sorted in one transaction and closes the shard.
  static SqlResult<std::string> finish(ShardWriter writer);
  const std::string& path() const noexcept { return path_; }

 private:
  friend class InvertedIndexStore;
  std::string path_;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> postings_;
  std::vector<std::pair<std::string, std::int64_t>> lengths_;
  std::unique_ptr<IndexConnection> conn_;
};

// One item for InvertedIndexStore::index_items: its id and its tokens.
struct IndexItem {
  std::string item_id;
  std::vector<std::string> tokens;
};

class InvertedIndexStore {
 public:
  // The estate database file of a SQLite backend (busy timeout from its configuration), or a
  // private ":memory:" index for any other backend.
  static SqlResult<std::unique_ptr<InvertedIndexStore>> open(dovizidiriz_odi::StorageBackend& backend);

  SqlStatus begin();
  // A failed COMMIT is rolled back: a transaction left open would swallow later writes.
  SqlStatus commit();
  void rollback();
  SqlStatus index_item(const std::string& item_id, const std::vector<std::string>& tokens);
  // The same rows as index_item for each item in turn (an id given twice keeps its last
  // entry), written in key order: deletes and lengths by item id, postings by term then item
  // id through one statement, so consecutive writes land on the same B-tree pages.
  SqlStatus index_items(std::span<const IndexItem> items);
  SqlStatus clear();
  void invalidate_cache();
  // Copies a shard into the index in one transaction (rows with equal keys replaced).
  SqlStatus merge_shard(const std::string& shard_path);
  static SqlResult<ShardWriter> create_shard(const std::string& path);

  // Item count, summed lengths and posting count, cached until the next write.
  SqlResult<IndexStats> stats();
  // The postings of one term as (item id, frequency), for tests and readers.
  SqlResult<std::vector<std::pair<std::string, std::int64_t>>> postings(const std::string& term);
  SqlResult<std::optional<std::int64_t>> length_of(const std::string& item_id);

 private:
  explicit InvertedIndexStore(std::unique_ptr<IndexConnection> conn) : conn_(std::move(conn)) {}
  // Sizes the page cache to the file it writes plus `extra_bytes` about to be merged, within
  // the estate's budget and four times it (a file index only).
  void size_cache(std::uintmax_t extra_bytes);
  // Waits while another thread owns a transaction.
  std::unique_lock<std::mutex> acquire();

  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::thread::id> owner_;  // thread whose transaction is open
  std::unique_ptr<IndexConnection> conn_;
  std::optional<IndexStats> cached_;
  std::string path_;              // the estate file; empty for a private in-memory index
  std::int64_t budget_kib_ = 0;   // the estate's page-cache budget
  std::int64_t cache_kib_ = 0;    // the cache size set last
};

// A transaction on the index that rolls back unless committed.
class IndexTransaction {
 public:
  static SqlResult<IndexTransaction> begin(InvertedIndexStore& index);
  IndexTransaction(IndexTransaction&& o) noexcept : index_(std::exchange(o.index_, nullptr)) {}
  IndexTransaction& operator=(IndexTransaction&&) = delete;
  ~IndexTransaction();
  SqlStatus commit();

 private:
  explicit IndexTransaction(InvertedIndexStore* index) : index_(index) {}
  InvertedIndexStore* index_;
};

// Deletes path, path-wal and path-shm; every failure is ignored.
void remove_sqlite_files(const std::string& path);

}  // namespace corpus_kit
