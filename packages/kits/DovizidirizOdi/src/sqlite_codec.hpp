#pragma once
// The SQLite value codec: how each value kind is bound as a parameter and how a stored
// value is read back by the column type a schema declares. Private to the kit: callers see
// values, never their SQL form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "DovizidirizOdi/value.hpp"

struct sqlite3_stmt;

namespace dovizidiriz_odi {

// One value in SQLite's storage classes: NULL, INTEGER, REAL, TEXT (UTF-8), BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

// Never fails. Uuid as upper-case hyphenated TEXT, Timestamp as millisecond UTC TEXT
// (clamped to the years 0001-9999 with a warning), Hlc packed, Fingerprint as its 32 bytes,
// Json as its bytes in a BLOB, Array as the tagged array TEXT.
SqlValue value_to_sql(const Value& v);

// Reads a stored value by the declared column type (none: undeclared). Only an unparsable
// Uuid or Timestamp text fails, with CorruptStoredValue { table, column, stored text }.
Result<Value> decode_column_value(const SqlValue& stored, std::optional<ColumnType> declared,
                                  std::string_view table, std::string_view column);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a millisecond count, clamped to 0001-01-01T00:00:00.000Z ..
// 9999-12-31T23:59:59.999Z with one warning line on standard error when clamping.
std::string format_timestamp_ms(std::int64_t ms);
inline constexpr std::int64_t kMinTimestampMs = -62135596800000;
inline constexpr std::int64_t kMaxTimestampMs = 253402300799999;

// The write-only tagged text of an array value.
std::string tagged_array_text(const std::vector<Value>& items);

// Direct statement access for the SQLite stores (no intermediate SqlValue). Both return
// SQLite's result code of the bind.
int bind_sql_value(sqlite3_stmt* stmt, int index, const SqlValue& v);
int bind_value(sqlite3_stmt* stmt, int index, const Value& v);
// The stored value of result column `col` of the current row.
SqlValue column_sql_value(sqlite3_stmt* stmt, int col);
// Reads result column `col` of the current row of a statement on a backend's database by the
// column type a schema declares (none: undeclared), as the stores do. Only an unparsable Uuid
// or Timestamp text fails, with CorruptStoredValue { table, column, stored text }.
Result<Value> decode_stmt_column(sqlite3_stmt* stmt, int col, std::optional<ColumnType> declared,
                                 std::string_view table, std::string_view column);

}  // namespace dovizidiriz_odi
