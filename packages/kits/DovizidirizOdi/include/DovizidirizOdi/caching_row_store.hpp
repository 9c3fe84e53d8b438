#pragma once
// A row store that answers point lookups (an equality on a Uuid value) from a bounded,
// least-recently-used cache of rows, and passes everything else to the store it wraps.
//
//   auto cached = std::make_shared<CachingRowStore>(inner, RowCacheConfig::make(true, 1 << 20, 2));
//
// The cache is private to the wrapper: writes made through other handles of the same
// backend, or by other processes, do not reach it. Writes through the wrapper evict every
// cached answer they may have made stale; a rollback through it empties the cache.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DovizidirizOdi/storage.hpp"

namespace dovizidiriz_odi {

namespace caching_detail {
struct CacheState;
}

class CachingRowStore final : public RowStore {
 public:
  CachingRowStore(std::shared_ptr<RowStore> inner, RowCacheConfig config);
  ~CachingRowStore() override;
  CachingRowStore(const CachingRowStore&) = delete;
  CachingRowStore& operator=(const CachingRowStore&) = delete;

  Result<WrittenRow> insert(std::string_view table, Row row) override;
  Result<WrittenRow> upsert(std::string_view table, Row row, const std::vector<std::string>& conflict_columns) override;
  // Both go to the inner store: a value this large is never cached, and a write drops the
  // table's cached answers.
  Result<WrittenRow> upsert_streamed(std::string_view table, Row row, const std::vector<std::string>& conflict_columns,
                                     const StreamedBlob& blob) override;
  Result<std::optional<Bytes>> read_blob(std::string_view table, const Predicate& predicate,
                                         std::string_view column) override;
  Result<std::uint64_t> update(std::string_view table, Row changes, const Predicate& predicate) override;
  Result<std::uint64_t> remove(std::string_view table, const Predicate& predicate) override;
  Result<std::vector<Row>> query(std::string_view table, const QueryOptions& options) override;
  Result<std::vector<Row>> query_projected(std::string_view table, const std::vector<std::string>& columns,
                                           const QueryOptions& options) override;
  Result<std::uint64_t> count(std::string_view table, const std::optional<Predicate>& predicate) override;
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view table, const std::vector<std::string>& columns,
                                                   const QueryOptions& options) override;
  Result<SkippedRows> query_skip_corrupt(std::string_view table, const QueryOptions& options) override;
  Result<std::vector<Row>> query_as_of(std::string_view table, const QueryOptions& options,
                                       const std::optional<HLC>& as_of) override;
  Result<std::vector<Row>> query_projected_as_of(std::string_view table, const std::vector<std::string>& columns,
                                                 const QueryOptions& options,
                                                 const std::optional<HLC>& as_of) override;
  Result<SkippedRows> query_skip_corrupt_as_of(std::string_view table, const QueryOptions& options,
                                               const std::optional<HLC>& as_of) override;
  Status begin() override;
  Status commit() override;
  Status rollback() override;

  const RowCacheConfig& config() const noexcept { return config_; }
  // Diagnostics: entries held and the sum of their size estimates.
  std::size_t entry_count() const;
  std::uint64_t bytes_in_use() const;

 private:
  Result<std::vector<Row>> cached_read(std::string_view table, const QueryOptions& options,
                                       const std::optional<HLC>& as_of);
  Result<SkippedRows> skip_corrupt(std::string_view table, const std::vector<std::string>& columns,
                                   const QueryOptions& options, bool projected);

  std::shared_ptr<RowStore> inner_;
  std::unique_ptr<caching_detail::CacheState> state_;
  RowCacheConfig config_;
};

}  // namespace dovizidiriz_odi
