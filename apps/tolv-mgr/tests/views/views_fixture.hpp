#pragma once
// A manager over a fresh stats store in a temporary directory, and a raw connection that writes
// the sample tables the way the system's other processes do (their own connection, upper-case
// UUID text, millisecond UTC text).
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <TimeText/time_text.hpp>
#include <Uuid/uuid.hpp>

#include "manager/manager.hpp"
#include "../manager/test_support.hpp"

namespace tolv_mgr::views_testing {

// 2023-11-14T22:13:20.000Z
inline constexpr double kT0 = 1700000000.0;

inline std::string ts_text(double secs) { return time_text::format_iso_millis(secs); }

using TempDir = testing_support::TempDir;

// The shared raw connection, with the inserts the views' tests need.
class RawDb : public testing_support::RawDb {
 public:
  using testing_support::RawDb::RawDb;

  // Binds texts, or a double for `value`, in column order; every insert must succeed.
  void insert(const std::string& sql, const std::vector<std::string>& texts, std::optional<double> value_at = {},
              int value_index = 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(handle()));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      if (value_at && idx == value_index) {
        sqlite3_bind_double(st, idx, *value_at);
      } else {
        sqlite3_bind_text(st, idx, texts[i].c_str(), static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
      }
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(handle()));
  }

  std::string add_event(const std::string& kind, std::int64_t noun, const std::string& estate, double ts,
                        const std::string& dropbox, const std::string& estate_row_id = "row-1") {
    const std::string id = uuid::Uuid::new_v4().to_upper_string();
    insert("INSERT INTO event_samples (row_id, kind, noun_type, estate_row_id, estate, ts, dropbox_id) "
           "VALUES (?1, ?2, CAST(?3 AS INTEGER), ?4, ?5, ?6, ?7)",
           {id, kind, std::to_string(noun), estate_row_id, estate, ts_text(ts), dropbox});
    return id;
  }

  std::string add_metric(const std::string& name, double value, const std::string& tags, double ts,
                         const std::string& dropbox) {
    return add_metric_raw_ts(name, value, tags, ts_text(ts), dropbox);
  }

  std::string add_metric_raw_ts(const std::string& name, double value, const std::string& tags,
                                const std::string& ts, const std::string& dropbox) {
    const std::string id = uuid::Uuid::new_v4().to_upper_string();
    insert("INSERT INTO metric_samples (row_id, name, value, tags, ts, dropbox_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
           {id, name, "", tags, ts, dropbox}, value, 3);
    return id;
  }

};

// Estate tags as the monitored processes write them.
inline std::string estate_tag(const std::string& estate) { return "{\"estate\":\"" + estate + "\"}"; }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatsConfig config;
    config.store_path = dir_.file("stats.sqlite");
    manager_ = std::make_unique<Manager>(config);
    auto opened = manager_->open_store();
    ASSERT_TRUE(opened.has_value()) << opened.error().structural();
    raw_ = std::make_unique<RawDb>(config.store_path);
  }

  Manager& manager() { return *manager_; }
  RawDb& raw() { return *raw_; }
  StatsStore store() { return *manager_->store(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace tolv_mgr::views_testing
