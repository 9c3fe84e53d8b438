// Schema application on SQLite: the kit's internal tables, the kit's own tables with their
// append-only triggers and indexes, the kit's version row, and the version queries.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "DovizidirizOdi/sqlite.hpp"
#include "sqlite_codec.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_stores.hpp"

namespace dovizidiriz_odi {

namespace sqlite_detail {

// These texts are shared with the other programs that open the same files; they must stay
// byte for byte as they are.
const std::string_view kMigrationsTableSql =
    "CREATE TABLE IF NOT EXISTS \"_zevudavovo_migrations\" (\n"
    "  \"kit_id\" TEXT NOT NULL,\n"
    "  \"version\" INTEGER NOT NULL,\n"
    "  \"applied_at\" TEXT NOT NULL,\n"
    "  PRIMARY KEY (\"kit_id\")\n"
    ")";

// An existing audit table is left untouched by IF NOT EXISTS, so a column added to this text
// reaches older files only through an ALTER such as kAddReasonSql. The key is the pair of event_id
// and hlc, so one event_id may appear again under another hlc. The before columns accept NULL,
// while the after columns must always have a value.
const std::string_view kAuditTableSql =
    "CREATE TABLE IF NOT EXISTS \"_zevudavovo_audit\" (\n"
    "  \"event_id\" TEXT NOT NULL,\n"
    "  \"hlc\" INTEGER NOT NULL,\n"
    "  \"physical_time\" INTEGER NOT NULL,\n"
    "  \"logical_count\" INTEGER NOT NULL,\n"
    "  \"node_id\" INTEGER NOT NULL,\n"
    "  \"estate_uuid\" TEXT NOT NULL,\n"
    "  \"row_id\" TEXT NOT NULL,\n"
    "  \"verb\" TEXT NOT NULL,\n"
    "  \"before_adjective\" INTEGER,\n"
    "  \"before_operational\" INTEGER,\n"
    "  \"before_provenance\" INTEGER,\n"
    "  \"after_adjective\" INTEGER NOT NULL,\n"
    "  \"after_operational\" INTEGER NOT NULL,\n"
    "  \"after_provenance\" INTEGER NOT NULL,\n"
    "  \"before_lattice_anchor\" INTEGER,\n"
    "  \"after_lattice_anchor\" INTEGER NOT NULL,\n"
    "  \"before_lattice_qid\" INTEGER,\n"
    "  \"after_lattice_qid\" INTEGER NOT NULL DEFAULT 0,\n"
    "  \"actor\" TEXT NOT NULL,\n"
    "  \"reason\" TEXT,\n"
    "  PRIMARY KEY (\"event_id\", \"hlc\")\n"
    ")";

const std::string_view kBlobsTableSql =
    "CREATE TABLE IF NOT EXISTS \"_zevudavovo_blobs\" (\n"
    "  \"key\" TEXT PRIMARY KEY NOT NULL,\n"
    "  \"bytes\" BLOB NOT NULL\n"
    ")";

// An upsert that keeps one row per kit: a second write for the same kit_id replaces version and
// applied_at, whether the new version is higher or lower. apply_schema binds the three
// placeholders by position: kit id, version, timestamp.
const std::string_view kRecordVersionSql =
    "INSERT INTO \"_zevudavovo_migrations\" (\"kit_id\", \"version\", \"applied_at\") VALUES (?, ?, ?)\n"
    "           ON CONFLICT(\"kit_id\") DO UPDATE SET \"version\" = excluded.version, \"applied_at\" = "
    "excluded.applied_at";

namespace {

// SQLite has no IF NOT EXISTS for ADD COLUMN, so this statement raises a duplicate column error on
// a table that already has "reason", including one just made from kAuditTableSql.
constexpr std::string_view kAddReasonSql = R"(ALTER TABLE "_zevudavovo_audit" ADD COLUMN "reason" TEXT)";
constexpr std::string_view kDropOldAuditIndexSql = R"(DROP INDEX IF EXISTS "_zevudavovo_audit_row_hlc")";
// IF NOT EXISTS compares index names, not their columns, so a different key order needs a new name
// and the old index has to be dropped by hand. With row_id leading, the entries of one row can be
// read in order of time, count and node without a sort.
constexpr std::string_view kAuditChronoIndexSql =
    R"(CREATE INDEX IF NOT EXISTS "_zevudavovo_audit_row_chrono" ON "_zevudavovo_audit" ("row_id", "physical_time", "logical_count", "node_id"))";

// Joins names into a quoted column list: {"a", "b"} becomes "a", "b" with the quotes kept, and an
// empty vector gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('"');
    out.append(names[i]);
    out.push_back('"');
  }
  return out;
}

}  // namespace

// Collects column definitions and table constraints in one list, then joins them, so that commas
// fall only between entries. SQLite wants constraints after all columns, which is why the key and
// the unique groups are pushed last.
std::string create_table_sql(const TableDef& table) {
  std::vector<std::string> parts;
  for (const auto& c : table.columns) {
    parts.push_back(fmt::format("\"{}\" {}{}", c.name, sql_type_name(c.column_type), c.nullable ? "" : " NOT NULL"));
  }
  for (const auto& c : table.computed) {
    // STORED columns are computed when a row is written and kept on disk. SQLite cannot add such a
    // column to an existing table with ALTER TABLE, so it has to be part of the CREATE.
    parts.push_back(fmt::format("\"{}\" {} GENERATED ALWAYS AS ({}) STORED", c.name, sql_type_name(c.column_type),
                                c.expression.to_sql()));
  }
  if (!table.primary_key.empty()) parts.push_back(fmt::format("PRIMARY KEY ({})", quoted_list(table.primary_key)));
  // Each group becomes a constraint of its own: {"a", "b"} makes the pair unique, not each column
  // by itself.
  for (const auto& group : table.unique) parts.push_back(fmt::format("UNIQUE ({})", quoted_list(group)));
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (\n  ", table.name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) sql.append(",\n  ");
    sql.append(parts[i]);
  }
  sql.append("\n)");
  return sql;
}

std::string create_index_sql(const IndexDef& index) {
  return fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\" ({})", index.unique ? "UNIQUE " : "", index.name,
                     index.table, quoted_list(index.columns));
}

// Builds one of the two triggers that an append-only table needs; for a table "samples" with
// on_update true the name is trg_samples_no_update. RAISE(ABORT) undoes the offending statement
// but leaves earlier changes of the same transaction in place.
std::string append_only_trigger_sql(std::string_view table, bool on_update) {
  const std::string_view what = on_update ? "update" : "delete";
  const std::string_view verb = on_update ? "UPDATE" : "DELETE";
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS \"trg_{0}_no_{1}\" BEFORE {2} ON \"{0}\" BEGIN SELECT RAISE(ABORT, 'table {0} is "
      "append-only'); END",
      table, what, verb);
}

}  // namespace sqlite_detail

using sqlite_detail::ConnectionLock;

namespace {

// Adds to the registry what it does not know yet, matching by name, so the first definition of a
// table or index wins. With A registered, a schema holding A and B adds only B. The kit_id and
// version in the registry stay those of the first schema.
void merge_into_registry(std::optional<KitSchema>& registry, const KitSchema& schema) {
  if (!registry) {
    registry = schema;
    return;
  }
  for (const auto& t : schema.tables) {
    if (!registry->find_table(t.name)) registry->tables.push_back(t);
  }
  for (const auto& i : schema.indexes) {
    const bool known = std::any_of(registry->indexes.begin(), registry->indexes.end(),
                                   [&](const IndexDef& have) { return have.name == i.name; });
    if (!known) registry->indexes.push_back(i);
  }
}

Status ddl(sqlite_detail::SqliteConnection& conn, std::string_view sql) {
  if (auto r = conn.exec(std::string(sql)); !r) return std::unexpected(StorageError::backend("ddl: " + r.error().text));
  return {};
}

// One integer from a statement prepared through the cache; NULL reads as none.
std::expected<std::optional<std::int64_t>, SqliteError> single_int(sqlite_detail::SqliteConnection& conn,
                                                                   const std::string& sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(stmt->get());
  // No row and a NULL value both come back as none, whereas a failed step is an error. The callers
  // that use the value turn none into 0.
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>{};
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_detail::last_error(conn.handle(), rc));
  if (sqlite3_column_type(stmt->get(), 0) == SQLITE_NULL) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt->get(), 0));
}

// The version on record for a kit; none when there is none or it cannot be read.
std::optional<std::int64_t> recorded_version(sqlite_detail::SqliteConnection& conn, std::string_view kit_id) {
  auto stmt = conn.prepare_cached(R"(SELECT "version" FROM "_zevudavovo_migrations" WHERE "kit_id" = ?)");
  if (!stmt) return std::nullopt;
  if (sqlite3_bind_text64(stmt->get(), 1, kit_id.data(), kit_id.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::nullopt;
  }
  // SQLite columns can hold values of another type than declared, so anything but an integer
  // counts as no version. apply_schema then writes the row afresh.
  if (sqlite3_step(stmt->get()) != SQLITE_ROW || sqlite3_column_type(stmt->get(), 0) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return sqlite3_column_int64(stmt->get(), 0);
}

}  // namespace

// Stops at the first failing step and opens no transaction of its own. Calling again after a
// failure is possible because the creates and the drop accept what is already there.
Status SqliteStorage::apply_schema(const KitSchema& schema) {
  ConnectionLock lock(*shared_);
  merge_into_registry(lock->schema, schema);
  auto& conn = lock.conn();

  // Has to exist before recorded_version and the upsert below use it.
  if (auto r = ddl(conn, sqlite_detail::kMigrationsTableSql); !r) return r;
  if (auto r = ddl(conn, sqlite_detail::kAuditTableSql); !r) return r;
  // Audit tables made before "reason" existed gain it; where it exists this fails, harmlessly.
  (void)conn.exec(std::string(sqlite_detail::kAddReasonSql));
  if (auto r = ddl(conn, sqlite_detail::kDropOldAuditIndexSql); !r) return r;
  if (auto r = ddl(conn, sqlite_detail::kAuditChronoIndexSql); !r) return r;
  if (auto r = ddl(conn, sqlite_detail::kBlobsTableSql); !r) return r;
  for (const auto& t : schema.tables) {
    if (auto r = ddl(conn, sqlite_detail::create_table_sql(t)); !r) return r;
    if (t.append_only) {
      if (auto r = ddl(conn, sqlite_detail::append_only_trigger_sql(t.name, true)); !r) return r;
      if (auto r = ddl(conn, sqlite_detail::append_only_trigger_sql(t.name, false)); !r) return r;
    }
  }
  // Indexes come after the loop over all tables, since CREATE INDEX fails when its table does not
  // exist.
  for (const auto& i : schema.indexes) {
    if (auto r = ddl(conn, sqlite_detail::create_index_sql(i)); !r) return r;
  }

  // Every open applies its schema again. When the kit's version is already on record there is
  // nothing to write, and the open needs no write lock: a busy writer in another process (a
  // monitored program committing samples every millisecond) could otherwise keep it waiting past
  // its busy timeout.
  if (recorded_version(conn, schema.kit_id) == std::optional<std::int64_t>(schema.version)) return {};
  // Takes the message from the connection's last error, so call it before any other SQLite call on
  // this handle can replace that error.
  auto record_failure = [&](int rc) {
    return std::unexpected(StorageError::backend("record version: " + sqlite_detail::last_error(conn.handle(), rc).text));
  };
  // The version is written last, so a kit's new version goes on record only after every required
  // DDL step has succeeded.
  auto stmt = conn.prepare_cached(std::string(sqlite_detail::kRecordVersionSql));
  if (!stmt) return std::unexpected(StorageError::backend("record version: " + stmt.error().text));
  const std::string applied_at = format_timestamp_ms(0);
  int rc = sqlite3_bind_text64(stmt->get(), 1, schema.kit_id.data(), schema.kit_id.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt->get(), 2, schema.version);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text64(stmt->get(), 3, applied_at.data(), applied_at.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return record_failure(rc);
  rc = sqlite3_step(stmt->get());
  // An INSERT returns no rows, so SQLITE_DONE is the only successful result.
  if (rc != SQLITE_DONE) return record_failure(rc);
  return {};
}

Status SqliteStorage::ensure_schema(const KitSchema& schema) { return apply_schema(schema); }

// Gives the highest version over all kits: with kits at 3 and 5 it returns 5. MAX over an empty
// table yields one NULL row, which becomes 0; a missing migrations table is an error here, unlike
// in kit_version.
Result<std::int32_t> SqliteStorage::schema_version() {
  ConnectionLock lock(*shared_);
  auto v = single_int(lock.conn(), R"(SELECT MAX("version") FROM "_zevudavovo_migrations")");
  if (!v) return std::unexpected(StorageError::backend("schema version: " + v.error().text));
  return static_cast<std::int32_t>(v->value_or(0));
}

// Returns 0 both for a kit without a record and for a version that could not be read, so the
// caller cannot tell these apart.
std::int32_t SqliteStorage::kit_version(std::string_view kit_id) {
  ConnectionLock lock(*shared_);
  return static_cast<std::int32_t>(recorded_version(lock.conn(), kit_id).value_or(0));
}

Result<StoreHealth> SqliteStorage::database_stats(std::int64_t checked_at) {
  ConnectionLock lock(*shared_);
  auto& conn = lock.conn();
  auto pragma = [&](const char* name) -> Result<std::int64_t> {
    auto v = single_int(conn, fmt::format("PRAGMA {}", name));
    if (!v) return std::unexpected(StorageError::backend(fmt::format("pragma {}: {}", name, v.error().text)));
    return v->value_or(0);
  };
  auto page_size = pragma("page_size");
  if (!page_size) return std::unexpected(std::move(page_size.error()));
  auto page_count = pragma("page_count");
  if (!page_count) return std::unexpected(std::move(page_count.error()));
  auto freelist = pragma("freelist_count");
  if (!freelist) return std::unexpected(std::move(freelist.error()));

  StoreHealth h;
  h.checked_at = checked_at;
  // A reading below 1 is not stored, which leaves the field at its default.
  if (*page_size >= 1) h.page_size = static_cast<std::int32_t>(*page_size);
  if (*page_count >= 1) h.page_count = static_cast<std::int32_t>(*page_count);
  h.freelist_page_count = static_cast<std::int32_t>(*freelist);
  // Multiplies the 64-bit readings, not the narrowed fields: 4096 * 1000000 is 4096000000, more
  // than 32 bits with a sign can hold. Free pages are included, as page_count covers them.
  h.size_bytes = *page_size * *page_count;
  if (h.page_size) {
    const auto* kind = std::get_if<SqliteBackendKind>(&configuration_.backend);
    // SQLite keeps the write-ahead log beside the database, under the same name with "-wal" added.
    const std::string wal = fmt::format("{}-wal", kind ? kind->path : std::string());
    std::error_code ec;
    // The error_code overload does not throw; when there is no log file, ec is set and the frame
    // count stays 0.
    const auto size = std::filesystem::file_size(wal, ec);
    std::uint32_t frames = 0;
    // A write-ahead log is a 32-byte header and frames of a 24-byte header plus one page.
    if (!ec && size >= 33) {
      // With 4096-byte pages a frame takes 4120 bytes, so a log of 41232 bytes gives (41232 - 32)
      // / 4120 = 10; a partial last frame is dropped. The count follows file size, and SQLite may
      // keep the log at its length after a checkpoint, so it can include frames already copied
      // back.
      frames = static_cast<std::uint32_t>((size - 32) / (static_cast<std::uint64_t>(*page_size) + 24));
    }
    h.wal_frame_count = frames;
  }
  if (!single_int(conn, "PRAGMA schema_version")) h.schema_version_failed = true;
  return h;
}

}  // namespace dovizidiriz_odi
