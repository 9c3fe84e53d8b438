/*
 * Holds the parts of the JSON value that convert numbers, look up and replace object members, and
 * decide equality. An object is a list of key and value pairs and may hold a key twice, so lookup
 * scans it, and equality goes through that lookup instead of comparing the lists pair by pair. The
 * numeric getters turn one number kind into another where the result fits and give nullopt
 * otherwise, and the comparison of numbers builds on them.
 */
#include <CanonJson/value.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace canon_json {

// An unsigned value fits up to 9223372036854775807; 9223372036854775808 gives nullopt instead of
// wrapping to a negative number. A double gives nullopt even when it is whole.
std::optional<std::int64_t> Value::get_int() const {
  switch (kind()) {
    case Kind::Int:
      return as_int();
    case Kind::UInt:
      if (as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(as_uint());
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> Value::get_uint() const {
  switch (kind()) {
    case Kind::UInt:
      return as_uint();
    case Kind::Int:
      if (as_int() >= 0) return static_cast<std::uint64_t>(as_int());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Integers are accepted with possible rounding, since a double has 53 bits of precision:
// 9007199254740993 comes back as 9007199254740992.
std::optional<double> Value::get_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(as_int());
    case Kind::UInt:
      return static_cast<double>(as_uint());
    case Kind::Double:
      return as_double();
    default:
      return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  // The last of equal keys wins, as it does when the object is written.
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string key, Value v) {
  Object& o = as_object();
  for (auto& m : o) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

namespace {

// A double equals only another double, so 1 and 1.0 differ, and NaN differs from itself.
bool numbers_equal(const Value& a, const Value& b) {
  if (a.is_double() || b.is_double()) {
    if (!(a.is_double() && b.is_double())) return false;
    return a.as_double() == b.as_double();
  }
  auto ai = a.get_int();
  auto bi = b.get_int();
  if (ai && bi) return *ai == *bi;
  // At least one side is above the signed range here. Against a negative number the unsigned form
  // is missing, so the result is false.
  auto au = a.get_uint();
  auto bu = b.get_uint();
  return au && bu && *au == *bu;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Must come before the kind check, or a signed 5 and an unsigned 5 would count as different.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array:
      return a.as_array() == b.as_array();
    case Kind::Object: {
      const Object& ao = a.as_object();
      const Object& bo = b.as_object();
      // Compare as key sets with the last of repeated keys winning.
      auto keys = [](const Object& o) {
        // The views point into the keys of a and b, so neither object may change while they are in
        // use.
        std::vector<std::string_view> k;
        for (const auto& m : o) k.push_back(m.first);
        std::sort(k.begin(), k.end());
        k.erase(std::unique(k.begin(), k.end()), k.end());
        return k;
      };
      auto ak = keys(ao);
      if (ak != keys(bo)) return false;
      // Both objects hold each of these keys, so neither find can return null here.
      for (auto k : ak) {
        if (!(*a.find(k) == *b.find(k))) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace canon_json
