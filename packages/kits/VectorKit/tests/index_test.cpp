// The brute-force and multi-index-hashing indexes.
#include <random>

#include "engine/mih.hpp"
#include "engine/resident_store.hpp"
#include "vector_test_support.hpp"

namespace vector_kit::testing {
namespace {

using namespace vector_kit::engine;

// Checks the brute-force and multi-index-hashing indexes against hand-computed buckets, then
// against each other's source arrays as these change. Both are fed the same vectors and keys, or
// the same arrays shared by a resident store, so their counts can be compared directly. The last
// test keeps one pair of indexes alive across rounds of appends and compares it each round with an
// index built from nothing.
VectorPayload payload(Code256 c) { return VectorPayload::binary(c); }
VectorKey key(std::string item, std::string version = "v") { return {std::move(item), 0, "m", std::move(version)}; }

// Turns the ordinals of one bucket into keys through the arrays the index was built on. Bucket
// order is kept, so comparing the result with a list also checks the order.
std::vector<VectorKey> bucket_keys(const MIHIndex& mih, std::uint32_t t, std::uint64_t v) {
  std::vector<VectorKey> out;
  for (auto o : mih.bucket(t, v)) out.push_back(mih.source()->keys.key(o));
  return out;
}

TEST(Indexes, EmptyAndMismatchedBuilds) {
  BruteForceIndex bf;
  MIHIndex mih(16);
  ASSERT_TRUE(bf.build({}, {}).has_value());
  ASSERT_TRUE(mih.build({}, {}).has_value());
  EXPECT_EQ(bf.slot_count(), 0u);
  EXPECT_TRUE(bf.tombstones().empty());
  EXPECT_TRUE(bf.partitions().empty());
  EXPECT_EQ(mih.substring_count(), 16u);
  for (std::uint32_t t = 0; t < 16; ++t) EXPECT_EQ(mih.bucket_count(t), 0u);
  EXPECT_EQ(mih.filed(), 0u);

  const std::vector<VectorPayload> one = {payload(code_of(1))};
  ASSERT_TRUE(bf.build(one, std::vector{key("a")}).has_value());
  ASSERT_TRUE(mih.build(one, std::vector{key("a")}).has_value());
  const std::vector<VectorPayload> three = {payload(code_of(1)), payload(code_of(2)), payload(code_of(3))};
  const std::vector<VectorKey> two = {key("a"), key("b")};
  // The lengths disagree, so both builds refuse, and the one vector indexed before must still be
  // there: a refused call does not empty an index.
  EXPECT_EQ(bf.build(three, two).error(), VectorError::invalid_payload("BruteForceIndex.build: vectors.len()=3 != keys.len()=2"));
  EXPECT_EQ(mih.build(three, two).error(), VectorError::invalid_payload("MIHIndex.build: vectors.len()=3 != keys.len()=2"));
  EXPECT_EQ(bf.slot_count(), 1u);
  EXPECT_EQ(mih.filed(), 1u);
}

TEST(Indexes, UnfitVectorsStopTheBuilds) {
  std::vector<VectorPayload> v = {payload(code_of(1)), payload(code_of(2)), VectorPayload::float32(std::vector<float>{1.0f})};
  const std::vector<VectorKey> k = {key("a"), key("b"), key("c")};
  BruteForceIndex bf;
  MIHIndex mih(16);
  EXPECT_EQ(bf.build(v, k).error(), VectorError::invalid_payload("BruteForceIndex.build: all vectors must be Binary with 32 bytes"));
  EXPECT_EQ(bf.slot_count(), 0u);
  EXPECT_EQ(mih.build(v, k).error(), VectorError::invalid_payload("MIHIndex: payload.kind must be Binary, got Float32"));
  // MIHIndex checks each payload as it files it, so the third one fails with two already filed.
  EXPECT_EQ(mih.filed(), 2u);  // the vectors before the unfit one
  v[2] = payload(code_of(3));
  v[2].bytes.pop_back();
  EXPECT_EQ(mih.build(v, k).error(), VectorError::invalid_payload("MIHIndex: binary payload must be 32 bytes, got 31"));
}

TEST(MIHIndex, SubstringsBucketsAndDuplicates) {
  Code256 c{};
  // With 16 tables each substring is two bytes, low byte first: 0x34 then 0x12 puts this code
  // under 0x1234 in table 0 and under 0 in the other fifteen.
  c[0] = 0x34;
  c[1] = 0x12;
  MIHIndex mih(16);
  // Filed in reverse key order, plus one key twice with two codes.
  const std::vector<VectorPayload> v = {payload(Code256{}), payload(c), payload(Code256{}), payload(Code256{}),
                                        payload(code_of(5))};
  const std::vector<VectorKey> k = {key("c"), key("b"), key("a"), key("a", "0"), key("b")};
  ASSERT_TRUE(mih.build(v, k).has_value());
  EXPECT_EQ(bucket_keys(mih, 0, 0x1234), std::vector{key("b")});
  // Value 0 holds c and both a keys in every table. The first code of b joins them except in table
  // 0, where it lies under 0x1234, hence 3 there and 4 elsewhere.
  for (std::uint32_t t = 0; t < 16; ++t)
    EXPECT_EQ(bucket_keys(mih, t, 0).size(), t == 0 ? 3u : 4u) << "table " << t;
  EXPECT_EQ(bucket_keys(mih, 0, 0), (std::vector{key("a", "0"), key("a"), key("c")}));
  // key b was filed twice; its code is the later one.
  EXPECT_EQ(mih.code_of(key("b")), code_of(5));
  EXPECT_EQ(bucket_keys(mih, 1, 0).size(), 4u);

  // Four bytes now form a substring, 34 12 00 00, which still reads as 0x1234.
  MIHIndex wide(8);  // 32-bit substrings go into maps
  ASSERT_TRUE(wide.build(v, k).has_value());
  EXPECT_EQ(wide.substring_bits(), 32u);
  EXPECT_EQ(bucket_keys(wide, 0, 0x1234), std::vector{key("b")});
}

// Appends, rewrites and compaction through the resident store; after each step the indexes,
// brought up to date incrementally, must equal indexes built whole from the same arrays.
// m = 16 keeps these few codes in maps; m = 32 (8-bit substrings) files them in dense tables.
TEST(MIHIndex, IncrementalUpdatesMatchWholeBuilds) {
 for (const std::uint8_t m : {std::uint8_t{16}, std::uint8_t{32}}) {
  SCOPED_TRACE(static_cast<int>(m));
  std::mt19937 rng(7);
  ResidentArrayStore store(std::nullopt);
  BruteForceIndex bf;
  MIHIndex mih(m);
  // Indexing the empty store first gives both indexes a source to compare with the store's arrays
  // in the first round.
  bf.index_all(store.shared());
  mih.index_all(store.shared());
  for (int round = 0; round < 30; ++round) {
    std::vector<ResidentRow> rows;
    for (int i = 0; i < 60; ++i) {
      // Few distinct codes, so buckets hold many equal substrings.
      Code256 c{};
      c[static_cast<std::size_t>(rng() % 4)] = static_cast<std::uint8_t>(rng() % 3);
      c[0] = static_cast<std::uint8_t>(rng() % 128);  // enough distinct first substrings for dense tables
      rows.push_back(ResidentRow{"item" + std::to_string(rng() % 600), "m", round % 2 ? "v1" : "v2", 0, {c.begin(), c.end()}});
    }
    ASSERT_TRUE(store.append_batch(rows).has_value());
    auto current = store.shared();
    // Other arrays than the indexed ones make the old slot numbers useless, so both indexes start
    // over.
    if (bf.source() != current) {
      bf.index_all(current);
      mih.index_all(current);
    } else {
      // Slots the brute-force index still counts as live but the store does not are the ones to
      // take out of the buckets. This must be worked out before catch_up, which removes that
      // difference, and bf.slot_count() must still be the old count. Growing from 60 slots to 120,
      // update gets 60 and 120 as the range of new slots.
      std::vector<std::uint32_t> removed;
      for (std::size_t i = 0; i < bf.slot_count(); ++i)
        if (bf.is_live(i) && !current->is_live(i)) removed.push_back(static_cast<std::uint32_t>(i));
      mih.update(removed, bf.slot_count(), current->slot_count);
      bf.catch_up();
    }
    MIHIndex whole(m);
    whole.index_all(current);
    ASSERT_EQ(mih.filed(), whole.filed()) << "round " << round;
    ASSERT_EQ(bf.live_count(), current->live_count());
    for (std::uint32_t t = 0; t < m; ++t)
      for (std::uint64_t v = 0; v < 256; ++v) {
        // 256 values cover an 8-bit substring whole; of the 16-bit ones they cover those whose
        // second byte is zero. The four-iterator equal also compares lengths and order.
        const auto a = mih.bucket(t, v);
        const auto b = whole.bucket(t, v);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "round " << round << " table " << t;
      }
  }
 }
}

}  // namespace
}  // namespace vector_kit::testing
