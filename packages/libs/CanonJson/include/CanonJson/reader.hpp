#pragma once
// The one strict reader of JSON records.
//
// Reading is a single pass over the text with no intermediate tree: a record reader pulls each
// field straight into its destination. Every refusal carries the place where reading stopped, and
// the texts and places follow one fixed convention so that a caller can show them to a peer:
//   "<message> at line L column C"
// where L counts from 1 and C is the number of bytes of line L consumed when reading stopped
// (0 when the line was not entered at all, e.g. "EOF while parsing a value at line 1 column 0" for
// an empty text).
//
// Records are accepted in object form (members in any order, unknown keys skipped with their whole
// value, a repeated key refused, missing required fields refused in declared order) and in array
// form (the fields in declared order; missing trailing defaulted fields keep their defaults).

#include <CanonJson/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace canon_json {

struct Error {
  std::string message;
  // 0 while the error has no place yet; every error that leaves the reader has one.
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "message at line L column C", or the bare message while it has no place.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// How a record names itself in errors: "struct X" and "struct X with N elements".
struct RecordShape {
  std::string_view expecting;
  std::string_view array_form;
};

enum class Presence {
  Required,   // absent: "missing field `k`" (object form) or "invalid length i, ..." (array form)
  Defaulted,  // absent: the destination keeps what the caller put there
};

class Reader;

struct Field {
  std::string_view key;
  Presence presence;
  std::function<Status(Reader&)> read;  // reads the member's value
};

class Reader {
 public:
  // Arrays and objects may nest this deep; one more level is refused with
  // "recursion limit exceeded". Skipped values of unknown keys count as well.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : s_(text) {}

  // One value each, of the named type; any other JSON value gives
  // "invalid type: <what was found>, expected <type>", the type being "a string", "i64", "u64",
  // "f64", "a boolean". An integer out of range gives "invalid value: integer `N`, expected i64".
  // An i64/u64 needs a number without fraction or exponent; an f64 takes any number.
  Result<std::string> read_string();
  Result<std::int64_t> read_i64();
  Result<std::uint64_t> read_u64();
  Result<double> read_f64();
  Result<bool> read_bool();

  // For optional values: consumes a `null` and returns false, or returns true with the reader
  // left before the (non-null) value, which the caller then reads.
  Result<bool> begin_optional();

  // An array (else "invalid type: ..., expected <expecting>", normally "a sequence"); `element`
  // is called once per element and must read exactly one value.
  Status read_seq(std::string_view expecting, const std::function<Status(Reader&)>& element);

  // An object of text keys to values (else "invalid type: ..., expected a map"); `member` gets
  // the decoded key and must read exactly one value. A repeated key is passed again.
  Status read_map(const std::function<Status(Reader&, std::string key)>& member);

  // A record in object or array form, its fields in declared order.
  Status read_record(const RecordShape& shape, std::span<const Field> fields);
  Status read_record(const RecordShape& shape, std::initializer_list<Field> fields) {
    return read_record(shape, std::span<const Field>(fields.begin(), fields.size()));
  }

  // Skips one well-formed value of any depth.
  Status skip_value();

  // Any value as a tree. Objects keep the last of repeated keys.
  Result<Value> read_value();

  // The end of the document: only white space may follow ("trailing characters").
  Status finish();

  // An error without a place, for checks of the caller's own inside a field reader; the read
  // that encloses the field gives it the place where reading stopped.
  static Error error(std::string message) { return Error{std::move(message), 0, 0}; }

  // Bytes consumed so far.
  std::size_t offset() const { return i_; }

 private:
  enum Code : int;
  struct Number;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int skip_ws();
  Error err(Code c) const;       // placed after the last consumed byte
  Error peek_err(Code c) const;  // placed on the next byte
  Error placed(std::string message, std::size_t index) const;
  Error fix(Error e) const;
  Error peek_invalid_type(std::string_view expected);
  Status ident(std::string_view rest);
  Result<Number> parse_integer(bool positive);
  Result<Number> parse_number_tail(bool positive, std::uint64_t significand, std::size_t start);
  Result<double> finish_float(bool positive, std::size_t start);
  Status ignore_integer();
  Status parse_str(std::string& out);
  Status ignore_str();
  Status parse_escape(std::string& out);
  Result<std::uint16_t> hex4();
  Status end_seq();
  Status end_map();
  Result<bool> has_next_element(bool& first);
  Result<bool> has_next_key(bool& first);
  Status colon();
  Status enter();
  void leave() { ++depth_left_; }
  template <class F>
  Status read_int(std::string_view expected, F&& accept);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth + 1;
};

// ---- Reading into program values ---------------------------------------------------------------
// read_into has overloads for std::string, std::int64_t, std::uint64_t, double, bool, Value,
// std::optional<T> (null or absent gives none), std::vector<T> and std::map<std::string, T>.
// A record type R joins by defining `canon_json::Status read_json(canon_json::Reader&, R&)` in R's
// namespace (found by ADL), normally a call of Reader::read_record.

Status read_into(Reader& r, std::string& out);
Status read_into(Reader& r, std::int64_t& out);
Status read_into(Reader& r, std::uint64_t& out);
Status read_into(Reader& r, double& out);
Status read_into(Reader& r, bool& out);
Status read_into(Reader& r, Value& out);
template <class T>
Status read_into(Reader& r, std::optional<T>& out);
template <class T>
Status read_into(Reader& r, std::vector<T>& out);
template <class T, class C, class A>
Status read_into(Reader& r, std::map<std::string, T, C, A>& out);
template <class R>
  requires requires(Reader& rd, R& v) {
    { read_json(rd, v) } -> std::same_as<Status>;
  }
Status read_into(Reader& r, R& out) {
  return read_json(r, out);
}

template <class T>
Status read_into(Reader& r, std::optional<T>& out) {
  auto present = r.begin_optional();
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = read_into(r, v); !s) return s;
  out = std::move(v);
  return {};
}

template <class T>
Status read_into(Reader& r, std::vector<T>& out) {
  std::vector<T> items;
  auto s = r.read_seq("a sequence", [&items](Reader& rd) -> Status {
    T v{};
    if (auto st = read_into(rd, v); !st) return st;
    items.push_back(std::move(v));
    return {};
  });
  if (!s) return s;
  out = std::move(items);
  return {};
}

template <class T, class C, class A>
Status read_into(Reader& r, std::map<std::string, T, C, A>& out) {
  std::map<std::string, T, C, A> items;
  auto s = r.read_map([&items](Reader& rd, std::string key) -> Status {
    T v{};
    if (auto st = read_into(rd, v); !st) return st;
    items.insert_or_assign(std::move(key), std::move(v));
    return {};
  });
  if (!s) return s;
  out = std::move(items);
  return {};
}

// Field descriptions for Reader::read_record that read straight into a destination:
//   r.read_record(kShape, {required("estateUUID", out.estate_uuid),
//                          defaulted("confirmName", out.confirm_name)});
template <class T>
Field required(std::string_view key, T& dst) {
  return Field{key, Presence::Required, [&dst](Reader& r) { return read_into(r, dst); }};
}
template <class T>
Field defaulted(std::string_view key, T& dst) {
  return Field{key, Presence::Defaulted, [&dst](Reader& r) { return read_into(r, dst); }};
}

// ---- Whole documents -----------------------------------------------------------------------------

// Runs `body` over a reader of the whole text, then requires that only white space follows.
template <class F>
Status read_document(std::string_view text, F&& body) {
  Reader r(text);
  if (Status s = body(r); !s) return s;
  return r.finish();
}

// Reads a whole document whose top value is of type T (see read_into).
template <class T>
Result<T> read_as(std::string_view text) {
  T out{};
  Status s = read_document(text, [&out](Reader& r) { return read_into(r, out); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// Parses a whole document into a tree.
Result<Value> parse(std::string_view text);

}  // namespace canon_json
