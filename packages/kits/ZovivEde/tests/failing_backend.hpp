#pragma once
// A backend that forwards everything to another one and fails its n-th write (insert,
// upsert, update, delete or audit append), inside transactions as well as outside.
#include <atomic>
#include <memory>

#include "DovizidirizOdi/storage.hpp"

namespace locus_failing {

using namespace dovizidiriz_odi;

struct WriteCounter {
  std::atomic<int> seen{0};
  int fail_at = 0;  // 0: never
  Status next() {
    const int n = ++seen;
    if (fail_at != 0 && n == fail_at) return std::unexpected(StorageError::backend("injected write failure"));
    return {};
  }
};

class FailingRowStore : public RowStore {
 public:
  FailingRowStore(std::shared_ptr<RowStore> inner, std::shared_ptr<WriteCounter> c) : in_(std::move(inner)), c_(std::move(c)) {}
  Result<WrittenRow> insert(std::string_view t, Row r) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return in_->insert(t, std::move(r));
  }
  Result<WrittenRow> upsert(std::string_view t, Row r, const std::vector<std::string>& cc) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return in_->upsert(t, std::move(r), cc);
  }
  Result<std::uint64_t> update(std::string_view t, Row r, const Predicate& p) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return in_->update(t, std::move(r), p);
  }
  Result<std::uint64_t> remove(std::string_view t, const Predicate& p) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return in_->remove(t, p);
  }
  Result<std::vector<Row>> query(std::string_view t, const QueryOptions& o) override { return in_->query(t, o); }
  Result<std::vector<Row>> query_projected(std::string_view t, const std::vector<std::string>& c,
                                           const QueryOptions& o) override {
    return in_->query_projected(t, c, o);
  }
  Result<std::uint64_t> count(std::string_view t, const std::optional<Predicate>& p) override { return in_->count(t, p); }
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view t, const std::vector<std::string>& c,
                                                   const QueryOptions& o) override {
    return in_->query_projected_skip_corrupt(t, c, o);
  }
  Result<SkippedRows> query_skip_corrupt(std::string_view t, const QueryOptions& o) override {
    return in_->query_skip_corrupt(t, o);
  }
  Status begin() override { return in_->begin(); }
  Status commit() override { return in_->commit(); }
  Status rollback() override { return in_->rollback(); }

 private:
  std::shared_ptr<RowStore> in_;
  std::shared_ptr<WriteCounter> c_;
};

class FailingAuditLog : public AuditLog {
 public:
  FailingAuditLog(std::shared_ptr<AuditLog> inner, std::shared_ptr<WriteCounter> c) : in_(std::move(inner)), c_(std::move(c)) {}
  Status append(AuditEvent e) override {
    if (auto s = c_->next(); !s) return s;
    return in_->append(std::move(e));
  }
  Status append_many(std::vector<AuditEvent> e) override { return in_->append_many(std::move(e)); }
  Result<std::vector<AuditEvent>> read_after(const std::optional<HLC>& c, const std::optional<uuid::Uuid>& r,
                                             std::uint64_t l) override {
    return in_->read_after(c, r, l);
  }
  Result<std::vector<AuditEvent>> read_all(const uuid::Uuid& r) override { return in_->read_all(r); }
  Result<std::set<uuid::Uuid>> rows_with_verbs(const std::vector<uuid::Uuid>& r, const std::vector<std::string>& v) override {
    return in_->rows_with_verbs(r, v);
  }
  Result<std::uint64_t> count() override { return in_->count(); }

 private:
  std::shared_ptr<AuditLog> in_;
  std::shared_ptr<WriteCounter> c_;
};

class FailingView : public StorageView {
 public:
  FailingView(StorageView& inner, std::shared_ptr<WriteCounter> c) : in_(inner), c_(std::move(c)) {}
  std::shared_ptr<RowStore> row_store() override { return std::make_shared<FailingRowStore>(in_.row_store(), c_); }
  std::shared_ptr<BlobStore> blob_store() override { return in_.blob_store(); }
  std::shared_ptr<AuditLog> audit_log() override { return std::make_shared<FailingAuditLog>(in_.audit_log(), c_); }

 private:
  StorageView& in_;
  std::shared_ptr<WriteCounter> c_;
};

class FailingBackend : public StorageBackend {
 public:
  FailingBackend(StorageBackendPtr inner, std::shared_ptr<WriteCounter> c) : in_(std::move(inner)), c_(std::move(c)) {}
  std::shared_ptr<RowStore> row_store() override { return std::make_shared<FailingRowStore>(in_->row_store(), c_); }
  std::shared_ptr<BlobStore> blob_store() override { return in_->blob_store(); }
  std::shared_ptr<AuditLog> audit_log() override { return std::make_shared<FailingAuditLog>(in_->audit_log(), c_); }
  std::shared_ptr<Observer> observer() override { return in_->observer(); }
  Status apply_schema(const KitSchema& s) override { return in_->apply_schema(s); }
  Result<std::int32_t> schema_version() override { return in_->schema_version(); }
  std::int32_t kit_version(std::string_view k) override { return in_->kit_version(k); }
  Status ensure_schema(const KitSchema& s) override { return in_->ensure_schema(s); }
  Status with_transaction(const TransactionBody& body) override {
    return in_->with_transaction([&](StorageView& view) {
      FailingView wrapped(view, c_);
      return body(wrapped);
    });
  }

 private:
  StorageBackendPtr in_;
  std::shared_ptr<WriteCounter> c_;
};

}  // namespace locus_failing
