#pragma once
// Stored values: the thirteen value kinds, column types, the hybrid logical clock stamp,
// rows and column references, with the equality and ordering every backend relies on.
#include <compare>
#include <iosfwd>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DezaradudIrodo/fingerprint.hpp"
#include "Uuid/uuid.hpp"

namespace dovizidiriz_odi {

using Bytes = std::vector<std::uint8_t>;
using Fingerprint256 = dezaradud_irodo::Fingerprint256;
using Uuid = uuid::Uuid;

// Declared column types; the numbers are part of the vocabulary.
enum class ColumnType : std::uint8_t {
  Uuid = 0,
  Bitmap = 1,
  Text = 2,
  Timestamp = 3,
  Float = 4,
  Int = 5,
  Bool = 6,
  Blob = 7,
  Json = 8,
  Hlc = 9,
  Fingerprint = 10,
};

// "Uuid", "Bitmap", ... as messages write them.
std::string_view column_type_name(ColumnType t) noexcept;

// A hybrid logical clock stamp, ordered by its three fields in turn (signed).
struct HLC {
  std::int64_t physical_time = 0;
  std::int32_t logical_count = 0;
  std::int32_t node_id = 0;

  friend constexpr bool operator==(const HLC&, const HLC&) = default;
  friend constexpr std::strong_ordering operator<=>(const HLC&, const HLC&) = default;
};

// The one-integer form of a stamp: bits 0-39 physical time, 40-55 logical count, 56-63
// node id. Only those low bits survive; a stamp reads back unchanged exactly when its
// physical time is in [0, 2^40), its count in [0, 65535] and its node id in [-128, 127].
std::int64_t pack_hlc(const HLC& h) noexcept;
// Node id comes back as a signed 8-bit number, widened.
HLC unpack_hlc(std::int64_t packed) noexcept;

enum class ValueKind : std::uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  Bitmap = 3,
  Float = 4,
  Text = 5,
  Blob = 6,
  Uuid = 7,
  Timestamp = 8,
  Json = 9,
  Hlc = 10,
  Fingerprint = 11,
  Array = 12,
};

// "Null", "Bool", ... (the kind's name).
std::string_view value_kind_name(ValueKind k) noexcept;

// A stored value. Int, Bitmap and Timestamp share a machine type but are distinct kinds,
// never equal to or ordered against one another.
class Value {
 public:
  struct IntV { std::int64_t v; };
  struct BitmapV { std::int64_t v; };
  struct TimestampV { std::int64_t ms; };
  struct BlobV { Bytes bytes; };
  struct JsonV { Bytes bytes; };
  // Alternatives in kind order, so index() == ValueKind.
  using Storage = std::variant<std::monostate, bool, IntV, BitmapV, double, std::string, BlobV, uuid::Uuid,
                               TimestampV, JsonV, HLC, Fingerprint256, std::vector<Value>>;

  Value() = default;  // Null

  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Int(std::int64_t v) { return Value(Storage(std::in_place_index<2>, IntV{v})); }
  static Value Bitmap(std::int64_t v) { return Value(Storage(std::in_place_index<3>, BitmapV{v})); }
  static Value Float(double v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value Text(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }
  static Value Blob(Bytes b) { return Value(Storage(std::in_place_index<6>, BlobV{std::move(b)})); }
  static Value Uuid(const uuid::Uuid& u) { return Value(Storage(std::in_place_index<7>, u)); }
  static Value Timestamp(std::int64_t ms) { return Value(Storage(std::in_place_index<8>, TimestampV{ms})); }
  static Value Json(Bytes b) { return Value(Storage(std::in_place_index<9>, JsonV{std::move(b)})); }
  static Value Json(std::string_view doc) { return Json(Bytes(doc.begin(), doc.end())); }
  static Value Hlc(const HLC& h) { return Value(Storage(std::in_place_index<10>, h)); }
  static Value Fingerprint(const Fingerprint256& f) { return Value(Storage(std::in_place_index<11>, f)); }
  static Value Array(std::vector<Value> items) { return Value(Storage(std::in_place_index<12>, std::move(items))); }

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }

  // Typed access: present only when the value is of exactly that kind.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::int64_t> as_int() const noexcept;
  std::optional<std::int64_t> as_bitmap() const noexcept;
  std::optional<double> as_float() const noexcept;
  const std::string* as_text() const noexcept;
  // The same text, to move out of a value the caller owns (a large text need not be copied).
  std::string* as_text() noexcept;
  const Bytes* as_blob() const noexcept;
  // The same bytes, to move out of a value the caller owns.
  Bytes* as_blob() noexcept;
  std::optional<uuid::Uuid> as_uuid() const noexcept;
  std::optional<std::int64_t> as_timestamp() const noexcept;
  const Bytes* as_json() const noexcept;
  std::optional<HLC> as_hlc() const noexcept;
  std::optional<Fingerprint256> as_fingerprint() const noexcept;
  const std::vector<Value>* as_array() const noexcept;
  // The integer of an Int or a Bitmap (the kinds that mask tests accept).
  std::optional<std::int64_t> as_int_or_bitmap() const noexcept;

  const Storage& storage() const noexcept { return v_; }

  // Value equality below: NaN equals nothing, Null equals Null.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

// Equality: same kind and same payload; Float by IEEE (NaN never equal, 0.0 == -0.0);
// arrays element by element.
bool values_equal(const Value& a, const Value& b) noexcept;

// Ordering: less, equivalent, greater or unordered. Different kinds, any Null (Null against
// Null included) and any NaN are unordered. Bytes compare unsigned, shorter prefix first;
// arrays compare pair by pair and a first unordered pair makes the arrays unordered.
std::partial_ordering compare_values(const Value& a, const Value& b) noexcept;

// A readable rendering for test output and diagnostics (not a stored form).
std::string debug_text(const Value& v);

// A row: column name to value, iterating in ascending byte order of the names. An absent
// column differs from one holding Null.
using Row = std::map<std::string, Value>;

// A column as predicates and order terms name it. Only `column` takes part in evaluation
// and SQL; `table` documents where the column belongs.
struct ColumnRef {
  std::string table;
  std::string column;

  ColumnRef() = default;
  ColumnRef(std::string_view table_name, std::string_view column_name)
      : table(table_name), column(column_name) {}
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// For GoogleTest output.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace dovizidiriz_odi
