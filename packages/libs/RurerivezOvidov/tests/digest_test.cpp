/*
 * Pins the hashing functions to exact results, so a change in the bytes fed to SHA-256 shows up as
 * a failure. sha256::digest is checked first and then serves as the yardstick for set_digest,
 * whose expected input is built by hand. Event ids and canonical records are compared with fixed
 * hex strings, and the record tests also walk the raw bytes before hashing. Ids are mostly runs of
 * distinct byte values, so a shifted or swapped field alters the result.
 */
#include <RurerivezOvidov/sha256.hpp>
#include <gtest/gtest.h>

#include <cstring>

#include "test_util.hpp"

namespace rurerivez_ovidov {
namespace {

using test::bytes_of;
using test::hex;

// Fills the 16 bytes with consecutive values: counting_id(16) is 10, 11 up to 1f in hex, so a
// reversed or misplaced id is visible in the output.
Uuid counting_id(std::uint8_t start) {
    Uuid::Bytes id{};
    for (std::size_t i = 0; i < 16; ++i) {
        id[i] = static_cast<std::uint8_t>(start + i);
    }
    return Uuid(id);
}

// Ids made here differ in byte 15 alone, so telling two of them apart means comparing right to the
// end.
Uuid last_byte_id(std::uint8_t last) {
    Uuid::Bytes id{};
    id[15] = last;
    return Uuid(id);
}

TEST(Sha256, StandardVectorsAcrossPaddingEdges) {
    struct Case {
        const char* name;
        std::string message;
        const char* digest;
    };
    // SHA-256 padding needs at least 9 bytes, a 0x80 marker and an 8-byte length, and blocks are
    // 64 bytes. 55 + 9 fills one block exactly, 56 spills into a second, and 64 leaves a full
    // block followed by one of padding alone.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"55 bytes", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"56 bytes two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"64 bytes", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(sha256::digest(c.message)), c.digest) << c.name;
        EXPECT_EQ(hex(sha256::digest(bytes_of(c.message))), c.digest) << c.name;
    }
}

TEST(SetDigest, EmptyOneAndOrderIndependent) {
    // With no entries the hashed message is the lone prefix byte 0x01, not an empty string.
    EXPECT_EQ(hex(set_digest({})),
              "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");

    DigestEntry one{counting_id(0), {}};
    for (std::size_t i = 0; i < 32; ++i) {
        one.digest[i] = static_cast<std::uint8_t>(i);
    }
    // The key is absent from the hashed bytes, so it can influence the result only through the
    // order of the digests.
    std::vector<std::uint8_t> manual{0x01};
    manual.insert(manual.end(), one.digest.begin(), one.digest.end());
    EXPECT_EQ(set_digest(std::span(&one, 1)), sha256::digest(manual));

    DigestEntry k2{last_byte_id(2), {}}, k1{last_byte_id(1), {}};
    for (std::size_t i = 0; i < 32; ++i) {
        k2.digest[i] = static_cast<std::uint8_t>(i);
        k1.digest[i] = static_cast<std::uint8_t>(100 + i);
    }
    const char* expected = "34549756eea1e13a91bee02994324be5e6f9e8f6b732b5cd6d5bf4e529a27a4b";
    const std::vector<DigestEntry> forward{k2, k1};
    const std::vector<DigestEntry> backward{k1, k2};
    EXPECT_EQ(hex(set_digest(forward)), expected);
    EXPECT_EQ(hex(set_digest(backward)), expected);
    // Equal hashes alone would also pass if the input were sorted in place; k2 still being first
    // rules that out.
    EXPECT_EQ(forward[0].key, last_byte_id(2)) << "the caller's list must not be reordered";
}

TEST(SetDigest, EqualKeysKeepInputOrder) {
    // Both entries are value-initialized and so share one key, leaving input position as the only
    // thing that can order them.
    DigestEntry a{}, b{};
    a.digest[0] = 0xAA;
    b.digest[0] = 0xBB;
    std::vector<std::uint8_t> ab{0x01};
    ab.insert(ab.end(), a.digest.begin(), a.digest.end());
    ab.insert(ab.end(), b.digest.begin(), b.digest.end());
    const std::vector<DigestEntry> entries{a, b};
    EXPECT_EQ(set_digest(entries), sha256::digest(ab));
    // Many equal keys take the longer-list path of the sort; still stable.
    std::vector<DigestEntry> many(30);
    std::vector<std::uint8_t> expect{0x01};
    for (std::size_t i = 0; i < many.size(); ++i) {
        // The first digest byte records the position, 0 to 29, so any exchange of two entries
        // changes the hash.
        many[i].digest[0] = static_cast<std::uint8_t>(i);
        expect.insert(expect.end(), many[i].digest.begin(), many[i].digest.end());
    }
    EXPECT_EQ(set_digest(many), sha256::digest(expect));
}

TEST(WriteEventId, MatchesByteLayout) {
    // The byte values climb through the physical time (01 to 08) and on to 9 and 10, and the state
    // words differ too, so exchanging fields gives another id.
    const HLC hlc{0x0102030405060708ULL, 9, 10};
    const RowState words{0x21, 0x22, 0x23};
    EXPECT_EQ(hex(write_event_id(counting_id(0), counting_id(16), hlc, "observe", words, 0xAAAA,
                                 0xBBBB)),
              "7c85aa1a65d02d6455fcbd026e83d6bd");
    // An empty verb name is still followed by exactly one zero byte.
    EXPECT_EQ(hex(write_event_id(counting_id(0), counting_id(16), HLC{}, "", RowState{0, 0, 0}, 0,
                                 0)),
              "b6f839f52af171d6ba71932c02f47651");
}

TEST(WriteEventId, EveryFieldMatters) {
    const Uuid est = counting_id(0);
    const Uuid row = counting_id(16);
    const HLC hlc{100, 2, 3};
    const RowState w{1, 2, 3};
    // Each case below changes one input of this call and must yield a different id; a field
    // dropped from the hash would leave its case equal to base.
    const Uuid base = write_event_id(est, row, hlc, "mutate", w, 5, 6);
    struct Case {
        const char* name;
        Uuid id;
    };
    // bytes() is copied before the flip, so est itself keeps its value for the other cases. One
    // bit is enough: byte 15 goes from 0f to 0e.
    Uuid::Bytes est_bytes = est.bytes();
    est_bytes[15] ^= 1;
    const Uuid est2(est_bytes);
    Uuid::Bytes row_bytes = row.bytes();
    row_bytes[0] ^= 1;
    const Uuid row2(row_bytes);
    const Case cases[] = {
        {"estate", write_event_id(est2, row, hlc, "mutate", w, 5, 6)},
        {"row", write_event_id(est, row2, hlc, "mutate", w, 5, 6)},
        {"physical", write_event_id(est, row, HLC{101, 2, 3}, "mutate", w, 5, 6)},
        {"logical", write_event_id(est, row, HLC{100, 3, 3}, "mutate", w, 5, 6)},
        {"node", write_event_id(est, row, HLC{100, 2, 4}, "mutate", w, 5, 6)},
        {"verb", write_event_id(est, row, hlc, "mutatf", w, 5, 6)},
        {"word0", write_event_id(est, row, hlc, "mutate", RowState{0, 2, 3}, 5, 6)},
        {"word1", write_event_id(est, row, hlc, "mutate", RowState{1, 0, 3}, 5, 6)},
        {"word2", write_event_id(est, row, hlc, "mutate", RowState{1, 2, 0}, 5, 6)},
        {"anchor", write_event_id(est, row, hlc, "mutate", w, 4, 6)},
        {"qid", write_event_id(est, row, hlc, "mutate", w, 5, 7)},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.id, base) << c.name;
    }
}

TEST(CanonicalRecord, EmptyIsTwentyNineBytes) {
    const Uuid id = counting_id(16);
    const auto bytes = canonical_record_bytes(7, id, {}, {});
    // 1 kind byte + 16 id bytes + 8 for the payload length + 4 for the entry count = 29. With
    // nothing in either, bytes 17 to 28 are zero.
    ASSERT_EQ(bytes.size(), 29U);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), bytes.begin() + 1));
    for (std::size_t i = 17; i < 29; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(hex(canonical_record_digest(id, {}, {})),
              "246133caebc031e1d944ff469e8fb463de5586a21013ef76b854386d0d1224da");
}

TEST(CanonicalRecord, EntriesSortedByNameThenOrdinal) {
    const Uuid id = counting_id(16);
    // Written order is a/3, a/7, ab/0, b/1. The name decides first, so "ab" follows both "a"
    // entries although its ordinal is lower.
    const std::vector<CanonicalEntry> entries{
        {"b", 1, {1.5f}}, {"a", 7, {}}, {"a", 3, {-2.0f, 0.25f}}, {"ab", 0, {}}};
    const auto bytes = canonical_record_bytes(0, id, bytes_of("hi"), entries);
    // Lengths, counts and ordinals are big-endian, but float values are little-endian: "hi" has
    // length 0000000000000002, while -2.0f appears as 000000c0.
    EXPECT_EQ(hex(bytes),
              "00101112131415161718191a1b1c1d1e1f000000000000000268690000000400000001610000000300"
              "000002000000c00000803e000000016100000007000000000000000261620000000000000000000000"
              "016200000001000000010000c03f");
    EXPECT_EQ(hex(canonical_record_digest(id, bytes_of("hi"), entries)),
              "ed1c6c2fbbead289f6bedbd52f2722363ae28c2c302feb50bc4f6d778493bb10");
}

TEST(CanonicalRecord, EqualEntriesKeepInputOrderInLongLists) {
    // 25 entries with the same name and ordinal, told apart only by their values.
    std::vector<CanonicalEntry> entries;
    for (int i = 0; i < 25; ++i) {
        entries.push_back({"same", 1, {static_cast<float>(i)}});
    }
    // Added last but sorted first by name, so the sort has real work to do while the 25 equal
    // entries must keep their sequence.
    entries.push_back({"aaa", 9, {}});
    const auto bytes = canonical_record_bytes(0, Uuid{}, {}, entries);
    // First written entry is "aaa": 4-byte length 3 right after the 29-byte head.
    EXPECT_EQ(bytes[29 + 3], 3);
    EXPECT_EQ(bytes[29 + 4], 'a');
    // Skips the head and the whole "aaa" entry: 4 length bytes, 3 of name, then 8 for its ordinal
    // and zero value count.
    std::size_t pos = 29 + 4 + 3 + 8;
    for (int i = 0; i < 25; ++i) {
        pos += 4 + 4 + 4 + 4;  // name length, "same", ordinal, value count
        float v = 0;
        // Rebuilds the little-endian float bits by shifting, then copies them into a float without
        // an aliasing cast.
        std::uint32_t raw = std::uint32_t{bytes[pos]} | (std::uint32_t{bytes[pos + 1]} << 8) |
                            (std::uint32_t{bytes[pos + 2]} << 16) |
                            (std::uint32_t{bytes[pos + 3]} << 24);
        std::memcpy(&v, &raw, 4);
        EXPECT_EQ(v, static_cast<float>(i));
        pos += 4;
    }
    // Ending exactly at the size shows nothing trails the last entry: 44 + 25 * 20 = 544 bytes.
    EXPECT_EQ(pos, bytes.size());
}

}  // namespace
}  // namespace rurerivez_ovidov
