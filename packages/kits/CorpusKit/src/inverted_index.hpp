#pragma once
// The term-frequency index: postings (term, item, frequency) and item lengths in two plain
// tables of the estate database, written over a connection of the index's own; and the import
// shards, private files that workers fill in parallel and that are merged in afterwards.
// Transactions belong to the thread that began them: while one is open, every operation of
// another thread on this index waits until it is committed or rolled back.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DovizidirizOdi/sqlite_error.hpp"
#include "DovizidirizOdi/storage.hpp"

struct sqlite3;

namespace corpus_kit {

using dovizidiriz_odi::SqliteError;
template <class T>
using SqlResult = std::expected<T, SqliteError>;
using SqlStatus = std::expected<void, SqliteError>;

struct IndexStats {
  std::uint64_t items = 0;         // rows of iix_doclens
  std::uint64_t total_length = 0;  // sum of their lengths
  std::uint64_t postings = 0;      // rows of iix_termfreqs
};

class ShardWriter {
 public:
  ShardWriter(ShardWriter&&) noexcept;
  ShardWriter& operator=(ShardWriter&&) noexcept;
  ~ShardWriter();
  void add_item(const std::string& item_id, const std::map<std::string, std::int64_t>& counts, std::int64_t length);
  // Writes every posting and length sorted in one transaction and closes the shard.
  static SqlResult<std::string> finish(ShardWriter writer);

 private:
  friend class InvertedIndexStore;
  struct Impl;
  explicit ShardWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class InvertedIndexStore {
 public:
  // The estate database file of a file-backed backend, or a private ":memory:" index.
  static SqlResult<std::unique_ptr<InvertedIndexStore>> open(dovizidiriz_odi::StorageBackend& backend);
  ~InvertedIndexStore();

  // The flag that stops ingest writes (the corpus's abandon flag; it outlives the store): once
  // it is set, `index_item`, `index_items` and `merge_shard` stop within a few thousand rows
  // with SQLITE_INTERRUPT, and the caller rolls its transaction back. `clear` is never stopped.
  void set_abandon_flag(const std::atomic<bool>* flag);

  SqlStatus begin();
  SqlStatus commit();  // a failed COMMIT is rolled back, not left open
  void rollback();
  // Hands the page cache's pages back to the allocator (none while a transaction is open). The
  // cache is sized to dirty a whole transaction's pages (up to four times the estate's budget),
  // but its pages are worth nothing once the row store commits, which empties it at the next
  // read: an ingest releases it after its index phase, so it is not held through the embedding
  // and a counts write.
  void release_cache();
  SqlStatus index_item(const std::string& item_id, const std::vector<std::string>& tokens);
  // Deletes the postings and lengths of these items in one transaction; never stopped by the
  // abandon flag (it takes back what a failed ingest wrote).
  SqlStatus remove_items(const std::vector<std::string>& item_ids);
  SqlStatus clear();
  void invalidate_cache();
  // Copies a shard into the index in one transaction (rows with equal keys replaced).
  SqlStatus merge_shard(const std::string& shard_path);
  // Creates the file exclusively, keyed like the estate; safe from any thread.
  SqlResult<ShardWriter> create_shard(const std::string& path) const;

  // Reads: counts (cached until the next write), one term's (item, frequency), one length.
  SqlResult<IndexStats> stats();
  SqlResult<std::vector<std::pair<std::string, std::int64_t>>> postings(const std::string& term);
  SqlResult<std::optional<std::int64_t>> length_of(const std::string& item_id);

 private:
  friend struct IndexAccess;
  struct Impl;
  SqlStatus merge_attached(sqlite3* db);  // merge_shard's work once the shard is attached, under its lock
  explicit InvertedIndexStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Deletes path, path-wal and path-shm; every failure is ignored.
void remove_sqlite_files(const std::string& path);

}  // namespace corpus_kit
