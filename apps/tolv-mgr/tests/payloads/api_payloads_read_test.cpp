/*
 * Checks how JSON bodies become payload structs through `from_json`, and the exact error text when
 * they do not. Bodies come in two forms: objects with named keys, and arrays whose elements stand
 * in field order. Tables of refused bodies run through `error_text`, which turns either outcome
 * into one string to compare. Line and column are part of that string, so a change in where the
 * parser stops fails a test even when the wording stays the same. The listing test starts from a
 * struct instead, writes it as canonical JSON and reads it back.
 */
#include "payloads/api_payloads.hpp"

#include <gtest/gtest.h>

namespace tolv_mgr {
namespace {

// `name` only labels the row in a failure message; `expected` is compared whole, position
// included.
struct ErrorCase {
  const char* name;
  std::string body;
  std::string expected;
};

// An accepted body gives "(read)" instead of touching `error()`, which has nothing to return after
// a success. A row that should be refused then fails as a plain text mismatch.
template <class T>
std::string error_text(std::string_view body) {
  auto r = T::from_json(body);
  return r ? std::string("(read)") : r.error().text();
}

// `low` is pasted in as raw JSON without added quotes, so a caller can put a token of another type
// there, such as `null`, `{}` or a string with its own quotes. The text before it is 66 characters
// long, so the token starts at column 67, and the columns expected for bad values follow from
// that.
std::string provision_body(std::string low) {
  return R"({"estateName":"n","kind":"GLK","backend":"SQLite","zoomWindowLow":)" + low +
         R"(,"zoomWindowHigh":9,"frameworkProfile":"p","syncMode":"s","owner":"o"})";
}

TEST(LifecycleRequest, FormsThatReadTheSame) {
  // Unknown keys are skipped together with whatever they nest. Keys match by exact case, so
  // `EstateUUID` and `ConfirmName` count as unknown here. An absent confirm name, a null one and
  // an array that stops after its first element all give nullopt.
  const char* bodies[] = {
      R"({"estateUUID":"u-1"})",
      R"(["u-1"])",
      R"(["u-1",null])",
      R"({"estateUUID":"u-1","confirmName":null})",
      R"({"extra":[{"a":[1,{"b":null}]},{"c":"d"}],"estateUUID":"u-1"})",
      R"({"EstateUUID":"other","estateUUID":"u-1","ConfirmName":"x"})",
      " \r\n\t{\"estateUUID\" : \"u-1\"} \n\t ",
  };
  for (const char* body : bodies) {
    auto r = EstateLifecycleRequest::from_json(body);
    // The test must stop here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(r) << body << ": " << r.error().text();
    EXPECT_EQ(*r, (EstateLifecycleRequest{"u-1", std::nullopt})) << body;
  }
  auto named = EstateLifecycleRequest::from_json(R"(["u-1","Home"])");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->confirm_name, "Home");
  named = EstateLifecycleRequest::from_json(R"({"confirmName":"Home","estateUUID":"u-1"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->confirm_name, "Home");
}

TEST(LifecycleRequest, Refusals) {
  const ErrorCase cases[] = {
      {"empty object", "{}", "missing field `estateUUID` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct EstateLifecycleRequest with 2 elements at line 1 column 2"},
      {"three elements", R"(["u","c","x"])", "trailing characters at line 1 column 10"},
      {"uuid twice", R"({"estateUUID":"a","estateUUID":"b"})", "duplicate field `estateUUID` at line 1 column 30"},
      {"uuid twice on other lines", "{\"estateUUID\":\"a\" , \n \"estateUUID\"  \n : \"b\"}",
       "duplicate field `estateUUID` at line 3 column 1"},
      {"confirm name twice", R"({"estateUUID":"u","confirmName":"c","confirmName":null})",
       "duplicate field `confirmName` at line 1 column 49"},
      {"number uuid", R"({"estateUUID":1})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"null uuid", R"({"estateUUID":null})", "invalid type: null, expected a string at line 1 column 18"},
      {"list uuid", R"({"estateUUID":[1,2]})", "invalid type: sequence, expected a string at line 1 column 14"},
      {"number confirm name", R"({"estateUUID":"u","confirmName":5})",
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {"string body", R"("str")", "invalid type: string \"str\", expected struct EstateLifecycleRequest at line 1 column 5"},
      {"number body", "5", "invalid type: integer `5`, expected struct EstateLifecycleRequest at line 1 column 1"},
      {"null body", "null", "invalid type: null, expected struct EstateLifecycleRequest at line 1 column 4"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"cut body", R"({"estateUUID":"u")", "EOF while parsing an object at line 1 column 17"},
      {"second value", R"({"estateUUID":"u"} {})", "trailing characters at line 1 column 20"},
      {"not json", "estateUUID=u", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text<EstateLifecycleRequest>(c.body), c.expected) << c.name;
}

TEST(ProvisionRequest, Reads) {
  auto r = EstateAdminRequest::from_json(provision_body("-5"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (EstateAdminRequest{"n", "GLK", "SQLite", -5, 9, "p", "s", "o"}));
  auto arr = EstateAdminRequest::from_json(R"(["n","GLK","SQLite",-5,9,"p","s","o"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *r);
  // Both ends of the 64-bit range must arrive exactly; a detour through double would round the
  // upper one.
  auto extremes = EstateAdminRequest::from_json(R"(["n","GLK","SQLite",-9223372036854775808,9223372036854775807,"p","s","o"])");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(extremes->zoom_window_low, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(extremes->zoom_window_high, std::numeric_limits<std::int64_t>::max());
}

TEST(ProvisionRequest, Refusals) {
  // Of several absent fields, the first in field order is named: `syncMode`, although `owner` is
  // absent too. A number with a fraction or exponent counts as floating point even when it is
  // whole, so `3.0` is refused and `1e3` is reported as `1000.0`. The value 9223372036854775808 is
  // one above the largest i64, and its 19 digits from column 67 end at 85.
  const ErrorCase cases[] = {
      {"empty object", "{}", "missing field `estateName` at line 1 column 2"},
      {"lacks sync mode and owner",
       R"({"estateName":"n","kind":"GLK","backend":"SQLite","zoomWindowLow":1,"zoomWindowHigh":9,"frameworkProfile":"p"})",
       "missing field `syncMode` at line 1 column 110"},
      {"seven elements", R"(["n","GLK","SQLite",1,2,"p","s"])",
       "invalid length 7, expected struct EstateAdminRequest with 8 elements at line 1 column 32"},
      {"nine elements", R"(["n","GLK","SQLite",1,2,"p","s","o","x"])", "trailing characters at line 1 column 37"},
      {"fraction", provision_body("1.5"), "invalid type: floating point `1.5`, expected i64 at line 1 column 69"},
      {"exponent", provision_body("1e3"), "invalid type: floating point `1000.0`, expected i64 at line 1 column 69"},
      {"whole number with fraction", provision_body("3.0"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 69"},
      {"above the range", provision_body("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 85"},
      {"text number", provision_body("\"5\""), "invalid type: string \"5\", expected i64 at line 1 column 69"},
      {"null number", provision_body("null"), "invalid type: null, expected i64 at line 1 column 70"},
      {"object number", provision_body("{}"), "invalid type: map, expected i64 at line 1 column 66"},
      {"number body", "5", "invalid type: integer `5`, expected struct EstateAdminRequest at line 1 column 1"},
      {"element of wrong type", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text<EstateAdminRequest>(c.body), c.expected) << c.name;
}

TEST(DaemonLattice, Reads) {
  // Object and array forms may be mixed within one list, and the object's keys may come in either
  // order.
  auto r = DaemonLatticePayload::from_json(R"({"addresses":[{"count":3,"code":"006.6","extra":null},["100",4]]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->addresses, (std::vector<DaemonLatticeAddress>{{"006.6", 3}, {"100", 4}}));
  // The outer brackets are the payload in array form and the inner ones its single field, an empty
  // list.
  auto empty = DaemonLatticePayload::from_json(R"([[]])");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addresses.empty());
}

TEST(DaemonLattice, Refusals) {
  // Errors in nested values carry the position of the inner value: the address without a count is
  // reported at its own closing brace, column 26, not at the end of the body. In `[[["a"]]]` the
  // brackets are payload, list and address, and the address closes at column 7.
  const ErrorCase cases[] = {
      {"address without count", R"({"addresses":[{"code":"a"}]})", "missing field `count` at line 1 column 26"},
      {"no addresses", "{}", "missing field `addresses` at line 1 column 2"},
      {"null addresses", R"({"addresses":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {"object addresses", R"({"addresses":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {"number address", R"({"addresses":[5]})",
       "invalid type: integer `5`, expected struct DaemonLatticeAddress at line 1 column 15"},
      {"short address array", R"([[["a"]]])",
       "invalid length 1, expected struct DaemonLatticeAddress with 2 elements at line 1 column 7"},
      {"empty outer array", "[]", "invalid length 0, expected struct DaemonLatticePayload with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text<DaemonLatticePayload>(c.body), c.expected) << c.name;
}

TEST(EstateAdminListing, ReadsWhatItWrites) {
  EstatesPayload estates;
  estates.admin = EstateAdminPayload{{{"u-1", "Home", "GLK", "SQLite", "mounted"},
                                      {"u-2", "Scratch", "CorpusOnly", "InMemory", "draining"}}};
  // The round trip passes through text, so writer and reader must agree on the key names, not just
  // on the tree.
  canon_json::Value tree = canon_json::to_value(*estates.admin);
  auto back = EstateAdminPayload::from_json(canon_json::to_canonical_json(tree));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *estates.admin);

  auto arrays = EstateAdminPayload::from_json(R"([[["u-1","Home","GLK","SQLite","mounted"]]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->hosted.at(0), estates.admin->hosted.at(0));

  EXPECT_EQ(error_text<EstateAdminPayload>("{}"), "missing field `hosted` at line 1 column 2");
  EXPECT_EQ(error_text<EstateAdminPayload>(R"({"hosted":[{"estateUUID":"u","estateName":"n","kind":"GLK","backend":"SQLite"}]})"),
            "missing field `mountState` at line 1 column 78");
  EXPECT_EQ(error_text<EstateAdminPayload>(R"({"hosted":[["u","n","GLK"]]})"),
            "invalid length 3, expected struct EstateAdminEntry with 5 elements at line 1 column 26");
}

}  // namespace
}  // namespace tolv_mgr
