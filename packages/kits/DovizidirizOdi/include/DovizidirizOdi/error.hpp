#pragma once
// The storage error: one type for every failure of the storage kit and the storage
// vocabulary of the whole system. Its display message and its structural form are both
// rendered here and nowhere else.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {

enum class StorageErrorKind : std::uint8_t {
  BackendUnavailable = 0,
  SchemaMismatch = 1,
  MigrationFailed = 2,
  ConstraintViolation = 3,
  PoolExhausted = 4,
  TransactionConflict = 5,
  TypeMismatch = 6,
  RowNotFound = 7,
  DuplicateKey = 8,
  InvalidQuery = 9,
  AppendOnlyViolation = 10,
  BackendError = 11,
  CorruptStoredValue = 12,
  InvalidConfiguration = 13,
  FeatureGated = 14,
  InvalidIdentifier = 15,
};

class StorageError {
 public:
  struct BackendUnavailable { std::string reason; };
  struct SchemaMismatch { std::int32_t expected; std::int32_t actual; };
  struct MigrationFailed { std::int32_t version; std::string reason; };
  struct ConstraintViolation { std::string detail; };
  struct PoolExhausted { double timeout_secs; };
  struct TransactionConflict { std::string detail; };
  struct TypeMismatch { std::string column; ColumnType expected; std::string actual; };
  struct RowNotFound { std::string table; std::string key; };
  struct DuplicateKey { std::string table; std::string key; };
  struct InvalidQuery { std::string detail; };
  struct AppendOnlyViolation { std::string table; };
  struct BackendError { std::string underlying; };
  struct CorruptStoredValue { std::string table; std::string column; std::string stored_text; };
  struct InvalidConfiguration { std::string reason; };
  struct FeatureGated { std::string feature; };
  struct InvalidIdentifier { std::string name; };

  // Alternatives in kind order, so index() == StorageErrorKind.
  using Detail = std::variant<BackendUnavailable, SchemaMismatch, MigrationFailed, ConstraintViolation,
                              PoolExhausted, TransactionConflict, TypeMismatch, RowNotFound, DuplicateKey,
                              InvalidQuery, AppendOnlyViolation, BackendError, CorruptStoredValue,
                              InvalidConfiguration, FeatureGated, InvalidIdentifier>;

  // Implicit from any kind: `return std::unexpected(StorageError{StorageError::BackendError{text}});`
  template <class K>
    requires std::is_constructible_v<Detail, K&&>
  StorageError(K&& k) : d_(std::forward<K>(k)) {}

  // Shorthands for the kinds raised most often.
  static StorageError backend(std::string underlying) { return BackendError{std::move(underlying)}; }
  static StorageError invalid_query(std::string detail) { return InvalidQuery{std::move(detail)}; }
  static StorageError feature_gated(std::string feature) { return FeatureGated{std::move(feature)}; }

  StorageErrorKind kind() const noexcept { return static_cast<StorageErrorKind>(d_.index()); }
  std::string_view kind_name() const noexcept;
  const Detail& detail() const noexcept { return d_; }
  template <class K>
  const K* get_if() const noexcept { return std::get_if<K>(&d_); }
  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(d_); }

  // SQLite's result code when the failure came from the library, else 0. It is no part of the
  // texts: a caller tells a busy database from a broken one by it, never by the message.
  int sqlite_code() const noexcept { return sqlite_code_; }
  StorageError& with_sqlite_code(int code) noexcept {
    sqlite_code_ = code;
    return *this;
  }
  // Another connection held the lock the operation needed (SQLITE_BUSY or SQLITE_LOCKED).
  bool busy() const noexcept;
  // Busy, or SQLite ran out of memory: nothing of the operation's input is at fault.
  bool transient() const noexcept;
  // SQLite ran out of memory.
  bool out_of_memory() const noexcept;

  // The display message, e.g. "duplicate key in t: (unique constraint)".
  std::string message() const;
  // The structural form, e.g. `BackendError { underlying: "disk I/O error" }`.
  std::string structural() const;

  friend bool operator==(const StorageError& a, const StorageError& b) {
    return a.structural() == b.structural();
  }

 private:
  Detail d_;
  int sqlite_code_ = 0;
};

template <class T>
using Result = std::expected<T, StorageError>;
using Status = std::expected<void, StorageError>;

// A text between double quotes with the escapes of the structural form: backslash before
// '"' and '\\'; \t \r \n \0; other non-printable characters as \u{hex}. Invalid UTF-8 bytes
// are written as \x{hex} so nothing is lost.
std::string quote_text(std::string_view text);

// The quoted form of a path inside storage messages: between double quotes, with
// backslashes and double quotes escaped by a backslash and nothing else changed.
std::string quote_path(std::string_view path);

// Shortest decimal that reads back as the same double, never in exponent form
// ("30", "2.5", "-0", "NaN", "inf").
std::string format_f64_plain(double v);
// The structural form of a double: always a fraction part ("30.0"), exponent form when the
// magnitude is at least 1e16 or below 1e-4 without being zero ("1e16", "1e-5").
std::string format_f64_structural(double v);

void PrintTo(const StorageError& e, std::ostream* os);

}  // namespace dovizidiriz_odi
