#pragma once
// Shared pieces of the queue tests: a queue over either backend, job builders, and a look at
// stored rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/queue_kit.hpp"
#include "platform/temp_dir.hpp"

namespace queue_kit::testing {

namespace odi = dovizidiriz_odi;

enum class Backend { InMemory, KeyedSqlite };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::InMemory ? "InMemory" : "KeyedSqlite";
}

inline odi::BackendConfiguration sqlite_config(const std::string& path) {
  odi::BackendConfiguration c;
  c.backend = odi::SqliteBackendKind{path, 5.0};
  c.instance_id = uuid::Uuid::new_v4();
  return c;
}

// A queue database with the schema applied: in memory, or a SQLite file keyed with the
// installation key beside it.
struct QueueStore {
  explicit QueueStore(Backend kind) : kind(kind) {
    if (kind == Backend::InMemory) {
      storage = odi::InMemoryStorage::open(uuid::Uuid::new_v4());
    } else {
      if (!odi::load_or_create_install_key(dir.path())) ADD_FAILURE() << "install key";
      path = dir.file("estate.queue.sqlite");
      storage = open_connection();
    }
    if (storage) {
      if (auto r = QueueBackend::ensure_schema(*storage); !r) ADD_FAILURE() << r.error().debug();
    }
  }

  // A further connection to the same SQLite file.
  odi::StorageBackendPtr open_connection() const {
    auto r = odi::SqliteStorage::make(sqlite_config(path));
    if (!r) {
      ADD_FAILURE() << "open " << path << ": " << r.error().message();
      return nullptr;
    }
    return *r;
  }

  std::shared_ptr<QueueBackend> queue() const { return std::make_shared<QueueBackend>(storage); }

  // The stored row of a job, as the storage kit reads it.
  odi::Row row(const std::string& id) const {
    auto rows = storage->row_store()->query(
        kJobsTable,
        odi::QueryOptions::where(odi::Predicate::eq({kJobsTable, "id"}, odi::Value::Text(id))));
    if (!rows || rows->size() != 1) {
      ADD_FAILURE() << "no single row " << id;
      return {};
    }
    return rows->front();
  }
  // One column of a job's stored row, read alone (a large payload is not read along).
  odi::Value column(const std::string& id, const char* column) const {
    auto rows = storage->row_store()->query_projected(
        kJobsTable, {column},
        odi::QueryOptions::where(odi::Predicate::eq({kJobsTable, "id"}, odi::Value::Text(id))));
    if (!rows || rows->size() != 1) {
      ADD_FAILURE() << "no single row " << id;
      return odi::Value::Null();
    }
    auto it = rows->front().find(column);
    return it == rows->front().end() ? odi::Value::Null() : it->second;
  }
  std::string text(const std::string& id, const char* name) const {
    auto v = column(id, name);
    return v.as_text() ? *v.as_text() : "<none>";
  }
  bool is_null(const std::string& id, const char* name) const { return column(id, name).is_null(); }

  Backend kind;
  platform::TempDir dir{"queuekit"};
  std::string path;
  odi::StorageBackendPtr storage;
};

inline QueuedJob job(std::string id, std::string stream, std::int64_t physical = 0, std::int32_t logical = 0,
                     std::int32_t node = 0) {
  QueuedJob j;
  j.id = std::move(id);
  j.stream_id = std::move(stream);
  j.physical_time = physical;
  j.logical_count = logical;
  j.node_id = node;
  j.payload = {'p', ':', static_cast<std::uint8_t>(j.id.empty() ? 0 : j.id.back())};
  return j;
}

template <class Jobs>
std::vector<std::string> ids_of(const Jobs& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    if constexpr (requires { j.job; }) {
      out.push_back(j.job.id);
    } else {
      out.push_back(j.id);
    }
  }
  return out;
}

}  // namespace queue_kit::testing
