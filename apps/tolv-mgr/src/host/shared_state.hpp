#pragma once
// The state every thread of the host shares: the manager and the estate registry, each behind
// its own mutex. Lock order: a request holds at most one of the two, and only while its route
// or verb runs (/api/estates takes them one after the other, never together). An estate verb
// first takes that estate's own verb lock (never while holding the registry's), then the
// registry's for each short step that changes the registry's records. The manager's
// graph cache has a mutex of its own, taken only while the manager's is held.
#include <memory>
#include <utility>

#include <platform/sync.hpp>

#include "host/estate_registry.hpp"
#include "manager/manager.hpp"

namespace tolv_mgr {

using SharedManager = std::shared_ptr<platform::PoisonableMutex<Manager>>;
using SharedRegistry = std::shared_ptr<platform::PoisonableMutex<EstateRegistry>>;

// Runs `body` on the manager or the registry with its lock held. Their holders change what the
// lock guards only by single assignments, inserts and erases that memory running out leaves
// undone or whole, so memory running out releases the lock unpoisoned: the request fails alone,
// as memory, instead of every later one on a poisoned lock. Any other exception still poisons.
template <class T, class F>
decltype(auto) holding(platform::PoisonableMutex<T>& shared, F&& body) {
  return shared.with_lock_restoring(std::forward<F>(body), platform::left_unchanged);
}

}  // namespace tolv_mgr
