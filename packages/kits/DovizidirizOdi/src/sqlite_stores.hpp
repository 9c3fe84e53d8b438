#pragma once
// The three stores of the SQLite backend. Each handle keeps nothing of its own between
// operations; all handles of one backend share its connection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "observer.hpp"
#include "row_cipher.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "sqlite_connection.hpp"

namespace dovizidiriz_odi::sqlite_detail {

// What a read does with a row whose stored value the codec refuses: fail the read, or skip the
// row with the warning of the plain or the projected skipping query.
enum class SkipMode { None, Plain, Projected };

// Steps a prepared and bound statement to its end: each result column decoded by the type that
// `table` declares for a column of that name (by storage class when it declares none), the row
// opened by the row cipher, then handed to `sink`. A failing step, a refused value (unless
// skipped), a failing open or a failing sink ends the read with that error. `skipped` counts
// the rows left out.
using RowSink = std::function<Status(Row&&)>;
Status stream_rows(SqliteConnectionState& state, sqlite3_stmt* stmt, std::string_view table,
                   const EncryptionSettings& encryption, const AeadProvider& aead, SkipMode skip,
                   std::uint64_t& skipped, const RowSink& sink);

class SqliteRowStore final : public RowStore {
 public:
  SqliteRowStore(EncryptionSettings encryption, std::shared_ptr<SqliteShared> shared,
                 std::shared_ptr<ObserverHub> observers, std::shared_ptr<AeadProvider> aead)
      : encryption_(std::move(encryption)),
        shared_(std::move(shared)),
        observers_(std::move(observers)),
        aead_(std::move(aead)) {}

  Result<WrittenRow> insert(std::string_view table, Row row) override;
  Result<WrittenRow> upsert(std::string_view table, Row row, const std::vector<std::string>& conflict_columns) override;
  Result<std::uint64_t> update(std::string_view table, Row changes, const Predicate& predicate) override;
  Result<std::uint64_t> remove(std::string_view table, const Predicate& predicate) override;
  Result<std::vector<Row>> query(std::string_view table, const QueryOptions& options) override;
  Result<std::vector<Row>> query_projected(std::string_view table, const std::vector<std::string>& columns,
                                           const QueryOptions& options) override;
  Result<std::uint64_t> count(std::string_view table, const std::optional<Predicate>& predicate) override;
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view table, const std::vector<std::string>& columns,
                                                   const QueryOptions& options) override;
  Result<SkippedRows> query_skip_corrupt(std::string_view table, const QueryOptions& options) override;
  Result<WrittenRow> upsert_streamed(std::string_view table, Row row, const std::vector<std::string>& conflict_columns,
                                     const StreamedBlob& blob) override;
  Result<std::optional<Bytes>> read_blob(std::string_view table, const Predicate& predicate,
                                         std::string_view column) override;
  Status begin() override;
  Status commit() override;
  Status rollback() override;

 private:
  Result<SkippedRows> read(std::string_view table, const std::vector<std::string>& columns,
                           const QueryOptions& options, SkipMode skip);
  Status check_content_key_id(std::string_view table, const Row& row) const;
  // `zero_blob`, when given, names a column of `row` bound as that many zero bytes.
  struct ZeroBlob {
    std::string_view column;
    std::uint64_t size;
  };
  Status run_write(ConnectionLock& lock, std::string_view table, const Row& row,
                   const std::vector<std::string>* conflict_columns, const ZeroBlob* zero_blob);
  Result<WrittenRow> write_row(std::string_view table, Row row, const std::vector<std::string>* conflict_columns);
  // The change notice of a written row, and the id the write reports.
  WrittenRow announce_written(SqliteConnectionState& state, std::string_view table, Row row, ChangeKind kind);

  EncryptionSettings encryption_;
  std::shared_ptr<SqliteShared> shared_;
  std::shared_ptr<ObserverHub> observers_;
  std::shared_ptr<AeadProvider> aead_;
};

class SqliteBlobStore final : public BlobStore {
 public:
  explicit SqliteBlobStore(std::shared_ptr<SqliteShared> shared) : shared_(std::move(shared)) {}
  Status put(std::string_view key, std::span<const std::uint8_t> bytes) override;
  Result<std::optional<Bytes>> get(std::string_view key) override;
  Status remove(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Result<std::optional<std::uint64_t>> len(std::string_view key) override;
  Result<std::vector<std::string>> keys() override;

 private:
  std::shared_ptr<SqliteShared> shared_;
};

class SqliteAuditLog final : public AuditLog {
 public:
  explicit SqliteAuditLog(std::shared_ptr<SqliteShared> shared) : shared_(std::move(shared)) {}
  Status append(AuditEvent event) override;
  Status append_many(std::vector<AuditEvent> events) override;
  Result<std::vector<AuditEvent>> read_after(const std::optional<HLC>& cursor, const std::optional<uuid::Uuid>& row_id,
                                             std::uint64_t limit) override;
  Result<std::vector<AuditEvent>> read_all(const uuid::Uuid& row_id) override;
  Result<std::set<uuid::Uuid>> rows_with_verbs(const std::vector<uuid::Uuid>& row_ids,
                                               const std::vector<std::string>& verbs) override;
  Result<std::uint64_t> count() override;

 private:
  std::shared_ptr<SqliteShared> shared_;
};

// ---- statement texts shared with the tests -----------------------------------------------

// The twenty audit columns, quoted, comma-separated without blanks.
extern const std::string_view kAuditColumns;
// Rows per statement of rows_with_verbs.
inline constexpr std::size_t kRowsWithVerbsChunk = 500;
// The audit SELECT for the given conditions and limit (limits above i64 max become -1).
std::string audit_read_sql(bool with_cursor, bool with_row, std::uint64_t limit);
std::string audit_rows_with_verbs_sql(std::size_t ids, std::size_t verbs);

// The DDL of the schema application.
extern const std::string_view kMigrationsTableSql;
extern const std::string_view kAuditTableSql;
extern const std::string_view kBlobsTableSql;
extern const std::string_view kRecordVersionSql;
std::string create_table_sql(const TableDef& table);
std::string create_index_sql(const IndexDef& index);
std::string append_only_trigger_sql(std::string_view table, bool on_update);

}  // namespace dovizidiriz_odi::sqlite_detail
