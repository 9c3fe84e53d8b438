#pragma once
// Shared pieces of the SQLite backend tests: temporary directories, opening a backend on a
// plain or a keyed database, and capturing the statement texts the connection runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/temp_dir.hpp"
#include "sqlite_connection.hpp"

namespace dovizidiriz_odi::testing_sqlite {

namespace fs = std::filesystem;

using TempDir = platform::TempDir;

inline BackendConfiguration sqlite_config(const std::string& path, double busy_timeout_secs = 5.0) {
  BackendConfiguration c;
  c.backend = SqliteBackendKind{path, busy_timeout_secs};
  c.instance_id = uuid::Uuid::new_v4();
  return c;
}

inline std::shared_ptr<SqliteStorage> open_or_die(const std::string& path) {
  auto r = SqliteStorage::make(sqlite_config(path));
  if (!r) {
    ADD_FAILURE() << "open " << path << ": " << r.error().message();
    return nullptr;
  }
  return *r;
}

// Runs `fn` with the raw connection of a backend, under its locks.
template <class Fn>
auto with_raw(SqliteStorage& backend, Fn&& fn) {
  sqlite_detail::ConnectionLock lock(backend.shared());
  return fn(lock.conn().handle());
}

// Collects the text of every statement the backend's connection starts.
class StatementTrace {
 public:
  explicit StatementTrace(SqliteStorage& backend) : backend_(backend) {
    with_raw(backend_, [&](sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementTrace::on_stmt, this); });
  }
  ~StatementTrace() {
    with_raw(backend_, [&](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(texts_, {});
  }

 private:
  static int on_stmt(unsigned, void* ctx, void* p, void*) {
    auto* self = static_cast<StatementTrace*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    std::lock_guard l(self->mu_);
    self->texts_.emplace_back(sql ? sql : "");
    return 0;
  }
  SqliteStorage& backend_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// Runs one query on the raw connection and returns every value of the first column as text
// (typeof(...) and quote(...) make the stored forms visible).
inline std::vector<std::string> raw_column(SqliteStorage& backend, const std::string& sql) {
  return with_raw(backend, [&](sqlite3* db) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(s);
    return out;
  });
}

inline void raw_exec(SqliteStorage& backend, const std::string& sql) {
  with_raw(backend, [&](sqlite3* db) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << (err ? err : "?") << " in " << sql;
    }
    sqlite3_free(err);
  });
}

}  // namespace dovizidiriz_odi::testing_sqlite
