#include "inverted_index.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "index_store.hpp"

namespace corpus_kit {

namespace {

constexpr const char* kIndexTables =
    "CREATE TABLE IF NOT EXISTS iix_termfreqs (term TEXT NOT NULL, item_id TEXT NOT NULL, freq INTEGER NOT NULL, "
    "PRIMARY KEY (term, item_id));"
    "CREATE INDEX IF NOT EXISTS idx_iix_tf_item ON iix_termfreqs (item_id);"
    "CREATE TABLE IF NOT EXISTS iix_doclens (item_id TEXT NOT NULL PRIMARY KEY, length INTEGER NOT NULL);";

constexpr const char* kShardTables =
    "CREATE TABLE IF NOT EXISTS iix_termfreqs (term TEXT NOT NULL, item_id TEXT NOT NULL, freq INTEGER NOT NULL, "
    "PRIMARY KEY (term, item_id));"
    "CREATE TABLE IF NOT EXISTS iix_doclens (item_id TEXT NOT NULL PRIMARY KEY, length INTEGER NOT NULL);";

constexpr const char* kInsertPosting = "INSERT OR REPLACE INTO iix_termfreqs (term, item_id, freq) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertLength = "INSERT OR REPLACE INTO iix_doclens (item_id, length) VALUES (?1, ?2)";

SqliteError error_of(sqlite3* db, int rc) { return SqliteError::from(db, rc); }

SqlStatus bind_view(sqlite3* db, sqlite3_stmt* st, int i, std::string_view s) {
  const int rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  return {};
}

SqlStatus bind_text(sqlite3* db, sqlite3_stmt* st, int i, const std::string& s) { return bind_view(db, st, i, s); }

SqlStatus step_done(sqlite3* db, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(error_of(db, rc));
  return {};
}

// Resets a statement when its reader leaves, by an exception too: a statement left mid-step
// keeps a read open on the connection.
struct ResetAfter {
  sqlite3_stmt* st;
  ~ResetAfter() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// Returned by an ingest write that the abandon flag stopped.
SqliteError interrupted() { return SqliteError{SQLITE_INTERRUPT, "interrupted: the estate is being destroyed"}; }

// How many rows an ingest write goes between two looks at the abandon flag.
constexpr std::size_t kRowsPerAbandonCheck = 2048;

SqlStatus write_posting(IndexConnection& c, const std::string& term, const std::string& item, std::int64_t freq) {
  auto st = c.prepare_cached(kInsertPosting);
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_text(c.db(), *st, 1, term); !r) return r;
  if (auto r = bind_text(c.db(), *st, 2, item); !r) return r;
  sqlite3_bind_int64(*st, 3, freq);
  return step_done(c.db(), *st);
}

SqlStatus write_length(IndexConnection& c, const std::string& item, std::int64_t length) {
  auto st = c.prepare_cached(kInsertLength);
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_text(c.db(), *st, 1, item); !r) return r;
  sqlite3_bind_int64(*st, 2, length);
  return step_done(c.db(), *st);
}

}  // namespace

std::string sqlite_debug(const SqliteError& e) {
  return fmt::format("SqliteFailure {{ code: {}, message: {} }}", e.code, dovizidiriz_odi::quote_text(e.text));
}

// ---- connection ---------------------------------------------------------------------------

SqlResult<std::unique_ptr<IndexConnection>> IndexConnection::open(dovizidiriz_odi::StorageBackend& backend,
                                                                  const dovizidiriz_odi::SiblingOptions& options) {
  auto conn = dovizidiriz_odi::SiblingConnection::open(backend, options);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<IndexConnection>(new IndexConnection(std::move(*conn)));
}

IndexConnection::~IndexConnection() {
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
}

SqlStatus IndexConnection::exec(const std::string& sql) { return conn_->exec(sql); }

SqlResult<sqlite3_stmt*> IndexConnection::prepare_cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db(), sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db(), rc));
  cache_.emplace(sql, st);
  return st;
}

// ---- index ----------------------------------------------------------------------------------

struct InvertedIndexStore::Impl {
  dovizidiriz_odi::StorageBackend* backend = nullptr;  // outlives the store
  std::mutex mutex;
  std::condition_variable released;
  std::optional<std::thread::id> owner;  // thread whose transaction is open
  std::unique_ptr<IndexConnection> conn;
  std::optional<IndexStats> cached;
  std::string path;              // the estate file; empty for a private in-memory index
  std::int64_t budget_kib = 0;   // the estate's page-cache budget
  std::int64_t cache_kib = 0;    // the cache size set last
  const std::atomic<bool>* abandon = nullptr;

  bool abandoned() const { return abandon != nullptr && abandon->load(std::memory_order_relaxed); }

  // Waits while another thread owns a transaction.
  std::unique_lock<std::mutex> acquire() {
    std::unique_lock lock(mutex);
    const auto me = std::this_thread::get_id();
    released.wait(lock, [&] { return !owner || *owner == me; });
    return lock;
  }

  // Sizes the page cache to the file it writes plus `extra_bytes` about to be merged, within
  // the estate's budget and four times it (a file index only). The postings of a large index
  // land on pages all over its B-trees; a cache smaller than the pages one transaction dirties
  // spills them into the WAL mid-transaction and reads them back.
  void size_cache(std::uintmax_t extra_bytes) {
    if (path.empty()) return;
    std::error_code ec;
    const std::uintmax_t file = std::filesystem::file_size(path, ec);
    const std::int64_t want_kib =
        std::clamp(static_cast<std::int64_t>(((ec ? 0 : file) + extra_bytes) / 1024), budget_kib, 4 * budget_kib);
    if (want_kib == cache_kib) return;
    if (conn->exec(fmt::format("PRAGMA cache_size=-{}", want_kib))) cache_kib = want_kib;
  }
};

InvertedIndexStore::InvertedIndexStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InvertedIndexStore::~InvertedIndexStore() = default;

SqlResult<std::unique_ptr<InvertedIndexStore>> InvertedIndexStore::open(dovizidiriz_odi::StorageBackend& backend) {
  // The backend's sibling: its file (keyed, timed, synced and cached like the backend's own
  // connection, at least the estate's page-cache budget), or a private ":memory:" index.
  auto conn = IndexConnection::open(backend, {});
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>();
  impl->backend = &backend;
  if (dovizidiriz_odi::database_file(backend)) {
    impl->path = (*conn)->path();
    impl->budget_kib = impl->cache_kib = (*conn)->page_cache_kib();
  }
  if (auto r = (*conn)->exec(kIndexTables); !r) return std::unexpected(r.error());
  impl->conn = std::move(*conn);
  return std::unique_ptr<InvertedIndexStore>(new InvertedIndexStore(std::move(impl)));
}

void InvertedIndexStore::set_abandon_flag(const std::atomic<bool>* flag) {
  auto lock = impl_->acquire();
  impl_->abandon = flag;
}

SqlStatus InvertedIndexStore::begin() {
  auto lock = impl_->acquire();
  impl_->size_cache(0);
  if (auto r = impl_->conn->exec("BEGIN IMMEDIATE"); !r) return r;
  impl_->owner = std::this_thread::get_id();
  return {};
}

SqlStatus InvertedIndexStore::commit() {
  auto lock = impl_->acquire();
  auto r = impl_->conn->exec("COMMIT");
  if (!r && !sqlite3_get_autocommit(impl_->conn->db())) (void)impl_->conn->exec("ROLLBACK");
  impl_->owner.reset();
  lock.unlock();
  impl_->released.notify_all();
  return r;
}

void InvertedIndexStore::rollback() {
  auto lock = impl_->acquire();
  (void)impl_->conn->exec("ROLLBACK");
  impl_->cached.reset();
  impl_->owner.reset();
  lock.unlock();
  impl_->released.notify_all();
}

void InvertedIndexStore::release_cache() {
  auto lock = impl_->acquire();
  if (impl_->owner) return;  // acquire() returned: this thread's own transaction is open
  (void)sqlite3_db_release_memory(impl_->conn->db());
}

SqlStatus InvertedIndexStore::index_item(const std::string& item_id, const std::vector<std::string>& tokens) {
  auto lock = impl_->acquire();
  if (impl_->abandoned()) return std::unexpected(interrupted());
  impl_->cached.reset();
  IndexConnection& c = *impl_->conn;
  for (const char* sql : {"DELETE FROM iix_termfreqs WHERE item_id = ?1", "DELETE FROM iix_doclens WHERE item_id = ?1"}) {
    auto st = c.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = bind_text(c.db(), *st, 1, item_id); !r) return r;
    if (auto r = step_done(c.db(), *st); !r) return r;
  }
  if (tokens.empty()) return {};
  std::unordered_map<std::string_view, std::int64_t> counts;
  for (const auto& t : tokens) ++counts[t];
  for (const auto& [term, n] : counts) {
    if (auto r = write_posting(c, std::string(term), item_id, n); !r) return r;
  }
  return write_length(c, item_id, static_cast<std::int64_t>(tokens.size()));
}

SqlStatus InvertedIndexStore::remove_items(const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return {};
  auto tx = IndexTransaction::begin(*this);
  if (!tx) return std::unexpected(tx.error());
  {
    auto lock = impl_->acquire();
    impl_->cached.reset();
    IndexConnection& c = *impl_->conn;
    for (const char* sql : {"DELETE FROM iix_termfreqs WHERE item_id = ?1", "DELETE FROM iix_doclens WHERE item_id = ?1"}) {
      auto st = c.prepare_cached(sql);
      if (!st) return std::unexpected(st.error());
      for (const auto& id : item_ids) {
        if (auto r = bind_text(c.db(), *st, 1, id); !r) return r;
        if (auto r = step_done(c.db(), *st); !r) return r;
      }
    }
  }
  return tx->commit();
}

SqlStatus IndexAccess::index_items(InvertedIndexStore& index, std::span<const IndexItem> items) {
  auto lock = index.impl_->acquire();
  index.impl_->cached.reset();
  if (items.empty()) return {};
  // A large job's group is hundreds of thousands of rows: a destroy does not wait for them.
  std::size_t rows = 0;
  const auto stopped = [&] { return ++rows % kRowsPerAbandonCheck == 0 && index.impl_->abandoned(); };
  if (index.impl_->abandoned()) return std::unexpected(interrupted());
  IndexConnection& c = *index.impl_->conn;
  sqlite3* db = c.db();
  // An item written again replaces its earlier rows, so only an id's last entry counts.
  std::vector<const IndexItem*> kept;
  {
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) last[items[i].item_id] = i;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (last[items[i].item_id] == i) kept.push_back(&items[i]);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const IndexItem* a, const IndexItem* b) { return a->item_id < b->item_id; });

  for (const char* sql : {"DELETE FROM iix_termfreqs WHERE item_id = ?1", "DELETE FROM iix_doclens WHERE item_id = ?1"}) {
    auto st = c.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    for (const IndexItem* item : kept) {
      if (stopped()) return std::unexpected(interrupted());
      if (auto r = bind_text(db, *st, 1, item->item_id); !r) return r;
      if (auto r = step_done(db, *st); !r) return r;
    }
  }

  struct Posting {
    std::string_view term;
    std::string_view item;
    std::int64_t freq;
  };
  std::vector<Posting> postings;
  {
    std::unordered_map<std::string_view, std::int64_t> counts;
    for (const IndexItem* item : kept) {
      counts.clear();
      for (const auto& t : item->tokens) ++counts[t];
      for (const auto& [term, n] : counts) postings.push_back({term, item->item_id, n});
    }
  }
  std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) {
    return a.term != b.term ? a.term < b.term : a.item < b.item;
  });
  auto insert = c.prepare_cached(kInsertPosting);
  if (!insert) return std::unexpected(insert.error());
  for (const Posting& p : postings) {
    if (stopped()) return std::unexpected(interrupted());
    if (auto r = bind_view(db, *insert, 1, p.term); !r) return r;
    if (auto r = bind_view(db, *insert, 2, p.item); !r) return r;
    sqlite3_bind_int64(*insert, 3, p.freq);
    if (auto r = step_done(db, *insert); !r) return r;
  }
  auto length = c.prepare_cached(kInsertLength);
  if (!length) return std::unexpected(length.error());
  for (const IndexItem* item : kept) {
    if (item->tokens.empty()) continue;
    if (stopped()) return std::unexpected(interrupted());
    if (auto r = bind_text(db, *length, 1, item->item_id); !r) return r;
    sqlite3_bind_int64(*length, 2, static_cast<std::int64_t>(item->tokens.size()));
    if (auto r = step_done(db, *length); !r) return r;
  }
  return {};
}

SqlStatus InvertedIndexStore::clear() {
  auto lock = impl_->acquire();
  impl_->cached.reset();
  // SQLCipher forces secure delete on a keyed connection, which zeroes and writes every freed
  // page: most of a drain-filled estate's pages, twice (log and checkpoint). Clearing is the
  // destroy's step, and its file scrub rebuilds the file and truncates the log right after,
  // so no freed page outlives the destroy; the mode comes back for every later delete.
  if (auto r = impl_->conn->exec("PRAGMA secure_delete = OFF"); !r) return r;
  SqlStatus r = impl_->conn->exec("DELETE FROM iix_termfreqs; DELETE FROM iix_doclens;");
  if (auto on = impl_->conn->exec("PRAGMA secure_delete = ON"); !on && r) return on;
  return r;
}

void InvertedIndexStore::invalidate_cache() {
  auto lock = impl_->acquire();
  impl_->cached.reset();
}

SqlStatus InvertedIndexStore::merge_shard(const std::string& shard_path) {
  auto lock = impl_->acquire();
  sqlite3* db = impl_->conn->db();
  {
    std::error_code ec;
    const std::uintmax_t shard = std::filesystem::file_size(shard_path, ec);
    impl_->size_cache(ec ? 0 : 2 * shard);  // its rows land in the table and in both indexes
  }
  if (impl_->abandoned()) return std::unexpected(interrupted());
  if (auto a = dovizidiriz_odi::attach_estate(db, shard_path, "iixshard"); !a) return a;
  // Memory running out part-way (an error's text, say) must not leave the transaction open or
  // the shard attached: every later write would join the dead transaction.
  try {
    return merge_attached(db);
  } catch (...) {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!sqlite3_get_autocommit(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    (void)sqlite3_exec(db, "DETACH DATABASE iixshard", nullptr, nullptr, nullptr);
    throw;
  }
}

SqlStatus InvertedIndexStore::merge_attached(sqlite3* db) {
  SqlStatus result = impl_->conn->exec("BEGIN IMMEDIATE");
  if (result) {
    // One statement copies the whole shard: SQLite itself looks at the abandon flag as it runs.
    if (impl_->abandon) {
      sqlite3_progress_handler(
          db, 1000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
          const_cast<std::atomic<bool>*>(impl_->abandon));
    }
    result = impl_->conn->exec(
        "INSERT OR REPLACE INTO iix_termfreqs (term, item_id, freq) SELECT term, item_id, freq FROM "
        "iixshard.iix_termfreqs ORDER BY term, item_id;"
        "INSERT OR REPLACE INTO iix_doclens (item_id, length) SELECT item_id, length FROM iixshard.iix_doclens "
        "ORDER BY item_id;");
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (result) result = impl_->conn->exec("COMMIT");
    // A failed batch or COMMIT leaves the transaction open: roll it back before DETACH, or
    // the detach fails and every later write joins the dead transaction.
    if (!result && !sqlite3_get_autocommit(db)) (void)impl_->conn->exec("ROLLBACK");
  }
  (void)impl_->conn->exec("DETACH DATABASE iixshard");
  return result;
}

SqlResult<IndexStats> InvertedIndexStore::stats() {
  auto lock = impl_->acquire();
  if (impl_->cached) return *impl_->cached;
  IndexStats s;
  for (int q = 0; q < 2; ++q) {
    auto st = impl_->conn->prepare_cached(q == 0 ? "SELECT count(*), coalesce(sum(length), 0) FROM iix_doclens"
                                           : "SELECT count(*) FROM iix_termfreqs");
    if (!st) return std::unexpected(st.error());
    const int rc = sqlite3_step(*st);
    if (rc != SQLITE_ROW) {
      sqlite3_reset(*st);
      return std::unexpected(error_of(impl_->conn->db(), rc));
    }
    if (q == 0) {
      s.items = static_cast<std::uint64_t>(sqlite3_column_int64(*st, 0));
      s.total_length = static_cast<std::uint64_t>(sqlite3_column_int64(*st, 1));
    } else {
      s.postings = static_cast<std::uint64_t>(sqlite3_column_int64(*st, 0));
    }
    sqlite3_reset(*st);
  }
  impl_->cached = s;
  return s;
}

SqlResult<std::vector<std::pair<std::string, std::int64_t>>> InvertedIndexStore::postings(const std::string& term) {
  auto lock = impl_->acquire();
  auto st = impl_->conn->prepare_cached("SELECT item_id, freq FROM iix_termfreqs WHERE term = ?1 ORDER BY item_id");
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_text(impl_->conn->db(), *st, 1, term); !r) return std::unexpected(r.error());
  const ResetAfter reset{*st};  // also when a row's copy runs out of memory: no read left open
  std::vector<std::pair<std::string, std::int64_t>> out;
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(*st, 0)), sqlite3_column_int64(*st, 1));
  }
  sqlite3_reset(*st);
  sqlite3_clear_bindings(*st);
  if (rc != SQLITE_DONE) return std::unexpected(error_of(impl_->conn->db(), rc));
  return out;
}

SqlResult<std::optional<std::int64_t>> InvertedIndexStore::length_of(const std::string& item_id) {
  auto lock = impl_->acquire();
  auto st = impl_->conn->prepare_cached("SELECT length FROM iix_doclens WHERE item_id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_text(impl_->conn->db(), *st, 1, item_id); !r) return std::unexpected(r.error());
  std::optional<std::int64_t> out;
  const int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) out = sqlite3_column_int64(*st, 0);
  sqlite3_reset(*st);
  sqlite3_clear_bindings(*st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error_of(impl_->conn->db(), rc));
  return out;
}

// ---- transaction guard ----------------------------------------------------------------------

SqlResult<IndexTransaction> IndexTransaction::begin(InvertedIndexStore& index) {
  if (auto r = index.begin(); !r) return std::unexpected(r.error());
  return IndexTransaction(&index);
}

IndexTransaction::~IndexTransaction() {
  if (index_) index_->rollback();
}

SqlStatus IndexTransaction::commit() {
  InvertedIndexStore* index = std::exchange(index_, nullptr);
  return index->commit();
}

// ---- shards ---------------------------------------------------------------------------------

struct ShardWriter::Impl {
  // A posting names its item by position in `lengths`: one copy of each id, not one per term.
  struct Posting {
    std::string term;
    std::size_t item;
    std::int64_t freq;
  };
  std::string path;
  std::vector<Posting> postings;
  std::vector<std::pair<std::string, std::int64_t>> lengths;
  std::unique_ptr<IndexConnection> conn;
};

ShardWriter::ShardWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShardWriter::ShardWriter(ShardWriter&&) noexcept = default;
ShardWriter& ShardWriter::operator=(ShardWriter&&) noexcept = default;
ShardWriter::~ShardWriter() = default;

SqlResult<ShardWriter> InvertedIndexStore::create_shard(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(SqliteError{
        SQLITE_CANTOPEN,
        fmt::format("import shard exclusive-create failed at {}: {} (os error {}) (existing file = concurrent import "
                    "collision, not reused)",
                    path, std::strerror(err), err)});
  }
  ::close(fd);
  // A shard is scratch: a crash leaves a file the next import deletes, so nothing is synced.
  // Its one transaction fills pages in key order; SQLite's 2 MiB cache spilled them into the
  // journal while the transaction was still writing.
  auto conn = IndexConnection::open(
      *impl_->backend, {.file = path,
                        .scratch = true,
                        .page_cache_kib = dovizidiriz_odi::SqliteBackendKind::kDefaultKeyedPageCacheKib});
  if (!conn) return std::unexpected(conn.error());
  if (auto r = (*conn)->exec(kShardTables); !r) return std::unexpected(r.error());
  auto impl = std::make_unique<ShardWriter::Impl>();
  impl->path = path;
  impl->conn = std::move(*conn);
  return ShardWriter(std::move(impl));
}

void ShardWriter::add_item(const std::string& item_id, const std::map<std::string, std::int64_t>& counts,
                           std::int64_t length) {
  const std::size_t item = impl_->lengths.size();
  for (const auto& [term, n] : counts) impl_->postings.push_back({term, item, n});
  impl_->lengths.emplace_back(item_id, length);
}

SqlResult<std::string> ShardWriter::finish(ShardWriter writer) {
  Impl& w = *writer.impl_;
  const auto& lengths = w.lengths;
  std::sort(w.postings.begin(), w.postings.end(), [&](const Impl::Posting& a, const Impl::Posting& b) {
    if (const int c = a.term.compare(b.term); c != 0) return c < 0;
    if (const int c = lengths[a.item].first.compare(lengths[b.item].first); c != 0) return c < 0;
    return a.freq < b.freq;
  });
  IndexConnection& c = *w.conn;
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  SqlStatus st;
  if (auto insert = c.prepare_cached(kInsertPosting); !insert) {
    st = std::unexpected(insert.error());
  } else {
    for (const auto& [term, item, n] : w.postings) {
      if (st = bind_text(c.db(), *insert, 1, term); st) st = bind_text(c.db(), *insert, 2, lengths[item].first);
      if (!st) break;
      sqlite3_bind_int64(*insert, 3, n);
      if (st = step_done(c.db(), *insert); !st) break;
    }
  }
  if (st) {
    if (auto insert = c.prepare_cached(kInsertLength); !insert) {
      st = std::unexpected(insert.error());
    } else {
      std::vector<std::pair<std::string, std::int64_t>> sorted = std::move(w.lengths);
      std::sort(sorted.begin(), sorted.end());
      for (const auto& [item, len] : sorted) {
        if (st = bind_text(c.db(), *insert, 1, item); !st) break;
        sqlite3_bind_int64(*insert, 2, len);
        if (st = step_done(c.db(), *insert); !st) break;
      }
    }
  }
  if (!st) {
    (void)c.exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  if (auto r = c.exec("COMMIT"); !r) {
    (void)c.exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return w.path;
}

void remove_sqlite_files(const std::string& path) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) ::unlink(p.c_str());
}

}  // namespace corpus_kit
