/*
 * Checks the JSON reader against small records, plain values, maps and whole trees, with the exact
 * text and position of its errors. Each record type has a read_json overload that lists its fields
 * for read_record, and read_as uses it to turn text into the record. Most tests are tables of
 * input and expected message run through error_of or parse. The wording, line and column are part
 * of what is checked, so a change in how far the reader has advanced when it fails shows up here.
 */
#include <CanonJson/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace canon_json {
namespace {

// Records of the shapes the program reads, declared here so the reader is tested on its own.
struct Request {
  std::string id;
  std::optional<std::string> confirm;
};
// The first name appears in type errors ("expected struct Request") and the second in errors about
// array length. The order of the field list is also the order of elements when the record comes as
// an array, so ["u","c"] sets id and then confirm.
Status read_json(Reader& r, Request& o) {
  return r.read_record({"struct Request", "struct Request with 2 elements"},
                       {required("id", o.id), defaulted("confirm", o.confirm)});
}

struct Sized {
  std::string name;
  std::int64_t low = 0;
  std::int64_t high = 0;
};
// When several required fields are absent, the first in this list is reported: {"name":"n"} lacks
// both low and high, and the message names low.
Status read_json(Reader& r, Sized& o) {
  return r.read_record({"struct Sized", "struct Sized with 3 elements"},
                       {required("name", o.name), required("low", o.low), required("high", o.high)});
}

struct Entry {
  std::string code;
  std::int64_t count = 0;
};
Status read_json(Reader& r, Entry& o) {
  return r.read_record({"struct Entry", "struct Entry with 2 elements"},
                       {required("code", o.code), required("count", o.count)});
}
struct Listing {
  std::vector<Entry> entries;
};
// The list elements are read with the overload for Entry, so their errors name struct Entry and
// not struct Listing.
Status read_json(Reader& r, Listing& o) {
  return r.read_record({"struct Listing", "struct Listing with 1 element"}, {required("entries", o.entries)});
}

// Defaulted plain fields, an optional list, and a required field behind a defaulted one.
struct Snapshot {
  std::vector<std::string> names;
  bool pending = false;
  std::optional<std::vector<std::int64_t>> groups;
  // A default other than zero lets the tests tell a field that was left alone from one that was
  // reset.
  double weight = 0.5;
};
Status read_json(Reader& r, Snapshot& o) {
  return r.read_record({"struct Snapshot", "struct Snapshot with 4 elements"},
                       {defaulted("names", o.names), defaulted("pending", o.pending), defaulted("groups", o.groups),
                        defaulted("weight", o.weight)});
}
// The defaulted code sits between two required fields, which lets the tests end an array just
// before a field that may be absent.
struct Fold {
  std::string key;
  std::optional<std::string> code;
  double x = 0;
};
Status read_json(Reader& r, Fold& o) {
  return r.read_record({"struct Fold", "struct Fold with 3 elements"},
                       {required("key", o.key), defaulted("code", o.code), required("x", o.x)});
}

// A successful read gives "(read)", so input that should fail but does not shows up as a plain
// mismatch of text.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_as<T>(text);
  if (r) return "(read)";
  return r.error().text();
}

// The name is printed when a case fails, to tell which row of a table it was.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(Reader, RecordErrors) {
  // Columns count the bytes taken so far on the current line, so empty input fails at column 0.
  // Scalars of the wrong type are reported after they are read: in {"id":1} the 1 is column 7. A
  // wrong array or object is reported before its opening bracket is taken, so {"id":[1,2]} gives
  // column 6, the colon. A duplicate key is reported once the key and the white space after it are
  // read, but before its value.
  const ErrorCase cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  ", "EOF while parsing a value at line 1 column 2"},
      {"empty object misses first required", "{}", "missing field `id` at line 1 column 2"},
      {"missing reported after the closing brace", " \n {\"a\":1\n}", "missing field `id` at line 3 column 1"},
      {"empty array", "[]", "invalid length 0, expected struct Request with 2 elements at line 1 column 2"},
      {"too many elements", R"(["u","c","x"])", "trailing characters at line 1 column 10"},
      {"duplicate at second occurrence", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"duplicate place counts white space after the key", "{\"id\":\"a\" , \n \"id\"  \n : \"b\"}",
       "duplicate field `id` at line 3 column 1"},
      {"duplicate optional field", R"({"id":"u","confirm":"c","confirm":null})",
       "duplicate field `confirm` at line 1 column 33"},
      {"integer for text", R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"null for text", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"array for text", R"({"id":[1,2]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {"object for text", R"({"id":{"a":1}})", "invalid type: map, expected a string at line 1 column 6"},
      {"integer for optional text", R"({"id":"u","confirm":5})",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"string for record", R"("str")", "invalid type: string \"str\", expected struct Request at line 1 column 5"},
      {"escaped string shown", R"("a\tb\u0001")",
       "invalid type: string \"a\\tb\\u{1}\", expected struct Request at line 1 column 12"},
      {"number for record", "5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {"negative number for record", "-5", "invalid type: integer `-5`, expected struct Request at line 1 column 2"},
      {"float for record", "1.5", "invalid type: floating point `1.5`, expected struct Request at line 1 column 3"},
      {"null for record", "null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"bool for record", "true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
      {"second value after the record", R"({"id":"u"} {})", "trailing characters at line 1 column 12"},
      {"trailing comma in object", R"({"id":"u",})", "trailing comma at line 1 column 11"},
      {"missing colon", R"({"id" "u"})", "expected `:` at line 1 column 7"},
      {"key not a string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"unterminated object", R"({"id":"u")", "EOF while parsing an object at line 1 column 9"},
      {"malformed skipped value", R"({"x":[1,}],"id":"u"})", "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Request>(c.text), c.expected) << c.name;
}

TEST(Reader, IntegerFieldErrors) {
  // The inserted value starts at column 19, so a scalar of n characters ends at column 18 + n: 1.5
  // is reported at column 21. An array stays at 18 because its bracket is not taken.
  auto body = [](std::string low) { return R"({"name":"n","low":)" + low + R"(,"high":9})"; };
  // The wording depends on how the number was read. 9223372036854775808 fits an unsigned 64-bit
  // integer, so it is an integer with an invalid value. -9223372036854775809 fits neither 64-bit
  // type and becomes a floating point number, which is an invalid type. Any fraction or exponent
  // also makes a number floating point, even when it is whole, as in 3.0 or 1e3.
  const ErrorCase cases[] = {
      {"fraction", body("1.5"), "invalid type: floating point `1.5`, expected i64 at line 1 column 21"},
      {"exponent", body("1e3"), "invalid type: floating point `1000.0`, expected i64 at line 1 column 21"},
      {"whole with fraction", body("3.0"), "invalid type: floating point `3.0`, expected i64 at line 1 column 21"},
      {"negative zero", body("-0"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 20"},
      {"above range", body("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {"below range", body("-9223372036854775809"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 38"},
      {"beyond 64 bits", body("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 38"},
      {"text", body("\"5\""), "invalid type: string \"5\", expected i64 at line 1 column 21"},
      {"bool", body("true"), "invalid type: boolean `true`, expected i64 at line 1 column 22"},
      {"null", body("null"), "invalid type: null, expected i64 at line 1 column 22"},
      {"array", body("[]"), "invalid type: sequence, expected i64 at line 1 column 18"},
      {"missing in declared order", R"({"name":"n"})", "missing field `low` at line 1 column 12"},
      {"short array", R"(["n",1])", "invalid length 2, expected struct Sized with 3 elements at line 1 column 7"},
      {"array element of wrong type", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"array trailing comma", R"(["n",1,2,])", "trailing comma at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Sized>(c.text), c.expected) << c.name;

  // Both ends of the signed range must be accepted, next to the neighbours just outside it that
  // are refused above.
  auto ok = read_as<Sized>(body("-9223372036854775808"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->low, std::numeric_limits<std::int64_t>::min());
  ok = read_as<Sized>(R"(["n",-5,9223372036854775807])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->low, -5);
  EXPECT_EQ(ok->high, std::numeric_limits<std::int64_t>::max());
}

TEST(Reader, NestedRecordErrorsKeepTheirPlace) {
  // An error inside an element keeps the place where it arose: the missing count is reported at
  // column 24, the brace that closes the element, and not at the end of the text. In [[["a"]]] the
  // brackets stand for the Listing, its entries list and one Entry, since records may be given as
  // arrays at every level.
  const ErrorCase cases[] = {
      {"missing inside list", R"({"entries":[{"code":"a"}]})", "missing field `count` at line 1 column 24"},
      {"null list", R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {"object for list", R"({"entries":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {"number for element", R"({"entries":[5]})", "invalid type: integer `5`, expected struct Entry at line 1 column 13"},
      {"short element array", R"([[["a"]]])", "invalid length 1, expected struct Entry with 2 elements at line 1 column 7"},
      {"unterminated list", R"({"entries":[)", "EOF while parsing a list at line 1 column 12"},
      {"missing comma in list", R"({"entries":[[ "a",1] ["b",2]]})", "expected `,` or `]` at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Listing>(c.text), c.expected) << c.name;

  // One list mixes both forms of a record, and the object form has its keys in the reverse of the
  // declared order.
  auto ok = read_as<Listing>(R"({"entries":[{"count":3,"code":"006.6"},["100",4]]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->entries.size(), 2u);
  EXPECT_EQ(ok->entries[0].code, "006.6");
  EXPECT_EQ(ok->entries[0].count, 3);
  EXPECT_EQ(ok->entries[1].code, "100");
  EXPECT_EQ(ok->entries[1].count, 4);
}

TEST(Reader, RecordFormsReadTheSame) {
  // Each text must give id "u" and no confirm. Keys match by exact case, so "Id" is an unknown key
  // and is skipped along with its value, as is the nested content of "other".
  const char* same[] = {
      R"({"id":"u"})",
      R"(["u"])",
      R"(["u",null])",
      R"({"confirm":null,"id":"u"})",
      R"( {"Id":"skipped","id":"u","other":[{"a":[1,2,{"b":null}]},"x",-1.5e9,true]} )",
      "{\"id\"\n:\n\"u\"\n}\n",
  };
  for (const char* text : same) {
    auto r = read_as<Request>(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->id, "u") << text;
    EXPECT_FALSE(r->confirm) << text;
  }
  auto r = read_as<Request>(R"(["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","c"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(r->confirm, "c");
}

TEST(Reader, DefaultsAbsentAndNull) {
  // With no required field, both an empty object and an empty array are complete records, and the
  // members keep their initial values.
  auto empty_obj = read_as<Snapshot>("{}");
  ASSERT_TRUE(empty_obj);
  EXPECT_TRUE(empty_obj->names.empty());
  EXPECT_FALSE(empty_obj->pending);
  EXPECT_FALSE(empty_obj->groups.has_value());
  EXPECT_EQ(empty_obj->weight, 0.5);
  auto empty_arr = read_as<Snapshot>("[]");
  ASSERT_TRUE(empty_arr);
  EXPECT_FALSE(empty_arr->groups.has_value());

  // An optional list tells "empty" from "absent": [] gives a list with no elements, while null
  // gives no list.
  auto empty_groups = read_as<Snapshot>(R"({"groups":[]})");
  ASSERT_TRUE(empty_groups);
  ASSERT_TRUE(empty_groups->groups.has_value());
  EXPECT_TRUE(empty_groups->groups->empty());
  auto null_groups = read_as<Snapshot>(R"({"groups":null})");
  ASSERT_TRUE(null_groups);
  EXPECT_FALSE(null_groups->groups.has_value());

  // A whole number is accepted for a floating point field, though the integer fields above refuse
  // 3.0.
  auto int_weight = read_as<Snapshot>(R"({"weight":2})");
  ASSERT_TRUE(int_weight);
  EXPECT_EQ(int_weight->weight, 2.0);

  // A default covers a missing key and not a null: names is a plain list, so null is a type error,
  // while the optional groups accepts it.
  EXPECT_EQ(error_of<Snapshot>(R"({"names":null})"), "invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(error_of<Snapshot>(R"({"pending":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 12");
  EXPECT_EQ(error_of<Snapshot>(R"({"weight":"x"})"), "invalid type: string \"x\", expected f64 at line 1 column 13");
  EXPECT_EQ(error_of<Snapshot>(R"([[],false,null,1,2])"), "trailing characters at line 1 column 18");

  // A defaulted field takes nothing when the array ends; the required one after it then fails
  // with its own position.
  EXPECT_EQ(error_of<Fold>(R"(["k"])"), "invalid length 2, expected struct Fold with 3 elements at line 1 column 5");
  // In the array form null holds the place of code, so that 1 lands on x.
  auto fold = read_as<Fold>(R"(["k",null,1])");
  ASSERT_TRUE(fold);
  EXPECT_EQ(fold->x, 1.0);
}

TEST(Reader, SyntaxErrors) {
  // Input that stops too early and input with a wrong character get different messages: "1." ends
  // where a digit must follow and reports EOF, while "1.e5" has a character there and reports an
  // invalid number. The last two rows fix the nesting limit from both sides: 127 open brackets are
  // read, and the 128th is refused at its own column.
  const ErrorCase cases[] = {
      {"control in string", "\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"unterminated string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"cut literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "nulx", "expected ident at line 1 column 4"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"point without digits at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digits", "1.e5", "invalid number at line 1 column 3"},
      {"exponent without digits", "1e", "EOF while parsing a value at line 1 column 2"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"negative leading zero", "-01", "invalid number at line 1 column 3"},
      {"minus then letter", "-x", "invalid number at line 1 column 2"},
      {"float overflow", "1e400", "number out of range at line 1 column 5"},
      {"negative float overflow", "-1e400", "number out of range at line 1 column 6"},
      {"exponent overflow", "1e99999999999", "number out of range at line 1 column 12"},
      {"lone leading surrogate", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"invalid utf-8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"cut utf-8", "\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"byte order mark", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"trailing on a later line", "[1]\n\n x", "trailing characters at line 3 column 2"},
      {"value on a later line", "\n\n  x", "expected value at line 3 column 3"},
      {"array missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"array trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"object missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"127 levels read", std::string(127, '[') + std::string(127, ']'), "(read)"},
      {"128 levels refused", std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    // parse builds a tree without a record type, so these errors come from the syntax alone.
    auto r = parse(c.text);
    EXPECT_EQ(r ? std::string("(read)") : r.error().text(), c.expected) << c.name;
  }
}

TEST(Reader, SkippedValuesCountTowardsTheDepthLimit) {
  // The record is level 1, so a skipped value may add 126 levels and no more.
  auto nested = [](int levels) {
    // The id follows the skipped value, so a successful read also shows that reading went on at
    // the right place after the skip.
    return R"({"x":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + R"(,"id":"u"})";
  };
  auto ok = read_as<Request>(nested(126));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->id, "u");
  // 127 levels plus the record make 128, the first depth refused. 5000 checks that far deeper
  // input ends with the same error.
  for (int levels : {127, 5000}) {
    auto r = read_as<Request>(nested(levels));
    ASSERT_FALSE(r) << levels;
    EXPECT_EQ(r.error().message, "recursion limit exceeded") << levels;
  }
  // Skipped objects count the same way, and an array read whole as a tree hits the same bound.
  std::string objects = R"({"x":)";
  // Opens 200 objects inside one another; the next line puts a 1 in the innermost and closes them.
  for (int k = 0; k < 200; ++k) objects += R"({"a":)";
  objects += "1" + std::string(200, '}') + R"(,"id":"u"})";
  EXPECT_FALSE(read_as<Request>(objects));
  // Skipped numbers are only checked for form, not converted.
  EXPECT_TRUE(read_as<Request>(R"({"x":1e999,"id":"u"})"));
}

TEST(Reader, ParsesTrees) {
  auto v = parse(R"( {"a":[1,-2,3.5,"x",true,false,null],"b":{"c":{}},"big":18446744073709551615,"a":[0]} )");
  ASSERT_TRUE(v) << v.error().text();
  // The last of repeated keys wins.
  EXPECT_EQ(to_canonical_json(*v), R"({"a":[0],"b":{"c":{}},"big":18446744073709551615})");
  auto nums = parse("[1,-2,3.5,-0,1e-400,123456789012345678901234567890e-10]");
  ASSERT_TRUE(nums);
  // Refers into the tree held by nums, which must outlive it.
  const Array& a = nums->as_array();
  EXPECT_EQ(a[0].get_int(), 1);
  // Numbers without a minus sign are stored as unsigned, and get_int converts them, so the check
  // above passes as well.
  EXPECT_TRUE(a[0].is_uint());
  EXPECT_EQ(a[1].as_int(), -2);
  EXPECT_EQ(a[2].as_double(), 3.5);
  // -0 is kept as a double because an integer zero could not carry the sign.
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(std::signbit(a[3].as_double()));
  // A number too small for a double becomes zero without an error, unlike 1e400, which is out of
  // range.
  EXPECT_EQ(a[4].as_double(), 0.0);
  // The 30 digits do not fit 64 bits before the exponent is applied. The exact value ends in
  // .123456789, which is lost because doubles of this size lie 2048 apart.
  EXPECT_EQ(a[5].as_double(), 12345678901234567890.0);
  EXPECT_EQ(parse("\"x\" 1").error().text(), "trailing characters at line 1 column 5");
}

TEST(Reader, MapsAndPrimitives) {
  using TextMap = std::map<std::string, std::string>;
  // A repeated key in a map replaces the earlier value, whereas a repeated field in a record is an
  // error.
  auto m = read_as<TextMap>(R"({"b":"2","a":"1","b":"3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), "1");
  EXPECT_EQ(m->at("b"), "3");
  EXPECT_EQ(read_as<TextMap>("[]").error().text(),
            "invalid type: sequence, expected a map at line 1 column 0");
  // -1 was read as an integer, so it is an invalid value for u64 and not an invalid type.
  EXPECT_EQ(read_as<std::uint64_t>("-1").error().text(), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(*read_as<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_as<bool>("\"true\"").error().text(), "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(read_as<std::vector<std::string>>("{}").error().text(),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(*read_as<double>("-3"), -3.0);
}

TEST(Reader, CallerChecksGetThePlaceOfTheEnclosingRead) {
  // The field callback captures this by reference, so it must outlive the read.
  std::int64_t seconds = 0;
  auto s = read_document(R"({"seconds": 0 })", [&](Reader& r) {
    return r.read_record({"struct Body", "struct Body with 1 element"},
                         {Field{"seconds", Presence::Required, [&](Reader& rd) -> Status {
                                  auto v = rd.read_i64();
                                  if (!v) return std::unexpected(v.error());
                                  // This error is made from a message alone. The enclosing read
                                  // adds the position, so the test expects column 15, the closing
                                  // brace, and not column 13, where the 0 stands.
                                  if (*v < 1) return std::unexpected(Reader::error("seconds must be positive"));
                                  // Assigned after the check, so a refused value leaves seconds
                                  // unchanged.
                                  seconds = *v;
                                  return {};
                                }}});
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "seconds must be positive at line 1 column 15");
}

}  // namespace
}  // namespace canon_json
