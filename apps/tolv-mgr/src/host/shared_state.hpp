#pragma once
// The state every thread of the host shares: the manager and the estate registry, each behind
// its own mutex. Lock order: a request holds at most one of the two, and only while its route
// or verb runs (/api/estates takes them one after the other, never together). An estate verb
// first takes that estate's own verb lock (never while holding the registry's), then the
// registry's for each short step that changes the registry's records. The manager's
// graph cache has a mutex of its own, taken only while the manager's is held.
#include <memory>

#include <platform/sync.hpp>

#include "host/estate_registry.hpp"
#include "manager/manager.hpp"

namespace tolv_mgr {

using SharedManager = std::shared_ptr<platform::PoisonableMutex<Manager>>;
using SharedRegistry = std::shared_ptr<platform::PoisonableMutex<EstateRegistry>>;

}  // namespace tolv_mgr
