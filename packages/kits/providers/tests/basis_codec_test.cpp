/*
 * Pins the byte layout of the basis codec and the exact text of its read errors. Most tests build
 * a blob with the writer, some then damage or shorten it, and read it back field by field in the
 * order written, since the reader advances a cursor. The remaining cases cover oversized counts,
 * empty vectors and repeated keys.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CorpusProviders/basis_codec.hpp"

namespace corpus_providers {
namespace {

Blob bytes_of(std::string_view s) { return Blob(s.begin(), s.end()); }

// The 48 bytes of a default random-indexing basis with no context vectors.
Blob default_ri_basis() {
  // The size adds up as 4 magic bytes, 1 format version byte, 4 + 18 for the id, 4 + 5 for the
  // version string, 8 for the seed and 4 for the zero count.
  BasisWriter w;
  w.prefix("RIB1", "random-indexing-v1", "1.0.0");
  w.u64(0x52495f56315f4d58ull);
  w.u32(0);
  return w.take();
}

TEST(BasisCodec, WritesTheDocumentedLayout) {
  const auto b = default_ri_basis();
  ASSERT_EQ(b.size(), 48u);
  const std::uint8_t head[] = {'R', 'I', 'B', '1', 1, 18, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
  // The seed starts at 36, right after the prefix, with its lowest byte first.
  const std::uint8_t seed[] = {0x58, 0x4d, 0x5f, 0x31, 0x56, 0x5f, 0x49, 0x52};
  EXPECT_EQ(std::memcmp(b.data() + 36, seed, 8), 0);

  BasisWriter w;
  w.sorted_index_map({{"b", 2}, {"ab", 1}, {"big", 5'000'000'000ull}});
  const auto m = w.take();
  BasisReader r(m);
  auto back = r.read_index_map();
  ASSERT_TRUE(back);
  // Byte order of keys, and a count past 32 bits saturates instead of wrapping.
  EXPECT_EQ(back->begin()->first, "ab");
  EXPECT_EQ(back->at("big"), 0xFFFFFFFFull);
}

TEST(BasisCodec, ReadErrorsCarryTheirDetail) {
  const auto good = default_ri_basis();
  auto prefix_of = [&](std::size_t n) { return Blob(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  // Returns the first failure's text, or \"ok\" once prefix and seed are read; the vector count
  // after them is not looked at.
  auto read_ri = [](const Blob& b) -> std::string {
    BasisReader r(b);
    auto p = read_prefix(r, "RIB1");
    if (!p) return p.error().display();
    auto s = r.read_u64();
    if (!s) return s.error().display();
    return "ok";
  };
  Blob v2 = good;
  v2[4] = 2;
  Blob bad_utf8 = good;
  // Offset 9 follows the magic, the version byte and the 4-byte length. The next byte is the
  // letter 'a', so the sequence is invalid rather than cut short, unlike the case at the end of
  // this test.
  bad_utf8[9] = 0xE2;  // first byte of the id becomes a lead byte without continuation
  struct Case {
    const char* name;
    Blob blob;
    std::string want;
  } cases[] = {
      {"three bytes", prefix_of(3), "basis codec: truncated blob: reading magic"},
      {"four bytes", prefix_of(4), "basis codec: truncated blob: reading byte at offset 4"},
      {"cut after the version", prefix_of(36), "basis codec: truncated blob: reading u64 at offset 36"},
      {"version 2", v2, "basis codec: unsupported version: version 2 (expected 1)"},
      {"other magic", bytes_of("PPB1\x01"), "basis codec: magic mismatch: expected [82, 73, 66, 49], got [80, 80, 66, 49]"},
      {"string past the end", prefix_of(12), "basis codec: truncated blob: reading string of length 18"},
      {"invalid utf-8", bad_utf8, "basis codec: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ri(c.blob), c.want) << c.name;

  Blob cut_string;
  {
    BasisWriter w;
    w.string("ab");
    cut_string = w.take();
    cut_string.push_back(0xE2);
    // Raises the length from 2 to 3 so that the string takes in the added lead byte. Both letters
    // are valid and the input ends inside the sequence, hence \"incomplete\" from index 2.
    cut_string[0] = 3;
  }
  BasisReader r(cut_string);
  EXPECT_EQ(r.read_string().error().display(), "basis codec: invalid UTF-8: incomplete utf-8 byte sequence from index 2");
}

TEST(BasisCodec, HugeCountsFailWithoutReservingThem) {
  BasisWriter w;
  w.u32(4'000'000'000u);
  // 24 zeros after the 4-byte count make 100 bytes, so the float reader gets through 24 values and
  // fails at offset 100. Reserving the claimed count up front would ask for 16 GB. Read as a map,
  // the zeros are 12 entries with an empty key before the data runs out.
  for (int i = 0; i < 24; ++i) w.u32(0);
  const auto b = w.take();
  ASSERT_EQ(b.size(), 100u);
  BasisReader floats(b);
  EXPECT_EQ(floats.read_f32_vec().error().display(), "basis codec: truncated blob: reading u32 at offset 100");
  BasisReader rows(b);
  EXPECT_FALSE(rows.read_f32_rows());
  BasisReader map(b);
  EXPECT_FALSE(map.read_index_map());
}

// An untrained provider's basis holds empty vectors and rows: they read back empty, with the
// cursor where the next field begins.
TEST(BasisCodec, EmptyVectorsReadBack) {
  BasisWriter w;
  w.f32s({});
  // The empty row comes first, so a reader that mishandled its zero length would also misplace the
  // 1.5 after it.
  w.f32_rows({{}, {1.5f}});
  w.u32(7);
  const auto b = w.take();
  BasisReader r(b);
  auto vec = r.read_f32_vec();
  ASSERT_TRUE(vec);
  EXPECT_TRUE(vec->empty());
  auto rows = r.read_f32_rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<float>>{{}, {1.5f}}));
  // A failed read becomes 0 and so cannot pass for the 7 that marks where the rows end.
  EXPECT_EQ(r.read_u32().value_or(0), 7u);
}

TEST(BasisCodec, RepeatedKeysKeepTheLaterEntry) {
  BasisWriter w;
  // The map is written by hand as a count followed by key and value pairs, which lets the same key
  // appear twice. The count is of entries written, 2, while the map read back holds 1.
  w.u32(2);
  w.string("k");
  w.u32(1);
  w.string("k");
  w.u32(7);
  w.u32(99);  // trailing bytes are not read
  const auto b = w.take();
  BasisReader r(b);
  auto m = r.read_index_map();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("k"), 7u);
}

}  // namespace
}  // namespace corpus_providers
