/*
 * Pins down what predicates and orderings mean in two settings: evaluated against rows in memory,
 * and rendered as SQL text with bound parameters. The first half builds predicates, matches them
 * against one sample row, and sorts rows with the comparator. The second half compares the
 * generated text and parameter list exactly, and checks that column names which aren't bare
 * identifiers are refused. Most tests are tables of named cases, so a failure message gives the
 * case name.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "DovizidirizOdi/predicate.hpp"
#include "predicate_sql.hpp"

namespace dovizidiriz_odi {
namespace {

using P = Predicate;
// The table part is always "t"; it plays no role in the results, since sample rows are keyed by
// column name and the SQL shows only the column.
ColumnRef col(const char* c) { return ColumnRef("t", c); }

// all() drops true members, turns false if one member is false, and returns a lone survivor
// unwrapped; any() mirrors this. Only direct members are looked at: an inner and_({}) would
// evaluate to true but is kept as a child, so the result is an And and not the bare Eq.
TEST(PredicateCombinators, AllAndAnySimplifyTheTopLevel) {
  const P eq = P::eq(col("a"), Value::Int(1));
  const P eq2 = P::eq(col("b"), Value::Int(2));
  const P ne = P::ne(col("c"), Value::Int(3));
  struct Case {
    const char* name;
    P got;
    P::Kind kind;
  } cases[] = {
      {"all of nothing", P::all({}), P::Kind::True},
      {"all of trues", P::all({P::true_(), P::true_()}), P::Kind::True},
      {"all with false", P::all({eq, P::false_()}), P::Kind::False},
      {"all true and eq", P::all({P::true_(), eq}), P::Kind::Eq},
      {"all of two", P::all({eq, eq2}), P::Kind::And},
      {"any false and ne", P::any({P::false_(), ne}), P::Kind::Ne},
      {"any with true", P::any({ne, P::true_()}), P::Kind::True},
      {"any of nothing", P::any({}), P::Kind::False},
      {"any of two", P::any({eq, ne}), P::Kind::Or},
      {"nested not flattened", P::all({P::and_({}), eq}), P::Kind::And},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.kind(), c.kind) << c.name;
  // The kind alone wouldn't show a lost member, so the number of children is checked as well.
  ASSERT_EQ(P::all({eq, eq2}).get_if<P::And>()->children.size(), 2u);
}

// Matching gives plain true or false, without SQL's third "unknown" state. A comparison on an
// absent column is false, so its negation is true, while a stored null equals null and differs
// from 1. Ordering works only between values of the same kind: Int 5 against Float 6.0 is false
// for both lt and ge.
TEST(PredicateEvaluation, InMemoryRules) {
  // The column "zz" used below is deliberately not in this row, while "n" is present and null; the
  // two behave differently under eq, ne and in.
  const Row row{{"i", Value::Int(5)},        {"n", Value::Null()},
                {"t", Value::Text("Hello World")}, {"b", Value::Bitmap(0b1010)},
                {"f", Value::Float(2.0)},    {"bo", Value::Bool(true)}};
  // The mask cases use b = 1010 in binary. Mask 1110 leaves 1010, which isn't the whole mask, so
  // bits_all fails; mask 1100 leaves 1000, which is the value masked_eq asks for. Integers accept
  // masks, booleans don't.
  struct Case {
    const char* name;
    P p;
    bool want;
  } cases[] = {
      {"eq", P::eq(col("i"), Value::Int(5)), true},
      {"eq absent", P::eq(col("zz"), Value::Int(5)), false},
      {"not eq absent", P::not_(P::eq(col("zz"), Value::Int(5))), true},
      {"eq null holds null", P::eq(col("n"), Value::Null()), true},
      {"ne null vs value", P::ne(col("n"), Value::Int(1)), true},
      {"ne absent", P::ne(col("zz"), Value::Int(1)), false},
      {"eq other kind", P::eq(col("i"), Value::Bitmap(5)), false},
      {"lt int vs float", P::lt(col("i"), Value::Float(6.0)), false},
      {"ge int vs float", P::ge(col("i"), Value::Float(6.0)), false},
      {"lt", P::lt(col("i"), Value::Int(6)), true},
      {"le equal", P::le(col("i"), Value::Int(5)), true},
      {"gt", P::gt(col("i"), Value::Int(5)), false},
      {"ge", P::ge(col("i"), Value::Int(5)), true},
      {"lt null", P::lt(col("n"), Value::Int(5)), false},
      {"is null absent", P::is_null(col("zz")), true},
      {"is null null", P::is_null(col("n")), true},
      {"is null value", P::is_null(col("i")), false},
      {"is not null absent", P::is_not_null(col("zz")), false},
      {"is not null value", P::is_not_null(col("i")), true},
      {"in hit", P::in(col("i"), {Value::Int(1), Value::Int(5)}), true},
      {"in empty", P::in(col("i"), {}), false},
      {"in absent", P::in(col("zz"), {Value::Null()}), false},
      {"like", P::like(col("t"), "hello%"), true},
      {"like non text", P::like(col("i"), "%"), false},
      {"bits all", P::bits_all(col("b"), 0b1010), true},
      {"bits all partial", P::bits_all(col("b"), 0b1110), false},
      {"bits any", P::bits_any(col("b"), 0b0010), true},
      {"bits none", P::bits_none(col("b"), 0b0101), true},
      {"masked eq", P::masked_eq(col("b"), 0b1100, 0b1000), true},
      {"mask on int", P::bits_any(col("i"), 1), true},
      {"mask on bool", P::bits_any(col("bo"), 1), false},
      {"mask absent", P::bits_none(col("zz"), 1), false},
      {"and empty", P::and_({}), true},
      {"or empty", P::or_({}), false},
      {"and", P::and_({P::true_(), P::eq(col("i"), Value::Int(5))}), true},
      {"or", P::or_({P::false_(), P::eq(col("i"), Value::Int(4))}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.matches(row), c.want) << c.name;
}

// Only the percent sign is a wildcard and an underscore stands for itself, unlike in SQL LIKE.
// Case folding goes beyond ASCII, as the accented pair shows.
TEST(LikeMatching, PercentOnlyAndCaseFolded) {
  // The pieces between percent signs must appear in order without overlapping. "a%a" fails on "a"
  // because the first piece uses up the only letter, and "%c%a%" fails on "abc" because no "a"
  // follows the "c".
  struct Case {
    const char* name;
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"prefix", "Hello World", "hello%", true},
      {"suffix", "Hello World", "%WORLD", true},
      {"infix", "Hello World", "%lo w%", true},
      {"no wildcard needs equality", "Hello World", "hello", false},
      {"underscore is literal", "Hello World", "h_llo%", false},
      {"underscore matches itself", "h_llo", "H_LLO", true},
      {"lone percent", "", "%", true},
      {"last piece needs room", "a", "a%a", false},
      {"last piece after first", "aXa", "a%a", true},
      {"double percent", "abc", "a%%c", true},
      {"order of pieces", "abc", "%c%a%", false},
      {"unicode fold", "\xC3\x89T\xC3\x89", "\xC3\xa9t\xC3\xa9", true},
      {"empty text vs piece", "", "a%", false},
      {"middle piece missing", "abc", "a%x%c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(like_matches(c.text, c.pattern), c.want) << c.name;
}

TEST(RowOrdering, StableWithNullsAndSecondTerm) {
  std::vector<Row> rows = {
      {{"k", Value::Int(2)}, {"id", Value::Int(1)}},
      {{"k", Value::Int(1)}, {"id", Value::Int(3)}},
      {{"k", Value::Int(1)}, {"id", Value::Int(5)}},
      {{"k", Value::Int(0)}, {"id", Value::Int(6)}},
  };
  // The ids serve as labels for the original positions, so the expected order can be written as a
  // short list.
  auto ids = [](const std::vector<Row>& rs) {
    std::vector<std::int64_t> out;
    for (const auto& r : rs) out.push_back(*r.at("id").as_int());
    return out;
  };
  auto asc = rows;
  std::stable_sort(asc.begin(), asc.end(),
                   [](const Row& a, const Row& b) { return compare_rows({OrderTerm::asc(col("k"))}, a, b); });
  EXPECT_EQ(ids(asc), (std::vector<std::int64_t>{6, 3, 5, 1})) << "equal keys keep their order";
  // Descending order isn't the ascending result reversed: ids 3 and 5 share k = 1 and keep their
  // input order in both directions.
  auto desc = rows;
  std::stable_sort(desc.begin(), desc.end(),
                   [](const Row& a, const Row& b) { return compare_rows({OrderTerm::desc(col("k"))}, a, b); });
  EXPECT_EQ(ids(desc), (std::vector<std::int64_t>{1, 3, 5, 6}));

  // Null and absent values order against nothing: neither sorts before the other.
  const Row null_row{{"k", Value::Null()}};
  const Row absent_row{};
  EXPECT_FALSE(compare_rows({OrderTerm::asc(col("k"))}, null_row, rows[0]));
  EXPECT_FALSE(compare_rows({OrderTerm::asc(col("k"))}, rows[0], null_row));
  EXPECT_FALSE(compare_rows({OrderTerm::desc(col("k"))}, absent_row, null_row));

  // Both rows tie on k, so the second term decides; it is descending, which puts j = 2 before j =
  // 1.
  std::vector<Row> pair = {{{"k", Value::Int(1)}, {"j", Value::Int(1)}}, {{"k", Value::Int(1)}, {"j", Value::Int(2)}}};
  const std::vector<OrderTerm> two = {OrderTerm::asc(col("k")), OrderTerm::desc(col("j"))};
  EXPECT_TRUE(compare_rows(two, pair[1], pair[0]));
  EXPECT_FALSE(compare_rows(two, pair[0], pair[1]));
  // With no terms no row comes before another, so a stable sort would leave the input order alone.
  EXPECT_FALSE(compare_rows({}, pair[0], pair[1]));
  // The null k orders neither way against 1, so the comparison moves on to j, where 9 comes before
  // 1 in descending order.
  const Row with_null{{"k", Value::Null()}, {"j", Value::Int(9)}};
  EXPECT_TRUE(compare_rows(two, with_null, pair[0])) << "first term unordered, second decides";
}

// Values never appear in the text; each is appended to the parameter list in the order of its
// question mark. The nested case therefore yields 1 and then 4. Text and parameters have to be
// changed together, because only their order links them.
TEST(PredicateSql, RendersTextAndParameters) {
  // bits_all binds its mask twice, 6 and 6, once for the AND and once for the comparison. Empty
  // groups become the constants 1=1 and 1=0, since empty parentheses or an empty condition
  // wouldn't be valid SQL around them.
  struct Case {
    const char* name;
    P p;
    const char* sql;
    std::vector<SqlValue> params;
  } cases[] = {
      {"nested", P::and_({P::eq(col("c1"), Value::Int(1)), P::or_({P::is_null(col("c2")), P::bits_any(col("c3"), 4)})}),
       "(\"c1\" = ? AND (\"c2\" IS NULL OR (\"c3\" & ?) != 0))", {std::int64_t{1}, std::int64_t{4}}},
      {"and empty", P::and_({}), "1=1", {}},
      {"or empty", P::or_({}), "1=0", {}},
      {"single child wrapped", P::and_({P::true_()}), "(1=1)", {}},
      {"not", P::not_(P::false_()), "NOT (1=0)", {}},
      {"in empty", P::in(col("a"), {}), "1=0", {}},
      {"in", P::in(col("a"), {Value::Text("x"), Value::Null()}), "\"a\" IN (?, ?)", {std::string("x"), std::monostate{}}},
      {"ne", P::ne(col("a"), Value::Float(1.5)), "\"a\" != ?", {1.5}},
      {"lt le gt ge",
       P::and_({P::lt(col("a"), Value::Int(1)), P::le(col("a"), Value::Int(2)), P::gt(col("a"), Value::Int(3)),
                P::ge(col("a"), Value::Int(4))}),
       "(\"a\" < ? AND \"a\" <= ? AND \"a\" > ? AND \"a\" >= ?)",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}}},
      {"is not null", P::is_not_null(col("a")), "\"a\" IS NOT NULL", {}},
      {"like", P::like(col("a"), "x%"), "\"a\" LIKE ?", {std::string("x%")}},
      {"bits all", P::bits_all(col("a"), 6), "(\"a\" & ?) = ?", {std::int64_t{6}, std::int64_t{6}}},
      {"bits none", P::bits_none(col("a"), 6), "(\"a\" & ?) = 0", {std::int64_t{6}}},
      {"masked eq", P::masked_eq(col("a"), 12, 8), "(\"a\" & ?) = ?", {std::int64_t{12}, std::int64_t{8}}},
      {"uuid parameter", P::eq(col("id"), Value::Uuid(*uuid::Uuid::parse("0123456789abcdef0123456789abcdef"))),
       "\"id\" = ?", {std::string("01234567-89AB-CDEF-0123-456789ABCDEF")}},
      {"table part ignored", P::eq(ColumnRef("other table!", "a"), Value::Bool(true)), "\"a\" = ?", {std::int64_t{1}}},
  };
  for (const auto& c : cases) {
    // A new list for each case, because the renderer adds to the list it is given.
    std::vector<SqlValue> params;
    auto sql = predicate_to_sql(c.p, params);
    ASSERT_TRUE(sql) << c.name << ": " << sql.error().structural();
    EXPECT_EQ(*sql, c.sql) << c.name;
    EXPECT_EQ(params, c.params) << c.name;
  }
}

TEST(PredicateSql, RefusesBadColumnNamesAnywhere) {
  // The bad name is refused wherever it sits: beside a valid sibling, under a negation, or in an
  // empty in(), which would otherwise render as 1=0 without ever mentioning the column.
  const P cases[] = {
      P::eq(col("a b"), Value::Int(1)),
      P::and_({P::eq(col("ok"), Value::Int(1)), P::is_null(col("x\"y"))}),
      P::not_(P::like(col("1st"), "%")),
      P::in(col(""), {}),
      P::masked_eq(col("a;"), 1, 1),
  };
  for (const auto& p : cases) {
    std::vector<SqlValue> params;
    auto sql = predicate_to_sql(p, params);
    ASSERT_FALSE(sql);
    EXPECT_EQ(sql.error().kind(), StorageErrorKind::InvalidIdentifier);
  }
}

TEST(OrderSql, RendersTermsAndChecksNames) {
  auto ok = order_terms_to_sql({OrderTerm::asc(col("ts")), OrderTerm::desc(col("name"))});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"\"ts\" ASC", "\"name\" DESC"}));
  // No terms is a valid request and gives an empty list, not an error.
  EXPECT_TRUE(order_terms_to_sql({})->empty());
  // One bad term fails the whole call even though the first is fine. A direction written into the
  // column name is treated as part of the name, and the error carries that name unchanged.
  auto bad = order_terms_to_sql({OrderTerm::asc(col("ts")), OrderTerm::asc(col("ts DESC"))});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get_if<StorageError::InvalidIdentifier>()->name, "ts DESC");
}

}  // namespace
}  // namespace dovizidiriz_odi
