#pragma once
// The installation key: 32 random bytes in "db.key". Every SQLite database the storage kit
// opens in a directory holding one is encrypted as a whole with it (SQLCipher raw key).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/sqlite_error.hpp"
#include "DovizidirizOdi/storage.hpp"

struct sqlite3;

namespace dovizidiriz_odi {

inline constexpr std::size_t kInstallKeyLen = 32;
inline constexpr std::string_view kInstallKeyFile = "db.key";
inline constexpr std::string_view kInstallKeyId = "install-whole-file";
using InstallKey = std::array<std::uint8_t, kInstallKeyLen>;

// Reads `dir`/db.key, or creates it: the bytes are written and flushed under a temporary
// name and then published under db.key only if that name is still free, so a crash never
// leaves a short key file. Mode 0600. Failures are BackendError.
Result<InstallKey> load_or_create_install_key(const std::filesystem::path& dir);

// The key beside a database: none for ":memory:", an empty path, a path without a parent
// or an absent db.key; the installation key settings (key id "install-whole-file", mode
// WholeFile) for a 32-byte file. A db.key of another length, one that exists but cannot be
// read, and a plain SQLite file beside a key are BackendError.
Result<std::optional<EncryptionSettings>> find_install_key(std::string_view db_path);

// True when `path` is a regular file (not followed through a final link) whose first 16
// bytes are the plain SQLite header "SQLite format 3\0".
bool is_plaintext_sqlite(const std::filesystem::path& path);

// Keys an open connection with the db.key beside `db_path`, if one exists. A key file of the
// wrong length or one that cannot be read fails with SQLITE_CANTOPEN. No plaintext test.
SqliteStatus open_keyed_connection(sqlite3* db, std::string_view db_path);

// ATTACH DATABASE `db_path` AS `alias` with the key beside it; unencrypted when no key file
// exists. A key file of the wrong length or one that cannot be read fails with
// SQLITE_CANTOPEN instead of attaching unencrypted. `alias` must be a bare identifier.
SqliteStatus attach_estate(sqlite3* db, std::string_view db_path, std::string_view alias);

// Appends two lower-case hex digits per byte.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// `PRAGMA key = "x'<64 hex>'";`, SQLCipher's raw-key form.
std::string raw_key_pragma(std::span<const std::uint8_t> key);

}  // namespace dovizidiriz_odi
