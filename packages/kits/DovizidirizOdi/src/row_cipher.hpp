#pragma once
// Encryption of a row's `content` value (AES-256-GCM) for backends in row-level mode. The
// stored form is a Blob of nonce (12 bytes), tag (16 bytes) and ciphertext; `keyID` names
// the key that sealed it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "DovizidirizOdi/value.hpp"

namespace dovizidiriz_odi {

inline constexpr std::size_t kRowCipherNonceLen = 12;
inline constexpr std::size_t kRowCipherTagLen = 16;
inline constexpr std::size_t kRowCipherKeyLen = 32;

class AeadProvider {
 public:
  virtual ~AeadProvider() = default;
  // Plaintext to nonce || tag || ciphertext, with a fresh nonce on every call.
  virtual std::expected<Bytes, std::string> encrypt(std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> key) const = 0;
  // The inverse; nothing is returned unless the tag verifies.
  virtual std::expected<Bytes, std::string> decrypt(std::span<const std::uint8_t> sealed,
                                                    std::span<const std::uint8_t> key) const = 0;
};

// AES-256-GCM with a 96-bit nonce, a 128-bit tag and no additional data. Stateless; safe to
// share between threads. A key of any length but 32 bytes is refused.
class AesGcmAeadProvider final : public AeadProvider {
 public:
  std::expected<Bytes, std::string> encrypt(std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> key) const override;
  std::expected<Bytes, std::string> decrypt(std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> key) const override;
};

// The write seam: in RowLevel mode with a key and key id, a Text `content` becomes the sealed
// Blob and `keyID` the key id. Anything else passes unchanged. Failures are BackendError.
Result<Row> encrypted_for_write(Row row, const EncryptionSettings& settings, const AeadProvider& provider);

// The read seam: in RowLevel mode, a Blob `content` under this settings' key id is opened
// back into Text (keyID stays). Rows of another key id pass unchanged. Failures are
// BackendError.
Result<Row> decrypted_for_read(Row row, const EncryptionSettings& settings, const AeadProvider& provider);

}  // namespace dovizidiriz_odi
