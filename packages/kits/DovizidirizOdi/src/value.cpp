/*
 * Implements the tagged Value: checked access to its alternatives, equality, ordering, readable
 * text, and the packing of an HLC into one 64-bit integer. Equality and ordering both look at the
 * stored alternative first and then switch on the kind, so values of different kinds are never
 * equal and have no order. Arrays recurse into the same functions for each element. The two
 * disagree on purpose-relevant cases such as Null, which equals Null but is unordered against it,
 * so one cannot stand in for the other.
 */
#include "DovizidirizOdi/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace dovizidiriz_odi {

std::string_view column_type_name(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Uuid: return "Uuid";
    case ColumnType::Bitmap: return "Bitmap";
    case ColumnType::Text: return "Text";
    case ColumnType::Timestamp: return "Timestamp";
    case ColumnType::Float: return "Float";
    case ColumnType::Int: return "Int";
    case ColumnType::Bool: return "Bool";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Json: return "Json";
    case ColumnType::Hlc: return "Hlc";
    case ColumnType::Fingerprint: return "Fingerprint";
  }
  // Reached only by a value outside the listed enumerators, for example one cast from an integer.
  return "Unknown";
}

std::string_view value_kind_name(ValueKind k) noexcept {
  // Indexed by the number of the kind, so the order here must follow ValueKind. A kind added in
  // the middle of the enum without its name here would shift the names after it.
  static constexpr std::string_view names[] = {"Null", "Bool",      "Int", "Bitmap", "Float",       "Text", "Blob",
                                               "Uuid", "Timestamp", "Json", "Hlc",   "Fingerprint", "Array"};
  auto i = static_cast<std::size_t>(k);
  return i < std::size(names) ? names[i] : "Unknown";
}

// Layout from the low end: 40 bits of physical time, 16 of logical count, 8 of node id. Physical
// 5, logical 2 and node 1 give 5 + 2 * 2^40 + 2^56 = 72059793061183493. Higher bits of a field are
// cut off, so an oversized field cannot spill into its neighbour. A negative node id sets the top
// bit and makes the packed number negative.
std::int64_t pack_hlc(const HLC& h) noexcept {
  const std::uint64_t physical = static_cast<std::uint64_t>(h.physical_time) & ((std::uint64_t{1} << 40) - 1);
  const std::uint64_t logical = static_cast<std::uint64_t>(static_cast<std::uint32_t>(h.logical_count)) & 0xffff;
  const std::uint64_t node = static_cast<std::uint64_t>(static_cast<std::uint32_t>(h.node_id)) & 0xff;
  return static_cast<std::int64_t>(physical | logical << 40 | node << 56);
}

// Reverses pack_hlc for fields that fitted their widths. Physical time and logical count come back
// non-negative: a logical count of -1 was packed as 0xffff and returns as 65535.
HLC unpack_hlc(std::int64_t packed) noexcept {
  const auto u = static_cast<std::uint64_t>(packed);
  HLC h;
  h.physical_time = static_cast<std::int64_t>(u & ((std::uint64_t{1} << 40) - 1));
  h.logical_count = static_cast<std::int32_t>((u >> 40) & 0xffff);
  // Going through int8_t restores the sign, so 0xff becomes node -1 and not 255.
  h.node_id = static_cast<std::int8_t>(static_cast<std::uint8_t>(u >> 56));
  return h;
}

// This accessor and those below answer only for their exact alternative and convert nothing: an
// Int gives an empty as_bitmap. The ones that return a pointer point into the Value itself, so the
// pointer is good only while that Value lives and keeps its alternative.
std::optional<bool> Value::as_bool() const noexcept {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_int() const noexcept {
  if (auto p = std::get_if<IntV>(&v_)) return p->v;
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_bitmap() const noexcept {
  if (auto p = std::get_if<BitmapV>(&v_)) return p->v;
  return std::nullopt;
}
std::optional<double> Value::as_float() const noexcept {
  if (auto p = std::get_if<double>(&v_)) return *p;
  return std::nullopt;
}
const std::string* Value::as_text() const noexcept { return std::get_if<std::string>(&v_); }
std::string* Value::as_text() noexcept { return std::get_if<std::string>(&v_); }
const Bytes* Value::as_blob() const noexcept {
  if (auto p = std::get_if<BlobV>(&v_)) return &p->bytes;
  return nullptr;
}
Bytes* Value::as_blob() noexcept {
  if (auto p = std::get_if<BlobV>(&v_)) return &p->bytes;
  return nullptr;
}
std::optional<uuid::Uuid> Value::as_uuid() const noexcept {
  if (auto p = std::get_if<uuid::Uuid>(&v_)) return *p;
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_timestamp() const noexcept {
  if (auto p = std::get_if<TimestampV>(&v_)) return p->ms;
  return std::nullopt;
}
const Bytes* Value::as_json() const noexcept {
  if (auto p = std::get_if<JsonV>(&v_)) return &p->bytes;
  return nullptr;
}
std::optional<HLC> Value::as_hlc() const noexcept {
  if (auto p = std::get_if<HLC>(&v_)) return *p;
  return std::nullopt;
}
std::optional<Fingerprint256> Value::as_fingerprint() const noexcept {
  if (auto p = std::get_if<Fingerprint256>(&v_)) return *p;
  return std::nullopt;
}
const std::vector<Value>* Value::as_array() const noexcept { return std::get_if<std::vector<Value>>(&v_); }
// For callers that accept either integer kind; the result no longer tells which one it was.
std::optional<std::int64_t> Value::as_int_or_bitmap() const noexcept {
  if (auto p = std::get_if<IntV>(&v_)) return p->v;
  if (auto p = std::get_if<BitmapV>(&v_)) return p->v;
  return std::nullopt;
}

namespace {

// Needs only operator< and treats "neither is less" as equivalent, which would be wrong for NaN.
// Floats therefore go through <=> in compare_values instead.
template <class T>
std::partial_ordering order_of(const T& a, const T& b) noexcept {
  if (a < b) return std::partial_ordering::less;
  if (b < a) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// Compares as unsigned bytes, the first difference deciding, so 0x80 sorts after 0x7f. When one
// side is a prefix of the other the shorter comes first: {1, 2} is less than {1, 2, 0}. Empty
// input never reads its pointer.
std::partial_ordering order_bytes(const std::uint8_t* a, std::size_t na, const std::uint8_t* b,
                                  std::size_t nb) noexcept {
  const std::size_t n = std::min(na, nb);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  return order_of(na, nb);
}

// Order by raw bytes, without locale or case folding: "Z" (0x5a) comes before "a" (0x61).
std::partial_ordering order_text(const std::string& a, const std::string& b) noexcept {
  return order_bytes(reinterpret_cast<const std::uint8_t*>(a.data()), a.size(),
                     reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

}  // namespace

bool values_equal(const Value& a, const Value& b) noexcept {
  const auto& x = a.storage();
  const auto& y = b.storage();
  // An Int 1 and a Bitmap 1 differ here. The check also protects the std::get calls on y below,
  // which would throw on another alternative and, in a noexcept function, end the program.
  if (x.index() != y.index()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return std::get<bool>(x) == std::get<bool>(y);
    case ValueKind::Int: return std::get<Value::IntV>(x).v == std::get<Value::IntV>(y).v;
    case ValueKind::Bitmap: return std::get<Value::BitmapV>(x).v == std::get<Value::BitmapV>(y).v;
    // IEEE comparison: NaN is not equal to itself, and 0.0 equals -0.0. An array holding a NaN is
    // therefore unequal to its own copy.
    case ValueKind::Float: return std::get<double>(x) == std::get<double>(y);
    case ValueKind::Text: return std::get<std::string>(x) == std::get<std::string>(y);
    case ValueKind::Blob: return std::get<Value::BlobV>(x).bytes == std::get<Value::BlobV>(y).bytes;
    case ValueKind::Uuid: return std::get<uuid::Uuid>(x) == std::get<uuid::Uuid>(y);
    case ValueKind::Timestamp: return std::get<Value::TimestampV>(x).ms == std::get<Value::TimestampV>(y).ms;
    // Compares the bytes, not the parsed document, so a different key order or extra blanks make
    // two Json values unequal.
    case ValueKind::Json: return std::get<Value::JsonV>(x).bytes == std::get<Value::JsonV>(y).bytes;
    case ValueKind::Hlc: return std::get<HLC>(x) == std::get<HLC>(y);
    case ValueKind::Fingerprint: return std::get<Fingerprint256>(x) == std::get<Fingerprint256>(y);
    case ValueKind::Array: {
      const auto& p = std::get<std::vector<Value>>(x);
      const auto& q = std::get<std::vector<Value>>(y);
      if (p.size() != q.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (!values_equal(p[i], q[i])) return false;
      return true;
    }
  }
  return false;
}

bool operator==(const Value& a, const Value& b) noexcept { return values_equal(a, b); }

// Unordered means that <, > and == on the result are all false, so a caller must handle it apart
// from the other three outcomes. It comes back for different kinds, for Null on either side and
// for NaN.
std::partial_ordering compare_values(const Value& a, const Value& b) noexcept {
  const auto& x = a.storage();
  const auto& y = b.storage();
  if (x.index() != y.index()) return std::partial_ordering::unordered;
  switch (a.kind()) {
    case ValueKind::Null: return std::partial_ordering::unordered;
    case ValueKind::Bool: return order_of(std::get<bool>(x), std::get<bool>(y));
    case ValueKind::Int: return order_of(std::get<Value::IntV>(x).v, std::get<Value::IntV>(y).v);
    case ValueKind::Bitmap: return order_of(std::get<Value::BitmapV>(x).v, std::get<Value::BitmapV>(y).v);
    case ValueKind::Float: return std::get<double>(x) <=> std::get<double>(y);
    case ValueKind::Text: return order_text(std::get<std::string>(x), std::get<std::string>(y));
    case ValueKind::Blob: {
      const auto& p = std::get<Value::BlobV>(x).bytes;
      const auto& q = std::get<Value::BlobV>(y).bytes;
      return order_bytes(p.data(), p.size(), q.data(), q.size());
    }
    case ValueKind::Uuid: return std::get<uuid::Uuid>(x) <=> std::get<uuid::Uuid>(y);
    case ValueKind::Timestamp:
      return order_of(std::get<Value::TimestampV>(x).ms, std::get<Value::TimestampV>(y).ms);
    case ValueKind::Json: {
      const auto& p = std::get<Value::JsonV>(x).bytes;
      const auto& q = std::get<Value::JsonV>(y).bytes;
      return order_bytes(p.data(), p.size(), q.data(), q.size());
    }
    case ValueKind::Hlc: return std::get<HLC>(x) <=> std::get<HLC>(y);
    case ValueKind::Fingerprint: return std::get<Fingerprint256>(x) <=> std::get<Fingerprint256>(y);
    case ValueKind::Array: {
      const auto& p = std::get<std::vector<Value>>(x);
      const auto& q = std::get<std::vector<Value>>(y);
      const std::size_t n = std::min(p.size(), q.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto c = compare_values(p[i], q[i]);
        // The first element pair that is not equivalent decides. [1, 5] against [2, 0] is less,
        // while [Null, 1] against [Null, 2] is unordered because the Null pair already ends the
        // loop.
        if (c != std::partial_ordering::equivalent) return c;  // less, greater or unordered
      }
      // With an equal common part the shorter array comes first: [1, 2] is less than [1, 2, 3].
      return order_of(p.size(), q.size());
    }
  }
  return std::partial_ordering::unordered;
}

std::string debug_text(const Value& v) {
  const auto& s = v.storage();
  switch (v.kind()) {
    case ValueKind::Null: return "Null";
    case ValueKind::Bool: return std::get<bool>(s) ? "Bool(true)" : "Bool(false)";
    case ValueKind::Int: return fmt::format("Int({})", std::get<Value::IntV>(s).v);
    // The cast to unsigned shows the bit pattern instead of a minus sign: -1 prints as
    // 0xffffffffffffffff.
    case ValueKind::Bitmap: return fmt::format("Bitmap({:#x})", static_cast<std::uint64_t>(std::get<Value::BitmapV>(s).v));
    case ValueKind::Float: return fmt::format("Float({})", std::get<double>(s));
    // Text goes in unescaped, as Json does below, so quotes or line breaks in it appear as they
    // are. A Blob shows only its size.
    case ValueKind::Text: return fmt::format("Text(\"{}\")", std::get<std::string>(s));
    case ValueKind::Blob: return fmt::format("Blob({} bytes)", std::get<Value::BlobV>(s).bytes.size());
    case ValueKind::Uuid: return fmt::format("Uuid({})", std::get<uuid::Uuid>(s).to_string());
    case ValueKind::Timestamp: return fmt::format("Timestamp({} ms)", std::get<Value::TimestampV>(s).ms);
    case ValueKind::Json: {
      const auto& b = std::get<Value::JsonV>(s).bytes;
      return fmt::format("Json({})", std::string(b.begin(), b.end()));
    }
    case ValueKind::Hlc: {
      const auto& h = std::get<HLC>(s);
      return fmt::format("Hlc({}, {}, {})", h.physical_time, h.logical_count, h.node_id);
    }
    case ValueKind::Fingerprint: {
      const auto& f = std::get<Fingerprint256>(s);
      return fmt::format("Fingerprint({}:{}:{}:{})", f.block0, f.block1, f.block2, f.block3);
    }
    case ValueKind::Array: {
      std::string out = "Array[";
      const auto& items = std::get<std::vector<Value>>(s);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(items[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

// GoogleTest finds this function by argument-dependent lookup and uses it to print a Value in a
// failed assertion.
void PrintTo(const Value& v, std::ostream* os) { *os << debug_text(v); }

}  // namespace dovizidiriz_odi
