/*
 * Holds the storage logic that does not depend on a backend: limits on cache settings, the
 * configuration of a queue that sits beside an estate, a scope guard for transactions, and
 * fallback RowStore operations. The fallbacks are built on query, query_projected,
 * query_skip_corrupt and upsert, so a store that overrides only those still gets point-in-time,
 * streamed and blob calls. Point-in-time reads refuse a given time and otherwise pass straight
 * through. The streamed upsert collects the whole blob in memory before it touches the store.
 */
#include "DovizidirizOdi/storage.hpp"

#include <filesystem>

#include "streamed_blob.hpp"

namespace dovizidiriz_odi {

// Pulls out-of-range settings to the nearest limit: a max_bytes of -5 becomes 0 and a
// max_sensitivity of 7 becomes 2. There is no lower limit on max_sensitivity, so negative values
// pass unchanged.
RowCacheConfig RowCacheConfig::make(bool enabled, std::int64_t max_bytes, std::int32_t max_sensitivity) {
  RowCacheConfig c;
  c.enabled = enabled;
  c.max_bytes = max_bytes < 1 ? 0 : max_bytes;
  c.max_sensitivity = max_sensitivity > 2 ? 2 : max_sensitivity;
  return c;
}

namespace {

// Puts the queue file in the estate's directory, with the estate's stem as prefix:
// "/data/estate.sqlite" and "queue.db" give "/data/estate.queue.db". A path without a file name,
// such as "/data/", gives "/data/queue.db".
std::string queue_path_for(const std::string& estate_path, std::string_view queue_file_name) {
  const std::filesystem::path p(estate_path);
  const std::string stem = p.has_filename() ? p.stem().string() : std::string();
  const std::string parent = p.parent_path().string();
  std::string file = stem.empty() ? std::string(queue_file_name) : stem + "." + std::string(queue_file_name);
  return parent.empty() ? file : parent + "/" + file;
}

}  // namespace

// Works on a copy, so config stays as it was. The same config and file name give the same result
// each time, which lets a reopened estate find its queue again.
Result<BackendConfiguration> queue_config_for_backend(const BackendConfiguration& config,
                                                      std::string_view queue_file_name) {
  if (std::holds_alternative<PostgresBackendKind>(config.backend)) {
    return std::unexpected(StorageError::feature_gated(
        "queue_sibling for PostgreSQL backend is deferred. Use SQLite or InMemory estates for per-estate queue "
        "configuration."));
  }
  BackendConfiguration out = config;
  auto id = config.instance_id.bytes();
  for (std::size_t i = 0; i < queue_file_name.size(); ++i) {
    // Folds the name into the 16 id bytes by XOR, wrapping after the last: characters 0 and 16
    // both land on byte 0. An id byte 0x10 meeting 'q' (0x71) becomes 0x61. An empty name leaves
    // the id unchanged.
    id[i % 16] ^= static_cast<std::uint8_t>(queue_file_name[i]);
  }
  out.instance_id = uuid::Uuid(id);
  if (auto* s = std::get_if<SqliteBackendKind>(&out.backend)) {
    s->path = queue_path_for(s->path, queue_file_name);
  }
  return out;
}

Result<ScopedTransaction> ScopedTransaction::begin(RowStore& store) {
  if (auto r = store.begin(); !r) return std::unexpected(std::move(r.error()));
  return ScopedTransaction(store);
}

ScopedTransaction::~ScopedTransaction() {
  // Runs only when neither commit nor rollback was called. The result is dropped because a
  // destructor cannot return it.
  if (store_) (void)store_->rollback();
}

Status ScopedTransaction::commit() {
  if (!store_) return {};
  // store_ is cleared before the store commits, so the destructor does not roll back afterwards,
  // even when the commit fails. A second commit or rollback does nothing and reports success.
  return std::exchange(store_, nullptr)->commit();
}

Status ScopedTransaction::rollback() {
  if (!store_) return {};
  return std::exchange(store_, nullptr)->rollback();
}

Row project_row(const Row& row, const std::vector<std::string>& columns) {
  // An empty column list means the whole row, not an empty one.
  if (columns.empty()) return row;
  Row out;
  for (const auto& c : columns) {
    // A column the row lacks is left out of the result instead of being added as Null.
    if (auto it = row.find(c); it != row.end()) out.insert_or_assign(c, it->second);
  }
  return out;
}

namespace {
StorageError as_of_refused() { return StorageError::feature_gated("asOfQuery"); }
}  // namespace

Result<std::vector<Row>> RowStore::query_as_of(std::string_view table, const QueryOptions& options,
                                               const std::optional<HLC>& as_of) {
  if (as_of) return std::unexpected(as_of_refused());
  return query(table, options);
}

Result<std::vector<Row>> RowStore::query_projected_as_of(std::string_view table,
                                                         const std::vector<std::string>& columns,
                                                         const QueryOptions& options,
                                                         const std::optional<HLC>& as_of) {
  if (as_of) return std::unexpected(as_of_refused());
  return query_projected(table, columns, options);
}

Result<SkippedRows> RowStore::query_skip_corrupt_as_of(std::string_view table, const QueryOptions& options,
                                                       const std::optional<HLC>& as_of) {
  if (as_of) return std::unexpected(as_of_refused());
  return query_skip_corrupt(table, options);
}

namespace {

// Gathers a streamed blob into one buffer of its announced size.
class GatheringWriter final : public BlobPieceWriter {
 public:
  explicit GatheringWriter(std::uint64_t size) : size_(size) { bytes_.reserve(size); }
  Status write(std::span<const std::uint8_t> piece) override {
    // Comparing with the room left avoids a sum that could overflow, and bytes_ never exceeds
    // size_, so the subtraction cannot wrap. With 10 announced and 7 held, a piece of 4 is refused
    // whole.
    if (piece.size() > size_ - bytes_.size()) return std::unexpected(streamed_blob_overrun(size_));
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    return {};
  }
  std::uint64_t written() const { return bytes_.size(); }
  Bytes take() { return std::move(bytes_); }

 private:
  std::uint64_t size_;
  Bytes bytes_;
};

}  // namespace

StorageError streamed_blob_overrun(std::uint64_t size) {
  return StorageError::ConstraintViolation{"streamed blob: more bytes written than the " + std::to_string(size) +
                                           " announced"};
}

StorageError streamed_blob_short(std::uint64_t written, std::uint64_t size) {
  return StorageError::ConstraintViolation{"streamed blob: " + std::to_string(written) + " bytes written of the " +
                                           std::to_string(size) + " announced"};
}

Result<WrittenRow> RowStore::upsert_streamed(std::string_view table, Row row,
                                             const std::vector<std::string>& conflict_columns,
                                             const StreamedBlob& blob) {
  GatheringWriter w(blob.size);
  if (auto r = blob.fill(w); !r) return std::unexpected(std::move(r.error()));
  // The writer refuses anything past the announced size, so a mismatch here means too few bytes.
  if (w.written() != blob.size) return std::unexpected(streamed_blob_short(w.written(), blob.size));
  row.insert_or_assign(blob.column, Value::Blob(w.take()));
  return upsert(table, std::move(row), conflict_columns);
}

// Gives an empty optional, not an error, when no row matches, the row lacks the column, or its
// value is of another kind, Null included.
Result<std::optional<Bytes>> RowStore::read_blob(std::string_view table, const Predicate& predicate,
                                                 std::string_view column) {
  QueryOptions q = QueryOptions::where(predicate);
  q.limit = 1;
  auto rows = query_projected(table, {std::string(column)}, q);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Bytes>{};
  auto it = rows->front().find(std::string(column));
  Bytes* bytes = it == rows->front().end() ? nullptr : it->second.as_blob();
  if (!bytes) return std::optional<Bytes>{};
  // The row is a local result, so its bytes are moved out instead of copied.
  return std::optional<Bytes>{std::move(*bytes)};
}

}  // namespace dovizidiriz_odi
