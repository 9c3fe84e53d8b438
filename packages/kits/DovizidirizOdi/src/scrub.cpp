#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"
#include "platform/memory.hpp"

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

// Statements on a connection of the scrub's own, keyed with the key beside the file. A failure
// keeps SQLite's code for it (see failure_code).
class RawDb {
 public:
  explicit RawDb(const fs::path& path) : path_(path) {
    // Never created here and never reached through a link planted at its name.
    if (const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        rc != SQLITE_OK) {
      error_ = failed("open ", db_ ? SqliteError::from(db_, rc) : SqliteError{SQLITE_NOMEM, "out of memory"}).error();
      return;
    }
    if (auto k = open_keyed_connection(db_, path.string()); !k) {
      error_ = failed("key ", k.error()).error();
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    ok_ = true;
  }
  // No wait for another connection's lock from here on.
  void no_busy_wait() {
    if (ok_) sqlite3_busy_timeout(db_, 0);
  }
  // The connection, handed to the caller to keep (null when it failed to open or key).
  sqlite3* release() noexcept { return ok_ ? std::exchange(db_, nullptr) : nullptr; }
  ~RawDb() {
    if (db_) sqlite3_close(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  std::expected<void, std::string> exec(const char* sql) {
    if (!ok_) return std::unexpected(error_);
    if (auto r = sqlite_exec(db_, sql); !r) return failed("", r.error());
    return {};
  }
  std::expected<bool, std::string> has_table(const char* name) {
    if (!ok_) return std::unexpected(error_);
    sqlite3_stmt* st = nullptr;
    if (const int rc =
            sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &st, nullptr);
        rc != SQLITE_OK) {
      return failed("", SqliteError::from(db_, rc));
    }
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    const SqliteError e = SqliteError::from(db_, rc);
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failed("", e);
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
        return failed("checkpoint of ", SqliteError::from(db_, rc));
      }
      const int rc = sqlite3_step(st);
      const bool busy = rc == SQLITE_BUSY || (rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0);
      const SqliteError e = SqliteError::from(db_, rc);
      sqlite3_finalize(st);
      if (rc != SQLITE_ROW && rc != SQLITE_BUSY) return failed("checkpoint of ", e);
      if (!busy) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        return failed("checkpoint of ",
                      SqliteError{SQLITE_BUSY,
                                  fmt::format("another connection still reads pages of its write-ahead log after {} "
                                              "s; their old contents stay readable there until it ends",
                                              kCheckpointPatience.count())});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // SQLite's result code of the last failure, an I/O error that memory caused as SQLITE_IOERR_NOMEM.
  int failure_code() const noexcept { return code_; }

 private:
  // "<what><file>: <SQLite's text>", the code kept. An I/O error also says when memory caused it
  // (a mapping or a buffer refused), and otherwise names SQLite's extended code and the system's error.
  std::unexpected<std::string> failed(std::string_view what, const SqliteError& e) {
    code_ = e.code;
    if (e.code == SQLITE_IOERR_NOMEM) {
      return std::unexpected(fmt::format("{}{}: {} (out of memory)", what, path_.string(), e.text));
    }
    if (db_ && (e.code & 0xff) == SQLITE_IOERR) {
      const int errno_there = sqlite3_system_errno(db_);
      return std::unexpected(fmt::format("{}{}: {} (SQLite code {}, {})", what, path_.string(), e.text,
                                         sqlite3_extended_errcode(db_), errno_there ? std::strerror(errno_there) : "no system error"));
    }
    return std::unexpected(fmt::format("{}{}: {}", what, path_.string(), e.text));
  }

  fs::path path_;
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  int code_ = SQLITE_OK;
  std::string error_;
};

// One try of the whole scrub.
std::expected<void, std::string> scrub_once(RawDb& raw, const std::string& table, const std::string& blank) {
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

// Runs `steps` (a step of destroy) on a fresh connection to `file`, and again on another while
// it fails for memory or I/O. A scrub is whole again from its start (the blanking and the
// rebuild are each one transaction), and a check changes nothing, so trying either again is
// always safe; a connection whose write failed half-way may stay unusable, hence a fresh one.
template <class Steps>
std::expected<void, std::string> tried_again(const fs::path& file, std::string_view what, Steps&& steps) {
  const auto failed = try_destroy_step(what, file.string(), " on a fresh connection",
                                       [&]() -> std::optional<DestroyStepFailure> {
                                         RawDb raw(file);
                                         auto r = steps(raw);
                                         if (r) return std::nullopt;
                                         return DestroyStepFailure{r.error(), worth_another_try(raw.failure_code())};
                                       });
  if (failed) return std::unexpected(failed->text);
  return {};
}

}  // namespace

bool worth_another_try(int code) noexcept {
  return SqliteError::is_memory_code(code) || (code & 0xff) == SQLITE_IOERR;
}

std::optional<DestroyStepFailure> try_destroy_step(std::string_view what, std::string_view where, std::string_view how,
                                                   const std::function<std::optional<DestroyStepFailure>()>& attempt) {
  for (std::size_t tries = 0;; ++tries) {
    auto failed = attempt();
    if (!failed || !failed->worth_another_try || tries == std::size(kPausesBeforeAnotherTry)) return failed;
    if (tries == 0) {
      std::fputs(
          fmt::format("destroy: the {} of {} failed ({}); trying it again{}\n", what, where, failed->text, how).c_str(),
          stderr);
    }
    // What the failed try held goes back before the next one.
    platform::return_free_heap();
    std::this_thread::sleep_for(kPausesBeforeAnotherTry[tries]);
  }
}

WalIndexHold::WalIndexHold(const fs::path& file) {
  RawDb raw(file);
  raw.no_busy_wait();  // a file another connection keeps from readers goes unheld, at once
  // A read maps the index (the statement ends at once; the mapping stays with the connection).
  if (raw.has_table("sqlite_master")) db_ = raw.release();
}

WalIndexHold::~WalIndexHold() {
  if (db_) sqlite3_close(db_);
}

WalIndexHold::WalIndexHold(WalIndexHold&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

WalIndexHold& WalIndexHold::operator=(WalIndexHold&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

std::expected<void, std::string> scrub_database_file(const fs::path& db, const std::string& table,
                                                     const std::string& blank) {
  return tried_again(db, "scrub", [&](RawDb& raw) { return scrub_once(raw, table, blank); });
}

std::expected<void, std::string> check_write_lock(const fs::path& file) {
  return tried_again(file, "write-lock check", [](RawDb& raw) -> std::expected<void, std::string> {
    if (auto r = raw.exec("BEGIN IMMEDIATE"); !r) return r;
    return raw.exec("ROLLBACK");
  });
}

}  // namespace dovizidiriz_odi
