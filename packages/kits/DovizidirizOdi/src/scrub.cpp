#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"

namespace dovizidiriz_odi {
namespace fs = std::filesystem;

namespace {

// How long a destroy waits for readers to leave the pages it must truncate from a WAL. A
// producer holds pages only inside a transaction, so a reader still there after this is
// not about to leave, and the destroy says so rather than claim a clean wipe.
constexpr auto kCheckpointPatience = std::chrono::seconds(8);

// The pauses before each further try of a destroy step that failed for memory or I/O: 8 s in all.
constexpr std::chrono::milliseconds kPausesBeforeAnotherTry[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2),
    std::chrono::seconds(4)};

// A scrub or a write-lock check that fails this way may succeed on a fresh connection a moment
// later. Memory running out passes once other work gives memory back; under an address-space
// limit SQLite, the cipher and the file layer report it as an I/O error as often as SQLITE_NOMEM,
// and a connection whose write failed half-way may stay unusable. A scrub is whole again from its
// start (the blanking and the rebuild are each one transaction), and a check changes nothing, so
// trying either again is always safe.
bool worth_another_try(int code) { return SqliteError::is_memory_code(code) || (code & 0xff) == SQLITE_IOERR; }

// Statements on a connection of the scrub's own, keyed with the key beside the file.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) : path_(path) {
    // Never created here and never reached through a link planted at its name.
    if (const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        rc != SQLITE_OK) {
      const SqliteError e = db_ ? SqliteError::from(db_, rc) : SqliteError{SQLITE_NOMEM, "out of memory"};
      code_ = e.code;
      error_ = fmt::format("open {}: {}", path.string(), e.text);
      return;
    }
    if (auto k = open_keyed_connection(db_, path.string()); !k) {
      code_ = k.error().code;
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
    if (auto r = sqlite_exec(db_, sql); !r) {
      code_ = r.error().code;
      return std::unexpected(fmt::format("{}: {}", path_.string(), r.error().text));
    }
    return {};
  }
  std::expected<bool, std::string> has_table(const char* name) {
    if (!ok_) return std::unexpected(error_);
    sqlite3_stmt* st = nullptr;
    if (const int rc =
            sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &st, nullptr);
        rc != SQLITE_OK) {
      const SqliteError e = SqliteError::from(db_, rc);
      code_ = e.code;
      return std::unexpected(fmt::format("{}: {}", path_.string(), e.text));
    }
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    const SqliteError e = SqliteError::from(db_, rc);
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    code_ = e.code;
    return std::unexpected(fmt::format("{}: {}", path_.string(), e.text));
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
      if (const int rc = sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr);
          rc != SQLITE_OK) {
        code_ = SqliteError::from(db_, rc).code;
        return std::unexpected(fmt::format("checkpoint of {}: {}", path_.string(), sqlite3_errmsg(db_)));
      }
      const int rc = sqlite3_step(st);
      const bool busy = rc == SQLITE_BUSY || (rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0);
      const SqliteError err = SqliteError::from(db_, rc);
      sqlite3_finalize(st);
      if (rc != SQLITE_ROW && rc != SQLITE_BUSY) {
        code_ = err.code;
        return std::unexpected(fmt::format("checkpoint of {}: {}", path_.string(), err.text));
      }
      if (!busy) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        code_ = SQLITE_BUSY;
        return std::unexpected(fmt::format(
            "checkpoint of {}: another connection still reads pages of its write-ahead log after {} s; "
            "their old contents stay readable there until it ends",
            path_.string(), kCheckpointPatience.count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // SQLite's result code of the last failure, an I/O error that memory caused as SQLITE_IOERR_NOMEM.
  int failure_code() const noexcept { return code_; }

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  int code_ = SQLITE_OK;
  std::string error_;
};

// One try of the whole scrub on a connection of its own; the failure's code says whether
// another try may succeed.
std::expected<void, std::string> scrub_once(const fs::path& db, const std::string& table, const std::string& blank,
                                            int& failure_code) {
  RawDb raw(db);
  const auto failed = [&](std::string text) {
    failure_code = raw.failure_code();
    return std::unexpected(std::move(text));
  };
  // The rebuild below leaves no freed page and no free space of a live page behind, so the
  // blanking need not zero what it frees as well (SQLCipher forces secure delete on a keyed
  // connection: every page the blanking touches would be written zeroed, then rebuilt again).
  if (auto r = raw.exec("PRAGMA secure_delete = OFF"); !r) return failed(r.error());
  auto has = raw.has_table(table.c_str());
  if (!has) return failed(has.error());
  if (*has) {
    if (auto r = raw.exec(blank.c_str()); !r) return failed(r.error());
  }
  if (auto r = raw.exec("VACUUM"); !r) return failed("vacuum of " + r.error());
  if (auto r = raw.truncate_wal(); !r) return failed(r.error());
  return {};
}

// Runs `once` (a step of destroy on a connection of its own, which sets the failure's code) and
// tries it again while it fails for memory or I/O, with one stderr line naming `what` and the
// file; the last failure is returned.
template <class Once>
std::expected<void, std::string> tried_again(const fs::path& file, std::string_view what, Once&& once) {
  for (std::size_t tries = 0;; ++tries) {
    int code = SQLITE_OK;
    auto r = once(code);
    if (r || !worth_another_try(code) || tries == std::size(kPausesBeforeAnotherTry)) return r;
    if (tries == 0) {
      std::fputs(fmt::format("destroy: the {} of {} failed ({}); trying it again on a fresh connection\n", what,
                             file.string(), r.error())
                     .c_str(),
                 stderr);
    }
    // The failed connection is closed; what it and the heap held goes back before the next try.
    (void)malloc_trim(0);
    std::this_thread::sleep_for(kPausesBeforeAnotherTry[tries]);
  }
}

}  // namespace

std::expected<void, std::string> scrub_database_file(const fs::path& db, const std::string& table,
                                                     const std::string& blank) {
  return tried_again(db, "scrub", [&](int& code) { return scrub_once(db, table, blank, code); });
}

std::expected<void, std::string> check_write_lock(const fs::path& file) {
  return tried_again(file, "write-lock check", [&](int& code) -> std::expected<void, std::string> {
    RawDb raw(file);
    auto r = raw.exec("BEGIN IMMEDIATE");
    if (r) r = raw.exec("ROLLBACK");
    if (!r) code = raw.failure_code();
    return r;
  });
}

}  // namespace dovizidiriz_odi
