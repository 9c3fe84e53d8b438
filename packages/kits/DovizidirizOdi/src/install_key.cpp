#include "DovizidirizOdi/install_key.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "DovizidirizOdi/schema.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace dovizidiriz_odi {
namespace fs = std::filesystem;

namespace {

constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::string wrong_length(const fs::path& key_path, std::uint64_t len) {
  return fmt::format("install key at {} is {} bytes, expected {}", quote_path(key_path.string()), len,
                     kInstallKeyLen);
}

// What lies at a key path: absent, unreadable (with the OS text), of the wrong length (with
// its real size), or the key's bytes.
struct KeyFile {
  enum class State { Absent, Unreadable, WrongLength, Read } state;
  std::string bytes_or_error;
  std::uint64_t size = 0;
};

// Only a name that does not exist counts as "no key": a key file that exists but cannot be
// read must not make a keyed directory look unkeyed, or databases would be opened (and
// created) unencrypted. The read is bounded and never blocks: a FIFO, a device or a huge
// file is a wrong key, not a hang or an endless read.
KeyFile read_key_file(const fs::path& key_path) {
  auto r = platform::read_small_file(key_path, kInstallKeyLen);
  if (r) {
    if (r->size() != kInstallKeyLen) return {KeyFile::State::WrongLength, {}, r->size()};
    return {KeyFile::State::Read, std::move(*r)};
  }
  using Kind = platform::SmallFileError::Kind;
  if (r.error().kind == Kind::NotRegular || r.error().kind == Kind::TooLarge) {
    return {KeyFile::State::WrongLength, {}, r.error().size};
  }
  std::error_code ec;
  const auto st = fs::symlink_status(key_path, ec);
  if (r.error().not_found() && st.type() == fs::file_type::not_found) return {KeyFile::State::Absent, {}};
  return {KeyFile::State::Unreadable, r.error().text};
}

std::string unreadable(const fs::path& key_path, const std::string& os_text) {
  return fmt::format("install key: read {}: {}", quote_path(key_path.string()), os_text);
}

bool has_usable_parent(std::string_view db_path, fs::path& parent) {
  if (db_path.empty() || db_path == ":memory:") return false;
  parent = fs::path(db_path).parent_path();
  return !parent.empty();
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SqliteError cantopen(std::string text) { return SqliteError{SQLITE_CANTOPEN, std::move(text)}; }

}  // namespace

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

std::string raw_key_pragma(std::span<const std::uint8_t> key) {
  std::string sql = "PRAGMA key = \"x'";
  append_hex(key, sql);
  sql += "'\";";
  return sql;
}

Result<InstallKey> load_or_create_install_key(const fs::path& dir) {
  const fs::path key_path = dir / kInstallKeyFile;
  KeyFile kf = read_key_file(key_path);
  switch (kf.state) {
    case KeyFile::State::Read: {
      InstallKey key{};
      std::copy(kf.bytes_or_error.begin(), kf.bytes_or_error.end(), key.begin());
      return key;
    }
    case KeyFile::State::WrongLength:
      return std::unexpected(StorageError::backend(wrong_length(key_path, kf.size)));
    case KeyFile::State::Unreadable:
      return std::unexpected(StorageError::backend(unreadable(key_path, kf.bytes_or_error)));
    case KeyFile::State::Absent:
      break;
  }

  const fs::path parent = key_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(StorageError::backend(fmt::format(
          "install key: create dir {}: {}", quote_path(parent.string()), platform::os_error_text(ec.value()))));
    }
  }
  InstallKey key{};
  if (auto r = platform::random_bytes(key); !r) {
    throw std::runtime_error("install key: OS random source failed: " + r.error());
  }
  // Written and flushed under a temporary name, then linked to db.key only if the name is
  // still free: a crash leaves either no key file or a whole one, never a short one.
  auto published = platform::publish_file_exclusive(
      key_path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  if (!published) {
    return std::unexpected(StorageError::backend(
        fmt::format("install key: write {}: {}", quote_path(key_path.string()), published.error())));
  }
  if (!*published) {
    return std::unexpected(StorageError::backend(fmt::format(
        "install key: atomic create {}: {}", quote_path(key_path.string()), platform::os_error_text(EEXIST))));
  }
  return key;
}

bool is_plaintext_sqlite(const fs::path& path) {
  // Never waits on a FIFO planted at the name, nor reads through a link.
  auto opened = platform::open_regular_file(path, O_RDONLY);
  if (!opened) return false;
  char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(opened->get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof buf && std::equal(buf, buf + 16, kPlainHeader);
}

Result<std::optional<EncryptionSettings>> find_install_key(std::string_view db_path) {
  fs::path parent;
  if (!has_usable_parent(db_path, parent)) return std::optional<EncryptionSettings>{};
  const fs::path key_path = parent / kInstallKeyFile;
  KeyFile kf = read_key_file(key_path);
  switch (kf.state) {
    case KeyFile::State::Absent:
      return std::optional<EncryptionSettings>{};
    case KeyFile::State::Unreadable:
      return std::unexpected(StorageError::backend(unreadable(key_path, kf.bytes_or_error)));
    case KeyFile::State::WrongLength:
      return std::unexpected(StorageError::backend(wrong_length(key_path, kf.size)));
    case KeyFile::State::Read:
      break;
  }
  if (is_plaintext_sqlite(fs::path(db_path))) {
    return std::unexpected(StorageError::backend(fmt::format(
        "estate at {} is a PLAINTEXT database but an install key ({}) is present; refusing to open it as "
        "encrypted. Run `tolvane upgrade` to encrypt the estate.",
        db_path, quote_path(key_path.string()))));
  }
  EncryptionSettings s;
  s.key_id = std::string(kInstallKeyId);
  s.key = Bytes(kf.bytes_or_error.begin(), kf.bytes_or_error.end());
  s.mode = EncryptionMode::WholeFile;
  return std::optional<EncryptionSettings>{std::move(s)};
}

SqliteStatus open_keyed_connection(sqlite3* db, std::string_view db_path) {
  fs::path parent;
  if (!has_usable_parent(db_path, parent)) return {};
  const fs::path key_path = parent / kInstallKeyFile;
  KeyFile kf = read_key_file(key_path);
  if (kf.state == KeyFile::State::Absent) return {};
  if (kf.state == KeyFile::State::Unreadable) {
    return std::unexpected(
        cantopen(unreadable(key_path, kf.bytes_or_error) + " \u2014 refusing to open a private store unencrypted"));
  }
  if (kf.state == KeyFile::State::WrongLength) {
    return std::unexpected(
        cantopen(wrong_length(key_path, kf.size) + " \u2014 refusing to open a private store unencrypted"));
  }
  return sqlite_exec(db, raw_key_pragma(as_bytes(kf.bytes_or_error)));
}

SqliteStatus attach_estate(sqlite3* db, std::string_view db_path, std::string_view alias) {
  if (!is_valid_identifier(alias)) {
    return std::unexpected(SqliteError{
        SQLITE_MISUSE,
        "Invalid parameter name: attach alias must be a bare SQL identifier, got " + quote_text(alias)});
  }
  const fs::path parent = fs::path(db_path).parent_path();
  KeyFile kf{KeyFile::State::Absent, {}};
  fs::path key_path;
  if (!parent.empty()) {
    key_path = parent / kInstallKeyFile;
    kf = read_key_file(key_path);
  }
  // The key travels as a bound parameter, never inside the SQL text (statement texts reach
  // traces, logs and error messages). It is bound in SQLCipher's raw-key text form x'<hex>':
  // a bound 32-byte blob would be taken as a passphrase and derive a different key.
  std::string key_text;
  switch (kf.state) {
    case KeyFile::State::Absent:
      break;
    case KeyFile::State::Unreadable:
      // Attaching unencrypted here would put private rows into a plain file.
      return std::unexpected(cantopen(unreadable(key_path, kf.bytes_or_error) +
                                      " \u2014 refusing to attach a private store unencrypted"));
    case KeyFile::State::WrongLength:
      return std::unexpected(
          cantopen(wrong_length(key_path, kf.size) + " \u2014 refusing to attach a private store unencrypted"));
    case KeyFile::State::Read:
      if (kf.bytes_or_error.size() != kInstallKeyLen) {
        OPENSSL_cleanse(kf.bytes_or_error.data(), kf.bytes_or_error.size());
        return std::unexpected(cantopen(wrong_length(key_path, kf.bytes_or_error.size()) +
                                        " \u2014 refusing to attach a private store unencrypted"));
      }
      key_text.reserve(3 + 2 * kInstallKeyLen);
      key_text = "x'";
      append_hex(as_bytes(kf.bytes_or_error), key_text);
      key_text += "'";
      OPENSSL_cleanse(kf.bytes_or_error.data(), kf.bytes_or_error.size());
      break;
  }
  const std::string sql = fmt::format("ATTACH DATABASE ?1 AS {} KEY ?2", alias);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  SqliteStatus result;
  if (rc != SQLITE_OK) {
    result = std::unexpected(SqliteError::from(db, rc));
  } else {
    rc = sqlite3_bind_text64(stmt, 1, db_path.data(), db_path.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // SQLITE_STATIC: key_text outlives the statement, so SQLite keeps no copy to wipe.
    if (rc == SQLITE_OK) rc = sqlite3_bind_text64(stmt, 2, key_text.data(), key_text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) result = std::unexpected(SqliteError::from(db, rc));
    sqlite3_finalize(stmt);
  }
  OPENSSL_cleanse(key_text.data(), key_text.size());
  return result;
}

}  // namespace dovizidiriz_odi
