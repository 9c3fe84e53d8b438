// The row value cipher: AES-256-GCM sealing of `content` and the two seams around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "row_cipher.hpp"

namespace dovizidiriz_odi {
namespace {

using ::testing::StartsWith;

// Checks an authenticated cipher on its own, then the two functions that apply it to a row's
// `content` on write and on read. The provider tests pin the sealed layout of nonce, ciphertext
// and tag, and the error texts. The seam tests build settings with row_level() and show which rows
// are sealed or opened and which pass through untouched. Both halves share kKey, so bytes sealed
// directly by the provider can be planted in a row and read through the seam.
const Bytes kKey(32, 0x5C);

// Mode, key and key id must all be set for the seams to act; RowsThatPassUnchanged spoils them one
// at a time.
EncryptionSettings row_level(std::string key_id = "k1") {
  EncryptionSettings s;
  s.mode = EncryptionMode::RowLevel;
  s.key = kKey;
  s.key_id = std::move(key_id);
  return s;
}

// The span borrows the characters, so the viewed string must outlive it; the literals used here
// do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An error of another kind yields its structural text, so a wrong kind shows up in the comparison
// instead of dereferencing null.
std::string underlying_text(const StorageError& e) {
  auto* b = e.get_if<StorageError::BackendError>();
  return b ? b->underlying : e.structural();
}

TEST(AesGcmAeadProvider, SealsWithFreshNoncesAndOpens) {
  AesGcmAeadProvider p;
  auto a = p.encrypt(bytes_of("same text"), kKey);
  auto b = p.encrypt(bytes_of("same text"), kKey);
  ASSERT_TRUE(a && b);
  // A 12-byte nonce, a 16-byte tag and 9 bytes of text make 37; GCM adds no padding.
  EXPECT_EQ(a->size(), 12u + 16u + 9u);
  // Repeating a nonce under one key would break GCM, so equal inputs must seal differently.
  EXPECT_NE(*a, *b);
  for (const auto* sealed : {&*a, &*b}) {
    auto open = p.decrypt(*sealed, kKey);
    ASSERT_TRUE(open);
    EXPECT_EQ(std::string(open->begin(), open->end()), "same text");
  }
  auto empty = p.encrypt({}, kKey);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  // 28 bytes is the smallest valid input, and it opens to empty bytes, not to an error.
  EXPECT_EQ(p.decrypt(*empty, kKey), (std::expected<Bytes, std::string>(Bytes{})));
}

TEST(AesGcmAeadProvider, AgreesWithTheStandardTestVector) {
  // NIST GCM test case 13: zero key, zero nonce, empty plaintext.
  const Bytes zero_key(32, 0);
  // Nonce first, no ciphertext, then the tag: this pins the layout without relying on encrypt.
  Bytes sealed(12, 0);
  const Bytes tag = {0x53, 0x0f, 0x8a, 0xfb, 0xc7, 0x45, 0x36, 0xb9, 0xa9, 0x63, 0xb4, 0xf1, 0xc4, 0xcb, 0x73, 0x8b};
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  AesGcmAeadProvider p;
  EXPECT_EQ(p.decrypt(sealed, zero_key), (std::expected<Bytes, std::string>(Bytes{})));
}

TEST(AesGcmAeadProvider, EveryFlippedBitFailsAuthentication) {
  AesGcmAeadProvider p;
  auto sealed = p.encrypt(bytes_of("ab"), kKey);
  ASSERT_TRUE(sealed);
  // Two bytes of text seal to 30, so 240 bits are tried across nonce, ciphertext and tag.
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    Bytes tampered = *sealed;
    // Bit 13, for example, is mask 0x20 in byte 1.
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = p.decrypt(tampered, kKey);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_THAT(r.error(), StartsWith("AesGcmAeadProvider::decrypt: authentication failure: "));
  }
  // GCM cannot tell a wrong key from altered data, so both give the same error.
  auto wrong_key = p.decrypt(*sealed, Bytes(32, 0x5D));
  ASSERT_FALSE(wrong_key);
  EXPECT_THAT(wrong_key.error(), StartsWith("AesGcmAeadProvider::decrypt: authentication failure: "));
}

TEST(AesGcmAeadProvider, ShortInputAndBadKeys) {
  AesGcmAeadProvider p;
  // One byte below the 28-byte minimum.
  auto short_r = p.decrypt(Bytes(27, 0), kKey);
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error(), "RowCrypto: ciphertext shorter than nonce+tag header (27 bytes)");
  // 16 bytes is a legal AES key length, yet it is refused here: the cipher is AES-256.
  EXPECT_FALSE(p.encrypt(bytes_of("x"), Bytes(16, 1)));
  EXPECT_FALSE(p.decrypt(Bytes(28, 0), Bytes(31, 1)));
}

TEST(RowCipherSeams, WriteSealsTextContentAndSetsKeyId) {
  AesGcmAeadProvider p;
  // Empty text is still sealed, and a key id already in the row is overwritten.
  Row row{{"content", Value::Text("")}, {"keyID", Value::Text("stale")}, {"other", Value::Int(1)}};
  auto sealed = encrypted_for_write(row, row_level(), p);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->at("content").kind(), ValueKind::Blob);
  EXPECT_EQ(sealed->at("content").as_blob()->size(), 28u);
  EXPECT_EQ(sealed->at("keyID"), Value::Text("k1"));
  EXPECT_EQ(sealed->at("other"), Value::Int(1));
  auto opened = decrypted_for_read(*sealed, row_level(), p);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("content"), Value::Text(""));
  EXPECT_EQ(opened->at("keyID"), Value::Text("k1"));
}

TEST(RowCipherSeams, RowsThatPassUnchanged) {
  AesGcmAeadProvider p;
  // Each of these settings spoils one condition for sealing and keeps the rest valid.
  EncryptionSettings whole_file = row_level();
  whole_file.mode = EncryptionMode::WholeFile;
  EncryptionSettings unset = row_level();
  unset.mode = EncryptionMode::Unset;
  EncryptionSettings no_key = row_level();
  no_key.key.reset();
  EncryptionSettings no_id = row_level();
  no_id.key_id.reset();

  struct Case {
    const char* name;
    Row row;
    EncryptionSettings settings;
  };
  const Case writes[] = {
      {"whole-file mode", Row{{"content", Value::Text("x")}, {"keyID", Value::Text("k1")}}, whole_file},
      {"unset mode", Row{{"content", Value::Text("x")}}, unset},
      {"no key", Row{{"content", Value::Text("x")}}, no_key},
      {"no key id", Row{{"content", Value::Text("x")}}, no_id},
      {"json content", Row{{"content", Value::Json("{}")}}, row_level()},
      {"blob content", Row{{"content", Value::Blob(Bytes{1})}}, row_level()},
      {"no content", Row{{"body", Value::Text("x")}}, row_level()},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    // Equality with the input row also proves that no keyID was added.
    EXPECT_EQ(encrypted_for_write(c.row, c.settings, p), Result<Row>(c.row));
  }

  auto sealed = encrypted_for_write(Row{{"content", Value::Text("x")}}, row_level(), p);
  ASSERT_TRUE(sealed);
  Row other_id = *sealed;
  // The blob would open under this key, so the differing id alone keeps it sealed.
  other_id["keyID"] = Value::Text("k2");
  Row empty_id = *sealed;
  empty_id["keyID"] = Value::Text("");
  Row text_content{{"content", Value::Text("plain")}, {"keyID", Value::Text("k1")}};
  const Case reads[] = {
      {"another key id stays sealed", other_id, row_level()},
      {"empty key id", empty_id, row_level()},
      {"text content under our key id", text_content, row_level()},
      {"whole-file mode", *sealed, whole_file},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypted_for_read(c.row, c.settings, p), Result<Row>(c.row));
  }
}

TEST(RowCipherSeams, ReadFailures) {
  AesGcmAeadProvider p;
  Row truncated{{"content", Value::Blob(Bytes(27, 0))}, {"keyID", Value::Text("k1")}};
  auto r = decrypted_for_read(truncated, row_level(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(underlying_text(r.error()), "RowCrypto: ciphertext shorter than nonce+tag header (27 bytes)");

  // 0xC3 needs a continuation byte and 0x28 is not one, so the fault is the single byte at index
  // 1.
  auto not_utf8 = p.encrypt(Bytes{'a', 0xC3, 0x28}, kKey);
  ASSERT_TRUE(not_utf8);
  Row bad{{"content", Value::Blob(*not_utf8)}, {"keyID", Value::Text("k1")}};
  auto u = decrypted_for_read(bad, row_level(), p);
  ASSERT_FALSE(u);
  EXPECT_EQ(underlying_text(u.error()), "decrypted_for_read: UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 1");

  // 0xE2 opens a three-byte sequence that ends after two, which is reported as incomplete, not
  // invalid.
  auto cut = p.encrypt(Bytes{'a', 0xE2, 0x82}, kKey);
  ASSERT_TRUE(cut);
  auto c = decrypted_for_read(Row{{"content", Value::Blob(*cut)}, {"keyID", Value::Text("k1")}}, row_level(), p);
  ASSERT_FALSE(c);
  EXPECT_EQ(underlying_text(c.error()), "decrypted_for_read: UTF-8 decode failed: incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace dovizidiriz_odi
