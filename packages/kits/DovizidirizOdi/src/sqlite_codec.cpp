/*
 * Converts between Value and the five storage classes of SQLite, in both directions. Writing goes
 * either straight to a statement with bind_value or through an SqlValue with value_to_sql and
 * bind_sql_value, and the two ways must store the same form. Reading mirrors this:
 * decode_stmt_column works on the current row, while column_sql_value copies a column out for
 * decode_column_value to interpret later. Both readers share the same helpers and need the
 * declared column type, because one storage class serves several kinds of value.
 */
#include "sqlite_codec.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>

#include "TimeText/time_text.hpp"
#include "platform/base64.hpp"
#include "platform/utf8.hpp"

namespace dovizidiriz_odi {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Escapes just the backslash and the double quote, the two characters that would break the quoted
// strings of tagged_array_text: a"b\c becomes a\"b\\c. Other bytes pass through unchanged.
std::string escape_tagged(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives the type tag and the text form of one array element. The tag is a view of a string
// literal, so it stays valid after the call. The text is not yet escaped; tagged_array_text does
// that.
std::pair<std::string_view, std::string> tagged_element(const Value& v) {
  const auto& s = v.storage();
  switch (v.kind()) {
    case ValueKind::Null: return {"null", ""};
    case ValueKind::Bool: return {"bool", std::get<bool>(s) ? "true" : "false"};
    case ValueKind::Int: return {"int", fmt::format("{}", std::get<Value::IntV>(s).v)};
    case ValueKind::Bitmap: return {"bitmap", fmt::format("{}", std::get<Value::BitmapV>(s).v)};
    case ValueKind::Float: return {"float", format_f64_plain(std::get<double>(s))};
    case ValueKind::Text: return {"text", std::get<std::string>(s)};
    case ValueKind::Blob: {
      const auto& b = std::get<Value::BlobV>(s).bytes;
      return {"blob", platform::base64_encode(b)};
    }
    case ValueKind::Uuid: return {"uuid", std::get<uuid::Uuid>(s).to_upper_string()};
    case ValueKind::Timestamp: return {"timestamp", format_timestamp_ms(std::get<Value::TimestampV>(s).ms)};
    case ValueKind::Json: {
      const auto& b = std::get<Value::JsonV>(s).bytes;
      // The stored bytes of a JSON value need not be valid UTF-8, but the array text has to be,
      // hence the lossy conversion.
      return {"json", platform::utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))};
    }
    case ValueKind::Hlc:
      // Written as unsigned, so a packed stamp with its top bit set appears as a large positive
      // number, unlike the signed integer that a column holds.
      return {"hlc", fmt::format("{}", static_cast<std::uint64_t>(pack_hlc(std::get<HLC>(s))))};
    case ValueKind::Fingerprint: {
      const auto& f = std::get<Fingerprint256>(s);
      return {"fingerprint", fmt::format("{}:{}:{}:{}", f.block0, f.block1, f.block2, f.block3)};
    }
    // An array inside an array keeps just this marker; its elements are not written.
    case ValueKind::Array: return {"array", "[nested]"};
  }
  return {"null", ""};
}

StorageError corrupt(std::string_view table, std::string_view column, std::string_view text) {
  return StorageError::CorruptStoredValue{std::string(table), std::string(column), std::string(text)};
}

// TEXT in a column of the given declared type; `text` is already valid UTF-8 (or empty). Only a
// Text value copies it.
Result<Value> decode_text(std::string_view text, std::optional<ColumnType> declared, std::string_view table,
                          std::string_view column) {
  // An empty optional equals no column type, so text in an undeclared column falls through both
  // checks and becomes Text.
  if (declared == ColumnType::Uuid) {
    if (auto u = uuid::Uuid::parse(text)) return Value::Uuid(*u);
    return std::unexpected(corrupt(table, column, text));
  }
  if (declared == ColumnType::Timestamp) {
    // The one RFC 3339 reader (TimeText): a stored time another writer gave an offset (with
    // U+2212 as minus, too) reads back here exactly as everywhere else.
    if (auto ms = time_text::parse_rfc3339_millis(text)) return Value::Timestamp(*ms);
    return std::unexpected(corrupt(table, column, text));
  }
  return Value::Text(std::string(text));
}

// Bitmap, Bool and Hlc share SQLite's INTEGER with Int, so the declared type alone tells them
// apart. For Bool any number but 0 is true. With another declared type, or none, the number stays
// an Int.
Value decode_integer(std::int64_t v, std::optional<ColumnType> declared) {
  if (declared == ColumnType::Bitmap) return Value::Bitmap(v);
  if (declared == ColumnType::Bool) return Value::Bool(v != 0);
  if (declared == ColumnType::Hlc) return Value::Hlc(unpack_hlc(v));
  return Value::Int(v);
}

Value decode_blob(const std::uint8_t* data, std::size_t n, std::optional<ColumnType> declared) {
  if (declared == ColumnType::Json) return Value::Json(Bytes(data, data + n));
  // The length check makes it right to dereference the result of from_slice. A blob of another
  // length in a Fingerprint column is returned as a plain Blob, not as an error.
  if (declared == ColumnType::Fingerprint && n == 32) {
    return Value::Fingerprint(*Fingerprint256::from_slice(std::span<const std::uint8_t>(data, n)));
  }
  return Value::Blob(Bytes(data, data + n));
}

}  // namespace

// Writes UTC text of exactly 24 characters, such as 1970-01-01T00:00:00.000Z. With a fixed width
// and a four-digit year, comparing the texts as strings gives the order in time. Values outside
// the range are clamped first, since a longer year would not fit its four places.
std::string format_timestamp_ms(std::int64_t ms) {
  if (ms < kMinTimestampMs) {
    std::fprintf(stderr,
                 "[dovizidiriz_odi] WARNING: timestamp %lld ms is below the RFC-3339 minimum year (0001); clamping to "
                 "%lld to preserve round-trip. Investigate the upstream source of this value.\n",
                 static_cast<long long>(ms), static_cast<long long>(kMinTimestampMs));
    ms = kMinTimestampMs;
  } else if (ms > kMaxTimestampMs) {
    std::fprintf(stderr,
                 "[dovizidiriz_odi] WARNING: timestamp %lld ms exceeds the RFC-3339 maximum year (9999); clamping to "
                 "%lld to preserve round-trip. Investigate the upstream source of this value.\n",
                 static_cast<long long>(ms), static_cast<long long>(kMaxTimestampMs));
    ms = kMaxTimestampMs;
  }
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rem = ms % kMsPerDay;
  // C++ division rounds towards zero, but a time before 1970 belongs to the day below. For -1 ms
  // the day is 0 and the remainder -1; this turns them into day -1 and 86399999, which is
  // 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  const auto [y, m, d] = time_text::civil_from_days(days);
  const auto msod = static_cast<unsigned>(rem);
  // Written by hand: this runs for every timestamp bound, and the year is always 0001..9999.
  std::string out(24, '\0');
  // Fills width places from the right and pads with zeros: put(20, 7, 3) writes 007. Digits beyond
  // the width would be dropped, so v must fit.
  auto put = [&out](std::size_t at, unsigned v, std::size_t width) {
    for (std::size_t k = width; k-- > 0; v /= 10) out[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<unsigned>(y), 4);
  out[4] = '-';
  put(5, m, 2);
  out[7] = '-';
  put(8, d, 2);
  out[10] = 'T';
  // For 45296789 ms into the day: hour 12, then 754 minutes % 60 = 34, 45296 seconds % 60 = 56 and
  // 789 ms, written as 12:34:56.789.
  put(11, msod / 3'600'000, 2);
  out[13] = ':';
  put(14, msod / 60'000 % 60, 2);
  out[16] = ':';
  put(17, msod / 1000 % 60, 2);
  out[19] = '.';
  put(20, msod % 1000, 3);
  out[23] = 'Z';
  return out;
}

// The stored form of an array, with every value as a quoted string next to its type. Int 5 and
// Text a give [{"type":"int","value":"5"},{"type":"text","value":"a"}], and an empty list gives
// []. The readers here return this text as a Text value.
std::string tagged_array_text(const std::vector<Value>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    auto [type, text] = tagged_element(items[i]);
    out += "{\"type\":\"";
    out += type;
    out += "\",\"value\":\"";
    out += escape_tagged(text);
    out += "\"}";
  }
  out += "]";
  return out;
}

// Picks the storage form of each kind. bind_value repeats these choices for most kinds, so a
// change here has to be made there as well, or the same value would be stored in two ways.
SqlValue value_to_sql(const Value& v) {
  const auto& s = v.storage();
  switch (v.kind()) {
    case ValueKind::Null: return std::monostate{};
    case ValueKind::Bool: return std::int64_t{std::get<bool>(s) ? 1 : 0};
    case ValueKind::Int: return std::get<Value::IntV>(s).v;
    case ValueKind::Bitmap: return std::get<Value::BitmapV>(s).v;
    case ValueKind::Float: return std::get<double>(s);
    case ValueKind::Text: return std::get<std::string>(s);
    case ValueKind::Blob: return std::get<Value::BlobV>(s).bytes;
    case ValueKind::Uuid: return std::get<uuid::Uuid>(s).to_upper_string();
    case ValueKind::Timestamp: return format_timestamp_ms(std::get<Value::TimestampV>(s).ms);
    case ValueKind::Json: return std::get<Value::JsonV>(s).bytes;
    // The packed stamp is one signed 64-bit integer, which decode_integer unpacks when the column
    // is declared Hlc.
    case ValueKind::Hlc: return pack_hlc(std::get<HLC>(s));
    case ValueKind::Fingerprint: {
      const auto b = std::get<Fingerprint256>(s).to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case ValueKind::Array: return tagged_array_text(std::get<std::vector<Value>>(s));
  }
  return std::monostate{};
}

// Dispatches on the position in the SqlValue variant: 0 null, 1 integer, 2 double, 3 text, then
// bytes. Reordering the variant would break this and bind_sql_value. A null comes back as Null
// whatever type is declared.
Result<Value> decode_column_value(const SqlValue& stored, std::optional<ColumnType> declared, std::string_view table,
                                  std::string_view column) {
  switch (stored.index()) {
    case 0: return Value::Null();
    case 1: return decode_integer(std::get<std::int64_t>(stored), declared);
    case 2: return Value::Float(std::get<double>(stored));
    case 3: {
      const auto& t = std::get<std::string>(stored);
      // Text that is not valid UTF-8 is passed on as an empty view. decode_stmt_column does the
      // same, so both readers agree.
      return decode_text(platform::utf8::valid(t) ? std::string_view(t) : std::string_view(), declared, table, column);
    }
    default: {
      const auto& b = std::get<Bytes>(stored);
      return decode_blob(b.data(), b.size(), declared);
    }
  }
}

// SQLite binds a blob given a null pointer as NULL, which an empty vector may hand over;
// an empty Blob must stay a zero-length BLOB.
int bind_bytes(sqlite3_stmt* stmt, int index, const std::uint8_t* data, std::size_t n) {
  static const std::uint8_t empty = 0;
  return sqlite3_bind_blob64(stmt, index, data ? data : &empty, n, SQLITE_TRANSIENT);
}

// Binds a value already in storage form. SQLite copies text and bytes, so v may be gone before the
// statement is stepped.
int bind_sql_value(sqlite3_stmt* stmt, int index, const SqlValue& v) {
  switch (v.index()) {
    case 0: return sqlite3_bind_null(stmt, index);
    case 1: return sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(v));
    case 2: return sqlite3_bind_double(stmt, index, std::get<double>(v));
    case 3: {
      const auto& t = std::get<std::string>(v);
      return sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: {
      const auto& b = std::get<Bytes>(v);
      return bind_bytes(stmt, index, b.data(), b.size());
    }
  }
}

// Gives the same result as value_to_sql followed by bind_sql_value, but takes text and bytes
// straight from the value and so saves a copy into an SqlValue.
int bind_value(sqlite3_stmt* stmt, int index, const Value& v) {
  const auto& s = v.storage();
  switch (v.kind()) {
    case ValueKind::Null: return sqlite3_bind_null(stmt, index);
    case ValueKind::Bool: return sqlite3_bind_int64(stmt, index, std::get<bool>(s) ? 1 : 0);
    case ValueKind::Int: return sqlite3_bind_int64(stmt, index, std::get<Value::IntV>(s).v);
    case ValueKind::Bitmap: return sqlite3_bind_int64(stmt, index, std::get<Value::BitmapV>(s).v);
    // SQLite stores a NaN as NULL, so it reads back as Null.
    case ValueKind::Float: return sqlite3_bind_double(stmt, index, std::get<double>(s));
    case ValueKind::Text: {
      const auto& t = std::get<std::string>(s);
      return sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case ValueKind::Blob: {
      const auto& b = std::get<Value::BlobV>(s).bytes;
      return bind_bytes(stmt, index, b.data(), b.size());
    }
    case ValueKind::Json: {
      const auto& b = std::get<Value::JsonV>(s).bytes;
      return bind_bytes(stmt, index, b.data(), b.size());
    }
    case ValueKind::Hlc: return sqlite3_bind_int64(stmt, index, pack_hlc(std::get<HLC>(s)));
    case ValueKind::Fingerprint: {
      const auto b = std::get<Fingerprint256>(s).to_bytes();
      // b is a local array that ends with this block, so SQLite has to make its own copy.
      return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    default: return bind_sql_value(stmt, index, value_to_sql(v));  // Uuid, Timestamp, Array: text forms
  }
}

// Copies the column out of the statement, so the result stays valid after the next step, when
// SQLite's own pointers do not. The type is read before the value because fetching may convert it.
SqlValue column_sql_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      return std::string(p ? p : "", static_cast<std::size_t>(n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      return p ? Bytes(p, p + n) : Bytes();
    }
    default: return std::monostate{};
  }
}

// Decodes the current row in place, without an SqlValue between. The view and the pointer below
// belong to SQLite and hold until the next step or reset; the returned Value has its own copy.
Result<Value> decode_stmt_column(sqlite3_stmt* stmt, int col, std::optional<ColumnType> declared,
                                 std::string_view table, std::string_view column) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return decode_integer(sqlite3_column_int64(stmt, col), declared);
    case SQLITE_FLOAT: return Value::Float(sqlite3_column_double(stmt, col));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      std::string_view t(p ? p : "", static_cast<std::size_t>(n));
      return decode_text(platform::utf8::valid(t) ? t : std::string_view(), declared, table, column);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      static const std::uint8_t empty = 0;
      // SQLite gives a null pointer for a zero-length blob. The stand-by byte keeps the pointer
      // non-null while the length stays 0, so the result is an empty Json or Blob and not Null.
      return decode_blob(p ? p : &empty, p ? static_cast<std::size_t>(n) : 0, declared);
    }
    default: return Value::Null();
  }
}

}  // namespace dovizidiriz_odi
