/*
 * Builds 16-byte UUIDs from text, byte slices or the OS random source, and writes them as
 * hyphenated text. Parsing chooses the form by length, strips braces or the URN prefix, and gives
 * the remaining 36 characters to the same reader as the plain hyphenated form. Malformed text or a
 * slice of the wrong length gives an empty optional, whereas a failing random source throws.
 */
#include "Uuid/uuid.hpp"

#include <stdexcept>

#include "platform/random.hpp"

namespace uuid {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, nothing else.
std::optional<Uuid> parse_simple(std::string_view s) noexcept {
  if (s.size() != 32) return std::nullopt;
  Uuid::Bytes b{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]);
    int lo = hex_value(s[2 * i + 1]);
    // The -1 for a bad character must be caught before the two halves are joined into a byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

// 8-4-4-4-12 with hyphens exactly at 8, 13, 18 and 23.
std::optional<Uuid> parse_hyphenated(std::string_view s) noexcept {
  // The length is tested first, so the hyphen positions are inside the text.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  // Where each byte's two digits start: the hyphens are skipped.
  static constexpr std::uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  Uuid::Bytes b{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(s[kAt[i]]);
    const int lo = hex_value(s[kAt[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string format(const Uuid::Bytes& b, const char* digits) {
  // Filled in place: rows by the hundred thousand are written and read through this.
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The text starts as 36 hyphens, so stepping over one place leaves a separator: byte 4 is
    // written at positions 9 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = digits[b[i] >> 4];
    out[at++] = digits[b[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::from_slice(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 16) return std::nullopt;
  Bytes b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = bytes[i];
  return Uuid(b);
}

Uuid Uuid::new_v4() {
  Bytes b{};
  if (auto r = platform::random_bytes(b); !r) {
    throw std::runtime_error("uuid: OS random source failed: " + r.error());
  }
  // Only the high nibble is replaced, so 0xab becomes 0x4b; the next line replaces just the top
  // two bits, turning 0xff into 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  // The four accepted forms have different lengths, so the length alone selects one. Bare digits
  // in braces make 34 characters and are refused by the default.
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
      return std::nullopt;
    case 45:
      if (iequals_ascii(text.substr(0, 9), "urn:uuid:")) return parse_hyphenated(text.substr(9));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

std::string Uuid::to_string() const { return format(bytes_, "0123456789abcdef"); }
std::string Uuid::to_upper_string() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace uuid
