/*
 * Two adapter classes hold an inner object and turn each overridden virtual call into the same
 * call on it, handing back its result or error unchanged. Neither keeps state besides that handle.
 * The two are not linked: a wrapped backend still hands out the inner backend's own row store, so
 * a test that wants both layers doubled must also override row_store(). Calls the inner object
 * makes on itself never come back through the wrapper's overrides.
 */
#pragma once
// Bases for test doubles that wrap a real row store or backend: everything is passed on to the
// wrapped one, so a double overrides only what it counts, refuses or breaks.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DovizidirizOdi/storage.hpp"

namespace dovizidiriz_odi::test_support {

// The as-of queries are not passed on: RowStore's own versions refuse a given point and
// otherwise call this object's plain queries, so an override of those sees them too.
class ForwardingRowStore : public RowStore {
 public:
  // `inner` must not be null, since every forward dereferences it unchecked.
  explicit ForwardingRowStore(RowStorePtr inner) : inner_(std::move(inner)) {}

  // The row is moved onward, so an override that records or retries it must look at it or copy it
  // before calling this base version.
  Result<WrittenRow> insert(std::string_view table, Row row) override { return inner_->insert(table, std::move(row)); }
  Result<WrittenRow> upsert(std::string_view table, Row row, const std::vector<std::string>& conflict_columns) override {
    return inner_->upsert(table, std::move(row), conflict_columns);
  }
  Result<std::uint64_t> update(std::string_view table, Row changes, const Predicate& predicate) override {
    return inner_->update(table, std::move(changes), predicate);
  }
  Result<std::uint64_t> remove(std::string_view table, const Predicate& predicate) override {
    return inner_->remove(table, predicate);
  }
  // Each read has its own forward: overriding query() alone does not catch query_projected() or
  // the skip-corrupt variants.
  Result<std::vector<Row>> query(std::string_view table, const QueryOptions& options) override {
    return inner_->query(table, options);
  }
  Result<std::vector<Row>> query_projected(std::string_view table, const std::vector<std::string>& columns,
                                           const QueryOptions& options) override {
    return inner_->query_projected(table, columns, options);
  }
  Result<std::uint64_t> count(std::string_view table, const std::optional<Predicate>& predicate) override {
    return inner_->count(table, predicate);
  }
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view table, const std::vector<std::string>& columns,
                                                   const QueryOptions& options) override {
    return inner_->query_projected_skip_corrupt(table, columns, options);
  }
  Result<SkippedRows> query_skip_corrupt(std::string_view table, const QueryOptions& options) override {
    return inner_->query_skip_corrupt(table, options);
  }
  // No transaction state is tracked here. A double that refuses commit() without forwarding it
  // leaves the inner transaction open until rollback() reaches the inner store.
  Status begin() override { return inner_->begin(); }
  Status commit() override { return inner_->commit(); }
  Status rollback() override { return inner_->rollback(); }

 protected:
  RowStorePtr inner_;
};

class ForwardingBackend : public StorageBackend {
 public:
  explicit ForwardingBackend(StorageBackendPtr inner) : inner_(std::move(inner)) {}

  std::shared_ptr<RowStore> row_store() override { return inner_->row_store(); }
  std::shared_ptr<BlobStore> blob_store() override { return inner_->blob_store(); }
  std::shared_ptr<AuditLog> audit_log() override { return inner_->audit_log(); }
  std::shared_ptr<Observer> observer() override { return inner_->observer(); }
  Status apply_schema(const KitSchema& schema) override { return inner_->apply_schema(schema); }
  Result<std::int32_t> schema_version() override { return inner_->schema_version(); }
  // Returns a bare number, so unlike schema_version() a double has no error channel here.
  std::int32_t kit_version(std::string_view kit_id) override { return inner_->kit_version(kit_id); }
  Status ensure_schema(const KitSchema& schema) override { return inner_->ensure_schema(schema); }
  // The inner backend runs the body, so whatever it passes to the body is its own, not a double's.
  Status with_transaction(const TransactionBody& body) override { return inner_->with_transaction(body); }

 protected:
  StorageBackendPtr inner_;
};

}  // namespace dovizidiriz_odi::test_support
