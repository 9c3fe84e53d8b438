/*
 * Tests the two text forms of a storage error, a sentence for people and a structural form that
 * names the kind and its fields, together with the quoting they need. One table renders the error
 * kinds in both forms, a second test checks the kind numbers and typed access, and the last covers
 * the escaping of quotes, control characters, invisible characters and invalid bytes. Expected
 * texts are compared exactly, so any change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "DovizidirizOdi/error.hpp"

namespace dovizidiriz_odi {
namespace {

using E = StorageError;

// One error with both of its expected renderings, so the two forms are kept side by side when a
// kind changes.
struct ErrorCase {
  const char* name;
  StorageError error;
  const char* message;
  const char* structural;
};

// The forms differ most in how they write numbers. The message drops a needless fraction and
// avoids exponents: 30.0 is "30s" and 1.5e-7 is "0.00000015s". The structural form keeps at least
// one decimal, as in 30.0, and turns to an exponent at 1e16 and for 1e-5, while 0.0001 is still
// written out.
TEST(StorageErrorText, EveryKindRendersBothForms) {
  const ErrorCase cases[] = {
      {"backend unavailable", E::BackendUnavailable{"gone"}, "backend unavailable: gone",
       "BackendUnavailable { reason: \"gone\" }"},
      {"schema mismatch", E::SchemaMismatch{5, 3}, "schema mismatch: expected v5, got v3",
       "SchemaMismatch { expected: 5, actual: 3 }"},
      {"schema mismatch negative", E::SchemaMismatch{-1, 0}, "schema mismatch: expected v-1, got v0",
       "SchemaMismatch { expected: -1, actual: 0 }"},
      {"migration failed", E::MigrationFailed{4, "boom"}, "migration to v4 failed: boom",
       "MigrationFailed { version: 4, reason: \"boom\" }"},
      {"constraint", E::ConstraintViolation{"x"}, "constraint violation: x", "ConstraintViolation { detail: \"x\" }"},
      {"pool whole", E::PoolExhausted{30.0}, "connection pool exhausted after 30s",
       "PoolExhausted { timeout_secs: 30.0 }"},
      {"pool fraction", E::PoolExhausted{2.5}, "connection pool exhausted after 2.5s",
       "PoolExhausted { timeout_secs: 2.5 }"},
      {"pool huge", E::PoolExhausted{1e16}, "connection pool exhausted after 10000000000000000s",
       "PoolExhausted { timeout_secs: 1e16 }"},
      {"pool tiny", E::PoolExhausted{0.00001}, "connection pool exhausted after 0.00001s",
       "PoolExhausted { timeout_secs: 1e-5 }"},
      {"pool small exponent mantissa", E::PoolExhausted{1.5e-7}, "connection pool exhausted after 0.00000015s",
       "PoolExhausted { timeout_secs: 1.5e-7 }"},
      {"pool at 1e-4", E::PoolExhausted{0.0001}, "connection pool exhausted after 0.0001s",
       "PoolExhausted { timeout_secs: 0.0001 }"},
      {"pool zero", E::PoolExhausted{0.0}, "connection pool exhausted after 0s", "PoolExhausted { timeout_secs: 0.0 }"},
      {"transaction conflict", E::TransactionConflict{"busy"}, "transaction conflict: busy",
       "TransactionConflict { detail: \"busy\" }"},
      {"type mismatch", E::TypeMismatch{"ts", ColumnType::Timestamp, "Text"},
       "type mismatch on column ts: expected Timestamp, got Text",
       "TypeMismatch { column: \"ts\", expected: Timestamp, actual: \"Text\" }"},
      {"row not found", E::RowNotFound{"drawers", "abc"}, "row not found: drawers.abc",
       "RowNotFound { table: \"drawers\", key: \"abc\" }"},
      {"duplicate key", E::DuplicateKey{"t", "(unique constraint)"}, "duplicate key in t: (unique constraint)",
       "DuplicateKey { table: \"t\", key: \"(unique constraint)\" }"},
      {"invalid query", E::InvalidQuery{"insert: table x not found"}, "invalid query: insert: table x not found",
       "InvalidQuery { detail: \"insert: table x not found\" }"},
      {"append only", E::AppendOnlyViolation{"audit"}, "table audit is append-only",
       "AppendOnlyViolation { table: \"audit\" }"},
      {"backend error", E::BackendError{"disk I/O error"}, "backend error: disk I/O error",
       "BackendError { underlying: \"disk I/O error\" }"},
      {"corrupt with quote", E::CorruptStoredValue{"t", "c", "a\"b"}, "corrupt stored value in t.c: cannot parse \"a\\\"b\"",
       "CorruptStoredValue { table: \"t\", column: \"c\", stored_text: \"a\\\"b\" }"},
      {"invalid configuration", E::InvalidConfiguration{"no"}, "invalid estate configuration: no",
       "InvalidConfiguration { reason: \"no\" }"},
      {"feature gated", E::FeatureGated{"asOfQuery"}, "feature gated: asOfQuery is not yet enabled",
       "FeatureGated { feature: \"asOfQuery\" }"},
      {"feature gated sentence",
       E::FeatureGated{"queue_sibling for PostgreSQL backend is deferred. Use SQLite or InMemory estates for per-estate "
                       "queue configuration."},
       "feature gated: queue_sibling for PostgreSQL backend is deferred. Use SQLite or InMemory estates for "
       "per-estate queue configuration. is not yet enabled",
       "FeatureGated { feature: \"queue_sibling for PostgreSQL backend is deferred. Use SQLite or InMemory estates "
       "for per-estate queue configuration.\" }"},
      {"invalid identifier", E::InvalidIdentifier{"bad name"},
       "invalid SQL identifier: \"bad name\" \xE2\x80\x94 only [A-Za-z_][A-Za-z0-9_]* is allowed",
       "InvalidIdentifier { name: \"bad name\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    EXPECT_EQ(c.error.structural(), c.structural) << c.name;
  }
}

TEST(StorageErrorText, KindsAreNumberedInOrder) {
  EXPECT_EQ(StorageError(E::BackendUnavailable{""}).kind(), StorageErrorKind::BackendUnavailable);
  // The table above renders sixteen kinds, so 15 is the last number when counting starts at zero.
  // Inserting or reordering a kind ahead of this one would shift it.
  EXPECT_EQ(static_cast<int>(StorageError(E::InvalidIdentifier{""}).kind()), 15);
  EXPECT_EQ(StorageError(E::DuplicateKey{"t", "k"}).kind_name(), "DuplicateKey");
  StorageError e = E::CorruptStoredValue{"t", "c", "x"};
  ASSERT_NE(e.get_if<E::CorruptStoredValue>(), nullptr);
  EXPECT_EQ(e.get_if<E::CorruptStoredValue>()->stored_text, "x");
  // Asking for a kind the error does not hold gives null, not a failure.
  EXPECT_EQ(e.get_if<E::BackendError>(), nullptr);
}

// The input is a std::string so that it can hold a zero byte; that case passes its length of 8,
// since a bare literal would stop at the zero.
struct QuoteCase {
  const char* name;
  std::string in;
  const char* out;
};

TEST(StorageErrorText, QuotingEscapesWhatCannotBePrinted) {
  const QuoteCase cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"other control", "\x01", "\"\\u{1}\""},
      {"delete", "\x7f", "\"\\u{7f}\""},
      {"non-breaking space", "a\xC2\xA0" "b", "\"a\\u{a0}b\""},
      {"zero width space", "\xE2\x80\x8B", "\"\\u{200b}\""},
      {"printable unicode", "caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"leading combining mark", "\xCC\x81" "a\xCC\x81", "\"\\u{301}a\xCC\x81\""},
      {"invalid byte", "a\xFF", "\"a\\x{ff}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.name;
  // quote_path escapes only the backslash and the quote here: the newline passes through raw,
  // where quote_text would write it as \n.
  EXPECT_EQ(quote_path("C:\\dir\\\"x\"\n"), "\"C:\\\\dir\\\\\\\"x\\\"\n\"");
}

}  // namespace
}  // namespace dovizidiriz_odi
