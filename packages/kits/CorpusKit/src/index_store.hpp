#pragma once
// The index's connection and the kit's own index operations, for the corpus's source units and
// the kit's tests, beside the index store itself (inverted_index.hpp).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inverted_index.hpp"
#include "DovizidirizOdi/sibling.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corpus_kit {

// `SqliteFailure { code: 14, message: "…" }`, the form failures take inside corpus messages.
std::string sqlite_debug(const SqliteError& e);

// A connection beside the backend's own (the storage kit's keyed sibling: same key, busy
// timeout and durability, never through a symbolic link) with a cache of prepared statements.
class IndexConnection {
 public:
  static SqlResult<std::unique_ptr<IndexConnection>> open(dovizidiriz_odi::StorageBackend& backend,
                                                          const dovizidiriz_odi::SiblingOptions& options);
  ~IndexConnection();
  IndexConnection(const IndexConnection&) = delete;
  IndexConnection& operator=(const IndexConnection&) = delete;

  sqlite3* db() const noexcept { return conn_->handle(); }
  // The file it is open on; ":memory:" for a private index.
  const std::string& path() const noexcept { return conn_->path(); }
  // The page-cache budget the storage kit set for it in KiB (0: SQLite's own).
  std::int64_t page_cache_kib() const noexcept { return conn_->page_cache_kib(); }
  SqlStatus exec(const std::string& sql);
  SqlResult<sqlite3_stmt*> prepare_cached(const std::string& sql);

 private:
  explicit IndexConnection(std::unique_ptr<dovizidiriz_odi::SiblingConnection> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<dovizidiriz_odi::SiblingConnection> conn_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// One item for index_items: its id and its tokens.
struct IndexItem {
  std::string item_id;
  std::vector<std::string> tokens;
};

struct IndexAccess {
  static SqlStatus index_items(InvertedIndexStore& index, std::span<const IndexItem> items);
};

// The same rows as index_item for each item in turn (an id given twice keeps its last entry),
// written in key order: deletes and lengths by item id, postings by term then item id through
// one statement, so consecutive writes land on the same B-tree pages.
inline SqlStatus index_items(InvertedIndexStore& index, std::span<const IndexItem> items) {
  return IndexAccess::index_items(index, items);
}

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

}  // namespace corpus_kit
