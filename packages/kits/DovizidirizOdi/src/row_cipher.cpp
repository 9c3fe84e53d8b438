/*
 * Seals and opens the text of a row's `content` through OpenSSL's EVP interface. The write seam
 * hands the text's bytes to the provider, then stores the sealed blob together with the key id;
 * the read seam compares that id with its settings before it asks the provider to open anything.
 * Provider errors travel as strings and the seams wrap them as backend errors, except a failed
 * random source, which throws.
 */
#include "row_cipher.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace dovizidiriz_odi {
namespace {

// GCM seals at most 2^36 bytes under one nonce (2^39 - 256 bits, rounded as the callers'
// contract states it).
constexpr std::uint64_t kMaxGcmBytes = std::uint64_t{1} << 36;
// OpenSSL reports a failed open without a reason of its own; these are the texts this
// provider gives for its two failures.
constexpr std::string_view kSealError = "aead error";
constexpr std::string_view kOpenError = "aead error";

// Frees the context on every way out of the two provider methods, early returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string seal_failure() { return fmt::format("AesGcmAeadProvider::encrypt: {}", kSealError); }
std::string open_failure() { return fmt::format("AesGcmAeadProvider::decrypt: authentication failure: {}", kOpenError); }

// Null both when the column is absent and when it holds something other than Text. The pointer
// leads into the row, so it must not be used once that column is replaced.
const std::string* text_at(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : it->second.as_text();
}

// Both seams dereference `key` and `key_id` without a further test, so they may do so only after
// this returned true.
bool seams_active(const EncryptionSettings& s) {
  return s.mode == EncryptionMode::RowLevel && s.key && s.key_id;
}

}  // namespace

std::expected<Bytes, std::string> AesGcmAeadProvider::encrypt(std::span<const std::uint8_t> plaintext,
                                                              std::span<const std::uint8_t> key) const {
  // EVP takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // settled before the call.
  if (key.size() != kRowCipherKeyLen) {
    return std::unexpected(fmt::format("AesGcmAeadProvider::encrypt: key must be {} bytes, got {}",
                                       kRowCipherKeyLen, key.size()));
  }
  // EVP_EncryptUpdate takes its length as an int, which makes INT_MAX the tighter of the two
  // limits and the cast below lossless.
  if (plaintext.size() > kMaxGcmBytes || plaintext.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(seal_failure());
  }
  // One buffer holds the whole stored form. A text of 5 bytes gives 33: nonce at 0..11, tag at
  // 12..27, ciphertext from 28.
  Bytes out(kRowCipherNonceLen + kRowCipherTagLen + plaintext.size());
  if (auto r = platform::random_bytes(std::span<std::uint8_t>(out.data(), kRowCipherNonceLen)); !r) {
    // Sealing under a nonce that may repeat would break the cipher; no row is worth that.
    throw std::runtime_error("AesGcmAeadProvider::encrypt: OS random source failed: " + r.error());
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* ct = out.data() + kRowCipherNonceLen + kRowCipherTagLen;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. The tag exists only after the final call, so it is fetched last into the gap
  // left for it. Empty plaintext skips the update and yields just nonce and tag.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kRowCipherNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kRowCipherTagLen),
                          out.data() + kRowCipherNonceLen) != 1) {
    return std::unexpected(seal_failure());
  }
  return out;
}

std::expected<Bytes, std::string> AesGcmAeadProvider::decrypt(std::span<const std::uint8_t> sealed,
                                                              std::span<const std::uint8_t> key) const {
  constexpr std::size_t header = kRowCipherNonceLen + kRowCipherTagLen;
  // Without this test the subtraction below would wrap around. Exactly 28 bytes pass and open to
  // an empty text if the tag verifies.
  if (sealed.size() < header) {
    return std::unexpected(
        fmt::format("RowCrypto: ciphertext shorter than nonce+tag header ({} bytes)", sealed.size()));
  }
  if (key.size() != kRowCipherKeyLen) {
    return std::unexpected(fmt::format("AesGcmAeadProvider::decrypt: key must be {} bytes, got {}",
                                       kRowCipherKeyLen, key.size()));
  }
  const std::size_t n = sealed.size() - header;
  if (n > kMaxGcmBytes || n > static_cast<std::size_t>(INT_MAX)) return std::unexpected(open_failure());
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* tag = sealed.data() + kRowCipherNonceLen;
  const std::uint8_t* ct = sealed.data() + header;
  // OpenSSL writes plaintext as it goes and checks the tag (in constant time) only at the
  // end; the output stays private here and is handed out only after the tag verified.
  Bytes plain(n);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The control call takes a non-const pointer, so it gets a copy rather than the caller's const
  // bytes.
  Bytes tag_copy(tag, tag + kRowCipherTagLen);
  // The expected tag must be set before the final call, since that call does the comparison and
  // its result decides whether the plaintext counts.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kRowCipherNonceLen), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kRowCipherTagLen), tag_copy.data()) ==
          1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    // The buffer may already hold unverified plaintext; OPENSSL_cleanse wipes it in a way the
    // optimizer does not drop.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(open_failure());
  }
  return plain;
}

// An empty Text is still sealed, into 28 bytes. A row whose `content` is missing or already a Blob
// keeps its `keyID` as it came.
Result<Row> encrypted_for_write(Row row, const EncryptionSettings& settings, const AeadProvider& provider) {
  if (!seams_active(settings)) return row;
  const std::string* content = text_at(row, "content");
  if (!content) return row;
  auto sealed = provider.encrypt(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()),
      *settings.key);
  if (!sealed) return std::unexpected(StorageError::backend(std::move(sealed.error())));
  // `content` pointed at the value replaced here and is dead from now on. The blob and its key id
  // change together, because the read seam opens a blob only under a matching id.
  row.insert_or_assign("content", Value::Blob(std::move(*sealed)));
  row.insert_or_assign("keyID", Value::Text(*settings.key_id));
  return row;
}

Result<Row> decrypted_for_read(Row row, const EncryptionSettings& settings, const AeadProvider& provider) {
  if (!seams_active(settings)) return row;
  const std::string* key_id = text_at(row, "keyID");
  if (!key_id || key_id->empty() || *key_id != *settings.key_id) return row;
  auto it = row.find("content");
  if (it == row.end()) return row;
  const Bytes* sealed = it->second.as_blob();
  // A `content` that is not a Blob was not sealed by the write seam, so it is returned as it
  // stands even under a matching key id.
  if (!sealed) return row;
  auto plain = provider.decrypt(*sealed, *settings.key);
  if (!plain) return std::unexpected(StorageError::backend(std::move(plain.error())));
  std::string text(plain->begin(), plain->end());
  // The tag proves the bytes are those that were sealed, not that they are valid text, so they are
  // checked before they become a Text value.
  if (auto problem = platform::utf8::first_problem(text)) {
    return std::unexpected(StorageError::backend("decrypted_for_read: UTF-8 decode failed: " + *problem));
  }
  it->second = Value::Text(std::move(text));
  return row;
}

}  // namespace dovizidiriz_odi
