// Named byte strings in "_zevudavovo_blobs". Stored as given: no row cipher, no notices.
#include "DovizidirizOdi/sqlite.hpp"
#include "sqlite_stores.hpp"

namespace dovizidiriz_odi::sqlite_detail {
namespace {

constexpr std::string_view kTable = "_zevudavovo_blobs";

// In the statements that take parameters the key is the first one, which is what bind_key relies
// on.
const std::string kGetSql = R"(SELECT "bytes" FROM "_zevudavovo_blobs" WHERE "key" = ?)";
// Insert or overwrite in one statement, so put needs no lookup first. The conflict clause needs
// "key" to be unique in the table.
const std::string kPutSql =
    "INSERT INTO \"_zevudavovo_blobs\" (\"key\", \"bytes\") VALUES (?, ?)\n"
    "                   ON CONFLICT(\"key\") DO UPDATE SET \"bytes\" = excluded.bytes";
const std::string kDeleteSql = R"(DELETE FROM "_zevudavovo_blobs" WHERE "key" = ?)";
// LENGTH of a BLOB is its number of bytes, so a size can be had without handing the bytes to the
// caller.
const std::string kLenSql = R"(SELECT LENGTH("bytes") FROM "_zevudavovo_blobs" WHERE "key" = ?)";
const std::string kKeysSql = R"(SELECT "key" FROM "_zevudavovo_blobs")";

// Reads the connection's last error, so it must be called before another statement runs on that
// connection.
StorageError fail(sqlite3* db, int rc) { return map_sqlite_error(last_error(db, rc), kTable); }
StorageError fail(const SqliteError& e) { return map_sqlite_error(e, kTable); }

// The copy that SQLITE_TRANSIENT asks for frees the statement from the lifetime of the caller's
// view.
int bind_key(sqlite3_stmt* stmt, std::string_view key) {
  return sqlite3_bind_text64(stmt, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A value of the wrong storage class, reported the way a typed column read reports it.
StorageError wrong_type(int col, const char* name, int type) {
  // Indexed by SQLite's own type codes, which run from 1 for INTEGER to 5 for NULL; the empty
  // entry fills the unused index 0. Type 3 gives "Text".
  static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const char* tn = type >= 1 && type <= 5 ? kNames[type] : "Unknown";
  return map_sqlite_error(
      SqliteError{SQLITE_MISMATCH, std::string("Invalid column type ") + tn + " at index: " + std::to_string(col) +
                                       ", name: " + name},
      kTable);
}

}  // namespace

// Stores the bytes under the key and replaces what was there. The lock is held through binding,
// stepping and reading the error, so the error reported belongs to this statement.
Status SqliteBlobStore::put(std::string_view key, std::span<const std::uint8_t> bytes) {
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(kPutSql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3* db = lock.conn().handle();
  static const std::uint8_t empty = 0;  // a null pointer would bind NULL, not an empty blob
  int rc = bind_key(stmt->get(), key);
  if (rc == SQLITE_OK) {
    // The length stays 0 for an empty span, so the byte at empty is never stored; only its address
    // matters.
    rc = sqlite3_bind_blob64(stmt->get(), 2, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return std::unexpected(fail(db, rc));
  rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(fail(db, rc));
  return {};
}

// An absent key is a success with an empty optional. A key stored with no bytes gives an optional
// that holds an empty Bytes, so callers can tell the two apart.
Result<std::optional<Bytes>> SqliteBlobStore::get(std::string_view key) {
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(kGetSql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3* db = lock.conn().handle();
  int rc = bind_key(stmt->get(), key);
  if (rc != SQLITE_OK) return std::unexpected(fail(db, rc));
  rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<Bytes>{};
  if (rc != SQLITE_ROW) return std::unexpected(fail(db, rc));
  const int type = sqlite3_column_type(stmt->get(), 0);
  // Checked before the value is fetched, because sqlite3_column_blob would hand out text or a
  // number as bytes.
  if (type != SQLITE_BLOB) return std::unexpected(wrong_type(0, "bytes", type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->get(), 0));
  const int n = sqlite3_column_bytes(stmt->get(), 0);
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty Bytes. Otherwise
  // the bytes are copied, as SQLite's memory does not outlive the statement's next step or reset.
  return std::optional<Bytes>(p ? Bytes(p, p + n) : Bytes());
}

// Deleting a key that is not there also ends in SQLITE_DONE, so it succeeds and the caller cannot
// tell the difference.
Status SqliteBlobStore::remove(std::string_view key) {
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(kDeleteSql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3* db = lock.conn().handle();
  int rc = bind_key(stmt->get(), key);
  if (rc != SQLITE_OK) return std::unexpected(fail(db, rc));
  rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(fail(db, rc));
  return {};
}

// An empty optional means that there is no such key, while 0 is the length of a blob that exists
// and is empty.
Result<std::optional<std::uint64_t>> SqliteBlobStore::len(std::string_view key) {
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(kLenSql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3* db = lock.conn().handle();
  int rc = bind_key(stmt->get(), key);
  if (rc != SQLITE_OK) return std::unexpected(fail(db, rc));
  rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::uint64_t>{};
  if (rc != SQLITE_ROW) return std::unexpected(fail(db, rc));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 0)));
}

// Asks len whether there is a row, so an empty blob counts as existing. It takes no lock of its
// own, as len does that.
Result<bool> SqliteBlobStore::exists(std::string_view key) {
  auto n = len(key);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->has_value();
}

// The query has no ORDER BY, so callers must not rely on the order of the keys. The lock is held
// until the last row is read, and an error midway drops the keys collected so far.
Result<std::vector<std::string>> SqliteBlobStore::keys() {
  ConnectionLock lock(*shared_);
  auto stmt = lock.conn().prepare_cached(kKeysSql);
  if (!stmt) return std::unexpected(fail(stmt.error()));
  sqlite3* db = lock.conn().handle();
  std::vector<std::string> out;
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(fail(db, rc));
    const int type = sqlite3_column_type(stmt->get(), 0);
    if (type != SQLITE_TEXT) return std::unexpected(wrong_type(0, "key", type));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    out.emplace_back(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
  }
  return out;
}

}  // namespace dovizidiriz_odi::sqlite_detail
