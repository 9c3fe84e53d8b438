/*
 * Holds one failure as a variant of small structs, one per kind, and carries it to callers inside
 * std::expected as Result or Status. A kind converts implicitly into the error, so the named
 * factories simply return a kind struct. Callers branch with is or get_if, or turn the failure
 * into text with display and debug; equality also goes through the debug text.
 */
#pragma once
// The locus store's error: every DrawerStore operation and both store constructors fail
// with it. Its display text and its debug form are rendered here and nowhere else.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dovizidiriz_odi {
// A forward declaration is enough because from_storage takes the storage error by reference.
class StorageError;
}

namespace zoviv_ede {

class DrawerStoreError {
 public:
  struct DatabaseUnavailable { std::string text; };
  struct DrawerNotFound { std::string id; };
  struct TunnelNotFound { std::string id; };
  struct DiaryEntryNotFound { std::string id; };
  struct RecallTraceItemNotFound { std::string id; };
  struct SqliteError { std::string text; };
  struct SchemaTooNew { std::int64_t found; std::int64_t expected; };
  struct InvalidContent { std::string text; };
  struct DisciplineViolation { std::int64_t from; std::int64_t to; std::string reason; };
  struct CorruptStoredValue { std::string table; std::string column; std::string stored_text; };
  struct NotSupported { std::string text; };

  // Alternatives in declaration order.
  using Detail = std::variant<DatabaseUnavailable, DrawerNotFound, TunnelNotFound, DiaryEntryNotFound,
                              RecallTraceItemNotFound, SqliteError, SchemaTooNew, InvalidContent,
                              DisciplineViolation, CorruptStoredValue, NotSupported>;

  // Implicit on purpose: the factories below return a bare kind and rely on this conversion. The
  // constraint removes the template for arguments the variant cannot be built from, so copying a
  // non-const error still selects the copy constructor.
  template <class K>
    requires std::is_constructible_v<Detail, K&&>
  DrawerStoreError(K&& k) : d_(std::forward<K>(k)) {}

  // DatabaseUnavailable carrying the storage error's display text.
  static DrawerStoreError from_storage(const dovizidiriz_odi::StorageError& e);
  static DrawerStoreError invalid(std::string text) { return InvalidContent{std::move(text)}; }
  static DrawerStoreError unavailable(std::string text) { return DatabaseUnavailable{std::move(text)}; }
  static DrawerStoreError not_supported(std::string op) { return NotSupported{std::move(op)}; }

  const Detail& detail() const noexcept { return d_; }
  // Null when another kind is held; otherwise the pointer refers into this error and must not
  // outlive it.
  template <class K>
  const K* get_if() const noexcept { return std::get_if<K>(&d_); }
  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(d_); }

  // "DatabaseUnavailable: {}", "DrawerNotFound: id='{}'", ...
  std::string display() const;
  // `DrawerNotFound { id: "x" }`, `InvalidContent("x")`, ...
  std::string debug() const;

  friend bool operator==(const DrawerStoreError& a, const DrawerStoreError& b) { return a.debug() == b.debug(); }

 private:
  Detail d_;
};

template <class T>
using Result = std::expected<T, DrawerStoreError>;
using Status = std::expected<void, DrawerStoreError>;

// GoogleTest finds this hook by argument-dependent lookup when it prints a value in a failed
// assertion.
void PrintTo(const DrawerStoreError& e, std::ostream* os);

}  // namespace zoviv_ede
