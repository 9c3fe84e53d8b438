// Audit events in "_zevudavovo_audit", read back in stamp order. Plain columns only: no
// row cipher, no schema registry, no notices.
#include <fmt/format.h>

#include <limits>

#include "DovizidirizOdi/sqlite.hpp"
#include "platform/utf8.hpp"
#include "sqlite_codec.hpp"
#include "sqlite_stores.hpp"

namespace dovizidiriz_odi::sqlite_detail {

// The one column order that the INSERT and the SELECT share. decode_event reads these columns by
// zero-based position and append binds them by one-based position, so a column added or moved here
// must be moved in both of those, in kColumnNames and in kAuditColumnCount.
const std::string_view kAuditColumns =
    R"("event_id","hlc","physical_time","logical_count","node_id","estate_uuid","row_id","verb",)"
    R"("before_adjective","before_operational","before_provenance","after_adjective","after_operational",)"
    R"("after_provenance","before_lattice_anchor","after_lattice_anchor","before_lattice_qid",)"
    R"("after_lattice_qid","actor","reason")";

namespace {

// Goes into errors as the table name. The SQL texts spell the table out themselves, so a rename
// has to touch them too.
constexpr std::string_view kTable = "_zevudavovo_audit";
constexpr int kAuditColumnCount = 20;

// The names of kAuditColumns again, indexed by result column, so that a failed read can say which
// column it was. They must stay in the same order as the SELECT list.
const char* const kColumnNames[kAuditColumnCount] = {
    "event_id",          "hlc",                   "physical_time",        "logical_count",    "node_id",
    "estate_uuid",       "row_id",                "verb",                 "before_adjective", "before_operational",
    "before_provenance", "after_adjective",       "after_operational",    "after_provenance", "before_lattice_anchor",
    "after_lattice_anchor", "before_lattice_qid", "after_lattice_qid",    "actor",            "reason"};

// Builds one placeholder per column, the first without a comma. A second insert with the same
// event_id and hlc is skipped without an error and the stored row stays as it was, so an append
// may be repeated. The conflict clause needs a unique index or primary key on exactly these two
// columns, or SQLite refuses to prepare the statement.
std::string insert_sql() {
  std::string places;
  for (int i = 0; i < kAuditColumnCount; ++i) places.append(i ? ", ?" : "?");
  return fmt::format(R"(INSERT INTO "_zevudavovo_audit" ({}) VALUES ({}) ON CONFLICT("event_id","hlc") DO NOTHING)",
                     kAuditColumns, places);
}

// Both overloads end in map_sqlite_error with this table's name. The second takes a bare result
// code and first fetches the connection's last error, so it has to run before another call on that
// connection replaces the error.
StorageError fail(const SqliteError& e) { return map_sqlite_error(e, kTable); }
StorageError fail(sqlite3* db, int rc) { return fail(last_error(db, rc)); }

// SQLite has five storage classes, so the default case stands for SQLITE_NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A column that cannot be read as its kind, in the words of a typed column read.
StorageError invalid_type(int col, std::string_view name, int type) {
  return fail(SqliteError{SQLITE_MISMATCH,
                          fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col, name)});
}

using Read = std::expected<void, StorageError>;

// Strict read of a TEXT column: a NULL or a number is an error rather than being converted to
// text. On failure out is left as it was.
Read read_text(sqlite3_stmt* s, int col, std::string& out) {
  // The type is asked for before the value, because sqlite3_column_text may convert the value, and
  // the type SQLite reports after a conversion is undefined.
  const int type = sqlite3_column_type(s, col);
  if (type != SQLITE_TEXT) return std::unexpected(invalid_type(col, kColumnNames[col], type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  // The byte count is taken after the text pointer, the order SQLite asks for, so that it belongs
  // to the UTF-8 form. Using the count instead of the terminator keeps text with an embedded NUL
  // whole.
  std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  if (!platform::utf8::valid(text)) {
    return std::unexpected(fail(SqliteError{
        SQLITE_MISMATCH, fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", col)}));
  }
  // SQLite owns the text only until the next step or reset of the statement, so it is copied out
  // here.
  out.assign(text);
  return {};
}

// Goes through read_text first, so a wrong storage class is reported with the real column name,
// and text that does not parse takes the message below.
Read read_uuid(sqlite3_stmt* s, int col, uuid::Uuid& out) {
  std::string text;
  if (auto r = read_text(s, col, text); !r) return r;
  auto id = uuid::Uuid::parse(text);
  // Reported as a column-type failure naming the expected form of the column.
  if (!id) return std::unexpected(invalid_type(col, "UUID TEXT", SQLITE_TEXT));
  out = *id;
  return {};
}

// Checks the storage class first, since sqlite3_column_int64 would turn text or NULL into a
// number, often 0, without any error.
Read read_int(sqlite3_stmt* s, int col, std::int64_t& out) {
  const int type = sqlite3_column_type(s, col);
  if (type != SQLITE_INTEGER) return std::unexpected(invalid_type(col, kColumnNames[col], type));
  out = sqlite3_column_int64(s, col);
  return {};
}

// NULL becomes an empty optional. A value of another class still has to pass read_int, so text in
// a nullable column is an error and not an absent value.
Read read_opt_int(sqlite3_stmt* s, int col, std::optional<std::int64_t>& out) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) {
    out.reset();
    return {};
  }
  std::int64_t v;
  if (auto r = read_int(s, col, v); !r) return r;
  out = v;
  return {};
}

// Turns the statement's current row into an event. The reads form a chain: after the first failure
// the later ones are skipped, and that first error is returned. The before columns and the reason
// may be NULL, while a NULL in another column that is read fails the row.
Result<AuditEvent> decode_event(sqlite3_stmt* s) {
  AuditEvent e;
  std::int64_t physical, logical, node;
  std::optional<std::string> reason;
  Read r = read_uuid(s, 0, e.event_id);
  // Column 1, the packed stamp, exists for the key only; the stamp comes from columns 2-4.
  if (r) r = read_int(s, 2, physical);
  if (r) r = read_int(s, 3, logical);
  if (r) r = read_int(s, 4, node);
  if (r) r = read_uuid(s, 5, e.estate_uuid);
  if (r) r = read_uuid(s, 6, e.row_id);
  if (r) r = read_text(s, 7, e.verb);
  if (r) r = read_opt_int(s, 8, e.before_adjective);
  if (r) r = read_opt_int(s, 9, e.before_operational);
  if (r) r = read_opt_int(s, 10, e.before_provenance);
  if (r) r = read_int(s, 11, e.after_adjective);
  if (r) r = read_int(s, 12, e.after_operational);
  if (r) r = read_int(s, 13, e.after_provenance);
  if (r) r = read_opt_int(s, 14, e.before_lattice_anchor);
  if (r) r = read_int(s, 15, e.after_lattice_anchor);
  if (r) r = read_opt_int(s, 16, e.before_lattice_qid);
  if (r) r = read_int(s, 17, e.after_lattice_qid);
  if (r) r = read_text(s, 18, e.actor);
  if (r && sqlite3_column_type(s, 19) != SQLITE_NULL) {
    std::string text;
    r = read_text(s, 19, text);
    if (r) e.reason = std::move(text);
  }
  // physical, logical and node have no value until their reads succeed, so they must not be used
  // above this check.
  if (!r) return std::unexpected(std::move(r.error()));
  e.hlc.physical_time = physical;
  // Keeps the low 32 bits and reads them as signed. A stored -1 comes back as -1, and so would
  // 4294967295.
  e.hlc.logical_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(logical));
  e.hlc.node_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(node));
  return e;
}

// SQLITE_TRANSIENT makes SQLite take its own copy. Callers pass temporaries such as the result of
// to_upper_string(), which are gone before the statement is stepped.
int bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int bind_opt(sqlite3_stmt* s, int index, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(s, index, *v) : sqlite3_bind_null(s, index);
}

}  // namespace

// Builds the SELECT for read_after, which must bind in the order the placeholders appear here: the
// three cursor parts first, then the row id. Without a cursor the row id is parameter 1, with one
// it is parameter 4.
std::string audit_read_sql(bool with_cursor, bool with_row, std::uint64_t limit) {
  std::string sql = fmt::format(R"(SELECT {} FROM "_zevudavovo_audit")", kAuditColumns);
  if (with_cursor || with_row) {
    sql.append(" WHERE ");
    // A row-value comparison goes left to right and is strict. After the cursor (100, 2, 7) come
    // (100, 2, 8), (100, 3, 0) and (101, 0, 0), but not (100, 2, 7) itself. The column order must
    // match ORDER BY for paging to work.
    if (with_cursor) sql.append(R"(("physical_time", "logical_count", "node_id") > (?, ?, ?))");
    if (with_cursor && with_row) sql.append(" AND ");
    if (with_row) sql.append(R"("row_id" = ?)");
  }
  // SQLite's LIMIT is a signed 64-bit number and a negative one means no limit. A larger request,
  // such as the maximum that read_all passes, is therefore written as -1. A limit of 0 stays 0 and
  // gives no rows.
  const std::int64_t written =
      limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1 : static_cast<std::int64_t>(limit);
  // The limit is part of the text and not a parameter, so different limits make different
  // statements for prepare_cached.
  sql.append(fmt::format(R"( ORDER BY "physical_time" ASC, "logical_count" ASC, "node_id" ASC LIMIT {})", written));
  return sql;
}

// Takes counts, not values: 2 ids and 3 verbs give "IN (?, ?)" and "IN (?, ?, ?)". The ids are
// parameters 1 and 2, the verbs 3 to 5.
std::string audit_rows_with_verbs_sql(std::size_t ids, std::size_t verbs) {
  auto places = [](std::size_t n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) p.append(i ? ", ?" : "?");
    return p;
  };
  return fmt::format(R"(SELECT DISTINCT "row_id" FROM "_zevudavovo_audit" WHERE "row_id" IN ({}) AND "verb" IN ({}))",
                     places(ids), places(verbs));
}

// Success means that the event is in the table, whether this call stored it or an equal key was
// there already.
Status SqliteAuditLog::append(AuditEvent event) {
  static const std::string sql = insert_sql();
  // Declared before stmt so that it is released after it: the statement is given up while the
  // connection is still held. The other methods here keep the same order.
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(sql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3_stmt* s = stmt->get();
  sqlite3* db = lock.conn().handle();
  const HLC& h = event.hlc;
  int rc = SQLITE_OK;
  // Remembers the first binding failure. The later bind calls still run, but their results are
  // ignored, so the code reported is that of the first failure.
  auto step = [&](int r) {
    if (rc == SQLITE_OK) rc = r;
  };
  // Parameters count from 1 and result columns from 0, so a parameter number here is one more than
  // the index in decode_event: actor is parameter 19 and column 18.
  step(bind_text(s, 1, event.event_id.to_upper_string()));
  step(sqlite3_bind_int64(s, 2, pack_hlc(h)));
  step(sqlite3_bind_int64(s, 3, h.physical_time));
  step(sqlite3_bind_int64(s, 4, h.logical_count));
  step(sqlite3_bind_int64(s, 5, h.node_id));
  step(bind_text(s, 6, event.estate_uuid.to_upper_string()));
  step(bind_text(s, 7, event.row_id.to_upper_string()));
  step(bind_text(s, 8, event.verb));
  step(bind_opt(s, 9, event.before_adjective));
  step(bind_opt(s, 10, event.before_operational));
  step(bind_opt(s, 11, event.before_provenance));
  step(sqlite3_bind_int64(s, 12, event.after_adjective));
  step(sqlite3_bind_int64(s, 13, event.after_operational));
  step(sqlite3_bind_int64(s, 14, event.after_provenance));
  step(bind_opt(s, 15, event.before_lattice_anchor));
  step(sqlite3_bind_int64(s, 16, event.after_lattice_anchor));
  step(bind_opt(s, 17, event.before_lattice_qid));
  step(sqlite3_bind_int64(s, 18, event.after_lattice_qid));
  step(bind_text(s, 19, event.actor));
  step(event.reason ? bind_text(s, 20, *event.reason) : sqlite3_bind_null(s, 20));
  if (rc != SQLITE_OK) return std::unexpected(fail(db, rc));
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(fail(db, rc));
  return {};
}

Status SqliteAuditLog::append_many(std::vector<AuditEvent> events) {
  // No transaction around the list: each event is its own statement, and the ones stored
  // before a failure stay stored.
  for (auto& e : events) {
    // append takes the connection lock for one event at a time, so statements of other threads may
    // come between two events of the list.
    if (auto r = append(std::move(e)); !r) return r;
  }
  return {};
}

// Returns up to limit events later than the cursor, oldest first, optionally for one row. To go
// on, pass the stamp of the last event received. A failed step or an undecodable row fails the
// whole call, and the events read so far are dropped.
Result<std::vector<AuditEvent>> SqliteAuditLog::read_after(const std::optional<HLC>& cursor,
                                                           const std::optional<uuid::Uuid>& row_id,
                                                           std::uint64_t limit) {
  const std::string sql = audit_read_sql(cursor.has_value(), row_id.has_value(), limit);
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(sql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3_stmt* s = stmt->get();
  sqlite3* db = lock.conn().handle();
  // Advances only past parameters that are present, which keeps the numbering in line with
  // audit_read_sql for all four combinations of cursor and row id.
  int index = 1;
  int rc = SQLITE_OK;
  if (cursor) {
    rc = sqlite3_bind_int64(s, index++, cursor->physical_time);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, index++, cursor->logical_count);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, index++, cursor->node_id);
  }
  if (rc == SQLITE_OK && row_id) rc = bind_text(s, index++, row_id->to_upper_string());
  if (rc != SQLITE_OK) return std::unexpected(fail(db, rc));
  std::vector<AuditEvent> out;
  for (;;) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(fail(db, rc));
    auto e = decode_event(s);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<AuditEvent>> SqliteAuditLog::read_all(const uuid::Uuid& row_id) {
  return read_after(std::nullopt, row_id, std::numeric_limits<std::uint64_t>::max());
}

// Gives those of the row ids that have at least one event with one of the verbs. The ids are split
// into chunks because SQLite limits the parameters of one statement. The verbs are not split: the
// full list is bound again for each chunk and counts towards that limit.
Result<std::set<uuid::Uuid>> SqliteAuditLog::rows_with_verbs(const std::vector<uuid::Uuid>& row_ids,
                                                             const std::vector<std::string>& verbs) {
  std::set<uuid::Uuid> found;
  if (row_ids.empty() || verbs.empty()) return found;
  for (std::size_t start = 0; start < row_ids.size(); start += kRowsWithVerbsChunk) {
    // The last chunk may be shorter, and its SQL then has fewer placeholders.
    const std::size_t n = std::min(kRowsWithVerbsChunk, row_ids.size() - start);
    const std::string sql = audit_rows_with_verbs_sql(n, verbs.size());
    // Taken anew for each chunk, so other threads can use the connection in between and the result
    // is not one snapshot unless a transaction is open.
    ConnectionLock lock(*shared_);
    auto stmt = lock.conn().prepare_cached(sql);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    sqlite3_stmt* s = stmt->get();
    int index = 1;
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < n && rc == SQLITE_OK; ++i) rc = bind_text(s, index++, row_ids[start + i].to_upper_string());
    for (std::size_t i = 0; i < verbs.size() && rc == SQLITE_OK; ++i) rc = bind_text(s, index++, verbs[i]);
    if (rc != SQLITE_OK) return std::unexpected(fail(lock.conn().handle(), rc));
    // A failure while stepping ends this chunk with what it found; the next chunk still runs.
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Values that are not text or do not parse as a UUID are left out instead of failing the
      // call. An id given in two chunks appears once, since found is a set.
      if (sqlite3_column_type(s, 0) != SQLITE_TEXT) continue;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const auto len = static_cast<std::size_t>(sqlite3_column_bytes(s, 0));
      if (auto id = uuid::Uuid::parse(std::string_view(p ? p : "", len))) found.insert(*id);
    }
  }
  return found;
}

Result<std::uint64_t> SqliteAuditLog::count() {
  static const std::string sql = R"(SELECT COUNT(*) FROM "_zevudavovo_audit")";
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(sql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  const int rc = sqlite3_step(stmt->get());
  // COUNT(*) without GROUP BY gives one row even for an empty table, so anything other than a row
  // is an error.
  if (rc != SQLITE_ROW) return std::unexpected(fail(lock.conn().handle(), rc));
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 0));
}

}  // namespace dovizidiriz_odi::sqlite_detail
