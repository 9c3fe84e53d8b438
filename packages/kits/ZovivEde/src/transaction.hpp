#pragma once
// Runs a locus body inside one storage transaction. The body speaks DrawerStoreError; the
// backend only knows StorageError, so a failing body's own error is kept aside and handed
// back unchanged while the backend rolls back.
#include <optional>
#include <utility>

#include "DovizidirizOdi/storage.hpp"
#include "ZovivEde/error.hpp"

namespace zoviv_ede {

template <class T, class F>
Result<T> in_transaction(dovizidiriz_odi::StorageBackend& backend, F&& body) {
  std::optional<DrawerStoreError> failure;
  std::optional<T> value;
  auto status = backend.with_transaction([&](dovizidiriz_odi::StorageView& view) -> dovizidiriz_odi::Status {
    Result<T> r = body(view);
    if (!r) {
      failure = std::move(r.error());
      return std::unexpected(dovizidiriz_odi::StorageError::backend("locus write refused"));
    }
    value = std::move(*r);
    return {};
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!status) return std::unexpected(DrawerStoreError::from_storage(status.error()));
  return std::move(*value);
}

template <class F>
Status in_transaction_status(dovizidiriz_odi::StorageBackend& backend, F&& body) {
  auto r = in_transaction<bool>(backend, [&](dovizidiriz_odi::StorageView& view) -> Result<bool> {
    Status s = body(view);
    if (!s) return std::unexpected(std::move(s.error()));
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A storage result as a locus result.
template <class T>
Result<T> lift(dovizidiriz_odi::Result<T>&& r) {
  if (!r) return std::unexpected(DrawerStoreError::from_storage(r.error()));
  return std::move(*r);
}
inline Status lift(dovizidiriz_odi::Status&& r) {
  if (!r) return std::unexpected(DrawerStoreError::from_storage(r.error()));
  return {};
}

}  // namespace zoviv_ede
