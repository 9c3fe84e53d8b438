#pragma once
// The in-memory storage backend: every table, blob, audit event and kit version of one
// backend lives in process memory for as long as some handle to it (the backend, a store or
// an observer) is alive. Nothing is persisted.
//
//   auto backend = InMemoryStorage::open(uuid::Uuid::new_v4());
//   backend->apply_schema(schema);
//   auto rows = backend->row_store();
//
// Threads: every handle may be used from any thread; operations are serialised on the
// backend. While a thread runs a with_transaction body, operations of other threads on the
// same backend wait until the transaction has ended, so a rollback never takes their writes
// with it; the transaction's own thread keeps working through every store of the backend.
// A body must therefore not hand work on this backend to another thread and wait for it.
#include <cstdint>
#include <memory>
#include <string_view>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/storage.hpp"

namespace dovizidiriz_odi {

namespace inmemory_detail {
struct InMemoryShared;
}

class InMemoryStorage final : public StorageBackend {
 public:
  // A configuration of another kind is a programming error: throws std::logic_error
  // "InMemoryStorage requires BackendConfiguration::InMemory".
  static std::shared_ptr<InMemoryStorage> make(const BackendConfiguration& configuration);
  // An in-memory backend with the row cache off, encryption unset and the given identity.
  static std::shared_ptr<InMemoryStorage> open(const uuid::Uuid& instance_id);

  ~InMemoryStorage() override;
  InMemoryStorage(const InMemoryStorage&) = delete;
  InMemoryStorage& operator=(const InMemoryStorage&) = delete;

  const BackendConfiguration& configuration() const noexcept { return configuration_; }

  // A CachingRowStore around a fresh handle when the configuration's row cache is on.
  std::shared_ptr<RowStore> row_store() override;
  std::shared_ptr<BlobStore> blob_store() override;
  std::shared_ptr<AuditLog> audit_log() override;
  std::shared_ptr<Observer> observer() override;
  // Applies the schema only when the kit's recorded version is below the schema's.
  Status apply_schema(const KitSchema& schema) override;
  // Applies the schema whatever the recorded version.
  Status ensure_schema(const KitSchema& schema) override;
  Result<std::int32_t> schema_version() override;
  std::int32_t kit_version(std::string_view kit_id) override;
  // A failing body leaves the backend as the transaction found it and its notices are
  // never delivered; a succeeding one delivers its row notices, then its blob notices, in
  // write order, after the body has returned. Nested calls on the same thread act as
  // savepoints: an inner failure undoes only the inner work, and every notice is delivered
  // once, by the outermost transaction.
  Status with_transaction(const TransactionBody& body) override;
  bool transaction_open_here() const override;

 private:
  struct Private {};

 public:
  InMemoryStorage(Private, BackendConfiguration configuration);

 private:
  Status apply(const KitSchema& schema, bool only_when_newer);

  BackendConfiguration configuration_;
  std::shared_ptr<inmemory_detail::InMemoryShared> shared_;
};

}  // namespace dovizidiriz_odi
