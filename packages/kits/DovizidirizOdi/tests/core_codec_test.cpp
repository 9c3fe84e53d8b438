/*
 * Tests the codec that carries typed values into SQLite columns and back, along with the text
 * forms it relies on: timestamps, tagged arrays and UTF-8 repair. A value passes through a single
 * row of an in-memory database and is then decoded twice from that row, straight from the
 * statement and by way of an intermediate SqlValue, so both read paths are held to one answer. One
 * case table writes through the codec, another writes raw SQL values as a foreign program might.
 * The exact stored forms and the text functions are checked without a database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "TimeText/time_text.hpp"
#include "platform/utf8.hpp"
#include "sqlite_codec.hpp"

namespace dovizidiriz_odi {
namespace {

// One in-memory connection with a one-column table per declared SQL type.
class Db {
 public:
  // Column n declares no type, so SQLite keeps the storage class it is given. The other columns
  // convert: in i a stored 1.0 would become the integer 1, and in t the integer 7 would become
  // text. Cases about a mismatched storage class therefore use n. A constructor cannot use
  // ASSERT_EQ, which returns from the function, hence EXPECT_EQ here.
  Db() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE v (t TEXT, i INTEGER, r REAL, b BLOB, n)");
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so the
  // helpers below finalize theirs before they return.
  ~Db() { sqlite3_close(db_); }
  // A failed ASSERT_EQ leaves only this function; the caller goes on running with the failure
  // recorded.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Writes `v` into column `col` by the codec and reads it back both ways.
  std::pair<Result<Value>, Result<Value>> round_trip(const Value& v, const char* col, std::optional<ColumnType> t) {
    // The table must hold just the new row, because read() takes the first row it gets and the
    // cases share one database.
    exec("DELETE FROM v");
    sqlite3_stmt* ins = nullptr;
    std::string sql = std::string("INSERT INTO v (") + col + ") VALUES (?)";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &ins, nullptr), SQLITE_OK);
    // Parameter indexes in SQLite start at 1, while the column indexes in read() start at 0.
    EXPECT_EQ(bind_value(ins, 1, v), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
    // The insert is finalized before the row is read, so no unfinished write statement is left on
    // the connection.
    sqlite3_finalize(ins);
    return read(col, t);
  }
  // Writes a raw SqlValue (as another program might have stored it).
  std::pair<Result<Value>, Result<Value>> stored(const SqlValue& raw, const char* col, std::optional<ColumnType> t) {
    exec("DELETE FROM v");
    sqlite3_stmt* ins = nullptr;
    std::string sql = std::string("INSERT INTO v (") + col + ") VALUES (?)";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &ins, nullptr), SQLITE_OK);
    // Binding the SqlValue directly skips the encoding of Value, which lets a case store forms the
    // codec itself would not write, such as a braced uuid.
    EXPECT_EQ(bind_sql_value(ins, 1, raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_finalize(ins);
    return read(col, t);
  }

 private:
  // Decodes the current row along both paths with the same declared type. The names "tbl" and col
  // are passed only so that a decoding error can report them; the real table is v.
  std::pair<Result<Value>, Result<Value>> read(const char* col, std::optional<ColumnType> t) {
    sqlite3_stmt* sel = nullptr;
    std::string sql = std::string("SELECT ") + col + " FROM v";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &sel, nullptr), SQLITE_OK);
    // Column values can be read only while the statement stands on a row, so this step comes
    // before both decodes.
    EXPECT_EQ(sqlite3_step(sel), SQLITE_ROW);
    auto direct = decode_stmt_column(sel, 0, t, "tbl", col);
    auto via = decode_column_value(column_sql_value(sel, 0), t, "tbl", col);
    // Finalizing frees the text and blob memory that SQLite hands out for the row, so it has to
    // wait until both results are built.
    sqlite3_finalize(sel);
    return {std::move(direct), std::move(via)};
  }
  sqlite3* db_ = nullptr;
};

// Parsed from lower case on purpose: the stored and undeclared forms below are expected in upper
// case. The parse result is dereferenced unchecked, so the literal must stay a valid uuid.
const uuid::Uuid kUuid = *uuid::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");

// The column and the declared type are chosen independently: the column decides how SQLite stores
// the value, the declared type how it is decoded. With no declared type the decoder has only the
// storage class to go by, so out may differ in kind from in, as when a Bitmap of 5 comes back as
// Int 5.
struct TripCase {
  const char* name;
  Value in;
  const char* column;  // SQL column (by its declared SQL type)
  std::optional<ColumnType> declared;
  Value out;
};

// Covers values that return unchanged and those that lose something. An integer 7 declared Bool
// reads as true. The Hlc fields are packed into 40, 16 and 8 bits: 1 << 40 leaves 0, 70000 leaves
// 70000 - 65536 = 4464, and 200 read as a signed byte is 200 - 256 = -56. A storage class that
// does not fit the declared type comes back as it was stored, such as Float 2.5 under Int.
TEST(ValueCodec, RoundTripsByDeclaredType) {
  const Fingerprint256 fp{1, 0x8000000000000000ull, 3, ~0ull};
  const TripCase cases[] = {
      {"null in text", Value::Null(), "t", ColumnType::Text, Value::Null()},
      {"null in bool", Value::Null(), "i", ColumnType::Bool, Value::Null()},
      {"bool true", Value::Bool(true), "i", ColumnType::Bool, Value::Bool(true)},
      {"bool false", Value::Bool(false), "i", ColumnType::Bool, Value::Bool(false)},
      {"int 7 in bool", Value::Int(7), "i", ColumnType::Bool, Value::Bool(true)},
      {"int 7 in text column", Value::Int(7), "n", ColumnType::Text, Value::Int(7)},
      {"int", Value::Int(-42), "i", ColumnType::Int, Value::Int(-42)},
      {"bitmap", Value::Bitmap(-1), "i", ColumnType::Bitmap, Value::Bitmap(-1)},
      {"bitmap undeclared", Value::Bitmap(5), "i", std::nullopt, Value::Int(5)},
      {"float", Value::Float(2.5), "r", ColumnType::Float, Value::Float(2.5)},
      {"float in int column type", Value::Float(2.5), "n", ColumnType::Int, Value::Float(2.5)},
      {"text", Value::Text("h\xC3\xA9llo"), "t", ColumnType::Text, Value::Text("h\xC3\xA9llo")},
      {"text undeclared", Value::Text("x"), "t", std::nullopt, Value::Text("x")},
      {"blob", Value::Blob({0, 1, 255}), "b", ColumnType::Blob, Value::Blob({0, 1, 255})},
      {"empty blob", Value::Blob({}), "b", ColumnType::Blob, Value::Blob({})},
      {"uuid", Value::Uuid(kUuid), "t", ColumnType::Uuid, Value::Uuid(kUuid)},
      {"uuid undeclared is text", Value::Uuid(kUuid), "t", std::nullopt,
       Value::Text("01234567-89AB-CDEF-0123-456789ABCDEF")},
      {"timestamp", Value::Timestamp(1709622489010), "t", ColumnType::Timestamp, Value::Timestamp(1709622489010)},
      {"timestamp negative", Value::Timestamp(-1), "t", ColumnType::Timestamp, Value::Timestamp(-1)},
      {"json keeps invalid utf8", Value::Json(Bytes{'{', 0xff, '}'}), "b", ColumnType::Json,
       Value::Json(Bytes{'{', 0xff, '}'})},
      {"json undeclared is blob", Value::Json("{}"), "b", std::nullopt, Value::Blob({'{', '}'})},
      {"hlc", Value::Hlc({123, 4, -1}), "i", ColumnType::Hlc, Value::Hlc({123, 4, -1})},
      {"hlc drops high bits", Value::Hlc({1ll << 40, 70000, 200}), "i", ColumnType::Hlc, Value::Hlc({0, 4464, -56})},
      {"fingerprint", Value::Fingerprint(fp), "b", ColumnType::Fingerprint, Value::Fingerprint(fp)},
      {"fingerprint undeclared", Value::Fingerprint({1, 0, 0, 0}), "b", std::nullopt,
       Value::Blob({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"array as text", Value::Array({Value::Int(5)}), "t", ColumnType::Text,
       Value::Text("[{\"type\":\"int\",\"value\":\"5\"}]")},
  };
  Db db;
  for (const auto& c : cases) {
    auto [direct, via] = db.round_trip(c.in, c.column, c.declared);
    // Both results are asserted before they are dereferenced below; a failed decode ends the whole
    // test, while a wrong value lets the remaining cases run.
    ASSERT_TRUE(direct) << c.name << ": " << direct.error().structural();
    ASSERT_TRUE(via) << c.name << ": " << via.error().structural();
    EXPECT_EQ(*direct, c.out) << c.name;
    EXPECT_EQ(*via, c.out) << c.name;
  }
}

// Pins what is written to disk. A round trip alone would still pass if the encoder and decoder
// changed together, yet rows already stored would then be misread.
TEST(ValueCodec, StoredForms) {
  EXPECT_EQ(value_to_sql(Value::Uuid(kUuid)), SqlValue(std::string("01234567-89AB-CDEF-0123-456789ABCDEF")));
  EXPECT_EQ(value_to_sql(Value::Bool(true)), SqlValue(std::int64_t{1}));
  EXPECT_EQ(value_to_sql(Value::Timestamp(0)), SqlValue(std::string("1970-01-01T00:00:00.000Z")));
  EXPECT_EQ(value_to_sql(Value::Json("{}")), SqlValue(Bytes{'{', '}'}));
  EXPECT_EQ(value_to_sql(Value::Null()), SqlValue(std::monostate{}));
  // The four 64-bit words are laid out in order, each with its low byte first: 0x0102030405060708
  // begins with 0x08 and ends with 0x01 at index 7, and the fourth word starts at byte 24.
  const auto fp = value_to_sql(Value::Fingerprint({0x0102030405060708ull, 0, 0, 0xff}));
  ASSERT_TRUE(std::holds_alternative<Bytes>(fp));
  const auto& b = std::get<Bytes>(fp);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(b[24], 0xff);
  // The last Hlc field takes the top eight bits, so a negative one sets the sign bit of the packed
  // integer.
  const auto packed = value_to_sql(Value::Hlc({1, 0, -1}));
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(packed));
  EXPECT_LT(std::get<std::int64_t>(packed), 0);
}

// Each case fills exactly one of out and corrupt. The loop tests out first and dereferences
// corrupt unchecked otherwise, so a case with neither would be undefined behaviour.
struct StoredCase {
  const char* name;
  SqlValue raw;
  const char* column;
  std::optional<ColumnType> declared;
  std::optional<Value> out;         // expected value, or
  std::optional<std::string> corrupt;  // expected stored text of CorruptStoredValue
};

// Text that does not parse as its declared Uuid or Timestamp is an error carrying that text, but
// another storage class falls back to the value as stored: the integer 5 in a Uuid column reads as
// Int 5. Offsets are subtracted to reach UTC, so 00:00 at -00:30 is 30 minutes later, jan1 +
// 1800000. Digits past the millisecond are cut, not rounded, so .0009 adds nothing. Text that is
// not valid UTF-8 is treated as empty, in the value and in the error alike.
TEST(ValueCodec, ReadsForeignFormsAndRefusesUnparsableTexts) {
  const std::int64_t jan1 = 1704067200000;  // 2024-01-01T00:00:00.000Z
  const StoredCase cases[] = {
      {"uuid 32 digits", std::string("0123456789ABCDEF0123456789ABCDEF"), "t", ColumnType::Uuid, Value::Uuid(kUuid), {}},
      {"uuid lower hyphenated", std::string("01234567-89ab-cdef-0123-456789abcdef"), "t", ColumnType::Uuid,
       Value::Uuid(kUuid), {}},
      {"uuid braced", std::string("{01234567-89ab-cdef-0123-456789abcdef}"), "t", ColumnType::Uuid, Value::Uuid(kUuid), {}},
      {"uuid urn", std::string("urn:uuid:01234567-89ab-cdef-0123-456789abcdef"), "t", ColumnType::Uuid,
       Value::Uuid(kUuid), {}},
      {"uuid garbage", std::string("not-a-uuid"), "t", ColumnType::Uuid, {}, std::string("not-a-uuid")},
      {"uuid as integer", std::int64_t{5}, "n", ColumnType::Uuid, Value::Int(5), {}},
      {"timestamp offset", std::string("2024-01-01T01:00:00+01:00"), "t", ColumnType::Timestamp, Value::Timestamp(jan1), {}},
      {"timestamp fraction cut", std::string("2024-01-01T00:00:00.0009Z"), "t", ColumnType::Timestamp,
       Value::Timestamp(jan1), {}},
      {"timestamp lower t and z", std::string("2024-01-01t00:00:00.5z"), "t", ColumnType::Timestamp,
       Value::Timestamp(jan1 + 500), {}},
      {"timestamp blank separator", std::string("2024-01-01 00:00:00-00:30"), "t", ColumnType::Timestamp,
       Value::Timestamp(jan1 + 1800000), {}},
      // The same reader as TimeText's: a minus sign (U+2212) in the offset is a minus.
      {"timestamp unicode minus offset", std::string("2024-01-01 00:00:00\u221200:30"), "t", ColumnType::Timestamp,
       Value::Timestamp(jan1 + 1800000), {}},
      {"timestamp bare date", std::string("2024-01-01"), "t", ColumnType::Timestamp, {}, std::string("2024-01-01")},
      {"timestamp no zone", std::string("2024-01-01T00:00:00"), "t", ColumnType::Timestamp, {},
       std::string("2024-01-01T00:00:00")},
      {"timestamp bad day", std::string("2023-02-29T00:00:00Z"), "t", ColumnType::Timestamp, {},
       std::string("2023-02-29T00:00:00Z")},
      {"timestamp empty fraction", std::string("2024-01-01T00:00:00.Z"), "t", ColumnType::Timestamp, {},
       std::string("2024-01-01T00:00:00.Z")},
      {"invalid utf8 text", std::string("a\xff"), "t", ColumnType::Text, Value::Text(""), {}},
      {"invalid utf8 timestamp reports empty", std::string("\xff"), "t", ColumnType::Timestamp, {}, std::string("")},
      {"fingerprint of 31 bytes", Bytes(31, 1), "b", ColumnType::Fingerprint, Value::Blob(Bytes(31, 1)), {}},
      {"real in bool column", 1.0, "n", ColumnType::Bool, Value::Float(1.0), {}},
      {"blob in text column", Bytes{'a'}, "b", ColumnType::Text, Value::Blob({'a'}), {}},
  };
  Db db;
  for (const auto& c : cases) {
    auto [direct, via] = db.stored(c.raw, c.column, c.declared);
    // Pointers let one body check both read paths without copying the results.
    for (const auto* r : {&direct, &via}) {
      if (c.out) {
        ASSERT_TRUE(*r) << c.name << ": " << r->error().structural();
        EXPECT_EQ(**r, *c.out) << c.name;
      } else {
        ASSERT_FALSE(*r) << c.name;
        // get_if gives null when the error is of another kind, so the assertion below guards the
        // field reads.
        auto* e = r->error().get_if<StorageError::CorruptStoredValue>();
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->table, "tbl") << c.name;
        EXPECT_EQ(e->stored_text, *c.corrupt) << c.name;
      }
    }
  }
}

// The limits themselves format silently, while one millisecond beyond the maximum,
// 253402300800000, is clamped to 253402300799999 and warned about. Negative times count back from
// the epoch, so -1 lands on the last millisecond of 1969.
TEST(TimestampText, FormatsAndClamps) {
  struct Case {
    const char* name;
    std::int64_t ms;
    const char* text;
    const char* warning;  // substring expected on stderr, or empty
  } cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00.000Z", ""},
      {"minus one", -1, "1969-12-31T23:59:59.999Z", ""},
      {"example", 1709622489010, "2024-03-05T07:08:09.010Z", ""},
      {"leap day", 951782400000, "2000-02-29T00:00:00.000Z", ""},
      {"minimum", kMinTimestampMs, "0001-01-01T00:00:00.000Z", ""},
      {"maximum", kMaxTimestampMs, "9999-12-31T23:59:59.999Z", ""},
      {"above maximum", 253402300800000, "9999-12-31T23:59:59.999Z",
       "[dovizidiriz_odi] WARNING: timestamp 253402300800000 ms exceeds the RFC-3339 maximum year (9999); clamping "
       "to 253402300799999 to preserve round-trip. Investigate the upstream source of this value.\n"},
      {"below minimum", std::numeric_limits<std::int64_t>::min(), "0001-01-01T00:00:00.000Z",
       "[dovizidiriz_odi] WARNING: timestamp -9223372036854775808 ms is below the RFC-3339 minimum year (0001); "
       "clamping to -62135596800000 to preserve round-trip. Investigate the upstream source of this value.\n"},
  };
  for (const auto& c : cases) {
    // GoogleTest allows one stderr capture at a time, so each case ends its own before the next
    // begins.
    testing::internal::CaptureStderr();
    const std::string text = format_timestamp_ms(c.ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, c.text) << c.name;
    // The captured text is compared whole, so an extra warning fails as surely as a missing one.
    EXPECT_EQ(err, c.warning) << c.name;
    // Parsing the text back must give the clamped time, which ties the formatter to the parser as
    // well as to the literals.
    EXPECT_EQ(time_text::parse_rfc3339_millis(text), std::clamp(c.ms, kMinTimestampMs, kMaxTimestampMs)) << c.name;
  }
}

// Every item is written as a type name and a text value, numbers included. Blobs become padded
// base64, so one byte gives AQ==, and an inner array is not expanded but written as [nested].
// Quotes and backslashes are escaped while a newline passes through raw. An Hlc prints its packed
// bits as unsigned: -1 in the top byte is 0xFF00000000000000, or 18374686479671623680.
TEST(TaggedArray, WritesTypeAndValueTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Value> items;
    const char* text;
  } cases[] = {
      {"empty", {}, "[]"},
      {"example", {Value::Int(5), Value::Text("a\"b")},
       "[{\"type\":\"int\",\"value\":\"5\"},{\"type\":\"text\",\"value\":\"a\\\"b\"}]"},
      {"blob and nested", {Value::Blob({1, 2, 3}), Value::Array({Value::Int(1)})},
       "[{\"type\":\"blob\",\"value\":\"AQID\"},{\"type\":\"array\",\"value\":\"[nested]\"}]"},
      {"padding", {Value::Blob({1})}, "[{\"type\":\"blob\",\"value\":\"AQ==\"}]"},
      {"null and bool", {Value::Null(), Value::Bool(false)},
       "[{\"type\":\"null\",\"value\":\"\"},{\"type\":\"bool\",\"value\":\"false\"}]"},
      {"floats", {Value::Float(1.0), Value::Float(0.5), Value::Float(-0.0), Value::Float(nan), Value::Float(-INFINITY), Value::Float(1e20)},
       "[{\"type\":\"float\",\"value\":\"1\"},{\"type\":\"float\",\"value\":\"0.5\"},{\"type\":\"float\",\"value\":\"-0\"},"
       "{\"type\":\"float\",\"value\":\"NaN\"},{\"type\":\"float\",\"value\":\"-inf\"},"
       "{\"type\":\"float\",\"value\":\"100000000000000000000\"}]"},
      {"backslash and newline", {Value::Text("a\\b\nc")},
       "[{\"type\":\"text\",\"value\":\"a\\\\b\nc\"}]"},
      {"bitmap uuid", {Value::Bitmap(-2), Value::Uuid(kUuid)},
       "[{\"type\":\"bitmap\",\"value\":\"-2\"},{\"type\":\"uuid\",\"value\":\"01234567-89AB-CDEF-0123-456789ABCDEF\"}]"},
      {"timestamp", {Value::Timestamp(0)}, "[{\"type\":\"timestamp\",\"value\":\"1970-01-01T00:00:00.000Z\"}]"},
      {"json lossy", {Value::Json(Bytes{'x', 0xff})}, "[{\"type\":\"json\",\"value\":\"x\xEF\xBF\xBD\"}]"},
      {"hlc unsigned", {Value::Hlc({0, 0, -1})}, "[{\"type\":\"hlc\",\"value\":\"18374686479671623680\"}]"},
      {"fingerprint", {Value::Fingerprint({1, 2, 3, ~0ull})},
       "[{\"type\":\"fingerprint\",\"value\":\"1:2:3:18446744073709551615\"}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_array_text(c.items), c.text) << c.name;
}

// The number of replacement characters matters here, not just their presence: bytes that form a
// valid start of a sequence share one, and bytes that cannot belong together get one each.
TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(platform::utf8::lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");             // truncated 4-byte sequence: one U+FFFD
  EXPECT_EQ(platform::utf8::lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");       // overlong: each byte
  // After ED only 80 to 9F may follow, so A0 breaks the sequence at once and all three bytes are
  // replaced singly.
  EXPECT_EQ(platform::utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(platform::utf8::valid("\xF0\x9F\x98\x80"));
  // These bytes would encode U+110000, one past the last Unicode code point.
  EXPECT_FALSE(platform::utf8::valid("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace dovizidiriz_odi
