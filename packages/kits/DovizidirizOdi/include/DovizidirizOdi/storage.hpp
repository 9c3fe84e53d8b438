#pragma once
// The five storage interfaces (backend, row store, blob store, audit log, observer), the
// records that cross them, and the configuration a backend is built from. Every handle is
// a std::shared_ptr; every failing operation returns a StorageError.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/value.hpp"
#include "platform/channel.hpp"

namespace dovizidiriz_odi {

// ---- configuration -------------------------------------------------------------------

enum class EncryptionMode : std::uint8_t { Unset = 0, RowLevel = 1, WholeFile = 2 };

struct EncryptionSettings {
  std::optional<std::string> key_id;
  std::optional<Bytes> key;
  EncryptionMode mode = EncryptionMode::Unset;
};

struct RowCacheConfig {
  std::int64_t max_bytes = 0;        // 0: no budget
  std::int32_t max_sensitivity = 0;  // highest sensitivity level (0..2) that may be cached
  bool enabled = false;

  // max_bytes below 1 becomes 0; max_sensitivity above 2 becomes 2 (negative stays).
  static RowCacheConfig make(bool enabled, std::int64_t max_bytes, std::int32_t max_sensitivity);
};

struct InMemoryBackendKind {};
struct SqliteBackendKind {
  std::string path;  // ":memory:" allowed
  double busy_timeout_secs = 5.0;
  // Page cache of a keyed (whole-file encrypted) connection, in KiB. SQLCipher decrypts every
  // page that misses the cache and turns memory mapping off for keyed files, so the default
  // cache of 2000 KiB makes every read of a larger working set pay for decryption again. The
  // cache fills only as pages are read. Values below SQLite's own default are raised to it;
  // plain files keep SQLite's default and read through the memory map.
  std::int64_t keyed_page_cache_kib = kDefaultKeyedPageCacheKib;

  static constexpr std::int64_t kDefaultKeyedPageCacheKib = 64 * 1024;
  static constexpr std::int64_t kMinPageCacheKib = 2000;  // SQLite's default cache_size of -2000
};
struct PostgresBackendKind {
  std::string connection;
};
using BackendKind = std::variant<InMemoryBackendKind, SqliteBackendKind, PostgresBackendKind>;

struct BackendConfiguration {
  EncryptionSettings encryption;
  BackendKind backend;
  RowCacheConfig row_cache;
  uuid::Uuid instance_id;
};

// The configuration of the job-queue database that belongs to a backend's estate: the
// instance id XOR-ed with the file name; SQLite paths become "<dir>/<stem>.<file name>".
// PostgreSQL is refused with FeatureGated.
Result<BackendConfiguration> queue_config_for_backend(const BackendConfiguration& config,
                                                      std::string_view queue_file_name);

// ---- records crossing the interfaces -------------------------------------------------

enum class ChangeKind : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct ChangeEvent {
  std::string table;
  std::optional<uuid::Uuid> row_id;
  ChangeKind kind = ChangeKind::Insert;
  std::optional<Row> row;   // where the backend supplies one
  std::optional<HLC> hlc;   // no writer sets it
};

enum class BlobChangeKind : std::uint8_t { Put = 0, Delete = 1 };

struct BlobChangeEvent {
  std::string key;
  std::optional<Bytes> bytes;  // the new content of a put
  BlobChangeKind kind = BlobChangeKind::Put;
};

using ContentHash = std::array<std::uint8_t, 32>;

struct ContentChangeEvent {
  std::string table;
  uuid::Uuid row_id;
  ContentHash previous_hash{};
  ContentHash new_hash{};
};

// One audit record, identified by event_id together with hlc. The words are bit patterns
// of the kits, stored and returned unchanged.
struct AuditEvent {
  uuid::Uuid event_id;
  HLC hlc;
  uuid::Uuid estate_uuid;
  uuid::Uuid row_id;
  std::string verb;
  std::optional<std::int64_t> before_adjective;
  std::optional<std::int64_t> before_operational;
  std::optional<std::int64_t> before_provenance;
  std::int64_t after_adjective = 0;
  std::int64_t after_operational = 0;
  std::int64_t after_provenance = 0;
  std::optional<std::int64_t> before_lattice_anchor;
  std::int64_t after_lattice_anchor = 0;
  std::optional<std::int64_t> before_lattice_qid;
  std::int64_t after_lattice_qid = 0;
  std::string actor;
  std::optional<std::string> reason;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The shape of a query: predicate (none: every row), order terms, limit, offset.
struct QueryOptions {
  std::optional<Predicate> predicate;
  std::vector<OrderTerm> order;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  static QueryOptions all() { return {}; }
  static QueryOptions where(Predicate p) {
    QueryOptions o;
    o.predicate = std::move(p);
    return o;
  }
};

// The table name and id of a written row.
struct WrittenRow {
  std::string table;
  uuid::Uuid row_id;
};

// Rows a skipping query could read, with the number of rows it skipped.
struct SkippedRows {
  std::vector<Row> rows;
  std::uint64_t skipped = 0;
};

// Takes a blob column's bytes in order, a piece at a time.
class BlobPieceWriter {
 public:
  virtual ~BlobPieceWriter() = default;
  virtual Status write(std::span<const std::uint8_t> piece) = 0;
};

// Writes every byte of one blob, in order, through the writer it is given.
using BlobFill = std::function<Status(BlobPieceWriter&)>;

// A blob column's value written in pieces: `size` bytes that `fill` writes, in `column`.
struct StreamedBlob {
  std::string column;
  std::uint64_t size = 0;
  BlobFill fill;
};

// ---- interfaces ----------------------------------------------------------------------

class RowStore {
 public:
  virtual ~RowStore() = default;

  virtual Result<WrittenRow> insert(std::string_view table, Row row) = 0;
  virtual Result<WrittenRow> upsert(std::string_view table, Row row,
                                    const std::vector<std::string>& conflict_columns) = 0;
  virtual Result<std::uint64_t> update(std::string_view table, Row changes, const Predicate& predicate) = 0;
  // The delete operation.
  virtual Result<std::uint64_t> remove(std::string_view table, const Predicate& predicate) = 0;
  virtual Result<std::vector<Row>> query(std::string_view table, const QueryOptions& options) = 0;
  // An empty column list means whole rows.
  virtual Result<std::vector<Row>> query_projected(std::string_view table, const std::vector<std::string>& columns,
                                                   const QueryOptions& options) = 0;
  virtual Result<std::uint64_t> count(std::string_view table, const std::optional<Predicate>& predicate) = 0;
  virtual Result<SkippedRows> query_projected_skip_corrupt(std::string_view table,
                                                           const std::vector<std::string>& columns,
                                                           const QueryOptions& options) = 0;
  virtual Result<SkippedRows> query_skip_corrupt(std::string_view table, const QueryOptions& options) = 0;

  // An upsert whose `blob.column` holds the `blob.size` bytes that `blob.fill` writes, for
  // values of hundreds of megabytes: the backend takes them in pieces, so the caller never
  // builds the whole value and the backend holds at most one copy of it while writing. The row
  // is written whole or not at all (a failing fill, or a fill that writes other than
  // `blob.size` bytes, leaves the stored row as it was). On SQLite the change notice carries the
  // row without the blob column. This default gathers the pieces and calls upsert.
  virtual Result<WrittenRow> upsert_streamed(std::string_view table, Row row,
                                             const std::vector<std::string>& conflict_columns, const StreamedBlob& blob);
  // The blob in `column` of the first row `predicate` matches, read in pieces into one buffer
  // (no other copy of it is held); nullopt when no row matches or the column holds no blob.
  // This default reads the column through query_projected.
  virtual Result<std::optional<Bytes>> read_blob(std::string_view table, const Predicate& predicate,
                                                 std::string_view column);

  // The as-of queries refuse a given point with FeatureGated "asOfQuery" before anything
  // else; without one they are the plain queries. Override only to add behaviour.
  virtual Result<std::vector<Row>> query_as_of(std::string_view table, const QueryOptions& options,
                                               const std::optional<HLC>& as_of);
  virtual Result<std::vector<Row>> query_projected_as_of(std::string_view table,
                                                         const std::vector<std::string>& columns,
                                                         const QueryOptions& options,
                                                         const std::optional<HLC>& as_of);
  virtual Result<SkippedRows> query_skip_corrupt_as_of(std::string_view table, const QueryOptions& options,
                                                       const std::optional<HLC>& as_of);

  virtual Status begin() = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
};

// A transaction opened with a row store's begin and ended on every path: commit() keeps its
// work, and leaving the scope without commit (an early return, an error, an exception) rolls
// it back. A begin without one blocks every other thread of the backend for ever once a path
// forgets its end.
//
//   auto tx = ScopedTransaction::begin(*rows);
//   if (!tx) return std::unexpected(tx.error());
//   if (auto r = rows->insert("t", row); !r) return std::unexpected(r.error());  // rolled back
//   return tx->commit();
//
// Prefer StorageBackend::with_transaction, which also groups the blob store and audit log;
// both end their transaction on the thread that opened it.
class ScopedTransaction {
 public:
  static Result<ScopedTransaction> begin(RowStore& store);
  ScopedTransaction(ScopedTransaction&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
  ScopedTransaction& operator=(ScopedTransaction&&) = delete;
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;
  ~ScopedTransaction();

  // Both end the transaction, whatever they return; a second call does nothing.
  Status commit();
  Status rollback();
  bool open() const noexcept { return store_ != nullptr; }

 private:
  explicit ScopedTransaction(RowStore& store) : store_(&store) {}
  RowStore* store_;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual Status put(std::string_view key, std::span<const std::uint8_t> bytes) = 0;
  virtual Result<std::optional<Bytes>> get(std::string_view key) = 0;
  // The delete operation; succeeds for a key that is not stored.
  virtual Status remove(std::string_view key) = 0;
  virtual Result<bool> exists(std::string_view key) = 0;
  virtual Result<std::optional<std::uint64_t>> len(std::string_view key) = 0;
  virtual Result<std::vector<std::string>> keys() = 0;
};

class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // An event whose event_id and hlc are both stored already is dropped; still success.
  virtual Status append(AuditEvent event) = 0;
  // Stops at the first failure; the events before it stay appended.
  virtual Status append_many(std::vector<AuditEvent> events) = 0;
  // Events stamped strictly after the cursor, of the row when given, in stamp order.
  virtual Result<std::vector<AuditEvent>> read_after(const std::optional<HLC>& cursor,
                                                     const std::optional<uuid::Uuid>& row_id,
                                                     std::uint64_t limit) = 0;
  virtual Result<std::vector<AuditEvent>> read_all(const uuid::Uuid& row_id) = 0;
  // Empty when either list is empty.
  virtual Result<std::set<uuid::Uuid>> rows_with_verbs(const std::vector<uuid::Uuid>& row_ids,
                                                       const std::vector<std::string>& verbs) = 0;
  virtual Result<std::uint64_t> count() = 0;
};

using ChangeReceiver = platform::Receiver<ChangeEvent>;
using BlobChangeReceiver = platform::Receiver<BlobChangeEvent>;
using ContentChangeReceiver = platform::Receiver<ContentChangeEvent>;

class Observer {
 public:
  virtual ~Observer() = default;
  // Every change notice of `table` whose kind is in `kinds`; never fails.
  virtual Result<ChangeReceiver> subscribe(std::string_view table, std::set<ChangeKind> kinds) = 0;
  // Blob change notices (in memory); a closed channel on SQLite.
  virtual BlobChangeReceiver subscribe_all() = 0;
  // A closed channel in both backends.
  virtual ContentChangeReceiver subscribe_content() = 0;
};

// What a transaction's closure may touch.
class StorageView {
 public:
  virtual ~StorageView() = default;
  virtual std::shared_ptr<RowStore> row_store() = 0;
  virtual std::shared_ptr<BlobStore> blob_store() = 0;
  virtual std::shared_ptr<AuditLog> audit_log() = 0;
};

using TransactionBody = std::function<Status(StorageView&)>;

class StorageBackend : public StorageView {
 public:
  // The backend itself.
  StorageBackend& as_backend() noexcept { return *this; }
  // Each call makes a new handle; all handles see the same data. row_store() wraps the
  // store in a CachingRowStore when the configuration's row cache is on.
  std::shared_ptr<RowStore> row_store() override = 0;
  std::shared_ptr<BlobStore> blob_store() override = 0;
  std::shared_ptr<AuditLog> audit_log() override = 0;
  virtual std::shared_ptr<Observer> observer() = 0;
  virtual Status apply_schema(const KitSchema& schema) = 0;
  // Has no effect in either backend.
  virtual Status reserved_hook() { return {}; }
  // Highest version recorded for any kit, 0 when none.
  virtual Result<std::int32_t> schema_version() = 0;
  // The kit's recorded version, 0 when none (or unreadable).
  virtual std::int32_t kit_version(std::string_view kit_id) = 0;
  virtual Status ensure_schema(const KitSchema& schema) = 0;
  // Everything the body does through the view is one unit: a failing body leaves nothing.
  virtual Status with_transaction(const TransactionBody& body) = 0;
  // True while the calling thread has a transaction open on this backend (a with_transaction
  // body, or a row store's begin not yet ended), so a component can tell whether its writes
  // already share the caller's unit or need one of their own. A wrapper that cannot tell says
  // false.
  virtual bool transaction_open_here() const { return false; }
};

using StorageBackendPtr = std::shared_ptr<StorageBackend>;
using RowStorePtr = std::shared_ptr<RowStore>;
using BlobStorePtr = std::shared_ptr<BlobStore>;
using AuditLogPtr = std::shared_ptr<AuditLog>;
using ObserverPtr = std::shared_ptr<Observer>;

// Keeps only the named columns a row holds; an empty list keeps the row whole.
Row project_row(const Row& row, const std::vector<std::string>& columns);

}  // namespace dovizidiriz_odi
