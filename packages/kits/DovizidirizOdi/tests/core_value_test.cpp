/*
 * Pins how Value objects compare, copy and expose their content, and how an HLC stamp packs into
 * 64 bits. Relations run from one table through both values_equal and compare_values, with the
 * operands in both orders. The two answers are separate: null equals null yet has no order against
 * it, and values of different kinds are unequal and unordered. Packing is checked by a round trip,
 * so a field that is too wide shows up as its wrapped value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {
namespace {

using PO = std::partial_ordering;

// Bytes after the first stay zero, so two of these ids can differ in the first byte alone.
uuid::Uuid uuid_with_first(std::uint8_t b) {
  uuid::Uuid::Bytes bytes{};
  bytes[0] = b;
  return uuid::Uuid(bytes);
}

struct RelCase {
  const char* name;
  Value a;
  Value b;
  // Kept apart from order because equal values need not be equivalent: two arrays that each hold a
  // null are equal but unordered.
  bool equal;
  PO order;
};

TEST(ValueRelations, EqualityAndOrdering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Text bytes compare as unsigned: 0xc3 is 195 and sorts after z, which is 122, where a signed
  // char would sort before it. Arrays go element by element, the first unequal pair decides, and
  // an array that is a prefix of the other comes first.
  const RelCase cases[] = {
      {"null vs null", Value::Null(), Value::Null(), true, PO::unordered},
      {"null vs int", Value::Null(), Value::Int(0), false, PO::unordered},
      {"int vs float", Value::Int(1), Value::Float(1.0), false, PO::unordered},
      {"int vs timestamp", Value::Int(5), Value::Timestamp(5), false, PO::unordered},
      {"int vs bitmap", Value::Int(5), Value::Bitmap(5), false, PO::unordered},
      {"int less", Value::Int(-3), Value::Int(2), false, PO::less},
      {"bitmap equal", Value::Bitmap(7), Value::Bitmap(7), true, PO::equivalent},
      {"timestamp greater", Value::Timestamp(10), Value::Timestamp(9), false, PO::greater},
      {"bool false before true", Value::Bool(false), Value::Bool(true), false, PO::less},
      {"nan vs nan", Value::Float(nan), Value::Float(nan), false, PO::unordered},
      {"nan vs one", Value::Float(nan), Value::Float(1.0), false, PO::unordered},
      {"zero vs minus zero", Value::Float(0.0), Value::Float(-0.0), true, PO::equivalent},
      {"text prefix first", Value::Text("ab"), Value::Text("abc"), false, PO::less},
      {"text byte order", Value::Text("B"), Value::Text("a"), false, PO::less},
      {"text unsigned bytes", Value::Text("\xc3\xa9"), Value::Text("z"), false, PO::greater},
      {"blob unsigned", Value::Blob({0x80}), Value::Blob({0x7f}), false, PO::greater},
      {"json vs blob", Value::Json("{}"), Value::Blob({'{', '}'}), false, PO::unordered},
      {"json equal", Value::Json("{\"a\":1}"), Value::Json("{\"a\":1}"), true, PO::equivalent},
      {"uuid first byte", Value::Uuid(uuid_with_first(0x80)), Value::Uuid(uuid_with_first(0x7f)), false, PO::greater},
      {"hlc physical", Value::Hlc({-1, 0, 0}), Value::Hlc({0, 0, 0}), false, PO::less},
      {"hlc logical", Value::Hlc({5, 9, 0}), Value::Hlc({5, 2, 0}), false, PO::greater},
      {"hlc node", Value::Hlc({5, 2, -1}), Value::Hlc({5, 2, 1}), false, PO::less},
      {"fingerprint unsigned", Value::Fingerprint({~0ull, 0, 0, 0}), Value::Fingerprint({1, 0, 0, 0}), false,
       PO::greater},
      {"fingerprint later block", Value::Fingerprint({1, 2, 3, 4}), Value::Fingerprint({1, 2, 3, 5}), false, PO::less},
      {"array nan", Value::Array({Value::Int(1), Value::Float(nan)}), Value::Array({Value::Int(1), Value::Float(nan)}),
       false, PO::unordered},
      {"array shorter first", Value::Array({Value::Int(1), Value::Int(2)}),
       Value::Array({Value::Int(1), Value::Int(2), Value::Int(0)}), false, PO::less},
      {"array first pair decides", Value::Array({Value::Int(2)}), Value::Array({Value::Int(1), Value::Int(9)}), false,
       PO::greater},
      {"array equal", Value::Array({Value::Text("x")}), Value::Array({Value::Text("x")}), true, PO::equivalent},
      {"array null element", Value::Array({Value::Null()}), Value::Array({Value::Null()}), true, PO::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(compare_values(c.a, c.b), c.order) << c.name;
    // Both relations are symmetric in the way the comparator expects.
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
    // Swapping the operands turns less into greater and back; equivalent and unordered stay as
    // they are.
    const PO swapped = c.order == PO::less ? PO::greater : c.order == PO::greater ? PO::less : c.order;
    EXPECT_EQ(compare_values(c.b, c.a), swapped) << c.name << " (swapped)";
  }
}

TEST(ValueRelations, CopiesOwnTheirPayload) {
  Value a = Value::Array({Value::Text("inner"), Value::Blob({1, 2})});
  Value b = a;
  // Overwriting the source must leave the copy's nested elements intact.
  a = Value::Null();
  ASSERT_NE(b.as_array(), nullptr);
  EXPECT_EQ(*b.as_array()->at(0).as_text(), "inner");
}

TEST(ValueAccess, KindsAreDistinct) {
  EXPECT_EQ(Value::Int(3).as_int(), 3);
  EXPECT_FALSE(Value::Int(3).as_bitmap());
  EXPECT_FALSE(Value::Timestamp(3).as_int());
  EXPECT_EQ(Value::Bitmap(6).as_int_or_bitmap(), 6);
  EXPECT_FALSE(Value::Bool(true).as_int_or_bitmap());
  EXPECT_EQ(Value::Timestamp(3).kind(), ValueKind::Timestamp);
  // Fixes the number behind the enumerator, so a reordering of the kinds that moves Array fails
  // here.
  EXPECT_EQ(static_cast<int>(Value::Array({}).kind()), 12);
}

struct PackCase {
  const char* name;
  HLC in;
  HLC out;
};

TEST(HlcPacking, KeepsOnlyTheLowBits) {
  // Physical keeps 40 bits, logical 16, and node 8 that are read back as signed. So 70000 - 65536
  // = 4464, 200 - 256 = -56, and a physical part of -1 returns as 2^40 - 1.
  const PackCase cases[] = {
      {"in range", {123456789, 42, 7}, {123456789, 42, 7}},
      {"max fields", {(1ll << 40) - 1, 65535, 127}, {(1ll << 40) - 1, 65535, 127}},
      {"physical 2^40 wraps", {1ll << 40, 0, 0}, {0, 0, 0}},
      {"logical 70000", {1, 70000, 0}, {1, 4464, 0}},
      {"node -1", {1, 0, -1}, {1, 0, -1}},
      {"node 200 reads -56", {1, 0, 200}, {1, 0, -56}},
      {"negative physical", {-1, 0, 0}, {(1ll << 40) - 1, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack_hlc(pack_hlc(c.in)), c.out) << c.name;
  }
  EXPECT_LT(pack_hlc({1, 0, -1}), 0) << "node id -1 sets the top byte";
  // The cast makes the shift bring in zeros; on the signed value the result would be -1 instead of
  // 0xFF.
  EXPECT_EQ(static_cast<std::uint64_t>(pack_hlc({1, 0, -1})) >> 56, 0xFFu);
}

}  // namespace
}  // namespace dovizidiriz_odi
