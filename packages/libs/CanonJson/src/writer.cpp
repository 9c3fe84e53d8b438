/*
 * Writes a value tree as JSON text in one fixed form: no white space between tokens, members
 * sorted by key, and one member per key. write_value picks the form by kind and calls itself for
 * nested arrays and, through write_object, for nested objects. The steps append to one string
 * owned by the caller, so text already in it stays. Keys and string values go through the same
 * escaping code.
 */
#include <CanonJson/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace canon_json {
namespace {

void write_value(const Value& v, std::string& out);

void write_object(const Object& o, std::string& out) {
  // Order by key bytes; among equal keys the last one added wins, as a map would keep it.
  std::vector<const Member*> order;
  order.reserve(o.size());
  for (const auto& m : o) order.push_back(&m);
  // The sort must be stable: it keeps equal keys in the order they were added, so the last of a
  // run is the last one added.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Skips a member when the next has the same key. For a:1, b:2, a:3 the sorted run is a:1, a:3,
    // b:2, and the output is {"a":3,"b":2}.
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    // The comma depends on a flag and not on i, because the member at index 0 may have been
    // skipped.
    if (!first) out += ',';
    first = false;
    write_json_string(order[i]->first, out);
    out += ':';
    write_value(order[i]->second, out);
  }
  out += '}';
}

template <class I>
void write_integer(I i, std::string& out) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room and its
  // error code needs no check. It writes no terminating null, hence the append up to res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::Int:
      write_integer(v.as_int(), out);
      break;
    case Kind::UInt:
      write_integer(v.as_uint(), out);
      break;
    case Kind::Double:
      out += float_json_text(v.as_double());
      break;
    case Kind::String:
      write_json_string(v.as_string(), out);
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(e, out);
      }
      out += ']';
      break;
    }
    case Kind::Object:
      write_object(v.as_object(), out);
      break;
  }
}

}  // namespace

namespace {

void append_escaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below without this cast.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
  // Counts the two quotes and the unescaped text; escapes can still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  append_escaped(s, out);
  out += '"';
}

std::string json_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(s, out);
  return out;
}

void write_canonical_json(const Value& v, std::string& out) { write_value(v, out); }

std::string to_canonical_json(const Value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

}  // namespace canon_json
