#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "DovizidirizOdi/caching_row_store.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "observer.hpp"
#include "row_cipher.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/files.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_stores.hpp"

namespace dovizidiriz_odi {

namespace fs = std::filesystem;
using sqlite_detail::ConnectionLock;
using sqlite_detail::SqliteConnection;
using sqlite_detail::SqliteShared;

namespace {

// Read-write, create, URI file names, no per-connection mutex: the backend's own
// connection-state mutex is the connection's only guard.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// A keyed connection gets `PRAGMA cache_size=-<keyed_page_cache_kib>` instead of the memory map
// (64 MiB by default, never below SQLite's 2000 KiB): SQLCipher decrypts each page that misses
// the cache, which made keyed reads and writes 2.5-4x the plain ones with the default 2 MiB
// cache, against about 1.0-1.1x with 64 MiB. A map gives a keyed file nothing (every page is
// copied out of it and decrypted all the same) but counts every page it ever read in the
// process's resident size: up to 2 GB of a large estate's file, on top of the caches.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
constexpr const char* kPlainMapPragma = "PRAGMA mmap_size=2147483648;";

// A negative cache_size is a size in KiB rather than a page count, so the budget holds whatever
// the page size.
std::string keyed_cache_pragma(std::int64_t kib) {
  return fmt::format("PRAGMA cache_size=-{};", std::max(kib, SqliteBackendKind::kMinPageCacheKib));
}

StorageError open_error(std::string text) { return StorageError::backend(std::move(text)); }

}  // namespace

SqliteStorage::SqliteStorage(Private, BackendConfiguration configuration, std::shared_ptr<SqliteShared> shared)
    : configuration_(std::move(configuration)),
      shared_(std::move(shared)),
      observers_(std::make_shared<ObserverHub>()),
      aead_(std::make_shared<AesGcmAeadProvider>()) {}

SqliteStorage::~SqliteStorage() = default;

Result<std::shared_ptr<SqliteStorage>> SqliteStorage::make(const BackendConfiguration& requested) {
  const auto* kind = std::get_if<SqliteBackendKind>(&requested.backend);
  if (!kind) return std::unexpected(open_error("SqliteStorage requires a Sqlite backend configuration"));
  BackendConfiguration configuration = requested;
  const std::string path = kind->path;

  if (const fs::path parent = fs::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(open_error(fmt::format("sqlite open: create parent dir {}: {}",
                                                    quote_path(parent.string()),
                                                    platform::os_error_text(ec.value()))));
    }
  }

  if (!path.empty() && path != ":memory:") {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) {
      // SQLite creates it.
    } else if (ec) {
      return std::unexpected(open_error(
          fmt::format("sqlite open: stat {}: {}", quote_path(path), platform::os_error_text(ec.value()))));
    } else if (st.type() == fs::file_type::symlink) {
      return std::unexpected(open_error(
          fmt::format("sqlite open: refusing to open {} \u2014 path is a symbolic link. Pre-planted symlinks are a "
                      "security risk (CAND-052).",
                      quote_path(path))));
    } else if (st.type() != fs::file_type::regular) {
      // SQLite's own open would wait for ever on a FIFO for a peer to open its other end.
      struct stat raw{};
      const std::string found = ::lstat(path.c_str(), &raw) == 0 ? platform::file_kind_text(raw.st_mode) : "not a regular file";
      return std::unexpected(open_error(fmt::format("sqlite open: refusing to open {} \u2014 path is {}, not a regular file",
                                                    quote_path(path), found)));
    }
  }

  if (configuration.encryption.mode == EncryptionMode::Unset) {
    auto found = find_install_key(path);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) configuration.encryption = std::move(**found);
  }

  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        open_error(fmt::format("sqlite open: nul byte found in provided data at position: {}", nul)));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  SqliteConnection conn(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(open_error("sqlite open: " + SqliteError::from(raw, rc).text));
  }

  const EncryptionSettings& enc = configuration.encryption;
  if (enc.mode == EncryptionMode::WholeFile && enc.key) {
    if (auto r = conn.exec(raw_key_pragma(*enc.key)); !r) {
      return std::unexpected(open_error("sqlite key: " + r.error().text));
    }
  }

  sqlite3_busy_timeout(conn.handle(), sqlite_detail::busy_timeout_ms(kind->busy_timeout_secs));

  // The first statement that reads the file: a wrong or missing key, or a file that is no
  // database, fails here. Switching a new file to WAL needs its exclusive lock, and SQLite answers
  // busy at once, without its busy handler, when another connection opening the same new file at
  // that moment holds a lock (the handler would deadlock the two): so a busy answer is tried
  // again, within the busy timeout, before the open fails.
  const auto pragmas_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlite_detail::busy_timeout_ms(kind->busy_timeout_secs));
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    auto r = conn.exec(kPragmas);
    if (r) break;
    if (!r.error().busy() || std::chrono::steady_clock::now() + pause > pragmas_deadline) {
      return std::unexpected(open_error("sqlite pragmas: " + r.error().text));
    }
    std::this_thread::sleep_for(pause);
  }
  const bool keyed = enc.mode == EncryptionMode::WholeFile && enc.key;
  if (auto r = conn.exec(keyed ? keyed_cache_pragma(kind->keyed_page_cache_kib) : std::string(kPlainMapPragma)); !r) {
    return std::unexpected(open_error("sqlite pragmas: " + r.error().text));
  }
  conn.set_cache_capacity(SqliteConnection::kStatementCacheCapacity);

  auto shared = std::make_shared<SqliteShared>();
  shared->state.lock()->connection = std::move(conn);
  return std::make_shared<SqliteStorage>(Private{}, std::move(configuration), std::move(shared));
}

namespace {

// SQLite's busy timeout, with one more way out: once the connection's flag is set, a wait that has
// lasted its grace ends, answering busy. SQLite calls it with 0 for the first wait on each lock it
// cannot have, and never while another statement of the connection runs (the connection lock is
// held).
int busy_wait_or_stop(void* arg, int count) {
  auto& wait = *static_cast<sqlite_detail::BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait.started = now;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.started).count();
  if (waited >= wait.timeout_ms) return 0;
  if (wait.flag && wait.flag->load() && waited >= wait.grace_ms) return 0;
  // Short sleeps at first, as SQLite's own handler takes, then at most 20 ms, so that a flag set
  // meanwhile is seen within that.
  const auto pause = std::min<long long>({std::int64_t{1} << std::min(count, 5), 20, wait.timeout_ms - waited});
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  return 1;
}

}  // namespace

void SqliteStorage::end_busy_waits_when(std::shared_ptr<const std::atomic<bool>> flag,
                                        std::chrono::milliseconds grace) {
  auto state = shared_->state.lock();
  const auto* kind = std::get_if<SqliteBackendKind>(&configuration_.backend);
  auto wait = std::make_unique<sqlite_detail::BusyWait>();
  wait->flag = std::move(flag);
  wait->timeout_ms = sqlite_detail::busy_timeout_ms(kind ? kind->busy_timeout_secs : 5.0);
  wait->grace_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(grace.count(), 0, wait->timeout_ms));
  sqlite3_busy_handler(state->connection.handle(), &busy_wait_or_stop, wait.get());
  // The handler of an earlier call may be running on no thread now: the lock is held.
  shared_->busy_wait = std::move(wait);
}

std::shared_ptr<RowStore> SqliteStorage::row_store() {
  auto store = std::make_shared<sqlite_detail::SqliteRowStore>(configuration_.encryption, shared_, observers_, aead_);
  // Every handle gets a cache of its own, empty at first.
  if (configuration_.row_cache.enabled) return std::make_shared<CachingRowStore>(std::move(store), configuration_.row_cache);
  return store;
}

std::shared_ptr<BlobStore> SqliteStorage::blob_store() {
  return std::make_shared<sqlite_detail::SqliteBlobStore>(shared_);
}

std::shared_ptr<AuditLog> SqliteStorage::audit_log() { return std::make_shared<sqlite_detail::SqliteAuditLog>(shared_); }

std::shared_ptr<Observer> SqliteStorage::observer() { return std::make_shared<HubObserver>(observers_, nullptr); }

// Statements hold the gate only while they run, so outside one a hold by this thread is a
// transaction it opened.
bool SqliteStorage::transaction_open_here() const { return shared_->gate.held_by_me(); }

Status SqliteStorage::with_transaction(const TransactionBody& body) {
  // Held from BEGIN to the end: statements of other threads wait instead of joining the
  // transaction. The body's own stores take the gate again on this thread.
  sqlite_detail::GateHold hold(shared_->gate);

  {
    ConnectionLock lock(*shared_);
    if (auto r = lock.conn().exec("BEGIN IMMEDIATE"); !r) return std::unexpected(map_sqlite_error(r.error(), "transaction"));
  }
  auto rollback = [&] {
    ConnectionLock lock(*shared_);
    (void)lock.conn().exec("ROLLBACK");
  };

  Status outcome;
  try {
    outcome = body(*this);
  } catch (...) {
    rollback();
    throw;
  }
  if (!outcome) {
    rollback();
    return outcome;
  }
  ConnectionLock lock(*shared_);
  if (auto r = lock.conn().exec("COMMIT"); !r) {
    // A commit that failed may leave the transaction open; end it so the connection is
    // usable again and nothing of this body lingers for a later commit to pick up.
    (void)lock.conn().exec("ROLLBACK");
    return std::unexpected(map_sqlite_error(r.error(), "transaction"));
  }
  return {};
}

}  // namespace dovizidiriz_odi
