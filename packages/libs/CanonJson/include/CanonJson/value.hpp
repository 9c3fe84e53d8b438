#pragma once
// The JSON value tree that every document of the program is built as before it is written.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace canon_json {

class Value;

using Array = std::vector<Value>;
// Members in the order they were added; the writer orders them by key bytes, so callers never
// need to care about the order here.
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Every integer type except bool; signed ones are held as Int, unsigned ones as UInt.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling one on a value of another kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Numeric views for readers of a DOM: the integer when the number is a whole integer in range,
  // the number as a double for any number.
  std::optional<std::int64_t> get_int() const;
  std::optional<std::uint64_t> get_uint() const;
  std::optional<double> get_double() const;

  // Object member lookup (exact key bytes); nullptr when absent or when this is no object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member of an object, replacing an existing one with the same key.
  Value& set(std::string key, Value v);
  // Appends to an array.
  void push_back(Value v) { as_array().push_back(std::move(v)); }

  // Structural equality; objects compare as key sets (member order ignored), and an Int and a
  // UInt holding the same number are equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// ---- Turning program values into a tree ------------------------------------------------------
// to_value has overloads for the scalar types, std::optional (absent becomes null), std::vector
// (an array) and std::map with text keys (an object). A record type R gets its own overload by
// defining `canon_json::Value to_json_value(const R&)` in R's namespace (found by ADL).

inline Value to_value(const Value& v) { return v; }
inline Value to_value(Value&& v) { return std::move(v); }
inline Value to_value(std::nullptr_t) { return Value(); }
inline Value to_value(bool b) { return Value(b); }
inline Value to_value(double d) { return Value(d); }
inline Value to_value(float f) { return Value(f); }
inline Value to_value(const std::string& s) { return Value(s); }
inline Value to_value(std::string_view s) { return Value(s); }
inline Value to_value(const char* s) { return Value(s); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
Value to_value(I i) {
  return Value(i);
}
template <class T>
Value to_value(const std::optional<T>& o);
template <class T>
Value to_value(const std::vector<T>& v);
template <class T, class C, class A>
Value to_value(const std::map<std::string, T, C, A>& m);
template <class R>
  requires requires(const R& r) {
    { to_json_value(r) } -> std::convertible_to<Value>;
  }
Value to_value(const R& r) {
  return to_json_value(r);
}

template <class T>
Value to_value(const std::optional<T>& o) {
  return o ? to_value(*o) : Value();
}
template <class T>
Value to_value(const std::vector<T>& v) {
  Array a;
  a.reserve(v.size());
  for (const auto& e : v) a.push_back(to_value(e));
  return Value(std::move(a));
}
template <class T, class C, class A>
Value to_value(const std::map<std::string, T, C, A>& m) {
  Object o;
  o.reserve(m.size());
  for (const auto& [k, e] : m) o.emplace_back(k, to_value(e));
  return Value(std::move(o));
}

// Builds the object of a record, one member per field:
//   ObjectBuilder().add("ok", ok).add("detail", detail).add_if_present("queue", queue).build()
class ObjectBuilder {
 public:
  // Adds the key with the value; an absent std::optional is written as null.
  template <class T>
  ObjectBuilder& add(std::string key, const T& v) {
    obj_.emplace_back(std::move(key), to_value(v));
    return *this;
  }
  // Adds the key only when the optional holds a value (for keys that are left out when absent).
  template <class T>
  ObjectBuilder& add_if_present(std::string key, const std::optional<T>& v) {
    if (v) obj_.emplace_back(std::move(key), to_value(*v));
    return *this;
  }
  Value build() && { return Value(std::move(obj_)); }
  Value build() const& { return Value(obj_); }

 private:
  Object obj_;
};

}  // namespace canon_json
