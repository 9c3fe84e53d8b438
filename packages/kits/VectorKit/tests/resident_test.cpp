// Resident arrays, the resident store and the "VEC1" sidecar file.
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "engine/resident_store.hpp"
#include "vector_test_support.hpp"

namespace vector_kit::testing {
namespace {

using namespace vector_kit::engine;

// Little-endian bytes written by hand, independent of the encoder.
struct Bytes {
  // Every method appends to s and returns the same object, so a whole file can be written as one
  // chain and read out with .s at its end.
  std::string s;
  Bytes& u8(std::uint8_t v) { s.push_back(static_cast<char>(v)); return *this; }
  // Low byte first: u16(2) appends 02 00, which is how the version field starts right after the
  // magic.
  Bytes& u16(std::uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Bytes& u32(std::uint32_t v) { for (int b = 0; b < 4; ++b) u8(static_cast<std::uint8_t>(v >> (8 * b))); return *this; }
  Bytes& u64(std::uint64_t v) { for (int b = 0; b < 8; ++b) u8(static_cast<std::uint8_t>(v >> (8 * b))); return *this; }
  // A string is its byte length as a u32 followed by the bytes, with no terminator, so text("a")
  // takes 5 bytes. Item ids, model ids, versions and partition names share this form.
  Bytes& text(std::string_view t) { u32(static_cast<std::uint32_t>(t.size())); s.append(t); return *this; }
  Bytes& raw(std::string_view t) { s.append(t); return *this; }
  // Takes its 32 bytes from the same code_of as row(), so a hand-written slot matches a row built
  // from the same seed.
  Bytes& code(std::uint8_t seed) { auto c = code_of(seed); s.append(reinterpret_cast<const char*>(c.data()), 32); return *this; }
  // The header takes 4 + 2 + 1 + 4 + 4 + 4 + 4 = 23 bytes, which is why the block errors further
  // down report pos=23. The defaults, kind 0 and stride 32, are the one layout the decoder
  // accepts; other values serve the refusal cases.
  Bytes& header(std::uint32_t n, std::uint32_t live, std::uint32_t words, std::uint8_t kind = 0, std::uint32_t stride = 32) {
    return raw("VEC1").u16(2).u8(kind).u32(stride).u32(n).u32(live).u32(words);
  }
};

// The defaults matter to the tests that build a VectorKey by hand: a key matches such a row only
// with index 0, model "m" and version "v".
ResidentRow row(std::string item, std::uint8_t seed, std::string model = "m", std::string version = "v",
                std::uint32_t index = 0) {
  auto c = code_of(seed);
  return ResidentRow{std::move(item), std::move(model), std::move(version), index, {c.begin(), c.end()}};
}

// The span borrows the string's bytes, so the string must outlive the decode_sidecar call. A
// temporary Bytes{}...s passed by a test does, as it lives to the end of the full expression.
Result<DecodedSidecar> decode(const std::string& s) {
  return decode_sidecar(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Pins the file format byte for byte by comparing the encoder's output with bytes put together by
// hand. A change that encoder and decoder agree on would pass a round trip but fails here.
TEST(SidecarBytes, EncodesZeroOneAndFiveSlotsExactly) {
  // 0 slots: the 27-byte header, no words, slots or keys, and a partition count of 0.
  const char literal[] = "\x56\x45\x43\x31\x02\x00\x00\x20\x00\x00\x00";
  // The length 11 has to be given because the literal contains zero bytes; built from the pointer
  // alone, the string would end after the fifth byte. The 16 zeros are the slot, live and word
  // counts plus the partition count.
  const std::string empty = std::string(literal, 11) + std::string(16, '\0');
  ASSERT_EQ(empty.size(), 27u);
  EXPECT_EQ(encode_sidecar(ResidentArrays::from_rows({}, VectorKind::Binary, 32), std::nullopt), empty);

  const std::vector<ResidentRow> one = {row("a", 1)};
  // The size adds up as 23 header + 8 tombstone word + 32 code + 19 key (5 + 4 + 5 + 5) = 82, then
  // 4 partition count + 5 name + 8 range = 99.
  const std::string one_bytes = Bytes{}.header(1, 1, 1).u64(0).code(1).text("a").u32(0).text("m").text("v")
                                    .u32(1).text("m").u32(0).u32(1).s;
  EXPECT_EQ(one_bytes.size(), 99u);
  EXPECT_EQ(encode_sidecar(ResidentArrays::from_rows(one, VectorKind::Binary, 32), std::nullopt), one_bytes);

  // Five slots over two models, slot 1 tombstoned.
  const std::vector<ResidentRow> five = {row("a", 1, "m2"), row("b", 2, "m1"), row("c", 3, "m2", "w", 7),
                                         row("d", 4, "m1"), row("e", 5, "m2")};
  auto arrays = ResidentArrays::from_rows(five, VectorKind::Binary, 32);
  // A tombstone hides a slot without removing it: the code and key of "b" are still expected in
  // the file, and just the live count (4) and bit 1 of the word (0b10) tell that it is dead.
  arrays.set_tombstone(1);
  // Partition ranges cover live slots, so they have to be derived again after a tombstone. Model
  // m1 sat in slots 1 and 3, range 1..4; with slot 1 dead it shrinks to 3..4.
  arrays.recompute_partitions();
  Bytes want;
  want.header(5, 4, 1).u64(0b10);
  for (std::uint8_t s = 1; s <= 5; ++s) want.code(s);
  want.text("a").u32(0).text("m2").text("v").text("b").u32(0).text("m1").text("v").text("c").u32(7).text("m2").text("w")
      .text("d").u32(0).text("m1").text("v").text("e").u32(0).text("m2").text("v");
  // Partitions follow the order of the model ids, not of the slots, and their end is exclusive.
  // Ranges may overlap: m2 has slots 0, 2 and 4, so its range 0..5 also spans the slots of m1.
  want.u32(2).text("m1").u32(3).u32(4).text("m2").u32(0).u32(5);
  EXPECT_EQ(encode_sidecar(arrays, std::nullopt), want.s);

  // The generation trailer follows the partitions and decodes back.
  const Generation g = uuid::Uuid::new_v4().bytes();
  const std::string with = encode_sidecar(arrays, g);
  // Comparing the prefix shows that the trailer is purely appended and moves none of the fields
  // before it.
  EXPECT_EQ(with.substr(0, want.s.size()), want.s);
  auto back = decode(with);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->generation, g);
  EXPECT_EQ(back->arrays.keys, arrays.keys);
  EXPECT_EQ(back->arrays.slots, arrays.slots);
  EXPECT_EQ(back->arrays.tombstones, arrays.tombstones);
  EXPECT_EQ(back->arrays.partitions, arrays.partitions);
  // A file without the trailer still decodes; it just carries no generation.
  EXPECT_FALSE(decode(want.s)->generation.has_value());
}

// Each input is cut or altered at one field, and the whole message is compared. In the truncation
// texts pos is where the field starts, need its size and have the length of the input: stride_cut
// has 4 + 2 + 1 = 7 bytes before the stride and 9 in all.
TEST(SidecarDecoder, EveryErrorText) {
  // Ends after the keys, at 82 bytes, so that cases can append a damaged partition table. In
  // partition_range_cut the range then starts at 82 + 4 + 5 = 91.
  const std::string valid_one = Bytes{}.header(1, 1, 1).u64(0).code(1).text("a").u32(0).text("m").text("v").s;
  // The two huge counts check that block sizes are computed in 64 bits and compared with the input
  // before the block is read: 0xFFFFFFFF words * 8 = 34359738360 and 0xFFFFFFFF slots * 32 =
  // 137438953440. In 32 bits both products would wrap.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"three_bytes", "VEC", "ResidentArrayStore: sidecar too short for magic"},
      {"bad_magic", "VEC0", "ResidentArrayStore: bad magic [86, 69, 67, 48]; expected [86, 69, 67, 49]"},
      {"magic_only", "VEC1", "ResidentArrayStore: truncated at u16 (pos=4, need=2, have=4)"},
      {"version_3", Bytes{}.raw("VEC1").u16(3).s, "ResidentArrayStore: unsupported version 3; expected 2"},
      {"no_kind", Bytes{}.raw("VEC1").u16(2).s, "ResidentArrayStore: truncated at kind (pos=6, need=1, have=6)"},
      {"kind_7", Bytes{}.raw("VEC1").u16(2).u8(7).s, "ResidentArrayStore: unknown kind byte 7"},
      {"stride_cut", Bytes{}.raw("VEC1").u16(2).u8(0).u16(32).s, "ResidentArrayStore: truncated at u32 (pos=7, need=4, have=9)"},
      {"no_live_count", Bytes{}.raw("VEC1").u16(2).u8(0).u32(32).u32(0).s,
       "ResidentArrayStore: truncated at u32 (pos=15, need=4, have=15)"},
      {"stride_8", Bytes{}.header(0, 0, 0, 0, 8).u32(0).s,
       "ResidentArrayStore: unsupported layout: kind Binary stride 8; expected Binary with stride 32"},
      {"float_kind", Bytes{}.header(0, 0, 0, 1, 32).u32(0).s,
       "ResidentArrayStore: unsupported layout: kind Float32 stride 32; expected Binary with stride 32"},
      {"words_missing", Bytes{}.header(0, 0, 1).u32(0).s,
       "ResidentArrayStore: truncated at tombstone block (pos=23, need=8, have=27)"},
      {"huge_word_count", Bytes{}.header(0, 0, 0xFFFFFFFFu).s,
       "ResidentArrayStore: truncated at tombstone block (pos=23, need=34359738360, have=23)"},
      {"slots_missing", Bytes{}.header(1, 1, 0).s, "ResidentArrayStore: truncated at vectors block (pos=23, need=32, have=23)"},
      {"huge_slot_count", Bytes{}.header(0xFFFFFFFFu, 0, 0).s,
       "ResidentArrayStore: truncated at vectors block (pos=23, need=137438953440, have=23)"},
      {"key_missing", Bytes{}.header(1, 1, 0).code(1).s, "ResidentArrayStore: truncated at u32 (pos=55, need=4, have=55)"},
      {"item_body_cut", Bytes{}.header(1, 1, 0).code(1).u32(5).raw("ab").s,
       "ResidentArrayStore: truncated at string body (pos=59, need=5, have=61)"},
      {"vector_index_cut", Bytes{}.header(1, 1, 0).code(1).text("a").u16(0).s,
       "ResidentArrayStore: truncated at vector_index (pos=60, need=4, have=62)"},
      {"invalid_utf8", Bytes{}.header(1, 1, 0).code(1).text("\xff").s,
       "ResidentArrayStore: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"incomplete_utf8", Bytes{}.header(1, 1, 0).code(1).text("a\xc3").s,
       "ResidentArrayStore: invalid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"partition_range_cut", Bytes{valid_one}.u32(1).text("m").u32(0).s,
       "ResidentArrayStore: truncated at partition range (pos=91, need=8, have=95)"},
      {"partition_name_cut", Bytes{valid_one}.u32(2).text("m").u32(0).u32(1).s,
       "ResidentArrayStore: truncated at u32 (pos=99, need=4, have=99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes);
    // Has to be fatal, because error() on a result that holds a value is undefined.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), VectorError::decoding_failure(c.text));
  }
}

TEST(SidecarDecoder, OptionalPartsAndShortBitmaps) {
  // Ends right after the keys: no partitions.
  auto no_parts = decode(Bytes{}.header(1, 1, 1).u64(0).code(1).text("a").u32(0).text("m").text("v").u8(9).s);
  // The lone byte 9 after the keys is too short for a four-byte partition count. It is taken as no
  // partitions, whereas a partition that has begun and is cut short is an error.
  ASSERT_TRUE(no_parts.has_value());
  EXPECT_TRUE(no_parts->arrays.partitions.empty());
  // Fewer words than ceil(N / 64): the slots beyond them are live. Trailing bytes are ignored.
  Bytes b;
  // The single word tombstones slots 0 to 63 and leaves slot 64 without a bit. The header claims 0
  // live slots, yet live_count() must answer 1, so the count comes from the bitmap and not from
  // the header.
  b.header(65, 0, 1).u64(~std::uint64_t{0});
  for (int i = 0; i < 65; ++i) b.code(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 65; ++i) b.text("i" + std::to_string(i)).u32(0).text("m").text("v");
  b.u32(0).raw("junk after the partitions");
  auto d = decode(b.s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->arrays.live_count(), 1u);
  EXPECT_TRUE(d->arrays.is_live(64));
}

TEST(ResidentArrays, TombstoneWordsAndPartitions) {
  // One word holds 64 slots, rounded up: 64 slots still fit in one word and the 65th needs a
  // second.
  for (const auto& [n, words] : std::vector<std::pair<int, std::size_t>>{{0, 0}, {64, 1}, {65, 2}}) {
    std::vector<ResidentRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back(row("i" + std::to_string(i), 1));
    EXPECT_EQ(ResidentArrays::from_rows(rows, VectorKind::Binary, 32).tombstones.size(), words) << n << " slots";
  }
  const std::vector<ResidentRow> abab = {row("1", 1, "a"), row("2", 2, "b"), row("3", 3, "a"), row("4", 4, "b")};
  auto a = ResidentArrays::from_rows(abab, VectorKind::Binary, 32);
  // With the models interleaved, "a" holds slots 0 and 2 and "b" slots 1 and 3. A range runs from
  // the first slot of the model to one past its last, giving 0..3 and 1..4.
  EXPECT_EQ(a.partitions, (std::vector<Partition>{{"a", 0, 3}, {"b", 1, 4}}));
  a.set_tombstone(3);
  a.recompute_partitions();
  // With slot 3 dead, the last live slot of "b" is 1, so its range ends at 2; "a" is unaffected.
  EXPECT_EQ(a.partitions, (std::vector<Partition>{{"a", 0, 3}, {"b", 1, 2}}));
  // Ids sort by bytes: a prefix first.
  const std::vector<ResidentRow> prefix = {row("1", 1, "ab"), row("2", 2, "a")};
  EXPECT_EQ(ResidentArrays::from_rows(prefix, VectorKind::Binary, 32).partitions,
            (std::vector<Partition>{{"a", 1, 2}, {"ab", 0, 1}}));
}

// The share of dead slots must exceed a quarter: 1 of 4 is exactly a quarter and stays, 2 of 4
// compacts. The compaction happens in persist(), before the file is written.
TEST(ResidentArrayStore, CompactionRunsOnlyAboveAQuarter) {
  const struct {
    int tombstoned;
    bool compacts;
  } cases[] = {{1, false}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tombstoned);
    platform::TempDir dir;
    ResidentArrayStore store(dir.path() / "e.vectors.vec");
    // The rows go in by descending key so that a compaction shows in the order as well as in the
    // count: "d" and "c" survive from slots 0 and 1, and "c" must come first afterwards.
    ASSERT_TRUE(store.append_batch(std::vector{row("d", 4), row("c", 3), row("b", 2), row("a", 1)}).has_value());
    std::unordered_set<VectorKey> dead;
    // The key must match in item, index, model and version, hence the values that row() fills in
    // by default.
    for (int i = 0; i < c.tombstoned; ++i) dead.insert(VectorKey{std::string(1, static_cast<char>('a' + i)), 0, "m", "v"});
    store.tombstone_keys(dead);
    EXPECT_TRUE(store.dirty());
    ASSERT_TRUE(store.persist().has_value());
    EXPECT_FALSE(store.dirty());
    const auto& a = store.arrays();
    if (c.compacts) {
      EXPECT_EQ(a.slot_count, 2u);
      EXPECT_EQ(a.keys.key(0).item_id, "c");  // live slots in key order
    } else {
      EXPECT_EQ(a.slot_count, 4u);
    }
    auto file = read_sidecar(dir.path() / "e.vectors.vec");
    ASSERT_TRUE(file.has_value());
    // The file must describe the arrays as they are after a compaction, not as they were before
    // it.
    EXPECT_EQ(file->arrays.slot_count, a.slot_count);
  }
}

// An append either takes effect in memory and on disk or leaves both as they were. The test checks
// this for a batch refused up front and for one whose file write fails after memory was already
// changed.
TEST(ResidentArrayStore, RefusesWrongStrideAndKeepsEverythingOnAFailedWrite) {
  platform::TempDir dir;
  const auto path = dir.path() / "e.vectors.vec";
  ResidentArrayStore store(path);
  ASSERT_TRUE(store.append_batch({}).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));  // no rows: nothing written
  ASSERT_TRUE(store.append_batch(std::vector{row("a", 1), row("b", 2)}).has_value());
  // The first append with rows writes the file without a call to persist(), so there are bytes to
  // compare with later.
  const std::string before = read_bytes(path);

  ResidentRow short_row = row("c", 3);
  short_row.bytes.pop_back();
  auto r = store.append_batch(std::vector{short_row});
  EXPECT_EQ(r.error(), VectorError::invalid_payload("ResidentArrayStore.append_batch: bytes.len()=31 != stride=32"));
  EXPECT_EQ(store.arrays().slot_count, 2u);
  EXPECT_EQ(read_bytes(path), before);

  // A failing write (the directory made read-only) leaves the rewritten key live in its old
  // slot: the tombstone set for it is undone with the append.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    // One key that exists and two new ones: a failure has to drop the appended slots and also
    // revive slot 0, which the new "a" had replaced.
    auto w = store.append_batch(std::vector{row("a", 9), row("z", 9), row("y", 9)});
    ::chmod(dir.path().c_str(), 0700);
    // Checked after the directory's mode is restored, because a fatal assertion returns from the
    // test at once and would leave the directory read-only.
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), VectorErrorKind::StoreUnavailable);
    // Compares the start alone, since what follows the path is the system's own error text.
    EXPECT_TRUE(w.error().text().starts_with("ResidentArrayStore.write_sidecar: could not create tmp file " +
                                             (dir.path() / "e.vectors.vec.tmp").string() + ": "))
        << w.error().text();
    EXPECT_EQ(store.arrays().slot_count, 2u);
    EXPECT_EQ(store.arrays().live_count(), 2u);
    EXPECT_EQ(store.live_slot("a", 0, "m"), 0u);
    EXPECT_EQ(read_bytes(path), before);
  }
}

// A live slot is identified by item, index and model; the version is not part of it. That is why
// "b" written under v2 retires "b" under v instead of standing beside it.
TEST(ResidentArrayStore, SameIdentityKeepsOneLiveSlot) {
  // Without a path the store keeps its arrays in memory and has no file to write.
  ResidentArrayStore store(std::nullopt);
  // Same key twice in a batch, then a rewrite under another model version.
  ASSERT_TRUE(store.append_batch(std::vector{row("a", 1), row("b", 2), row("a", 3)}).has_value());
  ASSERT_TRUE(store.append_batch(std::vector{row("b", 4, "m", "v2")}).has_value());
  const auto& a = store.arrays();
  std::vector<VectorKey> live;
  for (std::size_t i = 0; i < a.slot_count; ++i)
    if (a.is_live(i)) live.push_back(a.keys.key(i));
  EXPECT_EQ(live, (std::vector<VectorKey>{{"a", 0, "m", "v"}, {"b", 0, "m", "v2"}}));
}

TEST(SidecarFile, TemporaryNameAndPrivateFreshFile) {
  // A name ending in .vec gets .tmp appended; a name without that extension gets .vec.tmp.
  EXPECT_EQ(sidecar_tmp_path("/d/e.vectors.vec"), std::filesystem::path("/d/e.vectors.vec.tmp"));
  EXPECT_EQ(sidecar_tmp_path("/d/plain"), std::filesystem::path("/d/plain.vec.tmp"));
  platform::TempDir dir;
  const auto path = dir.path() / "e.vectors.vec";
  const auto tmp = sidecar_tmp_path(path);
  // A leftover temporary, and then a link planted under the temporary name: neither is
  // written through; the victim file stays as it was.
  { std::ofstream(tmp) << "leftover"; }
  const auto victim = dir.path() / "victim";
  { std::ofstream(victim) << "precious"; }
  ASSERT_TRUE(write_sidecar("one", path).has_value());
  // symlink fails if the name is taken, so this also proves that the first write left no temporary
  // behind.
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(write_sidecar("two", path).has_value());
  EXPECT_EQ(read_bytes(path), "two");
  EXPECT_EQ(read_bytes(victim), "precious");
  // exists() follows links, and the victim is still there, so false means that the planted link
  // itself is gone.
  EXPECT_FALSE(std::filesystem::exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Group and others must have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = read_sidecar(dir.path() / "absent.vec");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("ResidentArrayStore.read_sidecar: could not read "));
}

// A missing file and a broken one are treated differently: the first leaves memory alone and
// succeeds, the second is an error and empties the arrays, so that no half-read or outdated slots
// remain.
TEST(ResidentArrayStore, LoadingMissingOrBrokenFiles) {
  platform::TempDir dir;
  const auto path = dir.path() / "e.vectors.vec";
  ResidentArrayStore store(path);
  ASSERT_TRUE(store.append_batch(std::vector{row("a", 1)}).has_value());
  std::filesystem::remove(path);
  ASSERT_TRUE(store.load_sidecar().has_value());  // no file: arrays untouched
  EXPECT_EQ(store.arrays().slot_count, 1u);
  { std::ofstream(path) << "VEC1garbage"; }
  // The magic is right, so decoding gets as far as the version, where "ga" reads as 0x6167 instead
  // of 2.
  EXPECT_FALSE(store.load_sidecar().has_value());
  EXPECT_EQ(store.arrays().slot_count, 0u);  // emptied
  // Emptying after a failed load does not count as a change that waits to be written.
  EXPECT_FALSE(store.dirty());
}

}  // namespace
}  // namespace vector_kit::testing
