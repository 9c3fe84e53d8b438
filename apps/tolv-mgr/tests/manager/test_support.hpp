#pragma once
// Temporary directories and raw SQL for the manager's tests. Raw SQL stands for the system's
// other processes, which write the sample tables with their own connections.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/temp_dir.hpp"

namespace tolv_mgr::testing_support {

using TempDir = platform::TempDir;

// One plain (unkeyed) connection; every statement must succeed.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("sql failed: " + msg + " in: " + sql);
    }
  }
  // The first column of the first row as text; "<none>" when no row, "<null>" for NULL.
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tolv_mgr::testing_support

#include <Uuid/uuid.hpp>

namespace tolv_mgr::testing_support {

inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Rows as the monitored processes write them: upper-case UUID text, millisecond UTC text.
inline void add_event(RawDb& db, const std::string& kind, std::int64_t noun, const std::string& estate,
                      const std::string& ts, const std::string& dropbox) {
  db.exec("INSERT INTO event_samples (row_id, kind, noun_type, estate_row_id, estate, ts, dropbox_id) VALUES (" +
          sql_text(uuid::Uuid::new_v4().to_upper_string()) + "," + sql_text(kind) + "," + std::to_string(noun) +
          "," + sql_text("row-" + kind) + "," + sql_text(estate) + "," + sql_text(ts) + "," + sql_text(dropbox) +
          ")");
}

inline void add_metric(RawDb& db, const std::string& name, double value, const std::string& tags,
                       const std::string& ts, const std::string& dropbox) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.handle(),
                     "INSERT INTO metric_samples (row_id, name, value, tags, ts, dropbox_id) VALUES (?,?,?,?,?,?)", -1,
                     &st, nullptr);
  const std::string id = uuid::Uuid::new_v4().to_upper_string();
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 3, value);
  sqlite3_bind_text(st, 4, tags.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 5, ts.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 6, dropbox.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error("metric insert failed");
}

}  // namespace tolv_mgr::testing_support
