#pragma once
// Writes stats-store rows the way the system's other processes do, through the store's own row
// store, and small raw-SQL helpers for rows those processes should never write.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <Uuid/uuid.hpp>

#include "manager/stats_store.hpp"

namespace host_test {

namespace dov = tolv_mgr::dov;

// 2023-11-14T22:13:20.000Z
inline constexpr double kT0 = 1700000000.0;

// A snapshot as the governor stores it: three memories in two communities, one tunnel.
inline constexpr std::string_view kSmallSnapshot =
    R"({"nodes":[{"id":"mem-a","communityId":0,"centrality":0.9,"communityKey":"c0"},)"
    R"({"id":"mem-b","communityId":0,"centrality":0.4,"communityKey":"c0"},)"
    R"({"id":"mem-c","communityId":1,"centrality":0.1,"communityKey":"c1"}],)"
    R"("edges":[{"source":"mem-a","target":"mem-b","edgeType":"tunnel","weight":0.8}],)"
    R"("communities":[{"id":0,"size":2,"stableKey":"c0"},{"id":1,"size":1,"stableKey":"c1"}],)"
    R"("folds":[],"bridges":[],"structurePending":false,"topologyVersion":3,)"
    R"("generatedTs":"2023-11-14T22:13:20.000Z"})";

class StatsSeed {
 public:
  explicit StatsSeed(tolv_mgr::StatsStore store) : rows_(store.backend()->row_store()) {}

  // Opens (creating) the store at `path` with its schema, as the program would.
  static StatsSeed open(const std::string& path) {
    auto store = tolv_mgr::StatsStore::open(path);
    if (!store) throw std::runtime_error("open store: " + store.error().structural());
    if (auto s = store->migrate_and_seed(); !s) throw std::runtime_error("seed store: " + s.error().structural());
    return StatsSeed(std::move(*store));
  }

  void event(const std::string& kind, std::int64_t noun, const std::string& estate, double ts,
             const std::string& dropbox, const std::string& estate_row_id = "row-1") {
    insert(tolv_mgr::kEventSamples, {{"row_id", dov::Value::Uuid(uuid::Uuid::new_v4())},
                                     {"kind", dov::Value::Text(kind)},
                                     {"noun_type", dov::Value::Int(noun)},
                                     {"estate_row_id", dov::Value::Text(estate_row_id)},
                                     {"estate", dov::Value::Text(estate)},
                                     {"ts", dov::Value::Timestamp(millis(ts))},
                                     {"dropbox_id", dov::Value::Text(dropbox)}});
  }

  // `tags` is the row's JSON text as the writer stored it.
  void metric(const std::string& name, double value, const std::string& tags, double ts, const std::string& dropbox) {
    insert(tolv_mgr::kMetricSamples, {{"row_id", dov::Value::Uuid(uuid::Uuid::new_v4())},
                                      {"name", dov::Value::Text(name)},
                                      {"value", dov::Value::Float(value)},
                                      {"tags", dov::Value::Text(tags)},
                                      {"ts", dov::Value::Timestamp(millis(ts))},
                                      {"dropbox_id", dov::Value::Text(dropbox)}});
  }

  void snapshot(const std::string& estate, double generated_at, std::string_view payload) {
    insert(tolv_mgr::kTopologySnapshots, {{"estate", dov::Value::Text(estate)},
                                          {"generated_at", dov::Value::Timestamp(millis(generated_at))},
                                          {"payload", dov::Value::Text(std::string(payload))}});
  }

 private:
  static std::int64_t millis(double secs) { return static_cast<std::int64_t>(std::llround(secs * 1000.0)); }

  void insert(std::string_view table, dov::Row row) {
    if (auto r = rows_->insert(table, std::move(row)); !r)
      throw std::runtime_error("insert into " + std::string(table) + ": " + r.error().structural());
  }

  std::shared_ptr<dov::RowStore> rows_;
};

// One statement on the store's file through a connection of its own.
inline void raw_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("open " + path);
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg + " in: " + sql);
}

}  // namespace host_test
