/*
 * Wraps a storage backend so that a test can make one chosen write fail. The backend, its
 * transaction views, row stores and audit logs share one WriteCounter, so writes are numbered in a
 * single sequence whichever wrapper they pass through. Each counted write asks the counter first
 * and reaches the inner object only if allowed; reads are passed on. A test keeps its own pointer
 * to the counter to pick the failing write or restart the count.
 */
#pragma once
// A backend that forwards everything to another one and fails its n-th write (insert,
// upsert, update, delete or audit append), inside transactions as well as outside.
#include <atomic>
#include <memory>

#include "DovizidirizOdi/storage.hpp"
#include "DovizidirizOdiTesting/forwarding.hpp"

namespace locus_failing {

using namespace dovizidiriz_odi;

struct WriteCounter {
  std::atomic<int> seen{0};
  // Counted from 1. A value of 3 lets two writes pass and fails the third. It is a plain int, so
  // set it while no other thread is writing.
  int fail_at = 0;  // 0: never
  Status next() {
    // The atomic increment gives each caller its own number, so just one call can match. The test
    // is for equality, so later writes go through again.
    const int n = ++seen;
    if (fail_at != 0 && n == fail_at) return std::unexpected(StorageError::backend("injected write failure"));
    return {};
  }
};

// Overrides the four calls that change rows; the rest keep the behaviour of ForwardingRowStore.
class FailingRowStore : public test_support::ForwardingRowStore {
 public:
  FailingRowStore(std::shared_ptr<RowStore> inner, std::shared_ptr<WriteCounter> c)
      : ForwardingRowStore(std::move(inner)), c_(std::move(c)) {}
  Result<WrittenRow> insert(std::string_view t, Row r) override {
    // Asked before the inner call, so an injected failure leaves the inner store untouched.
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return inner_->insert(t, std::move(r));
  }
  Result<WrittenRow> upsert(std::string_view t, Row r, const std::vector<std::string>& cc) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return inner_->upsert(t, std::move(r), cc);
  }
  Result<std::uint64_t> update(std::string_view t, Row r, const Predicate& p) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return inner_->update(t, std::move(r), p);
  }
  Result<std::uint64_t> remove(std::string_view t, const Predicate& p) override {
    if (auto s = c_->next(); !s) return std::unexpected(s.error());
    return inner_->remove(t, p);
  }

 private:
  std::shared_ptr<WriteCounter> c_;
};

class FailingAuditLog : public AuditLog {
 public:
  FailingAuditLog(std::shared_ptr<AuditLog> inner, std::shared_ptr<WriteCounter> c) : in_(std::move(inner)), c_(std::move(c)) {}
  Status append(AuditEvent e) override {
    if (auto s = c_->next(); !s) return s;
    return in_->append(std::move(e));
  }
  // Passed on without counting: a batch neither fails here nor shifts the number of a later write.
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

// Keeps a reference to the inner view, so it must not outlive the transaction body it is made for.
class FailingView : public StorageView {
 public:
  FailingView(StorageView& inner, std::shared_ptr<WriteCounter> c) : in_(inner), c_(std::move(c)) {}
  // Each call makes a new wrapper, but the shared counter carries the numbering on from one to the
  // next.
  std::shared_ptr<RowStore> row_store() override { return std::make_shared<FailingRowStore>(in_.row_store(), c_); }
  // Blob storage is handed out unwrapped, so blob writes are not counted.
  std::shared_ptr<BlobStore> blob_store() override { return in_.blob_store(); }
  std::shared_ptr<AuditLog> audit_log() override { return std::make_shared<FailingAuditLog>(in_.audit_log(), c_); }

 private:
  StorageView& in_;
  std::shared_ptr<WriteCounter> c_;
};

class FailingBackend : public test_support::ForwardingBackend {
 public:
  FailingBackend(StorageBackendPtr inner, std::shared_ptr<WriteCounter> c)
      : ForwardingBackend(std::move(inner)), c_(std::move(c)) {}
  std::shared_ptr<RowStore> row_store() override { return std::make_shared<FailingRowStore>(inner_->row_store(), c_); }
  std::shared_ptr<AuditLog> audit_log() override { return std::make_shared<FailingAuditLog>(inner_->audit_log(), c_); }
  Status with_transaction(const TransactionBody& body) override {
    // The inner backend runs the transaction and receives the body's status, an injected failure
    // included, if the body returns it. The view is wrapped because the body would otherwise write
    // past the counter.
    return inner_->with_transaction([&](StorageView& view) {
      FailingView wrapped(view, c_);
      return body(wrapped);
    });
  }

 private:
  std::shared_ptr<WriteCounter> c_;
};

}  // namespace locus_failing
