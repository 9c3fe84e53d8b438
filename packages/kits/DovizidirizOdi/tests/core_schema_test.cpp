/*
 * Checks identifier validation, computed expressions and the schema builders by calling them
 * directly, with no storage backend. Tables of named cases drive the first tests, and the case
 * name is streamed into the failure message. Expressions are checked as SQL text and as a value
 * worked out over a Row, then through TableDef, which writes results back into the row in list
 * order.
 */
#include <gtest/gtest.h>

#include "DovizidirizOdi/schema.hpp"

namespace dovizidiriz_odi {
namespace {

struct IdentCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(IdentifierRule, AcceptsOnlyAsciiNames) {
  const IdentCase cases[] = {
      {"lone underscore", "_", true},
      {"letter then digits", "a123", true},
      {"mixed case underscores", "Queue_Kit_jobs", true},
      {"empty", "", false},
      {"digit first", "1abc", false},
      {"hyphen", "a-b", false},
      {"space", "a b", false},
      {"double quote", "a\"b", false},
      {"non-ascii letter", "caf\xC3\xA9", false},
      {"semicolon", "t;DROP", false},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The second half of the guard keeps error() from being called on a result that holds a value;
    // a name wrongly accepted has already failed the EXPECT above.
    if (!c.ok && !r) {
      auto* e = r.error().get_if<StorageError::InvalidIdentifier>();
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->name, c.text) << c.name;
    }
  }
}

using X = ComputedExpr;

TEST(ComputedExpressions, RenderSql) {
  // Xor is rendered as "or" minus "and": for 6 and 3 that is 7 - 2 = 5. The comparisons are
  // wrapped in CASE so that they yield the integers 1 and 0.
  struct Case {
    const char* name;
    ComputedExpr e;
    const char* sql;
  } cases[] = {
      {"provenance source", X::and_(X::column("provenance"), X::literal(15)), "(\"provenance\" & 15)"},
      {"confirmation", X::and_(X::shift_right(X::column("provenance"), 4), X::literal(7)),
       "((\"provenance\" >> 4) & 7)"},
      {"xor", X::xor_(X::column("provenance"), X::literal(3)),
       "((\"provenance\" | 3) - (\"provenance\" & 3))"},
      {"or with negative", X::or_(X::column("a"), X::literal(-2)), "(\"a\" | -2)"},
      {"shift left", X::shift_left(X::column("a"), 3), "(\"a\" << 3)"},
      {"eq", X::eq(X::column("a"), X::literal(0)), "(CASE WHEN \"a\" = 0 THEN 1 ELSE 0 END)"},
      {"ne", X::ne(X::column("a"), X::column("b")), "(CASE WHEN \"a\" <> \"b\" THEN 1 ELSE 0 END)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_sql(), c.sql) << c.name;
}

TEST(ComputedExpressions, EvaluateOverRows) {
  const Row bitmap_row{{"provenance", Value::Bitmap(0x5A)}};
  const Row null_row{{"provenance", Value::Null()}};
  const Row empty_row{};
  // Takes bits 4 to 6: 0x5A shifted right by 4 is 5, and 5 & 7 is 5.
  const auto conf = X::and_(X::shift_right(X::column("provenance"), 4), X::literal(7));
  // Right shifts bring in zeros and amounts are taken mod 64, so -1 >> 60 gives 15, and a shift by
  // 68 acts as 4, turning 0xF0 into 0x0F. The packed stamp puts the logical part at bit 40 and the
  // node at bit 56.
  struct Case {
    const char* name;
    ComputedExpr e;
    Row row;
    std::int64_t want;
  } cases[] = {
      {"confirmation of 0x5A", conf, bitmap_row, 5},
      {"absent column is zero", conf, empty_row, 0},
      {"logical shift of -1", X::shift_right(X::literal(-1), 60), empty_row, 15},
      {"shift amount mod 64", X::shift_right(X::literal(0xF0), 68), empty_row, 0x0F},
      {"shift left mod 64", X::shift_left(X::literal(1), 65), empty_row, 2},
      {"null counts as zero", X::eq(X::column("provenance"), X::literal(0)), null_row, 1},
      {"bool is one", X::column("b"), Row{{"b", Value::Bool(true)}}, 1},
      {"text is zero", X::column("t"), Row{{"t", Value::Text("7")}}, 0},
      {"hlc packs", X::column("h"), Row{{"h", Value::Hlc({1, 1, 1})}}, 1 | (1ll << 40) | (1ll << 56)},
      {"xor", X::xor_(X::literal(6), X::literal(3)), empty_row, 5},
      {"ne", X::ne(X::literal(6), X::literal(3)), empty_row, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.evaluate(c.row), c.want) << c.name;
}

TEST(ComputedExpressions, ResultKindFollowsColumnType) {
  TableDef t;
  t.name = "drawers";
  t.computed.push_back({"src", X::and_(X::column("provenance"), X::literal(15)), ColumnType::Bitmap});
  t.computed.push_back({"has_src", X::column("src"), ColumnType::Bool});  // sees the earlier result
  t.computed.push_back({"plain", X::literal(9), ColumnType::Text});
  Row row{{"provenance", Value::Int(0x13)}, {"src", Value::Text("given by writer")}};
  // Replaces the writer's text in src with 0x13 & 15 = 3. has_src then reads that 3 and becomes
  // true; plain stays an Int although its column type is Text.
  t.apply_computed(row);
  EXPECT_EQ(row.at("src"), Value::Bitmap(3));
  EXPECT_EQ(row.at("has_src"), Value::Bool(true));
  EXPECT_EQ(row.at("plain"), Value::Int(9));
  EXPECT_EQ(t.column_type_of("src"), ColumnType::Bitmap);
  EXPECT_FALSE(t.column_type_of("nope"));
}

TEST(SchemaBuilders, ReplaceAndDefaults) {
  auto idx = IndexDef::make("idx_a", "t", {"a", "b"});
  EXPECT_FALSE(idx.unique);
  auto col = ColumnDef::of("c", ColumnType::Int).with_default(Value::Int(1)).with_default(Value::Int(2));
  ASSERT_TRUE(col.default_value);
  EXPECT_EQ(*col.default_value, Value::Int(2));
  KitSchema s{"Kit", {}, {IndexDef::make("old", "t", {"x"})}, {}, 3};
  // Swaps the whole list rather than adding to it, so the index named old is gone; with_unique
  // below treats its list the same way.
  s = std::move(s).with_indexes({idx});
  ASSERT_EQ(s.indexes.size(), 1u);
  EXPECT_EQ(s.indexes[0].name, "idx_a");
  TableDef t{"t", {}, {}, {{"a"}}, {}, false, false};
  t = std::move(t).with_unique({{"b", "c"}});
  ASSERT_EQ(t.unique.size(), 1u);
  EXPECT_EQ(t.unique[0].size(), 2u);
}

}  // namespace
}  // namespace dovizidiriz_odi
