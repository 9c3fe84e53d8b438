#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sibling.hpp"

namespace dovizidiriz_odi {
namespace fs = std::filesystem;

namespace {

// How long a destroy waits for readers to leave the pages it must truncate from a WAL. A
// producer holds pages only inside a transaction, so a reader still there after this is
// not about to leave, and the destroy says so rather than claim a clean wipe.
constexpr auto kCheckpointPatience = std::chrono::seconds(8);

// Statements on a connection of the scrub's own, keyed with the key beside the file.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) : path_(path) {
    // Never created here and never reached through a link planted at its name.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      error_ = fmt::format("open {}: {}", path.string(), db_ ? sqlite3_errmsg(db_) : "out of memory");
      return;
    }
    if (auto k = open_keyed_connection(db_, path.string()); !k) {
      error_ = fmt::format("key {}: {}", path.string(), k.error().text);
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    ok_ = true;
  }
  ~RawDb() {
    if (db_) sqlite3_close(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  std::expected<void, std::string> exec(const char* sql) {
    if (!ok_) return std::unexpected(error_);
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return std::unexpected(fmt::format("{}: {}", path_.string(), e));
    }
    return {};
  }
  std::expected<bool, std::string> has_table(const char* name) {
    if (!ok_) return std::unexpected(error_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &st, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(fmt::format("{}: {}", path_.string(), sqlite3_errmsg(db_)));
    }
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(fmt::format("{}: {}", path_.string(), sqlite3_errstr(rc)));
  }
  // Moves every page of the WAL into the database and empties the WAL. The pragma answers
  // through a row (busy, WAL pages, pages moved): busy = 1 means a reader kept pages in the
  // WAL, so it is asked again until the readers are gone or patience runs out.
  std::expected<void, std::string> truncate_wal() {
    if (!ok_) return std::unexpected(error_);
    const auto deadline = std::chrono::steady_clock::now() + kCheckpointPatience;
    // Short waits inside each try, so that the deadline holds.
    sqlite3_busy_timeout(db_, 200);
    for (;;) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) != SQLITE_OK) {
        return std::unexpected(fmt::format("checkpoint of {}: {}", path_.string(), sqlite3_errmsg(db_)));
      }
      const int rc = sqlite3_step(st);
      const bool busy = rc == SQLITE_BUSY || (rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0);
      const std::string err = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      if (rc != SQLITE_ROW && rc != SQLITE_BUSY) {
        return std::unexpected(fmt::format("checkpoint of {}: {}", path_.string(), err));
      }
      if (!busy) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(fmt::format(
            "checkpoint of {}: another connection still reads pages of its write-ahead log after {} s; "
            "their old contents stay readable there until it ends",
            path_.string(), kCheckpointPatience.count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

}  // namespace

std::expected<void, std::string> scrub_database_file(const fs::path& db, const std::string& table,
                                                     const std::string& blank) {
  RawDb raw(db);
  // The rebuild below leaves no freed page and no free space of a live page behind, so the
  // blanking need not zero what it frees as well (SQLCipher forces secure delete on a keyed
  // connection: every page the blanking touches would be written zeroed, then rebuilt again).
  if (auto r = raw.exec("PRAGMA secure_delete = OFF"); !r) return r;
  auto has = raw.has_table(table.c_str());
  if (!has) return std::unexpected(has.error());
  if (*has) {
    if (auto r = raw.exec(blank.c_str()); !r) return r;
  }
  if (auto r = raw.exec("VACUUM"); !r) return std::unexpected("vacuum of " + r.error());
  return raw.truncate_wal();
}

std::expected<void, std::string> check_write_lock(const fs::path& file) {
  RawDb raw(file);
  if (auto r = raw.exec("BEGIN IMMEDIATE"); !r) return r;
  return raw.exec("ROLLBACK");
}

}  // namespace dovizidiriz_odi
