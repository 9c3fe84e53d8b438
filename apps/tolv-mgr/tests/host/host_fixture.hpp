#pragma once
// A manager over a stats store in a temporary directory, and a registry, as the host shares them.
#include <memory>

#include "host/shared_state.hpp"
#include "serve_harness.hpp"

namespace host_test {

struct SharedState {
  TempDir dir;
  tolv_mgr::SharedManager manager;
  tolv_mgr::SharedRegistry registry;

  explicit SharedState(bool open = true) {
    tolv_mgr::StatsConfig config;
    config.store_path = (dir.path() / "store" / "stats.sqlite").string();
    manager = std::make_shared<platform::PoisonableMutex<tolv_mgr::Manager>>(tolv_mgr::Manager(config));
    registry = std::make_shared<platform::PoisonableMutex<tolv_mgr::EstateRegistry>>(
        tolv_mgr::EstateRegistry::create(dir.path() / "estates"));
    if (open) {
      auto m = manager->lock();
      auto r = m->open_store();
      if (!r) throw std::runtime_error(r.error().structural());
    }
  }
  fs::path prefs() const { return dir.path() / "store" / "stats-prefs.json"; }
};

}  // namespace host_test
