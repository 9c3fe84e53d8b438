#include "DovizidirizOdi/sibling.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "sqlite_connection.hpp"

namespace dovizidiriz_odi {
namespace fs = std::filesystem;

namespace {

const SqliteStorage* sqlite_of(StorageBackend& backend) { return sqlite_storage(backend); }

}  // namespace

SqliteStorage* sqlite_storage(StorageBackend& backend) noexcept {
  return dynamic_cast<SqliteStorage*>(&backend.as_backend());
}

std::optional<fs::path> database_file(StorageBackend& backend) {
  const auto* sqlite = sqlite_of(backend);
  if (!sqlite) return std::nullopt;
  const auto* kind = std::get_if<SqliteBackendKind>(&sqlite->configuration().backend);
  if (!kind || kind->path.empty() || kind->path == ":memory:" || kind->path.starts_with("file:")) return std::nullopt;
  const fs::path path(kind->path);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path;
}

bool rollback_discards_rows(StorageBackend& backend) { return sqlite_of(backend) != nullptr; }

std::expected<void, std::string> truncate_wal(StorageBackend& backend) {
  auto* sqlite = sqlite_storage(backend);
  if (sqlite == nullptr) return {};
  const auto* kind = std::get_if<SqliteBackendKind>(&sqlite->configuration().backend);
  const std::string file = kind ? kind->path : std::string("<database>");
  // The pragma's row says whether it completed: busy = 1 when a reader still held frames.
  std::optional<std::int64_t> busy;
  auto r = sqlite->read_each("", "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](Row&& row) -> Status {
    if (auto it = row.find("busy"); it != row.end()) busy = it->second.as_int();
    return {};
  });
  if (!r) return std::unexpected(fmt::format("checkpoint of {}: {}", file, r.error().message()));
  if (!busy) return std::unexpected(fmt::format("checkpoint of {}: no result row", file));
  if (*busy != 0) return std::unexpected(fmt::format("checkpoint of {}: a reader kept it from completing", file));
  return {};
}

std::expected<std::unique_ptr<SiblingConnection>, SqliteError> SiblingConnection::open(StorageBackend& backend,
                                                                                      const SiblingOptions& options) {
  const auto* sqlite = sqlite_of(backend);
  const auto* kind = sqlite ? std::get_if<SqliteBackendKind>(&sqlite->configuration().backend) : nullptr;
  const auto file = database_file(backend);
  const bool keyed = sqlite && sqlite->configuration().encryption.mode == EncryptionMode::WholeFile &&
                     sqlite->configuration().encryption.key;
  // A backend without a file has nothing beside it; one without a key either (in memory) may
  // still keep scratch work in a plain file of its own.
  if (options.file && !file && (keyed || !options.scratch)) {
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "a backend without a database file has no file beside it"});
  }
  const std::string path = options.file ? options.file->string() : file ? file->string() : std::string(":memory:");
  if (path.find('\0') != std::string::npos) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "nul byte in path"});

  // A file is never created here (the backend made the database, the caller its scratch file)
  // and never reached through a symbolic link at its own name.
  const bool on_disk = file || options.file;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  flags |= on_disk ? SQLITE_OPEN_NOFOLLOW : SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  std::unique_ptr<SiblingConnection> conn(new SiblingConnection(db, path));
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from(db, rc));
  // The cache a caller asked for; the default of a database file's connection comes below.
  const auto set_cache = [&](std::int64_t kib) -> SqliteStatus {
    kib = std::max(kib, SqliteBackendKind::kMinPageCacheKib);
    if (auto r = conn->exec(fmt::format("PRAGMA cache_size=-{}", kib)); !r) return r;
    conn->cache_kib_ = kib;
    return {};
  };
  if (!file) {
    if (options.scratch) {
      if (auto r = conn->exec("PRAGMA synchronous=OFF"); !r) return std::unexpected(r.error());
      if (options.page_cache_kib) {
        if (auto r = set_cache(*options.page_cache_kib); !r) return std::unexpected(r.error());
      }
    }
    return conn;
  }

  if (keyed) {
    if (auto r = conn->exec(raw_key_pragma(*sqlite->configuration().encryption.key)); !r) {
      return std::unexpected(r.error());
    }
  }
  sqlite3_busy_timeout(db, sqlite_detail::busy_timeout_ms(kind->busy_timeout_secs));
  if (options.scratch) {
    if (auto r = conn->exec("PRAGMA synchronous=OFF"); !r) return std::unexpected(r.error());
    if (options.page_cache_kib) {
      if (auto r = set_cache(*options.page_cache_kib); !r) return std::unexpected(r.error());
    }
    return conn;
  }
  // The backend's durability on the same file (WAL is the file's own, set by the backend) and
  // its page-cache budget: with SQLite's 2 MiB a large write spills dirty pages mid-transaction
  // and decrypts again every page it reads back.
  if (auto r = conn->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  if (auto r = set_cache(options.page_cache_kib.value_or(kind->keyed_page_cache_kib)); !r) {
    return std::unexpected(r.error());
  }
  return conn;
}

SiblingConnection::~SiblingConnection() {
  if (db_) sqlite3_close_v2(db_);
}

SqliteStatus SiblingConnection::exec(const std::string& sql) { return sqlite_exec(db_, sql); }

}  // namespace dovizidiriz_odi
