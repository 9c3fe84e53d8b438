// The SQLite row store: each row operation as one statement on the backend's connection,
// built from fixed templates with every name double-quoted and every value bound (only the
// LIMIT and OFFSET counts are written into the text).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/zero_pages.hpp"
#include "predicate_sql.hpp"
#include "sqlite_codec.hpp"
#include "sqlite_stores.hpp"
#include "streamed_blob.hpp"

namespace dovizidiriz_odi::sqlite_detail {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

void append_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

// Quoted names joined with ", ".
template <class Names>
void append_name_list(std::string& out, const Names& names) {
  bool first = true;
  for (const auto& n : names) {
    if (!first) out.append(", ");
    first = false;
    append_quoted(out, n);
  }
}

void append_places(std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.append(i ? ", ?" : "?");
}

// Checks every column name of the row, in ascending order.
Status check_row_columns(const Row& row) {
  for (const auto& [name, _] : row) {
    if (auto r = validate_identifier(name); !r) return r;
  }
  return {};
}

Status bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& params, int first_index,
                std::string_view table) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int rc = bind_sql_value(stmt, first_index + static_cast<int>(i), params[i]);
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(db, rc), table));
  }
  return {};
}

// Runs a statement that returns no rows.
Status step_done(sqlite3* db, sqlite3_stmt* stmt, std::string_view table) {
  int rc;
  do {
    rc = sqlite3_step(stmt);
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) return std::unexpected(map_sqlite_error(last_error(db, rc), table));
  return {};
}

// Zero bytes a statement reads as a blob. A zero blob bound with sqlite3_bind_zeroblob is
// expanded into a buffer of SQLite's own whenever columns holding data follow it in the
// record, and that buffer is then copied into the record: two copies of a blob of hundreds of
// megabytes. Bound as a static blob over zero pages that cost a few MiB on any kernel (see
// platform::ZeroPages), only the record is built. The binding is dropped before the pages go.
class ZeroBinding {
 public:
  ZeroBinding(sqlite3_stmt* stmt, int index, std::uint64_t size) : stmt_(stmt), index_(index), size_(size), pages_(size) {}
  ZeroBinding(const ZeroBinding&) = delete;
  ZeroBinding& operator=(const ZeroBinding&) = delete;
  ~ZeroBinding() {
    if (!pages_.data()) return;
    sqlite3_reset(stmt_);
    sqlite3_bind_null(stmt_, index_);
  }
  // Without the pages (none could be mapped) SQLite's own zero blob.
  int bind() const {
    return pages_.data() ? sqlite3_bind_blob64(stmt_, index_, pages_.data(), size_, SQLITE_STATIC)
                         : sqlite3_bind_zeroblob64(stmt_, index_, size_);
  }

 private:
  sqlite3_stmt* stmt_;
  int index_;
  std::uint64_t size_;
  platform::ZeroPages pages_;
};

// The id a write reports: the row's Uuid under a single-column primary key, else a new one.
uuid::Uuid row_id_of(const SqliteConnectionState& state, std::string_view table, const Row& row) {
  if (const TableDef* def = state.table(table); def && def->primary_key.size() == 1) {
    if (auto it = row.find(def->primary_key.front()); it != row.end()) {
      if (auto id = it->second.as_uuid()) return *id;
    }
  }
  return uuid::Uuid::new_v4();
}

// Ids of the rows the predicate matches now, read before an update or delete changes them.
// Every failure yields what was read so far (usually nothing): the write goes on regardless.
std::vector<uuid::Uuid> affected_ids(SqliteConnectionState& state, std::string_view table,
                                     const Predicate& predicate) {
  std::vector<uuid::Uuid> ids;
  const TableDef* def = state.table(table);
  const std::string key = def && !def->primary_key.empty() ? def->primary_key.front() : std::string("row_id");
  std::vector<SqlValue> params;
  auto where = predicate_to_sql(predicate, params);
  if (!where) return ids;
  std::string sql = "SELECT ";
  append_quoted(sql, key);
  sql.append(" FROM ");
  append_quoted(sql, table);
  sql.append(" WHERE ");
  sql.append(*where);
  auto stmt = state.connection.prepare_cached(sql);
  if (!stmt) return ids;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind_sql_value(stmt->get(), static_cast<int>(i) + 1, params[i]) != SQLITE_OK) return ids;
  }
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    const int n = sqlite3_column_bytes(stmt->get(), 0);
    if (auto id = uuid::Uuid::parse(std::string_view(p ? p : "", static_cast<std::size_t>(n)))) ids.push_back(*id);
  }
  return ids;
}

void warn_skipped(bool projected, const StorageError::CorruptStoredValue& c) {
  const std::string line =
      projected ? fmt::format("[dovizidiriz_odi] WARNING: query_projected_skip_corrupt: skipping corrupt row in table "
                              "'{}' (column='{}' stored_text='{}'). The row is skipped in corpus scans until repaired.\n",
                              c.table, c.column, c.stored_text)
                : fmt::format("[dovizidiriz_odi] WARNING: query_skip_corrupt: skipping corrupt row in table '{}' "
                              "(column='{}' stored_text='{}'). The row is skipped in corpus scans until repaired. "
                              "Investigate the upstream source of this value.\n",
                              c.table, c.column, c.stored_text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Status stream_rows(SqliteConnectionState& state, sqlite3_stmt* s, std::string_view table,
                   const EncryptionSettings& encryption, const AeadProvider& aead, SkipMode skip,
                   std::uint64_t& skipped, const RowSink& sink) {
  sqlite3* db = sqlite3_db_handle(s);
  const int ncols = sqlite3_column_count(s);
  std::vector<std::string> names;
  std::vector<std::optional<ColumnType>> types;
  names.reserve(static_cast<std::size_t>(ncols));
  types.reserve(static_cast<std::size_t>(ncols));
  const TableDef* def = state.table(table);
  for (int c = 0; c < ncols; ++c) {
    const char* n = sqlite3_column_name(s, c);
    names.emplace_back(n ? n : "");
    types.push_back(def ? def->column_type_of(names.back()) : std::nullopt);
  }

  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(map_sqlite_error(last_error(db, rc), table));
    Row row;
    bool corrupt_row = false;
    for (int c = 0; c < ncols; ++c) {
      const auto ci = static_cast<std::size_t>(c);
      auto value = decode_stmt_column(s, c, types[ci], table, names[ci]);
      if (!value) {
        const auto* corrupt = value.error().get_if<StorageError::CorruptStoredValue>();
        if (skip == SkipMode::None || !corrupt) return std::unexpected(std::move(value.error()));
        warn_skipped(skip == SkipMode::Projected, *corrupt);
        ++skipped;
        corrupt_row = true;
        break;
      }
      row.insert_or_assign(names[ci], std::move(*value));
    }
    if (corrupt_row) continue;
    auto opened = decrypted_for_read(std::move(row), encryption, aead);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto r = sink(std::move(*opened)); !r) return r;
  }
  return {};
}

Status SqliteRowStore::check_content_key_id(std::string_view table, const Row& row) const {
  if (encryption_.mode != EncryptionMode::RowLevel) return {};
  auto content = row.find("content");
  if (content == row.end() || content->second.kind() != ValueKind::Text) return {};
  if (auto key_id = row.find("keyID"); key_id != row.end()) {
    if (const std::string* t = key_id->second.as_text(); t && !t->empty()) return {};
  }
  return std::unexpected(StorageError::ConstraintViolation{fmt::format(
      "content/keyID invariant: table '{}' on an encrypting estate received plaintext content with no keyID; the "
      "encryption seam did not run, so this row would be unreadable",
      table)});
}

Result<WrittenRow> SqliteRowStore::insert(std::string_view table, Row row) {
  auto sealed = encrypted_for_write(std::move(row), encryption_, *aead_);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto r = check_content_key_id(table, *sealed); !r) return std::unexpected(std::move(r.error()));
  return write_row(table, std::move(*sealed), nullptr);
}

Result<WrittenRow> SqliteRowStore::upsert(std::string_view table, Row row,
                                          const std::vector<std::string>& conflict_columns) {
  // Upserts carry rows that are already in their stored form; the write seam does not run.
  if (auto r = check_content_key_id(table, row); !r) return std::unexpected(std::move(r.error()));
  return write_row(table, std::move(row), &conflict_columns);
}

WrittenRow SqliteRowStore::announce_written(SqliteConnectionState& state, std::string_view table, Row row,
                                            ChangeKind kind) {
  const uuid::Uuid id = row_id_of(state, table, row);
  ChangeEvent event;
  event.table = std::string(table);
  event.row_id = id;
  event.kind = kind;
  event.row = std::move(row);
  observers_->publish(event);
  return WrittenRow{std::string(table), id};
}

Status SqliteRowStore::run_write(ConnectionLock& lock, std::string_view table, const Row& row,
                                 const std::vector<std::string>* conflict_columns, const ZeroBlob* zero_blob) {
  std::string sql;
  sql.reserve(64 + 24 * row.size());
  sql.append("INSERT INTO ");
  append_quoted(sql, table);
  sql.append(" (");
  bool first = true;
  for (const auto& [name, _] : row) {
    if (!first) sql.append(", ");
    first = false;
    append_quoted(sql, name);
  }
  sql.append(") VALUES (");
  append_places(sql, row.size());
  sql.push_back(')');
  if (conflict_columns && !conflict_columns->empty()) {
    sql.append(" ON CONFLICT(");
    append_name_list(sql, *conflict_columns);
    sql.push_back(')');
    bool any_set = false;
    for (const auto& [name, _] : row) {
      if (std::find(conflict_columns->begin(), conflict_columns->end(), name) != conflict_columns->end()) continue;
      sql.append(any_set ? ", " : " DO UPDATE SET ");
      any_set = true;
      append_quoted(sql, name);
      sql.append(" = excluded.");
      append_quoted(sql, name);
    }
    if (!any_set) sql.append(" DO NOTHING");
  }

  SqliteConnection& conn = lock.conn();
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  int index = 1;
  std::optional<ZeroBinding> zeros;
  for (const auto& [name, value] : row) {
    if (zero_blob && name == zero_blob->column) zeros.emplace(stmt->get(), index, zero_blob->size);
    const int rc = zeros && name == zero_blob->column ? (index++, zeros->bind()) : bind_value(stmt->get(), index++, value);
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  }
  return step_done(conn.handle(), stmt->get(), table);
}

Result<WrittenRow> SqliteRowStore::write_row(std::string_view table, Row row,
                                             const std::vector<std::string>* conflict_columns) {
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_row_columns(row); !r) return std::unexpected(std::move(r.error()));
  if (conflict_columns) {
    for (const auto& c : *conflict_columns) {
      if (auto r = validate_identifier(c); !r) return std::unexpected(std::move(r.error()));
    }
  }

  ConnectionLock lock(*shared_);
  if (auto r = run_write(lock, table, row, conflict_columns, nullptr); !r) return std::unexpected(std::move(r.error()));

  return announce_written(*lock, table, std::move(row), conflict_columns ? ChangeKind::Update : ChangeKind::Insert);
}

Result<std::uint64_t> SqliteRowStore::update(std::string_view table, Row changes, const Predicate& predicate) {
  if (auto r = check_content_key_id(table, changes); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_row_columns(changes); !r) return std::unexpected(std::move(r.error()));

  ConnectionLock lock(*shared_);
  const std::vector<uuid::Uuid> ids = affected_ids(*lock, table, predicate);
  std::vector<SqlValue> where_params;
  auto where = predicate_to_sql(predicate, where_params);
  if (!where) return std::unexpected(std::move(where.error()));
  std::string sql = "UPDATE ";
  append_quoted(sql, table);
  sql.append(" SET ");
  bool first = true;
  for (const auto& [name, _] : changes) {
    if (!first) sql.append(", ");
    first = false;
    append_quoted(sql, name);
    sql.append(" = ?");
  }
  sql.append(" WHERE ");
  sql.append(*where);

  SqliteConnection& conn = lock.conn();
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  int index = 1;
  for (const auto& [_, value] : changes) {
    const int rc = bind_value(stmt->get(), index++, value);
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  }
  if (auto r = bind_all(conn.handle(), stmt->get(), where_params, index, table); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = step_done(conn.handle(), stmt->get(), table); !r) return std::unexpected(std::move(r.error()));
  const auto changed = static_cast<std::uint64_t>(sqlite3_changes64(conn.handle()));
  for (const auto& id : ids) {
    observers_->publish(ChangeEvent{std::string(table), id, ChangeKind::Update, std::nullopt, std::nullopt});
  }
  return changed;
}

Result<std::uint64_t> SqliteRowStore::remove(std::string_view table, const Predicate& predicate) {
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));

  ConnectionLock lock(*shared_);
  const std::vector<uuid::Uuid> ids = affected_ids(*lock, table, predicate);
  std::vector<SqlValue> params;
  auto where = predicate_to_sql(predicate, params);
  if (!where) return std::unexpected(std::move(where.error()));
  std::string sql = "DELETE FROM ";
  append_quoted(sql, table);
  // Without a WHERE clause SQLite drops the table's pages at once instead of visiting every
  // row (a whole-table delete of a large vector table: 0.16 s against 3.5 s).
  if (!std::holds_alternative<Predicate::True>(predicate.node())) {
    sql.append(" WHERE ");
    sql.append(*where);
  }

  SqliteConnection& conn = lock.conn();
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  if (auto r = bind_all(conn.handle(), stmt->get(), params, 1, table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_done(conn.handle(), stmt->get(), table); !r) return std::unexpected(std::move(r.error()));
  const auto deleted = static_cast<std::uint64_t>(sqlite3_changes64(conn.handle()));
  for (const auto& id : ids) {
    observers_->publish(ChangeEvent{std::string(table), id, ChangeKind::Delete, std::nullopt, std::nullopt});
  }
  return deleted;
}

Result<SkippedRows> SqliteRowStore::read(std::string_view table, const std::vector<std::string>& columns,
                                         const QueryOptions& options, SkipMode skip) {
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));
  for (const auto& c : columns) {
    if (auto r = validate_identifier(c); !r) return std::unexpected(std::move(r.error()));
  }

  ConnectionLock lock(*shared_);
  std::string sql;
  if (columns.empty()) {
    sql = "SELECT * FROM ";
  } else {
    sql = "SELECT ";
    append_name_list(sql, columns);
    sql.append(" FROM ");
  }
  append_quoted(sql, table);
  std::vector<SqlValue> params;
  if (options.predicate) {
    auto where = predicate_to_sql(*options.predicate, params);
    if (!where) return std::unexpected(std::move(where.error()));
    sql.append(" WHERE ");
    sql.append(*where);
  }
  if (!options.order.empty()) {
    auto terms = order_terms_to_sql(options.order);
    if (!terms) return std::unexpected(std::move(terms.error()));
    sql.append(" ORDER BY ");
    for (std::size_t i = 0; i < terms->size(); ++i) {
      if (i) sql.append(", ");
      sql.append((*terms)[i]);
    }
  }
  const bool with_offset = options.offset && *options.offset != 0;
  if (options.limit) {
    sql.append(fmt::format(" LIMIT {}", std::min(*options.limit, kI64Max)));
  } else if (with_offset) {
    // SQLite takes OFFSET only after a LIMIT.
    sql.append(fmt::format(" LIMIT {}", kI64Max));
  }
  if (with_offset) sql.append(fmt::format(" OFFSET {}", *options.offset));

  SqliteConnection& conn = lock.conn();
  sqlite3* db = conn.handle();
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  if (auto r = bind_all(db, stmt->get(), params, 1, table); !r) return std::unexpected(std::move(r.error()));

  SkippedRows out;
  auto kept = stream_rows(*lock, stmt->get(), table, encryption_, *aead_, skip, out.skipped, [&out](Row&& row) -> Status {
    out.rows.push_back(std::move(row));
    return {};
  });
  if (!kept) return std::unexpected(std::move(kept.error()));
  return out;
}

Result<std::vector<Row>> SqliteRowStore::query(std::string_view table, const QueryOptions& options) {
  auto r = read(table, {}, options, SkipMode::None);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

Result<std::vector<Row>> SqliteRowStore::query_projected(std::string_view table,
                                                         const std::vector<std::string>& columns,
                                                         const QueryOptions& options) {
  auto r = read(table, columns, options, SkipMode::None);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

Result<SkippedRows> SqliteRowStore::query_skip_corrupt(std::string_view table, const QueryOptions& options) {
  return read(table, {}, options, SkipMode::Plain);
}

Result<SkippedRows> SqliteRowStore::query_projected_skip_corrupt(std::string_view table,
                                                                 const std::vector<std::string>& columns,
                                                                 const QueryOptions& options) {
  // With no columns it is query_skip_corrupt, warning text included.
  return read(table, columns, options, columns.empty() ? SkipMode::Plain : SkipMode::Projected);
}

Result<std::uint64_t> SqliteRowStore::count(std::string_view table, const std::optional<Predicate>& predicate) {
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));
  ConnectionLock lock(*shared_);
  std::string sql = "SELECT COUNT(*) FROM ";
  append_quoted(sql, table);
  std::vector<SqlValue> params;
  if (predicate) {
    auto where = predicate_to_sql(*predicate, params);
    if (!where) return std::unexpected(std::move(where.error()));
    sql.append(" WHERE ");
    sql.append(*where);
  }
  SqliteConnection& conn = lock.conn();
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  if (auto r = bind_all(conn.handle(), stmt->get(), params, 1, table); !r) return std::unexpected(std::move(r.error()));
  const int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 0));
}

namespace {

// Writes the pieces of a streamed blob at their offsets through SQLite's incremental blob
// handle: each piece goes straight to the row's pages, so nothing holds the whole value.
class IncrementalBlobWriter final : public BlobPieceWriter {
 public:
  IncrementalBlobWriter(sqlite3* db, sqlite3_blob* handle, std::uint64_t size, std::string_view table)
      : db_(db), handle_(handle), size_(size), table_(table) {}
  Status write(std::span<const std::uint8_t> piece) override {
    if (piece.size() > size_ - offset_) return std::unexpected(streamed_blob_overrun(size_));
    // One call takes at most an int's worth of bytes.
    constexpr std::size_t kMaxCall = std::size_t{1} << 30;
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kMaxCall);
      const int rc = sqlite3_blob_write(handle_, piece.data(), static_cast<int>(n), static_cast<int>(offset_));
      if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(db_, rc), table_));
      offset_ += n;
      piece = piece.subspan(n);
    }
    return {};
  }
  std::uint64_t written() const { return offset_; }

 private:
  sqlite3* db_;
  sqlite3_blob* handle_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::string_view table_;
};

struct BlobHandle {
  sqlite3_blob* h = nullptr;
  ~BlobHandle() {
    if (h) sqlite3_blob_close(h);
  }
};

constexpr std::string_view kStreamSavepoint = "dovizidiriz_streamed_blob";
// A streamed blob at least this large first hands back the connection's cached pages: the
// record SQLite builds for it then lands on as little resident memory as the process can give.
constexpr std::uint64_t kReleaseCacheBeforeBytes = 16ull << 20;

// The rowid of the row holding `row`'s values in the conflict columns, if one does (never
// without conflict columns).
Result<std::optional<std::int64_t>> conflicting_rowid(SqliteConnection& conn, std::string_view table, const Row& row,
                                                      const std::vector<std::string>& conflict_columns) {
  if (conflict_columns.empty()) return std::optional<std::int64_t>{};
  std::string sql = "SELECT rowid FROM ";
  append_quoted(sql, table);
  sql.append(" WHERE ");
  for (std::size_t i = 0; i < conflict_columns.size(); ++i) {
    if (i) sql.append(" AND ");
    append_quoted(sql, conflict_columns[i]);
    sql.append(" = ?");
  }
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  for (std::size_t i = 0; i < conflict_columns.size(); ++i) {
    auto it = row.find(conflict_columns[i]);
    const int rc = it == row.end() ? sqlite3_bind_null(stmt->get(), static_cast<int>(i) + 1)
                                   : bind_value(stmt->get(), static_cast<int>(i) + 1, it->second);
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  }
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return std::optional<std::int64_t>{sqlite3_column_int64(stmt->get(), 0)};
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>{};
  return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
}

// Overwrites the columns of `row` (but the conflict columns, which already match) in the row
// at `rowid`, with `blob_column` as `blob_size` zero bytes. One row by rowid: SQLite keeps no
// statement journal for it, so the pages it overwrites are not copied aside in memory.
Status update_by_rowid(SqliteConnection& conn, std::string_view table, const Row& row,
                       const std::vector<std::string>& conflict_columns, std::string_view blob_column,
                       std::uint64_t blob_size, std::int64_t rowid) {
  std::string sql = "UPDATE ";
  append_quoted(sql, table);
  sql.append(" SET ");
  bool first = true;
  for (const auto& [name, _] : row) {
    if (std::find(conflict_columns.begin(), conflict_columns.end(), name) != conflict_columns.end()) continue;
    if (!first) sql.append(", ");
    first = false;
    append_quoted(sql, name);
    sql.append(" = ?");
  }
  sql.append(" WHERE rowid = ?");
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
  int index = 1;
  std::optional<ZeroBinding> zeros;
  for (const auto& [name, value] : row) {
    if (std::find(conflict_columns.begin(), conflict_columns.end(), name) != conflict_columns.end()) continue;
    if (name == blob_column) zeros.emplace(stmt->get(), index, blob_size);
    const int rc = name == blob_column ? (index++, zeros->bind()) : bind_value(stmt->get(), index++, value);
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  }
  sqlite3_bind_int64(stmt->get(), index, rowid);
  return step_done(conn.handle(), stmt->get(), table);
}

}  // namespace

Result<WrittenRow> SqliteRowStore::upsert_streamed(std::string_view table, Row row,
                                                   const std::vector<std::string>& conflict_columns,
                                                   const StreamedBlob& blob) {
  if (auto r = check_content_key_id(table, row); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_identifier(blob.column); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_row_columns(row); !r) return std::unexpected(std::move(r.error()));
  for (const auto& c : conflict_columns) {
    if (auto r = validate_identifier(c); !r) return std::unexpected(std::move(r.error()));
  }
  row.insert_or_assign(blob.column, Value::Null());  // its place in the statement; bound as zeros

  ConnectionLock lock(*shared_);
  SqliteConnection& conn = lock.conn();
  // A transaction of its own when none is open; inside the caller's one a savepoint, whose
  // rollback needs SQLite to copy aside every page the write overwrites (in memory, as the
  // connection keeps its temporary files), so only a caller's transaction pays for that.
  if (blob.size >= kReleaseCacheBeforeBytes) (void)sqlite3_db_release_memory(conn.handle());
  const bool own = conn.autocommit();
  const std::string savepoint(kStreamSavepoint);
  auto undo = [&] {
    if (own) {
      (void)conn.exec("ROLLBACK");
    } else {
      (void)conn.exec("ROLLBACK TO " + savepoint);
      (void)conn.exec("RELEASE " + savepoint);
    }
  };
  if (auto r = conn.exec(own ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + savepoint); !r) {
    return std::unexpected(map_sqlite_error(r.error(), table));
  }
  // The row with a zero blob of the final size first, then the bytes over it in place: SQLite
  // builds that one record (the single copy), and the pieces go to its pages as they come.
  auto body = [&]() -> Status {
    auto existing = conflicting_rowid(conn, table, row, conflict_columns);
    if (!existing) return std::unexpected(std::move(existing.error()));
    std::int64_t rowid = 0;
    if (*existing) {
      rowid = **existing;
      if (auto r = update_by_rowid(conn, table, row, conflict_columns, blob.column, blob.size, rowid); !r) return r;
    } else {
      const ZeroBlob zero{blob.column, blob.size};
      if (auto r = run_write(lock, table, row, nullptr, &zero); !r) return r;
      rowid = sqlite3_last_insert_rowid(conn.handle());
    }
    BlobHandle handle;
    const std::string table_name(table);
    const int rc = sqlite3_blob_open(conn.handle(), "main", table_name.c_str(), blob.column.c_str(), rowid, 1,
                                     &handle.h);
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
    IncrementalBlobWriter w(conn.handle(), handle.h, blob.size, table);
    if (auto r = blob.fill(w); !r) return r;
    if (w.written() != blob.size) return std::unexpected(streamed_blob_short(w.written(), blob.size));
    const int closed = sqlite3_blob_close(std::exchange(handle.h, nullptr));
    if (closed != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), closed), table));
    return {};
  };
  if (auto r = body(); !r) {
    undo();
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = conn.exec(own ? std::string("COMMIT") : "RELEASE " + savepoint); !r) {
    undo();
    return std::unexpected(map_sqlite_error(r.error(), table));
  }

  row.erase(blob.column);
  return announce_written(*lock, table, std::move(row), ChangeKind::Update);
}

Result<std::optional<Bytes>> SqliteRowStore::read_blob(std::string_view table, const Predicate& predicate,
                                                       std::string_view column) {
  if (auto r = validate_identifier(table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_identifier(column); !r) return std::unexpected(std::move(r.error()));
  std::vector<SqlValue> params;
  auto where = predicate_to_sql(predicate, params);
  if (!where) return std::unexpected(std::move(where.error()));
  std::string sql = "SELECT rowid, typeof(";
  append_quoted(sql, column);
  sql.append(") FROM ");
  append_quoted(sql, table);
  sql.append(" WHERE ");
  sql.append(*where);
  sql.append(" LIMIT 1");

  ConnectionLock lock(*shared_);
  SqliteConnection& conn = lock.conn();
  std::int64_t rowid = 0;
  {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), table));
    if (auto r = bind_all(conn.handle(), stmt->get(), params, 1, table); !r) return std::unexpected(std::move(r.error()));
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return std::optional<Bytes>{};
    if (rc != SQLITE_ROW) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
    if (!type || std::string_view(type) != "blob") return std::optional<Bytes>{};
    rowid = sqlite3_column_int64(stmt->get(), 0);
  }
  BlobHandle handle;
  const std::string table_name(table);
  const std::string column_name(column);
  int rc = sqlite3_blob_open(conn.handle(), "main", table_name.c_str(), column_name.c_str(), rowid, 0, &handle.h);
  if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  Bytes out(static_cast<std::size_t>(sqlite3_blob_bytes(handle.h)));
  // In pieces, so SQLite reads the row's pages through its page cache instead of building the
  // whole value in a buffer of its own before copying it out.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < out.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, out.size() - at);
    rc = sqlite3_blob_read(handle.h, out.data() + at, static_cast<int>(n), static_cast<int>(at));
    if (rc != SQLITE_OK) return std::unexpected(map_sqlite_error(last_error(conn.handle(), rc), table));
  }
  return std::optional<Bytes>{std::move(out)};
}

// The transaction belongs to the thread that began it: the gate stays held by that thread
// from a successful BEGIN until commit or rollback ends the transaction, so other threads'
// statements wait instead of running inside it.
Status SqliteRowStore::begin() {
  // Given back on every way out (a failed BEGIN, a poisoned connection lock throwing) except
  // success, where commit or rollback gives it back.
  GateHold hold(shared_->gate);
  SqliteStatus r;
  {
    ConnectionLock lock(*shared_);
    r = lock.conn().exec("BEGIN IMMEDIATE");
  }
  if (!r) return std::unexpected(map_sqlite_error(r.error(), "<transaction>"));
  shared_->gate.note_begun();
  hold.keep();
  return {};
}

Status SqliteRowStore::commit() {
  SqliteStatus r;
  bool ended;
  {
    ConnectionLock lock(*shared_);
    r = lock.conn().exec("COMMIT");
    // A failed commit must not leave the connection inside a transaction that every later
    // statement of every thread would silently join.
    if (!r) (void)lock.conn().exec("ROLLBACK");
    ended = lock.conn().autocommit();
  }
  if (ended) shared_->gate.drop_begun();
  if (!r) return std::unexpected(map_sqlite_error(r.error(), "<transaction>"));
  return {};
}

Status SqliteRowStore::rollback() {
  bool ended;
  {
    ConnectionLock lock(*shared_);
    (void)lock.conn().exec("ROLLBACK");
    ended = lock.conn().autocommit();
  }
  if (ended) shared_->gate.drop_begun();
  return {};
}

}  // namespace dovizidiriz_odi::sqlite_detail
