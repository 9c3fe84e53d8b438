#include "CorpusKit/inverted_index.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"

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

SqlResult<std::unique_ptr<IndexConnection>> IndexConnection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = db ? error_of(db, rc) : SqliteError{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<IndexConnection> conn(new IndexConnection(db));
  if (path != ":memory:" && !path.empty()) {
    if (auto k = dovizidiriz_odi::open_keyed_connection(db, path); !k) return std::unexpected(k.error());
  }
  return conn;
}

IndexConnection::~IndexConnection() {
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

SqlStatus IndexConnection::exec(const std::string& sql) { return dovizidiriz_odi::sqlite_exec(db_, sql); }

SqlResult<sqlite3_stmt*> IndexConnection::prepare_cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  cache_.emplace(sql, st);
  return st;
}

// ---- index ----------------------------------------------------------------------------------

SqlResult<std::unique_ptr<InvertedIndexStore>> InvertedIndexStore::open(dovizidiriz_odi::StorageBackend& backend) {
  std::string path = ":memory:";
  double busy_secs = -1;
  std::int64_t cache_kib = dovizidiriz_odi::SqliteBackendKind::kMinPageCacheKib;
  if (auto* sqlite = dynamic_cast<dovizidiriz_odi::SqliteStorage*>(&backend.as_backend())) {
    if (auto* kind = std::get_if<dovizidiriz_odi::SqliteBackendKind>(&sqlite->configuration().backend)) {
      path = kind->path;
      busy_secs = kind->busy_timeout_secs;
      cache_kib = std::max(kind->keyed_page_cache_kib, cache_kib);
    }
  }
  auto conn = IndexConnection::open(path);
  if (!conn) return std::unexpected(conn.error());
  if (busy_secs >= 0) {
    const double ms = std::clamp(std::floor(busy_secs * 1000.0), 0.0, 4294967295.0);
    // sqlite3_busy_timeout takes an int: hold it to INT_MAX.
    sqlite3_busy_timeout((*conn)->db(), static_cast<int>(std::min(ms, 2147483647.0)));
  }
  // The storage kit's durability on the same file: WAL with NORMAL sync, no fsync per commit.
  if (auto r = (*conn)->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  // At least the estate's page-cache budget, as the storage kit gives its own connection: with
  // SQLite's 2 MiB a batch's postings outgrew the cache, which spilled dirty pages into the
  // WAL mid-transaction and decrypted again every page read back.
  if (auto r = (*conn)->exec(fmt::format("PRAGMA cache_size=-{}", cache_kib)); !r) return std::unexpected(r.error());
  if (auto r = (*conn)->exec(kIndexTables); !r) return std::unexpected(r.error());
  std::unique_ptr<InvertedIndexStore> store(new InvertedIndexStore(std::move(*conn)));
  if (path != ":memory:") store->path_ = path;
  store->budget_kib_ = cache_kib;
  store->cache_kib_ = cache_kib;
  return store;
}

void InvertedIndexStore::size_cache(std::uintmax_t extra_bytes) {
  if (path_.empty()) return;
  // The postings of a large index land on pages all over its B-trees; a cache smaller than the
  // pages one transaction dirties spills them into the WAL mid-transaction and reads them back.
  // Up to four budgets, so the index grows its cache with the estate but within a fixed bound.
  std::error_code ec;
  const std::uintmax_t file = std::filesystem::file_size(path_, ec);
  const std::int64_t want_kib =
      std::clamp(static_cast<std::int64_t>(((ec ? 0 : file) + extra_bytes) / 1024), budget_kib_, 4 * budget_kib_);
  if (want_kib == cache_kib_) return;
  if (conn_->exec(fmt::format("PRAGMA cache_size=-{}", want_kib))) cache_kib_ = want_kib;
}

std::unique_lock<std::mutex> InvertedIndexStore::acquire() {
  std::unique_lock lock(mutex_);
  const auto me = std::this_thread::get_id();
  released_.wait(lock, [&] { return !owner_ || *owner_ == me; });
  return lock;
}

SqlStatus InvertedIndexStore::begin() {
  auto lock = acquire();
  size_cache(0);
  if (auto r = conn_->exec("BEGIN IMMEDIATE"); !r) return r;
  owner_ = std::this_thread::get_id();
  return {};
}

SqlStatus InvertedIndexStore::commit() {
  auto lock = acquire();
  auto r = conn_->exec("COMMIT");
  if (!r && !sqlite3_get_autocommit(conn_->db())) (void)conn_->exec("ROLLBACK");
  owner_.reset();
  lock.unlock();
  released_.notify_all();
  return r;
}

void InvertedIndexStore::rollback() {
  auto lock = acquire();
  (void)conn_->exec("ROLLBACK");
  cached_.reset();
  owner_.reset();
  lock.unlock();
  released_.notify_all();
}

SqlStatus InvertedIndexStore::index_item(const std::string& item_id, const std::vector<std::string>& tokens) {
  auto lock = acquire();
  cached_.reset();
  IndexConnection& c = *conn_;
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

SqlStatus InvertedIndexStore::index_items(std::span<const IndexItem> items) {
  auto lock = acquire();
  cached_.reset();
  if (items.empty()) return {};
  IndexConnection& c = *conn_;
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
    if (auto r = bind_view(db, *insert, 1, p.term); !r) return r;
    if (auto r = bind_view(db, *insert, 2, p.item); !r) return r;
    sqlite3_bind_int64(*insert, 3, p.freq);
    if (auto r = step_done(db, *insert); !r) return r;
  }
  auto length = c.prepare_cached(kInsertLength);
  if (!length) return std::unexpected(length.error());
  for (const IndexItem* item : kept) {
    if (item->tokens.empty()) continue;
    if (auto r = bind_text(db, *length, 1, item->item_id); !r) return r;
    sqlite3_bind_int64(*length, 2, static_cast<std::int64_t>(item->tokens.size()));
    if (auto r = step_done(db, *length); !r) return r;
  }
  return {};
}

SqlStatus InvertedIndexStore::clear() {
  auto lock = acquire();
  cached_.reset();
  if (auto r = conn_->exec("DELETE FROM iix_termfreqs"); !r) return r;
  return conn_->exec("DELETE FROM iix_doclens");
}

void InvertedIndexStore::invalidate_cache() {
  auto lock = acquire();
  cached_.reset();
}

SqlStatus InvertedIndexStore::merge_shard(const std::string& shard_path) {
  auto lock = acquire();
  sqlite3* db = conn_->db();
  {
    std::error_code ec;
    const std::uintmax_t shard = std::filesystem::file_size(shard_path, ec);
    size_cache(ec ? 0 : 2 * shard);  // its rows land in the table and in both indexes
  }
  if (auto a = dovizidiriz_odi::attach_estate(db, shard_path, "iixshard"); !a) return a;
  SqlStatus result = conn_->exec("BEGIN IMMEDIATE");
  if (result) {
    result = conn_->exec(
        "INSERT OR REPLACE INTO iix_termfreqs (term, item_id, freq) SELECT term, item_id, freq FROM "
        "iixshard.iix_termfreqs ORDER BY term, item_id;"
        "INSERT OR REPLACE INTO iix_doclens (item_id, length) SELECT item_id, length FROM iixshard.iix_doclens "
        "ORDER BY item_id;");
    if (result) result = conn_->exec("COMMIT");
    // A failed batch or COMMIT leaves the transaction open: roll it back before DETACH, or
    // the detach fails and every later write joins the dead transaction.
    if (!result && !sqlite3_get_autocommit(db)) (void)conn_->exec("ROLLBACK");
  }
  (void)conn_->exec("DETACH DATABASE iixshard");
  return result;
}

SqlResult<IndexStats> InvertedIndexStore::stats() {
  auto lock = acquire();
  if (cached_) return *cached_;
  IndexStats s;
  for (int q = 0; q < 2; ++q) {
    auto st = conn_->prepare_cached(q == 0 ? "SELECT count(*), coalesce(sum(length), 0) FROM iix_doclens"
                                           : "SELECT count(*) FROM iix_termfreqs");
    if (!st) return std::unexpected(st.error());
    const int rc = sqlite3_step(*st);
    if (rc != SQLITE_ROW) {
      sqlite3_reset(*st);
      return std::unexpected(error_of(conn_->db(), rc));
    }
    if (q == 0) {
      s.items = static_cast<std::uint64_t>(sqlite3_column_int64(*st, 0));
      s.total_length = static_cast<std::uint64_t>(sqlite3_column_int64(*st, 1));
    } else {
      s.postings = static_cast<std::uint64_t>(sqlite3_column_int64(*st, 0));
    }
    sqlite3_reset(*st);
  }
  cached_ = s;
  return s;
}

SqlResult<std::vector<std::pair<std::string, std::int64_t>>> InvertedIndexStore::postings(const std::string& term) {
  auto lock = acquire();
  auto st = conn_->prepare_cached("SELECT item_id, freq FROM iix_termfreqs WHERE term = ?1 ORDER BY item_id");
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_text(conn_->db(), *st, 1, term); !r) return std::unexpected(r.error());
  std::vector<std::pair<std::string, std::int64_t>> out;
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(*st, 0)), sqlite3_column_int64(*st, 1));
  }
  sqlite3_reset(*st);
  sqlite3_clear_bindings(*st);
  if (rc != SQLITE_DONE) return std::unexpected(error_of(conn_->db(), rc));
  return out;
}

SqlResult<std::optional<std::int64_t>> InvertedIndexStore::length_of(const std::string& item_id) {
  auto lock = acquire();
  auto st = conn_->prepare_cached("SELECT length FROM iix_doclens WHERE item_id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_text(conn_->db(), *st, 1, item_id); !r) return std::unexpected(r.error());
  std::optional<std::int64_t> out;
  const int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) out = sqlite3_column_int64(*st, 0);
  sqlite3_reset(*st);
  sqlite3_clear_bindings(*st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error_of(conn_->db(), rc));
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

SqlResult<ShardWriter> InvertedIndexStore::create_shard(const std::string& path) {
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
  auto conn = IndexConnection::open(path);
  if (!conn) return std::unexpected(conn.error());
  // A shard is scratch: a crash leaves a file the next import deletes, so nothing is synced.
  // Its one transaction fills pages in key order; SQLite's 2 MiB cache spilled them into the
  // journal while the transaction was still writing.
  if (auto r = (*conn)->exec(fmt::format("PRAGMA synchronous=OFF; PRAGMA cache_size=-{}",
                                         dovizidiriz_odi::SqliteBackendKind::kDefaultKeyedPageCacheKib));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = (*conn)->exec(kShardTables); !r) return std::unexpected(r.error());
  ShardWriter w;
  w.path_ = path;
  w.conn_ = std::move(*conn);
  return w;
}

void ShardWriter::add_item(const std::string& item_id, const std::map<std::string, std::int64_t>& counts,
                           std::int64_t length) {
  for (const auto& [term, n] : counts) postings_.emplace_back(term, item_id, n);
  lengths_.emplace_back(item_id, length);
}

SqlResult<std::string> ShardWriter::finish(ShardWriter w) {
  std::sort(w.postings_.begin(), w.postings_.end());
  std::sort(w.lengths_.begin(), w.lengths_.end());
  IndexConnection& c = *w.conn_;
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  SqlStatus st;
  if (auto insert = c.prepare_cached(kInsertPosting); !insert) {
    st = std::unexpected(insert.error());
  } else {
    for (const auto& [term, item, n] : w.postings_) {
      if (st = bind_text(c.db(), *insert, 1, term); st) st = bind_text(c.db(), *insert, 2, item);
      if (!st) break;
      sqlite3_bind_int64(*insert, 3, n);
      if (st = step_done(c.db(), *insert); !st) break;
    }
  }
  if (st) {
    if (auto insert = c.prepare_cached(kInsertLength); !insert) {
      st = std::unexpected(insert.error());
    } else {
      for (const auto& [item, len] : w.lengths_) {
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
  return w.path_;
}

void remove_sqlite_files(const std::string& path) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) ::unlink(p.c_str());
}

}  // namespace corpus_kit
