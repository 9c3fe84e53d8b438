#pragma once
// Backends for the corpus tests: in memory, or a keyed SQLite estate in a private directory.
#include <memory>
#include <string>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/temp_dir.hpp"

namespace corpus_kit::testing {

enum class BackendKind { InMemory, KeyedSqlite };

inline const char* backend_name(BackendKind k) { return k == BackendKind::InMemory ? "InMemory" : "KeyedSqlite"; }

inline dovizidiriz_odi::StorageBackendPtr sqlite_estate(const std::string& path, bool keyed = true) {
  if (keyed) {
    auto key = dovizidiriz_odi::load_or_create_install_key(std::filesystem::path(path).parent_path());
    if (!key) throw std::runtime_error("install key");
  }
  dovizidiriz_odi::BackendConfiguration cfg;
  cfg.backend = dovizidiriz_odi::SqliteBackendKind{path, 5.0};
  cfg.instance_id = uuid::Uuid::new_v4();
  auto b = dovizidiriz_odi::SqliteStorage::make(cfg);
  if (!b) throw std::runtime_error("open sqlite estate: " + b.error().message());
  return *b;
}

inline dovizidiriz_odi::StorageBackendPtr make_backend(BackendKind kind, const platform::TempDir& dir,
                                                       const std::string& name = "estate.sqlite") {
  if (kind == BackendKind::InMemory) return dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  return sqlite_estate(dir.file(name));
}

}  // namespace corpus_kit::testing
